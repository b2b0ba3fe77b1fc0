#pragma once
// Writes a checkpoint of the hybrid transformer network with seeded random weights: the
// configuration JSON and a safetensors file holding every parameter of a freshly built graph.
// What the real loader reads; used by tests (small networks) and the benchmark (full size).

#include "array/Safetensors.h"
#include "separation/network/HTDemucsGraph.h"
#include "separation/network/HTDemucsRuntimeConfig.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace ostinel::testing {

/// A network small enough for tests to run in well under a second.
inline nlohmann::json smallNetworkConfig() {
    return nlohmann::json{
        {"model_class", "HTDemucsMLX"},
        {"kwargs",
         {{"sources", {"drums", "bass", "other", "vocals"}},
          {"audio_channels", 2},
          {"channels", 8},
          {"growth", 2},
          {"nfft", 256},
          {"depth", 2},
          {"norm_starts", 1},
          {"dconv_comp", 4},
          {"t_layers", 1},
          {"t_heads", 2},
          {"t_hidden_scale", 2.0},
          {"samplerate", 44100},
          {"segment", 0.1}}},
    };
}

/// The network's own defaults: the full-size hybrid transformer.
inline nlohmann::json fullSizeNetworkConfig() {
    return nlohmann::json{{"model_class", "HTDemucsMLX"}, {"kwargs", nlohmann::json::object()}};
}

inline void writeRandomCheckpoint(const std::filesystem::path& folder, const std::string& name,
                                  const nlohmann::json& config) {
    std::filesystem::create_directories(folder);
    // A freshly built graph holds seeded random weights; saving them makes the checkpoint.
    HTDemucsGraph graph(HTDemucsRuntimeConfig::fromConfig(config));
    std::map<std::string, Array> weights;
    for (const auto& [key, parameter] : graph.parameters()) weights.emplace(key, *parameter);
    array::saveSafetensors((folder / (name + ".safetensors")).string(), weights);
    std::ofstream(folder / (name + "_config.json")) << config.dump(1);
}

}  // namespace ostinel::testing
