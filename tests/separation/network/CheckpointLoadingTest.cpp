// Checkpoint loading through real files in a temporary folder: the folder search, configuration
// reading, key prefixes and the short key form, strict failures, class names, quantisation
// settings and bags of models.

#include "NetworkTestSupport.h"

#include "separation/common/DemucsError.h"
#include "separation/network/BagOfModels.h"
#include "separation/network/SeparationModels.h"

#include <QTemporaryDir>

#include <cstdlib>

namespace ostinel {
namespace {

namespace fs = std::filesystem;
using testing::loadFixture;
using testing::writeCheckpoint;
using testing::writeText;
using nlohmann::json;

// Default source names. descriptorFor pads or cuts this list, so sources = 6 adds two entries
// named "extra".
const std::vector<std::string> fourSources{"drums", "bass", "other", "vocals"};

// Only the name and the source count vary; the other descriptor fields are the same for every
// test.
DemucsModelDescriptor descriptorFor(const std::string& name, std::size_t sources = 4) {
    std::vector<std::string> names = fourSources;
    names.resize(sources, "extra");
    return DemucsModelDescriptor{name, names, 44100, 2, 8.0};
}

// Reads the golden configuration from OSTINEL_TEST_DATA_DIR on each call, so the caller gets a
// fresh copy it may edit.
json goldenConfig() {
    std::ifstream stream(std::string(OSTINEL_TEST_DATA_DIR) + "/golden_small_config.json");
    return json::parse(stream);
}

// Loaded once per process and shared by every test; cases copy it before changing keys.
const std::map<std::string, Array>& goldenWeights() {
    static const auto weights = loadFixture("golden_small.safetensors");
    return weights;
}

// The reference input cut short, so each load-and-predict stays quick.
const std::vector<float>& probe() {
    // Takes the flattened "mix" array, reads each channel at a stride of 3000 samples, and keeps
    // the first 400 of both channels in channel-major order: 800 floats in all.
    static const std::vector<float> samples = [] {
        const auto all = loadFixture("golden_small_io.safetensors").at("mix").toVector();
        std::vector<float> out;
        for (int c = 0; c < 2; ++c) out.insert(out.end(), all.begin() + c * 3000, all.begin() + c * 3000 + 400);
        return out;
    }();
    return samples;
}

// The arguments 2 and 400 match the probe's two channels of 400 samples each.
std::vector<float> predictProbe(StemSeparationModel& model) { return model.predict(probe(), 1, 2, 400, std::nullopt); }

// Returns the largest absolute difference between elements. A size mismatch is recorded as a
// failure, and only the common prefix is compared.
double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    double d = 0.0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, double(std::fabs(a[i] - b[i])));
    return d;
}

// Each test gets its own temporary folder, which is removed when the fixture is destroyed. load()
// searches only that folder, with empty search roots.
class CheckpointLoadingTest : public ::testing::Test {
protected:
    fs::path root() const { return fs::path(dir_.path().toStdString()); }
    std::unique_ptr<StemSeparationModel> load(const std::string& name, std::size_t sources = 4) {
        return loadDemucsModel(descriptorFor(name, sources), root(), ModelSearchRoots{});
    }
    QTemporaryDir dir_;
};

std::map<std::string, Array> prefixed(const std::map<std::string, Array>& weights, const std::string& prefix) {
    std::map<std::string, Array> out;
    for (const auto& [key, value] : weights) out.emplace(prefix + key, value);
    return out;
}

// "encoder.0.conv.conv.weight" -> "encoder.0.conv.weight": the short form of the wrapper keys.
std::map<std::string, Array> shortForm(const std::map<std::string, Array>& weights) {
    std::map<std::string, Array> out;
    for (const auto& [key, value] : weights) {
        std::string k = key;
        for (const char* wrapper : {".conv.conv.", ".rewrite.conv.", ".conv_tr.conv."}) {
            const auto at = k.find(wrapper);
            if (at != std::string::npos) k.erase(at + std::string(wrapper).size() - 5, 5);
        }
        out.emplace(k, value);
    }
    return out;
}

// The unchanged golden weights give the reference output, and every other key layout must
// reproduce it exactly (tolerance 0).
TEST_F(CheckpointLoadingTest, KeyLayoutsThatLoadGiveTheSameNetwork) {
    writeCheckpoint(root(), "reference", goldenConfig(), goldenWeights());
    const auto expected = predictProbe(*load("reference"));

    // The model_1 member has doubled weights and an extra key. The expected output is unchanged,
    // so only the model_0 member decides the loaded network.
    auto twoMembers = prefixed(goldenWeights(), "model_0.");
    for (const auto& [key, value] : goldenWeights()) twoMembers.emplace("model_1." + key, value * 2.0f);
    twoMembers.emplace("model_1.unrelated", Array::zeros({3}));
    const auto shortKeys = shortForm(goldenWeights());
    // Guards that shortForm really rewrote wrapper keys; without this the short_keys cases would
    // just repeat the reference.
    ASSERT_TRUE(shortKeys.count("encoder.0.conv.weight"));
    ASSERT_TRUE(shortKeys.count("tdecoder.1.conv_tr.weight"));

    struct Case {
        const char* name;
        std::map<std::string, Array> weights;
    };
    const Case cases[] = {
        {"prefixed", prefixed(goldenWeights(), "model_0.")},
        {"two_members", twoMembers},
        {"short_keys", shortKeys},
        {"short_keys_prefixed", prefixed(shortKeys, "model_0.")},
    };
    for (const auto& c : cases) {
        writeCheckpoint(root(), c.name, goldenConfig(), c.weights);
        EXPECT_LE(maxDifference(predictProbe(*load(c.name)), expected), 0.0) << c.name;
    }
}

// Each changed copy of the golden weights must fail strictly, with the UpdateError kind given in
// its case.
TEST_F(CheckpointLoadingTest, StrictLoadFailures) {
    auto extra = goldenWeights();
    extra.emplace("encoder.0.surplus", Array::zeros({2}));
    auto missing = goldenWeights();
    missing.erase("crosstransformer.layers_t.1.norm3.weight");
    auto misShaped = goldenWeights();
    misShaped["freq_emb.embedding.weight"] = Array::zeros({31, 8});
    auto both = goldenWeights();
    // The long and short forms of the same parameter are both present; the duplicate is reported
    // as an unexpected key.
    both.emplace("encoder.0.conv.weight", goldenWeights().at("encoder.0.conv.conv.weight"));
    auto dconvShort = goldenWeights();  // the alias covers wrapper convolutions only
    // This moves a depthwise-convolution key into the short form. The alias does not apply to it,
    // so the long parameter is reported missing.
    dconvShort.emplace("encoder.0.dconv.layers.0.layers.0.weight", dconvShort.at("encoder.0.dconv.layers.0.layers.0.conv.weight"));
    dconvShort.erase("encoder.0.dconv.layers.0.layers.0.conv.weight");

    struct Case {
        const char* name;
        std::map<std::string, Array> weights;
        nn::UpdateError::Kind kind;
    };
    const Case cases[] = {
        {"extra", extra, nn::UpdateError::Kind::unexpectedKey},
        {"missing", missing, nn::UpdateError::Kind::missingParameter},
        {"mis_shaped", misShaped, nn::UpdateError::Kind::shapeMismatch},
        {"both_forms", both, nn::UpdateError::Kind::unexpectedKey},
        {"not_a_wrapper", dconvShort, nn::UpdateError::Kind::missingParameter},
    };
    for (const auto& c : cases) {
        writeCheckpoint(root(), c.name, goldenConfig(), c.weights);
        try {
            load(c.name);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const nn::UpdateError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
        }
    }
}

// The inferred class is the same whether or not the keys sit under "kwargs".
TEST_F(CheckpointLoadingTest, ClassNames) {
    const json kwargs = goldenConfig()["kwargs"];
    EXPECT_EQ(inferModelClassName(json{{"kwargs", kwargs}}), "HTDemucsMLX");
    EXPECT_EQ(inferModelClassName(kwargs), "HTDemucsMLX");
    EXPECT_EQ(inferModelClassName(json{{"nFFT", 4096}}), "HDemucsMLX");
    EXPECT_EQ(inferModelClassName(json{{"kwargs", {{"nfft", nullptr}}}}), "HDemucsMLX");
    EXPECT_EQ(inferModelClassName(json{{"channels", 64}}), "DemucsMLX");

    struct Case {
        json config;
        bool loads;
        std::string message;
    };
    // model_class "HTDemucs" and sub_model_class "HTDemucsMLX" both load. When model_class is not
    // a string, as with 7, the message names sub_model_class instead.
    const Case cases[] = {
        {{{"kwargs", kwargs}}, true, ""},                                      // inferred
        {{{"model_class", "HTDemucs"}, {"kwargs", kwargs}}, true, ""},
        {{{"sub_model_class", "HTDemucsMLX"}, {"kwargs", kwargs}}, true, ""},
        {{{"model_class", "demucs"}, {"kwargs", kwargs}},
         false,
         "Unsupported model backend: Unknown model class 'demucs'. Supported: HTDemucsMLX, HDemucsMLX, DemucsMLX"},
        {{{"model_class", 7}, {"sub_model_class", "Nope"}, {"kwargs", kwargs}},
         false,
         "Unsupported model backend: Unknown model class 'Nope'. Supported: HTDemucsMLX, HDemucsMLX, DemucsMLX"},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets its own file name, so its checkpoint does not overwrite one still in use.
        const std::string name = "class_" + std::to_string(index++);
        writeCheckpoint(root(), name, c.config, goldenWeights());
        if (c.loads) {
            EXPECT_NO_THROW(load(name)) << c.config.dump();
        } else {
            try {
                load(name);
                ADD_FAILURE() << c.config.dump();
            } catch (const DemucsError& error) {
                EXPECT_EQ(error.message(), c.message);
            }
        }
    }
}

// The weights file holds only a dummy key. Each case can end in unsupportedModelBackend only if
// its kwargs are rejected before the network is built and weights are applied.
TEST_F(CheckpointLoadingTest, UntrustedConfigurationIsRefusedBeforeBuilding) {
    struct Case {
        const char* name;
        json kwargs;
    };
    const Case cases[] = {
        {"zero_depth", {{"nfft", 256}, {"t_layers", 2}, {"depth", 0}}},
        {"huge_channels", {{"nfft", 256}, {"t_layers", 2}, {"channels", 100000000}}},
        {"zero_stride", {{"nfft", 256}, {"t_layers", 2}, {"stride", 0}}},
        {"heads", {{"nfft", 256}, {"t_layers", 2}, {"t_heads", 5}, {"channels", 8}, {"depth", 2}}},
        {"collapse", {{"nfft", 256}, {"t_layers", 2}, {"depth", 5}}},
    };
    for (const auto& c : cases) {
        writeCheckpoint(root(), c.name, json{{"kwargs", c.kwargs}}, {{"x", Array::zeros({1})}});
        try {
            load(c.name);
            ADD_FAILURE() << c.name;
        } catch (const DemucsError& error) {
            EXPECT_EQ(error.kind(), DemucsError::Kind::unsupportedModelBackend) << c.name;
        }
    }
}

TEST_F(CheckpointLoadingTest, BrokenFiles) {
    // The config written here is replaced by truncated JSON. The parser's own parse_error reaches
    // the caller unwrapped.
    writeCheckpoint(root(), "not_json", json::object(), goldenWeights());
    writeText(root() / "not_json_config.json", "{\"kwargs\": ");
    EXPECT_THROW(load("not_json"), json::parse_error);

    // A top-level array is valid JSON but not an object, so it is refused as a DemucsError rather
    // than a parse error.
    writeCheckpoint(root(), "array_config", json::array({1, 2}), goldenWeights());
    try {
        load("array_config");
        ADD_FAILURE();
    } catch (const DemucsError& error) {
        EXPECT_EQ(error.message(), "Unsupported model backend: Invalid model config JSON");
    }

    // A number beyond the double range is the loader's configuration error, naming its key.
    struct OutOfRange {
        const char* text;
        const char* message;
    };
    // Each out-of-range number is named by its path: a key inside kwargs, a top-level key, an
    // array index, or the whole document when the root itself is the number.
    const OutOfRange outOfRange[] = {
        {R"({"kwargs": {"segment": 1e400}})", "kwargs.segment is out of range: 1e400"},
        {R"({"dconv_comp": -2.5e999, "kwargs": {}})", "dconv_comp is out of range: -2.5e999"},
        {R"({"kwargs": {"sources": ["a"], "multi_freqs": [0.25, 1E+400]}})",
         "kwargs.multi_freqs[1] is out of range: 1E+400"},
        {"1e400", "the configuration is out of range: 1e400"},
    };
    for (const auto& c : outOfRange) {
        SCOPED_TRACE(c.text);
        // The same name is reused on every pass; the config written by writeCheckpoint is then
        // replaced by the raw text of the case.
        writeCheckpoint(root(), "huge_number", json::object(), goldenWeights());
        writeText(root() / "huge_number_config.json", c.text);
        try {
            load("huge_number");
            ADD_FAILURE() << "loaded";
        } catch (const DemucsError& error) {
            EXPECT_EQ(error.kind(), DemucsError::Kind::unsupportedModelBackend);
            // Compares payload() rather than message(), so the expected text has no "Unsupported
            // model backend" prefix.
            EXPECT_EQ(error.payload(), std::string("Invalid model configuration: ") + c.message);
        }
    }
    // The largest doubles still read as numbers, and the network loads.
    writeCheckpoint(root(), "large_number", json::object(), goldenWeights());
    std::string largeConfig = goldenConfig().dump();
    // rfind finds the outer object's closing brace, so "note" becomes one more top-level key
    // holding values near the limits of double.
    largeConfig.insert(largeConfig.rfind('}'), R"(, "note": [1.7976931348623157e308, -1e308])");
    writeText(root() / "large_number_config.json", largeConfig);
    EXPECT_NO_THROW(load("large_number"));

    writeCheckpoint(root(), "bad_weights", goldenConfig(), {});
    // The written bytes are not a readable safetensors file, and the loader reports this with
    // SafetensorsError.
    writeText(root() / "bad_weights.safetensors", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f{}", 10));
    EXPECT_THROW(load("bad_weights"), array::SafetensorsError);
}

// Each candidate folder counts only when it holds both name.safetensors and name_config.json.
TEST_F(CheckpointLoadingTest, ModelDirectorySearch) {
    const fs::path base = root() / "search";
    const auto bothFiles = [](const fs::path& dir, const std::string& name) {
        fs::create_directories(dir);
        writeText(dir / (name + ".safetensors"), "x");
        writeText(dir / (name + "_config.json"), "{}");
    };
    ModelSearchRoots roots{std::nullopt, base / "home", base / "work", std::nullopt};

    bothFiles(base / "explicit", "m");
    EXPECT_EQ(resolveModelDirectory("m", base / "explicit", roots), base / "explicit");
    bothFiles(base / "explicit" / "m", "m");
    // When the explicit folder holds the files directly and also has a subfolder named after the
    // model, the subfolder wins.
    EXPECT_EQ(resolveModelDirectory("m", base / "explicit", roots), base / "explicit" / "m");

    // A candidate with the weights but no configuration is skipped.
    fs::create_directories(base / "env" / "n");
    writeText(base / "env" / "n" / "n.safetensors", "x");
    bothFiles(base / "home" / ".cache" / "veskit-models" / "n", "n");
    roots.modelDirectoryVariable = (base / "env").string();
    // The folder from the variable has no config, so the search moves on to the home cache.
    EXPECT_EQ(resolveModelDirectory("n", std::nullopt, roots), base / "home" / ".cache" / "veskit-models" / "n");

    // An empty variable adds no candidate, as the expected list shows. The message lists every
    // folder in search order: given/name, given, the caches folder, the home cache, then three
    // places under work.
    roots.modelDirectoryVariable = "";
    roots.cachesDirectory = base / "caches";
    try {
        resolveModelDirectory("absent", base / "given", roots);
        ADD_FAILURE();
    } catch (const DemucsError& error) {
        const std::string b = base.string();
        EXPECT_EQ(error.message(),
                  "Unsupported model backend: Could not find model directory for absent. Searched local paths: [" + b +
                      "/given/absent, " + b + "/given, " + b + "/caches/veskit-models/absent, " + b +
                      "/home/.cache/veskit-models/absent, " + b + "/work/.scratch/models/absent, " + b +
                      "/work/Models/absent, " + b +
                      "/work/absent]. The host app must download weights and pass the directory via "
                      "DemucsSeparator(modelDirectory:).");
    }
}

// Quantisation is read from the environment at load time. "6", "four" and "" leave the network in
// float and its output unchanged. "8" and "+4" with group 16 quantise it within 0.05.
TEST_F(CheckpointLoadingTest, QuantisationSettings) {
    writeCheckpoint(root(), "q", goldenConfig(), goldenWeights());
    const auto isQuantized = [](StemSeparationModel& model) {
        // Throws std::bad_cast if the loaded model is not an HTDemucsModelWrapper.
        auto& graph = dynamic_cast<HTDemucsModelWrapper&>(model).graph();
        return graph.crosstransformer->layers[0].linear1->isQuantized();
    };
    const auto expected = predictProbe(*load("q"));
    struct Case {
        const char* bits;
        const char* group;
        bool quantized;
    };
    for (const Case c : {Case{"6", nullptr, false}, Case{"four", nullptr, false}, Case{"", nullptr, false},
                         Case{"8", "16", true}, Case{"+4", "16", true}}) {
        ::setenv("DEMUCS_QUANTIZE_BITS", c.bits, 1);
        // Setting the group size per case, and clearing it after each one, stops it leaking into
        // later cases or tests. The bits variable is overwritten on every pass.
        if (c.group) ::setenv("DEMUCS_QUANTIZE_GROUP_SIZE", c.group, 1);
        auto model = load("q");
        EXPECT_EQ(isQuantized(*model), c.quantized) << c.bits;
        // Quantised linear layers stay close to the float network.
        EXPECT_LE(maxDifference(predictProbe(*model), expected), c.quantized ? 0.05 : 0.0) << c.bits;
        ::unsetenv("DEMUCS_QUANTIZE_GROUP_SIZE");
    }
    // The default group size of 64 does not divide these 16-wide layers: a clear load error.
    ::setenv("DEMUCS_QUANTIZE_BITS", "8", 1);
    EXPECT_THROW(load("q"), ArrayError);
    ::unsetenv("DEMUCS_QUANTIZE_BITS");
}

TEST_F(CheckpointLoadingTest, BagsOfModels) {
    // Two members: the golden weights and a copy with every output bias shifted, so the two
    // outputs differ and the weighting is visible.
    writeCheckpoint(root(), "member0", goldenConfig(), goldenWeights());
    auto other = goldenWeights();
    // Adding 0.5 to the output bias is what makes out0 and out1 differ, which the next check
    // requires.
    other["tdecoder.1.conv_tr.conv.bias"] = other.at("tdecoder.1.conv_tr.conv.bias") + 0.5f;
    writeCheckpoint(root(), "member1", goldenConfig(), other);
    const auto out0 = predictProbe(*load("member0"));
    const auto out1 = predictProbe(*load("member1"));
    ASSERT_GT(maxDifference(out0, out1), 0.1);

    auto bagWeights = prefixed(goldenWeights(), "model_0.");
    for (const auto& [key, value] : prefixed(other, "model_1.")) bagWeights.emplace(key, value);
    const json kwargs = goldenConfig()["kwargs"];
    // Output is source-major: 2 channels × 400 samples per source, so index 1700 belongs to source
    // 1700 / 800 = 2.
    const std::size_t perSource = 2 * 400;

    struct Case {
        const char* name;
        json weights;  // null: absent
        std::vector<std::vector<float>> rows;
    };
    // Expected weight rows for each member and source. Absent weights mean all ones, and a scalar
    // such as 0.5 fills its row. A row of the wrong length falls back to ones. true and false read
    // as 1 and 0, "x" as 1, and 2 stays 2.
    const Case cases[] = {
        {"plain_mean", nullptr, {{1, 1, 1, 1}, {1, 1, 1, 1}}},
        {"row_and_scalar", json::array({json::array({1, 0, 0, 0}), 0.5}), {{1, 0, 0, 0}, {0.5, 0.5, 0.5, 0.5}}},
        {"split_sources", json::array({json::array({1, 0, 0, 0}), json::array({0, 1, 1, 1})}),
         {{1, 0, 0, 0}, {0, 1, 1, 1}}},
        {"short_row_and_booleans", json::array({json::array({1, 0, 0}), json::array({true, false, "x", 2})}),
         {{1, 1, 1, 1}, {1, 0, 1, 2}}},
    };
    for (const auto& c : cases) {
        json config{{"model_class", "BagOfModelsMLX"}, {"num_models", 2}, {"kwargs", kwargs}};
        if (!c.weights.is_null()) config["weights"] = c.weights;
        writeCheckpoint(root(), c.name, config, bagWeights);
        auto bag = load(c.name);
        EXPECT_EQ(bag->descriptor(), descriptorFor(c.name));
        const auto out = predictProbe(*bag);
        ASSERT_EQ(out.size(), out0.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::size_t s = i / perSource;
            const float w0 = c.rows[0][s], w1 = c.rows[1][s];
            // This is a weighted mean with its divisor floored at 1e-8. In split_sources, source 0
            // has w0 = 1 and w1 = 0, so the expected value is out0[i] alone.
            const float expected = (out0[i] * w0 + out1[i] * w1) / std::max(w0 + w1, 1e-8f);
            worst = std::max(worst, double(std::fabs(out[i] - expected)));
        }
        EXPECT_LE(worst, 1e-5) << c.name;
    }

    // Refusals: weights that do not match the members, members that do not match the descriptor.
    struct Refusal {
        const char* name;
        json config;
        std::size_t sources;
    };
    // A row count different from num_models, a negative count, and a descriptor asking for 6
    // sources from 4-source members are each refused with DemucsError.
    const Refusal refusals[] = {
        {"too_few_rows", {{"model_class", "BagOfModels"}, {"num_models", 2}, {"weights", {1}}, {"kwargs", kwargs}}, 4},
        {"too_many_rows",
         {{"model_class", "BagOfModels"}, {"num_models", 2}, {"weights", {1, 1, 1}}, {"kwargs", kwargs}},
         4},
        {"negative_count", {{"model_class", "BagOfModels"}, {"num_models", -1}, {"kwargs", kwargs}}, 4},
        {"source_count", {{"model_class", "BagOfModels"}, {"num_models", 2}, {"kwargs", kwargs}}, 6},
    };
    for (const auto& r : refusals) {
        writeCheckpoint(root(), r.name, r.config, bagWeights);
        EXPECT_THROW(load(r.name, r.sources), DemucsError) << r.name;
    }

    // No members: zeros, no cancellation test.
    writeCheckpoint(root(), "empty_bag", json{{"model_class", "BagOfModels"}, {"num_models", 0}}, bagWeights);
    auto empty = load("empty_bag");
    auto cancelled = std::make_shared<DemucsCancelToken>();
    cancelled->cancel();
    const auto zeros = empty->predict(probe(), 1, 2, 400, SeparationMonitor{cancelled, nullptr});
    EXPECT_EQ(zeros, std::vector<float>(4 * perSource, 0.0f));

    // Cancelled while member 0 runs, after its last test: the bag stops before member 1 starts.
    struct Member : StemSeparationModel {
        Member(std::shared_ptr<DemucsCancelToken> token, int* calls) : token(std::move(token)), calls(calls) {}
        const DemucsModelDescriptor& descriptor() const override { return d; }
        std::vector<float> predict(const std::vector<float>& samples, std::int64_t, std::int64_t, std::int64_t,
                                   const std::optional<SeparationMonitor>&) override {
            ++*calls;
            if (token) token->cancel();
            return std::vector<float>(samples.size() * 4, 1.0f);
        }
        DemucsModelDescriptor d = descriptorFor("member");
        std::shared_ptr<DemucsCancelToken> token;
        int* calls;
    };
    auto token = std::make_shared<DemucsCancelToken>();
    int firstCalls = 0, secondCalls = 0;
    std::vector<std::unique_ptr<StemSeparationModel>> members;
    members.push_back(std::make_unique<Member>(token, &firstCalls));
    members.push_back(std::make_unique<Member>(nullptr, &secondCalls));
    BagOfModels bag(descriptorFor("bag"), std::move(members), std::nullopt);
    // The bag checks cancellation between members, so member 0 runs once and member 1 never
    // starts.
    EXPECT_THROW(bag.predict(probe(), 1, 2, 400, SeparationMonitor{token, nullptr}), DemucsError);
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
}

}  // namespace
}  // namespace ostinel
