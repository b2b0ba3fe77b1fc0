#pragma once
// The hyper-parameters of the hybrid transformer network, read from a checkpoint's configuration.
//
// Parsing never fails: a missing or unusable value takes its default. Because a checkpoint is
// untrusted, `validateForBuilding` then refuses, with a DemucsError, every value that would make
// the network crash, divide by zero, collapse its frequency axis or allocate absurd amounts of
// memory; the graph is built only from a validated configuration. Immutable value, any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostinel {

struct HTDemucsRuntimeConfig {
    std::vector<std::string> sources{"drums", "bass", "other", "vocals"};
    std::int64_t audioChannels = 2;
    std::int64_t channels = 48;
    std::optional<std::int64_t> channelsTime;
    std::int64_t growth = 2;
    std::int64_t nFFT = 4096;
    std::int64_t wienerIters = 0;
    bool cac = true;
    std::int64_t depth = 4;
    bool rewrite = true;
    float freqEmb = 0.2f;
    float embScale = 10.0f;
    bool embSmooth = true;
    std::int64_t kernelSize = 8;
    std::int64_t timeStride = 2;
    std::int64_t stride = 4;
    std::int64_t context = 1;
    std::int64_t contextEnc = 0;
    std::int64_t normStarts = 4;
    std::int64_t normGroups = 4;
    std::int64_t dconvMode = 3;
    std::int64_t dconvDepth = 2;
    float dconvComp = 8.0f;
    float dconvInit = 0.001f;
    std::int64_t bottomChannels = 0;
    std::int64_t tLayers = 5;
    float tHiddenScale = 4.0f;
    std::int64_t tHeads = 8;
    bool tNormFirst = true;
    bool tNormOut = true;
    bool tCrossFirst = false;
    bool tLayerScale = true;
    float tWeightPosEmbed = 1.0f;
    std::int64_t tSinRandomShift = 0;
    float tMaxPeriod = 10000.0f;
    std::int64_t samplerate = 44100;
    float segment = 8.0f;
    bool useTrainSegment = true;

    /// Reads the keyword arguments ("kwargs" when it is an object, else the top level).
    static HTDemucsRuntimeConfig fromConfig(const nlohmann::json& config);

    /// float32(samplerate) * segment in single precision, truncated; nothing when the product is
    /// not finite, not positive or does not fit an integer (then no padding happens).
    std::optional<std::int64_t> trainLength() const;

    /// Throws DemucsError::unsupportedModelBackend("Invalid model configuration: ...") for a
    /// configuration this program cannot run safely.
    void validateForBuilding() const;

    bool operator==(const HTDemucsRuntimeConfig&) const = default;
};

}  // namespace ostinel
