#pragma once
// Seeded random checkpoints in the exact format the loader reads, for benchmarks and tools:
// "<name>_config.json" and "<name>.safetensors" in one folder. Matrices get a fan-in scaled
// normal draw; normalisation gains, biases and layer scales are drawn away from their initial
// values as well. Never used for real separation. Runs on the caller's thread.

#include "array/Module.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostinel {

/// The configuration of the offered hybrid transformer models at full size: every default, with
/// the given source names.
nlohmann::json fullSizeHTDemucsConfig(const std::vector<std::string>& sources);

/// Replaces every parameter of `module` by a seeded random draw (same seed, same numbers).
void randomizeParameters(nn::Module& module, std::uint64_t seed);

/// Builds the network of `config`, randomises it and writes both files. Returns the parameter
/// count. Throws what building and writing throw.
std::int64_t writeRandomCheckpoint(const std::filesystem::path& directory, const std::string& name,
                                   const nlohmann::json& config, std::uint64_t seed);

}  // namespace ostinel
