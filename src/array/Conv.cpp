// Convolutions and transposed convolutions as GEMMs.
//
// Every 1-D convolution is the 2-D one with a height of 1. Forward convolutions gather the
// receptive fields (im2col) a block of output positions at a time and multiply by the weight
// rows, whose [out, kH, kW, in] layout is already the [out, kH*kW*in] matrix the product needs;
// 1x1 convolutions multiply the input in place with no gather at all. Transposed convolutions
// multiply first (weights x input, straight from the input's memory) and scatter-add the
// products into the output (col2im), again a block of input positions at a time, so the
// intermediate stays a few megabytes whatever the input length; along one axis only (the
// separation networks' case), each task owns a run of outputs and needs no shared block.

#include "array/Internal.h"
#include "array/Ops.h"
#include "array/Parallel.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ostinel::array {

using detail::checkedMul;

namespace {

constexpr int64_t kBlockFloats = int64_t{1} << 21;  // 8 MB per gathered block
// A short output (a few thousand positions) is gathered whole when it fits in 64 MB: cut into
// blocks, each product would be too narrow for the workers to share efficiently.
constexpr int64_t kWholeGatherFloats = int64_t{1} << 24;

struct Geometry {
    int64_t n, c, h, w;        // input
    int64_t o, kh, kw, cg;     // weight [o, kh, kw, cg]
    int64_t groups, og;        // output channels per group
    Pair stride, padding, dilation, outputPadding;
    int64_t ho, wo;            // output
};

void checkPositive(const Pair& p, const char* what, const char* op) {
    if (p[0] < 1 || p[1] < 1) throw ArrayError(std::string(op) + ": " + what + " must be at least 1");
}

Geometry geometry(const Shape& xs, bool channelsLast, const Array& w, Pair stride, Pair padding, Pair dilation,
                  Pair outputPadding, int64_t groups, bool transposed, const Array* bias, const char* op) {
    if (xs.size() != 4 || w.ndim() != 4) {
        throw ArrayError(std::string(op) + ": unexpected input " + shapeText(xs) + " or weight " + shapeText(w.shape()));
    }
    checkPositive(stride, "stride", op);
    checkPositive(dilation, "dilation", op);
    if (padding[0] < 0 || padding[1] < 0 || outputPadding[0] < 0 || outputPadding[1] < 0) {
        throw ArrayError(std::string(op) + ": negative padding");
    }
    if (groups < 1) throw ArrayError(std::string(op) + ": groups must be at least 1");
    Geometry g{};
    g.n = xs[0];
    g.c = channelsLast ? xs[3] : xs[1];
    g.h = channelsLast ? xs[1] : xs[2];
    g.w = channelsLast ? xs[2] : xs[3];
    g.o = w.shape()[0];
    g.kh = w.shape()[1];
    g.kw = w.shape()[2];
    g.cg = w.shape()[3];
    g.groups = groups;
    if (g.kh < 1 || g.kw < 1) throw ArrayError(std::string(op) + ": empty kernel");
    if (g.cg * groups != g.c || g.o % groups != 0) {
        throw ArrayError(std::string(op) + ": input " + shapeText(xs) + " does not fit weight " + shapeText(w.shape()) +
                         " with " + std::to_string(groups) + " groups");
    }
    g.og = g.o / groups;
    g.stride = stride;
    g.padding = padding;
    g.dilation = dilation;
    g.outputPadding = outputPadding;
    const int64_t spanH = checkedMul(dilation[0], g.kh - 1, op);
    const int64_t spanW = checkedMul(dilation[1], g.kw - 1, op);
    if (!transposed) {
        const int64_t nh = g.h + 2 * padding[0] - spanH - 1;
        const int64_t nw = g.w + 2 * padding[1] - spanW - 1;
        if (nh < 0 || nw < 0) {
            throw ArrayError(std::string(op) + ": input " + shapeText(xs) + " is shorter than the kernel " + shapeText(w.shape()));
        }
        g.ho = nh / stride[0] + 1;
        g.wo = nw / stride[1] + 1;
    } else {
        if (g.h < 1 || g.w < 1) throw ArrayError(std::string(op) + ": empty input " + shapeText(xs));
        g.ho = checkedMul(g.h - 1, stride[0], op) - 2 * padding[0] + spanH + outputPadding[0] + 1;
        g.wo = checkedMul(g.w - 1, stride[1], op) - 2 * padding[1] + spanW + outputPadding[1] + 1;
        if (g.ho < 1 || g.wo < 1) throw ArrayError(std::string(op) + ": padding leaves no output");
    }
    if (bias && (bias->ndim() != 1 || bias->size() != g.o)) {
        throw ArrayError(std::string(op) + ": bias " + shapeText(bias->shape()) + " for " + std::to_string(g.o) + " outputs");
    }
    checkedMul(checkedMul(checkedMul(g.n, g.o, op), g.ho, op), g.wo, op);
    return g;
}

// out [N, O, P] prefilled with the bias (or zeros); the products then accumulate onto it.
void fillChannelsFirst(float* out, const Geometry& g, int64_t planeSize, const Array* bias) {
    const float* b = bias ? bias->data<float>() : nullptr;
    parallelFor(g.n * g.o, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, planeSize)), [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            const float v = b ? b[r % g.o] : 0.0f;
            std::fill(out + r * planeSize, out + (r + 1) * planeSize, v);
        }
    });
}

// Gathers output positions [p0, p1) of one batch item and group into cols (rows (kh, kw, c) of
// p1 - p0 values each), rows [rowBegin, rowEnd) only.
void gatherColumns(const float* xg, const Geometry& g, int64_t p0, int64_t p1, float* colsData, int64_t rowBegin,
                   int64_t rowEnd) {
    const int64_t HW = g.h * g.w;
    const int64_t width = p1 - p0;
    for (int64_t row = rowBegin; row < rowEnd; ++row) {
        const int64_t c = row % g.cg;
        const int64_t kwi = (row / g.cg) % g.kw;
        const int64_t khi = row / (g.cg * g.kw);
        const float* plane = xg + c * HW;
        float* dst = colsData + row * width;
        int64_t p = p0;
        while (p < p1) {
            const int64_t oh = p / g.wo;
            const int64_t owBegin = p % g.wo;
            const int64_t owEnd = std::min(g.wo, owBegin + (p1 - p));
            const int64_t ih = oh * g.stride[0] + khi * g.dilation[0] - g.padding[0];
            float* d = dst + (p - p0);
            if (ih < 0 || ih >= g.h) {
                std::fill(d, d + (owEnd - owBegin), 0.0f);
            } else {
                const float* srcRow = plane + ih * g.w;
                const int64_t offset = kwi * g.dilation[1] - g.padding[1];
                if (g.stride[1] == 1) {
                    // Unit stride: one copied run between two zero-filled edges.
                    const int64_t lo = std::clamp<int64_t>(-offset, owBegin, owEnd);
                    const int64_t hi = std::clamp<int64_t>(g.w - offset, lo, owEnd);
                    std::fill(d, d + (lo - owBegin), 0.0f);
                    if (hi > lo) std::memcpy(d + (lo - owBegin), srcRow + lo + offset, sizeof(float) * static_cast<size_t>(hi - lo));
                    std::fill(d + (hi - owBegin), d + (owEnd - owBegin), 0.0f);
                } else {
                    for (int64_t ow = owBegin; ow < owEnd; ++ow) {
                        const int64_t iw = ow * g.stride[1] + offset;
                        d[ow - owBegin] = (iw >= 0 && iw < g.w) ? srcRow[iw] : 0.0f;
                    }
                }
            }
            p += owEnd - owBegin;
        }
    }
}

Array convChannelsFirst(const Array& xIn, const Array& wIn, Pair stride, Pair padding, Pair dilation, int64_t groups,
                        const Array* biasIn, const char* op) {
    const Array x = detail::toFloat32(xIn);
    const Array w = detail::toFloat32(wIn);
    const Array bias = biasIn ? detail::toFloat32(*biasIn) : Array();
    const Geometry g = geometry(x.shape(), false, w, stride, padding, dilation, {0, 0}, groups, false,
                                biasIn ? &bias : nullptr, op);
    Array out = Array::empty({g.n, g.o, g.ho, g.wo});
    float* po = out.mutableData<float>();
    const int64_t P = g.ho * g.wo;
    const int64_t HW = g.h * g.w;
    fillChannelsFirst(po, g, P, biasIn ? &bias : nullptr);
    const float* px = x.data<float>();
    const float* pw = w.data<float>();
    const int64_t R = g.kh * g.kw * g.cg;
    const bool pointwise = g.kh == 1 && g.kw == 1 && stride == Pair{1, 1} && padding == Pair{0, 0};
    // Many small items (a batch of sequences, such as every frequency row of a spectrogram
    // layer): one whole item per task, each a single-threaded product, instead of splitting every
    // small product across the workers one after the other.
    const int64_t items = g.n * g.groups;
    const bool perItem = items >= workerCount() && P < 8192;
    if (pointwise) {
        if (perItem) {
            parallelFor(items, 1, [&](int64_t begin, int64_t end) {
                for (int64_t it = begin; it < end; ++it) {
                    const int64_t n = it / g.groups;
                    const int64_t gi = it % g.groups;
                    detail::gemmSerial(false, false, g.og, P, g.cg, 1.0f, pw + gi * g.og * R, R,
                                       px + (n * g.c + gi * g.cg) * HW, HW, 1.0f, po + (n * g.o + gi * g.og) * P, P);
                }
            });
            return out;
        }
        for (int64_t n = 0; n < g.n; ++n) {
            for (int64_t gi = 0; gi < g.groups; ++gi) {
                detail::gemm(false, false, g.og, P, g.cg, 1.0f, pw + gi * g.og * R, R, px + (n * g.c + gi * g.cg) * HW, HW,
                             1.0f, po + (n * g.o + gi * g.og) * P, P);
            }
        }
        return out;
    }
    if (perItem && R * P <= (int64_t{1} << 22)) {
        parallelFor(items, 1, [&](int64_t begin, int64_t end) {
            detail::Scratch scratch(R * P);
            for (int64_t it = begin; it < end; ++it) {
                const int64_t n = it / g.groups;
                const int64_t gi = it % g.groups;
                gatherColumns(px + (n * g.c + gi * g.cg) * HW, g, 0, P, scratch.data(), 0, R);
                detail::gemmSerial(false, false, g.og, P, R, 1.0f, pw + gi * g.og * R, R, scratch.data(), P, 1.0f,
                                   po + (n * g.o + gi * g.og) * P, P);
            }
        });
        return out;
    }
    if (P >= 8192) {
        // Many output positions: each task gathers a tile small enough to stay in cache and
        // multiplies it at once, so gathering and multiplying overlap across the workers.
        const int64_t tile = std::clamp<int64_t>((int64_t{1} << 18) / std::max<int64_t>(1, R), 128, 2048);
        const int64_t tiles = (P + tile - 1) / tile;
        for (int64_t n = 0; n < g.n; ++n) {
            for (int64_t gi = 0; gi < g.groups; ++gi) {
                const float* xg = px + (n * g.c + gi * g.cg) * HW;
                parallelFor(tiles, 1, [&](int64_t begin, int64_t end) {
                    detail::Scratch scratch(R * tile);
                    for (int64_t t = begin; t < end; ++t) {
                        const int64_t p0 = t * tile;
                        const int64_t p1 = std::min(P, p0 + tile);
                        gatherColumns(xg, g, p0, p1, scratch.data(), 0, R);
                        detail::gemmSerial(false, false, g.og, p1 - p0, R, 1.0f, pw + gi * g.og * R, R, scratch.data(), p1 - p0,
                                           1.0f, po + (n * g.o + gi * g.og) * P + p0, P);
                    }
                });
            }
        }
        return out;
    }
    // Blocks of equal width, as few as the gather limit allows.
    const int64_t limit = R * P <= kWholeGatherFloats ? kWholeGatherFloats : kBlockFloats;
    const int64_t widest = std::max<int64_t>(1, std::min<int64_t>(P, limit / std::max<int64_t>(1, R)));
    const int64_t blocks = (P + widest - 1) / widest;
    const int64_t chunk = (P + blocks - 1) / blocks;
    detail::Scratch cols(R * chunk);
    for (int64_t n = 0; n < g.n; ++n) {
        for (int64_t gi = 0; gi < g.groups; ++gi) {
            const float* xg = px + (n * g.c + gi * g.cg) * HW;
            for (int64_t p0 = 0; p0 < P; p0 += chunk) {
                const int64_t p1 = std::min(P, p0 + chunk);
                const int64_t width = p1 - p0;
                parallelFor(R, 1, [&](int64_t begin, int64_t end) { gatherColumns(xg, g, p0, p1, cols.data(), begin, end); });
                detail::gemm(false, false, g.og, width, R, 1.0f, pw + gi * g.og * R, R, cols.data(), width, 1.0f,
                             po + (n * g.o + gi * g.og) * P + p0, P);
            }
        }
    }
    return out;
}

Array convChannelsLast(const Array& xIn, const Array& wIn, Pair stride, Pair padding, Pair dilation, int64_t groups,
                       const Array* biasIn, const char* op) {
    const Array x = detail::toFloat32(xIn);
    const Array w = detail::toFloat32(wIn);
    const Array bias = biasIn ? detail::toFloat32(*biasIn) : Array();
    const Geometry g = geometry(x.shape(), true, w, stride, padding, dilation, {0, 0}, groups, false,
                                biasIn ? &bias : nullptr, op);
    Array out = Array::empty({g.n, g.ho, g.wo, g.o});
    float* po = out.mutableData<float>();
    const int64_t P = g.ho * g.wo;
    {
        const float* b = biasIn ? bias.data<float>() : nullptr;
        parallelFor(g.n * P, 256, [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r) {
                if (b) std::memcpy(po + r * g.o, b, sizeof(float) * static_cast<size_t>(g.o));
                else std::fill(po + r * g.o, po + (r + 1) * g.o, 0.0f);
            }
        });
    }
    const float* px = x.data<float>();
    const float* pw = w.data<float>();
    const int64_t R = g.kh * g.kw * g.cg;
    const bool pointwise = g.kh == 1 && g.kw == 1 && stride == Pair{1, 1} && padding == Pair{0, 0};
    if (pointwise && g.groups == 1) {
        detail::gemm(false, true, g.n * P, g.o, g.c, 1.0f, px, g.c, pw, R, 1.0f, po, g.o);
        return out;
    }
    const int64_t chunk = std::max<int64_t>(1, std::min<int64_t>(P, kBlockFloats / std::max<int64_t>(1, R)));
    detail::Scratch cols(R * chunk);
    for (int64_t n = 0; n < g.n; ++n) {
        const float* xn = px + n * g.h * g.w * g.c;
        for (int64_t gi = 0; gi < g.groups; ++gi) {
            for (int64_t p0 = 0; p0 < P; p0 += chunk) {
                const int64_t p1 = std::min(P, p0 + chunk);
                // Row p of the block: the receptive field of output position p, in (kh, kw, c) order.
                parallelFor(p1 - p0, 16, [&](int64_t begin, int64_t end) {
                    for (int64_t i = begin; i < end; ++i) {
                        const int64_t p = p0 + i;
                        const int64_t oh = p / g.wo;
                        const int64_t ow = p % g.wo;
                        float* dst = cols.data() + i * R;
                        for (int64_t khi = 0; khi < g.kh; ++khi) {
                            const int64_t ih = oh * g.stride[0] + khi * g.dilation[0] - g.padding[0];
                            for (int64_t kwi = 0; kwi < g.kw; ++kwi) {
                                const int64_t iw = ow * g.stride[1] + kwi * g.dilation[1] - g.padding[1];
                                float* d = dst + (khi * g.kw + kwi) * g.cg;
                                if (ih < 0 || ih >= g.h || iw < 0 || iw >= g.w) {
                                    std::fill(d, d + g.cg, 0.0f);
                                } else {
                                    std::memcpy(d, xn + (ih * g.w + iw) * g.c + gi * g.cg, sizeof(float) * static_cast<size_t>(g.cg));
                                }
                            }
                        }
                    }
                });
                detail::gemm(false, true, p1 - p0, g.og, R, 1.0f, cols.data(), R, pw + gi * g.og * R, R, 1.0f,
                             po + (n * P + p0) * g.o + gi * g.og, g.o);
            }
        }
    }
    return out;
}

// Floor division for a possibly negative numerator and a positive divisor.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// A transposed convolution along one axis only (the other untouched, one group, no dilation):
// each task owns a run of output positions along that axis, multiplies just the inputs that
// reach them and adds the products into its own part of the output. Nothing is shared, so the
// products stay in the task's cache instead of passing through memory once per block.
//   x [N, C, L * S] -> out [N, O, Lout * S]; out[o, lo, s] += w[o, k, c] x[c, li, s] at lo = li * stride + k - pad.
// Returns false, having done nothing, when the axis is too short to give every worker runs that
// are long against the kernel's reach (the runs' edges are multiplied twice).
bool transposeAlongOneAxis(const float* px, const float* pw, const float* bias, float* po, int64_t N, int64_t C,
                           int64_t O, int64_t L, int64_t S, int64_t K, int64_t stride, int64_t pad, int64_t Lout) {
    const int64_t rows = O * K;
    const int64_t perInput = rows * S;  // products of one input position
    const int64_t workers = workerCount();
    const int64_t reach = (K - 1) / stride + 1;  // inputs beyond the tile's own that reach into it
    const int64_t byCache = std::max<int64_t>(1, (int64_t{1} << 18) / std::max<int64_t>(1, perInput));
    const int64_t byWorkers = std::max<int64_t>(1, (N * L + 4 * workers - 1) / (4 * workers));
    const int64_t tileInputs = std::max(4 * reach, std::min(byCache, byWorkers));
    const int64_t tileOut = tileInputs * stride;
    const int64_t tiles = (Lout + tileOut - 1) / tileOut;
    if (N * tiles < 2 * workers) return false;
    parallelFor(N * tiles, 1, [&](int64_t begin, int64_t end) {
        detail::Scratch z(perInput * (tileInputs + reach + 1));
        for (int64_t task = begin; task < end; ++task) {
            const int64_t n = task / tiles;
            const int64_t lo0 = (task % tiles) * tileOut;
            const int64_t lo1 = std::min(Lout, lo0 + tileOut);
            float* outN = po + n * O * Lout * S;
            for (int64_t o = 0; o < O; ++o) {
                std::fill(outN + (o * Lout + lo0) * S, outN + (o * Lout + lo1) * S, bias ? bias[o] : 0.0f);
            }
            const int64_t first = std::max<int64_t>(0, floorDiv(lo0 + pad - (K - 1) + stride - 1, stride));
            const int64_t last = std::min<int64_t>(L - 1, floorDiv(lo1 - 1 + pad, stride));
            if (first > last) continue;
            const int64_t count = last - first + 1;
            // z[(o, k), (li - first) * S + s] = sum_c w[o, k, c] x[c, li, s]: no kernel flip.
            detail::gemmSerial(false, false, rows, count * S, C, 1.0f, pw, C, px + n * C * L * S + first * S, L * S, 0.0f,
                               z.data(), count * S);
            for (int64_t o = 0; o < O; ++o) {
                float* plane = outN + o * Lout * S;
                for (int64_t k = 0; k < K; ++k) {
                    const float* zr = z.data() + (o * K + k) * count * S;
                    // Inputs whose output lo = li * stride + k - pad lies in [lo0, lo1).
                    const int64_t liBegin = std::max(first, floorDiv(lo0 + pad - k + stride - 1, stride));
                    const int64_t liEnd = std::min(last + 1, floorDiv(lo1 - 1 + pad - k, stride) + 1);
                    for (int64_t li = liBegin; li < liEnd; ++li) {
                        float* dst = plane + (li * stride + k - pad) * S;
                        const float* src = zr + (li - first) * S;
                        for (int64_t sIndex = 0; sIndex < S; ++sIndex) dst[sIndex] += src[sIndex];
                    }
                }
            }
        }
    });
    return true;
}

Array convTransposeChannelsFirst(const Array& xIn, const Array& wIn, Pair stride, Pair padding, Pair dilation,
                                 Pair outputPadding, int64_t groups, const Array* biasIn, const char* op) {
    const Array x = detail::toFloat32(xIn);
    const Array w = detail::toFloat32(wIn);
    const Array bias = biasIn ? detail::toFloat32(*biasIn) : Array();
    const Geometry g = geometry(x.shape(), false, w, stride, padding, dilation, outputPadding, groups, true,
                                biasIn ? &bias : nullptr, op);
    Array out = Array::empty({g.n, g.o, g.ho, g.wo});
    float* po = out.mutableData<float>();
    const int64_t P = g.ho * g.wo;
    const int64_t HW = g.h * g.w;
    const float* px = x.data<float>();
    const float* pw = w.data<float>();
    if (g.groups == 1 && dilation == Pair{1, 1}) {
        const float* pb = biasIn ? bias.data<float>() : nullptr;
        if (g.kw == 1 && stride[1] == 1 && padding[1] == 0 && outputPadding[1] == 0 &&
            transposeAlongOneAxis(px, pw, pb, po, g.n, g.c, g.o, g.h, g.w, g.kh, stride[0], padding[0], g.ho)) {
            return out;
        }
        if (g.h == 1 && g.kh == 1 && stride[0] == 1 && padding[0] == 0 && outputPadding[0] == 0 &&
            transposeAlongOneAxis(px, pw, pb, po, g.n, g.c, g.o, g.w, 1, g.kw, stride[1], padding[1], g.wo)) {
            return out;
        }
    }
    fillChannelsFirst(po, g, P, biasIn ? &bias : nullptr);
    const int64_t taps = g.kh * g.kw;
    const int64_t rows = g.og * taps;  // rows (o, kh, kw) of one group's weights
    const int64_t chunk = std::max<int64_t>(1, std::min<int64_t>(HW, kBlockFloats / std::max<int64_t>(1, rows)));
    detail::Scratch z(rows * chunk);
    for (int64_t n = 0; n < g.n; ++n) {
        for (int64_t gi = 0; gi < g.groups; ++gi) {
            const float* xg = px + (n * g.c + gi * g.cg) * HW;
            for (int64_t q0 = 0; q0 < HW; q0 += chunk) {
                const int64_t q1 = std::min(HW, q0 + chunk);
                const int64_t width = q1 - q0;
                // z[(o, kh, kw), q] = sum_c w[o, kh, kw, c] x[c, q]: no kernel flip.
                detail::gemm(false, false, rows, width, g.cg, 1.0f, pw + gi * rows * g.cg, g.cg, xg + q0, HW, 0.0f,
                             z.data(), width);
                // Scatter-add; each output channel owns its plane, so channels run in parallel.
                parallelFor(g.og, 1, [&](int64_t begin, int64_t end) {
                    for (int64_t ol = begin; ol < end; ++ol) {
                        float* plane = po + (n * g.o + gi * g.og + ol) * P;
                        for (int64_t t = 0; t < taps; ++t) {
                            const int64_t khi = t / g.kw;
                            const int64_t kwi = t % g.kw;
                            const float* zr = z.data() + (ol * taps + t) * width;
                            // Walk the block row by row of the input, so no division per element.
                            int64_t q = q0;
                            while (q < q1) {
                                const int64_t ih = q / g.w;
                                const int64_t iwBegin = q % g.w;
                                const int64_t iwEnd = std::min(g.w, iwBegin + (q1 - q));
                                const int64_t oh = ih * g.stride[0] + khi * g.dilation[0] - g.padding[0];
                                if (oh >= 0 && oh < g.ho) {
                                    float* outRow = plane + oh * g.wo;
                                    const float* zRow = zr + (q - q0) - iwBegin;
                                    const int64_t shift = kwi * g.dilation[1] - g.padding[1];
                                    // Output column iw * stride + shift must lie in [0, wo).
                                    int64_t lo = iwBegin;
                                    if (shift < 0) lo = std::max(lo, (-shift + g.stride[1] - 1) / g.stride[1]);
                                    int64_t hi = iwEnd;
                                    if (g.wo - shift <= 0) hi = lo;
                                    else hi = std::min(hi, (g.wo - shift + g.stride[1] - 1) / g.stride[1]);
                                    for (int64_t iw = lo; iw < hi; ++iw) outRow[iw * g.stride[1] + shift] += zRow[iw];
                                }
                                q += iwEnd - iwBegin;
                            }
                        }
                    }
                });
            }
        }
    }
    return out;
}

Array toNCHW(const Array& x) { return transpose(x, {0, 3, 1, 2}); }
Array toNHWC(const Array& x) { return transpose(x, {0, 2, 3, 1}); }

void check3(const Array& x, const Array& w, const char* op) {
    if (x.ndim() != 3 || w.ndim() != 3) {
        throw ArrayError(std::string(op) + ": expected a 3-axis input and weight, got " + shapeText(x.shape()) + " and " +
                         shapeText(w.shape()));
    }
}

Array weight1d(const Array& w) { return w.reshaped({w.shape()[0], 1, w.shape()[1], w.shape()[2]}); }

}  // namespace

Array conv1d(const Array& x, const Array& w, int64_t stride, int64_t padding, int64_t dilation, int64_t groups,
             const Array* bias) {
    check3(x, w, "conv1d");
    const Array y = convChannelsLast(x.reshaped({x.shape()[0], 1, x.shape()[1], x.shape()[2]}), weight1d(w), {1, stride},
                                     {0, padding}, {1, dilation}, groups, bias, "conv1d");
    return y.reshaped({y.shape()[0], y.shape()[2], y.shape()[3]});
}

Array conv2d(const Array& x, const Array& w, Pair stride, Pair padding, Pair dilation, int64_t groups, const Array* bias) {
    return convChannelsLast(x, w, stride, padding, dilation, groups, bias, "conv2d");
}

Array conv1dNCL(const Array& x, const Array& w, int64_t stride, int64_t padding, int64_t dilation, int64_t groups,
                const Array* bias) {
    check3(x, w, "conv1dNCL");
    const Array y = convChannelsFirst(x.reshaped({x.shape()[0], x.shape()[1], 1, x.shape()[2]}), weight1d(w), {1, stride},
                                      {0, padding}, {1, dilation}, groups, bias, "conv1dNCL");
    return y.reshaped({y.shape()[0], y.shape()[1], y.shape()[3]});
}

Array conv2dNCHW(const Array& x, const Array& w, Pair stride, Pair padding, Pair dilation, int64_t groups,
                 const Array* bias) {
    return convChannelsFirst(x, w, stride, padding, dilation, groups, bias, "conv2dNCHW");
}

Array convTranspose1dNCL(const Array& x, const Array& w, int64_t stride, int64_t padding, int64_t dilation,
                         int64_t outputPadding, int64_t groups, const Array* bias) {
    check3(x, w, "convTranspose1dNCL");
    const Array y = convTransposeChannelsFirst(x.reshaped({x.shape()[0], x.shape()[1], 1, x.shape()[2]}), weight1d(w),
                                               {1, stride}, {0, padding}, {1, dilation}, {0, outputPadding}, groups, bias,
                                               "convTranspose1dNCL");
    return y.reshaped({y.shape()[0], y.shape()[1], y.shape()[3]});
}

Array convTranspose2dNCHW(const Array& x, const Array& w, Pair stride, Pair padding, Pair dilation, Pair outputPadding,
                          int64_t groups, const Array* bias) {
    return convTransposeChannelsFirst(x, w, stride, padding, dilation, outputPadding, groups, bias, "convTranspose2dNCHW");
}

Array convTranspose1d(const Array& x, const Array& w, int64_t stride, int64_t padding, int64_t dilation,
                      int64_t outputPadding, int64_t groups, const Array* bias) {
    check3(x, w, "convTranspose1d");
    const Array y = convTranspose1dNCL(transpose(x, {0, 2, 1}), w, stride, padding, dilation, outputPadding, groups, bias);
    return transpose(y, {0, 2, 1});
}

Array convTranspose2d(const Array& x, const Array& w, Pair stride, Pair padding, Pair dilation, Pair outputPadding,
                      int64_t groups, const Array* bias) {
    if (x.ndim() != 4) throw ArrayError("convTranspose2d: expected a 4-axis input, got " + shapeText(x.shape()));
    return toNHWC(convTranspose2dNCHW(toNCHW(x), w, stride, padding, dilation, outputPadding, groups, bias));
}

}  // namespace ostinel::array
