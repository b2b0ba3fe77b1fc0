// Peaks against generated signals: exact (min, max) per bin, bin sizes, partial last bins,
// unreadable samples, and the three sources (channels, decoded buffer, file).

#include "ui/waveform/WaveformData.h"

#include "platform/audio/AudioIO.h"
#include "platform/audio/DecodedAudio.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace ostinel;
using namespace ostinel::ui;

namespace {

WaveformData peaksOf(const std::vector<std::vector<float>>& channels, double rate, int binsPerSecond = 200) {
    std::vector<const float*> pointers;
    for (const auto& c : channels) pointers.push_back(c.data());
    return WaveformPeaks::fromChannels(pointers.data(), static_cast<int>(channels.size()),
                                       static_cast<std::int64_t>(channels.front().size()), rate, binsPerSecond);
}

// 10 bins of silence, then 10 bins of a 12 kHz tone at amplitude 0.5 on the left channel (its
// samples are exactly 0, 0.5, 0, -0.5), then a partial bin of 100 frames of the tone.
std::vector<std::vector<float>> silenceThenTone() {
    const int silent = 2400, tone = 2400 + 100;
    std::vector<float> left(silent + tone, 0.0f), right(silent + tone, 0.0f);
    const float cycle[4] = {0.0f, 0.5f, 0.0f, -0.5f};
    for (int i = 0; i < tone; ++i) left[static_cast<std::size_t>(silent + i)] = cycle[i % 4];
    return {left, right};
}

}  // namespace

TEST(WaveformData, SilenceThenToneGivesExactPairsPerBin) {
    const WaveformData data = peaksOf(silenceThenTone(), 48000.0);
    ASSERT_EQ(data.binCount(), 21u);  // 4900 frames / 240 per bin, rounded up
    EXPECT_EQ(data.sampleRate, 48000.0);
    EXPECT_EQ(data.channels, 2);
    for (std::size_t bin = 0; bin < data.binCount(); ++bin) {
        const float lo = data.peaks[2 * bin], hi = data.peaks[2 * bin + 1];
        if (bin < 10) {
            EXPECT_EQ(lo, 0.0f) << bin;
            EXPECT_EQ(hi, 0.0f) << bin;
        } else {
            EXPECT_EQ(lo, -0.5f) << bin;
            EXPECT_EQ(hi, 0.5f) << bin;
        }
    }
}

TEST(WaveformData, BinSizesAndPartialBins) {
    struct Case {
        double rate;
        int frames;
        std::size_t bins;
    };
    const Case cases[] = {
        {48000, 0, 0},     {48000, 1000, 5},  // last bin covers frames 960...999
        {48000, 480, 2},   // no empty third bin
        {44100, 440, 2},   // 220 per bin, not 220.5
        {44100, 441, 3},   {100, 7, 7},       // rate below the bin rate: one bin per frame
    };
    for (const Case& c : cases) {
        const WaveformData data = peaksOf({std::vector<float>(static_cast<std::size_t>(c.frames), 0.25f)}, c.rate);
        EXPECT_EQ(data.binCount(), c.bins) << c.rate << " Hz, " << c.frames << " frames";
        EXPECT_EQ(data.sampleRate, c.rate);
        EXPECT_EQ(data.channels, 1);
    }
    EXPECT_EQ(WaveformPeaks::samplesPerBin(44100, 200), 220);
    EXPECT_EQ(WaveformPeaks::samplesPerBin(48000, 200), 240);
    EXPECT_THROW(WaveformPeaks::samplesPerBin(48000, 0), WaveformError);
}

TEST(WaveformData, LastPartialBinTakesOnlyItsFrames) {
    std::vector<float> samples(1000, 0.1f);
    samples[959] = -0.9f;  // last frame of bin 3
    samples[999] = 0.7f;   // last frame of the partial bin 4
    const WaveformData data = peaksOf({samples}, 48000.0);
    ASSERT_EQ(data.binCount(), 5u);
    EXPECT_EQ(data.peaks[6], -0.9f);
    EXPECT_EQ(data.peaks[8], 0.1f);
    EXPECT_EQ(data.peaks[9], 0.7f);
}

TEST(WaveformData, ChannelsCombineAndUnreadableSamplesAreSkipped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Bin 0: one stereo frame (-0.5, 0.25). Bin 1: only NaN. Bin 2: NaN among samples.
    // Bin 3: an infinite sample stays finite in the result.
    const double rate = 200.0 * 4;  // 4 frames per bin
    std::vector<float> left = {-0.5f, nan, nan, nan, nan, nan, nan, nan, 0.3f, nan, -0.2f, nan, inf, 0, 0, 0};
    std::vector<float> right = {0.25f, nan, nan, nan, nan, nan, nan, nan, nan, 0.1f, nan, nan, 0, 0, 0, 0};
    for (std::size_t i = 1; i < 4; ++i) left[i] = right[i] = nan;  // bin 0 holds one readable frame
    const WaveformData data = peaksOf({left, right}, rate);
    ASSERT_EQ(data.binCount(), 4u);
    EXPECT_EQ(data.peaks[0], -0.5f);
    EXPECT_EQ(data.peaks[1], 0.25f);
    EXPECT_EQ(data.peaks[2], 0.0f);
    EXPECT_EQ(data.peaks[3], 0.0f);
    EXPECT_EQ(data.peaks[4], -0.2f);
    EXPECT_EQ(data.peaks[5], 0.3f);
    for (float v : data.peaks) EXPECT_TRUE(std::isfinite(v));
}

TEST(WaveformData, LongRunsMatchAPlainScan) {
    // The fast path folds eight samples at a time; it must agree with a plain scan everywhere.
    std::vector<float> samples(48000 * 3 + 77);
    std::uint32_t state = 12345;
    for (float& s : samples) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<int>(state >> 8) % 20001 - 10000) / 10000.0f;
    }
    samples[5000] = std::numeric_limits<float>::quiet_NaN();
    const WaveformData data = peaksOf({samples}, 48000.0);
    for (std::size_t bin = 0; bin < data.binCount(); ++bin) {
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (std::size_t i = bin * 240; i < std::min(samples.size(), (bin + 1) * 240); ++i) {
            if (std::isnan(samples[i])) continue;
            lo = std::min(lo, samples[i]);
            hi = std::max(hi, samples[i]);
        }
        ASSERT_EQ(data.peaks[2 * bin], lo) << bin;
        ASSERT_EQ(data.peaks[2 * bin + 1], hi) << bin;
    }
}

TEST(WaveformData, BufferAndFileGiveTheSamePeaks) {
    const auto channels = silenceThenTone();
    auto buffer = PcmBuffer::make(AudioFormat(48000.0, 2), 6000);
    ASSERT_TRUE(buffer);
    for (std::uint32_t c = 0; c < 2; ++c) std::copy(channels[c].begin(), channels[c].end(), buffer->channelData(c));
    buffer->setFrameLength(static_cast<std::uint32_t>(channels[0].size()));  // capacity beyond it is ignored
    const WaveformData fromBuffer = WaveformPeaks::fromBuffer(*buffer);

    QTemporaryDir dir;
    std::vector<float> channelMajor(channels[0]);
    channelMajor.insert(channelMajor.end(), channels[1].begin(), channels[1].end());
    const auto path = std::filesystem::path(dir.path().toStdString()) / "tone.wav";
    AudioIO::writeWAV(DecodedAudio::make(channelMajor, 2, 48000), path, WAVBitDepth::float32);
    const WaveformData fromFile = WaveformPeaks::fromFile(path);

    EXPECT_EQ(fromBuffer, peaksOf(channels, 48000.0));
    EXPECT_EQ(fromFile, fromBuffer);
}

TEST(WaveformData, CancelStopsTheComputation) {
    std::vector<float> samples(48000 * 60, 0.1f);
    const float* pointer = samples.data();
    std::atomic<bool> cancel{true};
    EXPECT_THROW(WaveformPeaks::fromChannels(&pointer, 1, static_cast<std::int64_t>(samples.size()), 48000.0, 200, &cancel),
                 WaveformError);
}
