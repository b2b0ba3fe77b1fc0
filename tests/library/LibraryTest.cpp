/*
 * Tests Library, which keeps the song list in memory, reads library.json from the app folder when
 * it is constructed and writes the whole list back after each change made through its methods,
 * while setSongs alone writes nothing. The fixture gives every test a clean app folder, seeds the
 * file with encodeSongList, reads it back with decodeSongList to compare disk with memory, and
 * counts songsChanged emissions. Cases cover the load order, adding files by bookmark and the
 * title rules, renames, settings and stem updates, atomic replacement, unreadable files moved
 * aside, failed saves that later succeed, refused non-finite numbers and the PracticeSettings
 * clamps.
 */
#include "LibraryTestSupport.h"

#include "library/Library.h"
#include "library/PracticeSettings.h"
#include "library/StemPaths.h"
#include "platform/Bookmark.h"

#include <QDirIterator>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unistd.h>

using namespace ostinel;
using namespace ostinel::testing;

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// dateAdded may be absent, which makes the load order fall back to lastPlayed for that song.
Song song(const char* title, std::optional<double> dateAdded, double lastPlayed) {
    Song s;
    s.id = QUuid::createUuid();
    s.title = title;
    s.dateAdded = dateAdded ? std::optional<Date>(Date{*dateAdded}) : std::nullopt;
    s.lastPlayed = Date{lastPlayed};
    return s;
}

QStringList titles(const QList<Song>& songs) {
    QStringList out;
    for (const Song& s : songs) out << s.title;
    return out;
}

}  // namespace

class LibraryTest : public CleanAppFolder {
protected:
    QString libraryFile() const { return AppPaths::libraryFile(); }
    // Writes placeholder bytes into the home folder's Music; addSong receives the duration as an
    // argument, so these bytes never need to decode as audio.
    QString audioFile(const QString& name) {
        const QString path = AppPaths::homeDirectory() + "/Music/" + name;
        writeFile(path, "not really audio");
        return path;
    }
    /// A library whose file holds `songs` in that order.
    void writeLibrary(const QList<Song>& songs) { writeFile(libraryFile(), QByteArray::fromStdString(encodeSongList(songs))); }
    QList<Song> songsOnDisk() const { return decodeSongList(readFile(libraryFile()).toStdString()); }
    // Connected after construction, so whatever the constructor emits while loading is never
    // counted in notifications.
    std::unique_ptr<Library> makeLibrary() {
        auto library = std::make_unique<Library>();
        QObject::connect(library.get(), &Library::songsChanged, [this] { ++notifications; });
        return library;
    }
    // songsChanged emissions since the library was made, or since a test last set it back to 0.
    int notifications = 0;
};

TEST_F(LibraryTest, StartsEmptyWithoutAFileAndWritesNothing) {
    std::unique_ptr<Library> library;
    EXPECT_EQ(capturedStdout([&] { library = makeLibrary(); }), "");
    EXPECT_TRUE(library->songs().isEmpty());
    EXPECT_FALSE(library->activeSongID().has_value());
    EXPECT_EQ(library->savePath(), libraryFile());
    EXPECT_TRUE(QFileInfo(AppPaths::appDirectory()).isDir());
    EXPECT_FALSE(QFileInfo::exists(libraryFile()));
}

TEST_F(LibraryTest, LoadsNewestFirstStably) {
    // Keys: dateAdded when present, else lastPlayed. Equal keys keep the file's order.
    writeLibrary({song("old", 100, 900), song("played", std::nullopt, 500), song("tieA", 300, 0),
                  song("new", 400, 0), song("tieB", 300, 1000)});
    // The keys 100, 500, 300, 400 and 300 sort to played (500), new (400), tieA and tieB (both
    // 300, kept in file order) and old (100).
    const auto library = makeLibrary();
    EXPECT_EQ(titles(library->songs()), (QStringList{"played", "new", "tieA", "tieB", "old"}));
}

TEST_F(LibraryTest, AddSongPrintsBookmarksAndKeepsEverySongOfTheSameTitle) {
    const QString file = audioFile("Blue in Green.mp3");
    const Song first = song("Blue in Green", 1, 1);
    Song second = song("Blue in Green", 2, 2);
    // Two songs already carry the title the new file would get, and a third title sits between
    // them in the file.
    writeLibrary({second, song("Other", 0, 0), first});
    const auto library = makeLibrary();
    ASSERT_EQ(library->songs().size(), 3);

    std::optional<QUuid> id;
    // The expected output is three lines; its bookmark size is read back from the added song,
    // whose bookmark is made from the real file.
    const std::string out = capturedStdout([&] { id = library->addSong(file, 337.5); });
    const qsizetype bookmarkSize = library->songs().front().bookmarkData.size();
    EXPECT_EQ(out, "Attempting to add song: " + file.toStdString() + "\nstartAccessing returned: true\n" +
                       "Bookmark created successfully, size: " + std::to_string(bookmarkSize) + "\n");
    EXPECT_EQ(notifications, 1);  // the insertion only

    // Another file's song is never removed: the new one goes first, named after its folder too.
    ASSERT_EQ(library->songs().size(), 4);
    const Song& added = library->songs().front();
    EXPECT_EQ(id, added.id);
    // The new song's title gets its folder, "(Music)", because the plain title is taken; neither
    // older song is renamed or removed.
    EXPECT_EQ(titles(library->songs()), (QStringList{"Blue in Green (Music)", "Blue in Green", "Blue in Green", "Other"}));
    // A new song takes the defaults: speed 1, 120 bpm, four beats a bar, four count-in beats, no
    // loop and no stems.
    EXPECT_EQ(added.duration, 337.5);
    EXPECT_TRUE(added.dateAdded.has_value());
    EXPECT_EQ(added.playbackSpeed, 1.0);
    EXPECT_EQ(added.bpm, 120.0);
    EXPECT_EQ(added.timeSignatureNumerator, 4);
    EXPECT_EQ(added.countInBeats, 4);
    EXPECT_FALSE(added.loopStart.has_value());
    EXPECT_FALSE(added.stemReference.has_value());
    // The stored bookmark resolves back to the file's path, and the list on disk equals the one in
    // memory, so addSong saved.
    const ResolvedBookmark resolved = resolveBookmark(added.bookmarkData);
    EXPECT_EQ(resolved.path, file);
    EXPECT_EQ(resolved.options, 0x1800u);
    EXPECT_EQ(songsOnDisk(), library->songs());
}

TEST_F(LibraryTest, AddSongTitleRules) {
    struct Case { QString fileName; QString title; };
    // Only the last extension is cut from the file name; a name without one, or with nothing but a
    // leading dot, is kept whole.
    const Case cases[] = {
        {"Take Five.mp3", "Take Five"},
        {"live.2019.final.wav", "live.2019.final"},
        {"no extension", "no extension"},
        {".hidden", ".hidden"},
    };
    const auto library = makeLibrary();
    for (const Case& c : cases) {
        capturedStdout([&] { library->addSong(audioFile(c.fileName), 1); });
        EXPECT_EQ(library->songs().front().title, c.title);
    }
    // Titles match by canonical equivalence: a decomposed "é" is the composed one's title, so the
    // second file is told apart by its folder.
    capturedStdout([&] { library->addSong(audioFile(QString::fromUtf8("Caf\u00e9.mp3")), 1); });
    capturedStdout([&] { library->addSong(audioFile(QString::fromUtf8("Cafe\u0301.wav")), 2); });
    // Four titles from the table plus the two café files; the second one, the newest, comes first
    // with duration 2.
    EXPECT_EQ(library->songs().size(), 6);
    EXPECT_EQ(library->songs().front().duration, 2.0);
    EXPECT_EQ(library->songs().front().title, QString::fromUtf8("Cafe\u0301 (Music)"));
}

// A title is one line, whether it comes from a file name, a rename or an older library.json:
// each line break (CR LF as one) and tab becomes a space, nothing else changes.
TEST_F(LibraryTest, TitlesAreOneLine) {
    // A title with a line break stored by an older file is made one line as it loads.
    writeLibrary({song("Stored\nwith a break", 2, 2)});
    const auto library = makeLibrary();
    EXPECT_EQ(library->songs().front().title, "Stored with a break");

    capturedStdout([&] { library->addSong(audioFile("Two\nlines\tand a tab.wav"), 1); });
    EXPECT_EQ(library->songs().front().title, "Two lines and a tab");
    const QUuid id = library->songs().front().id;

    struct Case { QString typed; QString title; };
    // "\r\n" gives one space, and so does a lone "\r"; U+2028, U+2029 and U+0085 count as line
    // breaks too, while runs of ordinary spaces stay exactly as typed.
    const Case cases[] = {
        {"Line one\nLine two", "Line one Line two"},
        {"Tab\tbed", "Tab bed"},
        {"Dos\r\nline\rmac", "Dos line mac"},
        {QString::fromUtf8("Sep\u2028par\u2029next\u0085end"), "Sep par next end"},
        {"  Kept  spaces ", "  Kept  spaces "},
    };
    for (const Case& c : cases) {
        // Each rename succeeds because the only song that could clash is the renamed one itself,
        // and each is written at once.
        EXPECT_TRUE(library->renameSong(id, c.typed));
        EXPECT_EQ(library->songs().front().title, c.title) << c.typed.toStdString();
        EXPECT_EQ(songsOnDisk().front().title, c.title) << c.typed.toStdString();
    }
}

// A song is its file: the same file again gives its song (also when it was renamed, and when the
// file at that path was replaced since); files of one name in other folders each get a song of
// their own, told apart by the folder, then by a number.
TEST_F(LibraryTest, ASongIsItsFile) {
    const QString home = AppPaths::homeDirectory();
    const auto file = [&](const QString& relative) {
        writeFile(home + "/" + relative, "not really audio");
        return home + "/" + relative;
    };
    const auto library = makeLibrary();
    const auto add = [&](const QString& path) {
        std::optional<QUuid> id;
        capturedStdout([&] { id = library->addSong(path, 1); });
        return id;
    };
    const QString original = file("Music/northerners.wav");
    // The first file's song is then renamed, so its original title "northerners" is free again for
    // another file.
    const QUuid first = add(original).value();
    EXPECT_EQ(library->songOfFile(original), first);
    ASSERT_TRUE(library->renameSong(first, "Northerners, live"));

    // Through "..", the same path reaches the same song. In Gigs the plain title is free since the
    // rename; Demos then gets its folder name, and Old/Demos, whose folder name Demos is already
    // used, gets the number 2.
    const struct {
        QString path;
        QString title;  // empty: it is the first song's file
    } cases[] = {
        {original, ""},
        {home + "/Music/../Music/northerners.wav", ""},
        {file("Gigs/northerners.wav"), "northerners"},
        {file("Demos/northerners.wav"), "northerners (Demos)"},
        {file("Old/Demos/northerners.wav"), "northerners (Demos 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const qsizetype before = library->songs().size();
        const std::optional<QUuid> id = add(c.path);
        ASSERT_TRUE(id);
        // An empty expected title marks the first song's file: the same id comes back and nothing
        // is added.
        if (c.title.isEmpty()) {
            EXPECT_EQ(*id, first);
            EXPECT_EQ(library->songs().size(), before);
        } else {
            EXPECT_EQ(library->songs().size(), before + 1);
            EXPECT_EQ(library->songs().front().id, *id);
            EXPECT_EQ(library->songs().front().title, c.title);
            EXPECT_EQ(library->songOfFile(c.path), *id);
        }
    }

    // The file replaced at its path is still that song's.
    QFile::remove(original);
    file("Music/northerners.wav");
    EXPECT_EQ(add(original), first);
    // The first song plus the three from other folders.
    EXPECT_EQ(library->songs().size(), 4);
    EXPECT_EQ(songsOnDisk(), library->songs());
}

TEST_F(LibraryTest, ARenameToATitleInUseIsRefused) {
    const Song a = song("A", 3, 3);
    const Song b = song("B", 2, 2);
    const Song cafe = song("Caf\u00e9", 1, 1);
    writeLibrary({a, b, cafe});
    const auto library = makeLibrary();
    // Kept to show that refused renames leave the file untouched.
    const QByteArray before = readFile(libraryFile());

    EXPECT_FALSE(library->renameSong(a.id, "B"));
    // "Cafe" with a combining accent is canonically equivalent to the stored "Café", so that title
    // counts as in use too.
    EXPECT_FALSE(library->renameSong(a.id, QString::fromUtf8("Cafe\u0301")));
    EXPECT_EQ(titles(library->songs()), (QStringList{"A", "B", QString::fromUtf8("Caf\u00e9")}));
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(readFile(libraryFile()), before);

    // Renaming to its own title is no clash, and the check is case-sensitive: "b" is allowed
    // beside "B".
    EXPECT_TRUE(library->renameSong(a.id, "A"));  // its own title
    EXPECT_TRUE(library->renameSong(a.id, "b"));  // another text
    EXPECT_EQ(titles(songsOnDisk()), (QStringList{"b", "B", QString::fromUtf8("Caf\u00e9")}));
    EXPECT_TRUE(library->isTitleInUse("B"));
    // The id given leaves that song out of the check, as when B is renamed to B.
    EXPECT_FALSE(library->isTitleInUse("B", b.id));
}

TEST_F(LibraryTest, AFailedBookmarkAddsAndWritesNothing) {
    writeLibrary({song("Keep", 1, 1)});
    const QByteArray before = readFile(libraryFile());
    const auto library = makeLibrary();
    const QString missing = AppPaths::homeDirectory() + "/Music/gone.mp3";
    // The file does not exist, so no bookmark can be made for it.
    const std::string out = capturedStdout([&] { library->addSong(missing, 10); });
    // Only the start of the output is fixed; the failure's reason follows it.
    EXPECT_EQ(out.rfind("Attempting to add song: " + missing.toStdString() +
                            "\nstartAccessing returned: false\nFailed to create bookmark: ", 0), 0u) << out;
    EXPECT_EQ(titles(library->songs()), QStringList{"Keep"});
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(readFile(libraryFile()), before);
}

TEST_F(LibraryTest, AnUnreadableFileIsStillImported) {
    // Skipped for root, whose reads are not blocked by file permissions.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const QString file = audioFile("locked.mp3");
    // Owner write only: the file cannot be read and startAccessing reports false, yet the bookmark
    // is made and the song added.
    QFile::setPermissions(file, QFileDevice::WriteOwner);
    const auto library = makeLibrary();
    const std::string out = capturedStdout([&] { library->addSong(file, 1); });
    EXPECT_NE(out.find("startAccessing returned: false\nBookmark created successfully"), std::string::npos) << out;
    EXPECT_EQ(library->songs().size(), 1);
}

// The seeded song starts with a loop of 1..2 and 120 changed to 100 bpm, so each case shows which
// fields an update leaves alone.
TEST_F(LibraryTest, SettingsUpdates) {
    Song start = song("S", 10, 10);
    start.loopStart = 1;
    start.loopEnd = 2;
    start.bpm = 100;
    writeLibrary({start, song("Later", 5, 50)});
    const auto library = makeLibrary();
    const QUuid id = start.id;

    struct Case {
        const char* what;
        std::function<void(Library&)> update;
        std::function<void(const Song&)> check;
    };
    // Arguments: id, speed, loop, bpm, offset, numerator, metronome, count-in and count-in beats.
    // Speed and loop are always applied, an absent loop clearing both ends; the others only when
    // set.
    const Case cases[] = {
        {"speed and loop always written",
         [&](Library& l) { l.updateSongSettings(id, 0.5, LoopRegion{3, 4}, {}, {}, {}, {}, {}, {}); },
         [](const Song& s) {
             EXPECT_EQ(s.playbackSpeed, 0.5);
             EXPECT_EQ(s.loopStart, 3.0);
             EXPECT_EQ(s.loopEnd, 4.0);
             EXPECT_EQ(s.bpm, 100.0);  // absent: left as it was
             EXPECT_EQ(s.timeSignatureNumerator, 4);
         }},
        {"no loop clears both",
         [&](Library& l) { l.updateSongSettings(id, 1.0, {}, 132.0, 0.25, {}, {}, {}, {}); },
         [](const Song& s) {
             EXPECT_FALSE(s.loopStart.has_value());
             EXPECT_FALSE(s.loopEnd.has_value());
             EXPECT_EQ(s.bpm, 132.0);
             EXPECT_EQ(s.beatOffset, 0.25);
         }},
        {"the rest when given",
         [&](Library& l) { l.updateSongSettings(id, 1.0, {}, {}, {}, 7, true, true, 2); },
         [](const Song& s) {
             EXPECT_EQ(s.timeSignatureNumerator, 7);
             EXPECT_TRUE(s.isMetronomeEnabled);
             EXPECT_TRUE(s.isCountInEnabled);
             EXPECT_EQ(s.countInBeats, 2);
         }},
    };
    for (const Case& c : cases) {
        // Taken before the update, so lastPlayed must have moved to this time or later.
        const Date before = Date::now();
        // Reset for each case, so every update must emit songsChanged exactly once, even though it
        // also moves lastPlayed.
        notifications = 0;
        capturedStdout([&] { c.update(*library); });
        const Song& s = library->songs().front();
        EXPECT_EQ(s.id, id) << c.what;  // never re-sorted, though lastPlayed moved
        c.check(s);
        EXPECT_GE(s.lastPlayed, before) << c.what;
        EXPECT_EQ(notifications, 1) << c.what;
        EXPECT_EQ(songsOnDisk(), library->songs()) << c.what;
    }
}

TEST_F(LibraryTest, RenameRemoveAndUnknownIdentifiers) {
    const Song a = song("A", 2, 2);
    const Song b = song("B", 1, 1);
    writeLibrary({a, b});
    const auto library = makeLibrary();
    // The file is removed after loading, so any later write shows up as a new file.
    QFile::remove(libraryFile());

    const QUuid unknown = QUuid::createUuid();
    // Every update for an unknown id is ignored: no file appears and no signal is emitted.
    library->renameSong(unknown, "x");
    library->updateSongSettings(unknown, 2, {}, {}, {}, {}, {}, {}, {});
    library->updateSong(unknown, [](Song& s) { s.bpm = 1; });
    library->updateStemVolume(unknown, "bass", 0.5f);
    library->setActiveStemReference(unknown, reference("htdemucs", "v1", std::nullopt));
    library->removeStemReference(unknown, reference("htdemucs", "v1", std::nullopt));
    EXPECT_FALSE(QFileInfo::exists(libraryFile()));
    EXPECT_EQ(notifications, 0);
    // An unknown song has no saved stem models, not an error.
    EXPECT_TRUE(library->savedStemModels(unknown).empty());

    library->renameSong(a.id, "");  // empty titles are accepted
    EXPECT_EQ(songsOnDisk().front().title, "");
    QFile::remove(libraryFile());
    library->removeSong(unknown);  // still writes
    // removeSong with an unknown id still writes the unchanged list of two songs.
    EXPECT_EQ(songsOnDisk().size(), 2);
    library->removeSong(a.id);
    EXPECT_EQ(titles(songsOnDisk()), QStringList{"B"});
}

TEST_F(LibraryTest, StemVolumesAndSavedModels) {
    Song s = song("S", 1, 1);
    const SongStemReference active =
        reference("htdemucs", "v1", std::nullopt, {{"bass", "a/bass.wav", 1.0f}, {"drums", "a/drums.wav", 1.0f}});
    s.stemReference = active;
    // The history holds references of both models, the active one last.
    s.stemReferenceHistory = std::vector<SongStemReference>{reference("htdemucs_6s", "v1", std::nullopt), active};
    Song bare = song("Bare", 0, 0);
    const auto library = makeLibrary();
    library->setSongs({s, bare});
    EXPECT_FALSE(QFileInfo::exists(libraryFile()));  // assigning the list writes nothing

    // The saved models are the distinct models found in the song's stem references; a song without
    // any has none.
    EXPECT_EQ(library->savedStemModels(s.id),
              (std::set{DemucsStemSeparationModel::htdemucs, DemucsStemSeparationModel::htdemucs6s}));
    EXPECT_TRUE(library->savedStemModels(bare.id).empty());

    struct Case { float volume; float stored; };
    // Volumes are clamped into 0..1 and NaN becomes 0: -0.5 is stored as 0 and 1.7 as 1.
    const Case cases[] = {{0.5f, 0.5f}, {-0.5f, 0.0f}, {1.7f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    for (const Case& c : cases) {
        library->updateStemVolume(s.id, "drums", c.volume);
        const Song& now = library->songs().front();
        // Index 1 is the drums stem of the active reference.
        EXPECT_EQ(now.stemReference->stems[1].volume, c.stored);
        EXPECT_EQ(now.stemReferenceHistory->front(), *now.stemReference);  // moved to the front
        // Moving the active reference to the front adds no copy: two entries remain.
        EXPECT_EQ(now.stemReferenceHistory->size(), 2u);
        EXPECT_EQ(songsOnDisk(), library->songs());
    }
    // A stem name the song lacks, or a song without stems, changes nothing, so no file appears.
    QFile::remove(libraryFile());
    library->updateStemVolume(s.id, "vocals", 0.5f);
    library->updateStemVolume(bare.id, "drums", 0.5f);
    EXPECT_FALSE(QFileInfo::exists(libraryFile()));
}

TEST_F(LibraryTest, StemReferenceOperationsSave) {
    Song s = song("S", 1, 1);
    const auto library = makeLibrary();
    library->setSongs({s});
    const SongStemReference a = reference("htdemucs", "v1", std::nullopt);
    const SongStemReference b = reference("htdemucs_6s", "v1", std::nullopt);
    library->setActiveStemReference(s.id, a);
    library->setActiveStemReference(s.id, b);
    // Candidates run newest first: b, set last, then a.
    EXPECT_EQ(songsOnDisk().front().stemReferenceCandidates(), (std::vector{b, a}));
    library->removeStemReference(s.id, b);
    // Removing the active b makes the remaining a active.
    EXPECT_EQ(songsOnDisk().front().stemReference, a);
    library->removeStemReference(s.id, a);
    // Removing the last reference leaves no history at all rather than an empty one.
    EXPECT_FALSE(songsOnDisk().front().stemReferenceHistory.has_value());
}

TEST_F(LibraryTest, SaveReplacesTheFileAtomically) {
    writeLibrary({song("A", 1, 1)});
    const QByteArray before = readFile(libraryFile());
    // A second name for the old file: rewriting in place would change it too.
    ASSERT_EQ(::link(QFile::encodeName(libraryFile()).constData(),
                     QFile::encodeName(AppPaths::appDirectory() + "/old-link").constData()), 0);
    const auto library = makeLibrary();
    library->renameSong(library->songs().front().id, "B");
    // The second name still holds the old bytes, so the save wrote a new file and put it under the
    // name instead of overwriting the old file's contents.
    EXPECT_EQ(readFile(AppPaths::appDirectory() + "/old-link"), before);
    EXPECT_EQ(titles(songsOnDisk()), QStringList{"B"});
    EXPECT_EQ(QDir(AppPaths::appDirectory()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"library.json", "old-link"}));  // no temporary file left
}

TEST_F(LibraryTest, AFailedSaveKeepsTheChangeInMemory) {
    const auto library = makeLibrary();
    library->setSongs({song("A", 1, 1)});
    ASSERT_TRUE(QDir(AppPaths::appDirectory()).removeRecursively());
    // A plain file stands where the app folder belongs, so no save can create library.json inside
    // it.
    writeFile(AppPaths::appDirectory(), "a file where the folder should be");
    const std::string out = capturedStdout([&] { library->renameSong(library->songs().front().id, "B"); });
    EXPECT_EQ(out.rfind("Failed to save library: ", 0), 0u) << out;
    EXPECT_EQ(library->songs().front().title, "B");
}

// A file that fails to load is kept beside the new one, never overwritten. It is moved aside as
// it is loaded, so the window can tell at start-up where it went, before any save.
TEST_F(LibraryTest, AnUnreadableLibraryIsMovedAsideWhenItIsLoaded) {
    const std::string good = encodeSongList({song("Keep me", 1, 1)});
    struct Case { const char* what; QByteArray bytes; const char* messageFragment; };
    // Each case pairs the file's bytes with a fragment the error message must contain.
    const Case cases[] = {
        {"not JSON", "{{{", "not valid JSON"},
        {"empty", "", "not valid JSON"},
        {"truncated", QByteArray::fromStdString(good.substr(0, good.size() - 3)), "not valid JSON"},
        {"object, not a list", "{}", "Expected an array"},
        {"required key missing", QByteArray::fromStdString(good).replace("\"bpm\":120,", ""), "\"bpm\""},
        {"a field of the wrong type", QByteArray::fromStdString(good).replace("\"bpm\":120", "\"bpm\":\"fast\""),
         "bpm"},
        {"malformed UUID", QByteArray::fromStdString(good).replace("\"id\":\"", "\"id\":\"{"), "UUID"},
        {"malformed base64", QByteArray::fromStdString(good).replace("\"bookmarkData\":\"\"", "\"bookmarkData\":\"@@\""),
         "Base64"},
        {"float where an integer belongs", QByteArray::fromStdString(good).replace("\"countInBeats\":4", "\"countInBeats\":4.5"),
         "countInBeats"},
        {"not UTF-8", "[\"\xff\"]", "not valid JSON"},
    };
    for (const Case& c : cases) {
        // SetUp runs for each case so the folder is clean and exactly one aside file can be found.
        SetUp();
        writeFile(libraryFile(), c.bytes);
        std::unique_ptr<Library> library;
        const std::string loadOut = capturedStdout([&] { library = makeLibrary(); });
        EXPECT_EQ(loadOut.rfind("Failed to load library: ", 0), 0u) << c.what << ": " << loadOut;
        EXPECT_NE(loadOut.find(c.messageFragment), std::string::npos) << c.what << ": " << loadOut;
        EXPECT_TRUE(library->songs().isEmpty()) << c.what;

        // Kept aside byte for byte before anything was saved, and the notice names the new file.
        const QStringList aside = QDir(AppPaths::appDirectory()).entryList({"library.unreadable-*.json"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << c.what;
        const QString asidePath = AppPaths::appDirectory() + "/" + aside.front();
        EXPECT_EQ(readFile(asidePath), c.bytes) << c.what;
        // Moved rather than copied: library.json is gone until the next save.
        EXPECT_FALSE(QFileInfo::exists(libraryFile())) << c.what;
        const QString notice = "Moved the unreadable library file aside to: " + asidePath;
        EXPECT_NE(loadOut.find(notice.toStdString() + "\n"), std::string::npos) << loadOut;
        EXPECT_EQ(library->fileNotices(), QStringList{notice}) << c.what;
        // Moving the file aside is no change to the songs, so nothing waits to be written.
        EXPECT_FALSE(library->hasUnsavedChanges()) << c.what;

        // Later saves write a new file; the kept one is left alone.
        library->addSong(audioFile("New.mp3"), 1);
        EXPECT_EQ(titles(songsOnDisk()), QStringList{"New"}) << c.what;
        library->renameSong(library->songs().front().id, "Renamed");
        // A later save adds no second aside file.
        EXPECT_EQ(QDir(AppPaths::appDirectory()).entryList({"library.unreadable-*.json"}, QDir::Files), aside);
        EXPECT_EQ(readFile(asidePath), c.bytes) << c.what;
    }
}

// A save that fails keeps the change in memory and reports the file once; the next save that
// works writes everything changed meanwhile, and a retry (as at quit) writes it too.
TEST_F(LibraryTest, ChangesMadeWhileSavesFailAreWrittenByTheNextSaveThatWorks) {
    writeLibrary({song("A", 2, 2), song("B", 1, 1)});
    std::unique_ptr<Library> library = makeLibrary();
    QSignalSpy failures(library.get(), &Library::saveFailureChanged);
    const QUuid a = library->songs()[0].id;
    const QUuid b = library->songs()[1].id;
    const QByteArray before = readFile(libraryFile());

    // A folder in the file's place: no save can replace it (also for root).
    const QString parked = libraryFile() + ".parked";
    ASSERT_TRUE(QFile::rename(libraryFile(), parked));
    // A directory now stands at library.json's path.
    ASSERT_TRUE(QDir().mkpath(libraryFile()));
    capturedStdout([&] {
        library->renameSong(a, "A2");
        // B's speed, loop and bpm change; the remaining settings stay as they were.
        library->updateSongSettings(b, 0.75, LoopRegion{1, 2}, 90.0, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt);
    });
    ASSERT_TRUE(library->saveFailure().has_value());
    EXPECT_TRUE(library->hasUnsavedChanges());
    EXPECT_EQ(failures.size(), 1) << "the same failure is reported once";
    // The directory still blocks the file, so a retry fails as well.
    EXPECT_FALSE(library->retrySave());

    // The folder goes; the retry writes both changes.
    ASSERT_TRUE(QDir(libraryFile()).removeRecursively());
    ASSERT_TRUE(QFile::rename(parked, libraryFile()));
    // The parked file is back, untouched by the failed saves.
    EXPECT_EQ(readFile(libraryFile()), before);
    EXPECT_TRUE(library->retrySave());
    EXPECT_FALSE(library->saveFailure().has_value());
    // saveFailureChanged fired once for the failure and once when it cleared.
    EXPECT_EQ(failures.size(), 2);
    const QList<Song> onDisk = songsOnDisk();
    ASSERT_EQ(onDisk.size(), 2);
    // Both the rename and B's settings, made while saves failed, reach the file.
    EXPECT_EQ(onDisk[0].title, "A2");
    EXPECT_EQ(onDisk[1].playbackSpeed, 0.75);
    EXPECT_EQ(onDisk[1].bpm, 90.0);
    EXPECT_TRUE(library->retrySave()) << "nothing left to write";
}

TEST_F(LibraryTest, NonFiniteSettingsAreRefusedAndLaterSavesWork) {
    Song start = song("S", 1, 1);
    start.playbackSpeed = 0.8;
    start.bpm = 100;
    start.beatOffset = 0.5;
    start.loopStart = 1;
    start.loopEnd = 2;
    writeLibrary({start});
    const auto library = makeLibrary();
    const QUuid id = start.id;

    struct Case { double speed; std::optional<LoopRegion> loop; std::optional<double> bpm, offset; };
    // Each case puts one or two non-finite numbers into the speed, loop, bpm or offset.
    const Case cases[] = {
        {notANumber, LoopRegion{1, 2}, {}, {}},
        {0.8, LoopRegion{notANumber, 2}, {}, {}},
        {0.8, LoopRegion{1, infinity}, {}, {}},
        {0.8, LoopRegion{1, 2}, infinity, {}},
        {0.8, LoopRegion{1, 2}, -infinity, notANumber},
    };
    for (const Case& c : cases) {
        const std::string out = capturedStdout(
            [&] { library->updateSongSettings(id, c.speed, c.loop, c.bpm, c.offset, 3, {}, {}, {}); });
        EXPECT_NE(out.find("Refused a non-finite"), std::string::npos) << out;
        // The refusal is printed but no save fails: the finite numerator 3 is applied and written.
        EXPECT_EQ(out.find("Failed to save library"), std::string::npos) << out;
        const Song& s = library->songs().front();
        EXPECT_EQ(s.playbackSpeed, 0.8);
        EXPECT_EQ(s.loopStart, 1.0);
        EXPECT_EQ(s.loopEnd, 2.0);
        EXPECT_EQ(s.bpm, 100.0);
        EXPECT_EQ(s.beatOffset, 0.5);
        EXPECT_EQ(s.timeSignatureNumerator, 3);  // the finite part of the update still applies
        EXPECT_EQ(songsOnDisk(), library->songs());
    }
    // A general change that would store a non-finite number is refused whole.
    const std::string out = capturedStdout([&] { library->updateSong(id, [](Song& s) { s.duration = notANumber; s.bpm = 1; }); });
    EXPECT_NE(out.find("Refused"), std::string::npos);
    EXPECT_EQ(library->songs().front().bpm, 100.0);
    // And the next ordinary change saves as usual.
    EXPECT_EQ(capturedStdout([&] { library->updateSongSettings(id, 1.25, {}, {}, {}, {}, {}, {}, {}); }), "");
    EXPECT_EQ(songsOnDisk().front().playbackSpeed, 1.25);
}

// Both setters emit on every call, even with an unchanged value, so two calls each give two
// signals.
TEST_F(LibraryTest, ObservableFieldsNotifyOnEveryWrite) {
    const auto library = makeLibrary();
    int activeChanges = 0;
    QObject::connect(library.get(), &Library::activeSongIDChanged, [&] { ++activeChanges; });
    const QUuid id = QUuid::createUuid();
    library->setActiveSongID(id);
    library->setActiveSongID(id);
    library->setSongs({});
    library->setSongs({});
    EXPECT_EQ(activeChanges, 2);
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(library->activeSongID(), id);
}

// A song's practice settings as one value: every stored field is read, and values the engine can
// play pass the clamps unchanged.
TEST(PracticeSettingsTest, ReadsEveryStoredFieldAndKeepsPlayableValues) {
    Song stored = song("S", 1, 1);
    stored.playbackSpeed = 0.75;
    stored.loopStart = 4.0;
    stored.loopEnd = 2.0;
    stored.bpm = 96.5;
    stored.beatOffset = 0.125;
    stored.timeSignatureNumerator = 7;
    stored.isMetronomeEnabled = true;
    stored.isCountInEnabled = true;
    stored.countInBeats = 2;
    // of copies the stored loop as it is, 4.0 to 2.0, even though its ends are reversed.
    const PracticeSettings read = PracticeSettings::of(stored);
    EXPECT_EQ(read, (PracticeSettings{0.75, LoopRegion{4.0, 2.0}, 96.5, 0.125, 7, true, true, 2}));

    // Clamping orders the loop's ends into 2.0..4.0 and keeps every other value; clamping the
    // result again changes nothing.
    const PracticeSettings playable = clampedForPlayback(read, 10.0);
    EXPECT_EQ(playable, (PracticeSettings{0.75, LoopRegion{2.0, 4.0}, 96.5, 0.125, 7, true, true, 2}));
    EXPECT_EQ(clampedForPlayback(playable, 10.0), playable);

    // Without a loop end there is no loop region, and without a numerator the beats per bar
    // default to 4.
    stored.loopEnd.reset();
    stored.timeSignatureNumerator.reset();
    const PracticeSettings partial = PracticeSettings::of(stored);
    EXPECT_FALSE(partial.loopRegion);
    EXPECT_EQ(partial.beatsPerBar, 4);
}
