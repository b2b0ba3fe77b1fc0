// What a listener hears when the practice settings change during playback: a steady tone goes
// through the real engine offline, and its level (short windows) and pitch (zero crossings in
// 20 ms windows) are measured around each change.

#include "EngineTestSupport.h"
#include "TestSignals.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <sstream>

namespace ostinel {
namespace {

using namespace ostinel::testing;

constexpr double toneHz = 440.0;
constexpr float toneLevel = 0.5f;

// `seconds` of a 440 Hz tone at 48 kHz, stereo.
DecodedAudio tone(double seconds) {
    return makeAudio(static_cast<std::int64_t>(seconds * outputRate), 2, 48000, [](std::int64_t f, std::int64_t) {
        return toneLevel * static_cast<float>(std::sin(2.0 * M_PI * toneHz * static_cast<double>(f) / outputRate));
    });
}

/// What a steady tone should sound like over signal[from, to): the lowest level in 5 ms windows
/// (as a share of the tone's own level) and the 20 ms window furthest off pitch.
struct Steadiness {
    double lowestLevel = 1e9;
    std::int64_t lowestAt = -1;
    double worstPitch = toneHz;
    std::int64_t worstAt = -1;
};

Steadiness steadiness(const std::vector<float>& x, std::int64_t from, std::int64_t to) {
    Steadiness s;
    const double steady = toneLevel / std::sqrt(2.0);
    const std::int64_t levelWindow = 240, pitchWindow = 960, hop = 48;
    for (std::int64_t i = from; i + levelWindow <= to; i += hop) {
        const double level = rms(x, i, levelWindow) / steady;
        if (level < s.lowestLevel) s.lowestLevel = level, s.lowestAt = i;
    }
    for (std::int64_t i = from; i + pitchWindow <= to; i += hop) {
        const double f = measureFrequency(x.data(), static_cast<std::size_t>(i),
                                          static_cast<std::size_t>(i + pitchWindow), outputRate);
        if (std::abs(f - toneHz) > std::abs(s.worstPitch - toneHz)) s.worstPitch = f, s.worstAt = i;
    }
    return s;
}

/// Loads `audio` into the rig's engine, sets the speed (and the loop), plays, and returns the
/// frame of the next render at which the music starts.
std::int64_t startPlaying(OfflineEngine& rig, const QTemporaryDir& dir, const DecodedAudio& audio, double speed,
                          std::optional<LoopRegion> loop = std::nullopt) {
    AudioEngine& engine = *rig.engine;
    engine.loadFile(writeWav(dir, "song.wav", audio));
    rig.render(1024);
    engine.setPlaybackSpeed(speed);
    if (loop) engine.setLoopRegion(loop);
    engine.play();
    return rig.frameOf(engine.transportAnchor()->engineStartHostTime);
}

struct SpeedStep {
    double from;
    double to;
};

class SpeedChangeWhilePlaying : public ::testing::TestWithParam<SpeedStep> {};

TEST_P(SpeedChangeWhilePlaying, NeitherDipsNorLeavesThePitch) {
    const SpeedStep step = GetParam();
    QTemporaryDir dir;
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    const std::int64_t start = startPlaying(rig, dir, tone(6.0), step.from);
    auto out = rig.render(start + 57600);
    const auto change = static_cast<std::int64_t>(out.size());
    engine.setPlaybackSpeed(step.to);
    const auto after = rig.render(24000);
    out.insert(out.end(), after.begin(), after.end());

    // From 0.2 s into the tone (past its onset) to the end; the change comes 1.2 s in, when the
    // stretcher has long settled.
    const Steadiness s = steadiness(out, start + 9600, static_cast<std::int64_t>(out.size()));
    EXPECT_GT(s.lowestLevel, 0.5) << "at " << (s.lowestAt - change) / 48.0 << " ms from the change";
    EXPECT_NEAR(s.worstPitch, toneHz, 0.02 * toneHz) << "at " << (s.worstAt - change) / 48.0 << " ms from the change";
}

INSTANTIATE_TEST_SUITE_P(Steps, SpeedChangeWhilePlaying,
                         ::testing::Values(SpeedStep{0.5, 0.6}, SpeedStep{1.0, 1.1}, SpeedStep{1.1, 1.0},
                                           SpeedStep{1.0, 0.9}, SpeedStep{0.9, 1.0}, SpeedStep{1.0, 0.95},
                                           SpeedStep{0.95, 1.0}, SpeedStep{1.05, 1.0}, SpeedStep{1.9, 2.0},
                                           SpeedStep{2.0, 1.9}, SpeedStep{1.0, 0.5}, SpeedStep{0.5, 1.0},
                                           SpeedStep{0.75, 1.5}, SpeedStep{1.5, 1.0}),
                         [](const auto& info) {
                             std::ostringstream name;
                             name << static_cast<int>(std::lround(info.param.from * 100)) << "to"
                                  << static_cast<int>(std::lround(info.param.to * 100));
                             return name.str();
                         });

// A click every half second for a minute of output: the song's beats never drift from where
// the transport (which the metronome follows) puts them. Through the stretcher an onset lands on
// its analysis grid, so away from normal speed single beats sit up to a few milliseconds off in a
// repeating pattern; at normal speed every beat is within 0.3 ms.
struct BeatCase {
    double speed;
    double spreadMs;  // how far single beats may sit from each other
};

class BeatsOverAMinute : public ::testing::TestWithParam<BeatCase> {};

TEST_P(BeatsOverAMinute, NeverDriftFromTheTransport) {
    const BeatCase c = GetParam();
    const double seconds = 60.0 * c.speed + 1.0;
    const DecodedAudio clicks = makeAudio(static_cast<std::int64_t>(seconds * outputRate), 2, 48000, [](std::int64_t f, std::int64_t) {
        const std::int64_t intoBeat = f % 24000;
        return intoBeat < 96 ? 0.8f * static_cast<float>(std::sin(2.0 * M_PI * 2000.0 * static_cast<double>(intoBeat) / outputRate)) : 0.0f;
    });
    QTemporaryDir dir;
    OfflineEngine rig;
    const std::int64_t start = startPlaying(rig, dir, clicks, c.speed);
    const auto out = rig.render(start + static_cast<std::int64_t>(60.0 * outputRate));

    std::vector<double> offsets;  // heard onset minus the transport's beat, in frames
    for (std::int64_t beat = 1;; ++beat) {
        const double expected = static_cast<double>(start) + static_cast<double>(beat) * 0.5 / c.speed * outputRate;
        const auto from = static_cast<std::int64_t>(expected) - 480;
        if (from + 960 > static_cast<std::int64_t>(out.size())) break;
        const std::int64_t onset = firstAbove(out, 0.2f, static_cast<std::size_t>(from));
        ASSERT_GE(onset, 0) << "beat " << beat;
        offsets.push_back(static_cast<double>(onset) - expected);
    }
    ASSERT_GT(offsets.size(), 50u);
    // Drift: the least-squares line through the offsets, over the whole minute.
    const double count = static_cast<double>(offsets.size());
    double sumX = 0, sumY = 0, sumXX = 0, sumXY = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const double x = static_cast<double>(i);
        sumX += x, sumY += offsets[i], sumXX += x * x, sumXY += x * offsets[i];
    }
    const double slope = (count * sumXY - sumX * sumY) / (count * sumXX - sumX * sumX);
    EXPECT_LT(std::abs(slope * count) / 48.0, 0.3) << "drift over the minute, ms";
    const auto [lowest, highest] = std::minmax_element(offsets.begin(), offsets.end());
    EXPECT_LT((*highest - *lowest) / 48.0, c.spreadMs) << "spread of single beats, ms";
}

INSTANTIATE_TEST_SUITE_P(Speeds, BeatsOverAMinute,
                         ::testing::Values(BeatCase{0.75, 5.0}, BeatCase{1.0, 0.3}, BeatCase{1.5, 5.0}),
                         [](const auto& info) {
                             std::ostringstream name;
                             name << "x" << std::lround(info.param.speed * 100);
                             return name.str();
                         });

class LoopSeam : public ::testing::TestWithParam<double> {};

// The loop 1.0-1.5 s holds 220 whole periods, so the song itself runs on without a seam: any dip
// or pitch step at a wrap is the player's.
TEST_P(LoopSeam, WrapsWithoutAGapAtEverySpeed) {
    const double speed = GetParam();
    QTemporaryDir dir;
    OfflineEngine rig;
    const std::int64_t start = startPlaying(rig, dir, tone(3.0), speed, LoopRegion{1.0, 1.5});
    const double pass = 0.5 / speed * outputRate;
    const auto out = rig.render(start + static_cast<std::int64_t>(3.2 * pass));

    const Steadiness s = steadiness(out, start + 4800, static_cast<std::int64_t>(out.size()));
    const auto where = [&](std::int64_t at) {
        const double intoPass = std::fmod(static_cast<double>(at - start), pass);
        return std::to_string(std::min(intoPass, pass - intoPass) / 48.0) + " ms from a wrap";
    };
    EXPECT_GT(s.lowestLevel, 0.5) << where(s.lowestAt);
    EXPECT_NEAR(s.worstPitch, toneHz, 0.02 * toneHz) << where(s.worstAt);
}

INSTANTIATE_TEST_SUITE_P(Speeds, LoopSeam, ::testing::Values(0.5, 0.75, 1.0, 1.5, 2.0),
                         [](const auto& info) {
                             std::ostringstream name;
                             name << "x" << std::lround(info.param * 100);
                             return name.str();
                         });

/// The largest step between neighbouring samples of x[from, to).
float largestStep(const std::vector<float>& x, std::int64_t from, std::int64_t to) {
    float largest = 0;
    for (std::int64_t i = std::max<std::int64_t>(from, 1); i < to; ++i)
        largest = std::max(largest, std::abs(x[static_cast<std::size_t>(i)] - x[static_cast<std::size_t>(i - 1)]));
    return largest;
}

// A 440 Hz tone at 0.5 steps by at most 0.029 from one sample to the next; a hard cut or start
// steps by up to the whole level.
constexpr float smoothStep = 0.05f;

TEST(PauseAndStart, FadeWithoutAClickAndKeepTheSongInPlace) {
    for (const double speed : {1.0, 0.5}) {
        SCOPED_TRACE(speed);
        QTemporaryDir dir;
        OfflineEngine rig;
        AudioEngine& engine = *rig.engine;
        const std::int64_t start = startPlaying(rig, dir, tone(4.0), speed);
        auto out = rig.render(start + 12000);
        const auto paused = static_cast<std::int64_t>(out.size());
        float steadyPeak = 0;
        for (std::int64_t i = paused - 4800; i < paused; ++i) steadyPeak = std::max(steadyPeak, std::abs(out[static_cast<std::size_t>(i)]));
        engine.pause();
        auto more = rig.render(9600);
        out.insert(out.end(), more.begin(), more.end());
        // Silent soon after the pause (not after the stretcher's latency).
        EXPECT_LT(rms(out, paused + 960, 4800), 1e-3);
        EXPECT_LT(largestStep(out, paused - 256, paused + 9600), smoothStep) << "pause clicks";

        const auto resumed = static_cast<std::int64_t>(out.size());
        engine.togglePlayPause();
        more = rig.render(12000);
        out.insert(out.end(), more.begin(), more.end());
        EXPECT_LT(largestStep(out, resumed, resumed + 12000), smoothStep) << "start clicks";
        float peak = 0;
        for (std::int64_t i = resumed; i < resumed + 12000; ++i) peak = std::max(peak, std::abs(out[static_cast<std::size_t>(i)]));
        EXPECT_LT(peak, steadyPeak * 1.03f) << "start overshoots";
        EXPECT_GT(rms(out, resumed + 7200, 4800), 0.9 * toneLevel / std::sqrt(2.0)) << "plays again";

        // A seek while playing fades the old place out and the new one in.
        const auto sought = static_cast<std::int64_t>(out.size());
        engine.seek(2.0);
        more = rig.render(12000);
        out.insert(out.end(), more.begin(), more.end());
        EXPECT_LT(largestStep(out, sought - 256, sought + 12000), smoothStep) << "seek clicks";

        const auto stopped = static_cast<std::int64_t>(out.size());
        engine.stop();
        more = rig.render(4800);
        out.insert(out.end(), more.begin(), more.end());
        EXPECT_LT(largestStep(out, stopped - 256, stopped + 4800), smoothStep) << "stop clicks";
    }
}

// A 5.1 file as sox makes one (a channel mask for L R C LFE Ls Rs), each channel its own tone,
// decoded and played: each side carries its front channel whole, the centre and its surround at
// -3 dB, and no LFE, as a standard downmix does.
TEST(MultichannelFile, FoldsLikeAStandardDownmix) {
    if (QStandardPaths::findExecutable(QStringLiteral("sox")).isEmpty()) GTEST_SKIP() << "sox is not installed";
    QTemporaryDir dir;
    using Channel = ChannelTone;
    const double half = M_SQRT1_2;
    const std::vector<Channel> channels = {{"fl", 300, 1, 0},   {"fr", 500, 0, 1},    {"fc", 700, half, half},
                                           {"lfe", 80, 0, 0},   {"sl", 900, half, 0}, {"sr", 1100, 0, half}};
    const QString surround = writeChannelTones(dir, channels, 3.0);
    ASSERT_FALSE(surround.isEmpty());

    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    engine.loadFile(surround.toStdString());
    ASSERT_EQ(engine.filePlayer().audioFileFormat->channelCount, 6u);
    rig.render(1024);
    engine.play();
    const std::int64_t start = rig.frameOf(engine.transportAnchor()->engineStartHostTime);
    rig.render(start + 24000);
    const std::vector<float> both = rig.device->render(48000);  // channel-major: left, then right
    const std::vector<float> left(both.begin(), both.begin() + 48000), right(both.begin() + 48000, both.end());
    for (const Channel& c : channels) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(amplitudeAt(left, 0, 48000, c.hz), 0.2 * c.left, 0.02);
        EXPECT_NEAR(amplitudeAt(right, 0, 48000, c.hz), 0.2 * c.right, 0.02);
    }
}

// Music-like sound: five tones that share no period, over a little noise. A loop cut anywhere in
// it splices two unrelated waveforms at each wrap: that may click, but the level must hold. (Its
// level in 5 ms windows is steady, so that a dip stands out; with real music two plays of one
// passage away from normal speed differ by more than that in single windows, wrap or not.)
DecodedAudio chordOverNoise(double seconds) {
    static constexpr double partials[] = {110.0, 277.18, 415.3, 659.26, 1046.5};
    auto noise = std::make_shared<std::mt19937>(11);
    return makeAudio(static_cast<std::int64_t>(seconds * outputRate), 2, 48000, [noise](std::int64_t f, std::int64_t c) {
        std::uniform_real_distribution<float> spread(-0.03f, 0.03f);
        double v = 0;
        for (const double hz : partials)
            v += 0.1 * std::sin(2.0 * M_PI * hz * static_cast<double>(f) / outputRate + hz * static_cast<double>(c));
        return static_cast<float>(v) + spread(*noise);
    });
}

class LoopSplice : public ::testing::TestWithParam<double> {};

// The loop 1.0037-1.6113 s ends mid-waveform. The level in 5 ms windows within 40 ms of a wrap
// must stay near the lowest level of the passes away from their wraps (the sound's own
// fluctuation): the stretcher must not turn the splice into a dip.
TEST_P(LoopSplice, KeepsTheLevelAcrossEachWrap) {
    const double speed = GetParam();
    const double loopStart = 1.0037, loopEnd = 1.6113;
    QTemporaryDir dir;
    OfflineEngine rig;
    const std::int64_t start = startPlaying(rig, dir, chordOverNoise(3.0), speed, LoopRegion{loopStart, loopEnd});
    const double pass = (std::round(loopEnd * outputRate) - std::round(loopStart * outputRate)) / speed;
    const int passes = 4;
    const auto out = rig.render(start + static_cast<std::int64_t>((passes + 0.5) * pass));

    const std::int64_t window = 240, hop = 48, near = 1920;
    double lowestAway = 1e9;
    std::vector<std::pair<double, std::int64_t>> lowestNear(passes, {1e9, 0});
    for (std::int64_t i = start + 4800; i + window <= static_cast<std::int64_t>(out.size()); i += hop) {
        const double level = rms(out, i, window);
        const double intoPass = static_cast<double>(i + window / 2 - start) / pass;
        const auto wrap = static_cast<std::int64_t>(std::lround(intoPass));
        const double fromWrap = std::abs(intoPass - static_cast<double>(wrap)) * pass;
        if (fromWrap > 2.0 * near) {
            lowestAway = std::min(lowestAway, level);
        } else if (fromWrap <= near && wrap >= 1 && wrap <= passes) {
            auto& worst = lowestNear[static_cast<std::size_t>(wrap - 1)];
            if (level < worst.first) worst = {level, i - start - static_cast<std::int64_t>(double(wrap) * pass)};
        }
    }
    for (int w = 0; w < passes; ++w) {
        EXPECT_GT(lowestNear[static_cast<std::size_t>(w)].first, 0.8 * lowestAway)
            << "wrap " << w + 1 << ": level " << lowestNear[static_cast<std::size_t>(w)].first << " against "
            << lowestAway << " away from the wraps, at " << lowestNear[static_cast<std::size_t>(w)].second / 48.0
            << " ms from the wrap";
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, LoopSplice, ::testing::Values(0.5, 0.75, 1.0, 1.5, 2.0),
                         [](const auto& info) {
                             std::ostringstream name;
                             name << "x" << std::lround(info.param * 100);
                             return name.str();
                         });

}  // namespace
}  // namespace ostinel
