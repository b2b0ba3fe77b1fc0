// Split folders no song refers to (a restored library, a kill between a split's last write and
// the library's record of it, folders copied between data folders or kept by hand), settled at
// start-up against a real library, real song files and split folders written the way a split
// writes them. Nothing finished is ever removed; a folder is taken back only as the split of the
// recording it describes.

#include "TestSignals.h"
#include "audio/FilePlayer.h"
#include "library/Library.h"
#include "library/RecordingIdentity.h"
#include "library/SplitDescription.h"
#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "platform/audio/AudioIO.h"
#include "platform/audio/DecodedAudio.h"
#include "separation/common/DemucsAudio.h"
#include "separation/stems/OrphanStemFolders.h"
#include "separation/stems/StemFiles.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

namespace ostinel {
namespace {

constexpr std::int64_t songFrames = 22050;  // 0.5 s at 44.1 kHz
const std::vector<std::string> fourStems{"bass", "drums", "other", "vocals"};

// Every file below the stems root with a digest of its bytes: what a start must leave as it was.
QMap<QString, QByteArray> stemsRootContent() {
    QMap<QString, QByteArray> content;
    const QString root = AppPaths::stemsRootDirectory();
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        content.insert(QDir(root).relativeFilePath(path), QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256));
    }
    return content;
}

class UnreferencedStemFolders : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppPaths::appDirectory()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(stems));
    }
    void TearDown() override { QDir(AppPaths::appDirectory()).removeRecursively(); }

    /// A song file: a tone of its own frequency (another recording has another one).
    QString writeSong(const QString& relativePath, double frequency) {
        const QString path = songs.filePath(relativePath);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        AudioIO::writeWAV(DecodedAudio::make(testing::twoToneStereo(songFrames, frequency), 2, 44100),
                          toFilesystemPath(path), WAVBitDepth::int16);
        return path;
    }
    static void setModified(const QString& path, const QDateTime& when) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
    }
    /// A split of `songFile` as a split writes it: the stems in a staging folder with the
    /// folder's description, then the folder in one rename. Named after `base`.
    QString writeSplit(const QString& songFile, const QString& base, qint64 started, const QString& tag,
                       const std::map<std::string, float>& volumes = {}) {
        const std::filesystem::path folder =
            toFilesystemPath(stems + "/" + base + "-" + QString::number(started) + "-" + tag);
        std::filesystem::create_directories(folder);
        StemSeparationResult result;
        result.modelName = "htdemucs";
        result.modelWeightsVersion = "v1";
        result.sampleRate = 44100;
        result.channelCount = 2;
        result.frameCount = songFrames;
        const SharedPcmBuffer decoded = FilePlayer::decodeFile(toFilesystemPath(songFile));
        result.recording = identifyRecording(toFilesystemPath(songFile), decoded.get());
        StemFileWriter writer(folder);
        double frequency = 110.0;
        for (const std::string& stem : fourStems) {
            writer.writeWhole(stem, DemucsAudio::make(testing::twoToneStereo(songFrames, frequency += 55.0), 2, 44100));
        }
        writer.commit({}, [&](const std::vector<StemSeparatedFile>& files) {
            StemSeparationResult described = result;
            described.stems = files;
            SongStemReference reference = SongStemReference::fromSeparationResult(described);
            for (StemFile& stem : reference.stems) {
                if (const auto volume = volumes.find(stem.name.toStdString()); volume != volumes.end()) {
                    stem.volume = volume->second;
                }
            }
            return encodeSplitDescription(reference);
        });
        return fromFilesystemPath(folder);
    }
    std::optional<SongStemReference> activeOf(const QUuid& id) const {
        const Library reread;
        for (const Song& s : reread.songs()) {
            if (s.id == id) return s.stemReference;
        }
        return std::nullopt;
    }
    static SongStemReference activeOfSplit(const QString& folder) { return readSplitDescription(folder).reference; }
    static QString folderOf(const SongStemReference& reference) {
        return reference.stems.empty() ? QString() : reference.stems.front().relativePath.section('/', 0, 0);
    }
    static QStringList adoptedFolders(const std::vector<AdoptedStemFolder>& adopted) {
        QStringList folders;
        for (const AdoptedStemFolder& a : adopted) folders << QFileInfo(a.folder).fileName();
        folders.sort();
        return folders;
    }

    QTemporaryDir songsDir;
    QDir songs{songsDir.path()};
    QString stems = AppPaths::stemsRootDirectory();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
};

// A library restored from a backup that lacks the split, and the song file touched since (new
// tags, a copy of the same bytes, `touch`): the folder is the song's own split, taken back with
// the volumes the musician had set, and said once.
TEST_F(UnreferencedStemFolders, ASongsOwnSplitIsTakenBackWithItsVolumesAfterTheFileWasTouched) {
    const QString song = writeSong("riff.wav", 220.0);
    setModified(song, QDateTime::currentDateTime().addSecs(-3600));
    const QString folder = writeSplit(song, "riff", now - 60, "0000000a", {{"drums", 0.23f}});
    QUuid songID;
    {
        Library library;
        songID = library.addSong(song, double(songFrames) / 44100.0).value();
    }
    // The same bytes copied over the song, and its time moved on.
    const QString copy = songs.filePath("copy.wav");
    ASSERT_TRUE(QFile::copy(song, copy));
    ASSERT_TRUE(QFile::remove(song));
    ASSERT_TRUE(QFile::rename(copy, song));
    setModified(song, QDateTime::currentDateTime());
    const auto before = stemsRootContent();

    Library library;
    const std::vector<AdoptedStemFolder> adopted = settleUnreferencedStemFolders(library);

    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0].folder, QDir::cleanPath(folder));
    EXPECT_EQ(adopted[0].songID, songID);
    EXPECT_EQ(adoptedStemFolderNotice(adopted[0].title),
              QStringLiteral("Found the stems of \u201Criff\u201D from an earlier split and took them back"));
    EXPECT_EQ(stemsRootContent(), before) << "not a byte of the stems root changes";

    const std::optional<SongStemReference> recorded = activeOf(songID);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(folderOf(*recorded), QFileInfo(folder).fileName());
    EXPECT_EQ(recorded->modelName, "htdemucs");
    EXPECT_EQ(recorded->frameCount, songFrames);
    ASSERT_EQ(recorded->stems.size(), 4u);
    for (const StemFile& stem : recorded->stems) {
        EXPECT_EQ(stem.volume, stem.name == "drums" ? 0.23f : 1.0f) << stem.name.toStdString();
        EXPECT_TRUE(QFileInfo(stemFileLocation(stem.relativePath).value_or(QString())).isFile());
    }
    // Plays over the song as it is now.
    const SharedPcmBuffer decoded = FilePlayer::decodeFile(toFilesystemPath(song));
    EXPECT_TRUE(recorded->fitsRecording(double(songFrames) / 44100.0, identifyRecording(toFilesystemPath(song), decoded.get())));

    // Settled: the next start finds nothing to say.
    Library next;
    EXPECT_TRUE(settleUnreferencedStemFolders(next).empty());
    EXPECT_EQ(stemsRootContent(), before);
}

// Folders that are not provably the song's split stay exactly as they are and are not taken:
// another recording of the same name and length, a folder reduced by hand, one without a
// description or with a corrupt one. Only a killed split's staging folder goes, at start.
TEST_F(UnreferencedStemFolders, FoldersThatAreNotProvablyTheSongsStayAsTheyAre) {
    const QString song = writeSong("Take.wav", 220.0);
    const QString otherTake = writeSong("elsewhere/Take.wav", 330.0);
    QUuid songID;
    {
        Library library;
        songID = library.addSong(song, double(songFrames) / 44100.0).value();
    }

    struct Case {
        const char* what;
        QString folder;
    };
    std::vector<Case> cases{
        {"another recording of the same name", writeSplit(otherTake, "Take", now, "00000001")},
        {"reduced by hand to one stem", writeSplit(song, "Take", now, "00000002")},
        {"without a description", writeSplit(song, "Take", now, "00000003")},
        {"with a corrupt description", writeSplit(song, "Take", now, "00000004")},
        {"a description naming no recording", writeSplit(song, "Take", now, "00000005")},
        {"a stem shorter than described", writeSplit(song, "Take", now, "00000006")},
        {"a description whose stem leaves the folder", writeSplit(song, "Take", now, "00000007")},
        {"of a song no longer in the library", writeSplit(song, "Gone", now, "00000008")},
    };
    for (const char* stem : {"bass.wav", "other.wav", "vocals.wav"}) ASSERT_TRUE(QFile::remove(cases[1].folder + "/" + stem));
    ASSERT_TRUE(QFile::remove(cases[2].folder + "/split.json"));
    {
        QFile description(cases[3].folder + "/split.json");
        ASSERT_TRUE(description.open(QIODevice::ReadWrite));
        description.resize(description.size() / 2);
    }
    const auto rewriteDescription = [](const QString& folder, const std::function<void(SongStemReference&)>& change) {
        SplitDescription read = readSplitDescription(folder);
        ASSERT_EQ(read.state, SplitDescription::State::Read);
        change(read.reference);
        ASSERT_FALSE(writeSplitDescription(folder, read.reference));
    };
    rewriteDescription(cases[4].folder, [](SongStemReference& r) { r.sourceAudioFingerprint.reset(); });
    AudioIO::writeWAV(DecodedAudio::make(testing::twoToneStereo(songFrames / 2, 440.0), 2, 44100),
                      toFilesystemPath(cases[5].folder + "/drums.wav"), WAVBitDepth::int16);
    {
        // Hand-edited to point at the other take's stems: never followed out of the folder.
        QFile description(cases[6].folder + "/split.json");
        ASSERT_TRUE(description.open(QIODevice::ReadOnly));
        QByteArray bytes = description.readAll();
        description.close();
        bytes.replace("00000007\\/bass.wav", "00000007\\/..\\/Take-" + QByteArray::number(now) + "-00000001\\/bass.wav");
        ASSERT_TRUE(description.open(QIODevice::WriteOnly | QIODevice::Truncate));
        description.write(bytes);
    }
    EXPECT_EQ(readSplitDescription(cases[6].folder).state, SplitDescription::State::Unreadable);
    // What a split killed while writing leaves: its staging folder, and the empty folder it was for.
    const QString staging = stems + "/.Take-" + QString::number(now) + "-0000000f.partial";
    ASSERT_TRUE(QDir().mkpath(staging));
    ASSERT_TRUE(QFile::copy(cases[1].folder + "/drums.wav", staging + "/drums.wav"));
    ASSERT_TRUE(QDir().mkpath(stems + "/Take-" + QString::number(now) + "-0000000f"));
    auto before = stemsRootContent();
    before.remove(QDir(stems).relativeFilePath(staging + "/drums.wav"));

    // The start: the killed split's leftovers, then the folders no song names.
    const QStringList cleared = removeInterruptedStemWrites();
    Library library;
    EXPECT_TRUE(settleUnreferencedStemFolders(library).empty());

    EXPECT_EQ(cleared, (QStringList{staging, stems + "/Take-" + QString::number(now) + "-0000000f"}));
    EXPECT_EQ(stemsRootContent(), before) << "every finished folder is byte for byte as it was";
    // A folder whose description cannot be read is told in the window, by its path; the others
    // say nothing of whose they are and are not told.
    ASSERT_EQ(library.fileNotices().size(), 2) << library.fileNotices().join("\n").toStdString();
    EXPECT_TRUE(library.fileNotices()[0].startsWith("The split folder " + cases[3].folder + " is left as it is: its split.json cannot be read ("))
        << library.fileNotices()[0].toStdString();
    EXPECT_TRUE(library.fileNotices()[1].startsWith("The split folder " + cases[6].folder + " is left as it is"));
    for (const Case& c : cases) EXPECT_TRUE(QFileInfo(c.folder).isDir()) << c.what;
    EXPECT_FALSE(activeOf(songID));
}

// Two songs whose files share a name, and a third recording of that name that is no song's:
// each song takes back its own split, never the other's.
TEST_F(UnreferencedStemFolders, SongsOfOneFileNameEachTakeBackTheirOwnSplit) {
    const QString a = writeSong("A/tune.wav", 220.0);
    const QString b = writeSong("B/tune.wav", 330.0);
    const QString gone = writeSong("C/tune.wav", 440.0);
    const QString splitOfA = writeSplit(a, "tune", now - 30, "0000000a", {{"vocals", 0.5f}});
    const QString splitOfB = writeSplit(b, "tune", now - 20, "0000000b");
    const QString splitOfGone = writeSplit(gone, "tune", now - 10, "0000000c");
    QUuid idA;
    QUuid idB;
    {
        Library library;
        idA = library.addSong(a, double(songFrames) / 44100.0).value();
        idB = library.addSong(b, double(songFrames) / 44100.0).value();
    }
    const auto before = stemsRootContent();

    Library library;
    const std::vector<AdoptedStemFolder> adopted = settleUnreferencedStemFolders(library);

    EXPECT_EQ(adoptedFolders(adopted), (QStringList{QFileInfo(splitOfA).fileName(), QFileInfo(splitOfB).fileName()}));
    ASSERT_TRUE(activeOf(idA));
    ASSERT_TRUE(activeOf(idB));
    EXPECT_EQ(folderOf(*activeOf(idA)), QFileInfo(splitOfA).fileName());
    EXPECT_EQ(folderOf(*activeOf(idB)), QFileInfo(splitOfB).fileName());
    EXPECT_EQ(stemsRootContent(), before);
    EXPECT_TRUE(QFileInfo(splitOfGone).isDir());
}

// Whatever its song file is called, a split no song names is found again by its recording: a
// name with a leading dot (its folder is hidden), with a control character, with characters a
// FAT disk refuses as an earlier version left them in the folder's name, and as a split names
// them now. Both when the song is loaded (its splits on disk) and at start.
TEST_F(UnreferencedStemFolders, ASplitIsFoundAgainWhateverTheSongFileIsCalled) {
    struct Case {
        QString file;
        QString folder;  // the song's part of its split folder's name
    };
    const Case cases[] = {
        {QStringLiteral(".hidden"), QStringLiteral(".hidden")},
        {QStringLiteral("tab\there"), QStringLiteral("tab here")},
        {QStringLiteral("a:b?c*"), QStringLiteral("a:b?c*")},
        {QStringLiteral("d:e?f*"), stemFolderTitle(QStringLiteral("d:e?f*"))},
    };
    std::vector<QUuid> ids;
    std::vector<QString> folders;
    {
        Library library;
        double frequency = 200.0;
        for (const Case& c : cases) {
            const QString song = writeSong(c.file + QStringLiteral(".wav"), frequency += 40.0);
            folders.push_back(writeSplit(song, c.folder, now - 60, "0000000b", {{"bass", 0.2f}}));
            ids.push_back(library.addSong(song, double(songFrames) / 44100.0).value());
        }
    }
    const auto before = stemsRootContent();
    {
        const Library library;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].file.toStdString());
            const QString song = songs.filePath(cases[i].file + QStringLiteral(".wav"));
            const SharedPcmBuffer decoded = FilePlayer::decodeFile(toFilesystemPath(song));
            const std::vector<SongStemReference> found =
                splitsOfRecording(library, ids[i], cases[i].file, QString::fromStdString(audioFingerprint(*decoded)));
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(folderOf(found.front()), QFileInfo(folders[i]).fileName());
        }
    }

    Library library;
    const std::vector<AdoptedStemFolder> adopted = settleUnreferencedStemFolders(library);
    EXPECT_EQ(adopted.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].file.toStdString());
        const std::optional<SongStemReference> recorded = activeOf(ids[i]);
        ASSERT_TRUE(recorded);
        EXPECT_EQ(folderOf(*recorded), QFileInfo(folders[i]).fileName());
        for (const StemFile& stem : recorded->stems) EXPECT_EQ(stem.volume, stem.name == "bass" ? 0.2f : 1.0f);
    }
    EXPECT_EQ(stemsRootContent(), before);
}

// Of two unrecorded splits of one model, the newer is taken back and the older stays where it
// is; a song that already has a split of that model whose files are there keeps it, and the
// folder found beside it stays too. A library that could not be read takes nothing.
TEST_F(UnreferencedStemFolders, ASongKeepsTheSplitItHasAndNothingIsTakenWhenTheLibraryCannotSay) {
    const QString song = writeSong("Take.wav", 220.0);
    const QString older = writeSplit(song, "Take", now - 60, "00000001");
    const QString newer = writeSplit(song, "Take", now - 30, "00000002");
    QUuid songID;
    {
        Library library;
        songID = library.addSong(song, double(songFrames) / 44100.0).value();
    }
    const auto before = stemsRootContent();
    {
        Library library;
        EXPECT_EQ(adoptedFolders(settleUnreferencedStemFolders(library)), QStringList{QFileInfo(newer).fileName()});
    }
    EXPECT_EQ(folderOf(*activeOf(songID)), QFileInfo(newer).fileName());
    const QString another = writeSplit(song, "Take", now, "00000003");
    {
        Library library;
        EXPECT_TRUE(settleUnreferencedStemFolders(library).empty());
    }
    EXPECT_EQ(folderOf(*activeOf(songID)), QFileInfo(newer).fileName());
    EXPECT_TRUE(QFileInfo(older).isDir());
    EXPECT_TRUE(QFileInfo(another).isDir());

    // A library.json that cannot be read: every folder would look like no song's.
    QFile file(AppPaths::libraryFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[{\"broken\"");
    file.close();
    Library unreadable;
    ASSERT_FALSE(unreadable.wasReadWhole());
    EXPECT_TRUE(settleUnreferencedStemFolders(unreadable).empty());
    auto after = stemsRootContent();
    for (const QString& key : after.keys()) {
        if (key.startsWith(QFileInfo(another).fileName())) after.remove(key);
    }
    EXPECT_EQ(after, before);
}

// A second copy of a recording (the same bytes in another folder, so the same file name and
// audio) is a song of its own: it is never offered the split the first song names, only one no
// song names; once no song names the first song's split (the song removed), it is offered as
// any unnamed split of the recording is.
TEST_F(UnreferencedStemFolders, ASecondCopyOfARecordingNeverTakesTheSplitAnotherSongNames) {
    const QString first = writeSong("songs/song_001.wav", 220.0);
    const QString split = writeSplit(first, "song_001", now - 60, "0000000a", {{"bass", 0.23f}});
    const QString earlier = writeSplit(first, "song_001", now - 120, "0000000b");
    ASSERT_TRUE(QDir().mkpath(songs.filePath("alt")));
    const QString copy = songs.filePath("alt/song_001.wav");
    ASSERT_TRUE(QFile::copy(first, copy));
    const QString fingerprint = *activeOfSplit(split).sourceAudioFingerprint;

    Library library;
    const QUuid firstID = library.addSong(first, double(songFrames) / 44100.0).value();
    library.setActiveStemReference(firstID, activeOfSplit(split));
    const QUuid copyID = library.addSong(copy, double(songFrames) / 44100.0).value();
    ASSERT_NE(firstID, copyID);

    const auto foldersOffered = [&](const QUuid& id) {
        QStringList folders;
        for (const SongStemReference& offered : splitsOfRecording(library, id, "song_001", fingerprint)) folders << folderOf(offered);
        return folders;
    };
    EXPECT_EQ(foldersOffered(copyID), QStringList{QFileInfo(earlier).fileName()}) << "the first song's split is its own";
    EXPECT_EQ(foldersOffered(firstID), (QStringList{QFileInfo(split).fileName(), QFileInfo(earlier).fileName()}));

    library.removeSong(firstID);
    EXPECT_EQ(foldersOffered(copyID), (QStringList{QFileInfo(split).fileName(), QFileInfo(earlier).fileName()}));
}

}  // namespace
}  // namespace ostinel
