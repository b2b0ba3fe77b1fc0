/*
 * Checks how a loaded pattern becomes a timed playback loop, and what loading a pattern replaces.
 * The loaded helper builds one pass of five taps one second apart, sets swing and resolution, and
 * passes it to loadPattern. Each playback test then calls playbackEvents with a tempo and compares
 * event times, voices and loop length with values worked out from that tempo. The last test checks
 * that loadPattern overwrites the pattern and edit state but keeps the recording mode and the
 * auto-save callback.
 */
#include "transcription/TranscriptionEngine.h"

#include "TranscriptionFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostinel {
namespace {

using testing::hit;
using testing::makePass;

/// Five quarter taps at sixteenth resolution: S = 4, T = 16.
TranscriptionEngine& loaded(TranscriptionEngine& engine, std::vector<InstrumentEvent> hits, double swing = 0.0,
                            NoteValue resolution = NoteValue::sixteenth) {
    Pattern pattern;
    pattern.id = Uuid::random();
    pattern.songID = Uuid::random();
    // Taps and hits share one clock in seconds, so a hit at 1.25 lies a quarter of the way from
    // the second tap to the third.
    pattern.passes = {makePass({0.0, 1.0, 2.0, 3.0, 4.0}, std::move(hits))};
    pattern.interpretationConfig.swing = swing;
    pattern.interpretationConfig.quantizeResolution = resolution;
    engine.loadPattern(pattern);
    return engine;
}

TEST(PlaybackEvents, StepTimesAndSwing) {
    struct Case {
        double swing;
        double hiHatTime;
    };
    // At 120 BPM a sixteenth step is 0.125 s, so the hi-hat at 1.25 is step 5 and plays at 0.625
    // unswung. Swing delays odd steps by swing times a third of a step. These cases show swing
    // held between 0 and 1, with NaN treated as 0.
    const Case cases[] = {
        {0.0, 0.625},
        {0.5, 0.625 + 0.5 * 0.125 * 0.3333333333333333},
        {1.0, 0.625 + 0.125 * 0.3333333333333333},
        {2.0, 0.625 + 0.125 * 0.3333333333333333},
        {-0.3, 0.625},
        {std::numeric_limits<double>::quiet_NaN(), 0.625},
    };
    for (const auto& c : cases) {
        TranscriptionEngine engine(Uuid::random());
        loaded(engine, {hit(DrumVoice::snare, 1.0), hit(DrumVoice::closedHiHat, 1.25), hit(DrumVoice::kick, 0.0)},
               c.swing);
        const auto loop = engine.playbackEvents(120);
        // Sixteen steps of 0.125 s each.
        EXPECT_EQ(loop.loopDuration, 2.0);
        ASSERT_EQ(loop.events.size(), 3u);
        // Events come back sorted by time, not in the order the hits were given.
        EXPECT_EQ(loop.events[0], (PlaybackEvent{0.0, DrumVoice::kick}));
        EXPECT_EQ(loop.events[1], (PlaybackEvent{0.5, DrumVoice::snare}));  // even steps are never swung
        EXPECT_EQ(loop.events[2].voice, DrumVoice::closedHiHat);
        EXPECT_EQ(loop.events[2].time, c.hiHatTime) << c.swing;
    }
}

TEST(PlaybackEvents, OrderTempoAndEmptyLoops) {
    TranscriptionEngine engine(Uuid::random());
    loaded(engine, {hit(DrumVoice::snare, 0.5), hit(DrumVoice::kick, 0.5), hit(DrumVoice::ride, 0.25)}, 0.9);
    // The ride on step 1 swings to 0.125 + 0.9 × 0.125 / 3 = 0.1625 s, which is still earlier than
    // step 2 at 0.25 s.
    auto loop = engine.playbackEvents(120);
    ASSERT_EQ(loop.events.size(), 3u);
    // Swing moves step 1 later, but it still comes before step 2; same-step hits keep grid order.
    EXPECT_EQ(loop.events[0].voice, DrumVoice::ride);
    EXPECT_EQ(loop.events[1], (PlaybackEvent{0.25, DrumVoice::snare}));
    EXPECT_EQ(loop.events[2], (PlaybackEvent{0.25, DrumVoice::kick}));

    // A tempo that is zero, negative or NaN yields no events and a loop length of zero.
    for (double bpm : {0.0, -60.0, std::numeric_limits<double>::quiet_NaN()}) {
        loop = engine.playbackEvents(bpm);
        EXPECT_TRUE(loop.events.empty()) << bpm;
        EXPECT_EQ(loop.loopDuration, 0.0) << bpm;
    }

    TranscriptionEngine eighths(Uuid::random());
    loaded(eighths, {hit(DrumVoice::kick, 0.5)}, 0.0, NoteValue::eighth);
    loop = eighths.playbackEvents(90);
    // At 90 BPM an eighth lasts 1/3 s. The hit half a tap after the first tap is step 1, and four
    // tap intervals make eight steps.
    EXPECT_EQ(loop.events.at(0).time, (60.0 / 90.0) / 2.0);
    EXPECT_EQ(loop.loopDuration, (60.0 / 90.0) / 2.0 * 8);

    // Hits without a reference play nothing.
    Pattern noPulse;
    // A pass with a single tap has no interval, so no tempo or step grid can be derived from it.
    noPulse.passes = {makePass({1.0}, {hit(DrumVoice::kick, 1.0)})};
    TranscriptionEngine empty(Uuid::random());
    empty.loadPattern(noPulse);
    loop = empty.playbackEvents(120);
    EXPECT_TRUE(loop.events.empty());
    EXPECT_EQ(loop.loopDuration, 0.0);
    EXPECT_FALSE(empty.derivedTempoBPM());
}

// A step plays as long as it is drawn: at a resolution longer than the tap the steps are the taps,
// and four quarter taps at 120 BPM loop in two seconds, not in eight.
TEST(PlaybackEvents, AStepLastsAsLongAsTheStepDrawn) {
    const struct {
        NoteValue resolution;
        double stepSeconds;
    } cases[] = {
        {NoteValue::whole, 0.5},
        {NoteValue::half, 0.5},
        {NoteValue::quarter, 0.5},
        {NoteValue::tripletQuarter, 0.25},  // two steps a tap: eighths
        {NoteValue::sixteenth, 0.125},
    };
    for (const auto& c : cases) {
        TranscriptionEngine engine(Uuid::random());
        loaded(engine, {hit(DrumVoice::snare, 1.0)}, 0.0, c.resolution);
        const auto loop = engine.playbackEvents(120);
        // The expected length uses totalSteps because the step count depends on the resolution.
        EXPECT_DOUBLE_EQ(loop.loopDuration, c.stepSeconds * static_cast<double>(engine.totalSteps()))
            << rawValue(c.resolution);
        ASSERT_EQ(loop.events.size(), 1u) << rawValue(c.resolution);
        EXPECT_DOUBLE_EQ(loop.events[0].time, 0.5) << rawValue(c.resolution);  // the second tap
    }
}

TEST(LoadPattern, ReplacesEverythingAndDerivesTheReferenceTempo) {
    TranscriptionEngine engine(Uuid::random(), Uuid::random());
    testing::recordPass(engine, {{"j", 0.0}, {"j", 0.5}, {"z", 0.25}});
    engine.nudgeNote(DrumVoice::kick, 2, 1);
    ASSERT_TRUE(engine.selectedNote());
    int autoSaves = 0;
    engine.setOnAutoSave([&] { ++autoSaves; });
    // Before loading, the engine holds a recorded pass, a nudge, a selection, a callback and
    // replace mode, so the checks below show what loadPattern drops and what it keeps.
    engine.setRecordingMode(RecordingMode::replace);

    Pattern pattern;
    pattern.id = Uuid::random();
    pattern.songID = Uuid::random();
    // Eighth taps at sixteenth resolution: two steps a tap; a kick on step 1 and a snare on 3.
    pattern.passes = {makePass({9.0}),
                      makePass({0.0, 0.4, 0.8, 1.2}, {hit(DrumVoice::kick, 0.2), hit(DrumVoice::snare, 0.6)}),
                      makePass({0.0, 1.0})};
    pattern.interpretationConfig.tapSubdivision = NoteValue::eighth;
    pattern.renderingDirectives = {
        RenderingDirective{Uuid::random(), 4, QuantizeChange{NoteValue::eighth}},
        RenderingDirective{Uuid::random(), 8, TimeSignatureChange{{3, 4}}},
    };
    pattern.editState.deletedNotes = {{DrumVoice::snare, 3}};
    pattern.editState.voiceNudges = {{{DrumVoice::kick, 1}, DrumVoice::ride}};
    engine.loadPattern(pattern);

    EXPECT_EQ(engine.songID(), pattern.songID);
    EXPECT_EQ(engine.editingPatternID(), pattern.id);
    EXPECT_EQ(engine.passes(), pattern.passes);
    EXPECT_EQ(engine.config(), pattern.interpretationConfig);
    EXPECT_EQ(engine.renderingDirectives(), pattern.renderingDirectives);
    EXPECT_EQ(engine.deletedNotes(), pattern.editState.deletedNotes);
    EXPECT_EQ(engine.nudges(), pattern.editState.nudges);
    EXPECT_EQ(engine.voiceNudges(), pattern.editState.voiceNudges);
    // The kick at 0.2 s is half of a 0.4 s eighth tap, which is step 1, and its voice nudge makes
    // it a ride. The snare at 0.6 s falls on the deleted step 3, so it does not show.
    EXPECT_EQ(engine.gridNotes(), (std::vector<GridNote>{{DrumVoice::ride, 1, 0.2}}));
    EXPECT_FALSE(engine.selectedNote());
    EXPECT_NEAR(*engine.derivedTempoBPM(), 75.0, 1e-9);  // eighth taps 0.4 s apart: the second pass
    // The recording mode and the auto-save callback survive the load, and loading does not itself
    // trigger a save.
    EXPECT_EQ(engine.recordingMode(), RecordingMode::replace);
    EXPECT_TRUE(engine.hasOnAutoSave());
    EXPECT_EQ(autoSaves, 0);

    const Uuid first = pattern.renderingDirectives[0].id;
    // Removing a directive is an edit, so it triggers exactly one auto-save.
    engine.removeRenderingDirective(first);
    ASSERT_EQ(engine.renderingDirectives().size(), 1u);
    EXPECT_EQ(engine.renderingDirectives()[0].gridPosition, 8);
    EXPECT_EQ(autoSaves, 1);

    // clear keeps the identity of the pattern being edited.
    engine.clear();
    EXPECT_EQ(engine.editingPatternID(), pattern.id);
    EXPECT_TRUE(engine.renderingDirectives().empty());
}

}  // namespace
}  // namespace ostinel
