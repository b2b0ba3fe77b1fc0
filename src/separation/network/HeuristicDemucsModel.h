#pragma once
// A separation model without a network or weights: splits each stereo segment into drums, bass,
// other and vocals with fixed one-pole filters and a mid/side decomposition, in single precision
// on the host. It answers the same interface as the network models so it can stand in for them
// (nothing in the loader creates it).
//
// Threads: immutable; predict may run on any one thread at a time. Never allocates beyond the
// output and a few per-item buffers, never reads outside the given samples.

#include "separation/common/StemSeparationModel.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ostinel {

class HeuristicDemucsModel : public StemSeparationModel {
public:
    /// The descriptor supplies the source count S and the sample rate. DemucsError
    /// (invalidParameter) when it has fewer than four sources or a sample rate below 1: the
    /// model always writes the four blocks drums, bass, other, vocals.
    explicit HeuristicDemucsModel(DemucsModelDescriptor descriptor);

    const DemucsModelDescriptor& descriptor() const override { return descriptor_; }

    /// samples: B x C x T, channel-major per item -> B x S x C x T. The monitor is ignored.
    /// DemucsError::invalidAudioData for C < 1 ("Batch must have at least one channel") or a
    /// sample count other than B x C x T ("batchData count mismatch").
    std::vector<float> predict(const std::vector<float>& samples, std::int64_t batchSize, std::int64_t channels,
                               std::int64_t frames, const std::optional<SeparationMonitor>& monitor) override;

private:
    DemucsModelDescriptor descriptor_;
};

}  // namespace ostinel
