#pragma once
// The hyper-parameters of the hybrid network without a transformer (HDemucs), read from a
// checkpoint's configuration.
//
// Parsing never fails: a missing or unusable value takes its default. A checkpoint is untrusted,
// so `validateForBuilding` then refuses, with a DemucsError, every value that would make the
// network crash, divide by zero, lose rows or samples between an encoder and its decoder, or
// allocate absurd amounts of memory; the graph is built only from a validated configuration.
// Immutable value, any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostinel {

/// One level of the network as the graph builder derives it from the configuration.
struct HDemucsLevel {
    bool freq = true;       // the frequency branch still has a frequency axis here
    bool lastFreq = false;  // the frequency axis collapses here; the time layer is empty
    bool multi = false;     // multi-band wrappers in place of the frequency layers
    bool norm = false;
    bool lstm = false;
    bool attn = false;
    bool pad = true;
    std::int64_t kernel = 0;          // kernel and stride of the frequency-branch layers
    std::int64_t stride = 0;
    std::int64_t freqRows = 0;        // frequency rows entering the level (freq levels)
    std::int64_t encoderIn = 0;       // frequency-branch encoder widths
    std::int64_t encoderOut = 0;
    std::int64_t decoderOut = 0;      // frequency-branch decoder output width
    std::int64_t timeIn = 0;          // time-branch encoder widths (freq levels)
    std::int64_t timeOut = 0;
    std::int64_t timeDecoderOut = 0;  // time-branch decoder output width
};

struct HDemucsRuntimeConfig {
    std::vector<std::string> sources{"drums", "bass", "other", "vocals"};
    std::int64_t audioChannels = 2;
    std::int64_t channels = 48;
    std::optional<std::int64_t> channelsTime;
    std::int64_t growth = 2;
    std::int64_t nFFT = 4096;
    std::int64_t wienerIters = 0;
    bool cac = true;
    std::int64_t depth = 6;
    bool rewrite = true;
    bool hybrid = true;
    bool hybridOld = false;
    std::vector<float> multiFreqs;
    std::int64_t multiFreqsDepth = 2;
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
    std::int64_t dconvMode = 1;
    std::int64_t dconvDepth = 2;
    float dconvComp = 4.0f;
    std::int64_t dconvAttn = 4;
    std::int64_t dconvLstm = 4;
    float dconvInit = 1e-4f;
    std::int64_t samplerate = 44100;
    float segment = 40.0f;

    /// Reads the keyword arguments ("kwargs" when it is an object, else the top level).
    static HDemucsRuntimeConfig fromConfig(const nlohmann::json& config);

    /// The levels, shallowest first, as the graph builds them. Pure arithmetic on the values.
    std::vector<HDemucsLevel> levels() const;
    /// Rows of the frequency embedding (the frequency rows after the first level).
    std::int64_t frequencyEmbeddingRows() const;

    /// Whether an input of `samples` samples leaves every encoder at least one step (a stride of 1
    /// below the frequency collapse takes one step away per level).
    bool encodesEveryLevel(std::int64_t samples) const;
    /// The fewest samples the network can run on.
    std::int64_t shortestInput() const;

    /// Throws DemucsError::unsupportedModelBackend("Invalid model configuration: ...") for a
    /// configuration this program cannot run safely.
    void validateForBuilding() const;

    bool operator==(const HDemucsRuntimeConfig&) const = default;
};

}  // namespace ostinel
