#pragma once
// The short-time Fourier transform and its inverse shared by the hybrid networks, and the two
// small steps on the way from a waveform to the frequency branch's input.
//
// `DemucsSpectralPair` owns a periodic Hann window; stft frames the (optionally centre-padded)
// signal, windows it and takes the unnormalised real FFT; istft takes the inverse real FFT
// (which divides by nFFT), windows again and overlap-adds with the summed squared window as
// divisor, so the two directions invert each other. Created with its graph and never changed:
// safe to use from the one thread that runs the network.

#include "array/ArrayLibrary.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace ostinel {

class DemucsSpectralPair {
public:
    DemucsSpectralPair(std::int64_t nFFT, std::int64_t hopLength, bool center);

    /// x [B, C, T] -> (re, im) [B, C, freqBins, N].
    std::pair<Array, Array> stft(const Array& x) const;
    /// re, im [B, C, F, N] or [B, S, C, F, N] -> [B, C, length] or [B, S, C, length]; F at most
    /// freqBins, the bins above F taken as zero.
    Array istft(const Array& re, const Array& im, std::int64_t length) const;
    /// Mirror padding by `pad` on both ends of `axis` (of size `length`), edge samples not
    /// repeated. A pad below 1 returns x itself; a pad beyond length - 1 is an ArrayError.
    static Array reflectPad(const Array& x, std::int64_t pad, std::int64_t axis, std::int64_t length);

    std::int64_t nFFT() const { return nFFT_; }
    std::int64_t hopLength() const { return hopLength_; }
    std::int64_t freqBins() const { return freqBins_; }
    bool center() const { return center_; }
    const Array& windowArray() const { return windowArray_; }
    const std::vector<float>& windowSquared() const { return windowSquared_; }

private:
    std::int64_t nFFT_;
    std::int64_t hopLength_;
    std::int64_t freqBins_;
    bool center_;
    Array windowArray_;
    std::vector<float> windowSquared_;
    Array windowSquaredArray_;
};

/// Reflect padding of the hybrid spectrogram step: x [B, C, T] -> [B, C, left + T + right].
/// Unlike DemucsSpectralPair::reflectPad, indices clamp at the ends, so short signals work.
Array hybridReflectPad(const Array& x, std::int64_t left, std::int64_t right);

/// The complex spectrogram as channels: with cac, [B, 2C, F, T] with channel 2c the real and
/// 2c + 1 the imaginary part of channel c; without, the magnitude [B, C, F, T].
Array hybridMagnitude(const Array& re, const Array& im, bool cac);

/// The hybrid networks' spectrogram of an already padded signal: stft of `padded`, then the
/// first `rows` frequency rows and frames 2 .. frames + 2 (the padding's extra frames dropped).
std::pair<Array, Array> hybridSpectrogram(const DemucsSpectralPair& spectral, const Array& padded,
                                          std::int64_t rows, std::int64_t frames);

/// The inverse of hybridSpectrogram: re, im [.., rows, frames] padded by two frames on each side
/// (the missing top row is zero), istft over the padded length, then `length` samples from
/// 3 (hop / 2) + `offset`.
Array hybridInverseSpectrogram(const DemucsSpectralPair& spectral, const Array& re, const Array& im,
                               std::int64_t length, std::int64_t offset);

/// The inverse of hybridMagnitude with cac: m [B, S, 2C, F, T] -> (re, im) [B, S, C, F, T],
/// channel 2c the real and 2c + 1 the imaginary part of channel c.
std::pair<Array, Array> channelsAsComplex(const Array& m);

}  // namespace ostinel
