#pragma once
// What every separation model offers the runtime: a descriptor and a batch prediction.
// A model is used by one thread at a time (the separation worker).

#include "separation/common/SeparationMonitor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostinel {

struct DemucsModelDescriptor {
    std::string name;
    std::vector<std::string> sourceNames;
    std::int64_t sampleRate = 44100;
    std::int64_t audioChannels = 2;
    double defaultSegmentSeconds = 8.0;

    bool operator==(const DemucsModelDescriptor&) const = default;
};

class StemSeparationModel {
public:
    virtual ~StemSeparationModel() = default;

    virtual const DemucsModelDescriptor& descriptor() const = 0;

    /// samples: batchSize x channels x frames, item-major then channel-major.
    /// Returns batchSize x S x channels x frames (S = descriptor().sourceNames.size()).
    /// Throws DemucsError (cancelled when the monitor's token is set).
    virtual std::vector<float> predict(const std::vector<float>& samples, std::int64_t batchSize,
                                       std::int64_t channels, std::int64_t frames,
                                       const std::optional<SeparationMonitor>& monitor) = 0;
};

}  // namespace ostinel
