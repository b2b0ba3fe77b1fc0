/*
 * Group normalisation fused with GELU or GLU, half-band 2x up- and down-sampling, and inverse-STFT
 * overlap-add, all on float32. groupLayout checks shapes. groupStatistics then finds each (batch
 * item, group) mean and inverse deviation in two parallel passes, and the two normalisation
 * kernels apply them per channel row through the detail row helpers. Both resamplers share one
 * filter built on first use and reflect the signal at its ends. The overlap-add divides each
 * position's frame sum by a window-square sum computed once for all rows.
 */
#include "array/FusedKernels.h"

#include "array/Internal.h"
#include "array/Ops.h"
#include "array/Parallel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ostinel::array {

namespace {

// kHalfTaps is the centre index of the 63 taps, (63 - 1) / 2.
constexpr int64_t kTaps = 63;
constexpr int64_t kHalfTaps = 31;

// Channels of a group are adjacent, so group g of batch item b is perGroup * spatial consecutive
// floats.
struct GroupLayout {
    int64_t batch, channels, spatial, groups, perGroup;
};

GroupLayout groupLayout(const Array& x, const Array& weight, const Array& bias, int64_t numGroups, const char* op) {
    if (x.ndim() < 2) throw ArrayError(std::string(op) + ": input " + shapeText(x.shape()) + " needs at least two axes");
    if (numGroups < 1) throw ArrayError(std::string(op) + ": numGroups must be at least 1");
    GroupLayout l{};
    l.batch = x.shape()[0];
    l.channels = x.shape()[1];
    l.spatial = 1;
    // spatial is the product of every axis after the second, or 1 for [B, C]. For example, [2, 8,
    // 4, 5] gives 20.
    for (size_t i = 2; i < x.shape().size(); ++i) l.spatial *= x.shape()[i];
    if (l.channels % numGroups != 0) {
        throw ArrayError("channels " + std::to_string(l.channels) + " not divisible by numGroups " + std::to_string(numGroups));
    }
    // Only the element counts of weight and bias are checked, not their shapes.
    if (weight.size() != l.channels || bias.size() != l.channels) {
        throw ArrayError(std::string(op) + ": weight and bias must hold " + std::to_string(l.channels) + " values");
    }
    l.groups = numGroups;
    l.perGroup = l.channels / numGroups;
    return l;
}

// Per (batch item, group): mean and 1/sqrt(var + eps), with the sums in double. Long groups are
// cut into chunks that run in parallel and are added up afterwards.
void groupStatistics(const float* x, const GroupLayout& l, float eps, std::vector<float>& mean, std::vector<float>& invStd) {
    // For example, input [2, 8, 20] with 4 groups gives 8 pairs of 40 values each. Pair p starts
    // at x + p * n.
    const int64_t pairs = l.batch * l.groups;
    const int64_t n = l.perGroup * l.spatial;
    mean.assign(static_cast<size_t>(pairs), 0.0f);
    invStd.assign(static_cast<size_t>(pairs), 0.0f);
    // With n = 0 the statistics stay zero instead of dividing by zero.
    if (n == 0) return;
    // Chunks hold 32768 values; for example, n = 100000 gives 4 chunks, the last of 1696 values.
    const int64_t chunkSize = int64_t{1} << 15;
    const int64_t chunks = (n + chunkSize - 1) / chunkSize;
    std::vector<double> partial(static_cast<size_t>(pairs * chunks));
    std::vector<double> centre(static_cast<size_t>(pairs));
    // The deviations pass measures spread around the mean from the first pass, instead of
    // subtracting squared sums.
    auto pass = [&](bool deviations) {
        parallelFor(pairs * chunks, 1, [&](int64_t begin, int64_t end) {
            for (int64_t t = begin; t < end; ++t) {
                const int64_t pair = t / chunks;
                const int64_t c = t % chunks;
                const float* g = x + pair * n;
                const int64_t b = c * chunkSize;
                const int64_t e = std::min(n, b + chunkSize);
                partial[static_cast<size_t>(t)] = deviations ? detail::squaredDeviationsOf(g + b, e - b, centre[static_cast<size_t>(pair)])
                                                             : detail::sumOf(g + b, e - b);
            }
        });
    };
    // Must run before pass(true), which reads the centres filled in below.
    pass(false);
    for (int64_t pair = 0; pair < pairs; ++pair) {
        double total = 0.0;
        for (int64_t c = 0; c < chunks; ++c) total += partial[static_cast<size_t>(pair * chunks + c)];
        centre[static_cast<size_t>(pair)] = total / static_cast<double>(n);
    }
    pass(true);
    for (int64_t pair = 0; pair < pairs; ++pair) {
        double total = 0.0;
        for (int64_t c = 0; c < chunks; ++c) total += partial[static_cast<size_t>(pair * chunks + c)];
        // The variance divides by n, not n - 1.
        const float var = static_cast<float>(total / static_cast<double>(n));
        mean[static_cast<size_t>(pair)] = static_cast<float>(centre[static_cast<size_t>(pair)]);
        invStd[static_cast<size_t>(pair)] = 1.0f / std::sqrt(var + eps);
    }
}

}  // namespace

// Output has the input's shape. Each (batch, channel) row of S values is passed to
// detail::geluAffineRow with its group's statistics and its channel's weight and bias.
Array fusedGroupNormGELU(const Array& xIn, const Array& weightIn, const Array& biasIn, int64_t numGroups, float eps) {
    const Array x = detail::toFloat32(xIn);
    const Array weight = detail::toFloat32(weightIn);
    const Array bias = detail::toFloat32(biasIn);
    const GroupLayout l = groupLayout(x, weight, bias, numGroups, "fusedGroupNormGELU");
    std::vector<float> mean, invStd;
    const float* px = x.data<float>();
    groupStatistics(px, l, eps, mean, invStd);
    Array out = Array::empty(x.shape());
    float* po = out.mutableData<float>();
    const float* w = weight.data<float>();
    const float* b = bias.data<float>();
    const int64_t S = l.spatial;
    // The inner max keeps S = 0 from dividing by zero; S = 1024 gives 8.
    parallelFor(l.batch * l.channels, std::max<int64_t>(1, 8192 / std::max<int64_t>(1, S)), [&](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row) {
            const int64_t c = row % l.channels;
            // For example, with 8 channels and 2 per group, row 13 is batch 1, channel 5, group 2,
            // so pair = 1 * 4 + 2 = 6.
            const size_t pair = static_cast<size_t>((row / l.channels) * l.groups + c / l.perGroup);
            const float m = mean[pair];
            const float r = invStd[pair];
            const float wc = w[c];
            const float bc = b[c];
            const float* src = px + row * S;
            float* dst = po + row * S;
            detail::geluAffineRow(src, dst, S, m, r, wc, bc);
        }
    });
    return out;
}

// Output channel ca pairs input channel ca with ca + half. Each half uses its own group's
// statistics, which may come from different groups.
Array fusedGroupNormGLU(const Array& xIn, const Array& weightIn, const Array& biasIn, int64_t numGroups, float eps) {
    const Array x = detail::toFloat32(xIn);
    const Array weight = detail::toFloat32(weightIn);
    const Array bias = detail::toFloat32(biasIn);
    const GroupLayout l = groupLayout(x, weight, bias, numGroups, "fusedGroupNormGLU");
    if (l.channels % 2 != 0) throw ArrayError("channels " + std::to_string(l.channels) + " must be even for GLU");
    std::vector<float> mean, invStd;
    const float* px = x.data<float>();
    groupStatistics(px, l, eps, mean, invStd);
    const int64_t half = l.channels / 2;
    Shape outShape = x.shape();
    outShape[1] = half;
    Array out = Array::empty(outShape);
    float* po = out.mutableData<float>();
    const float* w = weight.data<float>();
    const float* b = bias.data<float>();
    const int64_t S = l.spatial;
    parallelFor(l.batch * half, std::max<int64_t>(1, 8192 / std::max<int64_t>(1, S)), [&](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row) {
            const int64_t batch = row / half;
            const int64_t ca = row % half;
            const int64_t cb = ca + half;
            const size_t pa = static_cast<size_t>(batch * l.groups + ca / l.perGroup);
            const size_t pb = static_cast<size_t>(batch * l.groups + cb / l.perGroup);
            const float* sa = px + (batch * l.channels + ca) * S;
            const float* sb = px + (batch * l.channels + cb) * S;
            float* dst = po + row * S;
            const float coefA[4] = {mean[pa], invStd[pa], w[ca], b[ca]};
            const float coefG[4] = {mean[pb], invStd[pb], w[cb], b[cb]};
            detail::gluAffineRow(sa, sb, dst, S, coefA, coefG);
        }
    });
    return out;
}

// Built once on first call, which C++ static initialisation guarantees even across threads. Both
// resamplers share it. The window is zero at k = 0 and k = 62, and the centre tap is 0.5 before
// normalisation.
const Array& resampleFilterTaps() {
    // Half-band low-pass: 0.5 sinc(n/2) under a 63-point Hann window, normalised to unit sum.
    static const Array taps = [] {
        std::vector<float> h(kTaps);
        float total = 0.0f;
        for (int64_t k = 0; k < kTaps; ++k) {
            const float n = static_cast<float>(k - kHalfTaps);
            const float arg = n * 1.5707963f;
            const float sinc = k == kHalfTaps ? 1.0f : std::sin(arg) / arg;
            const float window = 0.5f - 0.5f * std::cos(6.283185f * static_cast<float>(k) / 62.0f);
            h[static_cast<size_t>(k)] = 0.5f * sinc * window;
            total += h[static_cast<size_t>(k)];
        }
        for (float& v : h) v /= total;
        return Array::fromVector(h, {kTaps});
    }();
    return taps;
}

namespace {

// Mirrors without repeating the edge sample: with n = 10, p = -3 maps to 3 and p = 12 maps to 6.
// It reflects only once, and the clamp catches the rest; with n = 3, p = -5 maps to 5, then -1,
// then 0.
int64_t reflectClamp(int64_t p, int64_t n) {
    if (p < 0) p = -p;
    if (p >= n) p = 2 * n - 2 - p;
    return std::clamp<int64_t>(p, 0, n - 1);
}

void checkSignal(const Array& x, const char* op) {
    if (x.ndim() != 3) throw ArrayError(std::string(op) + ": expected [B, C, T], got " + shapeText(x.shape()));
}

}  // namespace

// Doubles the length of T: the zero-inserted signal (samples at even positions) is filtered, then
// scaled by 2 for the inserted zeros. checkedMul rejects an overflowing 2T.
Array fusedResample2x(const Array& xIn) {
    const Array x = detail::toFloat32(xIn);
    checkSignal(x, "fusedResample2x");
    const int64_t rows = x.shape()[0] * x.shape()[1];
    const int64_t T = x.shape()[2];
    const int64_t T2 = detail::checkedMul(T, 2, "fusedResample2x");
    Array out = Array::empty({x.shape()[0], x.shape()[1], T2});
    if (out.size() == 0) return out;
    const float* h = resampleFilterTaps().data<float>();
    const float* px = x.data<float>();
    float* po = out.mutableData<float>();
    parallelFor(rows * T2, 8192, [&](int64_t begin, int64_t end) {
        for (int64_t gid = begin; gid < end; ++gid) {
            const int64_t row = gid / T2;
            const int64_t j = gid % T2;
            const float* src = px + row * T;
            float acc = 0.0f;
            // Interior means every tap position j + k - 31 lies inside [0, T2). For example, j =
            // 40 uses k = 1, 3, ..., 61, which read src[5] through src[35].
            if (j >= kHalfTaps && j + kHalfTaps < T2) {
                // Interior: only even positions of the zero-inserted signal carry samples.
                for (int64_t k = (j + 1) & 1; k < kTaps; k += 2) acc += src[(j + k - kHalfTaps) / 2] * h[k];
            } else {
                // Reflection happens in the upsampled domain; positions that land on odd indices
                // add nothing.
                for (int64_t k = 0; k < kTaps; ++k) {
                    const int64_t p = reflectClamp(j + k - kHalfTaps, T2);
                    if (p % 2 == 0) acc += src[p / 2] * h[k];
                }
            }
            po[gid] = acc * 2.0f;
        }
    });
    return out;
}

// Filters, then keeps every other sample: output j is centred on input 2j. The length is (T + 1) /
// 2, so T = 5 gives outputs at 0, 2 and 4.
Array fusedResampleHalf(const Array& xIn) {
    const Array x = detail::toFloat32(xIn);
    checkSignal(x, "fusedResampleHalf");
    const int64_t rows = x.shape()[0] * x.shape()[1];
    const int64_t T = x.shape()[2];
    const int64_t To = (T + 1) / 2;
    Array out = Array::empty({x.shape()[0], x.shape()[1], To});
    if (out.size() == 0) return out;
    const float* h = resampleFilterTaps().data<float>();
    const float* px = x.data<float>();
    float* po = out.mutableData<float>();
    parallelFor(rows * To, 8192, [&](int64_t begin, int64_t end) {
        for (int64_t gid = begin; gid < end; ++gid) {
            const int64_t row = gid / To;
            const int64_t j = gid % To;
            const float* src = px + row * T;
            const int64_t centre = 2 * j;
            float acc = 0.0f;
            if (centre >= kHalfTaps && centre + kHalfTaps < T) {
                const float* base = src + centre - kHalfTaps;
                for (int64_t k = 0; k < kTaps; ++k) acc += base[k] * h[k];
            } else {
                for (int64_t k = 0; k < kTaps; ++k) acc += src[reflectClamp(centre + k - kHalfTaps, T)] * h[k];
            }
            po[gid] = acc;
        }
    });
    return out;
}

// Each row of `windowed` holds numFrames frames of nFFT samples. Output sample t sums the frame
// samples covering raw position t (plus nFFT/2 when centred), each times the window if one is
// given. The sum is divided by those frames' window-square total, never less than 1e-8. The output
// shape is leadingShape plus targetLength.
Array fusedISTFTOverlapAdd(const Array& windowedIn, const Array& windowSquaredIn, int64_t numFrames, int64_t nFFT,
                           int64_t hopLength, int64_t targetLength, bool center, const Shape& leadingShape,
                           const Array* windowIn) {
    const Array windowed = detail::toFloat32(windowedIn);
    const Array windowSquared = detail::toFloat32(windowSquaredIn);
    const Array window = windowIn ? detail::toFloat32(*windowIn) : Array();
    if (windowIn && window.size() != nFFT) throw ArrayError("fusedISTFTOverlapAdd: window of the wrong length");
    if (windowed.ndim() < 1 || numFrames < 0 || nFFT < 1 || hopLength < 1 || targetLength < 0) {
        throw ArrayError("fusedISTFTOverlapAdd: invalid sizes");
    }
    const int64_t outer = windowed.shape()[0];
    const int64_t perRow = detail::checkedMul(numFrames, nFFT, "fusedISTFTOverlapAdd");
    if (detail::checkedMul(outer, perRow, "fusedISTFTOverlapAdd") != windowed.size()) {
        throw ArrayError("fusedISTFTOverlapAdd: windowed " + shapeText(windowed.shape()) + " does not hold " +
                         std::to_string(numFrames) + " frames of " + std::to_string(nFFT));
    }
    if (windowSquared.size() != nFFT) throw ArrayError("fusedISTFTOverlapAdd: window of the wrong length");
    if (shapeElementCount(leadingShape) != outer) {
        throw ArrayError("fusedISTFTOverlapAdd: leading shape " + shapeText(leadingShape) + " does not match " +
                         std::to_string(outer) + " rows");
    }
    Shape outShape = leadingShape;
    outShape.push_back(targetLength);
    Array out = Array::empty(outShape);
    if (out.size() == 0) return out;
    // For example, 4 frames with hop 256 and nFFT 1024 give 3 * 256 + 1024 = 1792. With 0 frames,
    // f1 below becomes -1, so every output is 0.
    const int64_t rawLength = std::max<int64_t>(numFrames - 1, 0) * hopLength + nFFT;
    const int64_t centerOffset = center ? nFFT / 2 : 0;
    const float* wsq = windowSquared.data<float>();
    // The window sum depends only on the position: compute it once for every row.
    std::vector<float> denominator(static_cast<size_t>(targetLength), 0.0f);
    std::vector<int64_t> first(static_cast<size_t>(targetLength), 0);
    // Defaults make an empty frame range for positions past rawLength.
    std::vector<int64_t> last(static_cast<size_t>(targetLength), -1);
    for (int64_t t = 0; t < targetLength; ++t) {
        const int64_t rawPos = t + centerOffset;
        if (rawPos >= rawLength) continue;
        // Frame f covers [f * hop, f * hop + nFFT). For example, with hop 256, nFFT 1024 and
        // rawPos 1100: f0 = 332 / 256 = 1, and f1 = min(4, 3) = 3.
        const int64_t f0 = rawPos >= nFFT ? (rawPos - nFFT + hopLength) / hopLength : 0;
        const int64_t f1 = std::min(rawPos / hopLength, numFrames - 1);
        float den = 0.0f;
        for (int64_t f = f0; f <= f1; ++f) den += wsq[rawPos - f * hopLength];
        first[static_cast<size_t>(t)] = f0;
        last[static_cast<size_t>(t)] = f1;
        // The floor keeps a position whose window squares sum to zero from dividing by zero.
        denominator[static_cast<size_t>(t)] = std::max(den, 1e-8f);
    }
    const float* pw = windowed.data<float>();
    const float* pwin = windowIn ? window.data<float>() : nullptr;
    float* po = out.mutableData<float>();
    // Each output sample is computed on its own; the tables above are only read.
    parallelFor(outer * targetLength, 8192, [&](int64_t begin, int64_t end) {
        for (int64_t gid = begin; gid < end; ++gid) {
            const int64_t o = gid / targetLength;
            const int64_t t = gid % targetLength;
            const int64_t rawPos = t + centerOffset;
            const int64_t f1 = last[static_cast<size_t>(t)];
            if (rawPos >= rawLength) {
                po[gid] = 0.0f;
                continue;
            }
            float signal = 0.0f;
            const float* row = pw + o * perRow;
            if (pwin) {
                for (int64_t f = first[static_cast<size_t>(t)]; f <= f1; ++f) {
                    const int64_t i = rawPos - f * hopLength;
                    const float product = row[f * nFFT + i] * pwin[i];
                    signal += product;
                }
            } else {
                for (int64_t f = first[static_cast<size_t>(t)]; f <= f1; ++f) signal += row[f * nFFT + rawPos - f * hopLength];
            }
            po[gid] = signal / denominator[static_cast<size_t>(t)];
        }
    });
    return out;
}

}  // namespace ostinel::array
