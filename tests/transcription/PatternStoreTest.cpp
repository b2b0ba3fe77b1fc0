/*
 * Exercises PatternStore, which keeps patterns in memory and in a patterns.json inside its folder.
 * Created patterns, tags, updates from a TranscriptionEngine and deletions are checked by opening
 * a second store on the same folder, which sees only what was written. The tests cover which calls
 * write and which leave the file alone, auto-save wired through the engine's callback, and the
 * engine's unsaved-work flag. They also cover reading a file that has no press-keyed hit edits,
 * moving unreadable files aside, and patterns that stay marked unsaved while saving fails.
 */
#include "transcription/PatternStore.h"

#include "transcription/PatternJson.h"
#include "transcription/TranscriptionEngine.h"

#include "TranscriptionFixtures.h"

#include "platform/AppPaths.h"

#include <QDir>
#include <QPointer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <limits>

namespace ostinel {
namespace {

// Returns an empty array when the file cannot be opened.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Matches aside copies whether they are files or folders, since a folder standing in the file's
// place is moved aside as a folder.
QStringList asideFiles(const QString& directory) {
    return QDir(directory).entryList({"patterns.unreadable-*.json"}, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
}

class PatternStoreTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    // A nested path that the store must create itself.
    QString folder = root.filePath("Ostinel/patterns");
    Uuid song = Uuid::random();
    Uuid otherSong = Uuid::random();

    /// An engine of `songID` holding one recorded pass with a kick and a snare, and an edit.
    std::unique_ptr<TranscriptionEngine> engineWithPass(const Uuid& songID) {
        auto engine = std::make_unique<TranscriptionEngine>(Uuid::random(), songID);
        testing::recordPass(*engine, {{"j", 0.0}, {"z", 0.0}, {"j", 0.5}, {"x", 0.25}, {"j", 1.0}});
        // The nudge gives every pattern made from this engine a non-empty edit state.
        engine->nudgeNote(DrumVoice::snare, 2, 1);
        return engine;
    }
};

TEST_F(PatternStoreTest, FirstStartMakesTheFolderButNoFile) {
    PatternStore store(folder);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_FALSE(QFileInfo::exists(store.fileName()));
    EXPECT_TRUE(store.patterns().empty());
    store.deletePattern(Uuid::random());  // deleting nothing still writes the (empty) list
    EXPECT_EQ(readFile(store.fileName()), "[]");
}

TEST_F(PatternStoreTest, ApplicationStoreLivesInThePatternsFolder) {
    // The default constructor uses the application's patterns folder and creates it.
    PatternStore store;
    EXPECT_EQ(store.saveDirectory(), AppPaths::patternsDirectory());
    EXPECT_TRUE(QFileInfo(AppPaths::patternsDirectory()).isDir());
}

TEST_F(PatternStoreTest, OperationsAreSeenByASecondStoreOnTheSameFolder) {
    PatternStore store(folder);
    QSignalSpy changes(&store, &PatternStore::patternsChanged);
    auto engine = engineWithPass(song);
    const Pattern first = store.createPattern(*engine, "Groove", song);
    const Pattern second = store.createPattern(*engine, "", otherSong);
    const Pattern third = store.createPattern(*engine, "Fill", song);
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(second.name, "");
    EXPECT_EQ(first.editState, engine->editState());
    EXPECT_EQ(first.passes, engine->passes());
    // At least one change signal per created pattern; more are allowed.
    EXPECT_GE(changes.count(), 3);

    // Tags: sorted by time, equal times in insertion order.
    const auto late = store.addTag(first.id, 12.0, std::nullopt, std::nullopt);
    const auto early = store.addTag(first.id, 3.0, 4.5, QStringLiteral("Intro"));
    const auto middle = store.addTag(first.id, 7.5, std::nullopt, std::nullopt);
    const auto middle2 = store.addTag(first.id, 7.5, std::nullopt, QStringLiteral("again"));
    ASSERT_TRUE(late && early && middle && middle2);
    // A tag on an unknown pattern is refused with an empty result.
    EXPECT_FALSE(store.addTag(Uuid::random(), 1.0, std::nullopt, std::nullopt));

    // Moving early to 20.0 and clearing its label, then removing middle, leaves 7.5 (middle2),
    // 12.0 (late) and 20.0 (early).
    PatternTag renamed = *early;
    renamed.label.reset();
    renamed.timestamp = 20.0;
    store.updateTag(first.id, renamed);
    store.removeTag(first.id, middle->id);

    // Update from an engine of the pattern's song, after more edits.
    engine->deleteNote(DrumVoice::kick, 0);
    // The engine belongs to the pattern's song, so the update is taken.
    store.updatePattern(first.id, *engine);
    store.deletePattern(third.id);

    PatternStore reader(folder);
    // The reader sees only the file, so this equality proves every change was written.
    ASSERT_EQ(reader.patterns(), store.patterns());
    ASSERT_EQ(reader.patterns().size(), 2u);
    const Pattern& saved = reader.patterns()[0];
    EXPECT_EQ(saved.id, first.id);
    EXPECT_EQ(saved.name, "Groove");
    EXPECT_EQ(saved.createdAt, first.createdAt);
    EXPECT_EQ(saved.editState.deletedNotes.size(), 1u);
    std::vector<double> times;
    for (const auto& tag : saved.tags) times.push_back(tag.timestamp);
    EXPECT_EQ(times, (std::vector<double>{7.5, 12.0, 20.0}));
    EXPECT_EQ(saved.tags[0].id, middle2->id);
    EXPECT_FALSE(saved.tags[2].label);
    EXPECT_EQ(readFile(store.fileName()).count("\"label\""), 1);  // only "again" has one
    EXPECT_EQ(reader.patternsForSong(song).size(), 1u);
    EXPECT_EQ(reader.patternsForSong(otherSong)[0].id, second.id);

    // Removes first; third is already gone and second belongs to the other song.
    reader.deletePatternsOfSong(song);
    PatternStore third_reader(folder);
    ASSERT_EQ(third_reader.patterns().size(), 1u);
    EXPECT_EQ(third_reader.patterns()[0].id, second.id);
}

TEST_F(PatternStoreTest, UpdatesThatDoNotApplyLeaveTheFileAlone) {
    PatternStore store(folder);
    auto engine = engineWithPass(song);
    const Pattern pattern = store.createPattern(*engine, "Groove", song);
    store.addTag(pattern.id, 1.0, std::nullopt, std::nullopt);
    const QByteArray before = readFile(store.fileName());
    QFile::remove(store.fileName());  // any write would bring it back

    // Each call below is refused: an engine of another song, an engine with no song, unknown
    // pattern ids, and an updateTag whose tag id is not on the pattern.
    auto stranger = engineWithPass(otherSong);
    stranger->deleteNote(DrumVoice::kick, 0);
    store.updatePattern(pattern.id, *stranger);
    TranscriptionEngine songless(Uuid::random());
    store.updatePattern(pattern.id, songless);
    store.updatePattern(Uuid::random(), *engine);
    store.addTag(Uuid::random(), 2.0, std::nullopt, std::nullopt);
    store.removeTag(Uuid::random(), Uuid::random());
    store.updateTag(pattern.id, PatternTag{Uuid::random(), 5.0, std::nullopt, std::nullopt});
    // No refusal wrote anything, and the in-memory edit state still matches the engine that made
    // the pattern.
    EXPECT_FALSE(QFileInfo::exists(store.fileName()));
    EXPECT_EQ(store.patterns()[0].editState, engine->editState());

    store.removeTag(pattern.id, Uuid::random());  // a known pattern: rewritten, unchanged
    EXPECT_EQ(readFile(store.fileName()), before);
}

TEST_F(PatternStoreTest, AutoSaveWritesEveryEditOfTheOpenedPattern) {
    PatternStore store(folder);
    auto engine = engineWithPass(song);
    const Pattern pattern = store.createPattern(*engine, "Groove", song);
    // Linking the engine to the pattern id is what makes its edits belong to this pattern.
    engine->setEditingPatternID(pattern.id);
    // QPointer becomes null if the store is destroyed, so a late callback does nothing instead of
    // touching a dead store.
    QPointer<PatternStore> weakStore(&store);
    TranscriptionEngine* raw = engine.get();
    // The engine calls this after each edit, and it writes at once; the fresh stores below read
    // that file.
    engine->setOnAutoSave([weakStore, raw, id = pattern.id] {
        if (weakStore) weakStore->updatePattern(id, *raw);
    });
    engine->nudgeNote(DrumVoice::kick, 0, 3);
    EXPECT_EQ(PatternStore(folder).patterns()[0].editState.nudges.at({DrumVoice::kick, 0}), 3);
    testing::recordPass(*engine, {{"d", 0.75}});
    EXPECT_EQ(PatternStore(folder).patterns()[0].passes.size(), 2u);

    // A take undone leaves the file, and a take redone comes back to it, exactly.
    const auto withTake = engine->passes();
    engine->undo();
    EXPECT_EQ(PatternStore(folder).patterns()[0].passes, std::vector<TranscriptionPass>{withTake.front()});
    EXPECT_EQ(PatternStore(folder).patterns()[0].editState, engine->editState());
    // After undo the file again matches the engine, so nothing counts as unsaved.
    EXPECT_FALSE(engine->hasUnsavedWork());
    engine->redo();
    EXPECT_EQ(PatternStore(folder).patterns()[0].passes, withTake);
    EXPECT_FALSE(engine->hasUnsavedWork());
    // A Replace take goes with the older hits it replaced and their edits.
    engine->deleteNote(DrumVoice::snare, 3);  // where the nudge put it
    ASSERT_FALSE(engine->hitEdits().deleted.empty());
    const Pattern beforeReplace = PatternStore(folder).patterns()[0];
    // In replace mode the new take drops the older hits and their edits, including the deletion
    // just made; undo must restore both the passes and the edit state in the file.
    engine->setRecordingMode(RecordingMode::replace);
    testing::recordPass(*engine, {{"x", 0.75}});
    ASSERT_NE(PatternStore(folder).patterns()[0].passes, beforeReplace.passes);
    engine->undo();
    EXPECT_EQ(PatternStore(folder).patterns()[0].passes, beforeReplace.passes);
    EXPECT_EQ(PatternStore(folder).patterns()[0].editState, beforeReplace.editState);
}

// An engine holds unsaved work exactly while it holds something that no saved pattern holds: a
// change to what a pattern stores makes it unsaved until the store has copied it.
TEST_F(PatternStoreTest, AnEngineHoldsUnsavedWorkUntilAPatternHoldsIt) {
    PatternStore store(folder);
    TranscriptionEngine empty(Uuid::random(), song);
    EXPECT_FALSE(empty.hasUnsavedWork());
    auto recorded = engineWithPass(song);
    EXPECT_TRUE(recorded->hasUnsavedWork());
    store.createPattern(*recorded, "Groove", song);
    EXPECT_FALSE(recorded->hasUnsavedWork());

    // Changes only quantizeResolution, which is part of what a pattern stores.
    const auto otherQuantisation = [](TranscriptionEngine& e) {
        InterpretationConfig config = e.config();
        config.quantizeResolution = NoteValue::eighth;
        e.setConfig(config);
    };
    // Each change is applied to an engine freshly loaded from a new pattern; unsaved is expected
    // only when stored content differs, so a repeated config, a refused nudge, removing no
    // directive, the recording mode and a selection all leave it saved.
    const struct {
        const char* what;
        std::function<void(TranscriptionEngine&)> change;
        bool unsaved;
    } cases[] = {
        {"a kept pass",
         [](TranscriptionEngine& e) { testing::recordPass(e, {{"j", 0.0}, {"z", 0.25}, {"j", 0.5}}); },
         true},
        {"a nudge", [](TranscriptionEngine& e) { e.nudgeNote(DrumVoice::kick, 0, 1); }, true},
        {"a new voice", [](TranscriptionEngine& e) { e.changeNoteVoice(DrumVoice::kick, 0, -1); }, true},
        {"a deleted note", [](TranscriptionEngine& e) { e.deleteNote(DrumVoice::kick, 0); }, true},
        {"another quantisation", otherQuantisation, true},
        {"a clear", [](TranscriptionEngine& e) { e.clear(); }, true},
        {"the same settings written again", [](TranscriptionEngine& e) { e.setConfig(e.config()); }, false},
        {"settings changed and set back",
         [&](TranscriptionEngine& e) {
             // Several fields change and are then restored, so unsaved work is judged by content,
             // not by whether setConfig ran.
             const InterpretationConfig before = e.config();
             otherQuantisation(e);
             InterpretationConfig config = e.config();
             config.maxGranularity = NoteValue::eighth;
             config.timeSignature = {3, 4};
             e.setConfig(config);
             e.setConfig(before);
         },
         false},
        {"a refused nudge", [](TranscriptionEngine& e) { e.nudgeNote(DrumVoice::kick, 0, -1); }, false},
        {"removing no directive", [](TranscriptionEngine& e) { e.removeRenderingDirective(Uuid::random()); }, false},
        {"the recording mode", [](TranscriptionEngine& e) { e.setRecordingMode(RecordingMode::replace); }, false},
        {"a selection", [](TranscriptionEngine& e) { e.setSelectedNote(NoteIdentifier{DrumVoice::kick, 0}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pattern per case, named after the case, so the cases share no edits.
        const Pattern pattern = store.createPattern(*recorded, c.what, song);
        TranscriptionEngine engine(Uuid::random(), song);
        engine.loadPattern(pattern);
        ASSERT_FALSE(engine.hasUnsavedWork());
        c.change(engine);
        EXPECT_EQ(engine.hasUnsavedWork(), c.unsaved);
        // Copying the engine into its pattern clears the flag in every case.
        store.updatePattern(pattern.id, engine);
        EXPECT_FALSE(engine.hasUnsavedWork());
        // Unlinked from its pattern, it still holds nothing new; once the pattern is gone it does.
        engine.setEditingPatternID(std::nullopt);
        EXPECT_FALSE(engine.hasUnsavedWork());
        // With the saved pattern forgotten, only an engine that holds passes has unsaved work;
        // after the clear case it holds none.
        engine.forgetSavedPattern(pattern.id);
        EXPECT_EQ(engine.hasUnsavedWork(), !engine.passes().empty());
    }
}

// A patterns.json as the tool wrote it before edits were kept on the presses: quarter taps at
// Eighth (8 steps), a kick on 0 and 4, snares on 2 and 6 and a hi-hat on 3; the hi-hat deleted,
// the second snare moved to 7 and the second kick re-voiced to the floor tom, all keyed by
// steps of that Eighth grid.
constexpr char patternsWrittenBeforeHitEdits[] =
    R"([{"id":"5B0D3C1E-7A44-4F0B-9D1A-2E6C8F3B7A10","songID":"0E7A2F4C-1B3D-4C5E-8F60-7A8B9C0D1E2F",)"
    R"("name":"Verse groove","createdAt":787000000.5,"passes":[{"id":"9C8B7A60-5D4E-4F3A-8B2C-1D0E9F8A7B6C",)"
    R"("recordedAt":786999990.25,"tapEvents":[100,100.5,101,101.5,102],"instrumentEvents":[)"
    R"({"timestamp":100,"voice":"kick"},{"timestamp":100.5,"voice":"snare"},{"timestamp":100.75,"voice":"closedHiHat"},)"
    R"({"timestamp":101,"voice":"kick"},{"timestamp":101.5,"voice":"snare"}]}],"interpretationConfig":)"
    R"({"tapSubdivision":"quarter","quantizeResolution":"eighth","maxGranularity":"sixteenth","timeSignature":)"
    R"({"beatsPerBar":4,"beatValue":4},"swing":0},"renderingDirectives":[],"editState":{"deletedNotes":)"
    R"([{"voice":"closedHiHat","gridPosition":3}],"nudges":[{"noteIdentifier":{"voice":"snare","gridPosition":6},)"
    R"("newPosition":7}],"voiceNudges":[{"noteIdentifier":{"voice":"kick","gridPosition":4},"newVoice":"floorTom"}]},)"
    R"("tags":[]}])";

// Collects the ids of the engine's grid notes, in the form voice_step and in the engine's order.
std::vector<std::string> noteIDs(const TranscriptionEngine& engine) {
    std::vector<std::string> ids;
    for (const auto& note : engine.gridNotes()) ids.push_back(note.id());
    return ids;
}

TEST_F(PatternStoreTest, EditsOfAnOlderFileAreReadOnItsOwnGridAndKeptOnTheirNotes) {
    // The fixture is exactly what the writer makes of such a pattern.
    ASSERT_EQ(encodePatternsFile(decodePatternsFile(patternsWrittenBeforeHitEdits)),
              std::string(patternsWrittenBeforeHitEdits));
    ASSERT_TRUE(QDir().mkpath(folder));
    writeFile(folder + "/patterns.json", QByteArray(patternsWrittenBeforeHitEdits));
    PatternStore store(folder);
    ASSERT_EQ(store.patterns().size(), 1u);
    const Pattern old = store.patterns()[0];
    // The file has no hitEdits, so the optional is empty after loading.
    EXPECT_FALSE(old.editState.hits);

    TranscriptionEngine engine(Uuid::random(), old.songID);
    engine.loadPattern(old);
    // A freshly loaded stored pattern starts with nothing unsaved.
    EXPECT_FALSE(engine.hasUnsavedWork());
    // The hi-hat on step 3 is deleted, the snare on 6 shows on 7, and the kick on 4 shows as
    // floorTom_4.
    const std::vector<std::string> atEighth{"kick_0", "snare_2", "floorTom_4", "snare_7"};
    EXPECT_EQ(noteIDs(engine), atEighth);
    EXPECT_EQ(engine.editState().deletedNotes, old.editState.deletedNotes);
    EXPECT_EQ(engine.editState().nudges, old.editState.nudges);
    EXPECT_EQ(engine.editState().voiceNudges, old.editState.voiceNudges);

    // At Sixteenth the same notes carry the same edits.
    InterpretationConfig config = engine.config();
    config.quantizeResolution = NoteValue::sixteenth;
    engine.setConfig(config);
    // At sixteenth every step doubles, 2→4, 4→8 and the moved snare 7→14, so the edits follow
    // their notes.
    EXPECT_EQ(noteIDs(engine), (std::vector<std::string>{"kick_0", "snare_4", "floorTom_8", "snare_14"}));

    // Saved at Sixteenth, the pattern keeps its edits on the presses as well as on that grid's steps.
    engine.nudgeNote(DrumVoice::kick, 0, 1);
    // The save writes the edits keyed by presses as well as by sixteenth steps, so the snare nudge
    // is now stored as 12 → 14.
    store.updatePattern(old.id, engine);
    const Pattern saved = PatternStore(folder).patterns()[0];
    ASSERT_TRUE(saved.editState.hits);
    EXPECT_EQ(saved.editState.nudges.at({DrumVoice::snare, 12}), 14);
    TranscriptionEngine reopened(Uuid::random(), old.songID);
    reopened.loadPattern(saved);
    EXPECT_EQ(noteIDs(reopened), (std::vector<std::string>{"kick_1", "snare_4", "floorTom_8", "snare_14"}));
    config.quantizeResolution = NoteValue::eighth;
    reopened.setConfig(config);
    // Back at eighth, the kick nudged at sixteenth shows as kick_1, and the other notes return to
    // their eighth steps.
    EXPECT_EQ(noteIDs(reopened), (std::vector<std::string>{"kick_1", "snare_2", "floorTom_4", "snare_7"}));
}

TEST_F(PatternStoreTest, UnreadableFileIsKeptAsideWhenItIsLoaded) {
    // A valid pattern in the fixture folder; each case below uses its own folder, and at the end
    // this one must be unchanged.
    const Pattern valid = [&] {
        PatternStore store(folder);
        return store.createPattern(*engineWithPass(song), "Groove", song);
    }();
    const QByteArray good = readFile(QDir(folder).filePath("patterns.json"));
    // Valid JSON with a required key removed, so the failure happens in decoding, not in parsing.
    OrderedJson noCreatedAt = OrderedJson::parse(good.toStdString());
    noCreatedAt[0].erase("createdAt");
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"invalid JSON", "[{\"id\": "},
        {"a pattern without createdAt", QByteArray::fromStdString(noCreatedAt.dump())},
        {"not an array", "{\"patterns\": []}"},
        {"binary junk", QByteArray("\x00\x01\xfe\xff", 4)},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const QString path = dir.filePath("patterns.json");
        writeFile(path, c.bytes);
        ::testing::internal::CaptureStdout();
        PatternStore store(dir.path());
        std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(output.rfind("Failed to load patterns: ", 0), 0u) << c.what << ": " << output;
        EXPECT_TRUE(store.patterns().empty()) << c.what;
        // Moved aside as it was loaded, before any save, and told where.
        QStringList aside = asideFiles(dir.path());
        ASSERT_EQ(aside.size(), 1) << c.what;
        EXPECT_EQ(readFile(dir.filePath(aside[0])), c.bytes) << c.what;
        // The unreadable file is moved, not copied.
        EXPECT_FALSE(QFileInfo::exists(path)) << c.what;
        const QString notice = "Moved the unreadable patterns file aside to: " + dir.filePath(aside[0]);
        EXPECT_NE(output.find(notice.toStdString()), std::string::npos) << output;
        EXPECT_EQ(store.fileNotices(), QStringList{notice}) << c.what;

        ::testing::internal::CaptureStdout();
        store.createPattern(*engineWithPass(song), "New", song);
        store.createPattern(*engineWithPass(song), "Newer", song);
        output = ::testing::internal::GetCapturedStdout();
        // Later saves write a new patterns.json and never move anything again, so the aside copy
        // keeps the unreadable bytes.
        EXPECT_EQ(asideFiles(dir.path()), aside) << c.what;  // moved once only
        EXPECT_EQ(readFile(dir.filePath(aside[0])), c.bytes) << c.what;
        // The new file holds only the two patterns made after the load.
        EXPECT_EQ(PatternStore(dir.path()).patterns().size(), 2u) << c.what;
    }
    EXPECT_EQ(PatternStore(folder).patterns()[0], valid);
}

TEST_F(PatternStoreTest, AnUnreadableFileSurvivesWhetherOrNotItCanBeMoved) {
    // A folder in the file's place cannot be read. With the patterns folder read-only it cannot
    // be moved either (unless the tests run as root), and saving must then give up rather than
    // replace it; either way its contents survive.
    QDir().mkpath(folder + "/patterns.json");
    // A folder with content takes the file's place; it cannot be read as patterns, and its
    // contents show whether anything was lost.
    writeFile(folder + "/patterns.json/keep", "precious");
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    // Probes whether the read-only permission takes effect, since for root the folder stays
    // writable.
    const bool folderIsWritable = QFile(folder + "/probe").open(QIODevice::WriteOnly);
    QFile::remove(folder + "/probe");
    ::testing::internal::CaptureStdout();
    PatternStore store(folder);
    store.createPattern(*engineWithPass(song), "Groove", song);
    const std::string output = ::testing::internal::GetCapturedStdout();
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_NE(output.find("Failed to load patterns: "), std::string::npos) << output;
    if (folderIsWritable) {
        // Writable: the folder was moved aside whole with its contents, and the new pattern was
        // saved.
        const QStringList aside = asideFiles(folder);
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(readFile(folder + "/" + aside[0] + "/keep"), "precious");
        EXPECT_EQ(store.patterns().size(), 1u);
    } else {
        // Not writable: the move fails and saving gives up rather than replace the folder, so the
        // pattern lives only in memory.
        EXPECT_NE(output.find("could not be moved aside"), std::string::npos) << output;
        EXPECT_NE(output.find("Failed to save patterns: "), std::string::npos) << output;
        EXPECT_EQ(readFile(folder + "/patterns.json/keep"), "precious");
        ASSERT_EQ(store.patterns().size(), 1u);  // listed, but not written
        EXPECT_TRUE(store.isUnsaved(store.patterns()[0].id));
    }
}

// A pattern made or changed while saving fails is kept in the list and marked unsaved; the next
// save that works (a later change, or a retry) writes it and it is unsaved no longer.
TEST_F(PatternStoreTest, AFailedSaveKeepsTheNewPatternAsUnsavedAndTheNextSaveWritesIt) {
    PatternStore store(folder);
    const Pattern kept = store.createPattern(*engineWithPass(song), "Kept", song);
    const Pattern other = store.createPattern(*engineWithPass(song), "Other", song);
    ASSERT_TRUE(store.contains(kept.id));
    EXPECT_FALSE(store.isUnsaved(kept.id));
    QSignalSpy failures(&store, &PatternStore::saveFailureChanged);
    QSignalSpy changes(&store, &PatternStore::patternsChanged);

    // A folder in the file's place: no save can replace it (also for root).
    const QString parked = store.fileName() + ".parked";
    // Parking the file keeps its bytes, so they can be put back for the retry.
    ASSERT_TRUE(QFile::rename(store.fileName(), parked));
    ASSERT_TRUE(QDir().mkpath(store.fileName()));
    ::testing::internal::CaptureStdout();
    const auto engine = engineWithPass(song);
    // Both of these saves fail: the new pattern and the tagged one are marked unsaved, while the
    // untouched other is not.
    const Pattern fresh = store.createPattern(*engine, "FullPat", song);
    store.addTag(kept.id, 3.0, std::nullopt, QStringLiteral("Verse"));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(store.contains(fresh.id));
    EXPECT_EQ(store.patternsForSong(song).size(), 3u);
    EXPECT_TRUE(store.isUnsaved(fresh.id));
    EXPECT_TRUE(store.isUnsaved(kept.id));
    EXPECT_FALSE(store.isUnsaved(other.id));
    EXPECT_EQ(engine->savedPatternID(), fresh.id) << "the work is the pattern's now, not a second copy";
    EXPECT_EQ(store.pattern(kept.id)->tags.size(), 1u);  // kept in memory
    EXPECT_TRUE(store.hasUnsavedChanges());
    EXPECT_EQ(failures.size(), 1) << "the same failure is reported once";
    // retrySave returns false while the folder still blocks the file.
    EXPECT_FALSE(store.retrySave());

    ASSERT_TRUE(QDir(store.fileName()).removeRecursively());
    ASSERT_TRUE(QFile::rename(parked, store.fileName()));
    changes.clear();
    // With the file back, the retry writes all three patterns, clears every mark and emits
    // saveFailureChanged again, now for the cleared failure.
    EXPECT_TRUE(store.retrySave());
    EXPECT_FALSE(store.hasUnsavedChanges());
    EXPECT_FALSE(store.isUnsaved(fresh.id));
    EXPECT_FALSE(store.isUnsaved(kept.id));
    EXPECT_GE(changes.size(), 1) << "the rows lose their mark";
    EXPECT_EQ(failures.size(), 2);
    // A fresh read confirms that the retry wrote both the new pattern and the tag.
    const PatternStore reread(folder);
    ASSERT_EQ(reread.patterns().size(), 3u);
    ASSERT_TRUE(reread.pattern(fresh.id));
    EXPECT_EQ(reread.pattern(fresh.id)->name, "FullPat");
    EXPECT_EQ(reread.pattern(kept.id)->tags.size(), 1u);
}

TEST_F(PatternStoreTest, ANumberThatIsNotFiniteIsRefusedAndTheFileKept) {
    PatternStore store(folder);
    const Pattern pattern = store.createPattern(*engineWithPass(song), "Groove", song);
    const QByteArray before = readFile(store.fileName());
    ::testing::internal::CaptureStdout();
    // NaN cannot be encoded, so the save fails, the file keeps its bytes and the new tag stays in
    // memory only.
    store.addTag(pattern.id, std::numeric_limits<double>::quiet_NaN(), std::nullopt, std::nullopt);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.rfind("Failed to save patterns: ", 0), 0u) << output;
    EXPECT_EQ(readFile(store.fileName()), before);
    EXPECT_EQ(store.patterns()[0].tags.size(), 1u);
}

}  // namespace
}  // namespace ostinel
