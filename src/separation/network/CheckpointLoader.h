#pragma once
// Turning a model name into a ready separation model: find the model folder, read the
// configuration and the weights, decide the network class, build the network from a validated
// configuration, apply the weights with strict checking, optionally quantise the linear layers.
// A checkpoint may hold a bag of networks in one weights file.
//
//     auto model = loadDemucsModel(descriptor, installFolder);   // std::unique_ptr<StemSeparationModel>
//     auto stems = model->predict(samples, 1, 2, frames, monitor);
//
// Every failure is thrown and nothing half-built is returned: DemucsError for a missing folder,
// an invalid or unknown configuration or a bag that does not add up; nlohmann::json::parse_error
// for a configuration that is not JSON; array::SafetensorsError for a malformed weights file;
// nn::UpdateError for a missing, surplus or mis-shaped weight.
//
// Runs on the caller's thread (the separation worker); reads the environment
// (DEMUCS_QUANTIZE_BITS, DEMUCS_QUANTIZE_GROUP_SIZE, VESKIT_MODEL_DIR) and nothing else shared.

#include "separation/common/StemSeparationModel.h"
#include "separation/network/ModelFiles.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ostinel {

namespace nn {
class Module;
}

using WeightMap = std::map<std::string, Array>;

std::unique_ptr<StemSeparationModel> loadDemucsModel(const DemucsModelDescriptor& descriptor,
                                                     const std::optional<std::filesystem::path>& modelDirectory,
                                                     const ModelSearchRoots& roots = ModelSearchRoots::fromEnvironment());

std::unique_ptr<StemSeparationModel> loadBagOfModels(const DemucsModelDescriptor& descriptor,
                                                     const nlohmann::json& config,
                                                     const std::filesystem::path& directory);

std::unique_ptr<StemSeparationModel> loadSingleModel(const DemucsModelDescriptor& descriptor,
                                                     const nlohmann::json& config,
                                                     const std::filesystem::path& directory);

/// Builds, loads and wraps one network. `weights` keys are relative to the network.
std::unique_ptr<StemSeparationModel> buildDemucsModel(const DemucsModelDescriptor& descriptor,
                                                      const std::string& className, const nlohmann::json& config,
                                                      const WeightMap& weights);

bool checkpointHasModelZeroPrefix(const WeightMap& weights);

/// "DemucsMLX" without "nfft"/"nFFT" in the keyword arguments, else "HTDemucsMLX" with
/// "t_layers", else "HDemucsMLX".
std::string inferModelClassName(const nlohmann::json& config);

/// Rewrites the short key form of a convolution wrapper ("encoder.0.conv.weight") to the module
/// tree's form ("encoder.0.conv.conv.weight") when only the latter is a parameter of `graph`.
/// Every other key is kept as it is, so the strict update still rejects it.
WeightMap canonicalWeightKeys(nn::Module& graph, WeightMap weights);

/// Applies the canonical keys to `graph` with the strict update (nn::UpdateError unchanged).
void applyCheckpointWeights(nn::Module& graph, const WeightMap& weights);

/// Quantises every linear layer when DEMUCS_QUANTIZE_BITS is "4" or "8" (group size from
/// DEMUCS_QUANTIZE_GROUP_SIZE, default 64); otherwise does nothing. Returns whether it quantised.
bool quantizeModelFromEnvironment(nn::Module& graph);

}  // namespace ostinel
