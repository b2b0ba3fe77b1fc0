#pragma once
// The time-domain network (Demucs): a U-Net on the waveform. Each encoder block is a strided
// convolution with optional group normalisation and GELU, an optional residual branch and an
// optional 1x1 rewrite with GLU; each decoder block mirrors it. An optional bidirectional LSTM
// sits at the bottleneck. Around the U-Net the mix is normalised, padded to a length the strided
// layers divide exactly, and optionally upsampled by 2 before and downsampled by 2 after.
//
//     DemucsRuntimeConfig config = DemucsRuntimeConfig::fromConfig(json);
//     DemucsGraph graph(config);            // DemucsError for a configuration it cannot run
//     graph.update(weights);                // strict: every key, every shape
//     Array out = graph.forward(mix, {});   // [B, C, T] -> [B, S, C, T]
//
// Threads: built and loaded on one thread; forward only reads the graph. The forward pass
// reports progress and tests the cancel token through the optional monitor; it never stores it.

#include "separation/common/SeparationMonitor.h"
#include "separation/network/BLSTM.h"
#include "separation/network/DConv.h"
#include "separation/network/DemucsRuntimeConfig.h"
#include "separation/network/NetworkLayers.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace ostinel {

/// layer(x) when the module answers DemucsUnaryLayer, else x unchanged.
Array applyUnaryLayer(const nn::Module& layer, const Array& x);

class DemucsEncoderBlock : public nn::Module {
public:
    DemucsEncoderBlock(std::int64_t chin, std::int64_t chout, std::int64_t kernel, std::int64_t stride, bool norm,
                       std::int64_t normGroups, float dconvComp, float dconvInit, bool dconv, std::int64_t dconvDepth,
                       bool rewrite, bool lstm, bool attn);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x) const;  // [B, chin, T] -> [B, chout, T']

    nn::ModuleList<nn::Module> layers;  // "layers"
};

class DemucsDecoderBlock : public nn::Module {
public:
    DemucsDecoderBlock(std::int64_t chin, std::int64_t chout, std::int64_t kernel, std::int64_t stride, bool isLast,
                       bool norm, float dconvComp, float dconvInit, std::int64_t normGroups, bool dconv,
                       std::int64_t dconvDepth, bool rewrite, std::int64_t context, bool lstm, bool attn);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x) const;  // [B, chin, T] -> [B, chout, T']

    bool isLast;
    nn::ModuleList<nn::Module> layers;  // "layers"
};

class DemucsGraph : public nn::Module {
public:
    /// Validates the configuration first (DemucsError::unsupportedModelBackend), then builds.
    explicit DemucsGraph(const DemucsRuntimeConfig& config);
    void visit(nn::ModuleVisitor& visitor) override;

    /// The smallest length at or above `length` that the strided levels divide exactly (after
    /// the 2x upsampling when the configuration resamples).
    std::int64_t validLength(std::int64_t length) const;

    /// mix [B, C, T] -> [B, S, C, T]. Throws DemucsError::cancelled when the monitor's token is
    /// set at a check point, DemucsError::invalidAudioData for an input of the wrong shape.
    Array forward(const Array& mix, const std::optional<SeparationMonitor>& monitor) const;

    const DemucsRuntimeConfig& config() const { return config_; }

    nn::ModuleList<DemucsEncoderBlock> encoder;  // "encoder"
    nn::ModuleList<DemucsDecoderBlock> decoder;  // "decoder", deepest first
    std::shared_ptr<DemucsBLSTM> lstm;           // "lstm" (lstm_layers >= 1)

private:
    DemucsRuntimeConfig config_;
};

}  // namespace ostinel
