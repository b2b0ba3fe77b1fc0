#pragma once

// The layer kit's layers, with the parameter keys and layouts that checkpoints hold:
//
//   Conv1d / ConvTranspose1d   "weight" [out, K, in / groups], "bias" [out]   (inputs [N, L, in])
//   Conv2d / ConvTranspose2d   "weight" [out, kH, kW, in / groups], "bias" [out] ([N, H, W, in])
//   Linear                     "weight" [out, in], "bias" [out]
//                              (quantised: "weight" uint32 packed, "scales", "biases", "bias")
//   Embedding                  "weight" [count, dims]
//   LayerNorm, GroupNorm       "weight" [dims], "bias" [dims]  (when affine)
//   LSTM                       "Wx" [4H, in], "Wh" [4H, H], "bias" [4H]; gates i, f, g, o
//   MultiHeadAttention         "query_proj", "key_proj", "value_proj", "out_proj" (Linear each)
//
// Every layer is channels-last as in the table; the convolutions also offer forwardNCL /
// forwardNCHW, which take and return channels-first arrays and compute without transposing.
// Fresh layers get seeded random weights (reproducible run to run); checkpoints replace them.
//
// Threads: build and update on one thread; forward calls only read the layer.

#include "array/Module.h"
#include "array/Ops.h"
#include "array/Quantized.h"

#include <optional>
#include <utility>

namespace ostinel::nn {

using array::Pair;

class Linear : public Module {
public:
    Linear(int64_t inputDims, int64_t outputDims, bool bias = true);
    void visit(ModuleVisitor& visitor) override;
    // x [..., in] -> [..., out]
    Array forward(const Array& x) const;
    Array operator()(const Array& x) const { return forward(x); }

    // Replaces the float weight by its affine quantisation (see Quantized.h); forward then uses
    // the quantised product. The keys become "weight" (packed), "scales", "biases", "bias".
    void quantize(int64_t groupSize, int bits);
    bool isQuantized() const { return quantized_.has_value(); }
    const array::QuantizedMatrix* quantized() const { return quantized_ ? &*quantized_ : nullptr; }

    int64_t inputDims() const { return inputDims_; }
    int64_t outputDims() const { return outputDims_; }

    Array weight;               // [out, in] float32 (unused once quantised)
    std::optional<Array> bias;  // [out]

private:
    int64_t inputDims_;
    int64_t outputDims_;
    std::optional<array::QuantizedMatrix> quantized_;
};

// Quantises every Linear in the tree (at any depth); other layers are untouched. Returns how many
// layers were quantised. Invalid settings throw ArrayError before any layer changes.
int64_t quantize(Module& root, int64_t groupSize, int bits);

class Embedding : public Module {
public:
    Embedding(int64_t count, int64_t dims);
    void visit(ModuleVisitor& visitor) override;
    // indices (int32/uint32, any shape) -> [..., dims]; an index out of range is an ArrayError.
    Array forward(const Array& indices) const;
    Array operator()(const Array& indices) const { return forward(indices); }
    Array weight;  // [count, dims]
};

class LayerNorm : public Module {
public:
    explicit LayerNorm(int64_t dims, float eps = 1e-5f, bool affine = true);
    void visit(ModuleVisitor& visitor) override;
    // Normalises the last axis (population variance), then weight * x + bias.
    Array forward(const Array& x) const;
    Array operator()(const Array& x) const { return forward(x); }
    float eps;
    std::optional<Array> weight;
    std::optional<Array> bias;
};

// Group normalisation of channels-last input [N, ..., C]. With pytorchCompatible the groups are
// runs of C / groups consecutive channels and each (batch item, group) is normalised over all its
// positions and channels; without it channel c belongs to group c % groups.
class GroupNorm : public Module {
public:
    GroupNorm(int64_t groups, int64_t dims, float eps = 1e-5f, bool affine = true, bool pytorchCompatible = false);
    void visit(ModuleVisitor& visitor) override;
    Array forward(const Array& x) const;
    Array operator()(const Array& x) const { return forward(x); }
    int64_t groups;
    int64_t dims;
    float eps;
    bool pytorchCompatible;
    std::optional<Array> weight;
    std::optional<Array> bias;
};

// Batch-first LSTM without peepholes. Per step: z = Wx x_t + Wh h_{t-1} + bias, split into the
// gates i, f, g, o (in that order); c_t = sigmoid(f) c_{t-1} + sigmoid(i) tanh(g);
// h_t = sigmoid(o) tanh(c_t). Starts from zero states unless given.
class LSTM : public Module {
public:
    LSTM(int64_t inputSize, int64_t hiddenSize, bool bias = true);
    void visit(ModuleVisitor& visitor) override;
    // x [N, L, in] (or [L, in]) -> (hidden states, cell states), each [N, L, H] (or [L, H]).
    // hidden0 / cell0 ([N, H]) are optional.
    std::pair<Array, Array> forward(const Array& x, const Array* hidden0 = nullptr,
                                    const Array* cell0 = nullptr) const;
    std::pair<Array, Array> operator()(const Array& x) const { return forward(x); }
    int64_t inputSize;
    int64_t hiddenSize;
    Array Wx;                   // [4H, in]
    Array Wh;                   // [4H, H]
    std::optional<Array> bias;  // [4H]
};

// Multi-head attention with four projections. Attention is computed per batch item and head in
// blocks of queries, so the full [B, heads, Lq, Lk] score array never exists at once.
class MultiHeadAttention : public Module {
public:
    MultiHeadAttention(int64_t dims, int64_t numHeads, bool bias = true);
    void visit(ModuleVisitor& visitor) override;
    // queries [B, Lq, dims], keys [B, Lk, dims], values [B, Lk, dims] -> [B, Lq, dims].
    // Scores are scaled by 1/sqrt(dims / numHeads); mask (optional) is added to the scores and
    // broadcasts to [B, numHeads, Lq, Lk].
    Array forward(const Array& queries, const Array& keys, const Array& values, const Array* mask = nullptr) const;
    Array operator()(const Array& q, const Array& k, const Array& v) const { return forward(q, k, v); }
    int64_t dims;
    int64_t numHeads;
    std::shared_ptr<Linear> queryProj;  // "query_proj"
    std::shared_ptr<Linear> keyProj;    // "key_proj"
    std::shared_ptr<Linear> valueProj;  // "value_proj"
    std::shared_ptr<Linear> outProj;    // "out_proj"

    // The projection weights stacked into one matrix, so that inputs projected several ways (self
    // attention: queries, keys and values; keys that are also the values) take one wide product
    // instead of several narrow ones. Built on first use and again after new weights arrive.
    struct StackedProjections;

private:
    std::shared_ptr<StackedProjections> stacked_;
};

// Scaled dot-product attention of already projected heads: q [B, H, Lq, D], k and v [B, H, Lk, D]
// -> [B, H, Lq, D]; scores = q k^T * scale (+ mask), softmax over keys. Blocked over queries.
Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale,
                                const Array* mask = nullptr);

class Conv1d : public Module {
public:
    Conv1d(int64_t inChannels, int64_t outChannels, int64_t kernelSize, int64_t stride = 1, int64_t padding = 0,
           int64_t dilation = 1, int64_t groups = 1, bool bias = true);
    void visit(ModuleVisitor& visitor) override;
    Array forward(const Array& x) const;     // [N, L, in] -> [N, Lout, out]
    Array forwardNCL(const Array& x) const;  // [N, in, L] -> [N, out, Lout], same result transposed
    Array operator()(const Array& x) const { return forward(x); }
    int64_t inChannels, outChannels, kernelSize, stride, padding, dilation, groups;
    Array weight;  // [out, K, in / groups]
    std::optional<Array> bias;
};

class Conv2d : public Module {
public:
    Conv2d(int64_t inChannels, int64_t outChannels, Pair kernelSize, Pair stride = {1, 1}, Pair padding = {0, 0},
           Pair dilation = {1, 1}, int64_t groups = 1, bool bias = true);
    void visit(ModuleVisitor& visitor) override;
    Array forward(const Array& x) const;      // [N, H, W, in] -> [N, Hout, Wout, out]
    Array forwardNCHW(const Array& x) const;  // [N, in, H, W] -> [N, out, Hout, Wout]
    Array operator()(const Array& x) const { return forward(x); }
    int64_t inChannels, outChannels;
    Pair kernelSize, stride, padding, dilation;
    int64_t groups;
    Array weight;  // [out, kH, kW, in / groups]
    std::optional<Array> bias;
};

class ConvTranspose1d : public Module {
public:
    ConvTranspose1d(int64_t inChannels, int64_t outChannels, int64_t kernelSize, int64_t stride = 1,
                    int64_t padding = 0, int64_t dilation = 1, int64_t outputPadding = 0, int64_t groups = 1,
                    bool bias = true);
    void visit(ModuleVisitor& visitor) override;
    Array forward(const Array& x) const;     // [N, L, in] -> [N, Lout, out]
    Array forwardNCL(const Array& x) const;  // [N, in, L] -> [N, out, Lout]
    Array operator()(const Array& x) const { return forward(x); }
    int64_t inChannels, outChannels, kernelSize, stride, padding, dilation, outputPadding, groups;
    Array weight;  // [out, K, in / groups]
    std::optional<Array> bias;
};

class ConvTranspose2d : public Module {
public:
    ConvTranspose2d(int64_t inChannels, int64_t outChannels, Pair kernelSize, Pair stride = {1, 1},
                    Pair padding = {0, 0}, Pair dilation = {1, 1}, Pair outputPadding = {0, 0}, int64_t groups = 1,
                    bool bias = true);
    void visit(ModuleVisitor& visitor) override;
    Array forward(const Array& x) const;      // [N, H, W, in] -> [N, Hout, Wout, out]
    Array forwardNCHW(const Array& x) const;  // [N, in, H, W] -> [N, out, Hout, Wout]
    Array operator()(const Array& x) const { return forward(x); }
    int64_t inChannels, outChannels;
    Pair kernelSize, stride, padding, dilation, outputPadding;
    int64_t groups;
    Array weight;  // [out, kH, kW, in / groups]
    std::optional<Array> bias;
};

// The layer kit's activations (exact GELU).
inline Array gelu(const Array& x) { return array::gelu(x); }
inline Array glu(const Array& x, int64_t axis = -1) { return array::glu(x, axis); }
inline Array sigmoid(const Array& x) { return array::sigmoid(x); }

}  // namespace ostinel::nn
