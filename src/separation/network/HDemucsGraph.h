#pragma once
// The hybrid network without a transformer (HDemucs): a frequency-branch U-Net over the
// spectrogram (real and imaginary parts as channels, or the magnitude) and an optional
// time-branch U-Net over the waveform. Where the frequency axis has shrunk to one kernel, it
// collapses to one bin and the time branch is injected into it; the deeper levels run on time
// alone. The outermost frequency levels may be split into bands (MultiBand.h). The output is the
// inverse STFT of the frequency branch plus the time branch.
//
//     HDemucsRuntimeConfig config = HDemucsRuntimeConfig::fromConfig(json);
//     HDemucsGraph graph(config);           // DemucsError for a configuration it cannot run
//     graph.update(weights);                // strict: every key, every shape
//     Array out = graph.forward(mix, {});   // [B, C, T] -> [B, S, C, T]
//
// Threads: built and loaded on one thread; one forward pass at a time (multi-band decoders switch
// their band layers' flags while they run). The forward pass reports progress and tests the
// cancel token through the optional monitor; it never stores the monitor.

#include "separation/common/SeparationMonitor.h"
#include "separation/network/HDemucsRuntimeConfig.h"
#include "separation/network/HTDemucsGraph.h"
#include "separation/network/HybridLayers.h"
#include "separation/network/MultiBand.h"
#include "separation/network/SpectralPair.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ostinel {

class HDemucsGraph : public nn::Module {
public:
    /// Validates the configuration first (DemucsError::unsupportedModelBackend when it is not
    /// one this program can run), then builds every layer with fresh weights.
    explicit HDemucsGraph(const HDemucsRuntimeConfig& config);
    void visit(nn::ModuleVisitor& visitor) override;

    /// mix [B, C, T] -> [B, S, C, T]. Throws DemucsError::cancelled when the monitor's token is
    /// set at a check point, DemucsError::invalidAudioData for an input of the wrong shape.
    Array forward(const Array& mix, const std::optional<SeparationMonitor>& monitor) const;

    /// x [B, C, T] padded by mirroring to [B, C, left + T + right]; indices clamp at the ends,
    /// so signals shorter than the pad still work.
    static Array reflectPad(const Array& x, std::int64_t left, std::int64_t right) {
        return hybridReflectPad(x, left, right);
    }
    /// The spectrogram as channels: [B, 2C, F, T] (real, imaginary per channel) with cac, else
    /// the magnitude [B, C, F, T].
    Array magnitude(const Array& re, const Array& im) const { return hybridMagnitude(re, im, config_.cac); }

    /// mix [B, C, T] -> (re, im) [B, C, nFFT / 2, ceil(T / hop)].
    std::pair<Array, Array> spec(const Array& mix) const;
    /// Decoder output m [B, S, K, Fq, L] -> (re, im): [B, S, K / 2, Fq, L] with cac, else the
    /// magnitudes m given the phase of the mix spectrogram z.
    std::pair<Array, Array> mask(const Array& zRe, const Array& zIm, const Array& m) const;
    /// (re, im) [B, S, C, Fq, L] or [B, C, Fq, L] -> [..., length].
    Array ispec(const Array& re, const Array& im, std::int64_t length) const;

    const HDemucsRuntimeConfig& config() const { return config_; }

    std::int64_t hopLength;
    float freqEmbScale;
    nn::ModuleList<nn::Module> encoder;  // "encoder": HEncLayer or MultiWrapEnc
    nn::ModuleList<nn::Module> decoder;  // "decoder": HDecLayer or MultiWrapDec, deepest first
    nn::ModuleList<HEncLayer> tencoder;  // "tencoder"
    nn::ModuleList<HDecLayer> tdecoder;  // "tdecoder", deepest first
    std::shared_ptr<ScaledEmbedding> freqEmb;  // "freq_emb" (absent when freq_emb <= 0)
    std::unique_ptr<DemucsSpectralPair> spectral;

private:
    void build();

    HDemucsRuntimeConfig config_;
    std::int64_t shortestInput_ = 1;
    std::vector<const HEncoderLayer*> encoderLayers_;
    std::vector<const HDecoderLayer*> decoderLayers_;
};

}  // namespace ostinel
