#pragma once
// The separation models as the runtime sees them.
//
// `StemSeparationModel` (host samples in, host samples out) is the one interface the runtime
// calls; `GPUPredictable` is the same prediction on arrays, which the bag of models uses to
// weight and sum member outputs without copying each one out. `NetworkModelWrapper` adapts a
// network graph to both; `HTDemucsModelWrapper` is the one over the hybrid transformer graph.
//
// Threads: a model is used by one thread at a time (the separation worker); wrappers are
// immutable after construction and hold no locks.

#include "separation/common/StemSeparationModel.h"
#include "separation/network/HTDemucsGraph.h"

#include <memory>
#include <optional>
#include <vector>

namespace ostinel {

class GPUPredictable {
public:
    virtual ~GPUPredictable() = default;
    /// mix [B, C, T] float32 -> [B, S, C, T].
    virtual Array predictGPU(const Array& mix, const std::optional<SeparationMonitor>& monitor) = 0;
};

/// Checks the sample count and turns host samples into a [B, C, T] array; DemucsError::invalidAudioData
/// when the counts are not positive or do not match.
Array samplesToArray(const std::vector<float>& samples, std::int64_t batchSize, std::int64_t channels,
                     std::int64_t frames);

/// Wraps any graph with `Array forward(const Array&, const std::optional<SeparationMonitor>&) const`.
template <typename Graph>
class NetworkModelWrapper : public StemSeparationModel, public GPUPredictable {
public:
    NetworkModelWrapper(DemucsModelDescriptor descriptor, std::unique_ptr<Graph> graph)
        : descriptor_(std::move(descriptor)), graph_(std::move(graph)) {}

    const DemucsModelDescriptor& descriptor() const override { return descriptor_; }

    std::vector<float> predict(const std::vector<float>& samples, std::int64_t batchSize, std::int64_t channels,
                               std::int64_t frames, const std::optional<SeparationMonitor>& monitor) override {
        const Array mix = samplesToArray(samples, batchSize, channels, frames);
        const Array out = graph_->forward(mix, monitor);
        out.eval();
        return out.toVector();
    }

    Array predictGPU(const Array& mix, const std::optional<SeparationMonitor>& monitor) override {
        return graph_->forward(mix, monitor);
    }

    Graph& graph() { return *graph_; }
    const Graph& graph() const { return *graph_; }

private:
    DemucsModelDescriptor descriptor_;
    std::unique_ptr<Graph> graph_;
};

using HTDemucsModelWrapper = NetworkModelWrapper<HTDemucsGraph>;

}  // namespace ostinel
