// Matrix products, split across the worker pool. Each block is one single-threaded product from
// OpenBLAS or oneDNN, whichever is faster for that block's shape on this machine: OpenBLAS may be
// held to an older instruction set, oneDNN runs its AVX-512 kernels where the CPU has them, and
// neither wins on every shape. The choice is made once per shape, by timing both, and cached.

#include "array/Internal.h"
#include "array/Ops.h"
#include "array/Parallel.h"

#include <cblas.h>
#include <dnnl.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace ostinel::array {

namespace detail {

namespace {
blasint blasSize(int64_t v) {
    if (v < 0 || v > std::numeric_limits<blasint>::max()) throw ArrayError("matrix dimension out of BLAS range");
    return static_cast<blasint>(v);
}

void openblasGemm(bool transA, bool transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                  const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, blasSize(m),
                blasSize(n), blasSize(k), alpha, a, blasSize(lda), b, blasSize(ldb), beta, c, blasSize(ldc));
}

bool onednnGemm(bool transA, bool transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
    // oneDNN threads through OpenMP; inside our pool every call must stay on its own thread.
    // The OpenMP thread count is a per-thread setting, so each calling thread sets it once.
    thread_local const bool single = [] {
        omp_set_num_threads(1);
        return true;
    }();
    (void)single;
    return dnnl_sgemm(transA ? 'T' : 'N', transB ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc) ==
           dnnl_success;
}

enum class GemmKernel : std::uint8_t { undecided, deciding, openblas, onednn };

// OSTINEL_GEMM=openblas or onednn forces one library for every shape (comparisons, diagnosis).
GemmKernel forcedKernel() {
    static const GemmKernel forced = [] {
        const char* value = std::getenv("OSTINEL_GEMM");
        if (value == nullptr) return GemmKernel::undecided;
        if (std::strcmp(value, "openblas") == 0) return GemmKernel::openblas;
        if (std::strcmp(value, "onednn") == 0) return GemmKernel::onednn;
        return GemmKernel::undecided;
    }();
    return forced;
}

using ShapeKey = std::tuple<bool, bool, int64_t, int64_t, int64_t>;

// Every product of one shape runs on the same library for the life of the process, so that a
// network gives the same answer bit for bit each time it runs: threads that meet a shape while
// another thread is timing it wait for the verdict.
class KernelChoices {
public:
    // The kernel for this shape; when nobody has timed it yet, the caller times it now.
    GemmKernel lookUp(const ShapeKey& key, bool& decideNow) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto [it, added] = choices_.try_emplace(key, GemmKernel::deciding);
        decideNow = added;
        if (!added) settled_.wait(lock, [&] { return it->second != GemmKernel::deciding; });
        return it->second;
    }
    void settle(const ShapeKey& key, GemmKernel kernel) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            choices_[key] = kernel;
        }
        settled_.notify_all();
    }
    std::vector<std::pair<ShapeKey, GemmKernel>> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {choices_.begin(), choices_.end()};
    }

private:
    std::mutex mutex_;
    std::condition_variable settled_;
    std::map<ShapeKey, GemmKernel> choices_;  // std::map: iterators stay valid while others insert
};

KernelChoices& kernelChoices() {
    static KernelChoices choices;
    return choices;
}

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Times both libraries on the caller's own operands, writing to a scratch matrix: a warm-up call
// each (oneDNN generates its kernels on the first call of a shape), then the best of two timed
// rounds. A large product is timed on a slice of its rows (or columns, when those are the longer
// side), about 20 MFLOP, so that the first run of a network does not pay for the full product
// several times over while the other workers wait for the verdict.
GemmKernel timeKernels(bool transA, bool transB, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
                       const float* b, int64_t ldb) {
    const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    // Products this small cost less than the timing; OpenBLAS's small-matrix path is good there.
    if (flops < 2.0e4) return GemmKernel::openblas;
    constexpr double kTimedFlops = 2.0e7;
    if (flops > kTimedFlops) {
        const double share = kTimedFlops / flops;
        // The operands' first rows of A (or columns of B) start at the same addresses.
        if (m >= n) {
            m = std::min<int64_t>(m, std::max<int64_t>(64, static_cast<int64_t>(static_cast<double>(m) * share)));
        } else {
            n = std::min<int64_t>(n, std::max<int64_t>(64, static_cast<int64_t>(static_cast<double>(n) * share)));
        }
    }
    const double timedFlops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    std::vector<float> c(static_cast<std::size_t>(m * n));
    // Repeat small products so that a timing spans at least ~50 microseconds.
    const int repeats = static_cast<int>(std::clamp(5.0e6 / timedFlops, 1.0, 64.0));
    double best[2] = {1e30, 1e30};
    for (int round = 0; round < 3; ++round) {
        for (int which = 0; which < 2; ++which) {
            const double start = secondsNow();
            for (int r = 0; r < repeats; ++r) {
                if (which == 0) {
                    openblasGemm(transA, transB, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c.data(), n);
                } else if (!onednnGemm(transA, transB, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c.data(), n)) {
                    return GemmKernel::openblas;
                }
            }
            if (round > 0) best[which] = std::min(best[which], secondsNow() - start);
        }
    }
    // A clear margin before leaving the default: timings on a busy machine jitter.
    return best[1] < 0.95 * best[0] ? GemmKernel::onednn : GemmKernel::openblas;
}

// Shapes that differ only a little (the last, shorter tile of a tiled loop beside the full ones)
// share one verdict: sizes above 64 count in steps of 32. Every shape still maps to one key, so
// a shape always runs on the same library.
int64_t sizeClass(int64_t v) { return v <= 64 ? v : (v + 31) / 32 * 32; }

GemmKernel kernelFor(bool transA, bool transB, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
                     const float* b, int64_t ldb) {
    const GemmKernel forced = forcedKernel();
    if (forced != GemmKernel::undecided) return forced;
    const ShapeKey key{transA, transB, sizeClass(m), sizeClass(n), sizeClass(k)};
    bool decideNow = false;
    const GemmKernel known = kernelChoices().lookUp(key, decideNow);
    if (!decideNow) return known;
    GemmKernel chosen = GemmKernel::openblas;
    try {
        chosen = timeKernels(transA, transB, m, n, k, a, lda, b, ldb);
    } catch (...) {
        // Out of memory for the scratch matrices: the default library, for good.
    }
    kernelChoices().settle(key, chosen);
    return chosen;
}

}  // namespace

void gemmSerial(bool transA, bool transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (int64_t i = 0; i < m; ++i) {
            for (int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
        }
        return;
    }
    if (kernelFor(transA, transB, m, n, k, a, lda, b, ldb) == GemmKernel::onednn &&
        onednnGemm(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc)) {
        return;
    }
    openblasGemm(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

std::vector<GemmShapeChoice> gemmShapeChoices() {
    std::vector<GemmShapeChoice> out;
    for (const auto& [key, kernel] : kernelChoices().snapshot()) {
        if (kernel != GemmKernel::openblas && kernel != GemmKernel::onednn) continue;
        const auto [ta, tb, m, n, k] = key;
        out.push_back(GemmShapeChoice{ta, tb, m, n, k, kernel == GemmKernel::onednn});
    }
    return out;
}

void gemm(bool transA, bool transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
          const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
    const int64_t workers = workerCount();  // also makes sure OpenBLAS is held to one thread
    const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    if (workers == 1 || flops < 4.0e6) {
        gemmSerial(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    // Split the output into blocks along its larger side; each block is one single-threaded
    // sgemm, big enough to keep OpenBLAS's kernels near peak. More blocks than workers evens
    // out the tail.
    const int64_t minBlock = 64;
    if (m >= 1024 && n >= 1024 && flops >= 1.0e9) {
        // Large on both sides: tiles in both directions, so that each block packs only its own
        // share of B instead of all of it (row blocks alone would each read and pack the whole of
        // B, and together evict each other's panels from the shared cache).
        const int64_t colBlocks = std::min<int64_t>(4, n / 512);
        const int64_t rowBlocks = std::min<int64_t>(m / minBlock, (workers * 2 + colBlocks - 1) / colBlocks);
        const int64_t rowsPer = (m + rowBlocks - 1) / rowBlocks;
        const int64_t colsPer = (n + colBlocks - 1) / colBlocks;
        parallelFor(rowBlocks * colBlocks, 1, [&](int64_t begin, int64_t end) {
            for (int64_t t = begin; t < end; ++t) {
                const int64_t r0 = (t / colBlocks) * rowsPer;
                const int64_t r1 = std::min(m, r0 + rowsPer);
                const int64_t c0 = (t % colBlocks) * colsPer;
                const int64_t c1 = std::min(n, c0 + colsPer);
                if (r0 >= r1 || c0 >= c1) continue;
                const float* aBlock = transA ? a + r0 : a + r0 * lda;
                const float* bBlock = transB ? b + c0 * ldb : b + c0;
                gemmSerial(transA, transB, r1 - r0, c1 - c0, k, alpha, aBlock, lda, bBlock, ldb, beta,
                           c + r0 * ldc + c0, ldc);
            }
        });
    } else if (m >= n) {
        int64_t blocks = std::min<int64_t>(workers * 2, std::max<int64_t>(1, m / minBlock));
        if (blocks < workers && m >= workers * 16) blocks = workers;
        const int64_t per = (m + blocks - 1) / blocks;
        parallelFor(blocks, 1, [&](int64_t begin, int64_t end) {
            for (int64_t bi = begin; bi < end; ++bi) {
                const int64_t r0 = bi * per;
                const int64_t r1 = std::min(m, r0 + per);
                if (r0 >= r1) continue;
                const float* aBlock = transA ? a + r0 : a + r0 * lda;
                gemmSerial(transA, transB, r1 - r0, n, k, alpha, aBlock, lda, b, ldb, beta, c + r0 * ldc, ldc);
            }
        });
    } else {
        int64_t blocks = std::min<int64_t>(workers * 2, std::max<int64_t>(1, n / minBlock));
        if (blocks < workers && n >= workers * 16) blocks = workers;
        const int64_t per = (n + blocks - 1) / blocks;
        parallelFor(blocks, 1, [&](int64_t begin, int64_t end) {
            for (int64_t bi = begin; bi < end; ++bi) {
                const int64_t c0 = bi * per;
                const int64_t c1 = std::min(n, c0 + per);
                if (c0 >= c1) continue;
                const float* bBlock = transB ? b + c0 * ldb : b + c0;
                gemmSerial(transA, transB, m, c1 - c0, k, alpha, a, lda, bBlock, ldb, beta, c + c0, ldc);
            }
        });
    }
}

}  // namespace detail

Array matmul(const Array& aIn, const Array& bIn, bool transposeA, bool transposeB) {
    if (aIn.ndim() == 0 || bIn.ndim() == 0) throw ArrayError("matmul of a scalar");
    Array a = detail::toFloat32(aIn);
    Array b = detail::toFloat32(bIn);
    const bool aVector = a.ndim() == 1;
    const bool bVector = b.ndim() == 1;
    if (aVector) a = a.reshaped({1, a.size()});
    if (bVector) b = b.reshaped({b.size(), 1});
    const int64_t ar = a.shape()[a.shape().size() - 2];
    const int64_t ac = a.shape().back();
    const int64_t br = b.shape()[b.shape().size() - 2];
    const int64_t bc = b.shape().back();
    const int64_t m = transposeA ? ac : ar;
    const int64_t k = transposeA ? ar : ac;
    const int64_t kb = transposeB ? bc : br;
    const int64_t n = transposeB ? br : bc;
    if (k != kb) {
        throw ArrayError("matmul: inner dimensions differ for " + shapeText(aIn.shape()) + " and " + shapeText(bIn.shape()));
    }
    const Shape aBatch(a.shape().begin(), a.shape().end() - 2);
    const Shape bBatch(b.shape().begin(), b.shape().end() - 2);
    const Shape batch = broadcastShapes(aBatch, bBatch);
    Shape outShape = batch;
    outShape.push_back(m);
    outShape.push_back(n);
    Array out = Array::empty(outShape, Dtype::float32);
    float* o = out.mutableData<float>();
    const int64_t batchCount = shapeElementCount(batch);
    const int64_t bBatchCount = shapeElementCount(bBatch);
    const int64_t aBatchCount = shapeElementCount(aBatch);

    if (bBatchCount == 1 && !transposeA && aBatchCount == batchCount) {
        // Fold a's batch into its rows: one product for the whole batch.
        detail::gemm(false, transposeB, batchCount * m, n, k, 1.0f, a.data<float>(), ac, b.data<float>(), bc, 0.0f, o, n);
    } else {
        if (aBatch != batch) a = broadcastTo(a, [&] { Shape s = batch; s.push_back(ar); s.push_back(ac); return s; }());
        if (bBatch != batch) b = broadcastTo(b, [&] { Shape s = batch; s.push_back(br); s.push_back(bc); return s; }());
        const float* pa = a.data<float>();
        const float* pb = b.data<float>();
        const double flopsEach = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
        if (flopsEach >= 5.0e7 || batchCount == 1) {
            for (int64_t i = 0; i < batchCount; ++i) {
                detail::gemm(transposeA, transposeB, m, n, k, 1.0f, pa + i * ar * ac, ac, pb + i * br * bc, bc, 0.0f, o + i * m * n, n);
            }
        } else {
            // Many small products: one per worker at a time.
            parallelFor(batchCount, 1, [&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i) {
                    detail::gemmSerial(transposeA, transposeB, m, n, k, 1.0f, pa + i * ar * ac, ac, pb + i * br * bc, bc, 0.0f,
                                       o + i * m * n, n);
                }
            });
        }
    }
    if (aVector && bVector) return out.reshaped(batch);
    if (aVector) {
        Shape s = batch;
        s.push_back(n);
        return out.reshaped(s);
    }
    if (bVector) {
        Shape s = batch;
        s.push_back(m);
        return out.reshaped(s);
    }
    return out;
}

}  // namespace ostinel::array
