/*
 * Tests how a song's stored stem splits are judged against the model catalog, listed and ordered
 * as candidates, activated and removed, and located on disk. A fixture installs a known remote
 * catalog before each test and clears it afterwards, so the checks against catalog digests have
 * fixed values to compare with. Each test is table-driven: every Case row is run through the
 * function under test, and the row is named in the failure message. The path tests build symbolic
 * links and a decomposed file name under the stems root to exercise stemRelativePath and
 * stemFileLocation. The rest round-trip references through StemSeparationResult and JSON,
 * including the source recording's identity that fitsRecording compares.
 */
#include "LibraryTestSupport.h"

#include "library/StemPaths.h"

#include <gtest/gtest.h>

using namespace ostinel;
using namespace ostinel::testing;

namespace {

// 64 lowercase hexadecimal characters, listed as the base model's weights digest. Only this exact
// text matches: its uppercase form is rejected below.
const QString catalogDigest = QString(64, 'c');

// A catalog whose base model lists a weights digest and whose six-stem model lists none.
void installTestCatalog() {
    // The base model lists a weights file with catalogDigest beside a config with an empty digest.
    // The six-stem model lists only a config file, so its split has no weights digest to match.
    setRemoteCatalogForTesting(RemoteCatalog{
        {"htdemucs", {{"htdemucs.safetensors", catalogDigest.toStdString(), 1}, {"htdemucs_config.json", "", 1}}},
        {"htdemucs_6s", {{"htdemucs_6s_config.json", std::string(64, 'd'), 1}}},
    });
}

// Reduces each reference to "model|version|first four digest characters", with "-" for an absent
// value, so volumes and stems are left out of the comparison; e.g. reference("htdemucs", "v1",
// std::nullopt) gives "htdemucs|v1|-".
std::vector<QString> identities(const std::vector<SongStemReference>& references) {
    std::vector<QString> out;
    for (const auto& r : references) {
        out.push_back(r.modelName + "|" + r.modelWeightsVersion.value_or("-") + "|" +
                      r.modelWeightsSHA256.value_or("-").left(4));
    }
    return out;
}

}  // namespace

// SetUp runs the base class first and then installs the catalog. TearDown clears the catalog
// before the base cleanup, so no later test sees it.
class StemReferences : public CleanAppFolder {
protected:
    void SetUp() override {
        CleanAppFolder::SetUp();
        installTestCatalog();
    }
    void TearDown() override {
        setRemoteCatalogForTesting(std::nullopt);
        CleanAppFolder::TearDown();
    }
};

TEST_F(StemReferences, SavedReferenceTest) {
    const auto base = DemucsStemSeparationModel::htdemucs;
    const auto six = DemucsStemSeparationModel::htdemucs6s;
    struct Case { SongStemReference reference; DemucsStemSeparationModel model; bool passes; };
    // In these rows a reference passes only when its model name matches the asked model exactly,
    // its version is absent or exactly "v1", and its digest is absent or equal to the catalog's.
    // For the six-stem model, which has no weights digest, the empty digest also passes.
    const Case cases[] = {
        {reference("htdemucs", std::nullopt, std::nullopt), base, true},
        {reference("htdemucs", "v1", catalogDigest), base, true},
        {reference("htdemucs", "v1", catalogDigest.toUpper()), base, false},  // letter case counts
        {reference("htdemucs", "v1", QString(64, 'e')), base, false},
        {reference("htdemucs", "v2", std::nullopt), base, false},
        {reference("htdemucs", "V1", std::nullopt), base, false},
        {reference("htdemucs", "v1", std::nullopt), six, false},
        {reference("htdemucs_6s", "v1", std::nullopt), six, true},
        // No weights file in the catalog: only no digest or the empty digest passes.
        {reference("htdemucs_6s", "v1", ""), six, true},
        {reference("htdemucs_6s", "v1", QString(64, 'd')), six, false},
        {reference("HTDemucs", std::nullopt, std::nullopt), base, false},
    };
    for (const Case& c : cases) {
        // The verdict depends on the catalog installed by the fixture, not only on the reference.
        EXPECT_EQ(c.reference.isSavedReference(c.model), c.passes)
            << c.reference.modelName.toStdString() << " " << c.reference.modelWeightsVersion.value_or("-").toStdString();
    }
}

TEST_F(StemReferences, CandidatesActivationAndRemoval) {
    const SongStemReference a = reference("htdemucs", "v1", std::nullopt, {{"bass", "a/bass.wav", 1.0f}});
    // Same model, version and path as a, only a lower volume, so identities() treats the two as
    // one split.
    const SongStemReference aLouder = reference("htdemucs", "v1", std::nullopt, {{"bass", "a/bass.wav", 0.5f}});
    const SongStemReference b = reference("htdemucs_6s", "v1", std::nullopt);
    // b differs from a by model, c by weights version; each is a distinct candidate.
    const SongStemReference c = reference("htdemucs", "v2", std::nullopt);
    using History = std::optional<std::vector<SongStemReference>>;
    using Active = std::optional<SongStemReference>;

    struct Case {
        const char* what;
        Active active;
        History history;
        std::function<void(Song&)> change;
        std::vector<QString> candidatesAfter;
        Active activeAfter;
        // historyIsNoneAfter checks that the history ends as no value at all, which is not the
        // same as an empty vector.
        bool historyIsNoneAfter;
    };
    const Case cases[] = {
        {"nothing", {}, {}, [](Song&) {}, {}, {}, true},
        {"duplicate history entries are listed once", {}, History{{a, b, aLouder}}, [](Song&) {},
         {"htdemucs|v1|-", "htdemucs_6s|v1|-"}, {}, false},
        {"active listed once, first", b, History{{a, b}}, [](Song&) {}, {"htdemucs_6s|v1|-", "htdemucs|v1|-"}, b, false},
        {"activation replaces an identical older entry", {}, History{{b, a, c}},
         [&](Song& s) { s.setActiveStemReference(aLouder); }, {"htdemucs|v1|-", "htdemucs_6s|v1|-", "htdemucs|v2|-"},
         aLouder, false},
        {"activating none leaves the history", a, History{{a, b}}, [](Song& s) { s.setActiveStemReference({}); },
         {"htdemucs|v1|-", "htdemucs_6s|v1|-"}, {}, false},
        {"removing the active one promotes the next", a, History{{a, b, c}},
         [&](Song& s) { s.removeStemReference(aLouder); }, {"htdemucs_6s|v1|-", "htdemucs|v2|-"}, b, false},
        {"removing the only one leaves none", a, History{{a}}, [&](Song& s) { s.removeStemReference(a); }, {}, {},
         true},
        {"removing an unknown one keeps the active, empty history becomes none", a, History{std::vector<SongStemReference>{}},
         [&](Song& s) { s.removeStemReference(c); }, {"htdemucs|v1|-"}, a, true},
        {"removing a history entry keeps a different active one", b, History{{a, c}},
         [&](Song& s) { s.removeStemReference(a); }, {"htdemucs_6s|v1|-", "htdemucs|v2|-"}, b, false},
    };
    // Each row starts from a fresh Song holding only that row's active reference and history.
    for (const Case& k : cases) {
        Song song;
        song.stemReference = k.active;
        song.stemReferenceHistory = k.history;
        k.change(song);
        // Compared through identities(), so only which splits appear, and in what order, is
        // checked here.
        EXPECT_EQ(identities(song.stemReferenceCandidates()), k.candidatesAfter) << k.what;
        EXPECT_EQ(song.stemReference, k.activeAfter) << k.what;
        EXPECT_EQ(!song.stemReferenceHistory.has_value(), k.historyIsNoneAfter) << k.what;
    }

    // After activation the active reference, with its new volumes, leads the history.
    Song song;
    // Activating aLouder must drop the older a entry and put aLouder first, ahead of b.
    song.stemReferenceHistory = std::vector<SongStemReference>{b, a};
    song.setActiveStemReference(aLouder);
    EXPECT_EQ(*song.stemReferenceHistory, (std::vector<SongStemReference>{aLouder, b}));
}

TEST_F(StemReferences, SavedStemReferenceWalksCandidatesInOrder) {
    Song song;
    EXPECT_FALSE(song.savedStemReference(DemucsStemSeparationModel::htdemucs).has_value());
    // Version v2 is not in the catalog, so this split is not usable as a saved reference for
    // either model.
    const SongStemReference old = reference("htdemucs", "v2", std::nullopt);
    const SongStemReference good = reference("htdemucs", std::nullopt, catalogDigest);
    song.stemReferenceHistory = std::vector<SongStemReference>{old, good};
    // The first candidate, old, fails the catalog check, so the walk moves on and returns good.
    // good has no version and a digest equal to the catalog's.
    EXPECT_EQ(song.savedStemReference(DemucsStemSeparationModel::htdemucs), good);
    // Neither candidate names the six-stem model, so nothing is returned for it.
    EXPECT_FALSE(song.savedStemReference(DemucsStemSeparationModel::htdemucs6s).has_value());
    // The unusable one stays among the candidates.
    EXPECT_EQ(song.stemReferenceCandidates().size(), 2u);
}

TEST_F(StemReferences, StemRelativePaths) {
    const QString root = stemsRootDirectory();
    const QString data = AppPaths::dataHome();
    ASSERT_TRUE(QDir().mkpath(data + "/real-stems/split"));
    ASSERT_TRUE(QDir().mkpath(AppPaths::appDirectory()));
    // The stems root itself reached through a symbolic link, and one that points into it.
    ASSERT_TRUE(QFile::link(data + "/real-stems", root));
    ASSERT_TRUE(QFile::link(root + "/split", data + "/shortcut"));
    // A name in decomposed form (e followed by a combining accent). The row below expects it back
    // exactly as written, with no change of form.
    const QString nfd = QString::fromUtf8("Cafe\u0301-1-abcd");
    ASSERT_TRUE(QDir().mkpath(data + "/real-stems/" + nfd));

    struct Case { QString file; QString relative; };
    // As these rows show, a file outside the root keeps its last two components. The root itself
    // likewise yields its last two, a file directly under / keeps its name, and a relative path is
    // returned as given.
    const Case cases[] = {
        {root + "/split/bass.wav", "split/bass.wav"},
        {data + "/real-stems/split/bass.wav", "split/bass.wav"},
        {data + "/shortcut/bass.wav", "split/bass.wav"},
        {root + "/new-split/not-yet.wav", "new-split/not-yet.wav"},  // does not exist yet
        {root + "/" + nfd + "/bass.wav", nfd + "/bass.wav"},          // kept as written on disk
        {"/Volumes/Backup/Song-1-abcd/bass.wav", "Song-1-abcd/bass.wav"},
        {root, "Ostinel/Stems"},
        {"/bass.wav", "bass.wav"},
        {"relative.wav", "relative.wav"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stemRelativePath(c.file), c.relative) << c.file.toStdString();
    }
}

// Each stored path is relative to the stems root; one that is allowed resolves to root + "/" +
// stored.
TEST_F(StemReferences, StoredPathsOutsideTheRootAreMissingFiles) {
    const QString root = stemsRootDirectory();
    ASSERT_TRUE(QDir().mkpath(root + "/split"));
    ASSERT_TRUE(QDir().mkpath(AppPaths::dataHome() + "/private"));
    ASSERT_TRUE(QFile::link(AppPaths::dataHome() + "/private", root + "/escape"));
    struct Case { QString stored; bool allowed; };
    // Rejected here: absolute paths, "..", whether leading or reached by climbing back up, the
    // empty string, "." and a link inside the root that points outside it.
    const Case cases[] = {
        {"split/bass.wav", true},
        {"Live...-1-abcd/bass.wav", true},  // dots inside a name are fine
        {"not-made-yet/bass.wav", true},
        {"/etc/passwd", false},
        {"../library.json", false},
        {"split/../../library.json", false},
        {"split/..", false},
        {"escape/secret.wav", false},  // a link inside the root that leads out
        {"", false},
        {".", false},
    };
    for (const Case& c : cases) {
        const auto location = stemFileLocation(c.stored);
        EXPECT_EQ(location.has_value(), c.allowed) << c.stored.toStdString();
        if (location) {
            EXPECT_EQ(*location, root + "/" + c.stored);
        }
    }
    // Through the conversion the audio engine loads from: an unsafe path names no file at all.
    SongStemReference stored = reference("htdemucs", "v1", std::nullopt,
                                         {{"bass", "split/bass.wav", 1.0f}, {"evil", "../../../etc/passwd", 1.0f}});
    // Conversion for the audio engine: an allowed path becomes a full filesystem path, a rejected
    // one an empty fileURL.
    const StemSeparationResult result = stored.toSeparationResult();
    EXPECT_EQ(result.stems[0].fileURL, toFilesystemPath(root + "/split/bass.wav"));
    EXPECT_TRUE(result.stems[1].fileURL.empty());
}

TEST_F(StemReferences, SeparationResultRoundTrip) {
    const QString root = stemsRootDirectory();
    // Fields in order: model, weights version, digest, sample rate, channel count, frame count
    // (441000 frames, ten seconds at 44100 Hz), stems, and an empty last member.
    const StemSeparationResult split{"htdemucs", "v1", std::string(64, 'c'), 44100.0, 2, 441000,
                                     {{"bass", toFilesystemPath(root + "/Song-1-abcd/bass.wav")},
                                      {"drums", toFilesystemPath(root + "/Song-1-abcd/drums.wav")}},
                                     {}};
    // Absolute stem paths under the root are stored relative to it, each with volume 1.0.
    const SongStemReference stored = SongStemReference::fromSeparationResult(split);
    EXPECT_EQ(stored.modelName, "htdemucs");
    EXPECT_EQ(stored.modelWeightsVersion, "v1");
    const std::vector<StemFile> stems{{"bass", "Song-1-abcd/bass.wav", 1.0f}, {"drums", "Song-1-abcd/drums.wav", 1.0f}};
    EXPECT_EQ(stored.stems, stems);
    EXPECT_EQ(stored.toSeparationResult(), split);

    StemSeparationResult elsewhere = split;
    elsewhere.modelWeightsVersion.reset();
    // A stem on another mount keeps its last two components. Converting back puts it under the
    // current stems root, and the version stays absent.
    elsewhere.stems = {{"bass", "/mnt/usb/Song-1-abcd/bass.wav"}};
    const StemSeparationResult back = SongStemReference::fromSeparationResult(elsewhere).toSeparationResult();
    EXPECT_FALSE(back.modelWeightsVersion.has_value());
    EXPECT_EQ(back.stems[0].fileURL, toFilesystemPath(root + "/Song-1-abcd/bass.wav"));
}

// A digest is 64 hexadecimal characters or nothing: a split made with no digest in the catalog
// writes no "modelWeightsSHA256" key, and the empty one older splits wrote reads as none.
TEST_F(StemReferences, AnEmptyDigestIsNoDigest) {
    // fromSplit is the digest the separation reported; kept is what the stored reference must
    // hold.
    struct Case { std::optional<std::string> fromSplit; std::optional<QString> kept; };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {std::string(), std::nullopt},
        {std::string("not-a-digest"), std::nullopt},
        {std::string(63, 'c'), std::nullopt},
        {std::string(64, 'c'), QString(64, 'c')},
    };
    for (const Case& c : cases) {
        StemSeparationResult split{"htdemucs", "v1", c.fromSplit, 44100.0, 2, 1000, {}, {}};
        const SongStemReference stored = SongStemReference::fromSeparationResult(split);
        EXPECT_EQ(stored.modelWeightsSHA256, c.kept) << c.fromSplit.value_or("(none)");
        // The key is written only when a digest was kept, so a reference without one serializes
        // without the key.
        const std::string written = encodeJsonCompact(stored.toJson());
        EXPECT_EQ(written.find("modelWeightsSHA256") != std::string::npos, c.kept.has_value()) << written;
    }

    // JSON that holds an empty digest string; reading it must give a reference with no digest.
    const std::string older = R"({"modelName":"htdemucs","modelWeightsVersion":"v1","modelWeightsSHA256":"",)"
                              R"("sampleRate":44100,"channelCount":2,"frameCount":1000,"stems":[]})";
    const SongStemReference read = SongStemReference::fromJson(parseJsonDocument(older), {});
    EXPECT_FALSE(read.modelWeightsSHA256.has_value());
    EXPECT_EQ(read, reference("htdemucs", "v1", std::nullopt));
    // Writing that reference back leaves out the key altogether.
    EXPECT_EQ(encodeJsonCompact(read.toJson()).find("modelWeightsSHA256"), std::string::npos);
}

// The recording a split was made from goes into library.json with it and comes back unchanged,
// through the split's result as well; a split saved before has none of it and is written as
// before.
TEST_F(StemReferences, TheRecordingASplitWasMadeFromIsKeptWithIt) {
    SongStemReference split = reference("htdemucs", "v1", std::nullopt, {{"bass", "a/bass.wav", 1.0f}});
    // Serialized before the three source fields are set; it is the baseline for the next check.
    const std::string before = encodeJsonCompact(split.toJson());
    split.sourceFileSize = 5292044;
    split.sourceFileModificationDate = 787000000.125;
    split.sourceAudioFingerprint = "v1-" + QString(64, 'a');
    const std::string written = encodeJsonCompact(split.toJson());
    // The three source keys are appended after all existing keys, in this order, just before the
    // closing brace of the earlier output.
    EXPECT_EQ(written, before.substr(0, before.size() - 1) +
                           R"(,"sourceFileSize":5292044,"sourceFileModificationDate":787000000.125,)"
                           R"("sourceAudioFingerprint":"v1-)" + std::string(64, 'a') + R"("})");
    EXPECT_EQ(SongStemReference::fromJson(parseJsonDocument(written), {}), split);
    EXPECT_EQ(SongStemReference::fromSeparationResult(split.toSeparationResult()), split);
    // JSON without the source keys reads back as an empty identity, with no size, time or
    // fingerprint.
    EXPECT_EQ(SongStemReference::fromJson(parseJsonDocument(before), {}).sourceRecording(), RecordingIdentity{});

    SongStemReference other = split;
    other.sourceAudioFingerprint = "v1-" + QString(64, 'b');
    EXPECT_NE(other, split);
    // matchesIdentity ignores the recording fingerprint, so a newer split of the same model
    // replaces the older one.
    EXPECT_TRUE(other.matchesIdentity(split)) << "still the same model's split: the newer replaces the older";
}

// A split fits the loaded recording when its length does and the recording is the same: by its
// audio's fingerprint where both sides know it (new tags or a touched file change nothing), else
// by every part of the identity both sides know; a split saved before the identity was kept is
// judged by its length alone.
TEST_F(StemReferences, ASplitFitsOnlyTheRecordingItWasMadeFrom) {
    // stamped carries a full recording identity; older carries none, like a split saved before
    // identities were kept.
    SongStemReference stamped = reference("htdemucs", "v1", std::nullopt);  // 1000 frames at 44.1 kHz
    stamped.sourceFileSize = 4044;
    stamped.sourceFileModificationDate = 787000000.125;
    stamped.sourceAudioFingerprint = QStringLiteral("v1-aa");
    const SongStemReference older = reference("htdemucs", "v1", std::nullopt);
    const double length = 1000.0 / 44100.0;
    // The identity order is file size, modification time, audio fingerprint, matching stamped
    // exactly.
    const RecordingIdentity same{4044, 787000000.125, "v1-aa"};

    struct Case {
        const char* what;
        // Held by reference; both referenced splits outlive the loop.
        const SongStemReference& split;
        double seconds;
        RecordingIdentity loaded;
        bool fits;
    };
    // Where both sides know the fingerprint, it alone decides beyond the length. Otherwise size
    // and time decide, and a time that differs by 0.0004 seconds still fits. If nothing is known
    // of the loaded file, or the split has no identity, only the length is compared.
    const Case cases[] = {
        {"the same recording", stamped, length, same, true},
        {"a modification time read back within a millisecond", stamped, length, {4044, 787000000.1254, "v1-aa"}, true},
        {"another length", stamped, 2 * length, same, false},
        {"new tags, the same audio", stamped, length, {4046, 787000000.125, "v1-aa"}, true},
        {"touched, the same audio", stamped, length, {4044, 787000060.0, "v1-aa"}, true},
        {"touched, its audio not known", stamped, length, {4044, 787000060.0, std::nullopt}, false},
        {"re-tagged, its audio not known", stamped, length, {4046, 787000000.125, std::nullopt}, false},
        {"another take, touched", stamped, length, {4046, 787000060.0, "v1-bb"}, false},
        {"another take of the same size and time", stamped, length, {4044, 787000000.125, "v1-bb"}, false},
        {"a loaded file whose size and time are unknown", stamped, length, {std::nullopt, std::nullopt, "v1-aa"}, true},
        {"a loaded file known by its audio only, another take", stamped, length, {std::nullopt, std::nullopt, "v1-bb"}, false},
        {"nothing known of the loaded file", stamped, length, {}, true},
        {"a split from before, another take of the same length", older, length, {4046, 1.0, "v1-bb"}, true},
        {"a split from before, another length", older, 2 * length, same, false},
    };
    for (const Case& c : cases) {
        // The length must agree in every row: 2 * length fails even when the recording matches.
        EXPECT_EQ(c.split.fitsRecording(c.seconds, c.loaded), c.fits) << c.what;
    }
}
