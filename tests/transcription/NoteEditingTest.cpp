#include "transcription/TranscriptionEngine.h"

#include "TranscriptionFixtures.h"

#include <QSignalSpy>
#include <functional>
#include <limits>
#include <gtest/gtest.h>

namespace ostinel {
namespace {

using testing::hit;
using testing::makePass;

constexpr NoteIdentifier K{DrumVoice::kick, 4};

/// A grid of T = 16 steps (five quarter taps at sixteenth resolution) holding the given hits,
/// loaded as a saved pattern so that every edit auto-saves.
class NoteEditing : public ::testing::Test {
protected:
    TranscriptionEngine engine{Uuid::random(), Uuid::random()};
    int autoSaves = 0;

    void load(std::vector<InstrumentEvent> hits, std::vector<double> taps = {0.0, 1.0, 2.0, 3.0, 4.0}) {
        Pattern pattern;
        pattern.id = Uuid::random();
        pattern.songID = *engine.songID();
        pattern.passes = {makePass(std::move(taps), std::move(hits))};
        engine.loadPattern(pattern);
        engine.setOnAutoSave([this] { ++autoSaves; });
    }

    std::vector<std::string> grid() const {
        std::vector<std::string> ids;
        for (const auto& note : engine.gridNotes()) ids.push_back(note.id());
        return ids;
    }
};

TEST_F(NoteEditing, NudgesStayInsideTheGrid) {
    load({hit(DrumVoice::kick, 1.0), hit(DrumVoice::snare, 0.0), hit(DrumVoice::crash, 3.75)});
    ASSERT_EQ(engine.totalSteps(), 16);
    engine.nudgeNote(DrumVoice::kick, 4, +1);
    EXPECT_EQ(engine.nudges().at(K), 5);
    EXPECT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::kick, 5}));
    engine.nudgeNote(DrumVoice::kick, 5, +1);  // found through its nudge
    EXPECT_EQ(engine.nudges().at(K), 6);
    EXPECT_EQ(autoSaves, 2);

    engine.nudgeNote(DrumVoice::snare, 0, -1);
    engine.nudgeNote(DrumVoice::crash, 15, +1);
    engine.nudgeNote(DrumVoice::crash, 15, std::numeric_limits<std::int64_t>::max());
    engine.nudgeNote(DrumVoice::snare, 0, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(engine.nudges().size(), 1u);
    EXPECT_EQ(autoSaves, 2);  // refused moves do not save
    EXPECT_EQ(grid(), (std::vector<std::string>{"snare_0", "kick_6", "crash_15"}));
}

TEST_F(NoteEditing, VoiceChangesWalkTheRowOrder) {
    load({hit(DrumVoice::kick, 1.0), hit(DrumVoice::crash, 2.0)});
    engine.changeNoteVoice(DrumVoice::kick, 4, -1);
    EXPECT_EQ(engine.voiceNudges().at(K), DrumVoice::floorTom);
    EXPECT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::floorTom, 4}));
    engine.changeNoteVoice(DrumVoice::floorTom, 4, -1);  // found through its voice move
    EXPECT_EQ(engine.voiceNudges().at(K), DrumVoice::snare);
    EXPECT_EQ(autoSaves, 2);

    engine.changeNoteVoice(DrumVoice::crash, 8, -1);     // crash is the top row
    engine.changeNoteVoice(DrumVoice::crash, 8, 1000);
    EXPECT_EQ(autoSaves, 2);
    EXPECT_EQ(engine.voiceNudges().size(), 1u);

    // Moving back to the unedited voice still stores an entry.
    engine.changeNoteVoice(DrumVoice::snare, 4, +2);
    EXPECT_EQ(engine.voiceNudges().at(K), DrumVoice::kick);
    engine.changeNoteVoice(DrumVoice::kick, 4, +1);      // kick is the bottom row
    EXPECT_EQ(autoSaves, 3);
}

TEST_F(NoteEditing, MovedNotesAreFoundWhereTheyAreDisplayed) {
    load({hit(DrumVoice::kick, 1.0)});
    engine.changeNoteVoice(DrumVoice::kick, 4, -1);
    engine.nudgeNote(DrumVoice::floorTom, 4, -1);
    EXPECT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::floorTom, 3}));
    EXPECT_EQ(grid(), std::vector<std::string>{"floorTom_3"});
    engine.nudgeNote(DrumVoice::floorTom, 3, -1);
    EXPECT_EQ(engine.nudges().at(K), 2);
    EXPECT_EQ(grid(), std::vector<std::string>{"floorTom_2"});
    // The old cell is nobody's note now: the moved note does not answer there.
    EXPECT_EQ(engine.resolveSourceNote(DrumVoice::floorTom, 4), (NoteIdentifier{DrumVoice::floorTom, 4}));
    EXPECT_EQ(autoSaves, 3);
}

TEST_F(NoteEditing, DeleteAndRevive) {
    load({hit(DrumVoice::kick, 1.0), hit(DrumVoice::snare, 2.0)});
    engine.nudgeNote(DrumVoice::kick, 4, +2);
    engine.setSelectedNote(NoteIdentifier{DrumVoice::kick, 6});
    QSignalSpy selection(&engine, &TranscriptionEngine::selectedNoteChanged);
    engine.deleteNote(DrumVoice::kick, 6);
    EXPECT_TRUE(engine.deletedNotes().contains(K));
    EXPECT_EQ(engine.nudges().at(K), 6);  // the deleted note keeps the cell it was shown in
    EXPECT_FALSE(engine.selectedNote());
    EXPECT_EQ(selection.count(), 1);
    EXPECT_EQ(grid(), std::vector<std::string>{"snare_8"});

    engine.deleteNote(DrumVoice::ride, 0);  // nothing there: nothing recorded, still saved
    EXPECT_EQ(engine.deletedNotes().size(), 1u);
    EXPECT_TRUE(engine.hitEdits().deleted.size() == 1u);

    engine.nudgeNote(DrumVoice::kick, 6, -1);  // found where it was deleted, revived and moved
    EXPECT_FALSE(engine.deletedNotes().contains(K));
    EXPECT_EQ(grid(), (std::vector<std::string>{"kick_5", "snare_8"}));
    EXPECT_EQ(autoSaves, 4);
}

// A deleted note stays in the cell it was shown in, drawn faintly, and can be brought back from
// there; a live note on the same cell hides it.
TEST_F(NoteEditing, ADeletedNoteStaysInItsCellAndCanBeRevived) {
    load({hit(DrumVoice::kick, 1.0), hit(DrumVoice::snare, 2.0), hit(DrumVoice::snare, 3.0)});
    engine.nudgeNote(DrumVoice::kick, 4, +1);
    engine.deleteNote(DrumVoice::kick, 5);
    EXPECT_EQ(grid(), (std::vector<std::string>{"snare_8", "snare_12"}));
    ASSERT_EQ(engine.ghostNotes().size(), 1u);
    EXPECT_EQ(engine.ghostNotes().front().id(), "kick_5");
    EXPECT_TRUE(engine.showsDeletedNoteAt(DrumVoice::kick, 5));
    EXPECT_FALSE(engine.showsDeletedNoteAt(DrumVoice::kick, 4));

    engine.reviveNote(DrumVoice::kick, 4);  // nothing deleted shows there
    EXPECT_EQ(autoSaves, 2);
    engine.reviveNote(DrumVoice::kick, 5);
    EXPECT_EQ(grid(), (std::vector<std::string>{"kick_5", "snare_8", "snare_12"}));
    EXPECT_TRUE(engine.ghostNotes().empty());
    EXPECT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::kick, 5}));
    EXPECT_EQ(autoSaves, 3);
    engine.reviveNote(DrumVoice::kick, 5);  // a live note is not revived again
    EXPECT_EQ(autoSaves, 3);

    // A deleted snare under a live one moved onto its cell shows the live one only.
    engine.deleteNote(DrumVoice::snare, 8);
    engine.nudgeNote(DrumVoice::snare, 12, -4);
    EXPECT_TRUE(engine.ghostNotes().empty());
    EXPECT_FALSE(engine.showsDeletedNoteAt(DrumVoice::snare, 8));
}

// Every edit of the grid, a take included, is undone and redone in turn: the grid, the faint
// notes, the exact passes and edits, the tempo and the selection come back as they were, and each
// undo and redo auto-saves as the edit did.
TEST_F(NoteEditing, EveryGridEditIsUndoneAndRedone) {
    struct Step {
        const char* what;
        std::function<void()> edit;
        int saves;  // of the edit, and of each undo and redo
        std::function<void()> prepare = [] {};  // an older edit the step stands on
    };
    const Step steps[] = {
        {"delete", [&] { engine.deleteNote(DrumVoice::snare, 4); }, 1},
        {"revive", [&] { engine.reviveNote(DrumVoice::snare, 4); }, 1, [&] { engine.deleteNote(DrumVoice::snare, 4); }},
        {"nudge", [&] { engine.nudgeNote(DrumVoice::kick, 0, +3); }, 1},
        {"move down a row", [&] { engine.changeNoteVoice(DrumVoice::snare, 4, +1); }, 1},
        {"move up a row", [&] { engine.changeNoteVoice(DrumVoice::kick, 0, -2); }, 1},
        {"clear", [&] { engine.clear(); }, 0},
        {"take", [&] { testing::recordPass(engine, {{"j", 10.0}, {"c", 10.25}, {"j", 10.5}, {"j", 11.0}}); }, 1},
        {"hi-hat overdub", [&] { testing::recordPass(engine, {{"c", 2.0}}); }, 1},
        {"replace take",
         [&] {
             engine.setRecordingMode(RecordingMode::replace);
             testing::recordPass(engine, {{"x", 0.5}});
             engine.setRecordingMode(RecordingMode::add);
         },
         1,
         // The take removes the snare and its edit, and renumbers the hi-hat that keeps its own.
         [&] {
             engine.nudgeNote(DrumVoice::snare, 4, +1);
             engine.deleteNote(DrumVoice::closedHiHat, 6);
         }},
    };
    load({hit(DrumVoice::kick, 0.0), hit(DrumVoice::snare, 1.0), hit(DrumVoice::closedHiHat, 1.5)});
    EXPECT_FALSE(engine.canUndo());
    const auto state = [&] {
        std::vector<std::string> shown = grid();
        for (const auto& ghost : engine.ghostNotes()) shown.push_back("ghost " + ghost.id());
        shown.push_back(std::to_string(engine.passes().size()) + " passes");
        shown.push_back(engine.derivedTempoBPM() ? std::to_string(*engine.derivedTempoBPM()) : "no tempo");
        return std::tuple(shown, engine.passes(), engine.hitEdits());
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.prepare();
        engine.setSelectedNote(NoteIdentifier{DrumVoice::snare, 4});
        const auto before = state();
        const auto selectionBefore = engine.selectedNote();
        int saves = autoSaves;
        step.edit();
        EXPECT_EQ(autoSaves - saves, step.saves);
        const auto after = state();
        const auto selectionAfter = engine.selectedNote();
        ASSERT_NE(after, before);
        ASSERT_TRUE(engine.canUndo());
        EXPECT_FALSE(engine.canRedo());

        saves = autoSaves;
        engine.undo();
        EXPECT_EQ(state(), before);
        EXPECT_EQ(autoSaves - saves, step.saves);
        EXPECT_TRUE(engine.canRedo());
        if (std::string(step.what) != "nudge" && std::string(step.what) != "move up a row") {
            EXPECT_EQ(engine.selectedNote(), selectionBefore);
        }

        saves = autoSaves;
        engine.redo();
        EXPECT_EQ(state(), after);
        EXPECT_EQ(engine.selectedNote(), selectionAfter);
        EXPECT_EQ(autoSaves - saves, step.saves);
        EXPECT_FALSE(engine.canRedo());
        engine.undo();
        EXPECT_EQ(state(), before);
    }
    // Undone one after another, back to the pattern as loaded: nothing left unsaved.
    while (engine.canUndo()) engine.undo();
    EXPECT_FALSE(engine.hasUnsavedWork());
    EXPECT_EQ(grid(), (std::vector<std::string>{"kick_0", "snare_4", "closedHiHat_6"}));
}

// A finished take is the last step of the history: Undo right after it takes the take away, not
// an older edit, and Redo brings it back; the edits under it are undone only after it. A take
// after a Clear is undone before the Clear, so the cleared passes never come back under it.
TEST_F(NoteEditing, ATakeIsTheLastStepOfTheHistory) {
    load({hit(DrumVoice::kick, 0.0), hit(DrumVoice::snare, 1.0)});
    engine.nudgeNote(DrumVoice::kick, 0, +1);
    const auto nudged = grid();
    testing::recordPass(engine, {{"j", 10.0}, {"j", 10.5}, {"j", 11.0}, {"c", 10.25}});
    ASSERT_EQ(engine.passes().size(), 2u);
    const auto withTake = engine.passes();
    ASSERT_TRUE(engine.canUndo());

    engine.undo();
    EXPECT_EQ(engine.passes().size(), 1u) << "the take stayed";
    EXPECT_EQ(grid(), nudged) << "an older edit was undone instead of the take";
    EXPECT_EQ(engine.derivedTempoBPM(), std::optional<double>(60.0));
    engine.redo();
    EXPECT_EQ(engine.passes(), withTake);
    EXPECT_EQ(engine.derivedTempoBPM(), std::optional<double>(120.0));
    engine.undo();
    engine.undo();
    EXPECT_EQ(grid(), (std::vector<std::string>{"kick_0", "snare_4"}));
    EXPECT_FALSE(engine.canUndo());

    // A new take ends what could be redone, as any new step does.
    engine.redo();
    testing::recordPass(engine, {{"c", 2.0}});
    EXPECT_FALSE(engine.canRedo());

    engine.clear();
    testing::recordPass(engine, {{"j", 10.0}, {"j", 11.0}, {"z", 10.5}});
    ASSERT_EQ(engine.passes().size(), 1u);
    engine.undo();
    EXPECT_TRUE(engine.passes().empty());
    EXPECT_FALSE(engine.derivedTempoBPM());
    engine.undo();
    EXPECT_EQ(engine.passes().size(), 2u);
    EXPECT_EQ(grid(), (std::vector<std::string>{"kick_1", "snare_4", "closedHiHat_8"}));

    // A take with no edit before it can be undone as well.
    TranscriptionEngine fresh(Uuid::random(), Uuid::random());
    QSignalSpy history(&fresh, &TranscriptionEngine::historyChanged);
    testing::recordPass(fresh, {{"j", 0.0}, {"j", 0.5}});
    EXPECT_TRUE(fresh.canUndo());
    EXPECT_GE(history.count(), 1);
    fresh.undo();
    EXPECT_TRUE(fresh.passes().empty());
    EXPECT_FALSE(fresh.hasUnsavedWork());
    // A loaded pattern starts a history of its own.
    engine.loadPattern(Pattern{});
    EXPECT_FALSE(engine.canUndo());
    EXPECT_FALSE(engine.canRedo());
}

// A take in progress stands on the grid it started with: neither a note edit nor a Clear is
// undone or redone under it (a Clear undone mid-take would turn a first pass into an overdub of
// the cleared passes), and nothing is auto-saved until the take ends.
TEST_F(NoteEditing, NothingIsUndoneOrRedoneDuringATake) {
    load({hit(DrumVoice::kick, 0.0), hit(DrumVoice::snare, 1.0)});
    engine.deleteNote(DrumVoice::snare, 4);
    engine.nudgeNote(DrumVoice::kick, 0, +1);
    engine.undo();
    ASSERT_TRUE(engine.canUndo());
    ASSERT_TRUE(engine.canRedo());
    const auto before = grid();
    const int saves = autoSaves;
    QSignalSpy history(&engine, &TranscriptionEngine::historyChanged);

    engine.startRecording();
    EXPECT_GE(history.count(), 1) << "the menu is not told that Undo and Redo are off";
    EXPECT_FALSE(engine.canUndo());
    EXPECT_FALSE(engine.canRedo());
    engine.undo();
    engine.redo();
    EXPECT_EQ(grid(), before);
    EXPECT_EQ(autoSaves, saves);
    engine.finishRecording();  // nothing played: the take adds nothing
    EXPECT_TRUE(engine.canUndo());
    EXPECT_TRUE(engine.canRedo());

    engine.clear();
    ASSERT_TRUE(engine.passes().empty());
    engine.startRecording();
    engine.undo();
    EXPECT_TRUE(engine.passes().empty()) << "the Clear was undone under the take";
    engine.finishRecording();
    engine.undo();
    EXPECT_EQ(engine.passes().size(), 1u);
}

// An edit needs a note to belong to: one stored for an empty cell would land on whatever note
// a later pass or another grid puts there.
TEST_F(NoteEditing, WithoutANoteNothingIsRecorded) {
    load({hit(DrumVoice::kick, 1.0)}, {1.0});
    EXPECT_EQ(engine.totalSteps(), 0);
    engine.nudgeNote(DrumVoice::kick, 4, 1);
    engine.changeNoteVoice(DrumVoice::kick, 4, -1);
    engine.deleteNote(DrumVoice::kick, 4);
    EXPECT_TRUE(engine.hitEdits().empty());
    EXPECT_EQ(autoSaves, 1);  // a deletion always saves
}

// An edit belongs to the note it was made on, at every Quant, Max and Time: it is made on the
// note's presses, not on whatever note a step number names on another grid.
TEST_F(NoteEditing, EditsFollowTheirNotesAcrossGrids) {
    // Nine quarter taps: 32 sixteenth steps, 16 eighth steps.
    load({hit(DrumVoice::kick, 0.0), hit(DrumVoice::kick, 2.0), hit(DrumVoice::kick, 4.0), hit(DrumVoice::kick, 6.0),
          hit(DrumVoice::snare, 1.0), hit(DrumVoice::snare, 3.0), hit(DrumVoice::openHiHat, 1.5),
          hit(DrumVoice::closedHiHat, 3.5), hit(DrumVoice::closedHiHat, 5.5)},
         {0, 1, 2, 3, 4, 5, 6, 7, 8});
    const auto quantise = [&](NoteValue resolution) {
        InterpretationConfig config = engine.config();
        config.quantizeResolution = resolution;
        engine.setConfig(config);
    };
    engine.nudgeNote(DrumVoice::snare, 4, +1);
    engine.changeNoteVoice(DrumVoice::kick, 8, -1);  // to the floor tom
    engine.deleteNote(DrumVoice::openHiHat, 6);
    const std::vector<std::string> edited{"kick_0",  "snare_5",        "floorTom_8",     "snare_12",
                                          "closedHiHat_14", "kick_16", "closedHiHat_22", "kick_24"};
    EXPECT_EQ(grid(), edited);

    // The moved snare lands half an eighth late, rounded to the next eighth; the kick on beat 3
    // is the floor tom, not the one on beat 5; the deleted hi-hat stays deleted.
    quantise(NoteValue::eighth);
    EXPECT_EQ(grid(), (std::vector<std::string>{"kick_0", "snare_3", "floorTom_4", "snare_6", "closedHiHat_7", "kick_8",
                                                "closedHiHat_11", "kick_12"}));
    engine.deleteNote(DrumVoice::closedHiHat, 7);
    quantise(NoteValue::sixteenth);
    std::vector<std::string> withoutHiHat = edited;
    std::erase(withoutHiHat, "closedHiHat_14");
    EXPECT_EQ(grid(), withoutHiHat);

    // Round trips through other settings show exactly the edited grid again.
    const auto before = engine.gridNotes();
    for (const NoteValue resolution : {NoteValue::eighth, NoteValue::tripletEighth, NoteValue::quarter}) {
        quantise(resolution);
        quantise(NoteValue::sixteenth);
        EXPECT_EQ(engine.gridNotes(), before) << rawValue(resolution);
    }
    InterpretationConfig other = engine.config();
    other.maxGranularity = NoteValue::eighth;
    other.timeSignature = {6, 8};
    engine.setConfig(other);
    EXPECT_EQ(engine.gridNotes(), before);
}

// Where a coarser grid merges an edited note with a neighbour, the edit holds for the merged
// note; an edit made on a merged note holds for each of the notes it merged.
TEST_F(NoteEditing, MergedNotesTakeTheEditsOfTheirParts) {
    load({hit(DrumVoice::closedHiHat, 1.25), hit(DrumVoice::closedHiHat, 1.5), hit(DrumVoice::ride, 2.75),
          hit(DrumVoice::ride, 3.0)});
    const auto quantise = [&](NoteValue resolution) {
        InterpretationConfig config = engine.config();
        config.quantizeResolution = resolution;
        engine.setConfig(config);
    };
    engine.changeNoteVoice(DrumVoice::closedHiHat, 6, -1);  // the second hi-hat becomes open
    quantise(NoteValue::eighth);
    // Steps 5 and 6 merge into eighth 3 (2.5 rounds up): the merged note takes the new voice.
    EXPECT_EQ(grid(), (std::vector<std::string>{"openHiHat_3", "ride_6"}));
    engine.deleteNote(DrumVoice::ride, 6);  // both rides (sixteenth 11 and 12)
    quantise(NoteValue::sixteenth);
    EXPECT_EQ(grid(), (std::vector<std::string>{"closedHiHat_5", "openHiHat_6"}));
}

TEST_F(NoteEditing, EditingScenarioAutoSaveCounts) {
    // One saved pattern, edited the way a user does: each line's expected number of saves.
    load({hit(DrumVoice::kick, 0.0), hit(DrumVoice::snare, 1.0), hit(DrumVoice::closedHiHat, 1.5)});
    struct Step {
        const char* what;
        std::function<void()> action;
        int saves;
    };
    const Step steps[] = {
        {"nudge right", [&] { engine.nudgeNote(DrumVoice::snare, 4, +1); }, 1},
        {"nudge past the start", [&] { engine.nudgeNote(DrumVoice::kick, 0, -1); }, 0},
        {"voice up", [&] { engine.changeNoteVoice(DrumVoice::closedHiHat, 6, -1); }, 1},
        {"voice above the top", [&] { engine.changeNoteVoice(DrumVoice::crash, 0, -1); }, 0},
        {"delete", [&] { engine.deleteNote(DrumVoice::kick, 0); }, 1},
        {"remove an unknown directive", [&] { engine.removeRenderingDirective(Uuid::random()); }, 1},
        {"change the settings", [&] { engine.setConfig(InterpretationConfig{}); }, 0},
        {"change the mode", [&] { engine.setRecordingMode(RecordingMode::replace); }, 0},
        {"record a kept pass", [&] { testing::recordPass(engine, {{"z", 2.0}}); }, 1},
        {"record a dropped pass", [&] { engine.clear(); testing::recordPass(engine, {{"z", 2.0}}); }, 0},
    };
    for (const auto& step : steps) {
        const int before = autoSaves;
        step.action();
        EXPECT_EQ(autoSaves - before, step.saves) << step.what;
    }
}

TEST_F(NoteEditing, AutoSaveNeedsBothAPatternAndACallback) {
    load({hit(DrumVoice::kick, 1.0)});
    engine.setEditingPatternID(std::nullopt);
    engine.deleteNote(DrumVoice::kick, 4);
    EXPECT_EQ(autoSaves, 0);
    engine.setEditingPatternID(Uuid::random());
    engine.setOnAutoSave({});
    engine.deleteNote(DrumVoice::kick, 4);
    EXPECT_EQ(autoSaves, 0);
}

}  // namespace
}  // namespace ostinel
