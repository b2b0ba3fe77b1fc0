/*
 * Computes the frequency bands of the multi-band wrapper levels and runs them. The free functions
 * predict band slices and output row counts from a row count, kernel, stride and split ratios.
 * MultiWrapEnc::forward and MultiWrapDec::forward repeat the same arithmetic on real arrays, using
 * each band layer's own kernel and stride, so each pair must be changed together. Encoder bands
 * overlap by kernel minus stride rows and keep one stride grid. Decoder bands read disjoint input
 * rows, and their outputs are overlap-added by one stride. A band that would end before its start
 * throws through bandFault.
 */
#include "separation/network/MultiBand.h"

#include "platform/CheckedConversion.h"
#include "separation/common/DemucsError.h"

#include <cmath>

namespace ostinel {

namespace {

// The band ratios with the closing 1.0; a ratio of 1 or more marks the last band.
std::vector<float> bandRatios(const std::vector<float>& splitRatios) {
    std::vector<float> ratios = splitRatios;
    ratios.push_back(1.0f);
    return ratios;
}

// Rounds in single precision, as all the band arithmetic does; for example, ratio 0.5 of 25 rows
// is 12.5, which becomes 13.
std::int64_t ratioLimit(float ratio, std::int64_t rows) {
    return nearestInteger(ratio * static_cast<float>(rows));
}

[[noreturn]] void bandFault(std::int64_t band, std::int64_t start, std::int64_t limit) {
    throw DemucsError::unsupportedModelBackend("Invalid model configuration: frequency band " + std::to_string(band) +
                                               " would end at row " + std::to_string(limit) + " before its start " +
                                               std::to_string(start));
}

// Restores a band layer's `last` flag when the band call ends, also by an exception.
class LastFlagScope {
public:
    // Forces `last` on for the band call and keeps the configured value, so MultiWrapDec::forward
    // reads the configured flag from layers[0].last after the bands have run.
    explicit LastFlagScope(HDecLayer& layer) : layer_(layer), saved_(layer.last) { layer_.last = true; }
    ~LastFlagScope() { layer_.last = saved_; }
    LastFlagScope(const LastFlagScope&) = delete;
    LastFlagScope& operator=(const LastFlagScope&) = delete;

private:
    HDecLayer& layer_;
    bool saved_;
};

}  // namespace

std::int64_t nearestInteger(float value) {
    // std::round rounds halves away from zero, as the band arithmetic needs.
    const auto rounded = checkedInteger<std::int64_t>(static_cast<double>(std::round(value)));
    // checkedInteger gives no value when the rounded number does not fit in std::int64_t, which a
    // huge ratio or row count can produce.
    if (!rounded) throw DemucsError::unsupportedModelBackend("Invalid model configuration: band size out of range");
    return *rounded;
}

std::vector<BandRange> multiBandEncoderRanges(std::int64_t rows, std::int64_t kernelSize, std::int64_t stride,
                                              const std::vector<float>& splitRatios) {
    std::vector<BandRange> ranges;
    // kernelSize / 4 rows of padding go before the first band and after the last, as
    // MultiWrapEnc::forward pads them.
    const std::int64_t pad = kernelSize / 4;
    std::int64_t start = 0;
    const auto ratios = bandRatios(splitRatios);
    for (std::size_t k = 0; k < ratios.size(); ++k) {
        // Worked case with rows 100, K 8, S 4 and ratios {0.5}: pad is 2; band 0 gets a first
        // limit of 50, le 52, 12 frames and limit 52 - 2 = 50, so its range is [0, 50); the next
        // start is 46; the closing band is [46, 100).
        std::int64_t limit = rows;
        if (ratios[k] < 1.0f) {
            limit = ratioLimit(ratios[k], rows);
            // Snaps the band end so its rows, plus the front pad for the first band, hold a whole
            // number of kernel frames at this stride.
            std::int64_t le = limit - start;
            if (start == 0) le += pad;
            const std::int64_t frames = nearestInteger(static_cast<float>(le - kernelSize) / static_cast<float>(stride) +
                                                       1.0f);
            limit = start + (frames - 1) * stride + kernelSize;
            if (start == 0) limit -= pad;
        }
        if (limit < start) bandFault(static_cast<std::int64_t>(k), start, limit);
        ranges.push_back({start, limit});
        // The next band starts one stride after this band's last frame start (limit - kernel), so
        // bands overlap by kernel - stride rows and the frame grid continues unbroken.
        start = limit - kernelSize + stride;
    }
    return ranges;
}

std::int64_t multiBandEncoderRows(std::int64_t rows, std::int64_t kernelSize, std::int64_t stride,
                                  const std::vector<float>& splitRatios) {
    // Counts the frames the band layers produce on these ranges; the worked case above gives 12 +
    // 13 = 25 rows.
    const auto ranges = multiBandEncoderRanges(rows, kernelSize, stride, splitRatios);
    const std::int64_t pad = kernelSize / 4;
    std::int64_t total = 0;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        // The slice is clamped to the axis, as the array slice is.
        const std::int64_t limit = std::min(ranges[k].limit, rows);
        std::int64_t n = std::max<std::int64_t>(limit - ranges[k].start, 0);
        if (ranges[k].start == 0) n += pad;
        if (k + 1 == ranges.size()) n += pad;
        // A band shorter than one kernel frame cannot be convolved; -1 reports this to the caller
        // instead of throwing.
        if (n < kernelSize) return -1;
        total += (n - kernelSize) / stride + 1;
    }
    return total;
}

std::int64_t multiBandDecoderRows(std::int64_t rows, std::int64_t kernelSize, std::int64_t stride,
                                  const std::vector<float>& splitRatios) {
    // Decoder bands split the input without overlap at the rounded ratio limits, and each band's
    // transposed output is (n - 1) * stride + kernel rows.
    const auto ratios = bandRatios(splitRatios);
    std::int64_t start = 0;
    std::int64_t total = 0;
    std::int64_t previous = -1;
    for (std::size_t k = 0; k < ratios.size(); ++k) {
        const bool lastBand = ratios[k] >= 1.0f;
        const std::int64_t limit = lastBand ? rows : ratioLimit(ratios[k], rows);
        if (limit < start) bandFault(static_cast<std::int64_t>(k), start, limit);
        const std::int64_t n = std::min(limit, rows) - start;
        if (n < 1) return -1;
        std::int64_t out = (n - 1) * stride + kernelSize;
        // Every band after the first loses its first stride rows, which are added onto the
        // previous band; both outputs need at least a stride of rows, or the result is -1.
        if (previous >= 0) {
            if (previous < stride || out < stride) return -1;
            out -= stride;
        }
        // stride / 2 is trimmed from the end of the last band and the start of the first, only
        // while more rows than that remain. Example with rows 25, K 8, S 4 and ratios {0.5}: band
        // 0 has 13 rows, giving 56, then 54 after the front trim; band 1 has 12 rows, giving 52,
        // then 48 after the overlap and 46 after the end trim; the total is 100.
        if (lastBand && stride / 2 < out) out -= stride / 2;
        if (start == 0 && stride / 2 < out) out -= stride / 2;
        total += out;
        previous = out;
        start = limit;
    }
    return total;
}

MultiWrapEnc::MultiWrapEnc(const HEncLayerSettings& s, std::vector<float> ratios) : splitRatios(std::move(ratios)) {
    // Builds one layer per band: the split ratios plus the closing band. Padding is passed as
    // false because forward pads the outer edges itself.
    for (std::size_t k = 0; k <= splitRatios.size(); ++k) {
        layers.append(std::make_shared<HEncLayer>(s.chin, s.chout, s.kernelSize, s.stride, s.normGroups, s.empty,
                                                  s.dconvCompress, s.dconvInit, s.freq, s.useDConv, s.useNorm,
                                                  s.context, s.dconvDepth, false, s.useRewrite, s.dconvLstm,
                                                  s.dconvAttn));
    }
}

void MultiWrapEnc::visit(nn::ModuleVisitor& visitor) { visitor.module("layers", layers); }

Array MultiWrapEnc::forward(const Array& x, const std::optional<Array>&) const {
    const std::int64_t rows = x.dim(2);
    const auto ratios = bandRatios(splitRatios);
    std::vector<Array> outs;
    std::int64_t start = 0;
    // Mirrors multiBandEncoderRanges and multiBandEncoderRows, but reads kernel and stride from
    // each band layer.
    for (std::size_t k = 0; k < layers.size(); ++k) {
        const HEncLayer& layer = layers[k];
        const std::int64_t kernel = layer.kernelSizeValue;
        const std::int64_t stride = layer.strideValue;
        const std::int64_t pad = kernel / 4;
        const bool lastBand = ratios[k] >= 1.0f;
        std::int64_t limit = rows;
        if (!lastBand) {
            limit = ratioLimit(ratios[k], rows);
            std::int64_t le = limit - start;
            if (start == 0) le += pad;
            const std::int64_t frames = nearestInteger(static_cast<float>(le - kernel) / static_cast<float>(stride) +
                                                       1.0f);
            limit = start + (frames - 1) * stride + kernel;
            if (start == 0) limit -= pad;
        }
        if (limit < start) bandFault(static_cast<std::int64_t>(k), start, limit);
        Array y = array::sliceAxis(x, 2, start, limit);
        // Only the outer edges of the spectrum are padded: the front of the first band and the end
        // of the last.
        if (start == 0) y = array::padAxis(y, 2, pad, 0);
        if (lastBand) y = array::padAxis(y, 2, 0, pad);
        outs.push_back(layer.forward(y, std::nullopt));
        start = limit - kernel + stride;
    }
    return array::concatenate(outs, 2);
}

MultiWrapDec::MultiWrapDec(const HDecLayerSettings& s, std::vector<float> ratios) : splitRatios(std::move(ratios)) {
    for (std::size_t k = 0; k <= splitRatios.size(); ++k) {
        layers.append(std::make_shared<HDecLayer>(s.chin, s.chout, s.last, s.kernelSize, s.stride, s.normGroups,
                                                  s.dconvCompress, s.dconvInit, s.empty, s.freq, s.useDConv,
                                                  s.useNorm, s.context, s.dconvDepth, false, s.contextFreq,
                                                  s.dconvLstm, s.dconvAttn));
    }
}

void MultiWrapDec::visit(nn::ModuleVisitor& visitor) { visitor.module("layers", layers); }

std::pair<Array, Array> MultiWrapDec::forward(const Array& x, const Array& skip, std::int64_t) const {
    const std::int64_t rows = x.dim(2);
    const auto ratios = bandRatios(splitRatios);
    std::vector<Array> outs;
    std::int64_t start = 0;
    // Input bands are the disjoint row ranges [start, limit) taken from the ratios; x and skip are
    // cut identically.
    for (std::size_t k = 0; k < layers.items.size(); ++k) {
        HDecLayer& layer = *layers.items[k];
        const std::int64_t stride = layer.strideValue;
        const bool lastBand = ratios[k] >= 1.0f;
        const std::int64_t limit = lastBand ? rows : ratioLimit(ratios[k], rows);
        if (limit < start) bandFault(static_cast<std::int64_t>(k), start, limit);
        Array out;
        {
            // The band skips its own GELU; the joined output gets it once, below.
            LastFlagScope scope(layer);
            const Array y = array::sliceAxis(x, 2, start, limit);
            const Array s = array::sliceAxis(skip, 2, start, limit);
            out = layer.forward(y, s, 0).first;
        }
        // The first stride rows of this band's output fall on the last stride rows of the previous
        // band; they are added there and dropped from this band.
        if (!outs.empty()) {
            const Array& previous = outs.back();
            const std::int64_t d = previous.dim(2);
            Array head = array::sliceAxis(out, 2, 0, stride);
            if (const auto* transposed = dynamic_cast<const ConvTranspose2dNCHW*>(layer.convTr.get());
                transposed && transposed->conv->bias) {
                // Both bands added the bias to the shared rows; count it once.
                head = head - array::reshape(*transposed->conv->bias, {1, -1, 1, 1});
            }
            outs.back() = array::concatenate(
                {array::sliceAxis(previous, 2, 0, d - stride), array::sliceAxis(previous, 2, d - stride, d) + head}, 2);
            out = array::sliceAxis(out, 2, stride, out.dim(2));
        }
        const std::int64_t n = out.dim(2);
        // Applies the same stride / 2 trims as multiBandDecoderRows, in the same order and after
        // the overlap-add.
        if (lastBand && stride / 2 < n) out = array::sliceAxis(out, 2, 0, n - stride / 2);
        if (start == 0 && stride / 2 < out.dim(2)) out = array::sliceAxis(out, 2, stride / 2, out.dim(2));
        outs.push_back(out);
        start = limit;
    }
    Array out = array::concatenate(outs, 2);
    // This reads the configured flag, which LastFlagScope has restored; the GELU is applied once
    // to the joined bands unless the level is marked last.
    if (!layers[0].last) out = array::gelu(out);
    return {out, Array::zeros({1})};
}

}  // namespace ostinel
