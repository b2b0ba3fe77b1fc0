/*
 * Builds seeded random checkpoints in the file layout that ModelFiles reads.
 * fullSizeHTDemucsConfig produces a configuration from the runtime defaults. writeRandomCheckpoint
 * builds an HTDemucsGraph from a configuration, fills its parameters through randomizeParameters,
 * and then writes "<name>_config.json" and "<name>.safetensors" into the directory.
 */
#include "separation/network/RandomCheckpoint.h"

#include "array/ArrayLibrary.h"
#include "separation/network/HTDemucsGraph.h"

#include <cmath>
#include <fstream>

namespace ostinel {

nlohmann::json fullSizeHTDemucsConfig(const std::vector<std::string>& sources) {
    const HTDemucsRuntimeConfig d;
    // Most values come from the default HTDemucsRuntimeConfig; the others are written as literals
    // here.
    nlohmann::json kwargs = {
        {"sources", sources},
        {"audio_channels", d.audioChannels},
        {"channels", d.channels},
        {"growth", d.growth},
        {"nfft", d.nFFT},
        {"wiener_iters", d.wienerIters},
        {"cac", d.cac},
        {"depth", d.depth},
        {"rewrite", d.rewrite},
        {"freq_emb", 0.2},
        {"emb_scale", 10},
        {"emb_smooth", d.embSmooth},
        {"kernel_size", d.kernelSize},
        {"time_stride", d.timeStride},
        {"stride", d.stride},
        {"context", d.context},
        {"context_enc", d.contextEnc},
        {"norm_starts", d.normStarts},
        {"norm_groups", d.normGroups},
        {"dconv_mode", d.dconvMode},
        {"dconv_depth", d.dconvDepth},
        {"dconv_comp", 8},
        {"dconv_init", 0.001},
        {"bottom_channels", d.bottomChannels},
        {"t_layers", d.tLayers},
        {"t_hidden_scale", 4.0},
        {"t_heads", d.tHeads},
        {"t_norm_first", d.tNormFirst},
        {"t_norm_out", d.tNormOut},
        {"t_cross_first", d.tCrossFirst},
        {"t_layer_scale", d.tLayerScale},
        {"t_weight_pos_embed", 1.0},
        {"t_sin_random_shift", d.tSinRandomShift},
        {"t_max_period", 10000.0},
        {"samplerate", d.samplerate},
        {"segment", 8},
        {"use_train_segment", d.useTrainSegment},
    };
    return {{"model_class", "HTDemucsMLX"}, {"kwargs", kwargs}};
}

void randomizeParameters(nn::Module& module, std::uint64_t seed) {
    std::uint64_t index = 0;
    for (auto& [key, value] : module.parameters()) {
        // Each parameter gets its own seed from `seed` and its position in parameters() order, so
        // changing that order changes which values each parameter receives.
        const std::uint64_t s = seed * 1000003u + index++;
        const Shape shape = value->shape();
        // Takes the text after the last '.'; a key without a dot is used whole, because npos + 1
        // wraps to 0.
        const std::string leaf = key.substr(key.rfind('.') + 1);
        // Arrays of rank 2 or more scale by fan-in, the product of all axes but the first: shape
        // [48, 8, 4] gives 32 and a standard deviation of about 0.177. Lower-rank arrays go by
        // leaf name, with "weight" drawn around 1 and other names, except "scale", around 0.
        if (shape.size() >= 2) {
            std::int64_t fanIn = 1;
            for (std::size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
            *value = array::randomNormal(shape, 1.0f / std::sqrt(static_cast<float>(std::max<std::int64_t>(fanIn, 1))), s);
        } else if (leaf == "scale") {
            *value = array::randomUniform(shape, 0.05f, 0.2f, s);
        } else if (leaf == "weight") {
            *value = array::randomNormal(shape, 0.1f, s) + 1.0f;
        } else {
            *value = array::randomNormal(shape, 0.05f, s);
        }
    }
}

std::int64_t writeRandomCheckpoint(const std::filesystem::path& directory, const std::string& name,
                                   const nlohmann::json& config, std::uint64_t seed) {
    // The graph is built from the same configuration that is saved beside the weights, and a throw
    // while building it leaves no files written.
    HTDemucsGraph graph(HTDemucsRuntimeConfig::fromConfig(config));
    randomizeParameters(graph, seed);
    std::map<std::string, Array> weights;
    std::int64_t count = 0;
    for (auto& [key, value] : graph.parameters()) {
        // The returned count is the total number of scalars across all parameters.
        count += value->size();
        weights.emplace(key, *value);
    }
    std::filesystem::create_directories(directory);
    {
        std::ofstream stream(directory / (name + "_config.json"), std::ios::binary | std::ios::trunc);
        stream << config.dump(1);
        // The stream state is checked after the write, so a failed open or write throws with the
        // file's path.
        if (!stream) throw std::runtime_error("Cannot write " + (directory / (name + "_config.json")).string());
    }
    array::saveSafetensors((directory / (name + ".safetensors")).string(), weights);
    return count;
}

}  // namespace ostinel
