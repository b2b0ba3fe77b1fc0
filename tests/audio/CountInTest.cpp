/*
 * Checks the count-in against real output: an offline engine plays a noise file from 0 with four
 * count-in beats at 120 bpm, once with only the metronome audible and once with only the music,
 * across three speeds and two file rates. Both runs share the frame at the transport anchor, so
 * the four clicks before it, the downbeat click on it and the first audible music are all measured
 * from that frame. Countdown values and positions are sampled after each rendered block. A second
 * test changes speed in the middle of a count-in.
 */
#include "EngineTestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

namespace ostinel {
namespace {

using namespace ostinel::testing;

// In the 44100 cases the file rate differs from the 48 kHz output.
struct CountInCase {
    double speed;
    std::int64_t fileRate;
};

class CountIn : public ::testing::TestWithParam<CountInCase> {
protected:
    // anchorFrame indexes signal because it is taken before the run's render starts. countdowns
    // keeps a value only when it differs from the last one, and positions has one entry per
    // 256-frame block.
    struct Run {
        std::vector<float> signal;
        std::int64_t anchorFrame = 0;
        std::vector<std::optional<int>> countdowns;  // distinct successive values
        std::vector<double> positions;
    };

    // One playback from 0 with a 4-beat count-in at 120 bpm; the music is noise from its first
    // frame. With `metronome` the music is muted, without it the clicks are off.
    Run playFromStart(bool metronome) {
        const CountInCase c = GetParam();
        const auto path = writeWav(dir, "song.wav",
                                   makeAudio(3 * c.fileRate, 2, c.fileRate,
                                             noiseWhere([](std::int64_t) { return true; }, 0.5f,
                                                        [](std::int64_t) { return 0.0f; })));
        OfflineEngine rig;
        AudioEngine& engine = *rig.engine;
        engine.loadFile(path);
        // The engine refuses to play until the device has rendered once, as
        // NothingLoadedOrNothingRenderedYet shows.
        rig.render(1024);
        engine.setPlaybackSpeed(c.speed);
        engine.setIsCountInEnabled(true);
        engine.setCountInBeats(4);
        engine.metronome().setEnabled(metronome);
        if (metronome) engine.filePlayer().playerNode->setVolume(0.0f);
        engine.play();

        Run run;
        const TransportAnchor anchor = *engine.transportAnchor();
        run.anchorFrame = rig.frameOf(anchor.engineStartHostTime);
        // 24000 frames past the anchor is half a second of music after the count-in.
        run.signal = rig.render(run.anchorFrame + 24000, [&] {
            if (run.countdowns.empty() || run.countdowns.back() != engine.countInRemaining()) {
                run.countdowns.push_back(engine.countInRemaining());
            }
            run.positions.push_back(engine.currentPosition());
        });
        return run;
    }

    QTemporaryDir dir;
};

TEST_P(CountIn, ExactlyTheConfiguredClicksThenTheMusicOnTheNextBeat) {
    const CountInCase c = GetParam();
    const Run clicks = playFromStart(true);
    // At 120 bpm a beat is 0.5 s of track time, so its wall time is 0.5 / speed: 48000 frames at
    // speed 0.5, 24000 at 1.0 and 16000 at 1.5.
    const double beatFrames = 0.5 / c.speed * outputRate;

    const auto onsets = clickOnsets(clicks.signal, Metronome());
    std::vector<ClickOnset> before;
    for (const auto& onset : onsets) {
        // The 24-frame margin keeps the downbeat click at the anchor out of the count-in clicks
        // even if it lands slightly early.
        if (onset.frame < clicks.anchorFrame - 24) before.push_back(onset);
    }
    ASSERT_EQ(before.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        // Click k sits 4 - k beats before the anchor; at speed 1.0 the first one is 96000 frames
        // earlier.
        const double expected = static_cast<double>(clicks.anchorFrame) - (4 - k) * beatFrames;
        EXPECT_NEAR(static_cast<double>(before[static_cast<std::size_t>(k)].frame), expected, 2.0) << "click " << k;
        EXPECT_EQ(before[static_cast<std::size_t>(k)].accent, k == 0) << "click " << k;  // beat -4 is a downbeat
    }
    // The next beat (the downbeat at the start) clicks where the music starts.
    ASSERT_GT(onsets.size(), 4u);
    EXPECT_NEAR(static_cast<double>(onsets[4].frame), static_cast<double>(clicks.anchorFrame), 2.0);
    EXPECT_TRUE(onsets[4].accent);

    const Run music = playFromStart(false);
    EXPECT_EQ(music.anchorFrame, clicks.anchorFrame);
    // The noise is uniform with amplitude 0.5, so the 0.02 threshold is crossed within the first
    // few frames of music; the allowed error is 1 ms, or 48 frames.
    const std::int64_t firstMusic = firstAbove(music.signal, 0.02f);

    EXPECT_NEAR(static_cast<double>(firstMusic), static_cast<double>(music.anchorFrame), outputRate * 0.001)
        << "music starts " << (firstMusic - music.anchorFrame) << " frames off the beat";
}

TEST_P(CountIn, CountdownReadsDownWhileThePositionHoldsTheStart) {
    const Run run = playFromStart(false);
    // The first ticks may read one beat more (the lead before the count-in starts).
    std::vector<std::optional<int>> countdowns = run.countdowns;
    if (!countdowns.empty() && countdowns.front() == 5) countdowns.erase(countdowns.begin());
    const std::vector<std::optional<int>> expected = {4, 3, 2, 1, std::nullopt};
    EXPECT_EQ(countdowns, expected);
    // The position holds the start during the count-in, then runs.
    const std::size_t anchorBlock = static_cast<std::size_t>(run.anchorFrame / blockFrames);
    // The check stops two blocks short of the anchor's block, leaving a one-block margin around
    // the start.
    for (std::size_t i = 0; i + 1 < anchorBlock && i < run.positions.size(); ++i) {
        EXPECT_EQ(run.positions[i], 0.0) << "tick " << i;
    }
    // Half a second of wall time after the start the track is near 0.5 * speed seconds in;
    // requiring more than 0.2 * speed proves only that it runs.
    EXPECT_GT(run.positions.back(), 0.2 * GetParam().speed);
}

INSTANTIATE_TEST_SUITE_P(SpeedsAndRates, CountIn,
                         ::testing::Values(CountInCase{0.5, 48000}, CountInCase{1.0, 48000}, CountInCase{1.5, 48000},
                                           CountInCase{0.5, 44100}, CountInCase{1.0, 44100},
                                           CountInCase{1.5, 44100}),
                         [](const ::testing::TestParamInfo<CountInCase>& info) {
                             // Names use ten times the speed, so speed 1.5 with a 44100 file
                             // becomes speed15_file44100.
                             return "speed" + std::to_string(int(info.param.speed * 10)) + "_file" +
                                    std::to_string(info.param.fileRate);
                         });

}  // namespace
}  // namespace ostinel

namespace ostinel {
namespace {

using namespace ostinel::testing;

TEST(CountInSpeedChange, TheMusicStillStartsOnTheBeatTheClicksFollow) {
    QTemporaryDir dir;
    const auto path = writeWav(dir, "song.wav",
                               makeAudio(96000, 2, 48000, noiseWhere([](std::int64_t) { return true; }, 0.5f,
                                                                    [](std::int64_t) { return 0.0f; })));
    // Each pass builds a fresh engine, so the metronome run and the music run start from the same
    // state and the same render offsets.
    for (bool metronome : {true, false}) {
        OfflineEngine rig;
        AudioEngine& engine = *rig.engine;
        engine.loadFile(path);
        rig.render(1024);
        engine.setIsCountInEnabled(true);
        engine.metronome().setEnabled(metronome);
        if (metronome) engine.filePlayer().playerNode->setVolume(0.0f);
        engine.play();
        rig.render(36000);  // 0.75 s into the 2 s count-in
        engine.setPlaybackSpeed(0.5);

        // The new anchor: track time 0 (the music) arrives (0 - position) / 0.5 s after it.
        const TransportAnchor anchor = *engine.transportAnchor();
        // While counting in, the position is negative. Its distance to 0 divided by the new speed
        // is the wall time left: for example, -1.25 s at speed 0.5 gives 2.5 s, or 120000 frames.
        const double position = double(anchor.trackStartFrame) / anchor.fileSampleRate;
        const std::int64_t musicFrame =
            rig.frameOf(anchor.engineStartHostTime) + std::llround(-position / 0.5 * outputRate);
        const auto out = rig.render(musicFrame + 24000);
        if (metronome) {
            // Clicks at -1.0 and -0.5 s of track time, now 1 s apart, then the downbeat at 0.
            const auto onsets = clickOnsets(out, engine.metronome());
            ASSERT_GE(onsets.size(), 3u);
            EXPECT_NEAR(double(onsets[onsets.size() - 1].frame), double(musicFrame), 2.0);
            EXPECT_NEAR(double(onsets[onsets.size() - 2].frame), double(musicFrame - 48000), 2.0);
            EXPECT_TRUE(onsets.back().accent);
        } else {
            EXPECT_NEAR(double(firstAbove(out, 0.02f)), double(musicFrame), outputRate * 0.001);
        }
    }
}

}  // namespace
}  // namespace ostinel
