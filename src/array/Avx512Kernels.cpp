// Kernels written with 16-lane AVX-512 vectors and fused multiply-adds, for the loops where the
// compiler's own vectorisation falls short. Callers check hasAvx512() first; on other CPUs (and
// other architectures) the portable forms run.

#include "array/Internal.h"

#if defined(__x86_64__) && defined(__GNUC__)

// GCC 12's AVX-512 headers start some results from an "undefined" register, which its own
// flow analysis then reports as maybe uninitialised (a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

namespace ostinel::array::detail {

bool hasAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("fma");
    return has;
}

namespace {

#define OSTINEL_AVX512 __attribute__((target("avx512f,avx512dq,fma")))

// expNonPositive on 16 lanes, with fused multiply-adds.
OSTINEL_AVX512 inline __m512 expNonPositive16(__m512 xIn) {
    const __m512 x = _mm512_max_ps(xIn, _mm512_set1_ps(-87.3f));  // NaN goes to -87.3, as in the scalar form
    const __m512 magic = _mm512_set1_ps(12582912.0f);
    const __m512 n = _mm512_sub_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), magic), magic);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
    const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvttps_epi32(n), _mm512_set1_epi32(127)), 23);
    const __m512 e = _mm512_mul_ps(p, _mm512_castsi512_ps(bits));
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(xIn, xIn, _CMP_UNORD_Q), e, xIn);  // NaN stays NaN
}

// The same rows with 16-lane vectors: the portable build leaves the maximum scalar and splits
// every multiply-add in two.
}  // namespace

OSTINEL_AVX512 void softmaxRowsAvx512(float* scores, int64_t rows, int64_t n, float* inverseTotals) {
    for (int64_t r = 0; r < rows; ++r) {
        float* row = scores + r * n;
        const int64_t whole = n / 16 * 16;
        const __mmask16 tail = static_cast<__mmask16>((1u << (n - whole)) - 1u);
        __m512 most = _mm512_set1_ps(row[0]);
        for (int64_t i = 0; i < whole; i += 16) most = _mm512_max_ps(_mm512_loadu_ps(row + i), most);
        if (tail) most = _mm512_max_ps(_mm512_mask_loadu_ps(most, tail, row + whole), most);
        const __m512 m = _mm512_set1_ps(_mm512_reduce_max_ps(most));
        __m512d low = _mm512_setzero_pd(), high = _mm512_setzero_pd();
        for (int64_t i = 0; i < whole; i += 16) {
            const __m512 e = expNonPositive16(_mm512_sub_ps(_mm512_loadu_ps(row + i), m));
            _mm512_storeu_ps(row + i, e);
            low = _mm512_add_pd(low, _mm512_cvtps_pd(_mm512_castps512_ps256(e)));
            high = _mm512_add_pd(high, _mm512_cvtps_pd(_mm512_extractf32x8_ps(e, 1)));
        }
        if (tail) {
            const __m512 e = _mm512_maskz_mov_ps(tail, expNonPositive16(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, row + whole), m)));
            _mm512_mask_storeu_ps(row + whole, tail, e);
            low = _mm512_add_pd(low, _mm512_cvtps_pd(_mm512_castps512_ps256(e)));
            high = _mm512_add_pd(high, _mm512_cvtps_pd(_mm512_extractf32x8_ps(e, 1)));
        }
        inverseTotals[r] = static_cast<float>(1.0 / _mm512_reduce_add_pd(_mm512_add_pd(low, high)));
    }
}


}  // namespace ostinel::array::detail

#else

namespace ostinel::array::detail {

bool hasAvx512() { return false; }
void softmaxRowsAvx512(float*, int64_t, int64_t, float*) {}

}  // namespace ostinel::array::detail

#endif
