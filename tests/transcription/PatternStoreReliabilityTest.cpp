// patterns.json under faults: a full disk, stray bytes after the document, temporary files of a
// killed save, and the number forms it is written in (the same as library.json's).

#include "transcription/PatternJson.h"
#include "transcription/PatternStore.h"
#include "transcription/TranscriptionEngine.h"

#include "TranscriptionFixtures.h"
#include "platform/FullFileSystem.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace ostinel {
namespace {

// Returns an empty array when the file cannot be opened, so a missing file compares equal to an
// empty one.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns void because gtest's ASSERT macros can only return from void functions.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Runs the call with stdout captured and returns what it printed, so log lines can be checked.
std::string captured(const std::function<void()>& run) {
    ::testing::internal::CaptureStdout();
    run();
    return ::testing::internal::GetCapturedStdout();
}

class ReliabilityPatternStore : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString folder = root.filePath("patterns");
    Uuid song = Uuid::random();

    // Records taps that alternate between the keys "j" and "z" every 0.25 s and saves them as a
    // new pattern of the fixture's song; 3000 taps make a much larger file than 4.
    Pattern addPattern(PatternStore& store, int taps) {
        TranscriptionEngine engine(Uuid::random(), song);
        std::vector<std::pair<QString, double>> keys;
        for (int i = 0; i < taps; ++i) keys.push_back({i % 2 ? "z" : "j", 0.25 * i});
        testing::recordPass(engine, keys);
        return store.createPattern(engine, "Groove", song);
    }
};

TEST_F(ReliabilityPatternStore, AFullDiskKeepsTheOldFileAndReportsTheSystemsReason) {
    for (const int taps : {4, 3000}) {  // a small file and a large one
        SCOPED_TRACE(taps);
        testing::FullFileSystem disk(folder);
        PatternStore store(folder);
        QSignalSpy notices(&store, &PatternStore::fileNoticeAdded);
        const Pattern pattern = addPattern(store, taps);
        const QByteArray old = readFile(store.fileName());
        ASSERT_FALSE(old.isEmpty());
        // The limit is the old file's size, so the rewrite, which carries one more tag, cannot
        // fit.
        disk.fill(static_cast<rlim_t>(old.size()));

        // Adding a tag triggers a save, which must fail and print the system's reason.
        const std::string out = captured([&] { store.addTag(pattern.id, 40, std::nullopt, QStringLiteral("Chorus")); });
        const QString expected = "Failed to save patterns: " + disk.expectedReason();
        EXPECT_EQ(out, expected.toStdString() + "\n") << disk.how();
        // The failed save must leave the old bytes in place.
        EXPECT_EQ(readFile(store.fileName()), old);
        EXPECT_EQ(store.patterns().front().tags.size(), 1u);  // kept in memory
        EXPECT_EQ(store.saveFailure(), disk.expectedReason());
        EXPECT_EQ(notices.size(), 0);  // a failed save is a state, not a notice
        const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        // Names ending in tmp or starting with patterns.json. are the temporary forms, and none
        // may be left behind.
        EXPECT_EQ(left.filter(QRegularExpression("tmp$|^patterns\\.json\\.")), QStringList());
        if (!disk.isTmpfs()) break;  // the size limit stays in force for the rest of this process
    }
}

TEST_F(ReliabilityPatternStore, ANulByteOrTrailingContentMakesTheFileUnreadableAndItIsKeptAside) {
    QByteArray valid;
    {
        PatternStore store(folder);
        addPattern(store, 4);
        valid = readFile(store.fileName());
    }
    // The valid file followed by a NUL, a second value or stray text must make the whole file
    // unreadable, rather than be read up to its valid part.
    const QByteArray cases[] = {
        valid + QByteArray("\0", 1) + "{\"more\":1}",
        valid + QByteArray("\0", 1),
        valid + " []",
        valid + "x",
    };
    // Aside names carry two runs of digits, eight and then six.
    const QRegularExpression asideName("^patterns\\.unreadable-\\d{8}-\\d{6}\\.json$");
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(::testing::PrintToString(bytes.right(12).toStdString()));
        QTemporaryDir dir;
        writeFile(dir.filePath("patterns.json"), bytes);
        std::unique_ptr<PatternStore> store;
        // Loading happens in the constructor, so the move aside and its notice both come from
        // making the store.
        const std::string loadOut = captured([&] { store = std::make_unique<PatternStore>(dir.path()); });
        EXPECT_EQ(loadOut.rfind("Failed to load patterns: ", 0), 0u) << loadOut;
        EXPECT_TRUE(store->patterns().empty());
        const QStringList aside = QDir(dir.path()).entryList({"patterns.unreadable-*"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        EXPECT_TRUE(asideName.match(aside.front()).hasMatch()) << aside.front().toStdString();
        EXPECT_EQ(readFile(dir.filePath(aside.front())), bytes);
        const QString line = "Moved the unreadable patterns file aside to: " + dir.filePath(aside.front());
        EXPECT_NE(loadOut.find(line.toStdString() + "\n"), std::string::npos) << loadOut;
        EXPECT_EQ(store->fileNotices(), QStringList{line});

        // Deleting an unknown id still saves: it prints nothing, writes a fresh [] and leaves the
        // aside copy exactly as it was.
        EXPECT_EQ(captured([&] { store->deletePattern(Uuid::random()); }), "");
        EXPECT_EQ(readFile(dir.filePath("patterns.json")), "[]");
        EXPECT_EQ(readFile(dir.filePath(aside.front())), bytes);
    }
}

TEST_F(ReliabilityPatternStore, TemporaryFilesOfAKilledSaveAreRemovedWhenTheStoreIsMade) {
    {
        PatternStore store(folder);
        addPattern(store, 4);
    }
    const QByteArray content = readFile(folder + "/patterns.json");
    // Leftovers of an interrupted save in both temporary name forms, each holding invalid JSON.
    for (const char* name : {"patterns.json.Xy12Ab", ".patterns.json.cafe0123.tmp"}) writeFile(folder + "/" + name, "[{");
    // An aside file is not temporary and must survive the cleanup.
    writeFile(folder + "/patterns.unreadable-20250101-000000.json", "kept");

    PatternStore store(folder);
    EXPECT_EQ(store.patterns().size(), 1u);
    // Only the temporaries are removed, and the valid file keeps its bytes unchanged.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"patterns.json", "patterns.unreadable-20250101-000000.json"}));
    EXPECT_EQ(readFile(folder + "/patterns.json"), content);
}

TEST_F(ReliabilityPatternStore, WholeNumbersArePlainIntegersAndAFileRoundTripsByteForByte) {
    QByteArray written;
    {
        PatternStore store(folder);
        const Pattern pattern = addPattern(store, 4);
        // 40 is a whole number and 48.5 is not, so both number forms appear in the file.
        store.addTag(pattern.id, 40, 48.5, QStringLiteral("Chorus"));
        written = readFile(store.fileName());
    }
    EXPECT_TRUE(written.contains("\"timestamp\":40,")) << written.toStdString();
    EXPECT_TRUE(written.contains("\"endTimestamp\":48.5")) << written.toStdString();
    EXPECT_TRUE(written.contains("\"recordedAt\":")) << written.toStdString();
    // Matches a digit, then .0, then a comma, brace or bracket: a whole number written as a
    // double.
    EXPECT_FALSE(QRegularExpression("[0-9]\\.0[,}\\]]").match(QString::fromUtf8(written)).hasMatch())
        << "no whole number is written with \".0\": " << written.toStdString();

    // Read and written again, unchanged, it is the same file to the byte.
    {
        PatternStore store(folder);
        // Deleting an unknown id loads and saves without changing any data, so any byte difference
        // could only come from formatting.
        store.deletePattern(Uuid::random());
    }
    EXPECT_EQ(readFile(folder + "/patterns.json"), written);

    // The form an earlier version wrote ("40.0") reads the same and is written plainly.
    QByteArray older = written;
    // Only the number form changes; 40.0 decodes as 40, so the rewrite matches the bytes written
    // first.
    older.replace("\"timestamp\":40,", "\"timestamp\":40.0,");
    writeFile(folder + "/patterns.json", older);
    {
        PatternStore store(folder);
        ASSERT_EQ(store.patterns().size(), 1u);
        store.deletePattern(Uuid::random());
    }
    EXPECT_EQ(readFile(folder + "/patterns.json"), written);
}

}  // namespace
}  // namespace ostinel
