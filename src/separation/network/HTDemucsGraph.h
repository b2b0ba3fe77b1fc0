#pragma once
// The hybrid transformer network: a frequency-branch U-Net over the complex spectrogram (real and
// imaginary parts as channels) and a time-branch U-Net over the waveform, joined at the bottom by
// the cross transformer; a scaled embedding of the frequency index is added after the first
// frequency encoder.
//
//     HTDemucsRuntimeConfig config = HTDemucsRuntimeConfig::fromConfig(json);
//     HTDemucsGraph graph(config);          // DemucsError for a configuration it cannot run
//     graph.update(weights);                // strict: every key, every shape
//     Array out = graph.forward(mix, {});   // [B, C, T] -> [B, S, C, T]
//
// Threads: built and loaded on one thread; one forward pass at a time (the transformer's
// embedding cache is its only mutable state). The forward pass reports progress and tests the
// cancel token through the optional monitor; it never stores the monitor.

#include "separation/common/SeparationMonitor.h"
#include "separation/network/CrossTransformer.h"
#include "separation/network/HTDemucsRuntimeConfig.h"
#include "separation/network/HybridLayers.h"
#include "separation/network/NetworkLayers.h"
#include "separation/network/SpectralPair.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace ostinel {

/// Embedding rows multiplied by a fixed factor.
class ScaledEmbedding : public nn::Module {
public:
    ScaledEmbedding(std::int64_t count, std::int64_t dimensions, float scale);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& indices) const;  // int32 indices -> [..., dimensions]

    std::shared_ptr<nn::Embedding> embedding;  // "embedding"
    float scale;
};

class HTDemucsGraph : public nn::Module {
public:
    /// Validates the configuration first (DemucsError::unsupportedModelBackend when it is not
    /// one this program can run), then builds every layer with fresh weights.
    explicit HTDemucsGraph(const HTDemucsRuntimeConfig& config);
    void visit(nn::ModuleVisitor& visitor) override;

    /// mix [B, C, T] -> [B, S, C, T]. Throws DemucsError::cancelled when the monitor's token is
    /// set at a stage boundary, DemucsError::invalidAudioData for an input of the wrong shape.
    Array forward(const Array& mix, const std::optional<SeparationMonitor>& monitor) const;

    /// mix [B, C, T] -> (re, im) [B, C, nFFT / 2, ceil(T / hop)].
    std::pair<Array, Array> spec(const Array& mix) const;
    /// Decoder output m [B, S, 2C, Fq, L] -> (re, im) [B, S, C, Fq, L].
    std::pair<Array, Array> mask(const Array& zRe, const Array& zIm, const Array& m) const;
    /// (re, im) [B, S, C, Fq, L] -> [B, S, C, length].
    Array ispec(const Array& re, const Array& im, std::int64_t length) const;

    /// Floating-point operations of one forward pass over `frames` samples (multiply-adds of the
    /// convolutions, products and attention counted as two), for throughput figures.
    double flopCount(std::int64_t batch, std::int64_t frames) const;

    const HTDemucsRuntimeConfig& config() const { return config_; }

    std::int64_t hopLength;
    float freqEmbScale;
    nn::ModuleList<HEncLayer> encoder;                  // "encoder"
    nn::ModuleList<HDecLayer> decoder;                  // "decoder"
    nn::ModuleList<HEncLayer> tencoder;                 // "tencoder"
    nn::ModuleList<HDecLayer> tdecoder;                 // "tdecoder"
    std::shared_ptr<ScaledEmbedding> freqEmb;           // "freq_emb"
    std::shared_ptr<Conv1dNCL> channelUpsampler;        // "channel_upsampler"
    std::shared_ptr<Conv1dNCL> channelDownsampler;      // "channel_downsampler"
    std::shared_ptr<Conv1dNCL> channelUpsamplerT;       // "channel_upsampler_t"
    std::shared_ptr<Conv1dNCL> channelDownsamplerT;     // "channel_downsampler_t"
    std::shared_ptr<CrossTransformerEncoder> crosstransformer;  // "crosstransformer"
    std::unique_ptr<DemucsSpectralPair> spectral;

private:
    void checkSegmentLength(std::int64_t length) const;

    HTDemucsRuntimeConfig config_;
};

}  // namespace ostinel
