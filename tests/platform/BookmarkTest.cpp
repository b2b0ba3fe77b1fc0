/*
 * Tests creating and resolving file bookmarks. A bookmark made for an existing absolute path
 * resolves back to that path. It is marked stale once the file is replaced under the same name.
 * BookmarkError is thrown when the file is gone, when the path given is unusable, or when the
 * bytes are damaged, and access is checked as plain readability.
 */
#include "platform/Bookmark.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace ostinel;

namespace {

// Fails the calling test if the file cannot be opened; an ASSERT inside a void helper returns only
// from the helper, not from the test.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

}  // namespace

class BookmarkTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString song() const { return dir.filePath("song.mp3"); }
};

TEST_F(BookmarkTest, ResolvesTheSameFileAndFlagsAReplacedOne) {
    writeFile(song(), "audio");
    const QByteArray bookmark = createBookmark(song(), bookmarkWithSecurityScope | bookmarkSecurityScopeAllowOnlyReadAccess);
    ResolvedBookmark resolved = resolveBookmark(bookmark);
    EXPECT_EQ(resolved.path, song());
    EXPECT_FALSE(resolved.isStale);
    EXPECT_EQ(resolved.options, 0x1800u);

    // An editor that saves by writing a new file and renaming it over the old one.
    writeFile(dir.filePath("new.mp3"), "new audio");
    // Removing and then renaming puts a different file at the same path, so the resolved path
    // stays equal while isStale turns true.
    ASSERT_TRUE(QFile::remove(song()));
    ASSERT_TRUE(QFile::rename(dir.filePath("new.mp3"), song()));
    resolved = resolveBookmark(bookmark);
    EXPECT_EQ(resolved.path, song());
    EXPECT_TRUE(resolved.isStale);

    ASSERT_TRUE(QFile::remove(song()));
    EXPECT_THROW(resolveBookmark(bookmark), BookmarkError);
}

TEST_F(BookmarkTest, CreationNeedsAnExistingAbsolutePath) {
    for (const QString& path : {dir.filePath("missing.mp3"), QString("relative.mp3"), QString()}) {
        EXPECT_THROW(createBookmark(path, 0), BookmarkError) << path.toStdString();
    }
}

TEST_F(BookmarkTest, DamagedBytesAreErrorsNotCrashes) {
    writeFile(song(), "audio");
    const QByteArray good = createBookmark(song(), 0);
    QByteArray newer = good;
    newer[4] = 2;
    QByteArray lyingLength = good;
    lyingLength[29] = static_cast<char>(0x7F);  // path length claims ~2 GB
    QByteArray relative = good;
    relative[30] = 'x';
    QByteArray withNul = good;
    withNul[31] = '\0';
    // Each case must throw rather than crash: empty and four-byte input, a copy one byte short or
    // one byte long, the single-byte edits above, 300 bytes of 0xff, and a good bookmark with four
    // extra bytes in front.
    const QByteArray cases[] = {QByteArray(), QByteArray("OSBM"), good.left(good.size() - 1), good + "x",
                                newer, lyingLength, relative, withNul, QByteArray(300, '\xff'),
                                QByteArray::fromHex("626f6f6b") + good};
    for (const QByteArray& bytes : cases) {
        EXPECT_THROW(resolveBookmark(bytes), BookmarkError) << bytes.toHex().toStdString();
    }
}

TEST_F(BookmarkTest, AccessIsAReadabilityCheck) {
    writeFile(song(), "audio");
    EXPECT_TRUE(startAccessingSecurityScopedResource(song()));
    stopAccessingSecurityScopedResource(song());
    EXPECT_FALSE(startAccessingSecurityScopedResource(dir.filePath("missing.mp3")));
    // Root reads files regardless of permissions, so the unreadable case is only tried for other
    // users.
    if (::geteuid() != 0) {
        QFile::setPermissions(song(), QFileDevice::WriteOwner);
        EXPECT_FALSE(startAccessingSecurityScopedResource(song()));
        // Identity needs no read permission: the bookmark can still be made.
        EXPECT_NO_THROW(createBookmark(song(), 0));
    }
}
