#pragma once
// Finding and reading a model's two files: "<name>.safetensors" (weights) and
// "<name>_config.json" (the checkpoint configuration).
//
// Called by checkpoint loading on the separation worker thread. Qt-free: the folders the search
// needs (caches, home, working directory) come in a `ModelSearchRoots` that the caller may fill
// from its own path service; by default they come from the environment. Nothing here writes.

#include "array/Array.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace ostinel {

struct ModelSearchRoots {
    std::optional<std::filesystem::path> cachesDirectory;  // $XDG_CACHE_HOME or ~/.cache
    std::filesystem::path homeDirectory;                   // $HOME
    std::filesystem::path workingDirectory;                // current folder
    std::optional<std::string> modelDirectoryVariable;     // value of VESKIT_MODEL_DIR

    static ModelSearchRoots fromEnvironment();
};

/// The candidate folders, in search order (see resolveModelDirectory).
std::vector<std::filesystem::path> modelDirectoryCandidates(const std::string& name,
                                                            const std::optional<std::filesystem::path>& explicitDirectory,
                                                            const ModelSearchRoots& roots);

/// The first candidate holding both model files. Throws DemucsError::unsupportedModelBackend with
/// the list of searched paths when none does.
std::filesystem::path resolveModelDirectory(const std::string& name,
                                            const std::optional<std::filesystem::path>& explicitDirectory,
                                            const ModelSearchRoots& roots = ModelSearchRoots::fromEnvironment());

/// Reads and parses "<name>_config.json". A read failure throws DemucsError::unsupportedModelBackend
/// naming the file, a parse failure nlohmann::json::parse_error; a number beyond the double range
/// throws DemucsError::unsupportedModelBackend("Invalid model configuration: <key> is out of range:
/// <number>"); a top level that is not an object throws
/// DemucsError::unsupportedModelBackend("Invalid model config JSON").
nlohmann::json loadModelConfig(const std::filesystem::path& directory, const std::string& name);

/// Every array of "<name>.safetensors", by key. The reader's errors pass through unchanged.
std::map<std::string, Array> loadModelWeights(const std::filesystem::path& directory, const std::string& name);

}  // namespace ostinel
