/*
 * Implements the network layers (dense, embedding, layer and group normalisation, LSTM, multi-head
 * and scaled dot-product attention, and 1-D and 2-D convolutions and transposed convolutions) on
 * top of the array kernels. Each module keeps its parameters as Arrays, reports them by name
 * through visit, and runs forward by calling array functions or the local helpers. New parameters
 * come from initUniform, seeded from one process-wide atomic counter, so the order in which layers
 * are built decides their weights. Both attention entry points go through attentionHeads, which
 * reads heads as strided column blocks. MultiHeadAttention caches the Q/K/V weights stacked under
 * a mutex, so one product projects all of them when the inputs share a buffer.
 */
#include "array/Layers.h"

#include "array/Internal.h"
#include "array/Parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace ostinel::nn {

using namespace ostinel::array;

namespace {

// x [..., in] times weight [out, in] transposed, plus bias (out values, or none): [..., out].
Array affineProduct(const Array& x, const Array& weight, const float* bias) {
    // The input width comes from the weight, not from x; Linear::forward has already checked that
    // x's last axis matches it.
    const int64_t in = weight.shape()[1];
    const int64_t outDims = weight.shape()[0];
    Shape shape = x.shape();
    // The output keeps x's shape with the last axis replaced, e.g. x [2, 5, 8] with weight [16, 8]
    // gives [2, 5, 16].
    shape.back() = outDims;
    Array y = Array::empty(shape);
    // Every row of x is one product row; the max guards the division when in is 0.
    const int64_t rows = x.size() / std::max<int64_t>(1, in);
    float* po = y.mutableData<float>();
    // The bias is copied into each output row first so that the product, run with beta 1, adds
    // onto it; without a bias beta is 0, so the uninitialised contents of the empty array are
    // never read.
    if (bias) {
        // Tens of megabytes for a long sequence: on one thread the fill would cost as much as a
        // good part of the product.
        parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, outDims)), [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r) std::memcpy(po + r * outDims, bias, sizeof(float) * static_cast<size_t>(outDims));
        });
    }
    // transB because the weight is stored [out, in]; the result is x W^T, with the bias added in
    // through beta.
    detail::gemm(false, true, rows, outDims, in, 1.0f, x.data<float>(), in, weight.data<float>(), in, bias ? 1.0f : 0.0f,
                 po, outDims);
    return y;
}

// Fresh weights: uniform in +-1/sqrt(fanIn), from a process-wide seed sequence so that two runs
// build identical untrained layers.
uint64_t nextSeed() {
    // fetch_add is atomic, so layers built on several threads still get distinct seeds, but which
    // layer gets which seed then depends on their order.
    static std::atomic<uint64_t> counter{0x5eed0000};
    return counter.fetch_add(1);
}

Array initUniform(const Shape& shape, int64_t fanIn) {
    // fanIn 64 gives a bound of 0.125; a fanIn of 0 is treated as 1, giving a bound of 1.
    const float bound = 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(1, fanIn)));
    return randomUniform(shape, -bound, bound, nextSeed());
}

void requirePositive(int64_t v, const char* what) {
    // Used before any division or modulo by the value, so a zero count fails with this message
    // instead of dividing by zero.
    if (v < 1) throw ArrayError(std::string(what) + " must be at least 1");
}

}  // namespace

// ---- Linear ---------------------------------------------------------------------------------

Linear::Linear(int64_t inputDims, int64_t outputDims, bool hasBias)
    : weight(initUniform({outputDims, inputDims}, inputDims)), inputDims_(inputDims), outputDims_(outputDims) {
    // The bias uses the same fan-in bound as the weight.
    if (hasBias) bias = initUniform({outputDims}, inputDims);
}

void Linear::visit(ModuleVisitor& v) {
    // Once quantized, the name "weight" refers to the packed data, and "scales" and "biases" are
    // added; the float weight has been released and is not reported.
    if (quantized_) {
        v.parameter("weight", quantized_->packed);
        v.parameter("scales", quantized_->scales);
        v.parameter("biases", quantized_->biases);
    } else {
        v.parameter("weight", weight);
    }
    if (bias) v.parameter("bias", *bias);
}

Array Linear::forward(const Array& xIn) const {
    // Shares the input when it is already float32, otherwise converts it.
    const Array x = detail::toFloat32(xIn);
    // A scalar input has no last axis to match and is rejected here.
    if (x.ndim() == 0 || x.shape().back() != inputDims_) {
        throw ArrayError("Linear: input " + shapeText(x.shape()) + " for " + std::to_string(inputDims_) + " inputs");
    }
    if (!quantized_) return affineProduct(x, weight, bias ? bias->data<float>() : nullptr);
    // The quantized product has no bias of its own, so the bias is added afterwards by a broadcast
    // add.
    Array y = quantizedMatmul(x, *quantized_);
    if (bias) y = add(y, *bias);
    return y;
}

void Linear::quantize(int64_t groupSize, int bits) {
    // A second call does nothing, so quantizing twice never quantizes the packed data again.
    if (quantized_) return;
    quantized_ = array::quantize(weight, groupSize, bits);
    // Releases the float weight; from here on forward and visit use only quantized_.
    weight = Array();
}

// Collects root itself if it is a Linear, plus every entry of root.modules() that is a Linear;
// other module types are skipped.
int64_t quantize(Module& root, int64_t groupSize, int bits) {
    if (bits != 4 && bits != 8) throw ArrayError("quantize: bits must be 4 or 8, not " + std::to_string(bits));
    std::vector<Linear*> layers;
    if (auto* self = dynamic_cast<Linear*>(&root)) layers.push_back(self);
    for (auto& [key, m] : root.modules()) {
        if (auto* linear = dynamic_cast<Linear*>(m)) layers.push_back(linear);
    }
    // Validate every layer first so that a bad group size changes nothing.
    for (Linear* l : layers) {
        if (l->isQuantized()) continue;
        // Each group must divide the inputs and each row must pack into whole 32-bit words: 100
        // inputs at 4 bits give 400 bits, which is not a multiple of 32, so the call is rejected;
        // 256 inputs with group size 64 pass.
        if (groupSize < 1 || l->inputDims() % groupSize != 0 || (l->inputDims() * bits) % 32 != 0) {
            throw ArrayError("quantize: group size " + std::to_string(groupSize) + " does not fit a layer with " +
                             std::to_string(l->inputDims()) + " inputs");
        }
    }
    // The return value counts only the layers newly quantized by this call; layers that were
    // already quantized are left out.
    int64_t count = 0;
    for (Linear* l : layers) {
        if (l->isQuantized()) continue;
        l->quantize(groupSize, bits);
        ++count;
    }
    return count;
}

// ---- Embedding ------------------------------------------------------------------------------

Embedding::Embedding(int64_t count, int64_t dims) : weight(randomNormal({count, dims}, 1.0f, nextSeed())) {}

void Embedding::visit(ModuleVisitor& v) { v.parameter("weight", weight); }

// Gathers the weight rows named by the indices along axis 0, so the result has the indices' shape
// plus [dims].
Array Embedding::forward(const Array& indices) const { return take(weight, indices, 0); }

// ---- LayerNorm ------------------------------------------------------------------------------

LayerNorm::LayerNorm(int64_t dims, float epsilon, bool affine) : eps(epsilon) {
    // Ones and zeros make the affine step start as the identity; without affine both stay empty
    // and null pointers are passed on.
    if (affine) {
        weight = Array::ones({dims});
        bias = Array::zeros({dims});
    }
}

void LayerNorm::visit(ModuleVisitor& v) {
    if (weight) v.parameter("weight", *weight);
    if (bias) v.parameter("bias", *bias);
}

Array LayerNorm::forward(const Array& x) const {
    return layerNorm(x, weight ? &*weight : nullptr, bias ? &*bias : nullptr, eps);
}

// ---- GroupNorm ------------------------------------------------------------------------------

GroupNorm::GroupNorm(int64_t groupCount, int64_t dimCount, float epsilon, bool affine, bool pytorch)
    : groups(groupCount), dims(dimCount), eps(epsilon), pytorchCompatible(pytorch) {
    // Checked before the modulo below so that zero groups cannot divide by zero.
    requirePositive(groups, "GroupNorm groups");
    if (dims % groups != 0) throw ArrayError("GroupNorm: " + std::to_string(dims) + " channels in " + std::to_string(groups) + " groups");
    if (affine) {
        weight = Array::ones({dims});
        bias = Array::zeros({dims});
    }
}

void GroupNorm::visit(ModuleVisitor& v) {
    if (weight) v.parameter("weight", *weight);
    if (bias) v.parameter("bias", *bias);
}

Array GroupNorm::forward(const Array& xIn) const {
    const Array x = detail::toFloat32(xIn);
    // Channels-last: axis 0 is the batch, the last axis holds the channels, and everything between
    // counts as positions.
    if (x.ndim() < 2 || x.shape().back() != dims) {
        throw ArrayError("GroupNorm: input " + shapeText(x.shape()) + " for " + std::to_string(dims) + " channels");
    }
    const int64_t batch = x.shape()[0];
    const int64_t positions = x.size() / std::max<int64_t>(1, batch * dims);
    const int64_t cg = dims / groups;
    // Statistics per (batch item, group) in double; group of channel c depends on the grouping.
    auto groupOf = [&](int64_t c) { return pytorchCompatible ? c / cg : c % groups; };
    std::vector<double> mean(static_cast<size_t>(batch * groups), 0.0);
    std::vector<double> inv(static_cast<size_t>(batch * groups), 0.0);
    const float* p = x.data<float>();
    // Elements per (batch item, group): positions times channels per group.
    const double count = static_cast<double>(positions * cg);
    // Per-channel partial sums over blocks of positions (in parallel), folded into groups.
    const int64_t block = std::max<int64_t>(1, 65536 / std::max<int64_t>(1, dims));
    const int64_t blocks = (positions + block - 1) / block;
    std::vector<double> partial(static_cast<size_t>(blocks * dims));
    // With a null centre it sums the values; otherwise it sums squared deviations from each
    // channel's group mean. The blocks are folded into groups in a fixed order on one thread, so
    // the totals do not depend on how the work was split.
    auto channelPass = [&](int64_t b, const double* centre) {
        const float* xb = p + b * positions * dims;
        parallelFor(blocks, 1, [&](int64_t begin, int64_t end) {
            for (int64_t k = begin; k < end; ++k) {
                double* acc = partial.data() + k * dims;
                std::fill(acc, acc + dims, 0.0);
                const int64_t i1 = std::min(positions, (k + 1) * block);
                for (int64_t i = k * block; i < i1; ++i) {
                    const float* row = xb + i * dims;
                    if (centre) {
                        for (int64_t c = 0; c < dims; ++c) {
                            const double d = row[c] - centre[groupOf(c)];
                            acc[c] += d * d;
                        }
                    } else {
                        for (int64_t c = 0; c < dims; ++c) acc[c] += row[c];
                    }
                }
            }
        });
        std::vector<double> totals(static_cast<size_t>(groups), 0.0);
        for (int64_t k = 0; k < blocks; ++k) {
            for (int64_t c = 0; c < dims; ++c) totals[static_cast<size_t>(groupOf(c))] += partial[static_cast<size_t>(k * dims + c)];
        }
        return totals;
    };
    // Batch items run one after another; each pass is parallel inside.
    for (int64_t b = 0; b < batch; ++b) {
        std::vector<double> m = channelPass(b, nullptr);
        for (double& v : m) v /= count;
        // A second pass over the deviations, rather than mean(x^2) - mean^2, avoids cancellation
        // when the mean is large against the spread.
        const std::vector<double> q = channelPass(b, m.data());
        for (int64_t g = 0; g < groups; ++g) {
            mean[static_cast<size_t>(b * groups + g)] = m[static_cast<size_t>(g)];
            // Population variance (divided by count, not count - 1), with eps added before the
            // square root.
            inv[static_cast<size_t>(b * groups + g)] = 1.0 / std::sqrt(q[static_cast<size_t>(g)] / count + eps);
        }
    }
    Array out = Array::empty(x.shape());
    float* o = out.mutableData<float>();
    const float* w = weight ? weight->data<float>() : nullptr;
    const float* bb = bias ? bias->data<float>() : nullptr;
    // One task per position row across all batch items; b is recovered from the row index. With no
    // positions the statistics are 0/0, but no row reads them.
    parallelFor(batch * positions, 64, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            const int64_t b = r / std::max<int64_t>(1, positions);
            for (int64_t c = 0; c < dims; ++c) {
                const size_t gi = static_cast<size_t>(b * groups + groupOf(c));
                // The subtraction and scaling run in double and are rounded once to float.
                float y = static_cast<float>((p[r * dims + c] - mean[gi]) * inv[gi]);
                if (w) y *= w[c];
                if (bb) y += bb[c];
                o[r * dims + c] = y;
            }
        }
    });
    return out;
}

// ---- LSTM -----------------------------------------------------------------------------------

LSTM::LSTM(int64_t inSize, int64_t hidden, bool hasBias)
    : inputSize(inSize),
      hiddenSize(hidden),
      Wx(initUniform({4 * hidden, inSize}, hidden)),
      Wh(initUniform({4 * hidden, hidden}, hidden)) {
    // A single bias of 4H values; the weights and bias all use hidden as their fan-in.
    if (hasBias) bias = initUniform({4 * hidden}, hidden);
}

void LSTM::visit(ModuleVisitor& v) {
    v.parameter("Wx", Wx);
    v.parameter("Wh", Wh);
    if (bias) v.parameter("bias", *bias);
}

std::pair<Array, Array> LSTM::forward(const Array& xIn, const Array* hidden0, const Array* cell0) const {
    Array x = detail::toFloat32(xIn);
    // A 2-D input is one sequence [L, in]; it gets a batch axis of 1 here and loses it again in
    // the result.
    const bool unbatched = x.ndim() == 2;
    if (unbatched) x = x.reshaped({1, x.shape()[0], x.shape()[1]});
    if (x.ndim() != 3 || x.shape()[2] != inputSize) {
        throw ArrayError("LSTM: input " + shapeText(xIn.shape()) + " for " + std::to_string(inputSize) + " inputs");
    }
    const int64_t N = x.shape()[0];
    const int64_t L = x.shape()[1];
    const int64_t H = hiddenSize;
    const int64_t G = 4 * H;
    // Either initial state may be absent, which means zeros; a given one must be [N, H].
    if ((hidden0 && hidden0->shape() != Shape{N, H}) || (cell0 && cell0->shape() != Shape{N, H})) {
        throw ArrayError("LSTM: initial state must be [" + std::to_string(N) + ", " + std::to_string(H) + "]");
    }
    // All input projections at once: gates[N, L, 4H] = x Wx^T + bias. Each step then adds
    // h_{t-1} Wh^T onto its own slice of this array in place.
    Array gates = Array::empty({N, L, G});
    float* pg = gates.mutableData<float>();
    // As in affineProduct: the bias is copied into every row so the product with beta 1 adds onto
    // it.
    if (bias) {
        const float* pb = bias->data<float>();
        parallelFor(N * L, 256, [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r) std::memcpy(pg + r * G, pb, sizeof(float) * static_cast<size_t>(G));
        });
    }
    // The gates of each row are four blocks of H: input, forget, candidate and output, in the
    // order cellUpdate reads them.
    detail::gemm(false, true, N * L, G, inputSize, 1.0f, x.data<float>(), inputSize, Wx.data<float>(), inputSize,
                 bias ? 1.0f : 0.0f, pg, G);
    Array hidden = Array::empty({N, L, H});
    Array cell = Array::empty({N, L, H});
    float* ph = hidden.mutableData<float>();
    float* pc = cell.mutableData<float>();
    const float* pwh = Wh.data<float>();
    const Array h0 = hidden0 ? detail::toFloat32(*hidden0) : Array();
    const Array c0 = cell0 ? detail::toFloat32(*cell0) : Array();
    // Wh^T [H, 4H] for the few-row steps below (rows of it are contiguous runs of gates).
    constexpr int64_t kSmallBatch = 4;
    // Transposed copy, whT[j * G + g] = Wh[g * H + j], so that row j holds all 4H weights of
    // hidden unit j contiguously; it is rebuilt on every call.
    std::vector<float> whT(static_cast<size_t>(H * G));
    for (int64_t g = 0; g < G; ++g) {
        for (int64_t j = 0; j < H; ++j) whT[static_cast<size_t>(j * G + g)] = pwh[g * H + j];
    }
    // One step for sequences [n0, n1): gates += h_{t-1} Wh^T, then the cell update.
    auto step = [&](int64_t t, int64_t n0, int64_t n1, bool parallelGemm) {
        // gates is [N, L, G], so the same step of consecutive sequences lies L * G floats apart.
        float* gt = pg + (n0 * L + t) * G;  // row n at gt + (n - n0) * L * G
        // At t = 0 the previous state is h0 if given, else null, and then no recurrent term is
        // added; ldh is the row stride of whichever array hPrev points into.
        const float* hPrev = t > 0 ? ph + (n0 * L + t - 1) * H : (hidden0 ? h0.data<float>() + n0 * H : nullptr);
        const int64_t ldh = t > 0 ? L * H : H;
        const int64_t m = n1 - n0;
        if (hPrev && m <= kSmallBatch) {
            // A few rows: multiply-add rows of Wh^T directly; a BLAS call would repack all of Wh
            // on every step for very little arithmetic.
            auto columns = [&](int64_t c0, int64_t c1) {
                for (int64_t j = 0; j < H; ++j) {
                    const float* wr = whT.data() + j * G;
                    for (int64_t r = 0; r < m; ++r) {
                        const float a = hPrev[r * ldh + j];
                        float* gr = gt + r * L * G;
                        for (int64_t c = c0; c < c1; ++c) gr[c] += a * wr[c];
                    }
                }
            };
            // Split only when the step is large: m = 1, H = 256, G = 1024 gives 262144
            // multiply-adds, above 2e5, so the columns go out in 16 chunks of 64.
            if (parallelGemm && static_cast<double>(m) * G * H > 2.0e5) {
                parallelFor((G + 63) / 64, 1, [&](int64_t b, int64_t e) { columns(b * 64, std::min(G, e * 64)); });
            } else {
                columns(0, G);
            }
        } else if (hPrev) {
            // Larger batches go to BLAS: rows of hPrev are ldh apart and rows of gt L * G apart.
            if (parallelGemm) detail::gemm(false, true, m, G, H, 1.0f, hPrev, ldh, pwh, H, 1.0f, gt, L * G);
            else detail::gemmSerial(false, true, m, G, H, 1.0f, hPrev, ldh, pwh, H, 1.0f, gt, L * G);
        }
        auto cellUpdate = [&](int64_t begin, int64_t end) {
            for (int64_t n = begin; n < end; ++n) {
                const float* z = pg + (n * L + t) * G;
                // A null cPrev (t = 0 with no cell0) drops the forget term, leaving c = i * g.
                const float* cPrev = t > 0 ? pc + (n * L + t - 1) * H : (cell0 ? c0.data<float>() + n * H : nullptr);
                float* hOut = ph + (n * L + t) * H;
                float* cOut = pc + (n * L + t) * H;
                for (int64_t j = 0; j < H; ++j) {
                    const float i = detail::sigmoidScalar(z[j]);
                    const float f = detail::sigmoidScalar(z[H + j]);
                    const float g = std::tanh(z[2 * H + j]);
                    const float o = detail::sigmoidScalar(z[3 * H + j]);
                    const float c = (cPrev ? f * cPrev[j] : 0.0f) + i * g;
                    cOut[j] = c;
                    hOut[j] = o * std::tanh(c);
                }
            }
        };
        if (parallelGemm) {
            // About 2048 hidden values per chunk: H = 512 gives 4 sequences per chunk.
            parallelFor(n1 - n0, std::max<int64_t>(1, 2048 / std::max<int64_t>(1, H)),
                        [&](int64_t b, int64_t e) { cellUpdate(n0 + b, n0 + e); });
        } else {
            cellUpdate(n0, n1);
        }
    };
    const int64_t workers = workerCount();
    // For example, N = 10 on 4 workers: share 3 gives [0, 3), [3, 6), [6, 9) and [9, 10).
    if (N >= 2 * workers) {
        // Many sequences: each worker runs whole recurrences for its share, with no hand-over
        // between steps.
        const int64_t share = (N + workers - 1) / workers;
        parallelFor(workers, 1, [&](int64_t begin, int64_t end) {
            for (int64_t w = begin; w < end; ++w) {
                const int64_t n0 = std::min(N, w * share);
                const int64_t n1 = std::min(N, n0 + share);
                // A worker can get nothing: N = 9 on 4 workers gives share 3, and the fourth
                // worker starts at 9.
                if (n0 >= n1) continue;
                // Already inside parallelFor, so the step uses gemmSerial and runs its cell update
                // on this thread.
                for (int64_t t = 0; t < L; ++t) step(t, n0, n1, false);
            }
        });
    } else {
        // Few sequences: each step's product is split across the workers instead.
        for (int64_t t = 0; t < L; ++t) step(t, 0, N, true);
    }
    // Returns the hidden and cell states of every step, not only the last one.
    if (unbatched) return {hidden.reshaped({L, H}), cell.reshaped({L, H})};
    return {hidden, cell};
}

// ---- attention ------------------------------------------------------------------------------

namespace {

// One attention computation over strided head views. Row i of head (b, h) of Q lives at
// q + b * qBatch + h * qHead + i * qRow (likewise K, V, O). Scores are formed a block of
// queries at a time into per-task scratch.
struct HeadLayout {
    const float* q;
    const float* k;
    const float* v;
    float* o;
    // Strides in floats: batch, head and row, for each of the four tensors.
    int64_t qBatch, qHead, qRow;
    int64_t kBatch, kHead, kRow;
    int64_t vBatch, vHead, vRow;
    int64_t oBatch, oHead, oRow;
};

void attentionHeads(const HeadLayout& l, int64_t B, int64_t H, int64_t Lq, int64_t Lk, int64_t D, float scale,
                    const Array* mask) {
    Array maskFull;
    std::vector<int64_t> ms(4, 0);
    const float* pm = nullptr;
    if (mask) {
        maskFull = detail::toFloat32(*mask);
        Shape target{B, H, Lq, Lk};
        // The mask must broadcast to [B, H, Lq, Lk]; anything else is rejected before any work
        // starts.
        if (broadcastShapes(maskFull.shape(), target) != target) {
            throw ArrayError("attention: mask " + shapeText(mask->shape()) + " does not broadcast to " + shapeText(target));
        }
        const std::vector<int64_t> own = detail::contiguousStrides(maskFull.shape());
        const size_t lead = 4 - maskFull.shape().size();
        // Size-1 axes and missing leading axes get stride 0, so a mask [Lq, Lk] gives ms = {0, 0,
        // Lk, 1}.
        for (size_t i = 0; i < maskFull.shape().size(); ++i) ms[lead + i] = maskFull.shape()[i] == 1 ? 0 : own[i];
        pm = maskFull.data<float>();
    }
    // About 2 MB of scores per block: taller blocks make the products with K and V wider, and the
    // scores still stay in the caches between the three steps.
    const int64_t block = std::max<int64_t>(16, std::min<int64_t>(256, (int64_t{1} << 19) / std::max<int64_t>(1, Lk)));
    const int64_t blocks = (Lq + block - 1) / block;
    // One task per (batch, head, query block); the scratch is allocated once per chunk of tasks
    // and reused.
    parallelFor(B * H * blocks, 1, [&](int64_t begin, int64_t end) {
        detail::Scratch scores(block * Lk);
        std::vector<float> inverseTotals(static_cast<size_t>(block));
        for (int64_t task = begin; task < end; ++task) {
            // Task index = (b * H + h) * blocks + block index, decoded here.
            const int64_t b = task / (H * blocks);
            const int64_t h = (task / blocks) % H;
            const int64_t q0 = (task % blocks) * block;
            const int64_t rows = std::min(block, Lq - q0);
            const float* qp = l.q + b * l.qBatch + h * l.qHead + q0 * l.qRow;
            const float* kp = l.k + b * l.kBatch + h * l.kHead;
            const float* vp = l.v + b * l.vBatch + h * l.vHead;
            float* op = l.o + b * l.oBatch + h * l.oHead + q0 * l.oRow;
            // scores = scale * Q K^T for this block; the serial GEMM is used because this already
            // runs inside parallelFor.
            detail::gemmSerial(false, true, rows, Lk, D, scale, qp, l.qRow, kp, l.kRow, 0.0f, scores.data(), Lk);
            for (int64_t i = 0; i < rows; ++i) {
                float* row = scores.data() + i * Lk;
                if (pm) {
                    const float* mrow = pm + b * ms[0] + h * ms[1] + (q0 + i) * ms[2];
                    // The mask is added to the scores, so large negative entries push weights
                    // towards zero after the softmax.
                    for (int64_t j = 0; j < Lk; ++j) row[j] += mrow[j * ms[3]];
                }
            }
            detail::softmaxRowsUnnormalised(scores.data(), rows, Lk, inverseTotals.data());
            // Unnormalised weights times V, then each output row scaled: D values per row
            // instead of Lk.
            detail::gemmSerial(false, false, rows, D, Lk, 1.0f, scores.data(), Lk, vp, l.vRow, 0.0f, op, l.oRow);
            for (int64_t i = 0; i < rows; ++i) {
                float* orow = op + i * l.oRow;
                const float f = inverseTotals[static_cast<size_t>(i)];
                for (int64_t d = 0; d < D; ++d) orow[d] *= f;
            }
        }
    });
}

}  // namespace

// Caches the query, key and value weights stacked into one matrix so that a single product
// projects all of them; rebuilt only when a layer's weight or bias buffer has changed.
struct MultiHeadAttention::StackedProjections {
    struct Stack {
        std::vector<Array> sources;  // the weights and biases stacked, held so their buffers stay theirs
        Array weight;                // [n * dims, dims]
        Array bias;                  // [n * dims]
    };
    // forward is const and may run on several threads at once, so the mutex guards both stacks.
    std::mutex mutex;
    Stack queryKeyValue, keyValue;

    // The stack of these layers' current weights, rebuilt when any of them was replaced.
    static const Stack& current(Stack& stack, const std::vector<const Linear*>& layers) {
        std::vector<Array> sources;
        for (const Linear* layer : layers) {
            sources.push_back(layer->weight);
            sources.push_back(layer->bias ? *layer->bias : Array());
        }
        // Buffers are compared by size and data pointer; an empty bias matches an empty bias.
        bool same = stack.sources.size() == sources.size();
        for (size_t i = 0; same && i < sources.size(); ++i) {
            same = sources[i].size() == stack.sources[i].size() &&
                   (sources[i].size() == 0 || sources[i].data<float>() == stack.sources[i].data<float>());
        }
        if (same) return stack;
        // All layers are assumed to share one input width; three layers of 512 outputs give a
        // [1536, 512] stack.
        const int64_t in = layers.front()->inputDims();
        int64_t rows = 0;
        for (const Linear* layer : layers) rows += layer->outputDims();
        stack.weight = Array::empty({rows, in});
        // Zeros, so a layer without a bias adds nothing through its slice.
        stack.bias = Array::zeros({rows});
        float* w = stack.weight.mutableData<float>();
        float* b = stack.bias.mutableData<float>();
        for (const Linear* layer : layers) {
            const int64_t out = layer->outputDims();
            // Needs the float weights; callers only come here when no layer is quantized.
            std::memcpy(w, layer->weight.data<float>(), sizeof(float) * static_cast<size_t>(out * in));
            if (layer->bias) std::memcpy(b, layer->bias->data<float>(), sizeof(float) * static_cast<size_t>(out));
            w += out * in;
            b += out;
        }
        stack.sources = std::move(sources);
        // The reference is only valid while the caller holds the mutex; callers copy the handles
        // before unlocking.
        return stack;
    }
};

namespace {

bool sameBuffer(const Array& a, const Array& b) {
    // Same shape, dtype and non-empty data pointer are taken to mean the same input, as in
    // self-attention.
    return a.shape() == b.shape() && a.dtype() == b.dtype() && a.size() > 0 && a.data<float>() == b.data<float>();
}

}  // namespace

MultiHeadAttention::MultiHeadAttention(int64_t dimCount, int64_t heads, bool hasBias)
    : dims(dimCount),
      numHeads(heads),
      queryProj(std::make_shared<Linear>(dimCount, dimCount, hasBias)),
      keyProj(std::make_shared<Linear>(dimCount, dimCount, hasBias)),
      valueProj(std::make_shared<Linear>(dimCount, dimCount, hasBias)),
      outProj(std::make_shared<Linear>(dimCount, dimCount, hasBias)),
      stacked_(std::make_shared<StackedProjections>()) {
    // Checked before the modulo below so that zero heads cannot divide by zero.
    requirePositive(heads, "MultiHeadAttention heads");
    if (dims % heads != 0) {
        throw ArrayError("MultiHeadAttention: " + std::to_string(dims) + " dims in " + std::to_string(heads) + " heads");
    }
}

void MultiHeadAttention::visit(ModuleVisitor& v) {
    v.module("query_proj", *queryProj);
    v.module("key_proj", *keyProj);
    v.module("value_proj", *valueProj);
    v.module("out_proj", *outProj);
}

Array MultiHeadAttention::forward(const Array& queries, const Array& keys, const Array& values, const Array* mask) const {
    // All three inputs must be 3-D with one batch size, and keys and values one length; the
    // feature widths are checked by the projections.
    if (queries.ndim() != 3 || keys.ndim() != 3 || values.ndim() != 3 || keys.shape()[0] != queries.shape()[0] ||
        values.shape()[0] != queries.shape()[0] || keys.shape()[1] != values.shape()[1]) {
        throw ArrayError("MultiHeadAttention: queries " + shapeText(queries.shape()) + ", keys " + shapeText(keys.shape()) +
                         ", values " + shapeText(values.shape()));
    }
    const int64_t B = queries.shape()[0];
    const int64_t Lq = queries.shape()[1];
    const int64_t Lk = keys.shape()[1];
    // Head width: 512 dims in 8 heads gives 64.
    const int64_t D = dims / numHeads;
    // Each projection is a [B, L, stride] array whose rows hold it at some column offset.
    struct Projected {
        Array rows;
        int64_t stride;
        int64_t offset;
        const float* at() const { return rows.data<float>() + offset; }
    };
    Projected q, k, v;
    const bool floats = queries.dtype() == Dtype::float32 && keys.dtype() == Dtype::float32 &&
                        values.dtype() == Dtype::float32;
    // Stacking needs float32 inputs and float weights in all three projections.
    const bool stackable = floats && !queryProj->isQuantized() && !keyProj->isQuantized() &&
                           !valueProj->isQuantized() && queries.ndim() == 3 && queries.shape().back() == dims;
    // Self-attention: one product with the [3 dims, dims] stack gives rows of 3 * dims, with Q at
    // column 0, K at dims and V at 2 * dims.
    if (stackable && sameBuffer(queries, keys) && sameBuffer(keys, values)) {
        Array weight, bias;
        {
            // The lock is held only while fetching the stack; the handles are copied so the
            // product runs unlocked.
            std::lock_guard<std::mutex> lock(stacked_->mutex);
            const auto& stack = StackedProjections::current(stacked_->queryKeyValue,
                                                            {queryProj.get(), keyProj.get(), valueProj.get()});
            weight = stack.weight;
            bias = stack.bias;
        }
        // The stacked bias always exists (zeros where a layer has none), so the pointer is never
        // null.
        const Array all = affineProduct(queries, weight, bias.data<float>());  // the three side by side
        q = {all, 3 * dims, 0};
        k = {all, 3 * dims, dims};
        v = {all, 3 * dims, 2 * dims};
    } else if (stackable && sameBuffer(keys, values)) {
        Array weight, bias;
        {
            std::lock_guard<std::mutex> lock(stacked_->mutex);
            const auto& stack = StackedProjections::current(stacked_->keyValue, {keyProj.get(), valueProj.get()});
            weight = stack.weight;
            bias = stack.bias;
        }
        const Array both = affineProduct(keys, weight, bias.data<float>());
        q = {queryProj->forward(queries), dims, 0};
        k = {both, 2 * dims, 0};
        v = {both, 2 * dims, dims};
    } else {
        q = {queryProj->forward(queries), dims, 0};
        k = {keyProj->forward(keys), dims, 0};
        v = {valueProj->forward(values), dims, 0};
    }
    Array o = Array::empty({B, Lq, dims});
    // With no keys the attention output is zeros; outProj then applies only its bias.
    if (Lk == 0) {
        std::fill(o.mutableData<float>(), o.mutableData<float>() + o.size(), 0.0f);
    } else {
        // Heads are column blocks of the projected rows: no transposes needed.
        HeadLayout l{q.at(), k.at(), v.at(), o.mutableData<float>(),
                     Lq * q.stride, D, q.stride, Lk * k.stride, D, k.stride, Lk * v.stride, D, v.stride, Lq * dims, D, dims};
        // The usual 1 / sqrt(D) scale: D = 64 gives 0.125.
        attentionHeads(l, B, numHeads, Lq, Lk, D, 1.0f / std::sqrt(static_cast<float>(D)), mask);
    }
    // o holds the heads side by side along the last axis, as outProj expects.
    return outProj->forward(o);
}

Array scaledDotProductAttention(const Array& qIn, const Array& kIn, const Array& vIn, float scale, const Array* mask) {
    const Array q = detail::toFloat32(qIn);
    const Array k = detail::toFloat32(kIn);
    const Array v = detail::toFloat32(vIn);
    // q, k and v are [B, H, L, D]; v must match k exactly, so its last axis equals q's D.
    if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4 || k.shape() != v.shape() || q.shape()[0] != k.shape()[0] ||
        q.shape()[1] != k.shape()[1] || q.shape()[3] != k.shape()[3]) {
        throw ArrayError("scaledDotProductAttention: q " + shapeText(q.shape()) + ", k " + shapeText(k.shape()) + ", v " +
                         shapeText(v.shape()));
    }
    const int64_t B = q.shape()[0], H = q.shape()[1], Lq = q.shape()[2], D = q.shape()[3], Lk = k.shape()[2];
    Array o = Array::zeros({B, H, Lq, D});
    // No keys: the zero output is returned as it is.
    if (Lk == 0) return o;
    // The strides treat each input as contiguous [B, H, L, D]: a head is L * D floats, a row is D
    // floats.
    HeadLayout l{q.data<float>(), k.data<float>(), v.data<float>(), o.mutableData<float>(),
                 H * Lq * D, Lq * D, D, H * Lk * D, Lk * D, D, H * Lk * D, Lk * D, D, H * Lq * D, Lq * D, D};
    attentionHeads(l, B, H, Lq, Lk, D, scale, mask);
    return o;
}

// ---- convolutions ---------------------------------------------------------------------------

Conv1d::Conv1d(int64_t in, int64_t out, int64_t kernel, int64_t s, int64_t p, int64_t d, int64_t g, bool hasBias)
    : inChannels(in), outChannels(out), kernelSize(kernel), stride(s), padding(p), dilation(d), groups(g),
      weight(initUniform({out, kernel, in / std::max<int64_t>(1, g)}, kernel * (in / std::max<int64_t>(1, g)))) {
    // The initialisers above already ran with g clamped to 1; only after this check does the bias
    // divide by g directly.
    requirePositive(g, "Conv1d groups");
    // Fan-in is kernel times input channels per group, as for the weight.
    if (hasBias) bias = initUniform({out}, kernel * (in / g));
}

void Conv1d::visit(ModuleVisitor& v) {
    v.parameter("weight", weight);
    if (bias) v.parameter("bias", *bias);
}

Array Conv1d::forward(const Array& x) const {
    // forward and forwardNCL pass the same parameters, to conv1d and conv1dNCL respectively.
    return conv1d(x, weight, stride, padding, dilation, groups, bias ? &*bias : nullptr);
}

Array Conv1d::forwardNCL(const Array& x) const {
    return conv1dNCL(x, weight, stride, padding, dilation, groups, bias ? &*bias : nullptr);
}

// Weight [out, kh, kw, in / g]; fan-in kh * kw * in / g, e.g. a 3x3 kernel with 16 inputs per
// group gives 144 and a bound of 1/12.
Conv2d::Conv2d(int64_t in, int64_t out, Pair kernel, Pair s, Pair p, Pair d, int64_t g, bool hasBias)
    : inChannels(in), outChannels(out), kernelSize(kernel), stride(s), padding(p), dilation(d), groups(g),
      weight(initUniform({out, kernel[0], kernel[1], in / std::max<int64_t>(1, g)},
                         kernel[0] * kernel[1] * (in / std::max<int64_t>(1, g)))) {
    // As in Conv1d, the weight initialiser clamped g to 1 before this check ran.
    requirePositive(g, "Conv2d groups");
    if (hasBias) bias = initUniform({out}, kernel[0] * kernel[1] * (in / g));
}

void Conv2d::visit(ModuleVisitor& v) {
    v.parameter("weight", weight);
    if (bias) v.parameter("bias", *bias);
}

Array Conv2d::forward(const Array& x) const {
    // forward and forwardNCHW pass the same parameters, to conv2d and conv2dNCHW respectively.
    return conv2d(x, weight, stride, padding, dilation, groups, bias ? &*bias : nullptr);
}

Array Conv2d::forwardNCHW(const Array& x) const {
    return conv2dNCHW(x, weight, stride, padding, dilation, groups, bias ? &*bias : nullptr);
}

// Same weight shape and fan-in as Conv1d; outputPadding is stored and passed to the kernel on each
// call.
ConvTranspose1d::ConvTranspose1d(int64_t in, int64_t out, int64_t kernel, int64_t s, int64_t p, int64_t d, int64_t op,
                                 int64_t g, bool hasBias)
    : inChannels(in), outChannels(out), kernelSize(kernel), stride(s), padding(p), dilation(d), outputPadding(op),
      groups(g), weight(initUniform({out, kernel, in / std::max<int64_t>(1, g)}, kernel * (in / std::max<int64_t>(1, g)))) {
    // As in Conv1d, the weight initialiser clamped g to 1 before this check ran.
    requirePositive(g, "ConvTranspose1d groups");
    if (hasBias) bias = initUniform({out}, kernel * (in / g));
}

void ConvTranspose1d::visit(ModuleVisitor& v) {
    v.parameter("weight", weight);
    if (bias) v.parameter("bias", *bias);
}

Array ConvTranspose1d::forward(const Array& x) const {
    // forward and forwardNCL pass the same parameters, to convTranspose1d and convTranspose1dNCL
    // respectively.
    return convTranspose1d(x, weight, stride, padding, dilation, outputPadding, groups, bias ? &*bias : nullptr);
}

Array ConvTranspose1d::forwardNCL(const Array& x) const {
    return convTranspose1dNCL(x, weight, stride, padding, dilation, outputPadding, groups, bias ? &*bias : nullptr);
}

// Same weight shape and fan-in as Conv2d, plus outputPadding for each axis.
ConvTranspose2d::ConvTranspose2d(int64_t in, int64_t out, Pair kernel, Pair s, Pair p, Pair d, Pair op, int64_t g,
                                 bool hasBias)
    : inChannels(in), outChannels(out), kernelSize(kernel), stride(s), padding(p), dilation(d), outputPadding(op),
      groups(g), weight(initUniform({out, kernel[0], kernel[1], in / std::max<int64_t>(1, g)},
                                    kernel[0] * kernel[1] * (in / std::max<int64_t>(1, g)))) {
    // As in Conv2d, the weight initialiser clamped g to 1 before this check ran.
    requirePositive(g, "ConvTranspose2d groups");
    if (hasBias) bias = initUniform({out}, kernel[0] * kernel[1] * (in / g));
}

void ConvTranspose2d::visit(ModuleVisitor& v) {
    v.parameter("weight", weight);
    if (bias) v.parameter("bias", *bias);
}

Array ConvTranspose2d::forward(const Array& x) const {
    // forward and forwardNCHW pass the same parameters, to convTranspose2d and convTranspose2dNCHW
    // respectively.
    return convTranspose2d(x, weight, stride, padding, dilation, outputPadding, groups, bias ? &*bias : nullptr);
}

Array ConvTranspose2d::forwardNCHW(const Array& x) const {
    return convTranspose2dNCHW(x, weight, stride, padding, dilation, outputPadding, groups, bias ? &*bias : nullptr);
}

}  // namespace ostinel::nn
