// library.json under faults: a full disk, stray bytes after the document, temporary files of a
// killed save, and the number forms it is written in.

#include "LibraryTestSupport.h"

#include "library/Library.h"
#include "platform/FullFileSystem.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace ostinel;
using namespace ostinel::testing;

namespace {

// Each call makes a new identity; lastPlayed lies half a second after dateAdded and the duration
// is fixed, so the songs differ only in title and dates.
Song song(const QString& title, double dateAdded) {
    Song s;
    s.id = QUuid::createUuid();
    s.title = title;
    s.dateAdded = Date{dateAdded};
    s.lastPlayed = Date{dateAdded + 0.5};
    s.duration = 180;
    return s;
}

QList<Song> songs(int count) {
    QList<Song> list;
    // dateAdded falls as the index rises, so Song 0 is the newest and the list already stands in
    // the library's newest-first order.
    for (int i = 0; i < count; ++i) list.push_back(song("Song " + QString::number(i), 745000000 - i));
    return list;
}

// Lists the folder's files, hidden ones too, apart from library.json and the names excluded here;
// after a save this list must be empty.
QStringList temporaryFiles(const QString& folder) {
    QStringList found;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        if (name != "library.json" && name != ".filler" && !name.startsWith(".inode-")) found << name;
    }
    return found;
}

class ReliabilityLibrary : public CleanAppFolder {};

// On Qt's buffered save a small library came out as an empty file, reported as saved.
TEST_F(ReliabilityLibrary, AFullDiskKeepsTheOldFileAndReportsTheSystemsReason) {
    for (const int count : {1, 8, 400}) {  // about 0.3 KB, 3 KB and 150 KB
        SCOPED_TRACE(count);
        // SetUp runs again for each size, so each pass starts from a clean app folder.
        SetUp();
        FullFileSystem disk(AppPaths::appDirectory());
        Library library;
        QSignalSpy notices(&library, &Library::fileNoticeAdded);
        library.setSongs(songs(count));
        library.save();
        const QByteArray old = readFile(AppPaths::libraryFile());
        ASSERT_FALSE(old.isEmpty());
        // The limit is taken from the old file's size; the longer title below makes the new
        // document larger, so writing it must fail.
        disk.fill(static_cast<rlim_t>(old.size()));

        const std::string out =
            capturedStdout([&] { library.renameSong(library.songs().front().id, "A longer title than before"); });
        const QString expected = "Failed to save library: " + disk.expectedReason();
        // The whole output is one line: the fixed prefix followed by the reason the system gave.
        EXPECT_EQ(out, expected.toStdString() + "\n") << disk.how();
        EXPECT_EQ(readFile(AppPaths::libraryFile()), old);
        EXPECT_EQ(library.songs().front().title, "A longer title than before");  // kept in memory
        EXPECT_EQ(library.saveFailure(), disk.expectedReason());
        EXPECT_EQ(notices.size(), 0);  // a failed save is a state, not a notice
        EXPECT_EQ(temporaryFiles(AppPaths::appDirectory()), QStringList());
        if (!disk.isTmpfs()) break;  // the size limit stays in force for the rest of this process
    }
}

// The parser took a NUL byte for the end of the input, and the next save dropped what followed.
TEST_F(ReliabilityLibrary, ANulByteOrTrailingContentMakesTheFileUnreadableAndItIsKeptAside) {
    const QByteArray valid = QByteArray::fromStdString(encodeSongList(songs(2)));
    // Each case is a valid two-song document with a NUL byte, a second document or a stray
    // character inside or after it; each must fail to load instead of being read as the text
    // before the extra bytes.
    const QByteArray cases[] = {
        valid + QByteArray("\0", 1) + valid,
        valid + QByteArray("\0", 1),
        valid.left(20) + QByteArray("\0", 1) + valid.mid(20),
        valid + " []",
        valid + "x",
        valid + "\n]",
    };
    // The aside name puts eight digits, a dash and six digits between "library.unreadable-" and
    // ".json".
    const QRegularExpression asideName("^library\\.unreadable-\\d{8}-\\d{6}\\.json$");
    for (const QByteArray& bytes : cases) {
        // The trace shows the last 12 bytes, where most cases differ.
        SCOPED_TRACE(::testing::PrintToString(bytes.right(12).toStdString()));
        SetUp();
        writeFile(AppPaths::libraryFile(), bytes);
        std::unique_ptr<Library> library;
        const std::string loadOut = capturedStdout([&] { library = std::make_unique<Library>(); });
        // rfind at position 0 only matches at the very start, so this checks that the output
        // begins with the prefix.
        EXPECT_EQ(loadOut.rfind("Failed to load library: ", 0), 0u) << loadOut;
        EXPECT_TRUE(library->songs().isEmpty());
        const QStringList aside = QDir(AppPaths::appDirectory()).entryList({"library.unreadable-*"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        EXPECT_TRUE(asideName.match(aside.front()).hasMatch()) << aside.front().toStdString();
        const QString asidePath = AppPaths::appDirectory() + "/" + aside.front();
        EXPECT_EQ(readFile(asidePath), bytes) << "every byte is kept, also those after the NUL";
        const QString line = "Moved the unreadable library file aside to: " + asidePath;
        EXPECT_NE(loadOut.find(line.toStdString() + "\n"), std::string::npos) << loadOut;
        EXPECT_EQ(library->fileNotices(), QStringList{line});

        // After a load failure, a save writes a fresh library.json holding the one song and prints
        // nothing, while the aside file keeps its bytes.
        library->setSongs(songs(1));
        EXPECT_EQ(capturedStdout([&] { library->save(); }), "");
        EXPECT_EQ(decodeSongList(readFile(AppPaths::libraryFile()).toStdString()).size(), 1);
        EXPECT_EQ(readFile(asidePath), bytes);
    }
}

TEST_F(ReliabilityLibrary, TemporaryFilesOfAKilledSaveAreRemovedAtStart) {
    const QByteArray content = QByteArray::fromStdString(encodeSongList(songs(1)));
    writeFile(AppPaths::libraryFile(), content);
    const QString folder = AppPaths::appDirectory();
    // Leftovers of a save killed while writing; the user's notes and an older aside file lie
    // beside them and must stay.
    for (const char* name : {".library.json.0badf00d.tmp", ".library.json.12345678.tmp", "library.json.AbC123"}) {
        writeFile(folder + "/" + name, "half a libr");
    }
    writeFile(folder + "/library.unreadable-20250101-000000.json", "kept");
    writeFile(folder + "/notes.txt", "the user's");

    Library library;
    EXPECT_EQ(library.songs().size(), 1);
    // Sorted by name, so the list compares in a fixed order: exactly the three leftovers are gone.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"library.json", "library.unreadable-20250101-000000.json", "notes.txt"}));
    // Loading does not rewrite the library file itself.
    EXPECT_EQ(readFile(AppPaths::libraryFile()), content);
}

TEST_F(ReliabilityLibrary, WholeNumbersArePlainIntegersAndAFileRoundTripsByteForByte) {
    Song s = song("Blue in Green", 745000000);
    s.lastPlayed = Date{745000000.5};
    s.duration = 337.5;
    s.loopStart = 12;
    s.loopEnd = 20.25;
    s.bpm = 96;
    s.playbackSpeed = 0.75;
    s.beatOffset = 0.1;
    writeFile(AppPaths::libraryFile(), QByteArray::fromStdString(encodeSongList({s})));
    const QByteArray written = readFile(AppPaths::libraryFile());
    // Whole values such as dateAdded, loopStart and bpm must appear as plain integers, and the
    // others as the short decimals that were set.
    for (const char* field : {"\"dateAdded\":745000000,", "\"lastPlayed\":745000000.5,", "\"duration\":337.5,",
                              "\"loopStart\":12,", "\"bpm\":96,", "\"playbackSpeed\":0.75,", "\"beatOffset\":0.1,"}) {
        EXPECT_TRUE(written.contains(field)) << field << " in " << written.toStdString();
    }
    // No number anywhere in the file may use an exponent.
    EXPECT_FALSE(written.contains("e+")) << written.toStdString();

    // Read and written again, unchanged, it is the same file to the byte.
    {
        Library library;
        library.save();
    }
    EXPECT_EQ(readFile(AppPaths::libraryFile()), written);

    // A file written with exponents (an earlier version) reads the same and is written plainly.
    QByteArray exponents = written;
    // 7.45e+08 is the same value as 745000000.
    exponents.replace("\"dateAdded\":745000000,", "\"dateAdded\":7.45e+08,");
    writeFile(AppPaths::libraryFile(), exponents);
    {
        Library library;
        ASSERT_EQ(library.songs().size(), 1);
        EXPECT_EQ(library.songs().front(), s);
        library.save();
    }
    // Decoded to the same song and saved again, the exponent form is gone and the file equals the
    // plain one byte for byte.
    EXPECT_EQ(readFile(AppPaths::libraryFile()), written);
}

}  // namespace
