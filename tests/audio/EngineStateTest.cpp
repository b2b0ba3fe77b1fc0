/*
 * Exercises AudioEngine state apart from exact timing: the defaults of a fresh engine, what
 * loading a file resets and keeps, stop, pause and resume, beat snapping of the start when
 * counting in, loop shifting and its count-in padding, and the stem mixer. Each test owns an
 * OfflineEngine; those that need playback first load a WAV written to a temporary folder and
 * render once, because play does nothing until the device has rendered. Stems are loaded straight
 * into the file player, and signal spies count how often the engine reports a change.
 */
#include "EngineTestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace ostinel {
namespace {

using namespace ostinel::testing;

// Stereo audio with every sample equal to value; frames / rate gives the duration, so 96000 frames
// at 48000 Hz is 2 s.
DecodedAudio constant(std::int64_t frames, std::int64_t rate, float value) {
    return makeAudio(frames, 2, rate, [value](auto, auto) { return value; });
}

TEST(AudioEngineState, ANewEngineStartsWithTheDesignDefaults) {
    OfflineEngine rig;
    const AudioEngine& engine = *rig.engine;
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(engine.currentPosition(), 0.0);
    EXPECT_EQ(engine.duration(), 0.0);
    EXPECT_FALSE(engine.audioFileURL());
    EXPECT_EQ(engine.playbackSpeed(), 1.0);
    EXPECT_EQ(engine.countInBeats(), 4);
    EXPECT_FALSE(engine.isCountInEnabled());
    EXPECT_FALSE(engine.loopRegion());
    EXPECT_TRUE(engine.availableStemSeparationModels().empty());
    EXPECT_EQ(engine.loadedTrackRevision(), 0u);
    EXPECT_EQ(rig.engine->tempo().bpm(), 120.0);
    EXPECT_EQ(rig.engine->tempo().offset(), 0.0);
    EXPECT_EQ(rig.engine->tempo().timeSignatureNumerator(), 4);
    EXPECT_TRUE(rig.engine->engine().isRunning());

    // The constructor's query receives the candidate models, two here, and returns the installed
    // ones, which the engine exposes as a set.
    OfflineEngine withModels([](const std::vector<DemucsStemSeparationModel>& asked) {
        EXPECT_EQ(asked.size(), 2u);
        return std::vector<DemucsStemSeparationModel>{DemucsStemSeparationModel::htdemucs6s};
    });
    EXPECT_EQ(withModels.engine->availableStemSeparationModels(),
              std::set<DemucsStemSeparationModel>{DemucsStemSeparationModel::htdemucs6s});
}

// Tap tempo counts each stretch between taps at the speed heard then, so the detector hears of
// every speed the engine takes, whoever sets it.
TEST(AudioEngineState, TheTapTempoFollowsEverySpeedChange) {
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    EXPECT_EQ(engine.tempo().playbackSpeed(), 1.0);
    for (const double speed : {0.5, 2.0, 1.25}) {
        engine.setPlaybackSpeed(speed);
        EXPECT_EQ(engine.tempo().playbackSpeed(), speed);
    }
}

TEST(AudioEngineState, LoadingResetsTheTrackStateAndKeepsThePracticeSettings) {
    QTemporaryDir dir;
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    const auto first = writeWav(dir, "first.wav", constant(96000, 48000, 0.1f));
    const auto second = writeWav(dir, "second.wav", constant(44100, 44100, 0.1f));
    engine.loadFile(first);
    // 96000 frames at 48000 Hz is exactly 2.0 s and 44100 at 44100 Hz is exactly 1.0 s, so exact
    // comparisons hold.
    EXPECT_EQ(engine.duration(), 2.0);
    EXPECT_EQ(engine.loadedTrackRevision(), 1u);

    engine.setLoopRegion(LoopRegion{0.5, 1.5});
    engine.setPlaybackSpeed(0.75);
    engine.setStemMixerChannels({StemMixerChannel{"drums", "drums", 1.0f, false, false}});
    engine.setStemSeparationError(QString("failed"));
    engine.setStemModelDownloadStatus(QString("Downloading"));
    engine.setIsSeparatingStems(true);
    engine.setCurrentPosition(1.2);

    // The spy starts after the first load, so it counts only the second one.
    QSignalSpy revision(&engine, &AudioEngine::loadedTrackRevisionChanged);
    engine.loadFile(second);
    EXPECT_EQ(engine.audioFileURL(), second);
    EXPECT_EQ(engine.duration(), 1.0);
    EXPECT_EQ(engine.currentPosition(), 0.0);
    EXPECT_EQ(engine.loadedTrackRevision(), 2u);
    EXPECT_EQ(revision.count(), 1);
    EXPECT_TRUE(engine.stemMixerChannels().empty());
    EXPECT_FALSE(engine.stemSeparationError());
    EXPECT_FALSE(engine.stemModelDownloadStatus());
    EXPECT_TRUE(engine.isSeparatingStems());  // the running job keeps its flag
    EXPECT_EQ(engine.loopRegion(), (LoopRegion{0.5, 1.5}));
    EXPECT_EQ(engine.playbackSpeed(), 0.75);
    EXPECT_FALSE(engine.filePlayer().currentLoopInfo);  // until the loop is written again

    // A file that cannot be read changes none of the track state.
    const auto missing = std::filesystem::path(dir.path().toStdString()) / "missing.wav";
    EXPECT_THROW(engine.loadFile(missing), AudioFileError);
    EXPECT_EQ(engine.audioFileURL(), second);
    EXPECT_EQ(engine.duration(), 1.0);
    EXPECT_EQ(engine.loadedTrackRevision(), 2u);
}

TEST(AudioEngineState, StopIsHarmlessTwiceAndClearsACountIn) {
    QTemporaryDir dir;
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    engine.loadFile(writeWav(dir, "song.wav", constant(96000, 48000, 0.1f)));
    rig.render(1024);
    engine.setIsCountInEnabled(true);
    engine.play();
    // 2048 frames is far inside the four-beat, 2 s count-in, so the count-in is still running when
    // stop is called twice.
    rig.render(2048);
    EXPECT_TRUE(engine.countInRemaining());
    EXPECT_TRUE(engine.preRollTargetTime());
    engine.stop();
    engine.stop();
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(engine.countInRemaining());
    EXPECT_FALSE(engine.preRollTargetTime());
    EXPECT_FALSE(engine.transportAnchor());
    EXPECT_EQ(engine.currentPosition(), 0.0);
}

TEST(AudioEngineState, NothingLoadedOrNothingRenderedYet) {
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    ::testing::internal::CaptureStdout();
    // Both calls together must print the warning exactly once and start nothing.
    engine.play();
    engine.resume(true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "⚠️ No audio file loaded\n");
    EXPECT_FALSE(engine.isPlaying());

    // Loaded, but the device has not rendered since its restart.
    QTemporaryDir dir;
    engine.loadFile(writeWav(dir, "song.wav", constant(4800, 48000, 0.1f)));
    ::testing::internal::CaptureStdout();
    engine.play();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "⚠️ No render time available\n");
    EXPECT_FALSE(engine.isPlaying());
}

TEST(AudioEngineTransport, StartPositionsSnapsAndToggles) {
    QTemporaryDir dir;
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    engine.loadFile(writeWav(dir, "song.wav", constant(96000, 48000, 0.1f)));  // 2 s
    rig.render(1024);
    // Stops first so that every call starts from the position just set, then reports where play
    // actually began.
    auto playFrom = [&](double position) {
        engine.stop();
        engine.setCurrentPosition(position);
        engine.play();
        return engine.currentPosition();
    };
    // 1.9995 lies 0.5 ms before the 2 s end and counts as the end, while 1.99, 10 ms before it,
    // plays from where it is.
    EXPECT_EQ(playFrom(1.9995), 0.0);   // at the end: from the start
    EXPECT_EQ(playFrom(1.99), 1.99);
    engine.stop();
    engine.seek(500.0);                  // stored as given while stopped
    EXPECT_EQ(engine.currentPosition(), 500.0);
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_TRUE(engine.isAtEnd());

    // With count-in, resume snaps back to the previous beat of a 0.5 s grid shifted by the tempo
    // offset. With offset 0.1 the beats are 0.1, 0.6, 1.1 and 1.6, so 1.3 becomes 1.1. With offset
    // 0.4 the beat before 0.2 is -0.1, and the result is held at the track start, 0.0.
    const struct {
        double offset, position, snapped;
    } snaps[] = {{0.1, 1.3, 1.1}, {0.4, 0.2, 0.0}};
    engine.setIsCountInEnabled(true);
    for (const auto& s : snaps) {
        engine.stop();
        engine.tempo().setOffset(s.offset);
        engine.setCurrentPosition(s.position);
        engine.resume(true);
        EXPECT_NEAR(engine.currentPosition(), s.snapped, 1e-9) << s.position;
        EXPECT_EQ(engine.preRollTargetTime(), engine.currentPosition());
    }
    engine.stop();
    engine.setCurrentPosition(1.3);
    engine.resume(false);  // without count-in: no snap
    EXPECT_EQ(engine.currentPosition(), 1.3);
    EXPECT_FALSE(engine.preRollTargetTime());

    engine.tempo().setOffset(0.0);
    engine.stop();
    engine.setCurrentPosition(0.0001);
    engine.togglePlayPause();  // resumes with count-in: snapped to the beat at 0
    EXPECT_TRUE(engine.isPlaying());
    EXPECT_EQ(engine.currentPosition(), 0.0);
    EXPECT_EQ(engine.preRollTargetTime(), 0.0);
    engine.togglePlayPause();
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_TRUE(engine.transportAnchor());  // pause keeps the anchor...
    EXPECT_FALSE(engine.metronome().stateSnapshot().anchor);  // ...but silences the clicks
}

TEST(AudioEngineLoop, ShiftKeepsTheLengthInsideTheTrack) {
    // A shift moves both bounds by delta and is pushed back inside [0, duration] with its length
    // kept. For example, 2..6 shifted by -3 would start at -1 and becomes 0..4, and 100..110
    // shifted by 5 would end at 115 and becomes 102..112. A loop longer than the track, 0..150 in
    // 112, becomes the whole track.
    const struct {
        LoopRegion loop;
        double duration, delta;
        LoopRegion expected;
    } cases[] = {
        {{2.0, 6.0}, 112, -3, {0.0, 4.0}},      {{2.0, 6.0}, 112, -1, {1.0, 5.0}},
        {{100, 110}, 112, 5, {102, 112}},       {{0, 150}, 112, 1, {0, 112}},
        {{10, 20}, 112, 1, {11, 21}},
    };
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    for (const auto& c : cases) {
        // The duration is set directly, with no file loaded.
        engine.setDuration(c.duration);
        engine.setLoopRegion(c.loop);
        engine.shiftLoop(c.delta);
        EXPECT_EQ(engine.loopRegion(), c.expected) << c.loop.lowerBound << " shifted by " << c.delta;
    }
    engine.setLoopRegion(std::nullopt);
    engine.shiftLoop(1.0);
    EXPECT_FALSE(engine.loopRegion());
}

TEST(AudioEngineLoop, CountInSettingsReapplyTheLoopPadding) {
    QTemporaryDir dir;
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    engine.loadFile(writeWav(dir, "song.wav", constant(96000, 48000, 0.1f)));
    QSignalSpy loop(&engine, &AudioEngine::loopRegionChanged);
    engine.setIsCountInEnabled(true);
    EXPECT_EQ(loop.count(), 0);  // no loop: only the flag changes

    engine.setLoopRegion(LoopRegion{0.5, 1.5});
    // Four count-in beats at 120 bpm are 2 s, which is 96000 frames of the 48 kHz file; two beats
    // are 48000 frames.
    EXPECT_EQ(engine.filePlayer().currentLoopInfo->paddingFrames, 96000u);
    engine.setCountInBeats(2);
    EXPECT_EQ(loop.count(), 2);  // written again with its own value
    EXPECT_EQ(engine.filePlayer().currentLoopInfo->paddingFrames, 48000u);
    engine.setIsCountInEnabled(false);
    EXPECT_EQ(engine.filePlayer().currentLoopInfo->paddingFrames, 0u);

    // The metronome takes the grid on sync, with at least one beat per bar.
    engine.tempo().setBpm(90);
    engine.tempo().setTimeSignatureNumerator(0);
    engine.syncMetronomeTempo();
    const auto state = engine.metronome().stateSnapshot();
    EXPECT_EQ(state.bpm, 90.0);
    EXPECT_EQ(state.beatsPerBar, 1);
}

class StemsOnDisk : public ::testing::Test {
protected:
    // The song is one second of 48 kHz noise, and the four stems are 24000 frames each at 44100
    // Hz, all a constant 0.2, so loading the stems changes both duration and rate.
    void SetUp() override {
        // The outside function is left empty; it is never called because every frame is inside.
        song = writeWav(dir, "song.wav", makeAudio(48000, 2, 48000, noiseWhere([](auto) { return true; }, 0.5f, {})));
        for (const char* name : {"drums", "bass", "vocals", "other"}) {
            stems.push_back({name, writeWav(dir, (std::string(name) + ".wav").c_str(), constant(24000, 44100, 0.2f))});
        }
    }
    // Reads the player volumes in stemPlaybacks order, which the expected lists take as drums,
    // bass, vocals, other.
    std::vector<float> gains(AudioEngine& engine) {
        std::vector<float> out;
        for (const auto& stem : engine.filePlayer().stemPlaybacks) out.push_back(stem->playerNode->volume());
        return out;
    }

    QTemporaryDir dir;
    std::filesystem::path song;
    std::vector<StemSeparatedFile> stems;
};

TEST_F(StemsOnDisk, MuteSoloAndVolumeSetThePlayerGains) {
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    engine.loadFile(song);
    engine.filePlayer().loadStems(stems);
    EXPECT_EQ(engine.filePlayer().duration, 24000.0 / 44100.0);
    EXPECT_EQ(engine.filePlayer().sampleRate(), 44100.0);

    struct Step {
        const char* action;
        const char* name;
        float volume;
        std::vector<float> gains;  // drums, bass, vocals, other
    };
    // The steps trace these rules: a solo silences every unsoloed stem, a muted stem stays silent
    // even when soloed, a volume set while muted applies on unmute, and volumes are clamped to
    // 0..1, so 1.7 plays as 1.0 and -0.2 as 0.0.
    const Step steps[] = {
        {"volume", "drums", 0.8f, {0.8f, 1.0f, 1.0f, 1.0f}},
        {"mute", "bass", 0, {0.8f, 0.0f, 1.0f, 1.0f}},
        {"solo", "vocals", 0, {0.0f, 0.0f, 1.0f, 0.0f}},
        {"solo", "bass", 0, {0.0f, 0.0f, 1.0f, 0.0f}},  // muted wins over soloed
        {"mute", "bass", 0, {0.0f, 1.0f, 1.0f, 0.0f}},
        {"solo", "vocals", 0, {0.0f, 1.0f, 0.0f, 0.0f}},
        {"solo", "bass", 0, {0.8f, 1.0f, 1.0f, 1.0f}},  // no solo left: every level back
        {"mute", "other", 0, {0.8f, 1.0f, 1.0f, 0.0f}},
        {"volume", "other", 0.3f, {0.8f, 1.0f, 1.0f, 0.0f}},  // stored while muted
        {"mute", "other", 0, {0.8f, 1.0f, 1.0f, 0.3f}},
        {"volume", "drums", 1.7f, {1.0f, 1.0f, 1.0f, 0.3f}},
        {"volume", "drums", -0.2f, {0.0f, 1.0f, 1.0f, 0.3f}},
        {"volume", "piano", 0.5f, {0.0f, 1.0f, 1.0f, 0.3f}},  // no such channel or stem
        {"mute", "piano", 0, {0.0f, 1.0f, 1.0f, 0.3f}},
    };
    std::vector<StemMixerChannel> channels;
    for (const auto& stem : stems) {
        const QString name = QString::fromStdString(stem.name);
        channels.push_back({name, name, 1.0f, false, false});
    }
    engine.setStemMixerChannels(channels);
    // The spy starts after the channels are set, so each known step adds exactly one change and
    // the unknown piano adds none.
    QSignalSpy changes(&engine, &AudioEngine::stemMixerChannelsChanged);
    int expectedChanges = 0;
    for (const auto& step : steps) {
        const QString name = step.name;
        const bool known = name != "piano";
        if (std::string(step.action) == "volume") engine.setStemVolume(name, step.volume);
        if (std::string(step.action) == "mute") engine.toggleStemMute(name);
        if (std::string(step.action) == "solo") engine.toggleStemSolo(name);
        if (known) ++expectedChanges;
        EXPECT_EQ(gains(engine), step.gains) << step.action << " " << step.name;
        EXPECT_EQ(changes.count(), expectedChanges) << step.action << " " << step.name;
    }
    // Channel 3 is other, whose stored 0.3 survived the mute and unmute.
    EXPECT_EQ(engine.stemMixerChannels()[3].volume, 0.3f);

    // A stem without a channel gets its volume directly.
    engine.setStemMixerChannels({});
    engine.setStemVolume("bass", 0.4f);
    EXPECT_EQ(gains(engine)[1], 0.4f);

    // Speed reaches every stem's time-pitch unit.
    engine.setPlaybackSpeed(1.5);
    for (const auto& stem : engine.filePlayer().stemPlaybacks) EXPECT_EQ(stem->speedControl->rate(), 1.5f);
}

TEST_F(StemsOnDisk, AFailedStemReloadLeavesTheSongAudible) {
    // Runs once on a song alone and once on a song that already has stems; in both, a stem list
    // with one missing file must throw and leave no stems playing.
    for (bool stemsLoadedBefore : {false, true}) {
        OfflineEngine rig;
        AudioEngine& engine = *rig.engine;
        engine.loadFile(song);
        if (stemsLoadedBefore) engine.filePlayer().loadStems(stems);

        auto broken = stems;
        broken[1].fileURL = std::filesystem::path(dir.path().toStdString()) / "deleted.wav";
        EXPECT_THROW(engine.filePlayer().loadStems(broken), AudioFileError) << stemsLoadedBefore;
        EXPECT_TRUE(engine.filePlayer().stemPlaybacks.empty());

        // After the restart the device must render again before play can start.
        engine.restartEngine();
        rig.render(1024);
        engine.play();
        const std::int64_t start = rig.frameOf(engine.transportAnchor()->engineStartHostTime);
        const auto out = rig.render(start + 9600);
        // Uniform noise of amplitude 0.5 has an RMS of 0.5 / sqrt(3), about 0.29, so a value above
        // 0.2 means the song plays. The window is 0.1 s, starting 50 ms after the start.
        EXPECT_GT(rms(out, start + 2400, 4800), 0.2) << "song silent after a failed reload; stems before: "
                                                      << stemsLoadedBefore;
    }
}

TEST_F(StemsOnDisk, RefusedStemListsChangeNothing) {
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    engine.loadFile(song);
    engine.filePlayer().loadStems(stems);
    try {
        // An empty list is refused with fileLoadFailed, and the four stems already loaded stay.
        engine.filePlayer().loadStems({});
        FAIL() << "an empty stem list was accepted";
    } catch (const FilePlayerError& error) {
        EXPECT_EQ(error.kind(), FilePlayerError::Kind::fileLoadFailed);
    }
    EXPECT_EQ(engine.filePlayer().stemPlaybacks.size(), 4u);

    // A FilePlayer built on its own has no engine and must refuse stems with engineNotAttached.
    FilePlayer detached;
    try {
        detached.loadStems(stems);
        FAIL() << "a file player without an engine loaded stems";
    } catch (const FilePlayerError& error) {
        EXPECT_EQ(error.kind(), FilePlayerError::Kind::engineNotAttached);
    }
}

}  // namespace
}  // namespace ostinel
