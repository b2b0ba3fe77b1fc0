// The description a split keeps in its folder: read strictly, and following the mixer's volumes
// of that very split only.

#include "LibraryTestSupport.h"

#include "library/Library.h"
#include "library/SplitDescription.h"
#include "library/StemPaths.h"

#include "platform/FullFileSystem.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

using namespace ostinel;
using namespace ostinel::testing;

namespace {

const QString fingerprint = "v1-" + QString(64, 'a');

// A split of four stems in "<stems root>/<folder>", its description written beside them.
SongStemReference writeDescribedSplit(const QString& folder, const QString& recording = fingerprint) {
    std::vector<StemFile> stems;
    for (const char* name : {"bass", "drums", "other", "vocals"}) {
        const QString file = folder + "/" + name + ".wav";
        writeFile(stemsRootDirectory() + "/" + file, "RIFF");
        stems.push_back({name, file, 1.0f});
    }
    SongStemReference split = reference("htdemucs", "v1", std::nullopt, stems);
    split.sourceFileSize = 4044;
    split.sourceFileModificationDate = 787000000.125;
    split.sourceAudioFingerprint = recording;
    EXPECT_FALSE(writeSplitDescription(stemsRootDirectory() + "/" + folder, split));
    return split;
}

}  // namespace

class SplitDescriptions : public CleanAppFolder {};

// Written and read back whole; a folder renamed since reads with its new name; every fault of a
// hand-edited or damaged description makes it unreadable, and none is taken for missing.
TEST_F(SplitDescriptions, AreReadBackWholeOrNotAtAll) {
    const SongStemReference split = writeDescribedSplit("Song-1700000000-0000000a");
    const QString folder = stemsRootDirectory() + "/Song-1700000000-0000000a";
    const SplitDescription read = readSplitDescription(folder);
    ASSERT_EQ(read.state, SplitDescription::State::Read) << read.problem.toStdString();
    EXPECT_EQ(read.reference, split);

    const QString renamed = stemsRootDirectory() + "/Song-1700000000-0000000b";
    ASSERT_TRUE(QDir().rename(folder, renamed));
    const SplitDescription moved = readSplitDescription(renamed);
    ASSERT_EQ(moved.state, SplitDescription::State::Read);
    EXPECT_EQ(moved.reference.stems.front().relativePath, "Song-1700000000-0000000b/bass.wav");
    EXPECT_EQ(readSplitDescription(stemsRootDirectory() + "/Nothing").state, SplitDescription::State::Missing);

    const QByteArray good = readFile(renamed + "/split.json");
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    const auto replaced = [&good](const char* from, const char* to) { return QByteArray(good).replace(from, to); };
    const Case cases[] = {
        {"cut short", good.left(good.size() / 2)},
        {"empty", QByteArray()},
        {"not an object", "[]"},
        {"trailing content", good + "{}"},
        {"a wrong type", replaced("\"frameCount\":1000", "\"frameCount\":\"1000\"")},
        {"no stems", replaced("\"stems\":[", "\"stems\":[],\"x\":[")},
        {"a stem outside the folder", replaced("0000000a\\/bass.wav", "0000000a\\/..\\/bass.wav")},
        {"a stem below the folder", replaced("0000000a\\/bass.wav", "0000000a\\/deeper\\/bass.wav")},
        {"a stem named as the description", replaced("0000000a\\/bass.wav", "0000000a\\/split.json")},
        {"a volume out of range", replaced("\"volume\":1}", "\"volume\":2.5}")},
        {"a stem listed twice", replaced("\"name\":\"drums\"", "\"name\":\"bass\"")},
        {"a NUL byte", good + QByteArray(1, '\0')},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.bytes, good) << c.what;
        writeFile(renamed + "/split.json", c.bytes);
        const SplitDescription broken = readSplitDescription(renamed);
        EXPECT_EQ(broken.state, SplitDescription::State::Unreadable) << c.what;
        EXPECT_FALSE(broken.problem.isEmpty()) << c.what;
    }
    ASSERT_TRUE(QFile::remove(renamed + "/split.json"));
    ASSERT_TRUE(QFile::link(renamed + "/bass.wav", renamed + "/split.json"));
    EXPECT_EQ(readSplitDescription(renamed).state, SplitDescription::State::Unreadable) << "a link";
}

// The mixer's volumes reach the folder of the split that plays (either way of setting them), so
// a folder taken back later comes with them. A folder that describes another split (another
// recording's stems copied over it by hand) or cannot be read is never written.
TEST_F(SplitDescriptions, FollowTheVolumesOfTheirOwnSplitOnly) {
    const SongStemReference split = writeDescribedSplit("Song-1700000000-0000000a");
    const SongStemReference other = writeDescribedSplit("Song-1700000000-0000000b", "v1-" + QString(64, 'b'));
    const QString folder = stemsRootDirectory() + "/Song-1700000000-0000000a";
    const QString otherFolder = stemsRootDirectory() + "/Song-1700000000-0000000b";
    Library library;
    Song song;
    song.id = QUuid::createUuid();
    song.title = "Song";
    library.setSongs({song});
    library.setActiveStemReference(song.id, split);

    library.updateStemVolume(song.id, "drums", 0.23f);
    library.updateStemVolume(song.id, split, "vocals", 0.5f);
    const SplitDescription read = readSplitDescription(folder);
    ASSERT_EQ(read.state, SplitDescription::State::Read);
    EXPECT_EQ(read.reference, *library.songs().front().stemReference);
    EXPECT_EQ(read.reference.stems[1].volume, 0.23f);
    EXPECT_EQ(read.reference.stems[3].volume, 0.5f);

    // The library names folder b for a split whose description is of another recording.
    SongStemReference claimed = split;
    for (StemFile& stem : claimed.stems) stem.relativePath.replace("0000000a", "0000000b");
    library.setActiveStemReference(song.id, claimed);
    const QByteArray otherBefore = readFile(otherFolder + "/split.json");
    library.updateStemVolume(song.id, "drums", 0.7f);
    EXPECT_EQ(readFile(otherFolder + "/split.json"), otherBefore);
    EXPECT_EQ(readSplitDescription(otherFolder).reference, other);

    // A damaged description of the split that plays is its copy all the same: written whole.
    library.setActiveStemReference(song.id, split);
    writeFile(folder + "/split.json", "{\"broken");
    library.updateStemVolume(song.id, "drums", 0.1f);
    EXPECT_EQ(readSplitDescription(folder).reference, *library.songs().front().stemReference);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 5) << "no temporary file stays behind";
}

namespace {

Song songWith(const SongStemReference& split) {
    Song song;
    song.id = QUuid::createUuid();
    song.title = "temple";
    song.duration = 1000.0 / 44100.0;
    song.stemReference = split;
    song.stemReferenceHistory = std::vector<SongStemReference>{split};
    return song;
}

float volumeIn(const QString& folder, const QString& stem) {
    const SplitDescription read = readSplitDescription(folder);
    for (const StemFile& file : read.reference.stems) {
        if (file.name == stem) return file.volume;
    }
    return -1.0f;
}

// `folder` seen through a read-only bind mount of itself, as a read-only Stems/ is; undone when
// the object goes (the folder becomes writable again).
class ReadOnlyBind {
public:
    explicit ReadOnlyBind(const QString& folder) : path_(QFile::encodeName(folder)) {
        if (::mount(path_.constData(), path_.constData(), nullptr, MS_BIND, nullptr) != 0) {
            how_ = std::string("bind mount not permitted (") + std::strerror(errno) + ")";
            return;
        }
        mounted_ = true;
        if (::mount(nullptr, path_.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            how_ = std::string("read-only remount not permitted (") + std::strerror(errno) + ")";
            return;
        }
        readOnly_ = true;
    }
    ~ReadOnlyBind() { release(); }
    void release() {
        if (mounted_) ::umount2(path_.constData(), MNT_DETACH);
        mounted_ = readOnly_ = false;
    }
    bool isReadOnly() const { return readOnly_; }
    const std::string& how() const { return how_; }

private:
    QByteArray path_;
    bool mounted_ = false;
    bool readOnly_ = false;
    std::string how_;
};

}  // namespace

// A volume change that cannot reach split.json (a full disk, a read-only Stems/) is kept, named
// with its cause beside library.json's state, and written when the disk takes files again; the
// library says it holds unsaved changes until then (Quit asks).
TEST_F(SplitDescriptions, AVolumeThatCannotBeWrittenWaitsAndIsWrittenWhenItCan) {
    for (const bool fullDisk : {true, false}) {
        SCOPED_TRACE(fullDisk ? "a full disk" : "a read-only Stems folder");
        SetUp();
        std::unique_ptr<FullFileSystem> disk;
        if (fullDisk) {
            disk = std::make_unique<FullFileSystem>(stemsRootDirectory(), "size=256k");
            if (!disk->isTmpfs()) GTEST_SKIP() << disk->how();
        }
        const QString folder = stemsRootDirectory() + "/temple-1700000000-0000000a";
        const SongStemReference split = writeDescribedSplit("temple-1700000000-0000000a");
        Library library;
        const Song song = songWith(split);
        library.setSongs({song});
        ASSERT_TRUE(library.save());
        QSignalSpy failures(&library, &Library::saveFailureChanged);

        std::unique_ptr<ReadOnlyBind> locked;
        QString reason;
        if (fullDisk) {
            disk->fill(0);
            reason = disk->expectedReason();
        } else {
            locked = std::make_unique<ReadOnlyBind>(stemsRootDirectory());
            if (!locked->isReadOnly()) GTEST_SKIP() << locked->how();
            reason = QString::fromUtf8(std::strerror(EROFS));
        }
        library.updateStemVolume(song.id, "drums", 0.49f);
        EXPECT_EQ(volumeIn(folder, "drums"), 1.0f) << "the old copy stays whole";
        EXPECT_FALSE(library.saveFailure()) << "library.json itself was written";
        const auto waiting = library.splitDescriptionFailures();
        ASSERT_EQ(waiting.size(), 1);
        EXPECT_EQ(waiting.front().first, folder + "/split.json");
        EXPECT_EQ(waiting.front().second, reason);
        EXPECT_TRUE(library.hasUnsavedChanges());
        EXPECT_EQ(failures.size(), 1);
        EXPECT_FALSE(library.retrySave());

        // Another change while it waits: the latest values are the ones written.
        library.updateStemVolume(song.id, "other", 0.3f);
        if (fullDisk) {
            ASSERT_TRUE(QFile::remove(stemsRootDirectory() + "/.filler"));
        } else {
            locked->release();
        }
        EXPECT_TRUE(library.retrySave());
        EXPECT_FALSE(library.hasUnsavedChanges());
        EXPECT_TRUE(library.splitDescriptionFailures().isEmpty());
        EXPECT_EQ(failures.size(), 2);
        EXPECT_EQ(volumeIn(folder, "drums"), 0.49f);
        EXPECT_EQ(volumeIn(folder, "other"), 0.3f);
        EXPECT_EQ(readSplitDescription(folder).reference, *library.songs().front().stemReference);
    }
}

// At start the split's copy is made to say what library.json says, whatever became of it:
// damaged in any way, deleted, or holding other volumes (a library.json restored from an older
// backup). A damaged or lost one is told once; a folder of another split is left alone.
TEST_F(SplitDescriptions, AtStartEveryCopyIsWrittenFromTheLibrary) {
    const QString folder = stemsRootDirectory() + "/temple-1700000000-0000000a";
    SongStemReference split = writeDescribedSplit("temple-1700000000-0000000a");
    const QByteArray newer = [&] {
        SongStemReference changed = split;
        changed.stems[1].volume = 0.49f;
        EXPECT_FALSE(writeSplitDescription(folder, changed));
        return readFile(folder + "/split.json");
    }();
    split.stems[0].volume = 0.3f;
    split.stems[1].volume = 0.8f;
    writeFile(AppPaths::libraryFile(), QByteArray::fromStdString(encodeSongList({songWith(split)})));

    struct Case {
        const char* what;
        std::optional<QByteArray> bytes;  // none: deleted
        bool told;
    };
    const Case cases[] = {
        {"newer volumes", newer, false},
        {"truncated", newer.left(newer.size() / 2), true},
        {"garbage", QByteArray("\x01\x02garbage"), true},
        {"edited to a wrong type", QByteArray(newer).replace("\"frameCount\":1000", "\"frameCount\":\"x\""), true},
        {"deleted", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.bytes) {
            writeFile(folder + "/split.json", *c.bytes);
        } else {
            ASSERT_TRUE(QFile::remove(folder + "/split.json"));
        }
        Library library;
        library.syncSplitDescriptions();
        const SplitDescription read = readSplitDescription(folder);
        ASSERT_EQ(read.state, SplitDescription::State::Read) << read.problem.toStdString();
        EXPECT_EQ(read.reference, split);
        EXPECT_FALSE(library.hasUnsavedChanges());
        if (c.told) {
            ASSERT_EQ(library.fileNotices().size(), 1);
            EXPECT_TRUE(library.fileNotices().front().startsWith("The split of \u201Ctemple\u201D had "))
                << library.fileNotices().front().toStdString();
        } else {
            EXPECT_TRUE(library.fileNotices().isEmpty());
        }
        Library again;
        again.syncSplitDescriptions();
        EXPECT_TRUE(again.fileNotices().isEmpty()) << "told once";
    }

    // The library names the folder, but it holds another recording's split: not written.
    SongStemReference other = split;
    other.sourceAudioFingerprint = "v1-" + QString(64, 'b');
    ASSERT_FALSE(writeSplitDescription(folder, other));
    const QByteArray otherBytes = readFile(folder + "/split.json");
    Library library;
    library.syncSplitDescriptions();
    EXPECT_EQ(readFile(folder + "/split.json"), otherBytes);
}

// Each copy of a split's volumes says when they were set, and of library.json and split.json the
// later setting wins: a library.json restored from an older backup (or from before the time was
// kept) takes the folder's volumes, told once; a library set later writes the folder. A volume
// set in the mixer stamps both copies.
TEST_F(SplitDescriptions, TheLaterSetVolumesWinBetweenTheLibraryAndTheFolder) {
    const QString folder = stemsRootDirectory() + "/temple-1700000000-0000000a";
    const SongStemReference split = writeDescribedSplit("temple-1700000000-0000000a");
    const auto withVolumes = [&split](float bass, float drums, std::optional<double> setAt) {
        SongStemReference changed = split;
        changed.stems[0].volume = bass;
        changed.stems[1].volume = drums;
        changed.volumesSetAt = setAt;
        return changed;
    };
    const double week = 7 * 24 * 3600.0;
    const double now = Date::now().secondsSinceReferenceDate;
    const SongStemReference inFolder = withVolumes(0.97f, 0.03f, now - 60);

    struct Case {
        const char* what;
        SongStemReference inLibrary;
        SongStemReference wins;
        bool told;
    };
    const Case cases[] = {
        {"a week-old backup", withVolumes(0.23f, 0.49f, now - week), inFolder, true},
        {"a backup from before the time was kept", withVolumes(0.23f, 0.49f, std::nullopt), inFolder, true},
        {"the same volumes set earlier", withVolumes(0.97f, 0.03f, now - week), inFolder, false},
        {"a library set later", withVolumes(0.5f, 0.6f, now - 10), withVolumes(0.5f, 0.6f, now - 10), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(writeSplitDescription(folder, inFolder));
        const Song song = songWith(c.inLibrary);
        writeFile(AppPaths::libraryFile(), QByteArray::fromStdString(encodeSongList({song})));
        {
            Library library;
            library.syncSplitDescriptions();
            if (c.told) {
                ASSERT_EQ(library.fileNotices().size(), 1);
                EXPECT_TRUE(library.fileNotices().front().startsWith("The stem volumes of \u201Ctemple\u201D in " + folder +
                                                                      "/split.json were set later than those in the library"))
                    << library.fileNotices().front().toStdString();
            } else {
                EXPECT_TRUE(library.fileNotices().isEmpty()) << library.fileNotices().join('\n').toStdString();
            }
        }
        Library again;
        again.syncSplitDescriptions();
        EXPECT_TRUE(again.fileNotices().isEmpty()) << "told once";
        ASSERT_EQ(again.songs().size(), 1);
        ASSERT_TRUE(again.songs().front().stemReference);
        EXPECT_EQ(*again.songs().front().stemReference, c.wins);
        EXPECT_EQ(readSplitDescription(folder).reference, c.wins);
    }

    // The mixer's volume is stamped in both copies, later than any before.
    Library library;
    const QUuid id = library.songs().front().id;
    library.updateStemVolume(id, "drums", 0.25f);
    ASSERT_TRUE(library.retrySave());
    const SongStemReference set = *library.songs().front().stemReference;
    ASSERT_TRUE(set.volumesSetAt);
    EXPECT_GE(*set.volumesSetAt, now);
    EXPECT_EQ(readSplitDescription(folder).reference, set);
}
