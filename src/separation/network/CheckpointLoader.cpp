/*
 * Turns a model folder into a ready StemSeparationModel. loadDemucsModel resolves the folder,
 * reads the configuration and sends bag classes to loadBagOfModels and everything else to
 * loadSingleModel. Both end in buildDemucsModel, which validates the configuration into a runtime
 * config, builds the graph, renames short convolution keys through canonicalWeightKeys, applies
 * the weights strictly, optionally quantises, switches to eval mode and wraps the graph with a
 * descriptor taken from the runtime config. The anonymous helpers do JSON lookups, key-prefix
 * filtering and class-name matching.
 */
#include "separation/network/CheckpointLoader.h"

#include "separation/common/DemucsError.h"
#include "separation/network/BagOfModels.h"
#include "separation/network/ConfigValues.h"
#include "separation/network/HDemucsModelWrapper.h"
#include "separation/network/HTDemucsRuntimeConfig.h"
#include "separation/network/SeparationMemory.h"
#include "separation/network/SeparationModels.h"

#include <array>
#include <cstdlib>
#include <set>

namespace ostinel {

namespace fs = std::filesystem;

namespace {

// Keys starting with this prefix mark member 0 of a bag-style checkpoint; loadSingleModel strips
// it when any key has it.
constexpr const char* modelZeroPrefix = "model_0.";

// Children that are channels-first wrappers around one layer-kit convolution held under "conv".
// Checkpoints may leave that inner "conv" out; this is the one place that says where.
constexpr std::array<const char*, 13> convWrapperKeys = {
    "conv",    "rewrite", "conv_tr",     "content",           "query",
    "key",     "proj",    "query_freqs", "query_decay",       "channel_upsampler",
    "channel_downsampler", "channel_upsampler_t", "channel_downsampler_t",
};

bool isConvWrapperKey(const std::string& component) {
    for (const char* key : convWrapperKeys) {
        if (component == key) return true;
    }
    return false;
}

// Returns a pointer into `object`, valid only while `object` lives; null when `object` is not a
// JSON object or lacks the key.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A present value that is not a string counts as absent.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

// rfind(prefix, 0) == 0 is a starts-with test; keys without the prefix are dropped. The trailing
// dot matters: prefix "model_1." keeps "model_1.encoder.0.conv.weight" as "encoder.0.conv.weight"
// but skips "model_10.x".
WeightMap withPrefixStripped(const WeightMap& weights, const std::string& prefix) {
    WeightMap out;
    for (const auto& [key, value] : weights) {
        if (key.rfind(prefix, 0) == 0) out.emplace(key.substr(prefix.size()), value);
    }
    return out;
}

bool isHTDemucsClass(const std::string& name) { return name == "HTDemucsMLX" || name == "HTDemucs"; }
bool isHDemucsClass(const std::string& name) { return name == "HDemucsMLX" || name == "HDemucs"; }
bool isDemucsClass(const std::string& name) { return name == "DemucsMLX" || name == "Demucs"; }

// Booleans become 1 or 0, numbers are narrowed to float, and any other JSON value counts as weight
// 1.
float weightValue(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
    if (value.is_number()) return static_cast<float>(value.get<double>());
    return 1.0f;
}

}  // namespace

bool checkpointHasModelZeroPrefix(const WeightMap& weights) {
    for (const auto& entry : weights) {
        if (entry.first.rfind(modelZeroPrefix, 0) == 0) return true;
    }
    return false;
}

// Looks in "kwargs" when it is an object, otherwise in the configuration itself.
std::string inferModelClassName(const nlohmann::json& config) {
    const nlohmann::json& kw = keywordArguments(config);
    const bool hasNFFT = kw.is_object() && (kw.contains("nfft") || kw.contains("nFFT"));
    if (!hasNFFT) return "DemucsMLX";
    return kw.contains("t_layers") ? "HTDemucsMLX" : "HDemucsMLX";
}

// Keys that already name a parameter pass unchanged. Example: "encoder.0.rewrite.weight" gives
// parent "encoder.0.rewrite", child "rewrite" and candidate "encoder.0.rewrite.conv.weight", which
// is used only when it is a parameter and the checkpoint does not already hold that key, so no two
// entries land on one name.
WeightMap canonicalWeightKeys(nn::Module& graph, WeightMap weights) {
    const auto shapes = graph.parameterShapes();
    WeightMap out;
    for (auto& [key, value] : weights) {
        std::string target = key;
        if (!shapes.count(key)) {
            const auto leafDot = key.rfind('.');
            if (leafDot != std::string::npos) {
                const std::string parent = key.substr(0, leafDot);
                const auto childDot = parent.rfind('.');
                // The child is the last component of the parent path, or the whole parent when it
                // has no dot.
                const std::string child = childDot == std::string::npos ? parent : parent.substr(childDot + 1);
                const std::string candidate = parent + ".conv" + key.substr(leafDot);
                if (isConvWrapperKey(child) && shapes.count(candidate) && !weights.count(candidate)) {
                    target = candidate;
                }
            }
        }
        out.emplace(std::move(target), std::move(value));
    }
    return out;
}

void applyCheckpointWeights(nn::Module& graph, const WeightMap& weights) {
    graph.update(canonicalWeightKeys(graph, weights));
}

// Returns false, leaving the graph untouched, when the bit count is missing, not a decimal
// integer, or neither 4 nor 8; an unparsable group size keeps 64.
bool quantizeModelFromEnvironment(nn::Module& graph) {
    const char* bitsText = std::getenv("DEMUCS_QUANTIZE_BITS");
    if (!bitsText) return false;
    const auto bits = parseDecimalInteger(bitsText);
    if (!bits || (*bits != 4 && *bits != 8)) return false;
    std::int64_t groupSize = 64;
    if (const char* groupText = std::getenv("DEMUCS_QUANTIZE_GROUP_SIZE")) {
        if (const auto parsed = parseDecimalInteger(groupText)) groupSize = *parsed;
    }
    nn::quantize(graph, groupSize, static_cast<int>(*bits));
    return true;
}

// Each branch applies the weights before quantising, so the strict update checks them against the
// unquantised parameter shapes.
std::unique_ptr<StemSeparationModel> buildDemucsModel(const DemucsModelDescriptor& descriptor,
                                                      const std::string& className, const nlohmann::json& config,
                                                      const WeightMap& weights) {
    if (isHTDemucsClass(className)) {
        const HTDemucsRuntimeConfig runtime = HTDemucsRuntimeConfig::fromConfig(config);
        auto graph = std::make_unique<HTDemucsGraph>(runtime);  // validates before building
        applyCheckpointWeights(*graph, weights);
        quantizeModelFromEnvironment(*graph);
        graph->eval();
        // The wrapped descriptor keeps the caller's name but takes sources, sample rate, channels
        // and segment from the validated config, so it can differ from the descriptor passed in.
        DemucsModelDescriptor wrapped{descriptor.name, runtime.sources, runtime.samplerate, runtime.audioChannels,
                                      static_cast<double>(runtime.segment)};
        return std::make_unique<HTDemucsModelWrapper>(std::move(wrapped), std::move(graph));
    }
    if (isHDemucsClass(className)) {
        const HDemucsRuntimeConfig runtime = HDemucsRuntimeConfig::fromConfig(config);
        auto graph = std::make_unique<HDemucsGraph>(runtime);  // validates before building
        applyCheckpointWeights(*graph, weights);
        quantizeModelFromEnvironment(*graph);
        graph->eval();
        DemucsModelDescriptor wrapped{descriptor.name, runtime.sources, runtime.samplerate, runtime.audioChannels,
                                      static_cast<double>(runtime.segment)};
        return std::make_unique<HDemucsModelWrapper>(std::move(wrapped), std::move(graph));
    }
    if (isDemucsClass(className)) {
        const DemucsRuntimeConfig runtime = DemucsRuntimeConfig::fromConfig(config);
        auto graph = std::make_unique<DemucsGraph>(runtime);  // validates before building
        applyCheckpointWeights(*graph, weights);
        quantizeModelFromEnvironment(*graph);
        graph->eval();
        DemucsModelDescriptor wrapped{descriptor.name, runtime.sources, runtime.samplerate, runtime.audioChannels,
                                      static_cast<double>(runtime.segment)};
        return std::make_unique<DemucsModelWrapper>(std::move(wrapped), std::move(graph));
    }
    throw DemucsError::unsupportedModelBackend("Unknown model class '" + className +
                                               "'. Supported: HTDemucsMLX, HDemucsMLX, DemucsMLX");
}

std::unique_ptr<StemSeparationModel> loadSingleModel(const DemucsModelDescriptor& descriptor,
                                                     const nlohmann::json& config, const fs::path& directory) {
    // The weights file is loaded first; a bag-style member-0 prefix is removed so keys are
    // relative to the network.
    WeightMap weights = loadModelWeights(directory, descriptor.name);
    if (checkpointHasModelZeroPrefix(weights)) weights = withPrefixStripped(weights, modelZeroPrefix);
    // Class precedence: "model_class", then "sub_model_class", then the guess from the keyword
    // arguments.
    std::string className;
    if (const auto named = stringMember(config, "model_class")) {
        className = *named;
    } else if (const auto sub = stringMember(config, "sub_model_class")) {
        className = *sub;
    } else {
        className = inferModelClassName(config);
    }
    return buildDemucsModel(descriptor, className, config, weights);
}

std::unique_ptr<StemSeparationModel> loadBagOfModels(const DemucsModelDescriptor& descriptor,
                                                     const nlohmann::json& config, const fs::path& directory) {
    // Defaults to one member; zero is accepted and produces an empty bag whose predict returns
    // silence.
    const std::int64_t numModels = configInt("num_models", 1, config);
    // A bag of a few models is normal; a count in the thousands is a broken or hostile file.
    if (numModels < 0 || numModels > 64) {
        throw DemucsError::unsupportedModelBackend("Invalid bag size " + std::to_string(numModels));
    }
    const nlohmann::json* weightRows = member(config, "weights");
    // A "weights" value that is not an array is ignored; an array must have exactly one entry per
    // member.
    if (weightRows && !weightRows->is_array()) weightRows = nullptr;
    if (weightRows && static_cast<std::int64_t>(weightRows->size()) != numModels) {
        throw DemucsError::unsupportedModelBackend("The bag has " + std::to_string(numModels) + " models but " +
                                                   std::to_string(weightRows->size()) + " weight rows");
    }
    const std::string subClass = stringMember(config, "sub_model_class").value_or("HTDemucsMLX");
    const std::optional<std::vector<std::string>> subClasses = configStringList("sub_model_classes", config);
    const nlohmann::json* modelConfigs = member(config, "model_configs");
    if (modelConfigs) {
        // "model_configs" is used only when it is an array whose entries are all objects;
        // otherwise it is ignored as a whole.
        bool allObjects = modelConfigs->is_array();
        if (allObjects) {
            for (const auto& entry : *modelConfigs) allObjects = allObjects && entry.is_object();
        }
        if (!allObjects) modelConfigs = nullptr;
    }

    // One weights file serves every member; member i receives only the keys under "model_i.", with
    // that prefix removed.
    const WeightMap weights = loadModelWeights(directory, descriptor.name);
    const std::size_t sources = descriptor.sourceNames.size();
    std::vector<std::unique_ptr<StemSeparationModel>> members;
    std::vector<std::vector<float>> rows;
    for (std::int64_t i = 0; i < numModels; ++i) {
        const auto index = static_cast<std::size_t>(i);
        const WeightMap memberWeights = withPrefixStripped(weights, "model_" + std::to_string(i) + ".");
        // A member's class comes from "sub_model_classes" when that list has an entry for it, else
        // from the shared sub-class.
        const std::string className = subClasses && index < subClasses->size() ? (*subClasses)[index] : subClass;
        nlohmann::json kwargs;
        if (modelConfigs && index < modelConfigs->size()) {
            const auto* own = member((*modelConfigs)[index], "kwargs");
            // A member's own "kwargs" is used when it is an object; otherwise it falls back to the
            // whole configuration, while members without a config entry use
            // keywordArguments(config).
            kwargs = own && own->is_object() ? *own : config;
        } else {
            kwargs = keywordArguments(config);
        }
        auto model = buildDemucsModel(descriptor, className, kwargs, memberWeights);
        // Members are built from their own configs, so their source and channel counts are checked
        // against the bag descriptor before they join the average.
        if (model->descriptor().sourceNames.size() != sources) {
            throw DemucsError::unsupportedModelBackend(
                "Bag member " + std::to_string(i) + " separates " +
                std::to_string(model->descriptor().sourceNames.size()) + " sources, the model " + descriptor.name +
                " expects " + std::to_string(sources));
        }
        if (model->descriptor().audioChannels != descriptor.audioChannels) {
            throw DemucsError::unsupportedModelBackend("Bag member " + std::to_string(i) +
                                                       " works on another channel count");
        }
        members.push_back(std::move(model));
        if (weightRows) {
            const nlohmann::json& entry = (*weightRows)[index];
            std::vector<float> row;
            // An array entry gives per-source weights (a wrong length later becomes ones in
            // BagOfModels), a single number applies to every source, anything else gives ones.
            if (entry.is_array()) {
                for (const auto& value : entry) row.push_back(weightValue(value));
            } else if (entry.is_number()) {
                row.assign(sources, static_cast<float>(entry.get<double>()));
            } else {
                row.assign(sources, 1.0f);
            }
            rows.push_back(std::move(row));
        }
    }
    std::optional<std::vector<std::vector<float>>> bagWeights;
    // With no weight rows the bag receives no weights and falls back to equal weights for every
    // member.
    if (!rows.empty()) bagWeights = std::move(rows);
    return std::make_unique<BagOfModels>(descriptor, std::move(members), std::move(bagWeights));
}

std::unique_ptr<StemSeparationModel> loadDemucsModel(const DemucsModelDescriptor& descriptor,
                                                     const std::optional<fs::path>& modelDirectory,
                                                     const ModelSearchRoots& roots) {
    tuneAllocatorForSeparation();
    const fs::path directory = resolveModelDirectory(descriptor.name, modelDirectory, roots);
    const nlohmann::json config = loadModelConfig(directory, descriptor.name);
    // Both spellings of the bag class go to the bag loader; any other or missing "model_class"
    // loads one network.
    if (const auto modelClass = stringMember(config, "model_class");
        modelClass && (*modelClass == "BagOfModelsMLX" || *modelClass == "BagOfModels")) {
        return loadBagOfModels(descriptor, config, directory);
    }
    return loadSingleModel(descriptor, config, directory);
}

}  // namespace ostinel
