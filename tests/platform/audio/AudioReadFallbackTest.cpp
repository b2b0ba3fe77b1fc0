// Files FFmpeg cannot read, or reads wrongly, are read by libsndfile: every path that opens a
// song (its length at import, the whole file for playback, peaks and separation) gets the same
// answer. The fixtures are made here with libsndfile itself and with libvorbis and libogg.

#include "platform/audio/AudioIO.h"

#include "platform/audio/AudioFileError.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <ogg/ogg.h>
#include <sndfile.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>

namespace ostinel {
namespace {

namespace fs = std::filesystem;

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const AudioFileError& e) {
        return e.what();
    }
    return "no error";
}

// Interleaved stereo: two tones.
std::vector<float> twoTones(int frames, int rate) {
    std::vector<float> samples(std::size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        samples[std::size_t(i) * 2] = 0.4f * float(std::sin(2.0 * M_PI * 440.0 * i / rate));
        samples[std::size_t(i) * 2 + 1] = 0.3f * float(std::sin(2.0 * M_PI * 660.0 * i / rate));
    }
    return samples;
}

void writeWithSndfile(const fs::path& path, int format, const std::vector<float>& interleaved, int rate) {
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, interleaved.data(), sf_count_t(interleaved.size() / 2));
    sf_close(file);
}

// What libsndfile reads, channel-major.
std::vector<float> readWithSndfile(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (!file) return {};
    std::vector<float> interleaved;
    std::vector<float> block(4096 * std::size_t(info.channels));
    for (sf_count_t n; (n = sf_readf_float(file, block.data(), 4096)) > 0;)
        interleaved.insert(interleaved.end(), block.begin(), block.begin() + n * info.channels);
    sf_close(file);
    const std::size_t frames = interleaved.size() / std::size_t(info.channels);
    std::vector<float> planar(interleaved.size());
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < std::size_t(info.channels); ++c)
            planar[c * frames + i] = interleaved[i * std::size_t(info.channels) + c];
    return planar;
}

// What libvorbisfile decodes, channel-major (stereo).
std::vector<float> readWithVorbisfile(const fs::path& path) {
    OggVorbis_File vf;
    EXPECT_EQ(ov_fopen(path.c_str(), &vf), 0);
    std::vector<float> left, right;
    float** pcm = nullptr;
    int section = 0;
    for (;;) {
        const long n = ov_read_float(&vf, &pcm, 4096, &section);
        if (n == 0) break;
        if (n < 0) continue;  // a hole: vorbisfile goes on after it
        left.insert(left.end(), pcm[0], pcm[0] + n);
        right.insert(right.end(), pcm[1], pcm[1] + n);
    }
    ov_clear(&vf);
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// An Ogg Vorbis file of `frames` stereo frames at 44.1 kHz whose audio packets carry granule
// positions `shift` samples lower than the encoder's, as some game soundtracks do: the first
// audio pages get negative granule positions, which say their samples lie before the start.
// Small pages (a flush every four packets) so that several pages start below zero.
void writeOggStartingBeforeZero(const fs::path& path, int frames, ogg_int64_t shift) {
    vorbis_info vi;
    vorbis_info_init(&vi);
    ASSERT_EQ(vorbis_encode_init_vbr(&vi, 2, 44100, 0.3f), 0);
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block vb;
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, 2718);
    std::ofstream out(path, std::ios::binary);
    ogg_page page;
    const auto put = [&out, &page] {
        out.write(reinterpret_cast<const char*>(page.header), page.header_len);
        out.write(reinterpret_cast<const char*>(page.body), page.body_len);
    };
    ogg_packet id, comments, codebooks;
    vorbis_analysis_headerout(&vd, &vc, &id, &comments, &codebooks);
    ogg_stream_packetin(&os, &id);
    ogg_stream_packetin(&os, &comments);
    ogg_stream_packetin(&os, &codebooks);
    while (ogg_stream_flush(&os, &page)) put();

    const std::vector<float> signal = twoTones(frames, 44100);
    int written = 0;
    int packets = 0;
    bool ended = false;
    while (!ended) {
        if (written < frames) {
            const int n = std::min(1024, frames - written);
            float** buffer = vorbis_analysis_buffer(&vd, n);
            for (int i = 0; i < n; ++i) {
                buffer[0][i] = signal[std::size_t(written + i) * 2];
                buffer[1][i] = signal[std::size_t(written + i) * 2 + 1];
            }
            vorbis_analysis_wrote(&vd, n);
            written += n;
        } else {
            vorbis_analysis_wrote(&vd, 0);
        }
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&vd, &packet)) {
                if (packet.granulepos >= 0) packet.granulepos -= shift;
                ogg_stream_packetin(&os, &packet);
                const bool flush = ++packets % 4 == 0 || packet.e_o_s;
                while (flush ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page)) {
                    put();
                    if (ogg_page_eos(&page)) ended = true;
                }
            }
        }
    }
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
}

// The granule position of the first page that ends an audio packet.
ogg_int64_t firstAudioGranule(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, long(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, long(bytes.size()));
    ogg_page page;
    int pageIndex = 0;
    ogg_int64_t granule = 0;
    while (ogg_sync_pageout(&sync, &page) == 1) {
        // Page 0 holds the identification header, page 1 the other two headers.
        if (pageIndex++ >= 2 && ogg_page_granulepos(&page) != -1) {
            granule = ogg_page_granulepos(&page);
            break;
        }
    }
    ogg_sync_clear(&sync);
    return granule;
}

class AudioReadFallbackTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    fs::path path(const std::string& name) const { return fs::path(dir.path().toStdString()) / name; }

    // Every reader gives `expected` (channel-major stereo at 44.1 kHz): the length at import,
    // the whole file, and the player's buffer.
    void expectEveryReaderGives(const fs::path& file, const std::vector<float>& expected) {
        const std::int64_t frames = std::int64_t(expected.size() / 2);
        AudioFileInfo info;
        ASSERT_EQ(errorOf([&] { info = AudioIO::readInfo(file); }), "no error");
        EXPECT_EQ(info.sampleRate, 44100.0);
        EXPECT_EQ(info.channels, 2);
        EXPECT_GT(info.frameCount, 0);

        DecodedAudio audio;
        ASSERT_EQ(errorOf([&] { audio = AudioIO::read(file); }), "no error");
        EXPECT_EQ(audio.sampleRate, 44100);
        EXPECT_EQ(audio.channels, 2);
        ASSERT_EQ(audio.frameCount(), frames);
        EXPECT_EQ(audio.channelMajorSamples, expected);

        std::shared_ptr<PcmBuffer> buffer;
        ASSERT_EQ(errorOf([&] { buffer = AudioIO::readBuffer(file); }), "no error");
        ASSERT_TRUE(buffer);
        ASSERT_EQ(buffer->frameLength(), std::uint32_t(frames));
        for (std::uint32_t c = 0; c < 2; ++c)
            EXPECT_EQ(std::memcmp(buffer->channelData(c), expected.data() + c * std::size_t(frames),
                                  std::size_t(frames) * sizeof(float)),
                      0);
    }
};

TEST_F(AudioReadFallbackTest, AFileFFmpegRefusesIsReadByLibsndfileEverywhere) {
    // FFmpeg has no reader for MATLAB 5 sound files; libsndfile does.
    const std::vector<float> signal = twoTones(5000, 44100);
    writeWithSndfile(path("take.mat"), SF_FORMAT_MAT5 | SF_FORMAT_FLOAT, signal, 44100);
    const std::vector<float> expected = readWithSndfile(path("take.mat"));
    ASSERT_EQ(expected.size(), signal.size());
    expectEveryReaderGives(path("take.mat"), expected);
    EXPECT_EQ(AudioIO::readInfo(path("take.mat")).frameCount, 5000);
}

TEST_F(AudioReadFallbackTest, AFileBothReadGivesTheSameSamplesFromEither) {
    // 16-bit and 24-bit integers are scaled alike by both; floats are taken as they are.
    const std::vector<float> signal = twoTones(3000, 44100);
    const struct {
        const char* name;
        int format;
    } cases[] = {{"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                 {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                 {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                 {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                 {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeWithSndfile(path(c.name), c.format, signal, 44100);
        expectEveryReaderGives(path(c.name), readWithSndfile(path(c.name)));
    }
}

TEST_F(AudioReadFallbackTest, OggVorbisStartingBeforeZeroDecodesAsLibvorbisfileDoes) {
    writeOggStartingBeforeZero(path("level3.ogg"), 44100, 3000);
    ASSERT_LT(firstAudioGranule(path("level3.ogg")), 0) << "the fixture must start below zero";
    const std::vector<float> expected = readWithVorbisfile(path("level3.ogg"));
    ASSERT_GT(expected.size(), 2u * 40000u);
    ASSERT_LT(expected.size(), 2u * 44100u) << "libvorbisfile cuts the samples before the start";
    expectEveryReaderGives(path("level3.ogg"), expected);

    // The same encoder without the shift stays with FFmpeg and still matches libvorbisfile.
    writeOggStartingBeforeZero(path("plain.ogg"), 44100, 0);
    ASSERT_GE(firstAudioGranule(path("plain.ogg")), 0);
    const std::vector<float> plain = readWithVorbisfile(path("plain.ogg"));
    const DecodedAudio audio = AudioIO::read(path("plain.ogg"));
    ASSERT_EQ(audio.channelMajorSamples.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_NEAR(audio.channelMajorSamples[i], plain[i], 1e-5f) << i;
}

TEST_F(AudioReadFallbackTest, WhenNeitherReadsTheFirstReasonIsShownByEveryReader) {
    std::vector<char> noise(6000);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919u) ^ (i >> 3));
    std::ofstream(path("noise.mat"), std::ios::binary).write(noise.data(), std::streamsize(noise.size()));
    for (const auto& [label, reader] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"readInfo", [&] { AudioIO::readInfo(path("noise.mat")); }},
             {"read", [&] { AudioIO::read(path("noise.mat")); }},
             {"readBuffer", [&] { AudioIO::readBuffer(path("noise.mat")); }}}) {
        SCOPED_TRACE(label);
        // FFmpeg's words, not libsndfile's.
        EXPECT_EQ(errorOf(reader), "Audio I/O error: Invalid data found when processing input");
    }
}

}  // namespace
}  // namespace ostinel
