/*
 * Tests the Demucs model catalogue and the records around it: the two model cases with their raw
 * values, display names and JSON form, the remote file catalogue with its digests, the lookup of
 * the weights digest, the stem separation error texts, and equality of separation results. One
 * test replaces the process-wide remote catalogue and restores the built-in one at its end, so
 * tests that run later still see the build settings.
 */
#include "library/DemucsStemSeparationModel.h"
#include "library/StemSeparationResult.h"
#include "platform/AppInfo.h"
#include "separation/common/StemSeparationError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unordered_set>

using namespace ostinel;

TEST(DemucsStemSeparationModel, CasesNamesAndRawValues) {
    struct Case { DemucsStemSeparationModel model; const char* raw; const char* display; };
    const Case cases[] = {
        {DemucsStemSeparationModel::htdemucs, "htdemucs", "Base model"},
        {DemucsStemSeparationModel::htdemucs6s, "htdemucs_6s", "6-stem model"},
    };
    // The order matters as well: entry i of allDemucsStemSeparationModels must be the model in
    // cases[i].
    ASSERT_EQ(allDemucsStemSeparationModels().size(), 2u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(allDemucsStemSeparationModels()[i], c.model);
        EXPECT_EQ(rawValue(c.model), c.raw);
        EXPECT_EQ(displayName(c.model), c.display);
        EXPECT_EQ(demucsStemSeparationModelFromRawValue(c.raw), c.model);
    }
    // Only the exact raw values name a model; the registry's other names do not.
    for (const char* other : {"", "HTDEMUCS", "htdemucs6s", "htdemucs_ft", "hdemucs_mmi", "mdx", " htdemucs"}) {
        EXPECT_FALSE(demucsStemSeparationModelFromRawValue(other).has_value()) << other;
    }
    // Inserting the same model twice leaves one element, which depends on hashing and equality for
    // the enum.
    std::unordered_set<DemucsStemSeparationModel> set{DemucsStemSeparationModel::htdemucs,
                                                      DemucsStemSeparationModel::htdemucs};
    EXPECT_EQ(set.size(), 1u);
}

TEST(DemucsStemSeparationModel, JsonIsTheRawValueString) {
    EXPECT_EQ(nlohmann::json(DemucsStemSeparationModel::htdemucs6s).dump(), "\"htdemucs_6s\"");
    EXPECT_EQ(nlohmann::json("htdemucs_6s").get<DemucsStemSeparationModel>(), DemucsStemSeparationModel::htdemucs6s);
    EXPECT_EQ(nlohmann::ordered_json("htdemucs").get<DemucsStemSeparationModel>(), DemucsStemSeparationModel::htdemucs);
    // Only a string that holds one of the two raw values converts; other strings, numbers, null
    // and arrays throw json::exception.
    for (const char* bad : {"\"htdemucs_ft\"", "\"demucs\"", "1", "null", "[\"htdemucs\"]"}) {
        EXPECT_THROW(nlohmann::json::parse(bad).get<DemucsStemSeparationModel>(), nlohmann::json::exception) << bad;
    }
}

TEST(RemoteCatalog, FilesSizesAndDigestsFromTheBuildSettings) {
    const RemoteCatalog& catalog = remoteCatalog();
    // The catalogue is keyed by raw value. Files are compared as whole vectors, so the name,
    // digest, byte size and the order of files all count.
    ASSERT_EQ(catalog.size(), 2u);
    const std::vector<VeskitRemoteFile> base{
        {"htdemucs.safetensors", std::string(AppInfo::htdemucsSafetensorsSHA256), 84036122},
        {"htdemucs_config.json", std::string(AppInfo::htdemucsConfigSHA256), 1914}};
    const std::vector<VeskitRemoteFile> six{
        {"htdemucs_6s.safetensors", std::string(AppInfo::htdemucs6sSafetensorsSHA256), 54896338},
        {"htdemucs_6s_config.json", std::string(AppInfo::htdemucs6sConfigSHA256), 1968}};
    EXPECT_EQ(catalog.at("htdemucs"), base);
    EXPECT_EQ(catalog.at("htdemucs_6s"), six);
    EXPECT_EQ(weightsSHA256(DemucsStemSeparationModel::htdemucs), AppInfo::htdemucsSafetensorsSHA256);
    EXPECT_EQ(weightsSHA256(DemucsStemSeparationModel::htdemucs6s), AppInfo::htdemucs6sSafetensorsSHA256);
    for (const auto& [key, files] : catalog) {
        for (const auto& file : files) {
            // Each digest is either empty or 64 lowercase hex characters. An empty string passes
            // the second check too, since find_first_not_of returns npos on it.
            EXPECT_TRUE(file.sha256.empty() || file.sha256.size() == 64) << file.name;
            EXPECT_EQ(file.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << file.name;
        }
    }
}

// Replaces the catalog for the process, and restores the built-in one at the end.
TEST(RemoteCatalog, WeightsDigestIsTheSafetensorsEntryNeverTheConfig) {
    // Distinct filler digests show which file weightsSHA256 picked. The config file is listed
    // first, so a lookup that took the first file would return the wrong digest.
    const std::string weights(64, 'a');
    const std::string config(64, 'b');
    setRemoteCatalogForTesting(RemoteCatalog{
        {"htdemucs", {{"htdemucs_config.json", config, 1}, {"htdemucs.safetensors", weights, 2}}},
        {"htdemucs_6s", {{"htdemucs_6s_config.json", config, 1}}},
    });
    EXPECT_EQ(weightsSHA256(DemucsStemSeparationModel::htdemucs), weights);
    EXPECT_EQ(weightsSHA256(DemucsStemSeparationModel::htdemucs6s), "");  // no weights file listed
    setRemoteCatalogForTesting(RemoteCatalog{});
    EXPECT_EQ(weightsSHA256(DemucsStemSeparationModel::htdemucs), "");    // no entry at all
    // std::nullopt restores the built-in catalogue; EXPECT failures above do not stop the test, so
    // this line still runs.
    setRemoteCatalogForTesting(std::nullopt);
    EXPECT_EQ(weightsSHA256(DemucsStemSeparationModel::htdemucs), AppInfo::htdemucsSafetensorsSHA256);
}

// Every factory except noTrackLoaded and trackChanged reports invalidConfiguration. what() and
// errorDescription() give the same text. bundleIncomplete lower-cases the display name: "Base
// model" turns into "base model" in the message.
TEST(StemSeparationError, MessagesAreTheUsersTexts) {
    struct Case { StemSeparationError error; StemSeparationError::Kind kind; const char* message; };
    const Case cases[] = {
        {StemSeparationError::noTrackLoaded(), StemSeparationError::Kind::noTrackLoaded,
         "No loaded track is available for stem separation."},
        {StemSeparationError::trackChanged(), StemSeparationError::Kind::trackChanged,
         "The loaded track changed before stem separation finished."},
        {StemSeparationError::invalidConfiguration("anything"), StemSeparationError::Kind::invalidConfiguration,
         "anything"},
        {StemSeparationError::noRemoteCatalogEntry("htdemucs_6s"), StemSeparationError::Kind::invalidConfiguration,
         "No remote catalog entry for htdemucs_6s."},
        {StemSeparationError::downloadFailed("htdemucs.safetensors", 404),
         StemSeparationError::Kind::invalidConfiguration, "Download failed for htdemucs.safetensors with HTTP 404."},
        {StemSeparationError::checksumMismatch("htdemucs_config.json"), StemSeparationError::Kind::invalidConfiguration,
         "Downloaded htdemucs_config.json did not match the expected checksum."},
        {StemSeparationError::bundleIncomplete(displayName(DemucsStemSeparationModel::htdemucs)),
         StemSeparationError::Kind::invalidConfiguration, "Downloaded base model bundle is incomplete."},
        {StemSeparationError::savedReferenceHasNoStems(), StemSeparationError::Kind::invalidConfiguration,
         "The saved stem reference does not contain any stems"},
        {StemSeparationError::savedStemFileMissing("vocals.wav"), StemSeparationError::Kind::invalidConfiguration,
         "Saved stem file is missing: vocals.wav"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.errorDescription(), c.message);
    }
}

// Stems are compared in order, so swapping bass and drums breaks equality. modelWeightsSHA256 is
// optional, and reset() (none) differs from the empty string held by a.
TEST(StemSeparationResult, EqualityIsFieldByFieldAndStemOrderCounts) {
    const StemSeparatedFile bass{"bass", "/s/a/bass.wav"};
    const StemSeparatedFile drums{"drums", "/s/a/drums.wav"};
    const StemSeparationResult a{"htdemucs", "v1", "", 44100.0, 2, 1000, {bass, drums}, {}};
    StemSeparationResult b = a;
    EXPECT_EQ(a, b);
    b.stems = {drums, bass};
    EXPECT_NE(a, b);
    b = a;
    b.modelWeightsSHA256.reset();
    EXPECT_NE(a, b);  // none is not the empty text
}
