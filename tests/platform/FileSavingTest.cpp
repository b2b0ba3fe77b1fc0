// Replacing files without losing the old content: a full disk, a kill at any moment, stale
// temporary files, the unreadable-file name form, and the JSON rules that decide what is
// unreadable and how numbers are written.

#include "FullFileSystem.h"

#include "platform/FileSaving.h"
#include "platform/StrictJson.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace ostinel {
namespace {

// Returns an empty array when the file cannot be opened, so a missing file compares unequal to any
// non-empty content.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Includes dot files and sorts by name, so leftover hidden temporary files show up in list
// comparisons.
QStringList hiddenEntries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

TEST(ReliabilityFileSaving, AFullDiskKeepsTheOldFileAndGivesTheSystemsReason) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("disk");
    // The sizes of the small-library case that came out empty, and of a large one.
    for (const qsizetype size : {qsizetype(3000), qsizetype(200000)}) {
        SCOPED_TRACE(size);
        testing::FullFileSystem disk(folder);
        std::cout << "[ note ] " << disk.how() << "\n";
        const QString path = folder + "/state.json";
        const QByteArray old(900, 'o');
        ASSERT_EQ(replaceFile(path, old), std::nullopt);
        // With the size limit, 1000 bytes lies above the 900-byte old file and below both new
        // sizes; on tmpfs the argument is ignored and every free block is used.
        disk.fill(1000);

        // replaceFile gives nullopt on success and otherwise the failure text, which must equal
        // the system's message for ENOSPC or EFBIG depending on how the disk was filled.
        const auto failure = replaceFile(path, QByteArray(size, 'n'));
        ASSERT_TRUE(failure.has_value()) << "a write that did not reach the disk must never count as saved";
        EXPECT_EQ(*failure, disk.expectedReason());
        EXPECT_EQ(readFile(path), old);
        // The failed attempt must leave no temporary file behind in the folder.
        for (const QString& name : hiddenEntries(folder)) EXPECT_FALSE(isTemporaryFileName(name)) << name.toStdString();
        if (!disk.isTmpfs()) break;  // the size limit stays in force for the rest of this process
        QFile::remove(folder + "/.filler");
    }
}

TEST(ReliabilityFileSaving, AWriterKilledAtRandomMomentsLeavesTheOldOrTheNewFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("library.json");
    // Two contents of different sizes; the child alternates between them without end.
    const QByteArray first = QByteArray("[") + QByteArray(300000, '1') + "]";
    const QByteArray second = QByteArray("[") + QByteArray(120000, '2') + "]";
    ASSERT_EQ(replaceFile(path, first), std::nullopt);
    // A fixed seed makes the kill delays, between 2 and about 22 ms, the same on every run.
    std::mt19937 random(7);
    for (int kill = 0; kill < 10; ++kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child rewrites without end and is stopped only by SIGKILL, so it never returns into
        // the test framework.
        if (child == 0) {
            for (int i = 0;; ++i) replaceFile(path, i % 2 ? first : second);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const QByteArray now = readFile(path);
        // Whatever moment the kill hit, the file must hold one complete content, never a mix or a
        // truncation.
        EXPECT_TRUE(now == first || now == second) << "kill " << kill << ": " << now.size() << " bytes";
        // The killed child may leave its temporary file; after cleanup only library.json may
        // remain.
        removeStaleTemporaryFiles(dir.path());
        EXPECT_EQ(hiddenEntries(dir.path()), QStringList{"library.json"});
    }
}

TEST(ReliabilityFileSaving, OnlyTemporaryFilesOfOurNamingAreRemoved) {
    QTemporaryDir dir;
    // The hidden form (dot, name, eight lowercase hex digits, .tmp) is removed for any file name,
    // while the form with a dot and exactly six letters or digits is removed only for the names
    // passed in; every near miss in kept stays.
    const QStringList stale{".library.json.0a1b2c3d.tmp", ".vocals.wav.ffffffff.tmp", "patterns.json.Ab12Zx",
                            "library.json.q9W8e7"};
    const QStringList kept{"library.json", "patterns.json", ".library.json.0A1B2C3D.tmp", ".library.json.0a1b2c3.tmp",
                           "library.json.tmp", "patterns.json.Ab12Z", "patterns.json.Ab12Zx7", "notes.json.Ab12Zx",
                           "library.unreadable-20250101-120000.json"};
    for (const QString& name : stale + kept) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QDir(dir.path()).mkdir(".folder.json.00000000.tmp");  // not a file: not ours

    const QStringList removed =
        removeStaleTemporaryFiles(dir.path(), {QStringLiteral("library.json"), QStringLiteral("patterns.json")});
    EXPECT_EQ(removed.size(), stale.size());
    QStringList expected = kept;
    expected << ".folder.json.00000000.tmp";
    expected.sort();
    EXPECT_EQ(hiddenEntries(dir.path()), expected);
}

TEST(ReliabilityFileSaving, BothStateFilesAreMovedAsideUnderOneNameForm) {
    QTemporaryDir dir;
    // A fixed UTC time makes the timestamp in the moved-aside name predictable.
    const QDateTime now(QDate(2025, 3, 4), QTime(5, 6, 7), Qt::UTC);
    for (const QString& name : {QStringLiteral("library.json"), QStringLiteral("patterns.json")}) {
        const QString base = name.chopped(5);
        QStringList expected;
        for (int n = 1; n <= 3; ++n) {
            QFile file(dir.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("unreadable " + QByteArray::number(n));
            file.close();
            const MovedAside moved = moveUnreadableFileAside(dir.filePath(name), now);
            ASSERT_TRUE(moved.ok()) << moved.failure.toStdString();
            // The first move takes the plain timestamped name; later moves in the same second add
            // -2, -3, so no earlier copy is overwritten.
            const QString suffix = n == 1 ? QString() : "-" + QString::number(n);
            EXPECT_EQ(moved.path, dir.filePath(base + ".unreadable-20250304-050607" + suffix + ".json"));
            EXPECT_EQ(readFile(moved.path), "unreadable " + QByteArray::number(n));
            EXPECT_FALSE(QFileInfo::exists(dir.filePath(name)));
        }
    }
    const MovedAside missing = moveUnreadableFileAside(dir.filePath("gone.json"), now);
    EXPECT_FALSE(missing.ok());
    // A missing file reports the system's ENOENT message as its failure text.
    EXPECT_EQ(missing.failure, QString::fromUtf8(std::strerror(ENOENT)));
}

// A NUL byte used to end the document early for the parser, so anything after it was accepted.
TEST(ReliabilityStrictJson, ANulByteOrTrailingContentMakesTheDocumentUnreadable) {
    using namespace std::string_literals;
    const std::string refused[] = {
        "[]\0[1,2,3]"s, "[]\0"s, "\0[]"s, "[1\0]"s, "[\"a\0b\"]"s, "[] \0 garbage"s,
        "[] []"s, "[]x"s, "[]}"s, "{} {}"s, "[1] 2"s, "[]\n,"s,
    };
    for (const std::string& text : refused) {
        EXPECT_THROW(parseJsonDocument(text), JsonDecodeError) << ::testing::PrintToString(text);
    }
    const std::string accepted[] = {"[]", " [] \n\t", "[\"\\u0000\"]", "{\"a\":[1,2]}\r\n"};
    for (const std::string& text : accepted) {
        EXPECT_NO_THROW(parseJsonDocument(text)) << ::testing::PrintToString(text);
    }
}

TEST(ReliabilityStrictJson, NumbersAreWrittenAsPlainIntegersOrShortestAndReadBackByteForByte) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole values are written without a fraction or exponent, even 2^63, which is beyond int64,
    // while negative zero is written as "-0.0" to keep its sign. The 9007199254740993.0 literal is
    // already 2^53 as a double, hence its text.
    const Case cases[] = {
        {745000000.0, "745000000"},
        {8142.0, "8142"},
        {40.0, "40"},
        {0.0, "0"},
        {-0.0, "-0.0"},
        {-3.0, "-3"},
        {1e15, "1000000000000000"},
        {9007199254740993.0, "9007199254740992"},
        {4611686018427387904.0, "4611686018427387904"},  // 2^62
        {9223372036854775808.0, "9223372036854775808"},  // 2^63: the shortest form is plain too
        {1e300, "1e+300"},
        {0.1, "0.1"},
        {0.7, "0.7"},
        {-1.5e-7, "-1.5e-07"},
        {745000000.25, "745000000.25"},
        {123456.789, "123456.789"},
    };
    for (const Case& c : cases) {
        OrderedJson document = OrderedJson::array();
        document.push_back(c.value);
        const std::string text = encodeJsonCompact(document);
        std::string expected(1, '[');
        expected.append(c.text).push_back(']');
        EXPECT_EQ(text, expected) << c.value;
        const OrderedJson back = parseJsonDocument(text);
        const double read = back[0].get<double>();
        // Equality alone cannot tell -0.0 from 0, so the sign bit is compared too; re-encoding the
        // parsed document must then give the same bytes.
        EXPECT_EQ(read, c.value) << c.text;
        EXPECT_EQ(std::signbit(read), std::signbit(c.value)) << c.text;
        EXPECT_EQ(encodeJsonCompact(back), text) << "not byte for byte: " << c.text;
    }
}

TEST(ReliabilityStrictJson, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
    // Encoding checks every string for valid UTF-8 and throws JsonEncodeError; the valid multibyte
    // text after the loop passes through unescaped.
    for (const std::string& text : {std::string("\xC3"), std::string("a\xFF"), std::string("\xED\xA0\x80"),
                                    std::string("\xC0\xAF"), std::string("\xF4\x90\x80\x80")}) {
        OrderedJson document = OrderedJson::object();
        document["name"] = text;
        EXPECT_THROW(encodeJsonCompact(document), JsonEncodeError) << ::testing::PrintToString(text);
    }
    OrderedJson fine = OrderedJson::array();
    fine.push_back("caf\xC3\xA9 \xF0\x9F\x8E\xB8");
    EXPECT_EQ(encodeJsonCompact(fine), "[\"caf\xC3\xA9 \xF0\x9F\x8E\xB8\"]");
}

}  // namespace
}  // namespace ostinel
