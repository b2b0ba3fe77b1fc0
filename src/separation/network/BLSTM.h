#pragma once
// A stack of bidirectional LSTM layers along the time axis of a [B, C, T] sequence, projected
// back to C channels, optionally added to the input. Long sequences can be cut into overlapping
// windows of `maxSteps` that run as one batch and are stitched back together.
//
// Threads: forward only reads the layer.

#include "separation/network/NetworkLayers.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace ostinel {

class DemucsBLSTM : public nn::Module, public DemucsUnaryLayer {
public:
    /// Throws std::invalid_argument for a negative layer count or a maxSteps below 2.
    DemucsBLSTM(std::int64_t dim, std::int64_t layers, std::optional<std::int64_t> maxSteps, bool skip);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x) const override;  // [B, C, T] -> [B, dim, T]

    /// x [B, C, T] -> [B, C, nF, width]: windows every `stride` steps, zero-padded at the end.
    static Array unfoldFrames(const Array& x, std::int64_t width, std::int64_t stride);

    std::optional<std::int64_t> maxSteps;
    bool skip;
    std::int64_t lstmLayers;
    nn::ModuleList<nn::LSTM> forwardLstms;   // "forward_lstms"
    nn::ModuleList<nn::LSTM> backwardLstms;  // "backward_lstms"
    std::shared_ptr<nn::Linear> linear;      // "linear"
};

}  // namespace ostinel
