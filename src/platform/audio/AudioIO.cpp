/*
 * Reads audio files into channel-major float samples or a PcmBuffer, and writes samples as WAVE or
 * compressed files. Reading tries FFmpeg first and libsndfile second, or the other way round for
 * Ogg Vorbis streams that start before zero. Both decoders feed a Collector, which converts to
 * planar floats, deinterleaves, enforces the length limits and reports progress and cancellation
 * between blocks. WAVE output goes through WAVFileWriter, which writes the header with its final
 * sizes up front and needs exactly the promised frame count before finish; compressed output is
 * encoded with FFmpeg. Both writers write into a hidden TemporaryFile beside the destination and
 * rename it over the destination only once the file is complete, so a failure leaves any existing
 * destination untouched.
 */
#include "platform/audio/AudioIO.h"

#include "platform/audio/SampleMemory.h"

#include "platform/audio/AudioFileError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <vector>

namespace ostinel {

// Maps a stored bit-depth number back to WAVBitDepth: 16, 24 and 32 are the integer depths and 0
// stands for float32. Any other value gives nullopt rather than a guess.
std::optional<WAVBitDepth> wavBitDepthFromRawValue(int rawValue) noexcept {
    switch (rawValue) {
    case 16: return WAVBitDepth::int16;
    case 24: return WAVBitDepth::int24;
    case 32: return WAVBitDepth::int32;
    case 0: return WAVBitDepth::float32;
    default: return std::nullopt;
    }
}

// Bits each sample takes in the file. float32 and int32 both take 32, so the depth, not this
// count, tells float from integer. The return after the switch is reached only by a value outside
// the enumerators.
int bitsPerSample(WAVBitDepth depth) noexcept {
    switch (depth) {
    case WAVBitDepth::int16: return 16;
    case WAVBitDepth::int24: return 24;
    case WAVBitDepth::int32: return 32;
    case WAVBitDepth::float32: return 32;
    }
    return 16;
}

// Equality looks only at the setting that matters for the kind: bit depth for WAVE, bit rate for
// AAC, and nothing more for ALAC and FLAC. Two FLAC formats with different stored bit rates
// therefore compare equal.
bool AudioOutputFormat::operator==(const AudioOutputFormat& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::wav) return bitDepth == other.bitDepth;
    if (kind == Kind::aac) return bitRate == other.bitRate;
    return true;
}

// Picks an output format from a file extension, compared case-insensitively, so "WAV" matches
// "wav". m4a and mp4 give ALAC when lossless is preferred and AAC at aacBitRate otherwise; caf
// gives ALAC or WAVE; flac gives FLAC; an unknown extension falls back to WAVE at `depth`.
AudioOutputFormat AudioOutputFormat::forExtension(const std::string& extension, WAVBitDepth depth, bool preferLossless,
                                                  int aacBitRate) {
    std::string ext = extension;
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "wav" || ext == "wave") return wav(depth);
    if (ext == "m4a" || ext == "mp4") return preferLossless ? alac() : aac(aacBitRate);
    if (ext == "flac") return flac();
    if (ext == "caf") return preferLossless ? alac() : wav(depth);
    return wav(depth);
}

// Renders a four-character code as its characters, most significant byte first. As soon as a byte
// above 127 turns up, the whole code is given as eight hex digits instead, so the text never holds
// bytes above 127.
std::string fourCharCodeString(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned byte = (code >> shift) & 0xFFu;
        if (byte > 127) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "0x%08X", code);
            return buffer;
        }
        text.push_back(char(byte));
    }
    return text;
}

namespace AudioIO {

// Clamps to [-1, 1]: 1.5 gives 1 and -3 gives -1, while values inside the range pass unchanged.
float limitSample(float sample) noexcept {
    // The lower limit first; an unordered comparison (NaN) keeps -1.
    float y = sample > -1.0f ? sample : -1.0f;
    return y < 1.0f ? y : 1.0f;
}


namespace {

// Frame counts end up in 32-bit fields (PcmBuffer lengths and the WAVE writer's limit), so no
// decode, buffer or WAVE file may exceed this many frames.
constexpr std::int64_t maximumFrames = std::numeric_limits<std::uint32_t>::max();
// A small compressed file can expand enormously; no song needs more than this many decoded
// samples (over twelve hours of stereo at 48 kHz), and refusing beats exhausting memory.
constexpr std::int64_t maximumDecodedSamples = std::int64_t(1) << 31;

// Turns an FFmpeg error code into its message text for AudioFileError.
std::string ffmpegText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// Every FFmpeg failure in this file becomes an audioIO AudioFileError carrying that text; the
// function never returns.
[[noreturn]] void failWith(int error) { throw AudioFileError::audioIO(ffmpegText(error)); }

// Scope owners for FFmpeg objects. Each destructor releases its object, so an exception thrown
// midway through decoding or encoding frees everything made so far.
struct FormatInput {
    AVFormatContext* context = nullptr;
    ~FormatInput() { avformat_close_input(&context); }
};
struct CodecContext {
    AVCodecContext* context = nullptr;
    ~CodecContext() { avcodec_free_context(&context); }
};
struct Packet {
    AVPacket* packet = av_packet_alloc();
    ~Packet() { av_packet_free(&packet); }
};
struct Frame {
    AVFrame* frame = av_frame_alloc();
    ~Frame() { av_frame_free(&frame); }
};
struct Resampler {
    SwrContext* context = nullptr;
    ~Resampler() { swr_free(&context); }
};

void quietLibraries() {
    // Failures reach the caller as errors; FFmpeg's own chatter about damaged input would only
    // clutter the console.
    static std::once_flag once;
    // call_once makes the level change happen once, however many threads open files.
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Opens the file and reads enough of it to fill in the stream parameters. On failure,
// FormatInput's destructor releases whatever was opened.
void openInput(FormatInput& input, const std::filesystem::path& url) {
    quietLibraries();
    if (int e = avformat_open_input(&input.context, url.c_str(), nullptr, nullptr); e < 0) failWith(e);
    if (int e = avformat_find_stream_info(input.context, nullptr); e < 0) failWith(e);
}

// Converts decoded frames to planar floats at the rate of the first frame and appends them
// per channel; the storage grows with what is actually decoded. Normally only the sample format
// changes; a stream whose rate changes midway (rare) is resampled to its first rate.
//
// The samples go into fixed-size chunks: growing never copies or touches again what is already
// decoded (a whole song through a growing vector costs several times its size in fresh pages),
// and the chunks are freed as the result is assembled.
class Collector {
public:
    // With 2^19 = 524288 frames per chunk, a channel of 600000 frames takes two chunks, the second
    // filled to 75712.
    static constexpr std::size_t chunkFrames = std::size_t(1) << 19;  // 2 MiB of floats per channel

    // Keeps one chunk list, one scratch vector and one output pointer per channel. No chunk is
    // allocated until the first samples arrive.
    Collector(int channels, const StopRequest& stop)
        : channels_(channels), stop_(stop), chunks_(std::size_t(channels)), scratch_(std::size_t(channels)),
          out_(std::size_t(channels)) {}

    // Takes one decoded frame: it checks cancellation and progress, and rebuilds the resampler
    // when the sample format or rate differs from the previous frame. It then checks the length
    // limits against an upper bound of the output and converts into the chunks.
    void add(const AVFrame* frame) {
        betweenBlocks();
        if (frame->ch_layout.nb_channels != channels_)
            throw AudioFileError::audioIO("The number of channels changes within the file");
        if (frame->sample_rate <= 0) failWith(AVERROR_INVALIDDATA);
        // The first frame's rate becomes the output rate for the whole file. A later frame at
        // 22050 Hz in a file that began at 44100 Hz is resampled up to 44100 Hz.
        if (outputRate_ == 0) outputRate_ = frame->sample_rate;
        // Input and output use the same default layout for the channel count, so the resampler
        // only changes sample format and rate and never mixes channels.
        if (!resampler_.context || frame->format != format_ || frame->sample_rate != rate_) {
            swr_free(&resampler_.context);
            format_ = frame->format;
            rate_ = frame->sample_rate;
            AVChannelLayout layout{};
            av_channel_layout_default(&layout, channels_);
            int e = swr_alloc_set_opts2(&resampler_.context, &layout, AV_SAMPLE_FMT_FLTP, outputRate_, &layout,
                                        AVSampleFormat(format_), rate_, 0, nullptr);
            av_channel_layout_uninit(&layout);
            if (e < 0) failWith(e);
            if ((e = swr_init(resampler_.context)) < 0) failWith(e);
        }
        const int frames = frame->nb_samples;
        if (frames <= 0) return;
        // swr_get_out_samples gives an upper bound on what the next conversion may produce,
        // including samples the resampler still holds. The limits and the room in the chunk are
        // checked against this bound, not against the frames actually produced.
        const int capacity = swr_get_out_samples(resampler_.context, frames);
        if (capacity < 0) failWith(capacity);
        if (total_ + capacity > maximumFrames || (total_ + capacity) * channels_ > maximumDecodedSamples)
            throw AudioFileError::audioIO("Audio file is too long");
        const auto** input = const_cast<const std::uint8_t**>(frame->extended_data);

        makeRoom();
        // Writing straight into the chunks is allowed only when the whole bound fits in what is
        // left of the current chunk; otherwise the converted samples could run past its end.
        if (filled_ + std::size_t(capacity) <= chunkFrames) {
            // The usual case: straight into the current chunks.
            for (int c = 0; c < channels_; ++c)
                out_[std::size_t(c)] = reinterpret_cast<std::uint8_t*>(chunks_[std::size_t(c)].back().get() + filled_);
            const int converted = swr_convert(resampler_.context, out_.data(), capacity, input, frames);
            if (converted < 0) failWith(converted);
            filled_ += std::size_t(converted);
            total_ += converted;
            return;
        }
        // Across a chunk boundary: through scratch space.
        for (int c = 0; c < channels_; ++c) {
            auto& v = scratch_[std::size_t(c)];
            if (v.size() < std::size_t(capacity)) v.resize(std::size_t(capacity));
            out_[std::size_t(c)] = reinterpret_cast<std::uint8_t*>(v.data());
        }
        const int converted = swr_convert(resampler_.context, out_.data(), capacity, input, frames);
        if (converted < 0) failWith(converted);
        std::size_t done = 0;
        // Spreads the converted frames over as many chunks as they need. For example, 3000 frames
        // with 1000 left in the chunk go 1000 into it and 2000 into a new one.
        while (done < std::size_t(converted)) {
            makeRoom();
            const std::size_t n = std::min(std::size_t(converted) - done, chunkFrames - filled_);
            for (int c = 0; c < channels_; ++c)
                std::memcpy(chunks_[std::size_t(c)].back().get() + filled_, scratch_[std::size_t(c)].data() + done,
                            n * sizeof(float));
            filled_ += n;
            done += n;
        }
        total_ += converted;
    }

    /// Interleaved float frames at `rate` (the libsndfile path: no conversion needed).
    void addInterleaved(const float* samples, std::size_t frames, int rate) {
        // The length check below comes before any copy, so a block that would exceed a limit adds
        // nothing.
        betweenBlocks();
        if (rate <= 0) failWith(AVERROR_INVALIDDATA);
        if (outputRate_ == 0) outputRate_ = rate;
        const auto count = static_cast<std::int64_t>(frames);
        if (total_ + count > maximumFrames || (total_ + count) * channels_ > maximumDecodedSamples)
            throw AudioFileError::audioIO("Audio file is too long");
        std::size_t done = 0;
        while (done < frames) {
            makeRoom();
            const std::size_t n = std::min(frames - done, chunkFrames - filled_);
            for (int c = 0; c < channels_; ++c) {
                float* destination = chunks_[std::size_t(c)].back().get() + filled_;
                // Interleaved input holds frame f of channel c at f * channels + c, so this walks
                // one channel with a stride of the channel count.
                const float* source = samples + done * std::size_t(channels_) + std::size_t(c);
                for (std::size_t i = 0; i < n; ++i) destination[i] = source[i * std::size_t(channels_)];
            }
            filled_ += n;
            done += n;
        }
        total_ += count;
    }

    /// Reports to `progress` how much of `seconds` (the stated length; 0 when unknown) is decoded.
    void follow(const Progress& progress, double seconds) {
        progress_ = progress;
        expectedSeconds_ = seconds;
    }

    std::int64_t frames() const { return total_; }
    int channels() const { return channels_; }
    /// The rate of the first decoded frame, or 0 before any.
    int rate() const { return outputRate_; }

    // Returns all of channel 0, then all of channel 1 and so on, each total_ frames long. Each
    // chunk is freed right after it is copied, and the collector holds no samples afterwards.
    std::vector<float> channelMajor() {
        std::vector<float> result;
        result.reserve(std::size_t(total_) * std::size_t(channels_));
        for (int c = 0; c < channels_; ++c) {
            drainChannel(c, [&result](const float* samples, std::size_t n) {
                result.insert(result.end(), samples, samples + n);
            });
        }
        return result;
    }

    /// The samples in one buffer at `rate`; nullptr when it cannot be made.
    std::shared_ptr<PcmBuffer> buffer(double rate) {
        if (channels_ > int(AudioFormat::maximumChannelCount)) return nullptr;
        auto result = PcmBuffer::make(AudioFormat(rate, std::uint32_t(channels_)), std::uint32_t(total_));
        if (!result) return nullptr;
        for (int c = 0; c < channels_; ++c) {
            float* destination = result->channelData(std::uint32_t(c));
            drainChannel(c, [&destination](const float* samples, std::size_t n) {
                std::memcpy(destination, samples, n * sizeof(float));
                destination += n;
            });
        }
        result->setFrameLength(std::uint32_t(total_));
        return result;
    }

private:
    // Runs before each block. It throws cancelled when the stop request says so, and otherwise
    // reports decoded seconds over stated seconds: 864000 frames at 48000 Hz of a stated 180 s
    // give 18 / 180 = 0.1.
    void betweenBlocks() {
        if (stop_ && stop_()) throw AudioFileError::cancelled();
        if (!progress_ || !(expectedSeconds_ > 0.0) || outputRate_ <= 0) return;
        // A hundredth at a time: a three-hour file has tens of thousands of blocks.
        const double fraction = std::min(1.0, double(total_) / outputRate_ / expectedSeconds_);
        // A fraction is reported only when it has risen by at least 0.01 since the last report, or
        // when it first reaches 1. It is capped at 1 even if more decodes than stated.
        if (fraction >= reported_ + 0.01 || (fraction == 1.0 && reported_ < 1.0)) {
            reported_ = fraction;
            progress_(fraction);
        }
    }

    // Adds a fresh chunk to every channel when there is none yet or the current one is full. All
    // channels advance together, so filled_ applies to each of them, and a failed allocation
    // throws bad_alloc.
    void makeRoom() {
        if (!chunks_.front().empty() && filled_ < chunkFrames) return;
        for (auto& list : chunks_) {
            SampleMemory chunk = allocateSamples(chunkFrames);
            if (!chunk) throw std::bad_alloc();
            list.push_back(std::move(chunk));
        }
        filled_ = 0;
    }

    // Hands channel `c`'s samples to `take` in order, freeing each chunk after it.
    template <typename Take>
    void drainChannel(int c, Take take) {
        auto& list = chunks_[std::size_t(c)];
        // Every chunk but the last is full, so taking min(left, chunkFrames) from each hands over
        // exactly total_ frames.
        std::size_t left = std::size_t(total_);
        for (auto& chunk : list) {
            const std::size_t n = std::min(left, chunkFrames);
            take(chunk.get(), n);
            left -= n;
            chunk.reset();
        }
        list.clear();
    }

    int channels_;
    StopRequest stop_;
    Progress progress_;
    double expectedSeconds_ = 0.0;
    double reported_ = 0.0;
    std::vector<std::vector<SampleMemory>> chunks_;  // per channel, each chunkFrames long
    std::size_t filled_ = 0;                         // frames used in the last chunk
    // Conversion target used when a frame's output may cross a chunk boundary.
    std::vector<std::vector<float>> scratch_;
    // One destination pointer per channel, handed to swr_convert.
    std::vector<std::uint8_t*> out_;
    // Frames stored per channel so far, across all chunks.
    std::int64_t total_ = 0;
    Resampler resampler_;
    // Sample format and rate the current resampler was built for; the initial -1 and 0 force a
    // build on the first frame.
    int format_ = -1;
    int rate_ = 0;
    // Rate of the first frame; every stored sample is at this rate.
    int outputRate_ = 0;
};

std::string systemText(int error) { return std::strerror(error); }

// A file in the destination's folder that becomes the destination only when complete.
class TemporaryFile {
public:
    // Creates the empty file at once with O_EXCL, under a hidden name such as
    // .song.wav.1a2b3c4d.tmp in the destination's folder. This way no existing file is
    // overwritten, and the later rename stays within one folder.
    explicit TemporaryFile(const std::filesystem::path& destination) : destination_(destination) {
        const auto folder = destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
        std::random_device random;
        // A name that already exists is retried with a fresh random suffix, up to 16 times. Any
        // other open error is thrown at once, and 16 collisions throw the EEXIST text.
        for (int attempt = 0; attempt < 16; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%08x.tmp", unsigned(random()));
            std::string name(1, '.');
            name.append(destination.filename().string());
            name.append(suffix);
            path_ = folder / name;
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            if (errno != EEXIST) throw AudioFileError::audioIO(systemText(errno));
        }
        throw AudioFileError::audioIO(systemText(EEXIST));
    }
    // Unless the file was committed, it is removed; errors are ignored, as the destructor may run
    // while an exception unwinds.
    ~TemporaryFile() {
        if (!committed_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    const std::filesystem::path& path() const { return path_; }
    // Renames the finished file over the destination, replacing any file there. committed_ is set
    // only after the rename succeeds, so a failed rename still lets the destructor remove the
    // temporary file.
    void commit() {
        if (std::rename(path_.c_str(), destination_.c_str()) != 0) throw AudioFileError::audioIO(systemText(errno));
        committed_ = true;
    }

private:
    std::filesystem::path destination_;
    std::filesystem::path path_;
    bool committed_ = false;
};

// Refuses audio with no channels, or with more frames than maximumFrames. The frame count is the
// sample count divided by the channels, which drops any incomplete last frame.
void checkFrames(const DecodedAudio& audio) {
    if (audio.channels < 1) throw AudioFileError::audioIO("Failed to create processing format");
    const std::int64_t frames = std::int64_t(audio.channelMajorSamples.size()) / audio.channels;
    if (frames > maximumFrames)
        throw AudioFileError::audioIO("Failed to allocate PCM buffer (" + std::to_string(frames) + " frames, " +
                                   std::to_string(audio.channels) + " channels)");
}

template <typename T>
void putLittleEndian(std::vector<std::uint8_t>& out, T value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t((std::uint64_t(value) >> (8 * i)) & 0xFFu));
}

// A limited sample on an integer scale of 2^(bits-1): rounded to nearest, saturated.
std::int64_t scaledInteger(float limited, double scale) {
    // At 16 bits the scale is 32768: 1.0 gives 32768, saturated to 32767; -1.0 gives -32768; 0.5
    // gives 16384.
    return std::int64_t(std::clamp(std::nearbyint(double(limited) * scale), -scale, scale - 1.0));
}

// Limits first, so NaN and out-of-range samples become full scale before scaling.
std::int64_t toInteger(float sample, int bits) {
    return scaledInteger(AudioIO::limitSample(sample), std::ldexp(1.0, bits - 1));
}

}  // namespace

// Copies `frames` frames per channel into a new buffer, reading channel c from c * frames onwards,
// so the samples are taken as rows of exactly `frames`. It throws when the format is invalid, when
// fewer than channels * frames samples exist, or when allocation fails. Every sample is limited to
// [-1, 1].
std::shared_ptr<PcmBuffer> makePCMBuffer(const DecodedAudio& audio, const AudioFormat& format, std::uint32_t frames) {
    const std::size_t needed = std::size_t(format.channelCount) * frames;
    std::shared_ptr<PcmBuffer> buffer;
    if (format.isValid() && audio.channelMajorSamples.size() >= needed) buffer = PcmBuffer::make(format, frames);
    if (!buffer)
        throw AudioFileError::audioIO("Failed to allocate PCM buffer (" + std::to_string(frames) + " frames, " +
                                   std::to_string(format.channelCount) + " channels)");
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
        const float* src = audio.channelMajorSamples.data() + std::size_t(c) * frames;
        float* dst = buffer->channelData(c);
        for (std::uint32_t i = 0; i < frames; ++i) dst[i] = limitSample(src[i]);
    }
    return buffer;
}

namespace {

// Decodes the whole file with FFmpeg into `collector` (made here, once the channel count is
// known) and returns the rate the samples are at.
std::int64_t decodeWithFFmpeg(const std::filesystem::path& url, std::optional<Collector>& collectorSlot,
                              const StopRequest& stop, const Progress& progress) {
    FormatInput input;
    openInput(input, url);
    const AVCodec* codec = nullptr;
    // av_find_best_stream picks the audio stream and also returns its decoder; a negative index
    // means there is no audio stream and becomes the error.
    const int streamIndex = av_find_best_stream(input.context, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (streamIndex < 0) failWith(streamIndex);
    const AVStream* stream = input.context->streams[streamIndex];
    const int channels = stream->codecpar->ch_layout.nb_channels;
    if (channels <= 0) throw AudioFileError::audioIO("Input file has zero channels");
    // A stream that has channels but no decoder is refused with the decoder-not-found error.
    if (!codec) failWith(AVERROR_DECODER_NOT_FOUND);

    CodecContext decoder;
    decoder.context = avcodec_alloc_context3(codec);
    if (!decoder.context) failWith(AVERROR(ENOMEM));
    if (int e = avcodec_parameters_to_context(decoder.context, stream->codecpar); e < 0) failWith(e);
    if (int e = avcodec_open2(decoder.context, codec, nullptr); e < 0) failWith(e);

    // The collector is made only once the stream and decoder are known, from the stream's channel
    // count.
    Collector& collector = collectorSlot.emplace(channels, stop);
    // The stated length comes from the stream when it has one, otherwise from the container. It is
    // 0 when neither states one, which turns progress reporting off.
    double seconds = 0.0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        seconds = double(stream->duration) * av_q2d(stream->time_base);
    else if (input.context->duration != AV_NOPTS_VALUE && input.context->duration > 0)
        seconds = double(input.context->duration) / AV_TIME_BASE;
    collector.follow(progress, seconds);
    Packet packet;
    Frame frame;
    int lastError = 0;
    // Takes every frame the decoder has ready. EAGAIN (it needs more input) and EOF end the loop
    // normally; other errors are remembered rather than thrown.
    auto drain = [&] {
        for (;;) {
            const int e = avcodec_receive_frame(decoder.context, frame.frame);
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
            if (e < 0) {
                lastError = e;
                return;
            }
            collector.add(frame.frame);
            av_frame_unref(frame.frame);
        }
    };
    // Reads packets until the end; packets of other streams are only released.
    for (;;) {
        const int e = av_read_frame(input.context, packet.packet);
        if (e < 0) {
            // The end, or damage we cannot read past: keep what was decoded.
            if (e != AVERROR_EOF) lastError = e;
            break;
        }
        if (packet.packet->stream_index == streamIndex) {
            // A damaged packet is skipped; the decoder resynchronises on the next one.
            if (int s = avcodec_send_packet(decoder.context, packet.packet); s < 0 && s != AVERROR(EAGAIN))
                lastError = s;
            else
                drain();
        }
        av_packet_unref(packet.packet);
    }
    // A null packet puts the decoder into draining mode, and the last drain takes the frames it
    // still held.
    avcodec_send_packet(decoder.context, nullptr);
    drain();
    // Recorded errors matter only when nothing at all decoded. In that case the last one is
    // thrown, so the other decoder can try.
    if (collector.frames() == 0 && lastError < 0) failWith(lastError);

    // The decoder's rate is the truth (an SBR stream decodes at twice its container's rate).
    return collector.rate() > 0 ? collector.rate() : stream->codecpar->sample_rate;
}

// Opens a file with libsndfile for reading and checks its channel count and rate; the destructor
// closes the handle. A bad rate reports the same invalid-data text that FFmpeg's path gives.
struct SoundFile {
    SNDFILE* file = nullptr;
    SF_INFO info{};
    explicit SoundFile(const std::filesystem::path& url) {
        file = sf_open(url.c_str(), SFM_READ, &info);
        // sf_strerror with a null handle gives the message of the last failed open.
        if (!file) throw AudioFileError::audioIO(sf_strerror(nullptr));
        if (info.channels <= 0) throw AudioFileError::audioIO("Input file has zero channels");
        if (info.samplerate <= 0) failWith(AVERROR_INVALIDDATA);
    }
    ~SoundFile() {
        if (file) sf_close(file);
    }
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
};

// The same with libsndfile (libvorbis for Ogg Vorbis). Integer samples come normalised to
// [-1, 1) by the same scale FFmpeg uses, so a file both read gives the same samples.
std::int64_t decodeWithSndfile(const std::filesystem::path& url, std::optional<Collector>& collectorSlot,
                               const StopRequest& stop, const Progress& progress) {
    SoundFile sound(url);
    Collector& collector = collectorSlot.emplace(sound.info.channels, stop);
    // libsndfile states the length in frames, so seconds are frames over rate. A length of 0 or
    // less gives 0 and no progress.
    collector.follow(progress, sound.info.frames > 0 ? double(sound.info.frames) / sound.info.samplerate : 0.0);
    constexpr sf_count_t blockFrames = 16384;
    std::vector<float> block(std::size_t(blockFrames) * std::size_t(sound.info.channels));
    for (;;) {
        // Each read fills up to 16384 interleaved frames and returns 0 at the end; the header's
        // rate is passed, as it is constant for the file.
        const sf_count_t n = sf_readf_float(sound.file, block.data(), blockFrames);
        if (n <= 0) break;
        collector.addInterleaved(block.data(), std::size_t(n), sound.info.samplerate);
    }
    // Damage after some audio keeps what was read, as with FFmpeg.
    if (collector.frames() == 0 && sf_error(sound.file) != SF_ERR_NO_ERROR)
        throw AudioFileError::audioIO(sf_strerror(sound.file));
    return sound.info.samplerate;
}

// An Ogg Vorbis stream whose first audio page carries a negative granule position: its first
// samples lie before the start and are to be cut. FFmpeg's Ogg reader mis-times such a stream
// (Debian 12's refuses some in its header step, and decodes others uncut, longer than it says
// they are); libvorbis reads it as the format describes. Only the page headers are looked at.
bool oggVorbisStartsBeforeZero(const std::filesystem::path& url) {
    // Walks at most 64 pages of the first logical stream. Each 27-byte page header gives the
    // granule position (bytes 6 to 13) and the stream serial (bytes 14 to 17), and the lacing
    // table then sizes the body. Any short read or unexpected bytes answer false, which keeps the
    // usual order.
    std::ifstream in(url, std::ios::binary);
    if (!in) return false;
    int completedPackets = 0;
    std::uint32_t serial = 0;
    for (int page = 0; page < 64; ++page) {
        unsigned char header[27];
        if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
        if (std::memcmp(header, "OggS", 4) != 0) return false;
        std::int64_t granule = 0;
        // Builds the 64-bit little-endian granule from byte 13 down to byte 6, then reinterprets
        // it as signed, so all-one bytes give -1.
        for (int i = 7; i >= 0; --i) granule = std::int64_t(std::uint64_t(granule) << 8 | header[6 + i]);
        const std::uint32_t pageSerial =
            std::uint32_t(header[14]) | std::uint32_t(header[15]) << 8 | std::uint32_t(header[16]) << 16 |
            std::uint32_t(header[17]) << 24;
        unsigned char lacing[255];
        const int segments = header[26];
        if (!in.read(reinterpret_cast<char*>(lacing), segments)) return false;
        std::size_t bodySize = 0;
        int packetsEnding = 0;
        // A lacing value below 255 ends a packet. A value of 255 means the packet continues, onto
        // the next page if it is the last segment.
        for (int i = 0; i < segments; ++i) {
            bodySize += lacing[i];
            if (lacing[i] < 255) ++packetsEnding;
        }
        // The first page must begin with the Vorbis identification packet, and its serial marks
        // the stream that is followed. The seven bytes already read are taken off the body that is
        // skipped.
        if (page == 0) {
            char start[7];
            if (bodySize < 7 || !in.read(start, 7) || std::memcmp(start, "\x01vorbis", 7) != 0) return false;
            serial = pageSerial;
            bodySize -= 7;
        }
        if (!in.seekg(std::streamoff(bodySize), std::ios::cur)) return false;
        if (pageSerial != serial) continue;
        // For example, pages ending 1 and then 2 packets complete the three headers; the next page
        // that ends any packet holds audio, and its granule decides.
        const bool holdsAudio = completedPackets + packetsEnding > 3;  // three header packets first
        completedPackets += packetsEnding;
        // -1 means "no packet ends on this page".
        if (holdsAudio && granule != -1) return granule < 0;
    }
    return false;
}

// FFmpeg first and libsndfile when it fails, or the other way round for the Ogg streams
// FFmpeg mis-times. When both fail, the first one's reason is reported.
template <typename Result>
Result inReadingOrder(const std::filesystem::path& url, std::function<Result()> ffmpeg,
                      std::function<Result()> sndfile) {
    // The functions are taken by value, so swapping them flips which decoder runs first and whose
    // reason is reported when both fail.
    if (oggVorbisStartsBeforeZero(url)) std::swap(ffmpeg, sndfile);
    try {
        return ffmpeg();
    } catch (const AudioFileError& firstReason) {
        if (firstReason.kind() == AudioFileError::Kind::cancelled) throw;  // asked to stop, not a failure
        try {
            return sndfile();
        } catch (const AudioFileError&) {
            // The second decoder's reason is dropped, so the caller sees why the preferred decoder
            // failed.
            throw firstReason;
        }
    }
}

std::int64_t decodeAll(const std::filesystem::path& url, std::optional<Collector>& collector,
                       const StopRequest& stop, const Progress& progress = {}) {
    // Each decoder makes the collector afresh, dropping what the other collected before it
    // failed; the second one's fractions are told only past the first one's.
    double told = 0.0;
    // Passes a fraction on only when it exceeds every fraction told so far. After FFmpeg reached
    // 0.4 and failed, libsndfile's 0.1 to 0.4 stay silent and its 0.5 goes through.
    const Progress rising = [&told, &progress](double fraction) {
        if (fraction <= told) return;
        told = fraction;
        progress(fraction);
    };
    // Without a progress callback the collector gets an empty one and skips its reporting.
    const Progress follow = progress ? rising : Progress();
    const std::int64_t rate = inReadingOrder<std::int64_t>(
        url, [&] { return decodeWithFFmpeg(url, collector, stop, follow); },
        [&] { return decodeWithSndfile(url, collector, stop, follow); });
    // The stated length may be longer than what decodes (a file cut short).
    if (progress && told < 1.0) progress(1.0);
    return rate;
}

// Reads only the header and stream information and decodes nothing; the frame count is estimated
// from the stated duration.
AudioFileInfo readInfoWithFFmpeg(const std::filesystem::path& url) {
    FormatInput input;
    openInput(input, url);
    const int streamIndex = av_find_best_stream(input.context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex < 0) failWith(streamIndex);
    const AVStream* stream = input.context->streams[streamIndex];
    AudioFileInfo info;
    info.sampleRate = stream->codecpar->sample_rate;
    info.channels = stream->codecpar->ch_layout.nb_channels;
    if (info.channels <= 0) throw AudioFileError::audioIO("Input file has zero channels");
    double seconds = 0.0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        seconds = double(stream->duration) * av_q2d(stream->time_base);
    else if (input.context->duration != AV_NOPTS_VALUE && input.context->duration > 0)
        seconds = double(input.context->duration) / AV_TIME_BASE;
    // Example: 180.5 s at 44100 Hz gives 7960050 frames. An unknown, non-finite or out-of-range
    // result gives 0.
    const double frames = std::round(seconds * info.sampleRate);
    info.frameCount = std::isfinite(frames) && frames > 0 && frames < 9e18 ? std::int64_t(frames) : 0;
    return info;
}

// Takes libsndfile's header fields directly; an unknown or negative length gives 0.
AudioFileInfo readInfoWithSndfile(const std::filesystem::path& url) {
    SoundFile sound(url);
    AudioFileInfo info;
    info.sampleRate = sound.info.samplerate;
    info.channels = sound.info.channels;
    info.frameCount = sound.info.frames > 0 ? std::int64_t(sound.info.frames) : 0;
    return info;
}

}  // namespace

// Decodes the whole file into channel-major samples at the decoder's rate. When neither decoder
// succeeds, the exception leaves before the collector is used, so the collector is engaged
// whenever it is reached here.
DecodedAudio read(const std::filesystem::path& url, const StopRequest& stop) {
    std::optional<Collector> collector;
    const std::int64_t rate = decodeAll(url, collector, stop);
    return DecodedAudio::make(collector->channelMajor(), collector->channels(), rate);
}

// Decodes straight into a PcmBuffer without building the channel-major vector. A rate below 1 is
// refused, and the result is nullptr when the buffer cannot be made.
std::shared_ptr<PcmBuffer> readBuffer(const std::filesystem::path& url, const Progress& progress) {
    std::optional<Collector> collector;
    const std::int64_t rate = decodeAll(url, collector, {}, progress);
    if (rate < 1) throw AudioFileError::invalidAudioData("sampleRate must be > 0");
    return collector->buffer(double(rate));
}

DecodedAudio readFile(const std::filesystem::path& url) { return read(url); }

AudioFileInfo readInfo(const std::filesystem::path& url) {
    // In the decoder's order, so that a file that can be imported can also be loaded.
    return inReadingOrder<AudioFileInfo>(
        url, [&] { return readInfoWithFFmpeg(url); }, [&] { return readInfoWithSndfile(url); });
}

namespace {

// What a WAVE header can describe: 16-bit channel count and block size, 32-bit rate.
void checkWAVFormat(WAVBitDepth depth, std::int64_t channels, std::int64_t sampleRate) {
    const std::int64_t blockAlign = channels * (bitsPerSample(depth) / 8);
    // Example: two 24-bit channels give a 6-byte block, so the rate may be at most 4294967295 / 6
    // = 715827882 for the byte rate to fit in 32 bits.
    if (channels >= 1 && channels <= 65535 && blockAlign <= 65535 && sampleRate >= 1 &&
        sampleRate <= std::int64_t(std::numeric_limits<std::uint32_t>::max() / std::uint64_t(blockAlign))) {
        return;
    }
    // The error names the depth that was refused.
    switch (depth) {
    case WAVBitDepth::int16: throw AudioFileError::audioIO("Failed to create 16-bit PCM format description");
    case WAVBitDepth::int24: throw AudioFileError::audioIO("Failed to create 24-bit PCM format description");
    case WAVBitDepth::int32: throw AudioFileError::audioIO("Failed to create 32-bit PCM format description");
    case WAVBitDepth::float32: break;
    }
    throw AudioFileError::audioIO("Failed to create float32 PCM format description");
}

}  // namespace

// The writer's open state: the temporary file, the C stream on it (closed by fclose when dropped),
// and the byte buffer that collects header and samples before each write.
struct WAVFileWriter::File {
    explicit File(const std::filesystem::path& url) : temporary(url) {}
    TemporaryFile temporary;
    std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, &std::fclose};
    std::vector<std::uint8_t> out;
};

// Checks format and length first, then writes the complete header with the final sizes taken from
// the promised frame count, so the file never needs a seek back. append must then deliver exactly
// `frames` frames.
WAVFileWriter::WAVFileWriter(const std::filesystem::path& url, WAVBitDepth depth, std::int64_t channels,
                             std::int64_t sampleRate, std::int64_t frames)
    : depth_(depth), channels_(channels), frames_(frames) {
    checkWAVFormat(depth, channels, sampleRate);
    const int bits = bitsPerSample(depth);
    const std::int64_t blockAlign = channels * (bits / 8);
    if (frames < 0 || frames > maximumFrames)
        throw AudioFileError::audioIO("Failed to allocate PCM buffer (" + std::to_string(frames) + " frames, " +
                                   std::to_string(channels) + " channels)");
    const std::uint64_t dataBytes = std::uint64_t(frames) * std::uint64_t(blockAlign);
    const bool isFloat = depth == WAVBitDepth::float32;
    // The float header adds the 2-byte extension size (written as 0 below), which makes the fmt
    // chunk 18 bytes.
    const std::uint32_t fmtSize = isFloat ? 18 : 16;
    // The RIFF size counts "WAVE", the fmt chunk with its 8-byte header, the data chunk with its
    // header, and a pad byte when the data length is odd. Example: 3 frames of mono 24-bit give 9
    // data bytes, so the size is 4 + 24 + 17 + 1 = 46.
    const std::uint64_t riffSize = 4 + (8 + fmtSize) + (8 + dataBytes) + (dataBytes & 1);
    if (riffSize > std::numeric_limits<std::uint32_t>::max())
        throw AudioFileError::audioIO("Audio is too long for a WAV file (" + std::to_string(frames) + " frames, " +
                                   std::to_string(channels) + " channels)");

    // The temporary file is created only after all checks pass, so a refused format leaves nothing
    // on disk.
    file_ = std::make_unique<File>(url);
    file_->file.reset(std::fopen(file_->temporary.path().c_str(), "wb"));
    if (!file_->file) throw AudioFileError::audioIO(systemText(errno));
    std::vector<std::uint8_t>& out = file_->out;
    out.reserve(std::size_t(1) << 16);
    auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
    tag("RIFF");
    putLittleEndian(out, std::uint32_t(riffSize), 4);
    tag("WAVE");
    tag("fmt ");
    putLittleEndian(out, fmtSize, 4);
    // Format tag 3 marks IEEE float samples and tag 1 integer PCM.
    putLittleEndian(out, std::uint16_t(isFloat ? 3 : 1), 2);
    putLittleEndian(out, std::uint16_t(channels), 2);
    putLittleEndian(out, std::uint32_t(sampleRate), 4);
    // Byte rate; the format check keeps it within 32 bits.
    putLittleEndian(out, std::uint32_t(sampleRate * blockAlign), 4);
    putLittleEndian(out, std::uint16_t(blockAlign), 2);
    putLittleEndian(out, std::uint16_t(bits), 2);
    if (isFloat) putLittleEndian(out, std::uint16_t(0), 2);
    tag("data");
    putLittleEndian(out, std::uint32_t(dataBytes), 4);
    flush();
}

WAVFileWriter::~WAVFileWriter() = default;

// Writes out whatever the buffer holds and empties it. A short write throws errno's text, or EIO's
// text when errno is 0.
void WAVFileWriter::flush() {
    std::vector<std::uint8_t>& out = file_->out;
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), file_->file.get()) != out.size())
        throw AudioFileError::audioIO(systemText(errno ? errno : EIO));
    out.clear();
}

// Appends `frames` frames from channelMajor, where channel c's samples begin at c * rowStride, so
// a caller can pass a window of longer rows. Example: with rows 1000 long, writing frames 200 to
// 299 passes the pointer to frame 200, frames 100 and rowStride 1000.
void WAVFileWriter::append(const float* channelMajor, std::int64_t frames, std::int64_t rowStride) {
    if (!file_ || !file_->file) throw AudioFileError::audioIO("The WAV file is already closed");
    // Refuses more frames than remain of the promised count, so the sizes in the header stay true.
    if (frames < 0 || frames > frames_ - written_)
        throw AudioFileError::audioIO("More frames than the WAV file was made for (" + std::to_string(frames_) + ")");
    const int bits = bitsPerSample(depth_);
    const std::size_t bytes = std::size_t(bits / 8);
    const bool isFloat = depth_ == WAVBitDepth::float32;
    const double scale = std::ldexp(1.0, bits - 1);
    const std::size_t blockAlign = std::size_t(channels_) * bytes;
    constexpr std::size_t bufferBytes = std::size_t(1) << 16;
    std::vector<std::uint8_t>& out = file_->out;
    // Whole frames at a time into the buffer, which goes to the file when it is nearly full:
    // the samples of a long stem pass here once, so no per-byte growth.
    std::int64_t i = 0;
    while (i < frames) {
        // Room is counted in whole frames: with stereo 24-bit (6 bytes a frame), an empty buffer
        // takes 10922 frames.
        const auto room = std::int64_t((bufferBytes - std::min(out.size(), bufferBytes)) / blockAlign);
        if (room == 0) {
            flush();
            continue;
        }
        const std::int64_t n = std::min(frames - i, room);
        const std::size_t at = out.size();
        out.resize(at + std::size_t(n) * blockAlign);
        std::uint8_t* p = out.data() + at;
        for (std::int64_t f = i; f < i + n; ++f) {
            for (std::int64_t c = 0; c < channels_; ++c) {
                const float limited = limitSample(channelMajor[std::size_t(c * rowStride + f)]);
                // Integers go out as their low bytes in little-endian order. For 24-bit, -1.0
                // becomes -8388608 and is written 00 00 80.
                std::uint32_t raw;
                if (isFloat) {
                    std::memcpy(&raw, &limited, 4);
                } else {
                    raw = std::uint32_t(scaledInteger(limited, scale));
                }
                for (std::size_t b = 0; b < bytes; ++b) *p++ = std::uint8_t(raw >> (8 * b));
            }
        }
        i += n;
        // Flushes when another frame would no longer fit, so the next pass starts with an empty
        // buffer.
        if (out.size() + blockAlign > bufferBytes) flush();
    }
    written_ += frames;
}

// Refuses to finish with fewer frames than the header states. It then adds the pad byte for an odd
// data size, flushes and closes the file, checking each step, and only then renames the file into
// place.
void WAVFileWriter::finish() {
    if (!file_ || !file_->file) throw AudioFileError::audioIO("The WAV file is already closed");
    if (written_ != frames_)
        throw AudioFileError::audioIO("The WAV file got " + std::to_string(written_) + " of its " +
                                   std::to_string(frames_) + " frames");
    const std::uint64_t dataBytes =
        std::uint64_t(frames_) * std::uint64_t(channels_) * std::uint64_t(bitsPerSample(depth_) / 8);
    if (dataBytes & 1) file_->out.push_back(0);
    flush();
    if (std::fflush(file_->file.get()) != 0) throw AudioFileError::audioIO(systemText(errno));
    // The stream is released before fclose, so the deleter does not close it a second time, even
    // when fclose fails.
    FILE* raw = file_->file.release();
    if (std::fclose(raw) != 0) throw AudioFileError::audioIO(systemText(errno));
    file_->temporary.commit();
}

void writeWAV(const DecodedAudio& audio, const std::filesystem::path& url, WAVBitDepth depth) {
    // The format is refused before the length, as the header describes it first.
    const std::int64_t channels = audio.channels;
    checkWAVFormat(depth, channels, audio.sampleRate);
    checkFrames(audio);
    const std::int64_t frames = std::int64_t(audio.channelMajorSamples.size()) / channels;
    WAVFileWriter writer(url, depth, channels, audio.sampleRate, frames);
    // Channel-major rows are the full length, so the row stride equals the frame count.
    writer.append(audio.channelMajorSamples.data(), frames, frames);
    writer.finish();
}

// Accepts only 16, 24 or 32 bits and throws for any other count before anything is written.
void writeWAVBits(const DecodedAudio& audio, const std::filesystem::path& url, std::uint16_t bits) {
    std::optional<WAVBitDepth> depth;
    if (bits == 16) depth = WAVBitDepth::int16;
    if (bits == 24) depth = WAVBitDepth::int24;
    if (bits == 32) depth = WAVBitDepth::int32;  // never float here
    if (!depth) throw AudioFileError::audioIO("Unsupported WAV bit depth: " + std::to_string(bits) + ". Use 16, 24, or 32.");
    writeWAV(audio, url, *depth);
}

// Dispatches on the kind: WAVE at its bit depth, AAC at its bit rate, and ALAC and FLAC as
// lossless.
void write(const DecodedAudio& audio, const std::filesystem::path& url, const AudioOutputFormat& format) {
    switch (format.kind) {
    case AudioOutputFormat::Kind::wav: return writeWAV(audio, url, format.bitDepth);
    case AudioOutputFormat::Kind::aac: return writeCompressed(audio, url, kAudioFormatAAC, format.bitRate, false);
    case AudioOutputFormat::Kind::alac: return writeCompressed(audio, url, kAudioFormatALAC, 0, true);
    case AudioOutputFormat::Kind::flac: return writeCompressed(audio, url, kAudioFormatFLAC, 0, true);
    }
}

namespace {
// Owns the output context and its I/O handle. On an early exit the handle is closed before the
// context is freed, and the TemporaryFile declared before it then removes the partial file.
struct FormatOutput {
    AVFormatContext* context = nullptr;
    ~FormatOutput() {
        if (context) {
            if (context->pb) avio_closep(&context->pb);
            avformat_free_context(context);
        }
    }
};
}  // namespace

// Encodes with FFmpeg. It picks the codec and sample format from the format code, configures the
// encoder and writes the container to a temporary file in fixed-size blocks. It then drains the
// encoder and renames the file into place once the trailer is written and the file is closed.
void writeCompressed(const DecodedAudio& audio, const std::filesystem::path& url, std::uint32_t formatCode, int bitRate,
                     bool lossless) {
    const std::int64_t channels = audio.channels;
    // Refuses channel counts outside 1 to 64 and rates that do not fit an int, as the encoder
    // takes the rate as an int.
    if (channels < 1 || channels > 64 || audio.sampleRate < 1 || audio.sampleRate > std::numeric_limits<int>::max())
        throw AudioFileError::audioIO("Failed to create source format for compressed output");

    AVCodecID codecId = AV_CODEC_ID_NONE;
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
    std::string refused;
    // FLAC is fed interleaved 16-bit samples, ALAC planar 16-bit and AAC planar float. Any other
    // code leaves the codec unset and is refused with its four-character text.
    if (formatCode == kAudioFormatFLAC) {
        codecId = AV_CODEC_ID_FLAC;
        sampleFormat = AV_SAMPLE_FMT_S16;
        refused = "Failed to create FLAC output format";
    } else if (formatCode == kAudioFormatALAC) {
        codecId = AV_CODEC_ID_ALAC;
        sampleFormat = AV_SAMPLE_FMT_S16P;
        refused = "Failed to create ALAC output format";
    } else {
        if (formatCode == kAudioFormatAAC) {
            codecId = AV_CODEC_ID_AAC;
            sampleFormat = AV_SAMPLE_FMT_FLTP;
        }
        refused = "Failed to create compressed output format (" + fourCharCodeString(formatCode) + ")";
    }
    const AVCodec* codec = codecId == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(codecId);
    // FLAC, ALAC and AAC describe at most eight channels.
    if (!codec || channels > 8) throw AudioFileError::audioIO(refused);

    checkFrames(audio);
    const std::int64_t frames = std::int64_t(audio.channelMajorSamples.size()) / channels;

    // The container follows the destination's extension, as for any file the user names.
    const AVOutputFormat* container = av_guess_format(nullptr, url.filename().c_str(), nullptr);
    if (!container) failWith(AVERROR_MUXER_NOT_FOUND);

    quietLibraries();
    CodecContext encoder;
    encoder.context = avcodec_alloc_context3(codec);
    if (!encoder.context) failWith(AVERROR(ENOMEM));
    AVCodecContext* ctx = encoder.context;
    // A time base of one over the rate makes every timestamp a sample index; each block's pts
    // below is the index of its first frame.
    ctx->sample_rate = int(audio.sampleRate);
    av_channel_layout_default(&ctx->ch_layout, int(channels));
    ctx->sample_fmt = sampleFormat;
    ctx->time_base = AVRational{1, int(audio.sampleRate)};
    if (!lossless) ctx->bit_rate = bitRate;
    // Lossless output is declared as 16 bits per sample, matching the 16-bit samples fed to it.
    if (codecId != AV_CODEC_ID_AAC) ctx->bits_per_raw_sample = 16;
    // Containers that want codec headers in the stream description get them there rather than in
    // the packets.
    if (container->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int e = avcodec_open2(ctx, codec, nullptr); e < 0) failWith(e);

    // The temporary file is made only after the encoder opened, so an unsupported setting leaves
    // nothing on disk.
    TemporaryFile temporary(url);
    FormatOutput output;
    if (int e = avformat_alloc_output_context2(&output.context, container, nullptr, temporary.path().c_str()); e < 0)
        failWith(e);
    AVStream* stream = avformat_new_stream(output.context, nullptr);
    if (!stream) failWith(AVERROR(ENOMEM));
    if (int e = avcodec_parameters_from_context(stream->codecpar, ctx); e < 0) failWith(e);
    stream->time_base = ctx->time_base;
    if (int e = avio_open(&output.context->pb, temporary.path().c_str(), AVIO_FLAG_WRITE); e < 0) failWith(e);
    if (int e = avformat_write_header(output.context, nullptr); e < 0) failWith(e);

    Packet packet;
    // Moves every finished packet from the encoder to the muxer, converting timestamps from
    // samples to the stream's time base, which the muxer may have changed when writing the header.
    // EAGAIN and EOF end the loop; other errors throw.
    auto receive = [&] {
        for (;;) {
            const int e = avcodec_receive_packet(ctx, packet.packet);
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
            if (e < 0) failWith(e);
            av_packet_rescale_ts(packet.packet, ctx->time_base, stream->time_base);
            packet.packet->stream_index = stream->index;
            if (int w = av_interleaved_write_frame(output.context, packet.packet); w < 0) failWith(w);
        }
    };

    // Encoders that accept a short or changing frame size get the last block at its true length;
    // others get every block frameSize long. Example: frameSize 1024 and 2500 frames give blocks
    // at 0, 1024 and 2048, the last either 452 frames long or padded with 572 zero frames.
    const bool variable = codec->capabilities & (AV_CODEC_CAP_VARIABLE_FRAME_SIZE | AV_CODEC_CAP_SMALL_LAST_FRAME);
    // Encoders that state no frame size take blocks of 4096.
    const int frameSize = ctx->frame_size > 0 ? ctx->frame_size : 4096;
    Frame frame;
    for (std::int64_t start = 0; start < frames; start += frameSize) {
        const int n = int(std::min<std::int64_t>(frameSize, frames - start));
        const int allocated = variable ? n : frameSize;
        // Each block gets freshly allocated buffers, so nothing written here reaches a block
        // already handed to the encoder.
        av_frame_unref(frame.frame);
        frame.frame->nb_samples = allocated;
        frame.frame->format = ctx->sample_fmt;
        frame.frame->sample_rate = ctx->sample_rate;
        if (int e = av_channel_layout_copy(&frame.frame->ch_layout, &ctx->ch_layout); e < 0) failWith(e);
        if (int e = av_frame_get_buffer(frame.frame, 0); e < 0) failWith(e);
        if (int e = av_frame_make_writable(frame.frame); e < 0) failWith(e);
        for (std::int64_t c = 0; c < channels; ++c) {
            const float* src = audio.channelMajorSamples.data() + c * frames + start;
            for (int i = 0; i < allocated; ++i) {
                // Frames past n are the zero padding for fixed-size encoders.
                const float x = i < n ? src[i] : 0.0f;
                switch (ctx->sample_fmt) {
                case AV_SAMPLE_FMT_FLTP:
                    reinterpret_cast<float*>(frame.frame->extended_data[c])[i] = limitSample(x);
                    break;
                case AV_SAMPLE_FMT_S16P:
                    reinterpret_cast<std::int16_t*>(frame.frame->extended_data[c])[i] = std::int16_t(toInteger(x, 16));
                    break;
                default:  // interleaved 16-bit
                    reinterpret_cast<std::int16_t*>(frame.frame->data[0])[i * channels + c] = std::int16_t(toInteger(x, 16));
                    break;
                }
            }
        }
        frame.frame->pts = start;
        if (int e = avcodec_send_frame(ctx, frame.frame); e < 0) failWith(e);
        receive();
    }
    // A null frame asks the encoder to flush, and the final receive writes the packets it still
    // held.
    if (int e = avcodec_send_frame(ctx, nullptr); e < 0) failWith(e);
    receive();
    if (int e = av_write_trailer(output.context); e < 0) failWith(e);
    // The I/O handle is closed and checked before the rename, so data that fails to reach the file
    // never replaces the destination.
    if (int e = avio_closep(&output.context->pb); e < 0) failWith(e);
    temporary.commit();
}

}  // namespace AudioIO
}  // namespace ostinel
