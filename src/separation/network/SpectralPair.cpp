/*
 * Computes the hybrid networks' STFT and the steps around it. The constructor builds the Hann
 * window and its square once, as both host values and arrays. stft pads the signal when centred
 * and takes windowed real FFT frames. istft takes the inverse FFT and overlap-adds, dividing by
 * the summed squared window. The free functions trim, pad and slice around these two calls, and
 * turn complex spectra into channel pairs and back.
 */
#include "separation/network/SpectralPair.h"

#include <algorithm>
#include <cmath>

namespace ostinel {

DemucsSpectralPair::DemucsSpectralPair(std::int64_t nFFT, std::int64_t hopLength, bool center)
    : nFFT_(nFFT), hopLength_(hopLength), freqBins_(nFFT / 2 + 1), center_(center) {
    // A negative nFFT yields an empty window rather than a negative size.
    std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(nFFT, 0)));
    windowSquared_.resize(window.size());
    // The recipe is part of the numbers: single precision, the float nearest 6.283185 (not 2 pi),
    // product before division.
    const float n = static_cast<float>(nFFT);
    for (std::size_t i = 0; i < window.size(); ++i) {
        // The divisor is n, not n - 1, so the window is periodic: 0 at i = 0 and close to 1 at i =
        // n / 2.
        const float phase = static_cast<float>(i) * 6.283185f / n;
        window[i] = (1.0f - std::cos(phase)) * 0.5f;
        windowSquared_[i] = window[i] * window[i];
    }
    windowArray_ = Array::fromVector(window, {static_cast<std::int64_t>(window.size())});
    windowSquaredArray_ = Array::fromVector(windowSquared_, {static_cast<std::int64_t>(window.size())});
}

Array DemucsSpectralPair::reflectPad(const Array& x, std::int64_t pad, std::int64_t axis, std::int64_t length) {
    if (pad < 1) return x;
    std::vector<std::int32_t> indices;
    indices.reserve(static_cast<std::size_t>(length + 2 * pad));
    // Mirrored indices without the edge sample: length 5 with pad 2 gives 2 1 | 0 1 2 3 4 | 3 2.
    for (std::int64_t k = pad; k >= 1; --k) indices.push_back(static_cast<std::int32_t>(k));
    for (std::int64_t t = 0; t < length; ++t) indices.push_back(static_cast<std::int32_t>(t));
    for (std::int64_t k = length - 2; k >= length - 1 - pad; --k) indices.push_back(static_cast<std::int32_t>(k));
    // take refuses an index outside the axis, so a pad beyond length - 1 is an error, not a read
    // outside the array.
    return array::take(x, Array::fromInt32(indices, {static_cast<std::int64_t>(indices.size())}), axis);
}

std::pair<Array, Array> DemucsSpectralPair::stft(const Array& input) const {
    const std::int64_t b = input.dim(0);
    const std::int64_t c = input.dim(1);
    const std::int64_t t = input.dim(2);
    // Centring adds nFFT / 2 on each side, so frame k is centred on sample k x hop of the input.
    Array x = center_ ? reflectPad(input, nFFT_ / 2, 2, t) : input;
    const std::int64_t tp = x.dim(2);
    // Example: t = 44100, nFFT 4096, hop 1024, centred: tp = 48196, so frames = 44100 / 1024 + 1 =
    // 44.
    std::int64_t frames = (tp - nFFT_) / hopLength_ + 1;
    // Integer division truncates toward zero, so a tp slightly below nFFT would still give one
    // frame; the explicit check makes it zero.
    if (tp < nFFT_ || frames < 1) frames = 0;
    // Windowed frames straight from the signal into the spectrogram's columns: no framed copy,
    // no transposes.
    const auto [re, im] = array::rfftFrameColumns(array::reshape(x, {b * c, tp}), nFFT_, hopLength_, frames, windowArray_);
    return {array::reshape(re, {b, c, freqBins_, frames}), array::reshape(im, {b, c, freqBins_, frames})};
}

Array DemucsSpectralPair::istft(const Array& re, const Array& im, std::int64_t length) const {
    const std::int64_t axes = re.ndim();
    if ((axes != 4 && axes != 5) || re.shape() != im.shape()) {
        throw ArrayError("istft expects two equal four- or five-axis arrays, got " + array::shapeText(re.shape()) +
                         " and " + array::shapeText(im.shape()));
    }
    if (re.dim(-2) > freqBins_) {
        throw ArrayError("istft expects at most " + std::to_string(freqBins_) + " frequency rows, got " +
                         array::shapeText(re.shape()));
    }
    // Every axis before the frequency and frame axes is flattened into m, e.g. [B, S, C] becomes B
    // x S x C rows for the overlap-add.
    Shape leading(re.shape().begin(), re.shape().end() - 2);
    std::int64_t m = 1;
    for (const auto d : leading) m *= d;
    const std::int64_t frames = re.dim(-1);
    // The frames straight from the spectrogram's columns (bins past its rows are zero), windowed
    // as they are added up.
    const Array framesOut = array::irfftColumns(re, im, nFFT_);  // [..., N, nFFT]
    // The squared window is the divisor of the overlap-add, which makes this the inverse of stft's
    // windowing.
    return array::fusedISTFTOverlapAdd(array::reshape(framesOut, {m, frames, nFFT_}), windowSquaredArray_, frames,
                                       nFFT_, hopLength_, length, center_, leading, &windowArray_);
}

Array hybridReflectPad(const Array& x, std::int64_t left, std::int64_t right) {
    const std::int64_t t = x.dim(2);
    std::vector<std::int32_t> indices;
    indices.reserve(static_cast<std::size_t>(left + t + right));
    // Clamping keeps the indices inside the signal: with t = 3, left 2 and right 3 give 2 1 | 0 1
    // 2 | 1 0 0, and t = 1 repeats sample 0.
    for (std::int64_t k = left; k >= 1; --k) indices.push_back(static_cast<std::int32_t>(std::min(t - 1, k)));
    for (std::int64_t i = 0; i < t; ++i) indices.push_back(static_cast<std::int32_t>(i));
    for (std::int64_t i = 0; i < right; ++i) {
        indices.push_back(static_cast<std::int32_t>(std::max<std::int64_t>(0, t - 2 - i)));
    }
    return array::take(x, Array::fromInt32(indices, {static_cast<std::int64_t>(indices.size())}), 2);
}

Array hybridMagnitude(const Array& re, const Array& im, bool cac) {
    if (!cac) return array::sqrt(re * re + im * im);
    // Stacking on axis 2 before merging it with the channels puts the real part of channel c at 2c
    // and its imaginary part at 2c + 1.
    const Array stacked = array::stack({re, im}, 2);  // [B, C, 2, F, T]
    return array::reshape(stacked, {re.dim(0), 2 * re.dim(1), re.dim(2), re.dim(3)});
}

std::pair<Array, Array> hybridSpectrogram(const DemucsSpectralPair& spectral, const Array& padded,
                                          std::int64_t rows, std::int64_t frames) {
    auto [re, im] = spectral.stft(padded);
    // Frames 2 to frames + 2 are kept, which drops the extra frames produced by the padding;
    // hybridInverseSpectrogram puts two zero frames back on each side.
    re = array::slice(re, {0, 0, 0, 2}, {re.dim(0), re.dim(1), rows, frames + 2});
    im = array::slice(im, {0, 0, 0, 2}, {im.dim(0), im.dim(1), rows, frames + 2});
    return {re, im};
}

Array hybridInverseSpectrogram(const DemucsSpectralPair& spectral, const Array& re, const Array& im,
                               std::int64_t length, std::int64_t offset) {
    const std::int64_t axes = re.ndim();
    array::PadWidths widths(static_cast<std::size_t>(axes), {0, 0});
    // The missing top bin is zero to the inverse transform: only the frames are padded.
    widths[static_cast<std::size_t>(axes - 1)] = {2, 2};
    const Array rePadded = array::pad(re, widths);
    const Array imPadded = array::pad(im, widths);
    const std::int64_t hop = spectral.hopLength();
    // The inverse output keeps 3 (hop / 2) samples of margin on each side, e.g. 1536 for a hop of
    // 1024.
    const std::int64_t pad = (hop / 2) * 3;
    // The length is rounded up to whole hops and then widened by both margins: length 44100 with
    // hop 1024 gives 44 x 1024 + 3072 = 48128.
    const std::int64_t le = hop * ((length + hop - 1) / hop) + 2 * pad;
    const Array y = spectral.istft(rePadded, imPadded, le);
    return array::sliceAxis(y, -1, pad + offset, pad + offset + length);
}

std::pair<Array, Array> channelsAsComplex(const Array& m) {
    const std::int64_t b = m.dim(0);
    const std::int64_t s = m.dim(1);
    const std::int64_t k = m.dim(2);
    const std::int64_t fq = m.dim(3);
    const std::int64_t l = m.dim(4);
    // Channel 2c is the real part of audio channel c and 2c + 1 its imaginary part.
    const Array pairs = array::reshape(m, {b, s, k / 2, 2, fq, l});
    // sliceAxis keeps the pair axis with size 1, and the reshape then removes it.
    const Array re = array::reshape(array::sliceAxis(pairs, 3, 0, 1), {b, s, k / 2, fq, l});
    const Array im = array::reshape(array::sliceAxis(pairs, 3, 1, 2), {b, s, k / 2, fq, l});
    return {re, im};
}

}  // namespace ostinel
