#pragma once
// Multi-band encoder and decoder levels of the hybrid network without a transformer.
//
// The outermost spectrogram levels may cut the frequency axis into bands, each with its own
// `HEncLayer` / `HDecLayer` and weights. The encoder cuts overlapping bands whose sizes line up
// with the band layers' kernel and stride, runs each band and joins the results along frequency;
// the decoder overlap-adds neighbouring bands (counting the shared bias once). To the network a
// wrapper is one level: it answers `HEncoderLayer` / `HDecoderLayer`.
//
// Threads: built and loaded on one thread; one forward pass at a time, because the decoder
// switches its band layers' `last` flag around each band call (restored even when a band throws).

#include "separation/network/HybridLayers.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace ostinel {

/// The constructor arguments of one `HEncLayer`, in its order.
struct HEncLayerSettings {
    std::int64_t chin = 0;
    std::int64_t chout = 0;
    std::int64_t kernelSize = 8;
    std::int64_t stride = 4;
    std::int64_t normGroups = 1;
    bool empty = false;
    bool freq = true;
    bool useDConv = false;
    bool useNorm = false;
    std::int64_t context = 0;
    std::int64_t dconvDepth = 0;
    float dconvCompress = 4.0f;
    float dconvInit = 1e-4f;
    bool pad = true;
    bool useRewrite = true;
    bool dconvLstm = false;
    bool dconvAttn = false;
};

/// The constructor arguments of one `HDecLayer`, in its order.
struct HDecLayerSettings {
    std::int64_t chin = 0;
    std::int64_t chout = 0;
    bool last = false;
    std::int64_t kernelSize = 8;
    std::int64_t stride = 4;
    std::int64_t normGroups = 1;
    bool empty = false;
    bool freq = true;
    bool useDConv = false;
    bool useNorm = false;
    std::int64_t context = 0;
    std::int64_t dconvDepth = 0;
    float dconvCompress = 4.0f;
    float dconvInit = 1e-4f;
    bool pad = true;
    bool contextFreq = true;
    bool useRewrite = true;
    bool dconvLstm = false;
    bool dconvAttn = false;
};

/// The integer nearest to a single-precision value, halves away from zero.
std::int64_t nearestInteger(float value);

/// Where one encoder band reads: rows [start, limit) of the input.
struct BandRange {
    std::int64_t start = 0;
    std::int64_t limit = 0;
};

/// The encoder's band ranges for `rows` input rows (band layers with kernel K and stride S).
/// Throws DemucsError when a band would end before it starts.
std::vector<BandRange> multiBandEncoderRanges(std::int64_t rows, std::int64_t kernelSize, std::int64_t stride,
                                              const std::vector<float>& splitRatios);
/// The rows the encoder returns for `rows` input rows.
std::int64_t multiBandEncoderRows(std::int64_t rows, std::int64_t kernelSize, std::int64_t stride,
                                  const std::vector<float>& splitRatios);
/// The rows the decoder returns for `rows` input rows.
std::int64_t multiBandDecoderRows(std::int64_t rows, std::int64_t kernelSize, std::int64_t stride,
                                  const std::vector<float>& splitRatios);

class MultiWrapEnc : public nn::Module, public HEncoderLayer {
public:
    /// One `HEncLayer` per band (splitRatios.size() + 1), built from `settings` with padding off.
    MultiWrapEnc(const HEncLayerSettings& settings, std::vector<float> splitRatios);
    void visit(nn::ModuleVisitor& visitor) override;
    /// x [B, C, F, T] -> [B, chout, F_out, T]; inject is not used.
    Array forward(const Array& x, const std::optional<Array>& inject) const override;

    bool empty = false;
    std::vector<float> splitRatios;
    nn::ModuleList<HEncLayer> layers;  // "layers"
};

class MultiWrapDec : public nn::Module, public HDecoderLayer {
public:
    /// One `HDecLayer` per band, built from `settings` with padding off.
    MultiWrapDec(const HDecLayerSettings& settings, std::vector<float> splitRatios);
    void visit(nn::ModuleVisitor& visitor) override;
    /// x and skip [B, C, F, T]; length is not used. Returns (out, [0]).
    std::pair<Array, Array> forward(const Array& x, const Array& skip, std::int64_t length) const override;

    bool empty = false;
    std::vector<float> splitRatios;
    nn::ModuleList<HDecLayer> layers;  // "layers"
};

}  // namespace ostinel
