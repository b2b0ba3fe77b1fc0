// Split folders nothing refers to (a kill between a split's last write and the library's record
// of it), settled at start-up against a real library and real WAV files in the stems root.

#include "library/Library.h"
#include "library/RecordingIdentity.h"
#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "platform/audio/AudioIO.h"
#include "platform/audio/DecodedAudio.h"
#include "separation/stems/OrphanStemFolders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace ostinel {
namespace {

const QStringList fourStems{"bass", "drums", "other", "vocals"};
const QStringList sixStems{"bass", "drums", "guitar", "other", "piano", "vocals"};

enum class Fate { Adopted, Removed, Kept };

class UnreferencedStemFolders : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppPaths::appDirectory()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(stems));
        library = std::make_unique<Library>();
        song = writeWav(songs.filePath("Take.wav"), 1.0);
        // Recorded well before any split below began.
        setModified(song, QDateTime::currentDateTime().addSecs(-1000));
        songID = library->addSong(song, 1.0).value();
    }
    void TearDown() override { QDir(AppPaths::appDirectory()).removeRecursively(); }

    static QString writeWav(const QString& path, double seconds) {
        const auto frames = static_cast<std::int64_t>(seconds * 44100);
        std::vector<float> samples(static_cast<std::size_t>(frames * 2), 0.1f);
        AudioIO::writeWAV(DecodedAudio::make(std::move(samples), 2, 44100), toFilesystemPath(path), WAVBitDepth::int16);
        return path;
    }
    static void setModified(const QString& path, const QDateTime& when) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
    }
    /// A split folder "<base>-<started>-<tag>" holding one WAV file per stem name.
    QString writeSplit(const QString& base, qint64 started, const QString& tag, const QStringList& names,
                       double seconds = 1.0) {
        const QString folder = stems + "/" + base + "-" + QString::number(started) + "-" + tag;
        EXPECT_TRUE(QDir().mkpath(folder));
        for (const QString& name : names) writeWav(folder + "/" + name + ".wav", seconds);
        return folder;
    }
    std::optional<SongStemReference> active() const {
        const Library reread;
        for (const Song& s : reread.songs()) {
            if (s.id == songID) return s.stemReference;
        }
        return std::nullopt;
    }
    static QString folderOf(const SongStemReference& reference) {
        return reference.stems.empty() ? QString() : reference.stems.front().relativePath.section('/', 0, 0);
    }

    QTemporaryDir songsDir;
    QDir songs{songsDir.path()};
    QString stems = AppPaths::stemsRootDirectory();
    std::unique_ptr<Library> library;
    QString song;
    QUuid songID;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
};

// Every kind of folder side by side, settled in one go: only the song's complete split of its
// recording as it is now is taken in; what is the song's by name but not that goes; what is not
// plainly the song's split stays as it is.
TEST_F(UnreferencedStemFolders, EachFolderIsAdoptedRemovedOrLeftAlone) {
    QTemporaryDir outside;
    const QString outsideFile = writeWav(outside.filePath("bass.wav"), 1.0);
    const QString outsideSplit = outside.filePath("split");
    QDir().mkpath(outsideSplit);
    for (const QString& name : fourStems) writeWav(outsideSplit + "/" + name + ".wav", 1.0);

    struct Case {
        const char* what;
        QString folder;
        Fate fate;
    };
    std::vector<Case> cases{
        {"complete split of the recording", writeSplit("Take", now, "0000000a", fourStems), Fate::Adopted},
        {"a stem missing", writeSplit("Take", now, "0000000b", {"bass", "drums", "other"}), Fate::Removed},
        {"stems of another length", writeSplit("Take", now, "0000000c", sixStems, 2.5), Fate::Removed},
        {"split older than the file", writeSplit("Take", now - 5000, "0000000d", sixStems), Fate::Removed},
        {"a song no longer in the library", writeSplit("Gone", now, "0000000e", fourStems), Fate::Kept},
        {"a file that is not a stem", writeSplit("Take", now, "0000000f", {"bass", "drums", "other", "notes"}),
         Fate::Removed},
        {"not a split folder's name", writeSplit("Take", now, "XYZ", fourStems), Fate::Kept},
    };
    // Anything but plain WAV files: not put there by a split.
    Case withText{"a text file beside the stems", writeSplit("Take", now, "00000010", fourStems), Fate::Kept};
    QFile(withText.folder + "/readme.txt").open(QIODevice::WriteOnly);
    cases.push_back(withText);
    Case withLink{"a link to a file outside", writeSplit("Take", now, "00000011", {"drums", "other", "vocals"}),
                  Fate::Kept};
    ASSERT_TRUE(QFile::link(outsideFile, withLink.folder + "/bass.wav"));
    cases.push_back(withLink);
    const QString linkedFolder = stems + "/Take-" + QString::number(now) + "-00000012";
    ASSERT_TRUE(QFile::link(outsideSplit, linkedFolder));

    const SettledStemFolders settled = settleUnreferencedStemFolders(*library);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = QDir::cleanPath(c.folder);
        EXPECT_EQ(settled.adopted.contains(path), c.fate == Fate::Adopted);
        EXPECT_EQ(settled.removed.contains(path), c.fate == Fate::Removed);
        EXPECT_EQ(QFileInfo(path).isDir(), c.fate != Fate::Removed);
    }
    EXPECT_EQ(settled.adopted.size(), 1);
    EXPECT_TRUE(QFileInfo(linkedFolder).isSymLink()) << "a link in the stems root is never followed";
    EXPECT_EQ(QDir(outsideSplit).entryList(QDir::Files).size(), 4);
    EXPECT_TRUE(QFileInfo(outsideFile).isFile());

    // Recorded in library.json, as a split of the song's recording as it is now.
    const std::optional<SongStemReference> recorded = active();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(folderOf(*recorded), QFileInfo(cases[0].folder).fileName());
    EXPECT_EQ(recorded->modelName, "htdemucs");
    EXPECT_EQ(recorded->modelWeightsVersion, QString("v1"));
    EXPECT_EQ(recorded->frameCount, 44100);
    ASSERT_EQ(recorded->stems.size(), 4u);
    for (const StemFile& stem : recorded->stems) {
        EXPECT_TRUE(QFileInfo(stemFileLocation(stem.relativePath).value_or(QString())).isFile()) << stem.relativePath.toStdString();
    }
    EXPECT_TRUE(recorded->fitsRecording(1.0, fileStamp(toFilesystemPath(song))));

    // Settled: a second start leaves everything as it is.
    const SettledStemFolders again = settleUnreferencedStemFolders(*library);
    EXPECT_TRUE(again.adopted.isEmpty());
    EXPECT_TRUE(again.removed.isEmpty());
}

// Two unrecorded splits of one model: the newer is the song's, the older goes. A further one of
// a model the song already has a split of, of its recording as it is, goes too.
TEST_F(UnreferencedStemFolders, OneSplitPerModelIsKept) {
    const QString older = writeSplit("Take", now - 60, "00000001", fourStems);
    const QString newer = writeSplit("Take", now, "00000002", fourStems);
    const SettledStemFolders first = settleUnreferencedStemFolders(*library);
    EXPECT_EQ(first.adopted, QStringList{newer});
    EXPECT_EQ(first.removed, QStringList{older});
    ASSERT_TRUE(active());
    EXPECT_EQ(folderOf(*active()), QFileInfo(newer).fileName());

    const QString another = writeSplit("Take", now + 1, "00000003", fourStems);
    const SettledStemFolders second = settleUnreferencedStemFolders(*library);
    EXPECT_TRUE(second.adopted.isEmpty());
    EXPECT_EQ(second.removed, QStringList{another});
    EXPECT_TRUE(QFileInfo(newer).isDir()) << "the recorded split stays";
    EXPECT_EQ(folderOf(*active()), QFileInfo(newer).fileName());
}

// Folders the library cannot vouch for are left alone: the library could not be read (every
// folder would look unreferenced), or the song's file is not where its bookmark leads.
TEST_F(UnreferencedStemFolders, NothingIsTouchedWhenTheLibraryCannotSay) {
    const QString split = writeSplit("Take", now, "00000001", {"bass"});
    ASSERT_TRUE(QFile::rename(song, song + ".away"));
    EXPECT_TRUE(settleUnreferencedStemFolders(*library).removed.isEmpty()) << "the song's file is away";
    ASSERT_TRUE(QFile::rename(song + ".away", song));

    library.reset();
    QFile file(AppPaths::libraryFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[{\"broken\"");
    file.close();
    library = std::make_unique<Library>();
    ASSERT_FALSE(library->fileNotices().isEmpty());
    const SettledStemFolders settled = settleUnreferencedStemFolders(*library);
    EXPECT_TRUE(settled.adopted.isEmpty());
    EXPECT_TRUE(settled.removed.isEmpty());
    EXPECT_TRUE(QFileInfo(split).isDir());
}

}  // namespace
}  // namespace ostinel
