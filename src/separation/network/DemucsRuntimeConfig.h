#pragma once
// The hyper-parameters of the time-domain network (Demucs), read from a checkpoint's
// configuration.
//
// Parsing never fails: a missing or unusable value takes its default. A checkpoint is untrusted,
// so `validateForBuilding` then refuses, with a DemucsError, every value that would make the
// network crash, divide by zero, return fewer samples than it was given or allocate absurd
// amounts of memory. Immutable value, any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostinel {

struct DemucsRuntimeConfig {
    std::vector<std::string> sources{"drums", "bass", "other", "vocals"};
    std::int64_t audioChannels = 2;
    std::int64_t channels = 64;
    float growth = 2.0f;
    std::int64_t depth = 6;
    bool rewrite = true;
    std::int64_t lstmLayers = 0;
    std::int64_t kernelSize = 8;
    std::int64_t stride = 4;
    std::int64_t context = 1;
    bool normalize = true;
    bool resample = true;
    std::int64_t normStarts = 4;
    std::int64_t normGroups = 4;
    std::int64_t dconvMode = 1;
    std::int64_t dconvDepth = 2;
    float dconvComp = 4.0f;
    std::int64_t dconvAttn = 4;
    std::int64_t dconvLstm = 4;
    float dconvInit = 1e-4f;
    std::int64_t samplerate = 44100;
    float segment = 40.0f;

    /// Reads the keyword arguments ("kwargs" when it is an object, else the top level).
    static DemucsRuntimeConfig fromConfig(const nlohmann::json& config);

    /// The encoder output widths, shallowest first: `channels`, then each width times `growth`
    /// in single precision, truncated. Empty when a width is not finite or not representable.
    std::vector<std::int64_t> widths() const;

    /// Throws DemucsError::unsupportedModelBackend("Invalid model configuration: ...") for a
    /// configuration this program cannot run safely.
    void validateForBuilding() const;

    bool operator==(const DemucsRuntimeConfig&) const = default;
};

}  // namespace ostinel
