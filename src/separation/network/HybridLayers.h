#pragma once
// One level of the hybrid networks' two U-Nets, for the spectrogram ([B, C, F, T], 2-D
// convolutions striding along frequency only) or the waveform ([B, C, T], 1-D convolutions).
//
// Encoder: strided conv, normalisation + GELU, residual branch, rewrite conv + normalisation +
// GLU. Decoder: add the skip, rewrite + GLU, residual branch, transposed conv, crop, GELU unless
// it is the outermost layer. A normalisation that is a group normalisation runs fused with its
// activation.
//
// Threads: forward only reads the layer, except `last`, which a multi-band wrapper may switch
// around its own call on the same thread.

#include "separation/network/DConv.h"
#include "separation/network/NetworkLayers.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace ostinel {

class HEncoderLayer {
public:
    virtual ~HEncoderLayer() = default;
    virtual Array forward(const Array& x, const std::optional<Array>& inject) const = 0;
};

class HDecoderLayer {
public:
    virtual ~HDecoderLayer() = default;
    /// Returns (output, activation before the transposed convolution).
    virtual std::pair<Array, Array> forward(const Array& x, const Array& skip, std::int64_t length) const = 0;
};

/// Applies the residual branch along time; spectrogram activations run every frequency row as a
/// separate sequence.
Array applyResidualBranch(const DConv& dconv, const Array& y, bool freq);

class HEncLayer : public nn::Module, public HEncoderLayer {
public:
    HEncLayer(std::int64_t chin, std::int64_t chout, std::int64_t kernelSize, std::int64_t stride,
              std::int64_t normGroups, bool empty, float dconvCompress, float dconvInit, bool freq, bool useDConv,
              bool useNorm, std::int64_t context, std::int64_t dconvDepth, bool pad, bool useRewrite, bool dconvLstm,
              bool dconvAttn);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x, const std::optional<Array>& inject) const override;

    bool freq;
    std::int64_t kernelSizeValue;
    std::int64_t strideValue;
    bool empty;
    std::int64_t padValue;
    std::shared_ptr<nn::Module> conv;     // "conv"
    std::shared_ptr<nn::Module> norm1;    // "norm1"
    std::shared_ptr<nn::Module> norm2;    // "norm2"
    std::shared_ptr<nn::Module> rewrite;  // "rewrite"
    std::shared_ptr<DConv> dconv;         // "dconv"
};

class HDecLayer : public nn::Module, public HDecoderLayer {
public:
    HDecLayer(std::int64_t chin, std::int64_t chout, bool last, std::int64_t kernelSize, std::int64_t stride,
              std::int64_t normGroups, float dconvCompress, float dconvInit, bool empty, bool freq, bool useDConv,
              bool useNorm, std::int64_t context, std::int64_t dconvDepth, bool pad, bool contextFreq,
              bool dconvLstm, bool dconvAttn);
    void visit(nn::ModuleVisitor& visitor) override;
    std::pair<Array, Array> forward(const Array& x, const Array& skip, std::int64_t length) const override;
    /// The same, taking over the caller's references: the input and the skip are released as
    /// soon as they are used, so they are not held through the transposed convolution (the
    /// widest step of the last layers). Returns only the layer's output.
    Array forwardConsuming(Array x, Array skip, std::int64_t length) const;

    bool last;
    bool freq;
    bool empty;
    std::int64_t padValue;
    std::int64_t channelsIn;
    std::int64_t strideValue;
    std::shared_ptr<nn::Module> convTr;   // "conv_tr"
    std::shared_ptr<nn::Module> norm2;    // "norm2"
    std::shared_ptr<nn::Module> norm1;    // "norm1"
    std::shared_ptr<nn::Module> rewrite;  // "rewrite"
    std::shared_ptr<DConv> dconv;         // "dconv"

private:
    // The transposed convolution and what follows it; `y` is released once convolved.
    Array finish(Array y, std::int64_t length) const;
};

}  // namespace ostinel
