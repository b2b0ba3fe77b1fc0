#pragma once

// Fused kernels for the separation networks' hottest steps. Each replaces a chain of plain
// array ops with one pass over the data and gives the chain's result (within float rounding):
//
//   fusedGroupNormGELU  group normalisation (population variance, statistics in double), per
//                       channel affine, GELU in its erf form (as gelu()). x [B, C, ...] channels-first.
//   fusedGroupNormGLU   the same normalisation and affine, then the first C/2 channels times the
//                       sigmoid of the last C/2 (gating across the whole channel axis).
//   fusedResample2x     2x upsampling with the 63-tap half-band filter: [B, C, T] -> [B, C, 2T].
//   fusedResampleHalf   2x downsampling with the same filter: [B, C, T] -> [B, C, (T + 1) / 2].
//   fusedISTFTOverlapAdd overlap-add of windowed frames divided by the summed squared window.
//   fusedDConv          the residual dilated-convolution branch: for each block, a dilated
//                       convolution to a narrow width, one-group normalisation + GELU, a 1x1
//                       projection to 2C channels, one-group normalisation + GLU, a per-channel
//                       scale, added to the block's input. x [B, C, T], or [B, C, F, T] with the
//                       branch run along T for every (batch, F) row.
//
// The resamplers filter the zero-inserted (up) or plain (down) signal reflected at both ends
// (index p < 0 reads -p, p >= n reads 2n - 2 - p, then clamped), one output sample at a time,
// with no padded or zero-inserted copy. Overlap-add output t reads position t + nFFT/2 (centre)
// or t of the overlap-added signal; positions past the frames give 0, and the window sum is
// floored at 1e-8.
//
// Precondition violations (a group count that does not divide C, an odd C for GLU, fewer than
// two axes) are ArrayErrors with the messages "channels C not divisible by numGroups G" and
// "channels C must be even for GLU".
//
// Threads: callable from any thread; the work runs on the worker pool. The filter taps are
// built once, thread-safely, on first use.

#include "array/Array.h"

#include <cstdint>
#include <vector>

namespace ostinel::array {

Array fusedGroupNormGELU(const Array& x, const Array& weight, const Array& bias, int64_t numGroups, float eps);
Array fusedGroupNormGLU(const Array& x, const Array& weight, const Array& bias, int64_t numGroups, float eps);
Array fusedResample2x(const Array& x);
Array fusedResampleHalf(const Array& x);
// windowed: [outerCount, numFrames, nFFT] (or any shape of that many elements, frame-major);
// windowSquared: nFFT float32 values. Result: leadingShape + [targetLength], where the product
// of leadingShape is outerCount.
// window (optional, nFFT values): the frames are multiplied by it as they are added, so that
// unwindowed frames need no windowed copy.
Array fusedISTFTOverlapAdd(const Array& windowed, const Array& windowSquared, int64_t numFrames, int64_t nFFT,
                           int64_t hopLength, int64_t targetLength, bool center, const Shape& leadingShape,
                           const Array* window = nullptr);
// One block of fusedDConv. The convolution is "same" padded (dilation * (K / 2) each side).
struct DConvBlockWeights {
    Array convWeight;        // [H, K, C], K odd
    Array convBias;          // [H]
    Array norm1Weight;       // [H]
    Array norm1Bias;         // [H]
    Array projectionWeight;  // [2C, 1, H]
    Array projectionBias;    // [2C]
    Array norm2Weight;       // [2C]
    Array norm2Bias;         // [2C]
    Array scale;             // [C]
    int64_t dilation = 1;
    float eps = 1e-5f;
};
Array fusedDConv(const Array& x, const std::vector<DConvBlockWeights>& blocks);
// The 63 filter taps (float32, symmetric, summing to 1), built on first use.
const Array& resampleFilterTaps();

}  // namespace ostinel::array
