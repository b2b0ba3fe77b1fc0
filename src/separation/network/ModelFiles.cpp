#include "separation/network/ModelFiles.h"

#include "array/Safetensors.h"
#include "separation/common/DemucsError.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ostinel {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// A configuration file is a few kilobytes; anything near this size is not one.
constexpr std::uintmax_t maxConfigBytes = 16u * 1024u * 1024u;

}  // namespace

ModelSearchRoots ModelSearchRoots::fromEnvironment() {
    ModelSearchRoots roots;
    const auto home = environmentValue("HOME");
    roots.homeDirectory = home && !home->empty() ? fs::path(*home) : fs::path("/");
    const auto cache = environmentValue("XDG_CACHE_HOME");
    const fs::path caches = cache && !cache->empty() ? fs::path(*cache) : roots.homeDirectory / ".cache";
    if (itemExists(caches)) roots.cachesDirectory = caches;
    std::error_code error;
    roots.workingDirectory = fs::current_path(error);
    roots.modelDirectoryVariable = environmentValue("VESKIT_MODEL_DIR");
    return roots;
}

std::vector<fs::path> modelDirectoryCandidates(const std::string& name, const std::optional<fs::path>& explicitDirectory,
                                               const ModelSearchRoots& roots) {
    std::vector<fs::path> candidates;
    if (explicitDirectory) {
        candidates.push_back(*explicitDirectory / name);
        candidates.push_back(*explicitDirectory);
    }
    if (roots.modelDirectoryVariable && !roots.modelDirectoryVariable->empty()) {
        const fs::path variable(*roots.modelDirectoryVariable);
        candidates.push_back(variable / name);
        candidates.push_back(variable);
    }
    if (roots.cachesDirectory) candidates.push_back(*roots.cachesDirectory / "veskit-models" / name);
    candidates.push_back(roots.homeDirectory / ".cache" / "veskit-models" / name);
    candidates.push_back(roots.workingDirectory / ".scratch" / "models" / name);
    candidates.push_back(roots.workingDirectory / "Models" / name);
    candidates.push_back(roots.workingDirectory / name);
    return candidates;
}

fs::path resolveModelDirectory(const std::string& name, const std::optional<fs::path>& explicitDirectory,
                               const ModelSearchRoots& roots) {
    const auto candidates = modelDirectoryCandidates(name, explicitDirectory, roots);
    for (const auto& candidate : candidates) {
        if (itemExists(candidate) && itemExists(candidate / (name + ".safetensors")) &&
            itemExists(candidate / (name + "_config.json"))) {
            return candidate;
        }
    }
    std::string searched;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0) searched += ", ";
        searched += candidates[i].string();
    }
    throw DemucsError::unsupportedModelBackend("Could not find model directory for " + name +
                                               ". Searched local paths: [" + searched + "]. " +
                                               "The host app must download weights and pass the directory via " +
                                               "DemucsSeparator(modelDirectory:).");
}

nlohmann::json loadModelConfig(const fs::path& directory, const std::string& name) {
    const fs::path file = directory / (name + "_config.json");
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) throw DemucsError::unsupportedModelBackend("Cannot read " + file.string() + ": " + error.message());
    if (size > maxConfigBytes) throw DemucsError::unsupportedModelBackend("Model config is too large: " + file.string());
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw DemucsError::unsupportedModelBackend("Cannot read " + file.string());
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) throw DemucsError::unsupportedModelBackend("Cannot read " + file.string());
    nlohmann::json config = nlohmann::json::parse(text);
    if (!config.is_object()) throw DemucsError::unsupportedModelBackend("Invalid model config JSON");
    return config;
}

}  // namespace ostinel

namespace ostinel {

std::map<std::string, Array> loadModelWeights(const std::filesystem::path& directory, const std::string& name) {
    return array::loadSafetensors((directory / (name + ".safetensors")).string()).arrays;
}

}  // namespace ostinel
