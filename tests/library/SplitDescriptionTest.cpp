// The description a split keeps in its folder: read strictly, and following the mixer's volumes
// of that very split only.

#include "LibraryTestSupport.h"

#include "library/Library.h"
#include "library/SplitDescription.h"
#include "library/StemPaths.h"

#include <gtest/gtest.h>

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

    library.setActiveStemReference(song.id, split);
    writeFile(folder + "/split.json", "{\"broken");
    library.updateStemVolume(song.id, "drums", 0.1f);
    EXPECT_EQ(readFile(folder + "/split.json"), QByteArray("{\"broken"));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 5) << "no temporary file stays behind";
}
