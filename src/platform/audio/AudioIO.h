#pragma once
// Reading and writing audio files (FFmpeg underneath, libsndfile beside it for reading).
//
// `AudioIO::read` decodes any file FFmpeg or libsndfile reads into channel-major 32-bit float
// samples at the file's own sample rate and channel count (no resampling, no remixing). FFmpeg
// is tried first and libsndfile when FFmpeg cannot open or decode the file; an Ogg Vorbis stream
// whose first audio page has a negative granule position goes to libsndfile (libvorbis) first,
// because FFmpeg mis-times it. `readInfo` asks them in the same order, so a file whose length
// can be read can also be decoded. A file both read gives the same samples from either. When
// both fail, the error is the first one's. The writers produce
// WAV (16-, 24-, 32-bit integer or 32-bit float), FLAC, ALAC and AAC. Samples are limited to
// [-1, 1] before writing (NaN becomes -1); integer formats map that range onto their full range
// (x * 2^(bits-1), rounded, saturated). Every file is written under a temporary name in the
// destination folder and renamed into place when complete, so a failed write never leaves a
// partial file and never destroys an existing one.
//
// Failures are AudioFileError::audioIO with the texts of the operations below, or with FFmpeg's or
// the file system's description. Input is untrusted: a truncated or corrupt file gives an error
// (or the frames decoded before the damage), never a crash; lengths stated in headers are only
// estimates and never size an allocation.
//
// Stateless; every call may run on any thread (not the render thread).

#include "platform/audio/DecodedAudio.h"
#include "platform/audio/PcmBuffer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostinel {

enum class WAVBitDepth : int { int16 = 16, int24 = 24, int32 = 32, float32 = 0 };

/// 16, 24, 32 and 0 (float32); anything else gives none.
std::optional<WAVBitDepth> wavBitDepthFromRawValue(int rawValue) noexcept;
int bitsPerSample(WAVBitDepth depth) noexcept;

struct AudioOutputFormat {
    enum class Kind { wav, aac, alac, flac };
    Kind kind = Kind::wav;
    WAVBitDepth bitDepth = WAVBitDepth::int16;  // wav only
    int bitRate = 0;                            // aac only

    static AudioOutputFormat wav(WAVBitDepth depth) { return {Kind::wav, depth, 0}; }
    static AudioOutputFormat aac(int bitRate) { return {Kind::aac, WAVBitDepth::int16, bitRate}; }
    static AudioOutputFormat alac() { return {Kind::alac, WAVBitDepth::int16, 0}; }
    static AudioOutputFormat flac() { return {Kind::flac, WAVBitDepth::int16, 0}; }

    /// By file name extension (without the dot, any case): wav/wave -> wav; m4a/mp4 -> alac
    /// when lossless is preferred, else aac; flac -> flac; caf -> alac or wav; else wav.
    static AudioOutputFormat forExtension(const std::string& extension, WAVBitDepth depth,
                                          bool preferLossless, int aacBitRate);

    bool operator==(const AudioOutputFormat& other) const;
};

/// The four bytes of a format code, most significant first, as ASCII; "0x%08X" when a byte is
/// above 127. 0x61616320 gives "aac ".
std::string fourCharCodeString(std::uint32_t code);

/// Format codes of the compressed writers.
inline constexpr std::uint32_t kAudioFormatAAC = 0x61616320;   // "aac "
inline constexpr std::uint32_t kAudioFormatALAC = 0x616C6163;  // "alac"
inline constexpr std::uint32_t kAudioFormatFLAC = 0x666C6163;  // "flac"

/// Length and rate of a file as its container states them (for the importer). The frame count
/// is an estimate for compressed formats.
struct AudioFileInfo {
    std::int64_t frameCount = 0;
    double sampleRate = 0.0;
    std::int64_t channels = 0;
};

namespace AudioIO {

/// Asked between decoded blocks (a few hundredths of a second of audio each) on the reading
/// thread; true stops the read with AudioFileError::cancelled.
using StopRequest = std::function<bool()>;
/// Told on the reading thread how far a read has got, as a fraction of the length the file
/// states: rising, at most about a hundred times a read, and 1 once all is decoded.
using Progress = std::function<void(double)>;

/// The whole file at its own rate (the decoder's) and channel count. Errors: "Input file has
/// zero channels"; the first decoder's description for files neither can open, or that yield no
/// audio at all; "Audio file is too long" beyond 4,294,967,295 frames or 2^31 decoded samples;
/// AudioFileError::invalidAudioData from DecodedAudio::make unchanged. A file damaged or cut short
/// after some audio yields the frames decoded (damaged packets are skipped). With `stop`, a long
/// file's read can be given up: AudioFileError::cancelled, and what was decoded is freed.
DecodedAudio read(const std::filesystem::path& url, const StopRequest& stop = {});
/// The same decoding as `read`, straight into one buffer in the file's own format (the way the
/// player holds a song, without the channel-major copy). Same errors as `read`; nullptr when
/// the buffer cannot be made (more channels than a buffer holds, no memory). `progress`, when
/// given, follows the decoding.
std::shared_ptr<PcmBuffer> readBuffer(const std::filesystem::path& url, const Progress& progress = {});
/// Same as read.
DecodedAudio readFile(const std::filesystem::path& url);

/// The container's idea of the file's length and rate, without decoding it all.
AudioFileInfo readInfo(const std::filesystem::path& url);

/// Uncompressed PCM in a WAVE file (the extension does not change the container).
/// The same as a WAVFileWriter given all of the audio in one piece.
void writeWAV(const DecodedAudio& audio, const std::filesystem::path& url, WAVBitDepth depth);
/// 16, 24 or 32 (32 = 32-bit integer); other counts fail with
/// "Unsupported WAV bit depth: <n>. Use 16, 24, or 32." and write nothing.
void writeWAVBits(const DecodedAudio& audio, const std::filesystem::path& url, std::uint16_t bits);
void write(const DecodedAudio& audio, const std::filesystem::path& url, const AudioOutputFormat& format);
/// FLAC ("flac", 16-bit), ALAC ("alac", 16-bit) or AAC ("aac ", at `bitRate` bits per second
/// when not lossless); the container follows the extension (.flac, .m4a/.mp4, .caf, .aac).
void writeCompressed(const DecodedAudio& audio, const std::filesystem::path& url, std::uint32_t formatCode,
                     int bitRate, bool lossless);

/// A WAVE file written piece by piece, for audio too long to hold whole: the length is stated
/// up front, so the header is final from the first byte, and the file written in pieces is the
/// one writeWAV writes, byte for byte. Like writeWAV it writes under a temporary name in the
/// destination's folder; `finish` renames it into place. A writer dropped before `finish`
/// (a failure, a cancel) removes its temporary file and leaves nothing.
///
///     AudioIO::WAVFileWriter writer(path, WAVBitDepth::int16, channels, sampleRate, frames);
///     writer.append(block, n, rowStride);   // as often as needed, `frames` in all
///     writer.finish();
///
/// Failures are AudioFileError::audioIO: writeWAV's texts for a format or length it refuses, the
/// file system's description for a failed write, which surfaces at the latest a buffer of
/// 64 KiB after the failing byte.
class WAVFileWriter {
public:
    WAVFileWriter(const std::filesystem::path& url, WAVBitDepth depth, std::int64_t channels, std::int64_t sampleRate,
                  std::int64_t frames);
    ~WAVFileWriter();
    WAVFileWriter(const WAVFileWriter&) = delete;
    WAVFileWriter& operator=(const WAVFileWriter&) = delete;

    /// The next `frames` frames: channel c's samples at channelMajor[c * rowStride + i]. More
    /// frames than were announced fail.
    void append(const float* channelMajor, std::int64_t frames, std::int64_t rowStride);
    /// All frames given: completes the file and renames it into place. Fails when frames are missing.
    void finish();

private:
    struct File;
    void flush();
    WAVBitDepth depth_;
    std::int64_t channels_;
    std::int64_t frames_;
    std::int64_t written_ = 0;
    std::unique_ptr<File> file_;
};

/// The samples a writer hands to the encoder: every sample limited to [-1, 1], NaN to -1.
float limitSample(float sample) noexcept;

/// A buffer in `format` (non-interleaved floats) holding `frames` frames of `audio`, every
/// sample limited as above; channel c frame i comes from channelMajorSamples[c * frames + i].
/// Fails with "Failed to allocate PCM buffer (<frames> frames, <channels> channels)" when the
/// buffer cannot be made or the audio holds fewer samples than asked for.
std::shared_ptr<PcmBuffer> makePCMBuffer(const DecodedAudio& audio, const AudioFormat& format, std::uint32_t frames);

}  // namespace AudioIO
}  // namespace ostinel
