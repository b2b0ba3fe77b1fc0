#include "transcription/TranscriptionEngine.h"

#include "TranscriptionFixtures.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace ostinel {
namespace {

using testing::hit;
using testing::makePass;
using testing::recordPass;

using Keys = std::vector<std::pair<QString, double>>;

Keys taps(std::initializer_list<double> times) {
    Keys keys;
    for (double t : times) keys.push_back({QStringLiteral("j"), t});
    return keys;
}

Keys operator+(Keys a, const Keys& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Recording : public ::testing::Test {
protected:
    TranscriptionEngine engine{Uuid::random(), Uuid::random()};
    int autoSaves = 0;

    void editSavedPattern() {
        engine.setEditingPatternID(Uuid::random());
        engine.setOnAutoSave([this] { ++autoSaves; });
    }
};

TEST_F(Recording, IdleEngineIgnoresKeys) {
    QSignalSpy passes(&engine, &TranscriptionEngine::passesChanged);
    EXPECT_FALSE(engine.handleKey("j", 1.0));
    EXPECT_FALSE(engine.handleKey("z", 1.0));
    engine.recordTap(1.0);
    engine.recordInstrumentHit(DrumVoice::kick, 1.0);
    engine.finishRecording();
    EXPECT_FALSE(engine.isRecording());
    EXPECT_FALSE(engine.currentPass());
    EXPECT_TRUE(engine.passes().empty());
    EXPECT_EQ(passes.count(), 0);
}

TEST_F(Recording, TimeoutEndsThePassWithoutKeepingTheLateTap) {
    editSavedPattern();
    engine.startRecording();
    for (double t : {10.0, 10.5, 11.0, 11.5}) EXPECT_TRUE(engine.handleKey("j", t));
    EXPECT_EQ(engine.lastTapTime(), 11.5);
    EXPECT_TRUE(engine.handleKey("j", 13.4));  // a gap of 1.9 s
    EXPECT_FALSE(engine.isRecording());
    EXPECT_FALSE(engine.lastTapTime());
    ASSERT_EQ(engine.passes().size(), 1u);
    EXPECT_EQ(engine.passes()[0].tapEvents, (std::vector<double>{10.0, 10.5, 11.0, 11.5}));
    EXPECT_EQ(engine.derivedTempoBPM(), 120.0);
    EXPECT_EQ(autoSaves, 1);

    // A gap of exactly the timeout is not one.
    recordPass(engine, taps({0.0, 1.8}));
    EXPECT_EQ(engine.passes().back().tapEvents, (std::vector<double>{0.0, 1.8}));
}

TEST_F(Recording, DropRuleAndReferenceRule) {
    struct Case {
        const char* what;
        std::vector<Keys> passes;
        std::size_t kept;
        std::vector<double> reference;
    };
    const Case cases[] = {
        {"one tap and hits: dropped", {taps({1.0}) + Keys{{"z", 1.1}, {"x", 1.2}, {"c", 1.3}}}, 0, {}},
        {"hits without taps: dropped", {Keys{{"z", 1.0}, {"x", 2.0}}}, 0, {}},
        {"two taps, no hits: kept as the reference", {taps({1.0, 1.5})}, 1, {1.0, 1.5}},
        {"hits-only overdub kept once a reference exists",
         {taps({0.0, 0.5, 1.0}), Keys{{"z", 0.2}}}, 2, {0.0, 0.5, 1.0}},
        {"one-tap first pass then a real one", {taps({4.0}), taps({3.0, 2.0, 2.5})}, 1, {2.0, 2.5, 3.0}},
    };
    for (const auto& c : cases) {
        TranscriptionEngine e(Uuid::random(), Uuid::random());
        for (const auto& pass : c.passes) recordPass(e, pass);
        EXPECT_EQ(e.passes().size(), c.kept) << c.what;
        EXPECT_EQ(e.referenceTaps(), c.reference) << c.what;
        EXPECT_FALSE(e.isRecording()) << c.what;
    }
}

TEST_F(Recording, DroppedPassKeepsTheDerivedTempoAndDoesNotAutoSave) {
    editSavedPattern();
    engine.deriveTempo(makePass({0.0, 0.5}));
    ASSERT_EQ(engine.derivedTempoBPM(), 120.0);
    recordPass(engine, taps({7.0}) + Keys{{"z", 7.1}, {"x", 7.2}, {"c", 7.3}});
    EXPECT_TRUE(engine.passes().empty());
    EXPECT_EQ(engine.derivedTempoBPM(), 120.0);
    EXPECT_EQ(autoSaves, 0);

    recordPass(engine, taps({0.0, 1.0}));
    EXPECT_EQ(engine.derivedTempoBPM(), 60.0);
    EXPECT_EQ(autoSaves, 1);
}

// A take with no tap and no hit holds nothing: with a reference or without, it adds no pass,
// saves nothing, leaves the tempo readout and says nothing.
TEST_F(Recording, AnEmptyTakeAddsAndSavesNothing) {
    editSavedPattern();
    QSignalSpy passes(&engine, &TranscriptionEngine::passesChanged);
    recordPass(engine, {});
    EXPECT_TRUE(engine.passes().empty());
    recordPass(engine, taps({0.0, 0.6}) + Keys{{"z", 0.0}});
    ASSERT_EQ(engine.passes().size(), 1u);
    EXPECT_EQ(engine.derivedTempoBPM(), 100.0);
    EXPECT_EQ(autoSaves, 1);
    const int changes = passes.count();
    for (int i = 0; i < 2; ++i) recordPass(engine, {});
    EXPECT_EQ(engine.passes().size(), 1u);
    EXPECT_EQ(passes.count(), changes);
    EXPECT_EQ(engine.derivedTempoBPM(), 100.0);
    EXPECT_EQ(autoSaves, 1);
    EXPECT_FALSE(engine.lastTakeNotice());
    // Keys that are not the tool's leave the take empty too.
    engine.startRecording();
    EXPECT_FALSE(engine.handleKey("q", 3.0));
    engine.finishRecording();
    EXPECT_EQ(engine.passes().size(), 1u);
    EXPECT_EQ(autoSaves, 1);
}

// The pause that ends a take is 1.8 s of the song: at 0.5x the musician's taps on the beats of a
// 60-BPM song come 2 s apart and go on; at 2.0x a second of silence is already two of the song.
TEST_F(Recording, APauseEndsATakeAfterTheTimeoutInSongTime) {
    struct Case {
        double speed;
        double gap;  // wall seconds between the last tap and the next
        bool ends;
    };
    const Case cases[] = {
        {0.5, 2.0, false}, {0.5, 3.5, false}, {0.5, 3.75, true}, {1.0, 1.75, false}, {1.0, 1.9, true},
        {2.0, 0.875, false}, {2.0, 0.95, true}, {1.5, 1.25, true}, {1.5, 1.125, false},
        // A speed that is not one counts as 1.
        {0.0, 1.75, false}, {-1.0, 1.9, true}, {std::nan(""), 1.9, true},
    };
    for (const Case& c : cases) {
        TranscriptionEngine e(Uuid::random(), Uuid::random());
        e.setPlaybackSpeed(c.speed);
        e.startRecording();
        for (double t : {0.0, 0.5, 1.0, 1.0 + c.gap}) EXPECT_TRUE(e.handleKey("j", t));
        const std::string what = "speed " + std::to_string(c.speed) + ", gap " + std::to_string(c.gap);
        EXPECT_EQ(e.isRecording(), !c.ends) << what;
        e.finishRecording();
        ASSERT_EQ(e.passes().size(), 1u) << what;
        // The J after the pause ends the take and is not kept.
        EXPECT_EQ(e.passes()[0].tapEvents.size(), c.ends ? 3u : 4u) << what;
        EXPECT_EQ(e.lastTakeNotice().has_value(), c.ends) << what;
    }
}

// A take that stops by itself, or is not kept, says so: how it stopped, what became of it, and
// the counts the tool shows. A take the musician stops and that is kept says nothing.
TEST_F(Recording, ATakeThatStopsByItselfOrIsNotKeptSaysSo) {
    using Stop = TakeNotice::Stop;
    using Result = TakeNotice::Result;
    QSignalSpy notices(&engine, &TranscriptionEngine::lastTakeNoticeChanged);
    engine.setPlaybackSpeed(0.5);

    // One tap, a hit, then a pause of 4 s at 0.5x (2 s of the song): nothing to lay a grid on.
    recordPass(engine, taps({10.0}) + Keys{{"z", 11.0}, {"j", 14.0}});
    EXPECT_TRUE(engine.passes().empty());
    EXPECT_EQ(engine.lastTakeNotice(), (TakeNotice{Stop::onPause, Result::tooFewTaps, 1, 1, 0}));

    // Stopped by the musician with one tap: not kept, and said so.
    recordPass(engine, taps({20.0}) + Keys{{"x", 20.5}, {"x", 21.0}});
    EXPECT_EQ(engine.lastTakeNotice(), (TakeNotice{Stop::byUser, Result::tooFewTaps, 1, 2, 0}));

    // The "r" that was meant to stop a take already ended on a pause starts a new one, and the
    // "r" after it stops that empty take: the last word stays through both.
    engine.startRecording();
    EXPECT_TRUE(engine.lastTakeNotice()) << "a new take hid why the last one was not kept";
    engine.finishRecording();
    EXPECT_EQ(engine.lastTakeNotice(), (TakeNotice{Stop::byUser, Result::tooFewTaps, 1, 2, 0}));

    // Four taps 2 s apart, then a pause: kept up to the pause. The take's first tap clears the
    // last word.
    engine.startRecording();
    engine.handleKey("j", 30.0);
    EXPECT_FALSE(engine.lastTakeNotice());
    for (double t : {32.0, 34.0, 36.0, 40.0}) engine.handleKey("j", t);
    EXPECT_FALSE(engine.isRecording());
    ASSERT_EQ(engine.passes().size(), 1u);
    EXPECT_EQ(engine.passes()[0].tapEvents, (std::vector<double>{30.0, 32.0, 34.0, 36.0}));
    EXPECT_EQ(engine.lastTakeNotice(), (TakeNotice{Stop::onPause, Result::kept, 4, 0, 0}));

    // An overdub stops at the reference's tap count: kept, and said so.
    engine.startRecording();
    for (double t : {50.0, 52.0, 54.0, 56.0, 58.0}) engine.handleKey("j", t);
    EXPECT_FALSE(engine.isRecording());
    EXPECT_EQ(engine.passes().size(), 2u);
    EXPECT_EQ(engine.lastTakeNotice(), (TakeNotice{Stop::atPatternEnd, Result::kept, 4, 0, 4}));

    // An overdub with one tap whose hits land beyond the grid: not kept.
    recordPass(engine, taps({90.0}) + Keys{{"z", 90.5}});
    EXPECT_EQ(engine.lastTakeNotice(), (TakeNotice{Stop::byUser, Result::unplaced, 1, 1, 4}));
    EXPECT_TRUE(engine.lastPassUnplaced());

    // Stopped by the musician and kept: nothing to say; clearing forgets the last word too.
    recordPass(engine, Keys{{"c", 31.0}});
    EXPECT_FALSE(engine.lastTakeNotice());
    recordPass(engine, taps({100.0}) + Keys{{"z", 100.5}});
    ASSERT_TRUE(engine.lastTakeNotice());
    engine.clear();
    EXPECT_FALSE(engine.lastTakeNotice());
    EXPECT_GE(notices.count(), 8);
}

TEST_F(Recording, OverdubStopsAtTheReferenceTapCount) {
    recordPass(engine, taps({0.0, 0.5, 1.0, 1.5}));
    engine.startRecording();
    for (double t : {5.0, 5.4, 5.8, 6.2}) engine.handleKey("j", t);
    EXPECT_TRUE(engine.isRecording());
    EXPECT_TRUE(engine.handleKey("j", 6.6));  // the fifth tap ends the pass and is not stored
    EXPECT_FALSE(engine.isRecording());
    ASSERT_EQ(engine.passes().size(), 2u);
    EXPECT_EQ(engine.passes()[1].tapEvents.size(), 4u);
    // The tempo comes from the pass just recorded, not from the reference.
    EXPECT_NEAR(*engine.derivedTempoBPM(), 150.0, 1e-9);
}

// Keys are timed on one clock, so an overdub without a pulse of its own is pressed after the
// reference's last tap: placed on the reference's taps, none of its hits can ever show. Such a
// pass is not kept (nor does it purge anything in Replace mode), and the engine says so until
// the next pass starts.
TEST_F(Recording, AnOverdubWhoseHitsCannotBePlacedIsNotKeptAndSaysWhy) {
    editSavedPattern();
    recordPass(engine, taps({0.0, 0.5, 1.0, 1.5}) + Keys{{"z", 0.0}, {"x", 0.5}});
    ASSERT_EQ(engine.passes().size(), 1u);
    const int saves = autoSaves;
    QSignalSpy unplaced(&engine, &TranscriptionEngine::lastPassUnplacedChanged);

    engine.setRecordingMode(RecordingMode::replace);
    for (const Keys& overdub : {Keys{{"z", 9.0}, {"x", 9.5}}, Keys{{"j", 9.0}, {"z", 9.2}}}) {
        recordPass(engine, overdub);
        EXPECT_EQ(engine.passes().size(), 1u);
        EXPECT_EQ(engine.passes()[0].instrumentEvents.size(), 2u);  // nothing purged
        EXPECT_TRUE(engine.lastPassUnplaced());
        EXPECT_EQ(engine.derivedTempoBPM(), 120.0);  // the tempo readout stays
        EXPECT_EQ(autoSaves, saves);
    }
    EXPECT_EQ(unplaced.count(), 3);  // raised, cleared by the next take's first key, raised again
    engine.startRecording();
    EXPECT_TRUE(engine.lastPassUnplaced()) << "the word stays until the new take records something";
    engine.finishRecording();  // an empty take: nothing kept, and the last word stays
    EXPECT_TRUE(engine.lastPassUnplaced());
    EXPECT_EQ(engine.passes().size(), 1u);

    // Hits that do land on the grid keep the pass, with or without taps of its own.
    engine.setRecordingMode(RecordingMode::add);
    recordPass(engine, Keys{{"c", 0.25}, {"c", 9.0}});
    EXPECT_FALSE(engine.lastPassUnplaced());
    EXPECT_EQ(engine.passes().size(), 2u);
    EXPECT_FALSE(engine.derivedTempoBPM());  // an overdub without taps leaves no tempo
    recordPass(engine, taps({20.0, 20.5}) + Keys{{"c", 20.25}});
    EXPECT_EQ(engine.passes().size(), 3u);
    EXPECT_FALSE(engine.lastPassUnplaced());
}

TEST_F(Recording, DrumKeysAndTheTapKey) {
    engine.startRecording();
    EXPECT_TRUE(engine.handleKey("z", 3.0));
    EXPECT_FALSE(engine.lastTapTime());
    EXPECT_FALSE(engine.handleKey("q", 3.1));
    EXPECT_FALSE(engine.handleKey("Z", 3.2));  // the view lower-cases; the engine does not
    EXPECT_TRUE(engine.handleKey("d", 3.3));
    engine.startRecording();  // already recording: the pass continues
    EXPECT_TRUE(engine.handleKey("j", 3.4));
    ASSERT_TRUE(engine.currentPass());
    EXPECT_EQ(engine.currentPass()->instrumentEvents,
              (std::vector<InstrumentEvent>{hit(DrumVoice::kick, 3.0), hit(DrumVoice::floorTom, 3.3)}));
    EXPECT_EQ(engine.currentPass()->tapEvents, std::vector<double>{3.4});

    // clear while recording empties the kept passes; the pass in progress goes on.
    engine.clear();
    EXPECT_TRUE(engine.isRecording());
    engine.handleKey("j", 3.9);
    engine.finishRecording();
    ASSERT_EQ(engine.passes().size(), 1u);
    EXPECT_EQ(engine.referenceTaps(), (std::vector<double>{3.4, 3.9}));
}

TEST_F(Recording, ReplacePurgesTheVoicesOfTheNewPass) {
    editSavedPattern();
    recordPass(engine, taps({0.0, 1.0, 2.0, 3.0}) + Keys{{"z", 0.0}, {"x", 1.0}, {"z", 2.0}, {"x", 2.5}});
    recordPass(engine, Keys{{"x", 0.5}, {"c", 0.75}});
    // Edits keyed by snare notes, by a kick, and a snare moved to another voice.
    engine.deleteNote(DrumVoice::snare, 4);
    engine.nudgeNote(DrumVoice::kick, 0, 1);
    engine.changeNoteVoice(DrumVoice::snare, 10, -2);
    ASSERT_EQ(engine.voiceNudges().size(), 1u);
    const int savesBefore = autoSaves;

    engine.setRecordingMode(RecordingMode::replace);
    recordPass(engine, Keys{{"x", 1.5}});  // snare only
    EXPECT_EQ(autoSaves, savesBefore + 1);
    ASSERT_EQ(engine.passes().size(), 3u);
    EXPECT_EQ(engine.passes()[0].instrumentEvents,
              (std::vector<InstrumentEvent>{hit(DrumVoice::kick, 0.0), hit(DrumVoice::kick, 2.0)}));
    EXPECT_EQ(engine.passes()[0].tapEvents.size(), 4u);  // taps are never touched
    EXPECT_EQ(engine.passes()[1].instrumentEvents, std::vector<InstrumentEvent>{hit(DrumVoice::closedHiHat, 0.75)});
    EXPECT_TRUE(engine.deletedNotes().empty());
    EXPECT_EQ(engine.nudges().size(), 1u);  // the kick's nudge stays
    EXPECT_TRUE(engine.voiceNudges().empty());
    EXPECT_EQ(engine.passes()[2].instrumentEvents, std::vector<InstrumentEvent>{hit(DrumVoice::snare, 1.5)});

    // A Replace pass without hits removes nothing.
    recordPass(engine, taps({0.0, 1.0}));
    EXPECT_EQ(engine.passes()[0].instrumentEvents.size(), 2u);
    EXPECT_EQ(engine.nudges().size(), 1u);
}

// A take counts as work from its first tap or hit until it ends, kept as a pass or not.
TEST_F(Recording, ATakeIsInProgressFromItsFirstTapOrHitUntilItEnds) {
    EXPECT_FALSE(engine.hasTakeInProgress());
    engine.startRecording();
    EXPECT_FALSE(engine.hasTakeInProgress());  // nothing played yet
    engine.recordInstrumentHit(DrumVoice::kick, 1.0);
    EXPECT_TRUE(engine.hasTakeInProgress());
    engine.finishRecording();  // without a reference the take is dropped
    EXPECT_TRUE(engine.passes().empty());
    EXPECT_FALSE(engine.hasTakeInProgress());

    engine.startRecording();
    engine.recordTap(2.0);
    EXPECT_TRUE(engine.hasTakeInProgress());
    engine.recordTap(2.5);
    engine.finishRecording();  // kept as the reference pass
    EXPECT_EQ(engine.passes().size(), 1u);
    EXPECT_FALSE(engine.hasTakeInProgress());
}

TEST_F(Recording, RecordingStateChangesReachTheViews) {
    QSignalSpy recording(&engine, &TranscriptionEngine::isRecordingChanged);
    QSignalSpy current(&engine, &TranscriptionEngine::currentPassChanged);
    QSignalSpy tempo(&engine, &TranscriptionEngine::derivedTempoBPMChanged);
    recordPass(engine, taps({0.0, 0.5}));
    EXPECT_EQ(recording.count(), 2);
    EXPECT_GE(current.count(), 4);
    EXPECT_EQ(tempo.count(), 1);
}

}  // namespace
}  // namespace ostinel
