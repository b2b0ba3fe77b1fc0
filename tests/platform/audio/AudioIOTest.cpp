/*
 * Tests AudioIO's reading and writing. Each test builds a sine tone with tone() and writes it
 * through AudioIO into the fixture's QTemporaryDir. It then reads the file back, or inspects its
 * raw bytes with bytesOf and le, and checks sample values, header fields, file leftovers or the
 * exact error text. errorOf turns a thrown AudioFileError into its message and checks that its
 * kind is audioIO, so refusals can be compared as strings. Further tests cover the piecewise
 * WAVFileWriter, cancelling a read through a callback, makePCMBuffer, and choosing an output
 * format by file extension.
 */
#include "platform/audio/AudioIO.h"

#include "platform/audio/AudioFileError.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace ostinel {
namespace {

namespace fs = std::filesystem;

// Samples are channel-major: channel c fills indices c*frames to (c+1)*frames-1. Channel c plays
// 220*(c+1) Hz, so channel 0 is 220 Hz and channel 1 is 440 Hz. With the default amplitude of 0.5,
// the RMS is 0.5/√2 ≈ 0.354, the level the lossy check expects.
DecodedAudio tone(std::int64_t channels, std::int64_t rate, std::int64_t frames, float amplitude = 0.5f) {
    std::vector<float> samples(std::size_t(channels * frames));
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t i = 0; i < frames; ++i)
            samples[std::size_t(c * frames + i)] =
                amplitude * float(std::sin(2.0 * M_PI * (220.0 * double(c + 1)) * double(i) / double(rate)));
    return DecodedAudio::make(std::move(samples), channels, rate);
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Little-endian unsigned value of `bytes` bytes (1 to 4) starting at `at`. For example, 0x44 0xAC
// 0x00 0x00 gives 44100. The caller keeps at+bytes within b.
std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint32_t(b[at + std::size_t(i)]) << (8 * i);
    return v;
}

// Returns "no error" when f returns normally; exceptions of other types propagate. A cancelled
// AudioFileError still returns its text, but it fails the kind check.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const AudioFileError& e) {
        EXPECT_EQ(e.kind(), AudioFileError::Kind::audioIO) << e.what();
        return e.what();
    }
    return "no error";
}

class AudioIOTest : public ::testing::Test {
protected:
    // A fresh directory for each test, removed with its contents when the fixture is destroyed.
    QTemporaryDir dir;
    fs::path path(const std::string& name) const { return fs::path(dir.path().toStdString()) / name; }
};

TEST_F(AudioIOTest, EveryWrittenFormatReadsBack) {
    struct Case {
        std::string name;
        AudioOutputFormat format;
        double tolerance;     // largest sample error allowed
        std::int64_t extra;   // frames the codec may add or drop at the ends
    };
    // 1/32768 is one 16-bit step and 1/8388608 one 24-bit step; FLAC and ALAC are held to the
    // 16-bit step. A tolerance of 0 means float32 must come back exactly, and a negative tolerance
    // marks the lossy AAC case, which skips the per-sample comparison.
    const Case cases[] = {
        {"a16.wav", AudioOutputFormat::wav(WAVBitDepth::int16), 1.0 / 32768, 0},
        {"a24.wav", AudioOutputFormat::wav(WAVBitDepth::int24), 1.0 / 8388608, 0},
        {"a32.wav", AudioOutputFormat::wav(WAVBitDepth::int32), 1e-7, 0},
        {"af.wav", AudioOutputFormat::wav(WAVBitDepth::float32), 0.0, 0},
        {"a.flac", AudioOutputFormat::flac(), 1.0 / 32768, 0},
        {"a.m4a", AudioOutputFormat::alac(), 1.0 / 32768, 0},
        {"a.caf", AudioOutputFormat::alac(), 1.0 / 32768, 0},
        {"aac.m4a", AudioOutputFormat::aac(192000), -1.0, 2048},
    };
    const auto audio = tone(2, 44100, 20000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioIO::write(audio, path(c.name), c.format);
        const auto back = AudioIO::read(path(c.name));
        EXPECT_EQ(back.channels, 2);
        EXPECT_EQ(back.sampleRate, 44100);
        // With extra 0 this demands exactly 20000 frames; AAC may be off by up to 2048.
        EXPECT_NEAR(double(back.frameCount()), 20000.0, double(c.extra));
        if (c.tolerance >= 0.0) {
            ASSERT_EQ(back.frameCount(), 20000);
            double worst = 0.0;
            for (std::size_t i = 0; i < audio.channelMajorSamples.size(); ++i)
                worst = std::max(worst, double(std::fabs(back.channelMajorSamples[i] - audio.channelMajorSamples[i])));
            EXPECT_LE(worst, c.tolerance + 1e-9);
        } else {
            // Lossy: the tone is there at about its level, in the right channels.
            double energy = 0.0;
            const auto frames = back.frameCount();
            // Mean square of the 440 Hz channel over the middle half of the frames, which keeps
            // away from codec effects at the ends. Dividing by frames/2 gives the mean, whose root
            // should be near 0.354 ± 0.05.
            for (std::int64_t i = frames / 4; i < 3 * frames / 4; ++i) energy += double(back.channel(1)[i]) * back.channel(1)[i];
            EXPECT_NEAR(std::sqrt(energy / double(frames / 2)), 0.5 / std::sqrt(2.0), 0.05);
        }
        // Written under a temporary name and renamed: nothing else is left in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path().toStdString()), fs::directory_iterator{}),
                  std::ptrdiff_t(&c - cases + 1));
    }
}

TEST_F(AudioIOTest, WavLayoutsAndSampleConversions) {
    // 1.5, -3.0, 0.25 and NaN reach the file as 1.0, -1.0, 0.25 and -1.0.
    const auto audio = DecodedAudio::make({1.5f, -3.0f, 0.25f, std::nanf("")}, 1, 48000);
    struct Case {
        WAVBitDepth depth;
        int tag, bits;
        std::vector<std::int64_t> samples;  // as signed integers (or float bits)
    };
    // A full-scale positive sample becomes 2^(bits-1)-1 and a full-scale negative one -2^(bits-1).
    // 0.25 becomes 0.25·2^(bits-1), e.g. 0.25·32768 = 8192. NaN lands on the most negative value.
    const Case cases[] = {
        {WAVBitDepth::int16, 1, 16, {32767, -32768, 8192, -32768}},
        {WAVBitDepth::int24, 1, 24, {8388607, -8388608, 2097152, -8388608}},
        {WAVBitDepth::int32, 1, 32, {2147483647, -2147483648LL, 536870912, -2147483648LL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        const auto file = path("layout.wav");
        AudioIO::writeWAV(audio, file, c.depth);
        const auto b = bytesOf(file);
        const int bytes = c.bits / 8;
        // A 44-byte header followed by four mono samples of bits/8 bytes each.
        ASSERT_EQ(b.size(), 44u + 4u * std::size_t(bytes));
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        // The RIFF size counts everything after the "RIFF" tag and the size field itself, hence
        // size-8.
        EXPECT_EQ(le(b, 4, 4), b.size() - 8);
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(le(b, 20, 2), std::uint32_t(c.tag));
        EXPECT_EQ(le(b, 22, 2), 1u);
        EXPECT_EQ(le(b, 24, 4), 48000u);
        // Byte rate is sample rate times block align; for mono, block align is the bytes per
        // sample.
        EXPECT_EQ(le(b, 28, 4), 48000u * std::uint32_t(bytes));
        EXPECT_EQ(le(b, 32, 2), std::uint32_t(bytes));  // no padding byte for 24-bit
        EXPECT_EQ(le(b, 34, 2), std::uint32_t(c.bits));
        EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
        EXPECT_EQ(le(b, 40, 4), 4u * std::uint32_t(bytes));
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint32_t raw = le(b, 44 + i * std::size_t(bytes), bytes);
            // Sign extension: when the top bit is set, subtract 2^bits. For example, 24-bit raw
            // 0x800000 = 8388608 becomes -8388608. Shifting the int64 1 by 32 stays in range.
            const std::int64_t value = std::int64_t(raw) - ((raw >> (c.bits - 1)) & 1 ? (std::int64_t(1) << c.bits) : 0);
            EXPECT_EQ(value, c.samples[i]) << "sample " << i;
        }
    }
    // Float: tag 3, the limited samples bit for bit.
    const auto file = path("float.wav");
    AudioIO::writeWAV(audio, file, WAVBitDepth::float32);
    const auto b = bytesOf(file);
    // The float header is two bytes longer than the integer one, so its samples start at byte 46.
    ASSERT_EQ(b.size(), 46u + 16u);
    EXPECT_EQ(le(b, 20, 2), 3u);
    EXPECT_EQ(le(b, 34, 2), 32u);
    const float expected[] = {1.0f, -1.0f, 0.25f, -1.0f};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t raw = le(b, 46 + i * 4, 4);
        float f;
        std::memcpy(&f, &raw, 4);
        EXPECT_EQ(f, expected[i]);
    }
    // A stereo 24-bit file has 6 bytes per frame.
    AudioIO::writeWAVBits(tone(2, 48000, 10), file, 24);
    EXPECT_EQ(bytesOf(file).size(), 44u + 60u);
    // 32 bits by count is integer, never float.
    AudioIO::writeWAVBits(audio, file, 32);
    EXPECT_EQ(le(bytesOf(file), 20, 2), 1u);
}

// Float32 WAV must round-trip bit-exact for 1, 2 and 6 channels, and readInfo must agree on length
// and rate without decoding.
TEST_F(AudioIOTest, ReadsChannelMajorAtTheFilesOwnRate) {
    for (const std::int64_t channels : {1, 2, 6}) {
        const auto audio = tone(channels, 48000, 1000);
        AudioIO::writeWAV(audio, path("c.wav"), WAVBitDepth::float32);
        const auto back = AudioIO::readFile(path("c.wav"));
        EXPECT_EQ(back.channels, channels);
        EXPECT_EQ(back.sampleRate, 48000);
        EXPECT_EQ(back.channelMajorSamples, audio.channelMajorSamples);
        const auto info = AudioIO::readInfo(path("c.wav"));
        EXPECT_EQ(info.frameCount, 1000);
        EXPECT_EQ(info.sampleRate, 48000.0);
    }
}

TEST_F(AudioIOTest, DamagedInputGivesAnErrorOrWhatCouldBeRead) {
    const auto audio = tone(2, 44100, 10000);
    AudioIO::writeWAV(audio, path("good.wav"), WAVBitDepth::int16);
    const auto good = bytesOf(path("good.wav"));

    // Truncated in the middle of the data: only the frames present.
    writeBytes(path("cut.wav"), std::vector<std::uint8_t>(good.begin(), good.begin() + 44 + 4 * 2500));
    // A 16-bit stereo frame is 4 bytes, so 4·2500 data bytes hold exactly 2500 frames.
    EXPECT_EQ(AudioIO::read(path("cut.wav")).frameCount(), 2500);

    // A header that claims 4 GiB of data: no huge allocation, the real frames.
    auto lying = good;
    // Bytes 40–43 are the data chunk's size field, overwritten with 0xFFFFFFFF.
    lying[40] = lying[41] = lying[42] = lying[43] = 0xFF;
    writeBytes(path("lying.wav"), lying);
    EXPECT_EQ(AudioIO::read(path("lying.wav")).frameCount(), 10000);

    // A compressed file cut short.
    AudioIO::write(audio, path("good.flac"), AudioOutputFormat::flac());
    const auto flac = bytesOf(path("good.flac"));
    // Dropping the last 3000 bytes leaves some frames decodable, but not all 10000.
    writeBytes(path("cut.flac"), std::vector<std::uint8_t>(flac.begin(), flac.end() - 3000));
    const auto cut = AudioIO::read(path("cut.flac"));
    EXPECT_GT(cut.frameCount(), 0);
    EXPECT_LT(cut.frameCount(), 10000);
    // Cut inside its header: nothing to decode is an error, not empty audio.
    writeBytes(path("head.flac"), std::vector<std::uint8_t>(flac.begin(), flac.begin() + 100));
    // rfind(prefix, 0) == 0 holds only when the message starts with the prefix.
    EXPECT_EQ(errorOf([&] { AudioIO::read(path("head.flac")); }).rfind("Audio I/O error: ", 0), 0u);

    // Not audio at all, or nothing there.
    std::vector<std::uint8_t> noise(5000);
    // A fixed byte pattern, identical on every run, that is not audio.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::uint8_t((i * 7919u) ^ (i >> 3));
    writeBytes(path("noise.wav"), noise);
    EXPECT_EQ(errorOf([&] { AudioIO::read(path("noise.wav")); }).rfind("Audio I/O error: ", 0), 0u);
    writeBytes(path("empty.mp3"), {});
    EXPECT_EQ(errorOf([&] { AudioIO::read(path("empty.mp3")); }).rfind("Audio I/O error: ", 0), 0u);
    // A missing file is compared word for word, not just by prefix.
    EXPECT_EQ(errorOf([&] { AudioIO::read(path("missing.wav")); }), "Audio I/O error: No such file or directory");
}

TEST_F(AudioIOTest, ReadBufferHoldsExactlyWhatReadGives) {
    // Long enough to fill several of the reader's storage chunks and end inside one, with
    // packets that straddle chunk boundaries; FLAC and 16-bit WAV take different decoders.
    const std::int64_t frames = 3 * (std::int64_t(1) << 19) + 12345;
    const auto audio = tone(2, 44100, frames);
    const struct {
        const char* name;
        AudioOutputFormat format;
    } cases[] = {{"long.wav", AudioOutputFormat::wav(WAVBitDepth::int16)}, {"long.flac", AudioOutputFormat::flac()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioIO::write(audio, path(c.name), c.format);
        const auto expected = AudioIO::read(path(c.name));
        ASSERT_EQ(expected.frameCount(), frames);
        const auto buffer = AudioIO::readBuffer(path(c.name));
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->format().sampleRate, 44100.0);
        ASSERT_EQ(buffer->format().channelCount, 2u);
        ASSERT_EQ(buffer->frameLength(), std::uint32_t(frames));
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            // memcmp makes the comparison bit for bit, stricter than float equality.
            EXPECT_EQ(std::memcmp(buffer->channelData(ch), expected.channel(ch), std::size_t(frames) * sizeof(float)), 0)
                << "channel " << ch;
        }
    }
    // The same errors as read.
    EXPECT_EQ(errorOf([&] { AudioIO::readBuffer(path("missing.wav")); }), "Audio I/O error: No such file or directory");
    writeBytes(path("empty.mp3"), {});
    EXPECT_EQ(errorOf([&] { AudioIO::readBuffer(path("empty.mp3")); }).rfind("Audio I/O error: ", 0), 0u);
}

// Three minutes through each reader: the fractions rise, are few, and end at exactly 1.
TEST_F(AudioIOTest, LongReadsTellHowFarTheyHaveGot) {
    // 44100 × 180 = 7,938,000 frames, three minutes at 44.1 kHz.
    const auto audio = tone(2, 44100, 44100 * 180);
    AudioIO::writeWAV(audio, path("long.wav"), WAVBitDepth::int16);
    AudioIO::writeCompressed(audio, path("long.flac"), kAudioFormatFLAC, 0, true);
    for (const char* name : {"long.wav", "long.flac"}) {
        std::vector<double> told;
        // The callback receives the fraction read so far; every call is recorded.
        const auto buffer = AudioIO::readBuffer(path(name), [&told](double f) { told.push_back(f); });
        ASSERT_TRUE(buffer) << name;
        EXPECT_EQ(buffer->frameLength(), std::uint32_t(audio.frameCount())) << name;
        ASSERT_GE(told.size(), 10u) << name;
        // Between 10 and 102 reports, so progress is neither silent nor sent for every block.
        EXPECT_LE(told.size(), 102u) << name;
        EXPECT_LT(told.front(), 0.1) << name;
        for (std::size_t i = 1; i < told.size(); ++i) EXPECT_GT(told[i], told[i - 1]) << name << " at " << i;
        EXPECT_EQ(told.back(), 1.0) << name;
    }
}

TEST_F(AudioIOTest, RefusedWritesLeaveNoFileAndKeepTheOldOne) {
    const auto audio = tone(1, 44100, 100);
    EXPECT_EQ(errorOf([&] { AudioIO::writeWAVBits(audio, path("x.wav"), 8); }),
              "Audio I/O error: Unsupported WAV bit depth: 8. Use 16, 24, or 32.");
    EXPECT_FALSE(fs::exists(path("x.wav")));

    // writeWAV writes WAV data whatever the extension; these bytes are the baseline the refused
    // writes below must leave untouched.
    AudioIO::writeWAV(audio, path("keep.m4a"), WAVBitDepth::int16);
    const auto before = bytesOf(path("keep.m4a"));
    // 0xFFFFFFFF is shown in hex in the message, as fourCharCodeString renders it further down.
    EXPECT_EQ(errorOf([&] { AudioIO::writeCompressed(audio, path("keep.m4a"), 0xFFFFFFFF, 0, true); }),
              "Audio I/O error: Failed to create compressed output format (0xFFFFFFFF)");
    // Nine channels are refused for FLAC before anything reaches keep.m4a.
    EXPECT_EQ(errorOf([&] { AudioIO::writeCompressed(tone(9, 44100, 10), path("keep.m4a"), kAudioFormatFLAC, 0, true); }),
              "Audio I/O error: Failed to create FLAC output format");
    EXPECT_EQ(bytesOf(path("keep.m4a")), before);
    EXPECT_EQ(errorOf([&] { AudioIO::writeWAV(audio, path("no/such/folder/x.wav"), WAVBitDepth::int16); }),
              "Audio I/O error: No such file or directory");
    EXPECT_EQ(errorOf([&] { AudioIO::writeWAV(tone(70000 / 65536 + 1, 44100, 1), path("y.wav"), WAVBitDepth::int16); })
                  .size() > 0,
              true);
    // Counts every entry left in the folder, so a stray temporary file from any refused write
    // would change the total.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path().toStdString()), fs::directory_iterator{}), 2);
}

// A stem too long to hold whole is written as it is made: the pieces, however they fall, must
// give the file writeWAV gives, for every depth.
TEST_F(AudioIOTest, AWavWrittenInPiecesIsTheOneWrittenWhole) {
    // Amplitude 1.3 drives samples past full scale, so clipping is compared too; 1001 frames with
    // 3 channels give an odd frame count.
    const DecodedAudio audio = tone(3, 44100, 1001, 1.3f);  // odd frame count, clipping samples
    for (const WAVBitDepth depth : {WAVBitDepth::int16, WAVBitDepth::int24, WAVBitDepth::int32, WAVBitDepth::float32}) {
        SCOPED_TRACE(bitsPerSample(depth));
        AudioIO::writeWAV(audio, path("whole.wav"), depth);
        fs::remove(path("pieces.wav"));
        AudioIO::WAVFileWriter writer(path("pieces.wav"), depth, 3, 44100, 1001);
        std::int64_t at = 0;
        // The pieces sum to 1+0+500+37+463 = 1001 and include an empty append. The last argument
        // is always 1001, the length of each channel in the channel-major source.
        for (const std::int64_t piece : {1, 0, 500, 37, 463}) {
            writer.append(audio.channelMajorSamples.data() + at, piece, 1001);
            at += piece;
        }
        // Until finish(), the output lives only under another name.
        EXPECT_FALSE(fs::exists(path("pieces.wav"))) << "nothing at the destination before the end";
        writer.finish();
        EXPECT_EQ(bytesOf(path("pieces.wav")), bytesOf(path("whole.wav")));
    }
}

TEST_F(AudioIOTest, AWavWriterGivenTheWrongLengthFailsAndLeavesNoFile) {
    const DecodedAudio audio = tone(2, 8000, 100);
    {
        AudioIO::WAVFileWriter writer(path("short.wav"), WAVBitDepth::int16, 2, 8000, 100);
        writer.append(audio.channelMajorSamples.data(), 99, 100);
        // finish() refuses when fewer frames arrived than the writer was made for, and names both
        // counts.
        EXPECT_EQ(errorOf([&] { writer.finish(); }), "Audio I/O error: The WAV file got 99 of its 100 frames");
        // 99 already written plus 2 would exceed the 100 the writer was made for.
        EXPECT_EQ(errorOf([&] { writer.append(audio.channelMajorSamples.data(), 2, 100); }),
                  "Audio I/O error: More frames than the WAV file was made for (100)");
    }
    {
        // Leaves scope without finish(); destroying the writer must remove everything it wrote.
        AudioIO::WAVFileWriter dropped(path("dropped.wav"), WAVBitDepth::int16, 2, 8000, 100);
        dropped.append(audio.channelMajorSamples.data(), 50, 100);
    }
    // Neither the failed nor the abandoned writer may leave anything behind.
    EXPECT_TRUE(fs::is_empty(fs::path(dir.path().toStdString()))) << "no file and no temporary file is left";
}

// Reading a long song takes a while; a split that is cancelled meanwhile must not wait for it.
TEST_F(AudioIOTest, AReadThatIsAskedToStopStopsAtTheNextBlock) {
    AudioIO::writeWAV(tone(2, 44100, 44100 * 4), path("song.wav"), WAVBitDepth::int16);
    int asked = 0;
    try {
        // The callback is asked before each block and answers true on its fourth call; asked
        // counts the calls.
        AudioIO::read(path("song.wav"), [&asked] { return ++asked > 3; });
        ADD_FAILURE() << "the read went on";
    } catch (const AudioFileError& error) {
        EXPECT_EQ(error.kind(), AudioFileError::Kind::cancelled);
    }
    EXPECT_EQ(asked, 4) << "stopped at once, and not retried with the other decoder";
    // A callback that never stops must give the same audio as a read without one.
    EXPECT_EQ(AudioIO::read(path("song.wav"), [] { return false; }), AudioIO::read(path("song.wav")));
}

TEST(AudioIOBufferTest, MakePCMBufferLimitsSamplesAndRefusesWhatDoesNotFit) {
    // Two channels of three frames: channel 0 is 1.5, -3, 0.25 and channel 1 is NaN, 0.5, -0.5.
    const auto audio = DecodedAudio::make({1.5f, -3.0f, 0.25f, std::nanf(""), 0.5f, -0.5f}, 2, 48000);
    // The buffer's capacity of 3 frames matches the audio; samples are clamped to [-1, 1] and NaN
    // becomes -1.
    const auto buffer = AudioIO::makePCMBuffer(audio, AudioFormat(48000.0, 2), 3);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameLength(), 3u);
    EXPECT_EQ(std::vector<float>(buffer->channelData(0), buffer->channelData(0) + 3), (std::vector<float>{1.0f, -1.0f, 0.25f}));
    EXPECT_EQ(std::vector<float>(buffer->channelData(1), buffer->channelData(1) + 3), (std::vector<float>{-1.0f, 0.5f, -0.5f}));
    // Asking for a 4-frame buffer for 3-frame audio fails, and the message gives the frames and
    // channels.
    EXPECT_EQ(errorOf([&] { AudioIO::makePCMBuffer(audio, AudioFormat(48000.0, 2), 4); }),
              "Audio I/O error: Failed to allocate PCM buffer (4 frames, 2 channels)");
}

TEST(AudioOutputFormatTest, ChoiceByExtensionAndCodes) {
    const int rate = 256000;
    struct Case {
        std::string extension;
        bool lossless;
        AudioOutputFormat expected;
    };
    // Extensions match regardless of case. m4a and caf give ALAC when lossless; otherwise m4a and
    // mp4 give AAC at the given bit rate, and caf falls back to WAV. flac always gives FLAC. wav,
    // aiff, mp3 and an empty extension give WAV at the given depth.
    const Case cases[] = {
        {"WAV", false, AudioOutputFormat::wav(WAVBitDepth::int24)},
        {"Wave", true, AudioOutputFormat::wav(WAVBitDepth::int24)},
        {"M4A", true, AudioOutputFormat::alac()},
        {"M4A", false, AudioOutputFormat::aac(rate)},
        {"mp4", false, AudioOutputFormat::aac(rate)},
        {"flac", false, AudioOutputFormat::flac()},
        {"flac", true, AudioOutputFormat::flac()},
        {"caf", true, AudioOutputFormat::alac()},
        {"caf", false, AudioOutputFormat::wav(WAVBitDepth::int24)},
        {"aiff", true, AudioOutputFormat::wav(WAVBitDepth::int24)},
        {"mp3", false, AudioOutputFormat::wav(WAVBitDepth::int24)},
        {"", false, AudioOutputFormat::wav(WAVBitDepth::int24)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioOutputFormat::forExtension(c.extension, WAVBitDepth::int24, c.lossless, rate), c.expected)
            << c.extension << " " << c.lossless;

    EXPECT_EQ(fourCharCodeString(0x61616320), "aac ");
    // A code whose bytes are not all printable comes out as 0x followed by eight hex digits.
    EXPECT_EQ(fourCharCodeString(0xFFFFFFFF), "0xFFFFFFFF");
    EXPECT_EQ(fourCharCodeString(kAudioFormatALAC), "alac");
    // Raw value 0 stands for float32 and 24 for int24; 8 and 64 have no depth and give an empty
    // result.
    EXPECT_EQ(wavBitDepthFromRawValue(0), WAVBitDepth::float32);
    EXPECT_EQ(wavBitDepthFromRawValue(24), WAVBitDepth::int24);
    EXPECT_FALSE(wavBitDepthFromRawValue(8));
    EXPECT_FALSE(wavBitDepthFromRawValue(64));
    EXPECT_EQ(bitsPerSample(WAVBitDepth::float32), 32);
}

}  // namespace
}  // namespace ostinel
