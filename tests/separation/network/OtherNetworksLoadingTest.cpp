// Loading the hybrid network without a transformer and the time-domain network from a config and
// safetensors pair in a temporary folder: class names and inference, the "model_0." prefix,
// strict failures, and both networks as members of one bag.

#include "NetworkTestSupport.h"

#include "separation/common/DemucsError.h"
#include "separation/network/HDemucsModelWrapper.h"

#include <QTemporaryDir>

namespace ostinel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::loadFixture;
using testing::writeCheckpoint;

// Reads the golden checkpoint's config from the test data folder and returns only its "kwargs"
// object. `at` throws when the key is absent, so a fixture without kwargs fails here instead of
// giving an empty config.
json goldenKwargs(const std::string& name) {
    std::ifstream stream(std::string(OSTINEL_TEST_DATA_DIR) + "/" + name + "_config.json");
    return json::parse(stream).at("kwargs");
}

// Every checkpoint in this file is described with the same four source names and fixed remaining
// fields. The bag tests build four-source outputs, and the six-source member is refused, against
// this descriptor.
DemucsModelDescriptor descriptorFor(const std::string& name) {
    return DemucsModelDescriptor{name, {"drums", "bass", "other", "vocals"}, 44100, 2, 8.0};
}

// Goes through the production loader with default-constructed search roots, passing the test's own
// folder as the directory to load from.
std::unique_ptr<StemSeparationModel> loadFrom(const fs::path& directory, const std::string& name) {
    return loadDemucsModel(descriptorFor(name), directory, ModelSearchRoots{});
}

// Flattens the mix, passes dims 0, 1 and 2 as batch, channels and frames, and reshapes the flat
// result to (batch, sources, channels, frames), with the source count taken from the descriptor.
// For example, a {1, 2, 400} mix and four sources give {1, 4, 2, 400}.
Array predictArray(StemSeparationModel& model, const Array& mix) {
    const auto out = model.predict(mix.toVector(), mix.dim(0), mix.dim(1), mix.dim(2), std::nullopt);
    const auto sources = static_cast<std::int64_t>(model.descriptor().sourceNames.size());
    return Array::fromVector(out, {mix.dim(0), sources, mix.dim(1), mix.dim(2)});
}

// Each case writes its config and the golden weights to a fresh subfolder. It then checks which
// wrapper class the loader chose, and that inference on the stored mix matches the stored
// reference output.
TEST(OtherNetworksLoadingTest, ClassNamesAndInference) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    struct Case {
        const char* what;
        const char* golden;
        json config;  // kwargs added below
        // True expects an HDemucsModelWrapper, false a DemucsModelWrapper. Both casts are checked,
        // so a model that is both or neither fails.
        bool isHybrid;
    };
    json hybridKwargs = goldenKwargs("golden_hdemucs_multi");
    // A copy of the hybrid kwargs with "nfft" moved to "nFFT", used after the loop for the case
    // that loads a class but is refused its weights.
    json hybridUpper = hybridKwargs;
    hybridUpper["nFFT"] = hybridUpper["nfft"];
    hybridUpper.erase("nfft");  // "nFFT" marks the class but is not the key the network reads
    // The class is given by "model_class", by "sub_model_class", or inferred from whether the
    // kwargs hold "nfft". The last case passes the bare kwargs object as the whole config, with no
    // "kwargs" key, and still has to load as the time-domain network.
    const std::vector<Case> cases = {
        {"HDemucs", "golden_hdemucs_multi", {{"model_class", "HDemucs"}, {"kwargs", hybridKwargs}}, true},
        {"HDemucsMLX", "golden_hdemucs_multi", {{"model_class", "HDemucsMLX"}, {"kwargs", hybridKwargs}}, true},
        {"sub class", "golden_hdemucs_multi", {{"sub_model_class", "HDemucs"}, {"kwargs", hybridKwargs}}, true},
        {"inferred from nfft", "golden_hdemucs_multi", {{"kwargs", hybridKwargs}}, true},
        {"Demucs", "golden_demucs", {{"model_class", "Demucs"}, {"kwargs", goldenKwargs("golden_demucs")}}, false},
        {"inferred without nfft", "golden_demucs", goldenKwargs("golden_demucs"), false},
    };
    // Numbers the subfolders 0, 1, 2 and so on, so no case overwrites another's checkpoint.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = fs::path(temp.path().toStdString()) / std::to_string(index++);
        writeCheckpoint(dir, c.golden, c.config, loadFixture(std::string(c.golden) + ".safetensors"));
        auto model = loadFrom(dir, c.golden);
        EXPECT_EQ(dynamic_cast<HDemucsModelWrapper*>(model.get()) != nullptr, c.isHybrid);
        EXPECT_EQ(dynamic_cast<DemucsModelWrapper*>(model.get()) != nullptr, !c.isHybrid);
        const auto io = loadFixture(std::string(c.golden) + "_io.safetensors");
        EXPECT_MATCHES_REFERENCE(predictArray(*model, io.at("mix")), io.at("out"), 1e-4);
    }

    // "nFFT" alone infers the hybrid class; its network then reads the default nfft, whose
    // level plan this small checkpoint does not match: the strict update refuses it.
    const fs::path dir = fs::path(temp.path().toStdString()) / "upper";
    writeCheckpoint(dir, "golden_hdemucs_multi", json{{"kwargs", hybridUpper}},
                    loadFixture("golden_hdemucs_multi.safetensors"));
    EXPECT_THROW(loadFrom(dir, "golden_hdemucs_multi"), nn::UpdateError);
}

// Runs over the plain variants of both networks. The same weights are written with a bag prefix,
// with one tensor missing, one extra or one misshaped, under a lower-case class name, and with
// inconsistent normalisation settings.
TEST(OtherNetworksLoadingTest, PrefixAndStrictFailures) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    for (const char* golden : {"golden_hdemucs_plain", "golden_demucs_plain"}) {
        SCOPED_TRACE(golden);
        const json config = json::parse(std::ifstream(std::string(OSTINEL_TEST_DATA_DIR) + "/" + golden +
                                                      "_config.json"));
        const auto weights = loadFixture(std::string(golden) + ".safetensors");
        const auto io = loadFixture(std::string(golden) + "_io.safetensors");
        const fs::path base = fs::path(temp.path().toStdString()) / golden;

        // "model_0." carries the real weights and "model_1." doubled copies. Matching the
        // reference shows that a single-model config reads only the "model_0." entries and ignores
        // the rest.
        std::map<std::string, Array> prefixed;
        for (const auto& [key, value] : weights) {
            prefixed.emplace("model_0." + key, value);
            prefixed.emplace("model_1." + key, value * 2.0f);
        }
        writeCheckpoint(base / "prefixed", golden, config, prefixed);
        EXPECT_MATCHES_REFERENCE(predictArray(*loadFrom(base / "prefixed", golden), io.at("mix")), io.at("out"),
                                 1e-4);

        // The map is ordered by key, so begin() is the alphabetically first tensor. Removing it,
        // adding an unknown key, or replacing it with a {1} array must each fail the strict update
        // with nn::UpdateError.
        auto missing = weights;
        missing.erase(missing.begin());
        auto extra = weights;
        extra.emplace("decoder.0.surplus", Array::zeros({1}));
        auto misshaped = weights;
        misshaped.begin()->second = Array::zeros({1});
        for (const auto& [what, map] : std::vector<std::pair<std::string, std::map<std::string, Array>>>{
                 {"missing", missing}, {"extra", extra}, {"misshaped", misshaped}}) {
            SCOPED_TRACE(what);
            writeCheckpoint(base / what, golden, config, map);
            EXPECT_THROW(loadFrom(base / what, golden), nn::UpdateError);
        }

        json lower = config;
        // Lower-cases the class name, mapping "HDemucsMLX" to "hdemucs" and anything else to
        // "demucs". The refusal must have the unsupported-backend kind, and its message must list
        // the accepted names.
        lower["model_class"] = std::string(config["model_class"]) == "HDemucsMLX" ? "hdemucs" : "demucs";
        writeCheckpoint(base / "lower", golden, lower, weights);
        try {
            loadFrom(base / "lower", golden);
            ADD_FAILURE() << "a lower-case class name loaded";
        } catch (const DemucsError& error) {
            EXPECT_EQ(error.kind(), DemucsError::Kind::unsupportedModelBackend);
            EXPECT_NE(std::string(error.what()).find("Supported: HTDemucsMLX, HDemucsMLX, DemucsMLX"),
                      std::string::npos);
        }

        json broken = config;
        // Three norm groups starting at level 0 is a setting these small configs are refused with;
        // the test only requires a DemucsError.
        broken["kwargs"]["norm_groups"] = 3;
        broken["kwargs"]["norm_starts"] = 0;
        writeCheckpoint(base / "broken", golden, broken, weights);
        EXPECT_THROW(loadFrom(base / "broken", golden), DemucsError);
    }
}

TEST(OtherNetworksLoadingTest, BothNetworksInOneBag) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const fs::path root(temp.path().toStdString());
    const Array mix = array::randomNormal({1, 2, 400}, 0.4f, 77);

    // Each member on its own, through the loader.
    std::map<std::string, Array> bagWeights;
    // Each member's output from its own standalone checkpoint; these are the references the bag is
    // compared against.
    std::vector<Array> alone;
    const std::vector<std::string> goldens{"golden_hdemucs_multi", "golden_demucs"};
    for (std::size_t i = 0; i < goldens.size(); ++i) {
        const auto weights = loadFixture(goldens[i] + ".safetensors");
        for (const auto& [key, value] : weights) bagWeights.emplace("model_" + std::to_string(i) + "." + key, value);
        const json config = json::parse(std::ifstream(std::string(OSTINEL_TEST_DATA_DIR) + "/" + goldens[i] +
                                                      "_config.json"));
        writeCheckpoint(root / goldens[i], goldens[i], config, weights);
        alone.push_back(predictArray(*loadFrom(root / goldens[i], goldens[i]), mix));
    }

    // "weights" has one row per member and one column per source. Member 0 contributes only source
    // 0, and member 1 only sources 1 to 3.
    const json bag = {{"model_class", "BagOfModelsMLX"},
                      {"num_models", 2},
                      {"sub_model_classes", {"HDemucsMLX", "DemucsMLX"}},
                      {"model_configs",
                       {{{"kwargs", goldenKwargs("golden_hdemucs_multi")}}, {{"kwargs", goldenKwargs("golden_demucs")}}}},
                      {"weights", {{1, 0, 0, 0}, {0, 1, 1, 1}}}};
    writeCheckpoint(root / "bag", "bag", bag, bagWeights);
    const Array out = predictArray(*loadFrom(root / "bag", "bag"), mix);
    // With those one-hot rows, source 0 comes from alone[0] and sources 1 to 3 from alone[1],
    // joined back along the source axis.
    const Array expected = array::concatenate(
        {array::sliceAxis(alone[0], 1, 0, 1), array::sliceAxis(alone[1], 1, 1, 4)}, 1);
    EXPECT_MATCHES_REFERENCE(out, expected, 1e-5);

    // Equal weights: the plain mean of the two members.
    json even = bag;
    // Without "weights" each member counts equally, so each source is the mean of the two members.
    even.erase("weights");
    writeCheckpoint(root / "even", "even", even, bagWeights);
    EXPECT_MATCHES_REFERENCE(predictArray(*loadFrom(root / "even", "even"), mix), (alone[0] + alone[1]) * 0.5f, 1e-5);

    // A member with six sources does not fit a four-source bag.
    std::map<std::string, Array> mismatched = bagWeights;
    // Drops every "model_0." entry. The iterator advances through erase's return or std::next, so
    // it stays valid while entries are removed.
    for (auto it = mismatched.begin(); it != mismatched.end();) {
        it = it->first.rfind("model_0.", 0) == 0 ? mismatched.erase(it) : std::next(it);
    }
    // Member 0 becomes the six-source network, with its weights and kwargs swapped in together so
    // that only the source count is wrong.
    for (const auto& [key, value] : loadFixture("golden_hdemucs_plain.safetensors")) {
        mismatched.emplace("model_0." + key, value);
    }
    json wrong = bag;
    wrong["model_configs"][0]["kwargs"] = goldenKwargs("golden_hdemucs_plain");
    writeCheckpoint(root / "wrong", "wrong", wrong, mismatched);
    EXPECT_THROW(loadFrom(root / "wrong", "wrong"), DemucsError);
}

}  // namespace
}  // namespace ostinel
