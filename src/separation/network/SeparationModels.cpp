/*
 * Checks host sample counts for the network wrappers' predict path and wraps the samples as a
 * [batch, channels, frames] array; every failure is DemucsError::invalidAudioData.
 */
#include "separation/network/SeparationModels.h"

#include "separation/common/DemucsError.h"

namespace ostinel {

Array samplesToArray(const std::vector<float>& samples, std::int64_t batchSize, std::int64_t channels,
                     std::int64_t frames) {
    if (batchSize < 1 || channels < 1 || frames < 1) {
        throw DemucsError::invalidAudioData("batch, channel and frame counts must be positive");
    }
    std::int64_t count = 0;
    // Both products are overflow-checked so that a huge count cannot wrap around into a false
    // match: 2 x 2 x 441000 must equal exactly 1764000 samples.
    if (__builtin_mul_overflow(batchSize, channels, &count) || __builtin_mul_overflow(count, frames, &count) ||
        static_cast<std::uint64_t>(count) != samples.size()) {
        throw DemucsError::invalidAudioData("expected batch x channels x frames samples, got " +
                                            std::to_string(samples.size()));
    }
    return Array::fromVector(samples, {batchSize, channels, frames});
}

}  // namespace ostinel
