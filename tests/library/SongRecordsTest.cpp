/*
 * Tests that the song library's JSON reading and writing follow a strict contract. A fixture file
 * decodes into songs with their fields set, and encoding those songs reproduces a second fixture
 * byte for byte. The remaining tests check that absent optional values are left out, and that a
 * single fault rejects the whole list with a coding path to the faulty field. They also cover how
 * a stem file's path is resolved from relativePath or fileURL, and that equality and hashing treat
 * canonically equivalent titles as the same. Each test runs in a fresh application folder provided
 * by CleanAppFolder.
 */
#include "LibraryTestSupport.h"

#include "library/StemPaths.h"
#include "platform/StrictEncoding.h"

#include <QUrl>
#include <gtest/gtest.h>

using namespace ostinel;
using namespace ostinel::testing;

namespace {

// The exact text the encoder writes for a song with only these fields set, in the order it writes
// them, so it serves both as an expected output and as a valid base for the fault cases to alter
// one key at a time.
constexpr const char* minimalSong =
    R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","title":"A","bookmarkData":"","duration":1,)"
    R"("lastPlayed":2,"playbackSpeed":1,"bpm":120,"beatOffset":0,"isMetronomeEnabled":false,)"
    R"("isCountInEnabled":false,"countInBeats":4})";

// Cuts the last character, assumed to be the closing brace, and appends the field, so {"a":1} with
// "b":2 gives {"a":1,"b":2}.
std::string withField(const std::string& object, const std::string& field) {
    return object.substr(0, object.size() - 1) + "," + field + "}";
}

// Only the first occurrence is replaced; if the text is absent the EXPECT_NE flags it and the text
// comes back unchanged, so a mistyped case cannot pass silently.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

class SongRecords : public CleanAppFolder {};

// The first song sets every field, including a history whose second entry uses the older stem
// form; the second song leaves optional fields out and checks they decode as absent.
TEST_F(SongRecords, TheOriginalFileFormLoads) {
    const QByteArray bytes = fixture("library-original-form.json");
    const QList<Song> songs = decodeSongList(bytes.toStdString());
    ASSERT_EQ(songs.size(), 2);

    const Song& blue = songs[0];
    EXPECT_EQ(blue.id, QUuid("{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}"));
    EXPECT_EQ(blue.title, "Blue in Green");
    EXPECT_EQ(blue.bookmarkData, QByteArray::fromHex("4f53424d010000180000"));
    EXPECT_EQ(blue.duration, 337.5);
    EXPECT_EQ(blue.dateAdded, Date{757382400.25});
    EXPECT_EQ(blue.lastPlayed, Date{757468800.5});
    EXPECT_EQ(blue.playbackSpeed, 0.75);
    EXPECT_EQ(blue.loopStart, 12.5);
    EXPECT_EQ(blue.loopEnd, 31.0);
    EXPECT_EQ(blue.bpm, 132.0);
    EXPECT_EQ(blue.beatOffset, 0.12);
    EXPECT_EQ(blue.timeSignatureNumerator, 3);
    EXPECT_TRUE(blue.isMetronomeEnabled);
    EXPECT_TRUE(blue.isCountInEnabled);
    EXPECT_EQ(blue.countInBeats, 2);
    ASSERT_TRUE(blue.stemReference.has_value());
    EXPECT_EQ(blue.stemReference->stems[0].relativePath, "Blue in Green-1733000000-1a2b3c4d/bass.wav");
    EXPECT_EQ(blue.stemReference->stems[0].volume, 0.7f);
    EXPECT_EQ(blue.stemReference->stems[1].relativePath, "Blue in Green-1733000000-1a2b3c4d/drums.wav");
    ASSERT_EQ(blue.stemReferenceHistory->size(), 2u);
    const SongStemReference& six = (*blue.stemReferenceHistory)[1];
    EXPECT_EQ(six.modelName, "htdemucs_6s");
    EXPECT_FALSE(six.modelWeightsVersion.has_value());
    EXPECT_FALSE(six.modelWeightsSHA256.has_value());
    // The older form: an absolute file URL elsewhere keeps its split folder and file name.
    const std::vector<StemFile> oldForm{{"guitar", "Blue in Green-1732000000-99aa88bb/guitar.wav", 1.0f},
                                        {"piano", "Blue in Green-1732000000-99aa88bb/piano.wav", 2.5f}};
    EXPECT_EQ(six.stems, oldForm);

    const Song& soWhat = songs[1];
    EXPECT_EQ(soWhat.title, "So What / live");
    EXPECT_TRUE(soWhat.bookmarkData.isEmpty());
    EXPECT_FALSE(soWhat.dateAdded.has_value());
    EXPECT_FALSE(soWhat.timeSignatureNumerator.has_value());
    EXPECT_FALSE(soWhat.stemReference.has_value());
    ASSERT_TRUE(soWhat.stemReferenceHistory.has_value());  // an empty list stays a list
    EXPECT_TRUE(soWhat.stemReferenceHistory->empty());
}

// Three checks: the encoded fixture must equal the written-form fixture exactly, decoding that
// text must give equal songs, and encoding those again must give the same text, so a later save
// does not rewrite the file differently.
TEST_F(SongRecords, AWrittenLibraryReadsBackEqualInFieldOrder) {
    const QList<Song> songs = decodeSongList(fixture("library-original-form.json").toStdString());
    const std::string written = encodeSongList(songs);
    // The whole file as the library writes it: compact, keys in field order, "/" escaped, upper-case
    // identifiers, stems in the new form with a volume, nothing written as null.
    EXPECT_EQ(written, fixture("library-written-form.json").toStdString());
    EXPECT_EQ(decodeSongList(written), songs);
    EXPECT_EQ(encodeSongList(decodeSongList(written)), written);
}

TEST_F(SongRecords, OptionalFieldsAreLeftOut) {
    Song song;
    song.id = QUuid("{0f8fad5b-d9cb-469f-a165-70867728950e}");
    song.title = "A";
    song.duration = 1;
    song.lastPlayed = Date{2};
    // Reset so the encoded song carries no timeSignatureNumerator key, which minimalSong lacks.
    song.timeSignatureNumerator.reset();
    EXPECT_EQ(encodeJsonCompact(song.toJson()), minimalSong);

    const StemFile stem{"vocals", "split/vocals.wav", 0.7f};
    // The expected text shows "/" written as "\/" and the float 0.7f written as 0.7.
    EXPECT_EQ(encodeJsonCompact(stem.toJson()), R"({"name":"vocals","relativePath":"split\/vocals.wav","volume":0.7})");
    // With the model version and digest both absent, neither key appears in the output.
    EXPECT_EQ(encodeJsonCompact(reference("htdemucs", std::nullopt, std::nullopt).toJson()),
              R"({"modelName":"htdemucs","sampleRate":44100,"channelCount":2,"frameCount":1000,"stems":[]})");
}

// Each case breaks one thing and expects a JsonDecodeError whose coding path names the fault as
// "[index].field", with nested keys and stem indices appended. Faults in the list itself, such as
// trailing text, a bare object, truncated input or empty input, give an empty path.
TEST_F(SongRecords, AnyFaultMakesTheWholeFileUnreadable) {
    const std::string good = std::string("[") + minimalSong + "]";
    // Checked first so every failure below comes from its own change alone.
    ASSERT_NO_THROW(decodeSongList(good));
    const std::string stems = R"("stemReference":{"modelName":"htdemucs","sampleRate":44100,"channelCount":2,)"
                              R"("frameCount":1,"stems":[{"name":"bass"}]})";
    struct Case { std::string text; const char* path; };
    // The cases show strict typing: an integer field rejects 4.0, a number rejects "1", a boolean
    // rejects 0, a braced id fails, a volume of 1e39 beyond float range fails, and a stem with
    // only a name fails at relativePath.
    const Case cases[] = {
        {replaced(good, R"("bpm":120,)", ""), "[0].bpm"},
        {replaced(good, R"("title":"A")", R"("title":null)"), "[0].title"},
        {replaced(good, R"("id":"0F8FAD5B-D9CB-469F-A165-70867728950E")",
                  R"("id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}")"), "[0].id"},
        {replaced(good, R"("bookmarkData":"")", R"("bookmarkData":"Zg")"), "[0].bookmarkData"},
        {replaced(good, R"("countInBeats":4)", R"("countInBeats":4.0)"), "[0].countInBeats"},
        {replaced(good, R"("duration":1)", R"("duration":"1")"), "[0].duration"},
        {replaced(good, R"("isMetronomeEnabled":false)", R"("isMetronomeEnabled":0)"), "[0].isMetronomeEnabled"},
        {"[" + withField(minimalSong, R"("timeSignatureNumerator":"4")") + "]", "[0].timeSignatureNumerator"},
        {"[" + withField(minimalSong, R"("dateAdded":"2024-01-01")") + "]", "[0].dateAdded"},
        {"[" + withField(minimalSong, R"("stemReferenceHistory":{})") + "]", "[0].stemReferenceHistory"},
        {"[" + withField(minimalSong, stems) + "]", "[0].stemReference.stems[0].relativePath"},
        {"[" + withField(minimalSong, replaced(stems, R"({"name":"bass"})",
                                               R"({"name":"bass","relativePath":"a\/b.wav","volume":1e39})")) + "]",
         "[0].stemReference.stems[0].volume"},
        {"[" + withField(minimalSong, replaced(stems, R"({"name":"bass"})", R"({"name":"bass","fileURL":""})")) + "]",
         "[0].stemReference.stems[0].fileURL"},
        {good + "," + minimalSong, ""},
        {minimalSong, ""},
        {"[" + std::string(minimalSong) + ",[]]", "[1]"},
        {good.substr(0, good.size() / 2), ""},
        {"", ""},
    };
    // A case that decodes without throwing is reported with its text; an exception of another type
    // escapes and fails the test.
    for (const Case& c : cases) {
        try {
            decodeSongList(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const JsonDecodeError& error) {
            EXPECT_EQ(error.codingPath(), c.path) << error.what();
        }
    }
}

// A present relativePath wins even beside a fileURL. A missing or null volume reads as 1, while a
// negative volume is kept. A fileURL under the stems root becomes the path relative to that root,
// and any other fileURL keeps only its last folder and file name.
TEST_F(SongRecords, StemFileReadingRules) {
    const QString root = stemsRootDirectory();
    ASSERT_TRUE(QDir().mkpath(root + "/split"));
    ASSERT_TRUE(QDir().mkpath(AppPaths::dataHome() + "/elsewhere"));
    // The link lets a case check that a URL reaching the root through a symbolic link resolves to
    // the same relative path as the direct one.
    ASSERT_TRUE(QFile::link(root, AppPaths::dataHome() + "/elsewhere/stems-link"));
    const std::string rootURL = QUrl::fromLocalFile(root).toString().toStdString();
    const std::string linkURL = QUrl::fromLocalFile(AppPaths::dataHome() + "/elsewhere/stems-link").toString().toStdString();
    struct Case { std::string json; QString relativePath; float volume; };
    const Case cases[] = {
        {R"({"name":"s","relativePath":"split/a.wav"})", "split/a.wav", 1.0f},
        {R"({"name":"s","relativePath":"split/a.wav","volume":null})", "split/a.wav", 1.0f},
        {R"({"name":"s","relativePath":"split/a.wav","volume":2.5})", "split/a.wav", 2.5f},
        {R"({"name":"s","relativePath":"split/a.wav","volume":-1})", "split/a.wav", -1.0f},
        {R"({"name":"s","relativePath":"x/keep.wav","fileURL":"file:///other/y/z.wav"})", "x/keep.wav", 1.0f},
        {R"({"name":"s","relativePath":null,"fileURL":")" + rootURL + R"(/split/a.wav"})", "split/a.wav", 1.0f},
        {R"({"name":"s","fileURL":")" + rootURL + R"(/split/new/deeper.wav"})", "split/new/deeper.wav", 1.0f},
        {R"({"name":"s","fileURL":")" + linkURL + R"(/split/a.wav"})", "split/a.wav", 1.0f},
        {R"({"name":"s","fileURL":"file:///Volumes/Backup/Song-1-abcd/bass.wav"})", "Song-1-abcd/bass.wav", 1.0f},
    };
    for (const Case& c : cases) {
        // An empty coding path is passed here; the call at 239 passes "x", and the error path
        // "x.relativePath" shows the prefix joined with a dot.
        const StemFile stem = StemFile::fromJson(parseJsonDocument(c.json), "");
        EXPECT_EQ(stem.relativePath, c.relativePath) << c.json;
        EXPECT_EQ(stem.volume, c.volume) << c.json;
    }
    try {
        StemFile::fromJson(parseJsonDocument(R"({"name":"s","relativePath":null,"fileURL":null})"), "x");
        ADD_FAILURE();
    } catch (const JsonDecodeError& error) {
        EXPECT_EQ(error.codingPath(), "x.relativePath");
        EXPECT_NE(std::string(error.what()).find("StemFile is missing both relativePath and fileURL"), std::string::npos);
    }
}

// Titles that differ only in Unicode composition must compare equal and hash equal, while a
// changed stem volume or a cleared optional field makes songs differ.
TEST_F(SongRecords, EqualityAndHashingByCanonicalEquivalence) {
    Song a = decodeSongList(fixture("library-original-form.json").toStdString())[0];
    Song b = a;
    // A precomposed é here, against e followed by a combining acute accent on the next line.
    a.title = QString::fromUtf8("Caf\u00e9");
    b.title = QString::fromUtf8("Cafe\u0301");
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    b.stemReference->stems[0].volume = 0.5f;
    EXPECT_NE(a, b);
    // Restored from a so the next check differs in one field only.
    b = a;
    b.timeSignatureNumerator.reset();
    EXPECT_NE(a, b);
}
