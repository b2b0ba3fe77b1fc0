#pragma once
// The residual dilated-convolution branch of the encoder and decoder layers.
//
// A `DConv` is a stack of blocks; each block is a bottleneck (dilated conv to a narrow width,
// normalisation + GELU, optional bidirectional LSTM and local attention, 1x1 conv back to twice
// the width, normalisation + GLU, a learned per-channel scale) whose output is added to its input.
// The slots of a block are keyed by position ("layers.0", "layers.1", ...), identity slots
// included, so checkpoint keys line up with the block layout.
//
// Threads: built and loaded on one thread; forward only reads.

#include "separation/network/NetworkLayers.h"

#include "array/FusedKernels.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ostinel {

enum class DConvSlotMode { conv, norm, normGELU, normGLU, identity, scale };

class DConvSlot : public nn::Module, public DemucsUnaryLayer {
public:
    DConvSlot(DConvSlotMode mode, std::int64_t inChannels, std::int64_t outChannels, std::int64_t kernelSize,
              std::int64_t dilation, std::int64_t padding, float initialScale, std::int64_t normChannels,
              std::int64_t scaleChannels);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x) const override;  // x [N, C, T]

    DConvSlotMode mode;
    float eps = 1e-5f;
    std::shared_ptr<nn::Conv1d> conv;  // "conv" (conv mode)
    std::optional<Array> weight;       // "weight" (norm modes)
    std::optional<Array> bias;         // "bias" (norm modes)
    std::optional<Array> scale;        // "scale" (scale mode)
};

class DConvBlock : public nn::Module {
public:
    DConvBlock(std::int64_t channels, std::int64_t hidden, std::int64_t dilation, std::int64_t kernelSize, bool lstm,
               bool attn, float initialScale);
    void visit(nn::ModuleVisitor& visitor) override;
    nn::ModuleList<nn::Module> layers;  // "layers"
};

class DConv : public nn::Module, public DemucsUnaryLayer {
public:
    /// depth < 0: |depth| blocks without dilation; 0: no blocks (forward returns its input).
    DConv(std::int64_t channels, std::int64_t depth, std::int64_t kernelSize, bool lstm, bool attn, float compress,
          float initialScale);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x) const override;  // [N, C, T] -> [N, C, T]
    /// The branch along T for every (batch, F) row of x [B, C, F, T].
    Array forwardRows(const Array& x) const;
    bool hasBlocks() const { return !layers.empty(); }

    /// The bottleneck width for `channels` and `compress`: trunc(channels / compress), at least 1.
    static std::int64_t hiddenWidth(std::int64_t channels, float compress);

    nn::ModuleList<DConvBlock> layers;  // "layers"

private:
    // The blocks' weights for the fused kernel, or nothing when a block is not the plain kind.
    std::optional<std::vector<array::DConvBlockWeights>> fusedWeights() const;
};

}  // namespace ostinel
