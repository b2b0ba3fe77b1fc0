#include "EngineTestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

namespace ostinel {
namespace {

using namespace ostinel::testing;

// 3 s at 48 kHz: noise (amplitude 0.5) inside 1.0-1.5 s, a quiet 200 Hz tone elsewhere, so a
// window's level tells which part of the file sounds.
DecodedAudio loopTestSong() {
    return makeAudio(144000, 2, 48000,
                     noiseWhere([](std::int64_t f) { return f >= 48000 && f < 72000; }, 0.5f,
                                [](std::int64_t f) { return 0.1f * std::sin(2.0f * 3.1415927f * 200.0f * f / 48000.0f); }));
}

enum class Level { loud, silent };

struct LoopCase {
    const char* name;
    double speed;
    bool countIn;
    // Expected output, from the music's start, as (seconds, level) spans.
    std::vector<std::pair<double, Level>> spans;
};

TEST(Loop, PlaysTheRegionItsPaddingThenTheRegionAgain) {
    const LoopCase cases[] = {
        {"no count-in: passes follow without a gap", 1.0, false,
         {{0.5, Level::loud}, {0.5, Level::loud}, {0.5, Level::loud}}},
        {"half speed: passes follow without a gap", 0.5, false, {{1.0, Level::loud}, {1.0, Level::loud}}},
        {"count-in: one second of padding after each pass", 1.0, true,
         {{0.5, Level::loud}, {1.0, Level::silent}, {0.5, Level::loud}, {1.0, Level::silent}, {0.5, Level::loud}}},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        OfflineEngine rig;
        AudioEngine& engine = *rig.engine;
        engine.loadFile(writeWav(dir, "loop.wav", loopTestSong()));
        rig.render(1024);
        engine.setPlaybackSpeed(c.speed);
        engine.setCountInBeats(2);  // 1 s at 120 bpm
        engine.setIsCountInEnabled(c.countIn);
        engine.setLoopRegion(LoopRegion{1.0, 1.5});
        engine.play();
        EXPECT_DOUBLE_EQ(engine.currentPosition(), 1.0) << c.name;

        const std::int64_t start = rig.frameOf(engine.transportAnchor()->engineStartHostTime);
        double total = 0;
        for (const auto& span : c.spans) total += span.first;
        const auto out = rig.render(start + static_cast<std::int64_t>(total * outputRate) + 4800);

        // 10 ms windows, skipping 20 ms around each boundary (the stretcher's edges).
        double at = 0;
        for (const auto& [seconds, level] : c.spans) {
            for (double w = at + 0.02; w + 0.01 <= at + seconds - 0.02; w += 0.01) {
                const double value = rms(out, start + static_cast<std::int64_t>(w * outputRate), 480);
                if (level == Level::loud) {
                    EXPECT_GT(value, 0.12) << c.name << " at " << w << " s";  // the tone elsewhere: 0.07
                } else {
                    EXPECT_LT(value, 0.01) << c.name << " at " << w << " s";
                }
            }
            at += seconds;
        }
    }
}

TEST(Loop, PositionShowsTheLoopStartWithACountdownDuringThePadding) {
    QTemporaryDir dir;
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    engine.loadFile(writeWav(dir, "loop.wav", loopTestSong()));
    rig.render(1024);
    engine.setCountInBeats(2);
    engine.setIsCountInEnabled(true);
    engine.setLoopRegion(LoopRegion{1.0, 1.5});
    engine.play();
    const std::int64_t start = rig.frameOf(engine.transportAnchor()->engineStartHostTime);
    rig.render(start + 24000 + 2400);  // into the padding after the first pass
    EXPECT_DOUBLE_EQ(engine.currentPosition(), 1.0);
    EXPECT_EQ(engine.countInRemaining(), 2);
    rig.render(24000);
    EXPECT_EQ(engine.countInRemaining(), 1);
    rig.render(24000);  // wrapped: the second pass runs
    EXPECT_EQ(engine.countInRemaining(), std::nullopt);
    EXPECT_GT(engine.currentPosition(), 1.0);
    EXPECT_LT(engine.currentPosition(), 1.5);
    EXPECT_TRUE(engine.isPlaying());  // a loop never ends at the file's end
}

TEST(Transport, SpeedChangeWhilePlayingKeepsThePositionContinuous) {
    QTemporaryDir dir;
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    engine.loadFile(writeWav(dir, "song.wav", loopTestSong()));
    rig.render(1024);
    engine.play();
    rig.render(24000);
    const double before = engine.currentPosition();
    ASSERT_GT(before, 0.4);

    engine.setPlaybackSpeed(1.5);
    engine.updatePosition();
    EXPECT_NEAR(engine.currentPosition(), before, 1.0 / 48000.0);  // no jump (the anchor holds whole frames)
    EXPECT_DOUBLE_EQ(engine.transportAnchor()->rate, 1.5);
    EXPECT_FLOAT_EQ(engine.filePlayer().speedControl->rate(), 1.5f);

    // At normal speed the unit passes its input through, so the stretcher takes over from what
    // is heard: the new rate is heard at once.
    EXPECT_EQ(engine.filePlayer().speedControl->rateChangeDelayFrames(), 0u);
    rig.render(24000);  // 0.5 s of output
    EXPECT_NEAR(engine.currentPosition() - before, 0.75, 0.006);

    // Stretching, it plays out what it holds at the old rate first: the new one is heard that
    // much later, and the position follows what is heard.
    const double atChange = engine.currentPosition();
    engine.setPlaybackSpeed(1.0);
    const double held = double(engine.filePlayer().speedControl->rateChangeDelayFrames()) / 48000.0;
    EXPECT_GT(held, 0.0);
    rig.render(24000);
    EXPECT_NEAR(engine.currentPosition() - atChange, 0.5 + 0.5 * held, 0.006);
}

TEST(Transport, TheEndOfTheTrackStopsAtTheDuration) {
    QTemporaryDir dir;
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    engine.loadFile(writeWav(dir, "short.wav", makeAudio(48000, 1, 48000, [](auto, auto) { return 0.25f; })));
    rig.render(1024);
    engine.play();
    rig.render(48000 + 4096);
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_DOUBLE_EQ(engine.currentPosition(), 1.0);
    EXPECT_FALSE(engine.transportAnchor());
    EXPECT_FALSE(engine.metronome().stateSnapshot().anchor);
    EXPECT_FALSE(engine.positionTimer().isActive());
    EXPECT_TRUE(engine.isAtEnd());

    // At the end, play starts over from 0.
    engine.play();
    EXPECT_DOUBLE_EQ(engine.currentPosition(), 0.0);
}

struct GridCase {
    const char* name;
    double speed;
    std::optional<LoopRegion> loop;
    double seconds;
};

TEST(EngineMetronome, ClicksStartOnTheBeatFramesOfTheAnchor) {
    const GridCase cases[] = {
        {"speed 1", 1.0, std::nullopt, 2.2},
        {"speed 0.5", 0.5, std::nullopt, 4.2},
        {"speed 1 across loop wraps", 1.0, LoopRegion{1.0, 2.1}, 3.5},
        {"speed 0.5 across a loop wrap", 0.5, LoopRegion{1.0, 2.1}, 3.5},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        OfflineEngine rig;
        AudioEngine& engine = *rig.engine;
        engine.loadFile(writeWav(dir, "song.wav", loopTestSong()));
        rig.render(1024);
        engine.filePlayer().playerNode->setVolume(0.0f);
        engine.metronome().setEnabled(true);
        engine.setPlaybackSpeed(c.speed);
        engine.setLoopRegion(c.loop);
        engine.play();
        const TransportAnchor anchor = *engine.transportAnchor();

        // Expected: the first output frame at or after each grid beat's track time.
        const auto frames = static_cast<std::int64_t>(c.seconds * outputRate);
        std::vector<std::pair<std::int64_t, bool>> expected;
        double previous = anchor.trackTime(rig.hostTimeOfFrame(0));
        for (std::int64_t i = 1; i < frames; ++i) {
            const double t = anchor.trackTime(rig.hostTimeOfFrame(i));
            const double from = t < previous ? anchor.loopStartFrame.value() / anchor.fileSampleRate - 1e-9 : previous;
            const double k = std::ceil(from / 0.5);
            if (k * 0.5 <= t && k * 0.5 > from) {
                expected.emplace_back(i, std::fmod(k, 4.0) == 0.0);
            }
            previous = t;
        }
        const auto onsets = clickOnsets(rig.render(frames), engine.metronome());
        ASSERT_EQ(onsets.size(), expected.size()) << c.name;
        for (std::size_t i = 0; i < onsets.size(); ++i) {
            EXPECT_NEAR(double(onsets[i].frame), double(expected[i].first), 2.0) << c.name << " click " << i;
            EXPECT_EQ(onsets[i].accent, expected[i].second) << c.name << " click " << i;
        }
        if (c.loop) {
            EXPECT_GT(onsets.size(), 3u) << c.name;
        }
    }
}

}  // namespace
}  // namespace ostinel
