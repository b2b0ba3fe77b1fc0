// Matrix products through OpenBLAS sgemm, split across the worker pool.

#include "array/Internal.h"
#include "array/Ops.h"
#include "array/Parallel.h"

#include <cblas.h>

#include <algorithm>
#include <limits>

namespace ostinel::array {

namespace detail {

namespace {
blasint blasSize(int64_t v) {
    if (v < 0 || v > std::numeric_limits<blasint>::max()) throw ArrayError("matrix dimension out of BLAS range");
    return static_cast<blasint>(v);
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
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, blasSize(m),
                blasSize(n), blasSize(k), alpha, a, blasSize(lda), b, blasSize(ldb), beta, c, blasSize(ldc));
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
    if (m >= n) {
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
