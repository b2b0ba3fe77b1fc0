// The residual dilated-convolution branch in one kernel (see FusedKernels.h).
//
// Done as separate ops, each block writes and rereads tensors of twice the input's size (the 1x1
// projection back to 2C channels, its normalisation, the gate, the scale, the sum), and the
// frequency layers add two transposes around it: memory traffic, not arithmetic. Here the
// projection is never stored whole. With many items (the frequency rows), one task runs the
// whole branch for an item in a few cache-sized buffers. With few long items (the time layers),
// the items are cut into tiles and every pass over a tile recomputes the projection from the
// narrow hidden signal, which costs less than storing and rereading it: K is the hidden width.

#include "array/FusedKernels.h"

#include "array/Internal.h"
#include "array/Parallel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ostinel::array {

namespace {

constexpr int64_t kMaxTile = 512;  // positions per task when items are cut into tiles
constexpr int64_t kMinTile = 64;

// Tiles short enough to give every worker a few tasks, long enough to keep the products efficient.
int64_t tileLength(int64_t items, int64_t length) {
    const int64_t wanted = (items * length + 3 * workerCount() - 1) / (3 * workerCount());
    return std::clamp<int64_t>((wanted + kMinTile - 1) / kMinTile * kMinTile, kMinTile, kMaxTile);
}

struct BlockView {
    const float* w1;   // [H, K * C]
    const float* b1;   // [H]
    const float* n1w;  // [H]
    const float* n1b;  // [H]
    const float* w2;   // [2C, H]
    const float* b2;   // [2C]
    const float* n2w;  // [2C]
    const float* n2b;  // [2C]
    const float* scale;  // [C]
    int64_t hidden, kernel, dilation;
    float eps;
};

// The item layout: channel row c of item i starts at itemOffset(i) + c * channelStride.
struct ItemLayout {
    int64_t items, channels, length;
    int64_t innerItems;     // items per batch entry (F for [B, C, F, T], 1 for [B, C, T])
    int64_t channelStride;  // innerItems * length
    int64_t offset(int64_t item) const {
        return (item / innerItems) * channels * channelStride + (item % innerItems) * length;
    }
};

// cols[(tap, c), p - p0] = in[c, p + tap * dilation - pad], zero outside [0, length).
void gatherTile(const float* in, int64_t inStride, int64_t channels, int64_t length, const BlockView& b, int64_t p0,
                int64_t p1, float* cols) {
    const int64_t width = p1 - p0;
    const int64_t pad = b.dilation * (b.kernel / 2);
    for (int64_t tap = 0; tap < b.kernel; ++tap) {
        const int64_t shift = tap * b.dilation - pad;
        const int64_t lo = std::clamp<int64_t>(-shift, p0, p1);
        const int64_t hi = std::clamp<int64_t>(length - shift, lo, p1);
        for (int64_t c = 0; c < channels; ++c) {
            float* d = cols + (tap * channels + c) * width;
            const float* src = in + c * inStride;
            std::fill(d, d + (lo - p0), 0.0f);
            std::copy(src + lo + shift, src + hi + shift, d + (lo - p0));
            std::fill(d + (hi - p0), d + width, 0.0f);
        }
    }
}

void fillBias(float* out, const float* bias, int64_t rows, int64_t width) {
    for (int64_t r = 0; r < rows; ++r) std::fill(out + r * width, out + (r + 1) * width, bias[r]);
}

// hidden [H, width] = W1 * cols + b1 for positions [p0, p1) of one item.
void hiddenTile(const float* in, int64_t inStride, int64_t channels, int64_t length, const BlockView& b, int64_t p0,
                int64_t p1, float* cols, float* hidden, int64_t hiddenStride) {
    const int64_t width = p1 - p0;
    gatherTile(in, inStride, channels, length, b, p0, p1, cols);
    for (int64_t r = 0; r < b.hidden; ++r) std::fill(hidden + r * hiddenStride, hidden + r * hiddenStride + width, b.b1[r]);
    detail::gemmSerial(false, false, b.hidden, width, b.kernel * channels, 1.0f, b.w1, b.kernel * channels, cols, width,
                       1.0f, hidden, hiddenStride);
}

// projected [2C, width] = W2 * hidden + b2.
void projectTile(const float* hidden, int64_t hiddenStride, int64_t channels, int64_t width, const BlockView& b,
                 float* projected) {
    fillBias(projected, b.b2, 2 * channels, width);
    detail::gemmSerial(false, false, 2 * channels, width, b.hidden, 1.0f, b.w2, b.hidden, hidden, hiddenStride, 1.0f,
                       projected, width);
}

double rowsSum(const float* x, int64_t rows, int64_t width, int64_t stride) {
    double total = 0.0;
    for (int64_t r = 0; r < rows; ++r) total += detail::sumOf(x + r * stride, width);
    return total;
}

double rowsDeviations(const float* x, int64_t rows, int64_t width, int64_t stride, double centre) {
    double total = 0.0;
    for (int64_t r = 0; r < rows; ++r) total += detail::squaredDeviationsOf(x + r * stride, width, centre);
    return total;
}

void geluRows(float* hidden, int64_t stride, int64_t width, const BlockView& b, float mean, float invStd) {
    for (int64_t r = 0; r < b.hidden; ++r) {
        float* row = hidden + r * stride;
        detail::geluAffineRow(row, row, width, mean, invStd, b.n1w[r], b.n1b[r]);
    }
}

// out[c, p] = in[c, p] + scale[c] * glu(affine(projected))[c, p] for one tile.
void gateAndAdd(const float* projected, int64_t channels, int64_t width, const BlockView& b, float mean, float invStd,
                const float* in, int64_t inStride, float* out, int64_t outStride, float* gate) {
    for (int64_t c = 0; c < channels; ++c) {
        const float coefA[4] = {mean, invStd, b.n2w[c], b.n2b[c]};
        const float coefG[4] = {mean, invStd, b.n2w[c + channels], b.n2b[c + channels]};
        detail::gluAffineRow(projected + c * width, projected + (c + channels) * width, gate, width, coefA, coefG);
        const float s = b.scale[c];
        const float* src = in + c * inStride;
        float* dst = out + c * outStride;
        for (int64_t p = 0; p < width; ++p) dst[p] = src[p] + gate[p] * s;
    }
}

float inverseStd(double deviations, double count, float eps) {
    return 1.0f / std::sqrt(static_cast<float>(deviations / count) + eps);
}

// Working buffers for whole items, one set per task.
struct ItemBuffers {
    ItemBuffers(const ItemLayout& l, const std::vector<BlockView>& blocks)
        : current(l.channels * l.length),
          cols(widest(blocks, true) * l.channels * l.length),
          hidden(widest(blocks, false) * l.length),
          projected(2 * l.channels * l.length),
          gate(l.length) {}
    static int64_t widest(const std::vector<BlockView>& blocks, bool kernel) {
        int64_t most = 1;
        for (const BlockView& b : blocks) most = std::max(most, kernel ? b.kernel : b.hidden);
        return most;
    }
    detail::Scratch current, cols, hidden, projected, gate;
};

// The whole branch for one item, on the calling thread.
void branchForItem(const float* in, float* out, const ItemLayout& l, const std::vector<BlockView>& blocks,
                   ItemBuffers& buffers) {
    const int64_t C = l.channels, T = l.length;
    float* current = buffers.current.data();
    float* hidden = buffers.hidden.data();
    float* projected = buffers.projected.data();
    for (int64_t c = 0; c < C; ++c) std::copy(in + c * l.channelStride, in + c * l.channelStride + T, current + c * T);
    for (const BlockView& b : blocks) {
        hiddenTile(current, T, C, T, b, 0, T, buffers.cols.data(), hidden, T);
        const double n1 = static_cast<double>(b.hidden * T);
        const double mean1 = rowsSum(hidden, b.hidden, T, T) / n1;
        const float inv1 = inverseStd(rowsDeviations(hidden, b.hidden, T, T, mean1), n1, b.eps);
        geluRows(hidden, T, T, b, static_cast<float>(mean1), inv1);
        projectTile(hidden, T, C, T, b, projected);
        const double n2 = static_cast<double>(2 * C * T);
        const double mean2 = rowsSum(projected, 2 * C, T, T) / n2;
        const float inv2 = inverseStd(rowsDeviations(projected, 2 * C, T, T, mean2), n2, b.eps);
        gateAndAdd(projected, C, T, b, static_cast<float>(mean2), inv2, current, T, current, T, buffers.gate.data());
    }
    for (int64_t c = 0; c < C; ++c) std::copy(current + c * T, current + (c + 1) * T, out + c * l.channelStride);
}

// One block over few long items, tile by tile, with every pass split across the workers. `in`
// may be `out`: the only pass that reads neighbouring positions (the dilated convolution) is
// over before the first write.
void blockTiled(const float* in, float* out, const ItemLayout& l, const BlockView& b) {
    const int64_t C = l.channels, T = l.length;
    const int64_t kTile = tileLength(l.items, T);
    const int64_t tiles = (T + kTile - 1) / kTile;
    const int64_t tasks = l.items * tiles;
    const auto tileOf = [&](int64_t task, int64_t& item, int64_t& p0, int64_t& p1) {
        item = task / tiles;
        p0 = (task % tiles) * kTile;
        p1 = std::min(T, p0 + kTile);
    };
    detail::Scratch hiddenAll(l.items * b.hidden * T);
    std::vector<double> partial(static_cast<size_t>(tasks));
    std::vector<double> mean(static_cast<size_t>(l.items)), reduced(static_cast<size_t>(l.items));
    std::vector<float> invStd(static_cast<size_t>(l.items));
    const auto reduce = [&] {
        for (int64_t i = 0; i < l.items; ++i) {
            double total = 0.0;
            for (int64_t t = 0; t < tiles; ++t) total += partial[static_cast<size_t>(i * tiles + t)];
            reduced[static_cast<size_t>(i)] = total;
        }
    };
    float* hid = hiddenAll.data();
    // The hidden signal and its sums.
    parallelFor(tasks, 1, [&](int64_t begin, int64_t end) {
        detail::Scratch cols(b.kernel * C * kTile);
        for (int64_t task = begin; task < end; ++task) {
            int64_t i, p0, p1;
            tileOf(task, i, p0, p1);
            float* h = hid + i * b.hidden * T + p0;
            hiddenTile(in + l.offset(i), l.channelStride, C, T, b, p0, p1, cols.data(), h, T);
            partial[static_cast<size_t>(task)] = rowsSum(h, b.hidden, p1 - p0, T);
        }
    });
    reduce();
    const double n1 = static_cast<double>(b.hidden * T);
    for (int64_t i = 0; i < l.items; ++i) mean[static_cast<size_t>(i)] = reduced[static_cast<size_t>(i)] / n1;
    parallelFor(tasks, 1, [&](int64_t begin, int64_t end) {
        for (int64_t task = begin; task < end; ++task) {
            int64_t i, p0, p1;
            tileOf(task, i, p0, p1);
            partial[static_cast<size_t>(task)] =
                rowsDeviations(hid + i * b.hidden * T + p0, b.hidden, p1 - p0, T, mean[static_cast<size_t>(i)]);
        }
    });
    reduce();
    for (int64_t i = 0; i < l.items; ++i) invStd[static_cast<size_t>(i)] = inverseStd(reduced[static_cast<size_t>(i)], n1, b.eps);
    parallelFor(tasks, 1, [&](int64_t begin, int64_t end) {
        for (int64_t task = begin; task < end; ++task) {
            int64_t i, p0, p1;
            tileOf(task, i, p0, p1);
            geluRows(hid + i * b.hidden * T + p0, T, p1 - p0, b, static_cast<float>(mean[static_cast<size_t>(i)]),
                     invStd[static_cast<size_t>(i)]);
        }
    });
    // The projection, computed again in each pass rather than stored.
    const double n2 = static_cast<double>(2 * C * T);
    const auto projectPass = [&](int pass) {
        parallelFor(tasks, 1, [&](int64_t begin, int64_t end) {
            detail::Scratch projected(2 * C * kTile), gate(kTile);
            for (int64_t task = begin; task < end; ++task) {
                int64_t i, p0, p1;
                tileOf(task, i, p0, p1);
                const int64_t width = p1 - p0;
                projectTile(hid + i * b.hidden * T + p0, T, C, width, b, projected.data());
                const size_t item = static_cast<size_t>(i);
                if (pass == 0) {
                    partial[static_cast<size_t>(task)] = rowsSum(projected.data(), 2 * C, width, width);
                } else if (pass == 1) {
                    partial[static_cast<size_t>(task)] = rowsDeviations(projected.data(), 2 * C, width, width, mean[item]);
                } else {
                    gateAndAdd(projected.data(), C, width, b, static_cast<float>(mean[item]), invStd[item],
                               in + l.offset(i) + p0, l.channelStride, out + l.offset(i) + p0, l.channelStride,
                               gate.data());
                }
            }
        });
    };
    projectPass(0);
    reduce();
    for (int64_t i = 0; i < l.items; ++i) mean[static_cast<size_t>(i)] = reduced[static_cast<size_t>(i)] / n2;
    projectPass(1);
    reduce();
    for (int64_t i = 0; i < l.items; ++i) invStd[static_cast<size_t>(i)] = inverseStd(reduced[static_cast<size_t>(i)], n2, b.eps);
    projectPass(2);
}

}  // namespace

Array fusedDConv(const Array& xIn, const std::vector<DConvBlockWeights>& blocks) {
    const Array x = detail::toFloat32(xIn);
    if (x.ndim() != 3 && x.ndim() != 4) {
        throw ArrayError("fusedDConv: expected [B, C, T] or [B, C, F, T], got " + shapeText(x.shape()));
    }
    ItemLayout l{};
    l.channels = x.shape()[1];
    l.length = x.shape().back();
    l.innerItems = x.ndim() == 4 ? x.shape()[2] : 1;
    l.items = x.shape()[0] * l.innerItems;
    l.channelStride = l.innerItems * l.length;
    const int64_t C = l.channels;
    std::vector<Array> held;  // float32 copies of any other parameter type, alive for the call
    const auto floats = [&](const Array& a, int64_t count, const char* what) {
        if (a.size() != count) {
            throw ArrayError(std::string("fusedDConv: ") + what + " " + shapeText(a.shape()) + " for " +
                             std::to_string(C) + " channels");
        }
        held.push_back(detail::toFloat32(a));
        return held.back().data<float>();
    };
    std::vector<BlockView> views;
    for (const DConvBlockWeights& w : blocks) {
        if (w.convWeight.ndim() != 3 || w.convWeight.shape()[2] != C || w.convWeight.shape()[1] % 2 == 0 ||
            w.dilation < 1) {
            throw ArrayError("fusedDConv: convolution weight " + shapeText(w.convWeight.shape()) + " with dilation " +
                             std::to_string(w.dilation) + " for " + std::to_string(C) + " channels");
        }
        BlockView v{};
        v.hidden = w.convWeight.shape()[0];
        v.kernel = w.convWeight.shape()[1];
        v.dilation = w.dilation;
        v.eps = w.eps;
        v.w1 = floats(w.convWeight, v.hidden * v.kernel * C, "convolution weight");
        v.b1 = floats(w.convBias, v.hidden, "convolution bias");
        v.n1w = floats(w.norm1Weight, v.hidden, "first norm weight");
        v.n1b = floats(w.norm1Bias, v.hidden, "first norm bias");
        v.w2 = floats(w.projectionWeight, 2 * C * v.hidden, "projection weight");
        v.b2 = floats(w.projectionBias, 2 * C, "projection bias");
        v.n2w = floats(w.norm2Weight, 2 * C, "second norm weight");
        v.n2b = floats(w.norm2Bias, 2 * C, "second norm bias");
        v.scale = floats(w.scale, C, "scale");
        views.push_back(v);
    }
    if (views.empty() || x.size() == 0) return x;
    Array out = Array::empty(x.shape());
    const float* px = x.data<float>();
    float* po = out.mutableData<float>();
    if (l.items >= workerCount()) {
        parallelFor(l.items, 1, [&](int64_t begin, int64_t end) {
            ItemBuffers buffers(l, views);
            for (int64_t i = begin; i < end; ++i) branchForItem(px + l.offset(i), po + l.offset(i), l, views, buffers);
        });
        return out;
    }
    for (size_t k = 0; k < views.size(); ++k) blockTiled(k == 0 ? px : po, po, l, views[k]);
    return out;
}

}  // namespace ostinel::array
