#pragma once

// Helpers shared by the library's own source files. Not part of the public interface.

#include "array/Array.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ostinel::array::detail {

int64_t normalizeAxis(int64_t axis, int64_t ndim, const char* op);
std::vector<int64_t> contiguousStrides(const Shape& shape);
Array toFloat32(const Array& x);  // shares when already float32
int64_t checkedMul(int64_t a, int64_t b, const char* what);
int64_t checkedAdd(int64_t a, int64_t b, const char* what);

// Copies `shape` elements from src (element strides srcStrides, starting at element srcOffset)
// into dst (strides dstStrides from element dstOffset). Strides may be 0 (broadcast) or
// negative; the caller guarantees that every address is inside both buffers.
void stridedCopy(const void* src, int64_t srcOffset, const std::vector<int64_t>& srcStrides, const Shape& shape,
                 void* dst, int64_t dstOffset, const std::vector<int64_t>& dstStrides, int64_t elementSize);

// Scratch memory for a kernel, drawn from the arrays' buffer cache (a std::vector of a few
// megabytes would be fresh, page-faulting memory on every call).
class Scratch {
public:
    explicit Scratch(int64_t floats) : array_(Array::empty({floats})), data_(array_.mutableData<float>()) {}
    float* data() { return data_; }

private:
    Array array_;
    float* data_;
};

// Row-major single-precision GEMM, C = alpha * op(A) op(B) + beta * C, split across the worker
// pool when it is large (OpenBLAS itself runs one thread per call). Call it from outside a
// parallel loop for big products; inside one it runs on the calling thread.
void gemm(bool transA, bool transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
          const float* b, int64_t ldb, float beta, float* c, int64_t ldc);
// The same on the calling thread only (for use inside parallel loops).
void gemmSerial(bool transA, bool transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

// The library chosen for each product shape met so far, by size class (m, n and k above 64 in
// steps of 32); benchmarks print it.
struct GemmShapeChoice {
    bool transA;
    bool transB;
    int64_t m;
    int64_t n;
    int64_t k;
    bool onednn;
};
std::vector<GemmShapeChoice> gemmShapeChoices();

// e^x for x <= 0 (larger x is not supported), within about 2 ulp, written with plain
// arithmetic so that loops over it vectorise (the libm call would not).
inline float expNonPositive(float xIn) {
    // Below -87.3 e^x is 0 in float anyway; the clamp keeps 2^n normal and sends NaN away from
    // the integer conversion (NaN is handed back unchanged at the end).
    const float x = xIn > -87.3f ? xIn : -87.3f;
    const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;  // round to nearest
    const float r = (x - n * 0.693359375f) + n * 2.12194440e-4f;            // x - n ln 2, two parts
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return xIn == xIn ? p * scale : xIn;
}

// erf with an absolute error below 1.5e-7 (Abramowitz and Stegun 7.1.26), vectorisable.
inline float erfFast(float x) {
    const float a = x < 0.0f ? -x : x;
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    const float poly = ((((1.061405429f * t - 1.453152027f) * t + 1.421413741f) * t - 0.284496736f) * t + 0.254829592f) * t;
    const float y = 1.0f - poly * expNonPositive(-a * a);
    return x < 0.0f ? -y : y;
}

// GELU x (1 + erf(x / sqrt 2)) / 2; the erf is accurate to float rounding (see erfFast).
inline float geluScalar(float x) { return 0.5f * x * (1.0f + erfFast(x * 0.70710678118654752f)); }

// Largest value of x[0..n) (n >= 1), in independent lanes so that the loop vectorises.
inline float maxOf(const float* x, int64_t n) {
    float lanes[8];
    for (int j = 0; j < 8; ++j) lanes[j] = x[0];
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) lanes[j] = x[i + j] > lanes[j] ? x[i + j] : lanes[j];
    }
    float m = lanes[0];
    for (int j = 1; j < 8; ++j) m = lanes[j] > m ? lanes[j] : m;
    for (; i < n; ++i) m = x[i] > m ? x[i] : m;
    return m;
}

// Sum of x[0..n) and sum of squared deviations from `centre`, in double, in independent lanes
// (a single chain of double additions would cost the latency of one add per element).
inline double sumOf(const float* x, int64_t n) {
    double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) lanes[j] += x[i + j];
    }
    double total = 0.0;
    for (int j = 0; j < 8; ++j) total += lanes[j];
    for (; i < n; ++i) total += x[i];
    return total;
}

inline double squaredDeviationsOf(const float* x, int64_t n, double centre) {
    double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) {
            const double d = static_cast<double>(x[i + j]) - centre;
            lanes[j] += d * d;
        }
    }
    double total = 0.0;
    for (int j = 0; j < 8; ++j) total += lanes[j];
    for (; i < n; ++i) {
        const double d = static_cast<double>(x[i]) - centre;
        total += d * d;
    }
    return total;
}

// out[i] = e^(x[i] - m) for a row whose maximum is m; returns the sum in double (in lanes, so
// that neither loop waits on one long chain of additions).
inline double expShiftedSum(const float* x, float m, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = expNonPositive(x[i] - m);
    double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) lanes[j] += out[i + j];
    }
    double total = 0.0;
    for (int j = 0; j < 8; ++j) total += lanes[j];
    for (; i < n; ++i) total += out[i];
    return total;
}

// Row kernels of the activations, built for AVX-512, AVX2 and the baseline and picked at load
// time (the AVX-512 build fuses multiply-adds, so its last bits may differ).
// dst[i] = gelu((src[i] - mean) * invStd * weight + bias); with invStd 1, mean 0, weight 1 and
// bias 0 it is plain GELU.
void geluAffineRow(const float* src, float* dst, int64_t n, float mean, float invStd, float weight, float bias);
// dst[i] = a * sigmoid(g) with a and g the affine-normalised values of the two source rows.
void gluAffineRow(const float* srcA, const float* srcG, float* dst, int64_t n, const float* meanInvWeightBiasA,
                  const float* meanInvWeightBiasG);

// Rows of scores [rows, n] become e^(x - max) in place; inverseTotals[r] = 1 / row sum. On CPUs
// with AVX-512 a hand-written 16-lane form runs (the compiler leaves the maximum scalar); elsewhere
// the portable form, built for AVX2 and the baseline.
void softmaxRowsUnnormalised(float* scores, int64_t rows, int64_t n, float* inverseTotals);

// Whether this CPU runs the AVX-512 kernels below (AVX-512 F and DQ with FMA).
bool hasAvx512();
void softmaxRowsAvx512(float* scores, int64_t rows, int64_t n, float* inverseTotals);

inline float sigmoidScalar(float x) {
    const float e = expNonPositive(x < 0.0f ? x : -x);  // e^-|x|, never overflows
    return x >= 0.0f ? 1.0f / (1.0f + e) : e / (1.0f + e);
}

}  // namespace ostinel::array::detail
