#pragma once
// The bottleneck transformer of the hybrid transformer network.
//
// The spectral branch [B, C, Fr, T1] becomes tokens ordered frame-major (frame * Fr + bin), the
// waveform branch [B, C, T2] one token per step; both get sinusoidal position embeddings and run
// through alternating self- and cross-attention layers (each branch attends to the other as it
// was before the step). Attention is exact, computed by the layer kit in blocks of queries.
//
// Threads: one forward pass at a time per encoder (the 2-D embedding cache is written without a
// lock). Reports progress and tests cancellation once per layer step through the monitor.

#include "separation/common/SeparationMonitor.h"
#include "separation/network/NetworkLayers.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ostinel {

/// One group over all tokens and channels of [B, L, C], then the per-channel affine.
class MyGroupNorm : public nn::Module, public DemucsUnaryLayer {
public:
    explicit MyGroupNorm(std::int64_t channels);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x) const override;
    std::shared_ptr<nn::GroupNorm> gn;  // "gn"
};

class TransformerMixLayer : public nn::Module {
public:
    TransformerMixLayer(std::int64_t dModel, std::int64_t heads, std::int64_t dimFeedforward, bool isCross,
                        bool normFirst, bool normOut, bool layerScale);
    void visit(nn::ModuleVisitor& visitor) override;
    Array selfForward(const Array& x) const;
    Array crossForward(const Array& x, const Array& y) const;

    bool isCross;
    bool normFirst;
    bool useNormOut;
    std::shared_ptr<nn::MultiHeadAttention> attn;       // "attn"
    std::shared_ptr<nn::MultiHeadAttention> crossAttn;  // "cross_attn"
    std::shared_ptr<nn::Linear> linear1;                // "linear1"
    std::shared_ptr<nn::Linear> linear2;                // "linear2"
    std::shared_ptr<nn::LayerNorm> norm1;               // "norm1"
    std::shared_ptr<nn::LayerNorm> norm2;               // "norm2"
    std::shared_ptr<nn::LayerNorm> norm3;               // "norm3"
    std::shared_ptr<MyGroupNorm> normOut;               // "norm_out"
    std::shared_ptr<DemucsLayerScale> gamma1;           // "gamma_1"
    std::shared_ptr<DemucsLayerScale> gamma2;           // "gamma_2"

private:
    Array feedForward(const Array& z) const;
    Array outputNorm(const Array& x) const;
};

class CrossTransformerEncoder : public nn::Module {
public:
    /// Throws std::invalid_argument for a negative layer count or an unusable hidden size.
    CrossTransformerEncoder(std::int64_t dim, std::int64_t heads, std::int64_t numLayers, bool crossFirst,
                            bool normFirst, bool normOut, float hiddenScale, float maxPeriod, float weightPosEmbed,
                            bool layerScale, std::int64_t sinRandomShift);
    void visit(nn::ModuleVisitor& visitor) override;

    /// x [B, C, Fr, T1], xt [B, C, T2] -> the same layouts. Throws DemucsError::cancelled.
    std::pair<Array, Array> forward(const Array& x, const Array& xt,
                                    const std::optional<SeparationMonitor>& monitor) const;

    /// [1, length, dim]: cosines in the first half of the channels, sines in the second.
    static Array positionEmbedding1D(std::int64_t length, std::int64_t dim, std::int64_t shift, float maxPeriod);
    /// [1, channels, height, width]: first half encodes the width position, second the height.
    static Array positionEmbedding2D(std::int64_t channels, std::int64_t height, std::int64_t width, float maxPeriod);
    Array cachedPositionEmbedding2D(std::int64_t channels, std::int64_t height, std::int64_t width) const;
    std::size_t cachedEmbeddingCount() const { return cache2D_.size(); }

    std::int64_t numLayers;
    std::int64_t classicParity;
    float maxPeriod;
    float weightPosEmbed;
    std::int64_t sinRandomShift;
    std::shared_ptr<nn::LayerNorm> normIn;           // "norm_in"
    std::shared_ptr<nn::LayerNorm> normInT;          // "norm_in_t"
    nn::ModuleList<TransformerMixLayer> layers;      // "layers"
    nn::ModuleList<TransformerMixLayer> layersT;     // "layers_t"

private:
    mutable std::map<std::string, Array> cache2D_;
};

}  // namespace ostinel
