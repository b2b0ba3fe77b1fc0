/*
 * Checks the synthesized drum voices and how hits are rendered into a loop. It covers sample
 * lengths, dominant tones, a noise generator that restarts for every burst, and decay envelopes.
 * It also covers the limits of loopFrameCount and the frame each event lands on. The frame numbers
 * in these tests correspond to 48 kHz. The helpers measure a signal with a direct DFT at any
 * frequency, a 1 Hz scan for the strongest tone, and the RMS over a time window.
 */
#include "transcription/DrumSynthesizer.h"

#include "transcription/TranscriptionEngine.h"

#include "TranscriptionFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace ostinel {
namespace {

// Built once, on first use, and shared by every test.
const DrumVoiceSamples& voices() {
    static const DrumVoiceSamples samples = makeVoiceSamples();
    return samples;
}

// The enum value itself is the index into the voice table.
const std::vector<float>& sound(DrumVoice voice) { return voices()[static_cast<std::size_t>(voice)]; }

/// Magnitude of the signal's spectrum at `frequency` (a single DFT bin, any frequency).
double magnitudeAt(const std::vector<float>& x, double frequency) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / drumSampleRate;
        re += x[i] * std::cos(phase);
        im -= x[i] * std::sin(phase);
    }
    return std::hypot(re, im);
}

// A strict comparison keeps the lowest frequency among equal peaks. The -1 start accepts the first
// frequency even if its magnitude is 0, and an empty range returns `from`.
double dominantFrequency(const std::vector<float>& x, double from, double to) {
    double best = from;
    double bestMagnitude = -1.0;
    for (double f = from; f <= to; f += 1.0) {
        const double m = magnitudeAt(x, f);
        if (m > bestMagnitude) {
            bestMagnitude = m;
            best = f;
        }
    }
    return best;
}

// Truncates both ends to sample indices. The window must be non-empty and lie inside the signal.
double rms(const std::vector<float>& x, double fromSeconds, double toSeconds) {
    const auto a = static_cast<std::size_t>(fromSeconds * drumSampleRate);
    const auto b = static_cast<std::size_t>(toSeconds * drumSampleRate);
    double sum = 0.0;
    for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(b - a));
}

TEST(DrumVoices, LengthsStartsAndTones) {
    struct Case {
        DrumVoice voice;
        std::size_t samples;
        std::optional<double> toneHz;  // the tone that dominates below the noise
        double searchTo;
    };
    const Case cases[] = {
        {DrumVoice::kick, 7200, 60, 400},        {DrumVoice::snare, 4800, 200, 600},
        {DrumVoice::closedHiHat, 1920, {}, 0},   {DrumVoice::openHiHat, 8640, {}, 0},
        {DrumVoice::ride, 9600, 1200, 3000},     {DrumVoice::crash, 19200, {}, 0},
        {DrumVoice::highTom, 8640, 220, 600},    {DrumVoice::midTom, 9600, 160, 600},
        {DrumVoice::floorTom, 10560, 110, 600},
    };
    for (const auto& c : cases) {
        const auto& s = sound(c.voice);
        EXPECT_EQ(s.size(), c.samples) << rawValue(c.voice);
        if (c.toneHz) {
            // The scan starts at 30 Hz and allows 3% error, so a 60 Hz kick may read between 58.2
            // and 61.8 Hz.
            EXPECT_NEAR(dominantFrequency(s, 30, c.searchTo), *c.toneHz, *c.toneHz * 0.03) << rawValue(c.voice);
        }
    }
    // These voices have a sine tone and no noise, so their first sample is 0.
    for (DrumVoice toneOnly : {DrumVoice::kick, DrumVoice::highTom, DrumVoice::midTom, DrumVoice::floorTom}) {
        EXPECT_EQ(sound(toneOnly)[0], 0.0f) << rawValue(toneOnly);
    }
}

TEST(DrumVoices, NoiseRestartsForEveryBurst) {
    EXPECT_FLOAT_EQ(noiseBurst(0.01, 0.0, drumSampleRate, 1.0f)[0], -0.2421013f);
    // Each voice's first sample is the same first noise value times that voice's gain. That only
    // holds if the generator starts over for every voice.
    EXPECT_EQ(sound(DrumVoice::closedHiHat)[0], -0.4842025f * 0.5f * 0.25f);
    EXPECT_EQ(sound(DrumVoice::crash)[0], -0.4842025f * 0.5f * 0.35f);
    EXPECT_EQ(sound(DrumVoice::snare)[0], -0.4842025f * 0.5f * 0.3f);  // its tone starts at 0
    // Every burst draws the same values: undo gain and envelope and they agree.
    const auto& closed = sound(DrumVoice::closedHiHat);
    const auto& crash = sound(DrumVoice::crash);
    for (std::size_t i = 0; i < closed.size(); i += 97) {
        const double t = static_cast<double>(i) / drumSampleRate;
        // The test samples every 97th index; the hi-hat's steep envelope sets how far the
        // tolerance can hold.
        EXPECT_NEAR(closed[i] / (0.25 * std::exp(-120 * t)), crash[i] / (0.35 * std::exp(-6 * t)), 1e-4) << i;
    }
    // A zero duration gives an empty sound.
    EXPECT_EQ(noiseBurst(0.0, 5, drumSampleRate, 1.0f).size(), 0u);
    EXPECT_EQ(decayingSine(100, 5, 0.0, drumSampleRate, 1.0f).size(), 0u);
}

TEST(DrumVoices, NoiseIsBrightAndDecays) {
    struct Case {
        DrumVoice voice;
        double decay;
        double late;  // seconds
    };
    const Case cases[] = {
        {DrumVoice::crash, 6, 0.3}, {DrumVoice::openHiHat, 18, 0.15}, {DrumVoice::closedHiHat, 120, 0.03}};
    for (const auto& c : cases) {
        const auto& s = sound(c.voice);
        // The first difference tilts the noise upwards: far more energy high than low.
        double low = 0.0;
        double high = 0.0;
        // Both bands sum 39 bins, so their totals can be compared directly.
        for (double f = 100; f <= 2000; f += 50) low += magnitudeAt(s, f);
        for (double f = 14000; f <= 15900; f += 50) high += magnitudeAt(s, f);
        EXPECT_GT(high, 5.0 * low) << rawValue(c.voice);
        // The envelope falls as exp(-decay t).
        const double ratio = rms(s, c.late, c.late + 0.005) / rms(s, 0.0, 0.005);
        const double expected = std::exp(-c.decay * c.late) / 1.0;
        EXPECT_NEAR(std::log(ratio), std::log(expected), 0.35) << rawValue(c.voice);
    }
}

TEST(LoopRendering, FrameCountLimits) {
    struct Case {
        double seconds;
        std::optional<std::uint32_t> frames;
    };
    const Case cases[] = {
        {2.0, 96000},
        {1.0 / 96000.0, 0},
        {-0.00001, 0},
        {89478.48533, 4294967295u},  // just below 2^32 frames
        {89478.4854, std::nullopt},
        {-1.0, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(loopFrameCount(c.seconds), c.frames) << c.seconds;
}

struct Rendered {
    std::vector<float> left;
    std::vector<float> right;
};

Rendered render(const std::vector<PlaybackEvent>& events, double seconds) {
    const auto frames = *loopFrameCount(seconds);
    // The buffers are filled with 9.0 first, so any frame that renderEvents does not overwrite
    // would show up.
    Rendered r{std::vector<float>(frames, 9.0f), std::vector<float>(frames, 9.0f)};
    renderEvents(events, voices(), r.left, r.right);
    return r;
}

TEST(LoopRendering, HitsStartOnTheirFramesAndNeverWrap) {
    // Hits before 0 s, at the loop's end (2.0 s) or at NaN are dropped; no ride sound appears
    // anywhere.
    const auto r = render({{0.5, DrumVoice::snare}, {1.9, DrumVoice::crash}, {-0.1, DrumVoice::ride},
                           {2.0, DrumVoice::ride}, {std::numeric_limits<double>::quiet_NaN(), DrumVoice::ride}},
                          2.0);
    ASSERT_EQ(r.left.size(), 96000u);
    EXPECT_EQ(r.left, r.right);
    const auto& snare = sound(DrumVoice::snare);
    const auto& crash = sound(DrumVoice::crash);
    for (std::size_t i = 0; i < 24000; ++i) ASSERT_EQ(r.left[i], 0.0f) << i;  // nothing wraps in
    for (std::size_t j = 0; j < snare.size(); ++j) ASSERT_EQ(r.left[24000 + j], snare[j]) << j;
    for (std::size_t i = 24000 + snare.size(); i < 91200; ++i) ASSERT_EQ(r.left[i], 0.0f) << i;
    // The crash starts at 1.9 s × 48000 = 91200, so only 4800 frames fit before the buffer ends.
    for (std::size_t j = 0; j < 4800; ++j) ASSERT_EQ(r.left[91200 + j], crash[j]) << j;  // cut after 4800
}

TEST(LoopRendering, OverlapsAddWithoutClipping) {
    // Two kicks on the same frame add exactly, and the peak above 1.0 shows that nothing is
    // clamped.
    const auto r = render({{0.0, DrumVoice::kick}, {0.0, DrumVoice::kick}}, 0.5);
    const auto& kick = sound(DrumVoice::kick);
    float peak = 0.0f;
    for (std::size_t j = 0; j < kick.size(); ++j) {
        ASSERT_EQ(r.left[j], kick[j] + kick[j]);
        peak = std::max(peak, std::abs(r.left[j]));
    }
    EXPECT_GT(peak, 1.0f);
}

TEST(LoopRendering, SwungAndTripletStepsLandOnTruncatedFrames) {
    // Quarter taps at triplet-eighth resolution (3 steps a beat), played at 120 bpm.
    TranscriptionEngine engine(Uuid::random());
    Pattern pattern;
    pattern.passes = {testing::makePass({0.0, 1.0, 2.0, 3.0},
                                        {testing::hit(DrumVoice::kick, 7.0 / 3.0),
                                         testing::hit(DrumVoice::closedHiHat, 1.0 / 3.0)})};
    pattern.interpretationConfig.quantizeResolution = NoteValue::tripletEighth;
    pattern.interpretationConfig.swing = 0.6;
    engine.loadPattern(pattern);
    const auto loop = engine.playbackEvents(120);
    ASSERT_EQ(loop.events.size(), 2u);
    // A triplet-eighth step at 120 bpm is 0.5 s / 3 = 1/6 s. The hat falls on step 1 and the kick
    // on step 7.
    const double step = (60.0 / 120.0) / 3.0;
    EXPECT_EQ(loop.events[1].time, 7 * step + (0.6 * step) * 0.3333333333333333);
    // 7 × (1/6 s) is a hair below 7/6 s: the kick's unswung frame would be 55999, not 56000.
    EXPECT_EQ(static_cast<std::int64_t>(7 * step * 48000.0), 55999);
    const auto hatFrame = static_cast<std::size_t>(loop.events[0].time * 48000.0);
    const auto kickFrame = static_cast<std::size_t>(loop.events[1].time * 48000.0);
    // Unswung, the kick is at 56000 frames; the swing adds 0.2 × step = 1600 frames. The
    // floating-point sum then truncates to 57599, not 57600.
    EXPECT_EQ(kickFrame, 57599u);
    const auto r = render(loop.events, loop.loopDuration);
    EXPECT_EQ(r.left.size(), 72000u);
    EXPECT_EQ(r.left[hatFrame], sound(DrumVoice::closedHiHat)[0]);
    EXPECT_EQ(r.left[hatFrame - 1], 0.0f);
    // The kick's sample 0 is 0, so sample 1 is checked instead. It shows the kick starts exactly
    // on frame 57599.
    EXPECT_EQ(r.left[kickFrame + 1], sound(DrumVoice::kick)[1]);
}

}  // namespace
}  // namespace ostinel
