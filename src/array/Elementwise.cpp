// Element-wise ops, activations and reductions.

#include "array/Internal.h"
#include "array/Ops.h"
#include "array/Parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace ostinel::array {

using detail::contiguousStrides;
using detail::normalizeAxis;
using detail::toFloat32;

namespace detail {

// Adds ndim once to a negative axis, so axis -1 with ndim 3 gives 2, while -4 with ndim 3 gives -1
// and throws; a returned value is always in [0, ndim), and for ndim 0 every axis throws.
int64_t normalizeAxis(int64_t axis, int64_t ndim, const char* op) {
    const int64_t a = axis < 0 ? axis + ndim : axis;
    if (a < 0 || a >= ndim) {
        throw ArrayError(std::string(op) + ": axis " + std::to_string(axis) + " out of range for " +
                         std::to_string(ndim) + " axes");
    }
    return a;
}

// Builds row-major element strides: the last axis has stride 1 and each earlier axis multiplies
// the next stride by the next extent, so shape {2,3,4} gives {12,4,1}. A one-axis shape starts the
// loop at -1 and keeps {1}, and an empty shape gives an empty vector.
std::vector<int64_t> contiguousStrides(const Shape& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    for (int64_t i = static_cast<int64_t>(shape.size()) - 2; i >= 0; --i) {
        strides[static_cast<size_t>(i)] = strides[static_cast<size_t>(i + 1)] * shape[static_cast<size_t>(i + 1)];
    }
    return strides;
}

// Rejects negative factors, then compares b against max / a before multiplying, so the product
// itself never overflows; a zero a skips the division and yields 0.
int64_t checkedMul(int64_t a, int64_t b, const char* what) {
    if (a < 0 || b < 0) throw ArrayError(std::string(what) + ": negative size");
    if (a != 0 && b > std::numeric_limits<int64_t>::max() / a) throw ArrayError(std::string(what) + ": size overflow");
    return a * b;
}

// Checks overflow in the direction of b's sign before adding, e.g. a = INT64_MAX - 1 with b = 2
// throws, and a negative b checks against INT64_MIN instead.
int64_t checkedAdd(int64_t a, int64_t b, const char* what) {
    if ((b > 0 && a > std::numeric_limits<int64_t>::max() - b) || (b < 0 && a < std::numeric_limits<int64_t>::min() - b)) {
        throw ArrayError(std::string(what) + ": size overflow");
    }
    return a + b;
}

// Returns the input unchanged when it is already float32, otherwise converts through astype, so
// callers may then read data<float>() for any non-complex input.
Array toFloat32(const Array& x) {
    if (x.dtype() == Dtype::float32) return x;
    return astype(x, Dtype::float32);
}


#if defined(__x86_64__) && defined(__GNUC__)
// With GCC on x86-64, target_clones builds x86-64-v4, AVX2 and default variants of each marked
// function and picks one at run time; elsewhere the macro expands to nothing and a single plain
// version is built.
#define OSTINEL_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define OSTINEL_VECTOR_CLONES
#endif

OSTINEL_VECTOR_CLONES
void geluAffineRow(const float* src, float* dst, int64_t n, float mean, float invStd, float weight, float bias) {
    for (int64_t i = 0; i < n; ++i) dst[i] = geluScalar((src[i] - mean) * invStd * weight + bias);
}

OSTINEL_VECTOR_CLONES
void gluAffineRow(const float* srcA, const float* srcG, float* dst, int64_t n, const float* a, const float* g) {
    for (int64_t i = 0; i < n; ++i) {
        const float va = (srcA[i] - a[0]) * a[1] * a[2] + a[3];
        const float vg = (srcG[i] - g[0]) * g[1] * g[2] + g[3];
        dst[i] = va * sigmoidScalar(vg);
    }
}

OSTINEL_VECTOR_CLONES
void softmaxRowsPortable(float* scores, int64_t rows, int64_t n, float* inverseTotals) {
    for (int64_t r = 0; r < rows; ++r) {
        float* row = scores + r * n;
        const float m = maxOf(row, n);
        inverseTotals[r] = static_cast<float>(1.0 / expShiftedSum(row, m, row, n));
    }
}

// Uses the AVX-512 path when hasAvx512 reports support; with n < 1 it returns before either path
// runs, so inverseTotals is left untouched.
void softmaxRowsUnnormalised(float* scores, int64_t rows, int64_t n, float* inverseTotals) {
    if (n < 1) return;
    if (hasAvx512()) {
        softmaxRowsAvx512(scores, rows, n, inverseTotals);
        return;
    }
    softmaxRowsPortable(scores, rows, n, inverseTotals);
}

}  // namespace detail

// ---- creation -------------------------------------------------------------------------------

Array arange(int64_t stop, Dtype dtype) { return arange(0.0, static_cast<double>(stop), 1.0, dtype); }

// The count is ceil((stop - start) / step): start 0, stop 1, step 0.3 gives ceil(3.33) = 4 values
// 0, 0.3, 0.6, 0.9, and a step pointing away from stop gives a negative count and an empty array.
Array arange(double start, double stop, double step, Dtype dtype) {
    if (!(step != 0.0) || !std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step)) {
        throw ArrayError("arange: start, stop and step must be finite and step non-zero");
    }
    const double countD = std::ceil((stop - start) / step);
    // The negated comparison also rejects NaN, and 9e18 keeps the count below the int64 maximum of
    // about 9.22e18 before the cast.
    if (!(countD < 9.0e18)) throw ArrayError("arange: too many elements");
    const int64_t count = countD > 0 ? static_cast<int64_t>(countD) : 0;
    Array out = Array::empty({count}, dtype);
    for (int64_t i = 0; i < count; ++i) {
        // Each value is computed from start + i * step rather than by repeated addition, so
        // rounding error does not build up along the array.
        const double v = start + static_cast<double>(i) * step;
        switch (dtype) {
        case Dtype::float32: out.mutableData<float>()[i] = static_cast<float>(v); break;
        case Dtype::int32: out.mutableData<int32_t>()[i] = static_cast<int32_t>(v); break;
        case Dtype::uint32: out.mutableData<uint32_t>()[i] = static_cast<uint32_t>(v); break;
        default: throw ArrayError("arange: unsupported dtype");
        }
    }
    return out;
}

// Zero-fills an n x n array, then copies the bytes of a one-element ones array of the same dtype
// into each diagonal slot, so one loop serves every dtype; any dtype not named in the chain is
// treated as complex64.
Array eye(int64_t n, Dtype dtype) {
    Array out = Array::zeros({n, n}, dtype);
    Array one = Array::ones({1}, dtype);
    char* p = reinterpret_cast<char*>(dtype == Dtype::float32 ? static_cast<void*>(out.mutableData<float>())
                                      : dtype == Dtype::int32 ? static_cast<void*>(out.mutableData<int32_t>())
                                      : dtype == Dtype::uint32 ? static_cast<void*>(out.mutableData<uint32_t>())
                                      : dtype == Dtype::boolean ? static_cast<void*>(out.mutableData<bool>())
                                                                : static_cast<void*>(out.mutableData<std::complex<float>>()));
    const char* src = reinterpret_cast<const char*>(
        dtype == Dtype::float32 ? static_cast<const void*>(one.data<float>())
        : dtype == Dtype::int32 ? static_cast<const void*>(one.data<int32_t>())
        : dtype == Dtype::uint32 ? static_cast<const void*>(one.data<uint32_t>())
        : dtype == Dtype::boolean ? static_cast<const void*>(one.data<bool>())
                                  : static_cast<const void*>(one.data<std::complex<float>>()));
    const int64_t es = dtypeSize(dtype);
    // The diagonal slot of row i is flat index i * n + i, scaled by the element size in bytes: for
    // n = 3 float32 the byte offsets are 0, 16 and 32.
    for (int64_t i = 0; i < n; ++i) std::memcpy(p + (i * n + i) * es, src, static_cast<size_t>(es));
    return out;
}

Array zerosLike(const Array& x) { return Array::zeros(x.shape(), x.dtype()); }
Array onesLike(const Array& x) { return Array::ones(x.shape(), x.dtype()); }

// Seeding mt19937_64 from seed makes the output reproducible for a given seed and shape; values
// are drawn in flat index order and uniform_real_distribution draws from [low, high).
Array randomUniform(const Shape& shape, float low, float high, uint64_t seed) {
    Array out = Array::empty(shape, Dtype::float32);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> dist(low, high);
    float* p = out.mutableData<float>();
    for (int64_t i = 0; i < out.size(); ++i) p[i] = dist(rng);
    return out;
}

// Draws from a normal distribution with mean 0 and the given standard deviation, filling in flat
// index order, so the same seed and shape give the same array.
Array randomNormal(const Shape& shape, float stddev, uint64_t seed) {
    Array out = Array::empty(shape, Dtype::float32);
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> dist(0.0f, stddev);
    float* p = out.mutableData<float>();
    for (int64_t i = 0; i < out.size(); ++i) p[i] = dist(rng);
    return out;
}

namespace {

template <typename From, typename To>
void convertLoop(const From* src, To* dst, int64_t n) {
    for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<To>(src[i]);
}

// Reads x according to its own dtype and casts each element into dst, which must hold x.size()
// elements; a complex64 source keeps only the real part.
template <typename To>
void convertFrom(const Array& x, To* dst) {
    const int64_t n = x.size();
    switch (x.dtype()) {
    case Dtype::float32: convertLoop(x.data<float>(), dst, n); break;
    case Dtype::int32: convertLoop(x.data<int32_t>(), dst, n); break;
    case Dtype::uint32: convertLoop(x.data<uint32_t>(), dst, n); break;
    case Dtype::boolean: convertLoop(x.data<bool>(), dst, n); break;
    case Dtype::complex64: {
        const std::complex<float>* p = x.data<std::complex<float>>();
        for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<To>(p[i].real());
        break;
    }
    }
}

}  // namespace

// Returns the input when the dtype already matches; otherwise it dispatches on the target dtype,
// with float32 sources given explicit range checks for the integer targets and the boolean and
// complex64 targets read through the float vector from toVector.
Array astype(const Array& x, Dtype dtype) {
    if (x.dtype() == dtype) return x;
    Array out = Array::empty(x.shape(), dtype);
    switch (dtype) {
    case Dtype::float32: {
        float* dst = out.mutableData<float>();
        convertFrom(x, dst);
        break;
    }
    case Dtype::int32: {
        if (x.dtype() == Dtype::float32) {
            // Truncation toward zero; values that do not fit (or NaN) become 0 rather than UB.
            const float* p = x.data<float>();
            int32_t* dst = out.mutableData<int32_t>();
            for (int64_t i = 0; i < x.size(); ++i) {
                const float v = p[i];
                // Both bounds are strict, so NaN fails both comparisons and gives 0, 3.9 gives 3,
                // -3.9 gives -3, and exactly -2^31 also gives 0.
                dst[i] = (v > -2147483648.0f && v < 2147483648.0f) ? static_cast<int32_t>(v) : 0;
            }
        } else {
            convertFrom(x, out.mutableData<int32_t>());
        }
        break;
    }
    case Dtype::uint32: {
        if (x.dtype() == Dtype::float32) {
            const float* p = x.data<float>();
            uint32_t* dst = out.mutableData<uint32_t>();
            for (int64_t i = 0; i < x.size(); ++i) {
                const float v = p[i];
                // Negative values, NaN and anything at or above 2^32 become 0, so -1.5 gives 0 and
                // 3.9 gives 3.
                dst[i] = (v >= 0.0f && v < 4294967296.0f) ? static_cast<uint32_t>(v) : 0u;
            }
        } else {
            convertFrom(x, out.mutableData<uint32_t>());
        }
        break;
    }
    case Dtype::boolean: {
        bool* dst = out.mutableData<bool>();
        // A complex64 source is first reduced to its real part, so a value such as (0, 2) becomes
        // false.
        const Array f = x.dtype() == Dtype::complex64 ? real(x) : x;
        const std::vector<float> v = f.toVector();
        for (int64_t i = 0; i < x.size(); ++i) dst[i] = v[static_cast<size_t>(i)] != 0.0f;
        break;
    }
    case Dtype::complex64: {
        // The imaginary part of each converted value is set to zero.
        const std::vector<float> v = x.toVector();
        std::complex<float>* dst = out.mutableData<std::complex<float>>();
        for (int64_t i = 0; i < x.size(); ++i) dst[i] = {v[static_cast<size_t>(i)], 0.0f};
        break;
    }
    }
    return out;
}

// ---- broadcasting binary kernels ------------------------------------------------------------

Shape broadcastShapes(const Shape& a, const Shape& b) {
    // Aligns the shapes on their trailing axes and treats missing leading axes as extent 1, so
    // {3,1,5} with {4,5} gives {3,4,5}; extent 0 against 1 gives 0, while 0 against 2 throws.
    const size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (size_t i = 0; i < n; ++i) {
        // Positions before the first real axis of a are padding and count as extent 1.
        const int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
        const int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (da == db || db == 1) {
            out[i] = da;
        } else if (da == 1) {
            out[i] = db;
        } else {
            throw ArrayError("shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
        }
    }
    return out;
}

namespace {

// Element strides of `shape` broadcast to `out` (0 on broadcast axes).
std::vector<int64_t> broadcastStrides(const Shape& shape, const Shape& out) {
    // Leading axes that shape lacks and axes of extent 1 get stride 0 so the same element is
    // reread along them; shape {4,1} into {2,4,3} gives own strides {1,1} and result {0,1,0}.
    std::vector<int64_t> strides(out.size(), 0);
    const std::vector<int64_t> own = contiguousStrides(shape);
    const size_t lead = out.size() - shape.size();
    for (size_t i = 0; i < shape.size(); ++i) {
        strides[lead + i] = shape[i] == 1 ? 0 : own[i];
    }
    return strides;
}

// 32768 elements is the per-task work size passed to parallelFor for cheap element-wise loops; the
// unary functions pass a quarter of it.
constexpr int64_t kParallelElements = 1 << 15;

template <typename TA, typename TB, typename TO, typename F>
Array binaryKernel(const Array& a, const Array& b, Dtype outType, F f) {
    const Shape outShape = broadcastShapes(a.shape(), b.shape());
    Array out = Array::empty(outShape, outType);
    const int64_t total = out.size();
    // An empty output returns before any data pointer is read.
    if (total == 0) return out;
    const TA* pa = a.data<TA>();
    const TB* pb = b.data<TB>();
    TO* po = out.mutableData<TO>();
    if (a.shape() == b.shape()) {
        parallelFor(total, kParallelElements, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) po[i] = f(pa[i], pb[i]);
        });
        return out;
    }
    // When b has one element every axis of b has extent 1, so the output has exactly a's element
    // count in a's order and a can be indexed flat.
    if (b.size() == 1) {
        const TB vb = pb[0];
        parallelFor(total, kParallelElements, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) po[i] = f(pa[i], vb);
        });
        return out;
    }
    if (a.size() == 1) {
        const TA va = pa[0];
        parallelFor(total, kParallelElements, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) po[i] = f(va, pb[i]);
        });
        return out;
    }
    // General case: walk rows of the last axis; each row has fixed strides for a and b.
    const std::vector<int64_t> sa = broadcastStrides(a.shape(), outShape);
    const std::vector<int64_t> sb = broadcastStrides(b.shape(), outShape);
    const int64_t nd = static_cast<int64_t>(outShape.size());
    // inner is non-zero here because total is positive, so the division is exact.
    const int64_t inner = outShape.back();
    const int64_t rows = total / inner;
    const int64_t ia = sa.back();
    const int64_t ib = sb.back();
    // The per-task row count keeps about 32768 elements per task, e.g. inner 100 gives 327 rows,
    // with at least one row per task.
    parallelFor(rows, std::max<int64_t>(1, kParallelElements / std::max<int64_t>(1, inner)), [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            int64_t rem = r;
            int64_t offA = 0;
            int64_t offB = 0;
            for (int64_t d = nd - 2; d >= 0; --d) {
                const int64_t extent = outShape[static_cast<size_t>(d)];
                const int64_t idx = rem % extent;
                rem /= extent;
                offA += idx * sa[static_cast<size_t>(d)];
                offB += idx * sb[static_cast<size_t>(d)];
            }
            TO* o = po + r * inner;
            const TA* ra = pa + offA;
            const TB* rb = pb + offB;
            // Last-axis strides from broadcastStrides are only 1 (contiguous) or 0 (held value);
            // the final branch covers both being 0, which only happens when inner is 1.
            if (ia == 1 && ib == 1) {
                for (int64_t i = 0; i < inner; ++i) o[i] = f(ra[i], rb[i]);
            } else if (ia == 1 && ib == 0) {
                const TB vb = rb[0];
                for (int64_t i = 0; i < inner; ++i) o[i] = f(ra[i], vb);
            } else if (ia == 0 && ib == 1) {
                const TA va = ra[0];
                for (int64_t i = 0; i < inner; ++i) o[i] = f(va, rb[i]);
            } else {
                for (int64_t i = 0; i < inner; ++i) o[i] = f(ra[i * ia], rb[i * ib]);
            }
        }
    });
    return out;
}

// Complex input throws; int32 with int32 and uint32 with uint32 stay integer through fi, and every
// other mix, including int32 with uint32 or boolean, goes to float32 through ff.
template <typename FF, typename FI>
Array realArithmetic(const Array& a, const Array& b, const char* name, FF ff, FI fi) {
    if (a.dtype() == Dtype::complex64 || b.dtype() == Dtype::complex64) throw ArrayError(std::string(name) + " of complex64");
    if (a.dtype() == b.dtype() && a.dtype() == Dtype::int32) {
        return binaryKernel<int32_t, int32_t, int32_t>(a, b, Dtype::int32, fi);
    }
    if (a.dtype() == b.dtype() && a.dtype() == Dtype::uint32) {
        return binaryKernel<uint32_t, uint32_t, uint32_t>(a, b, Dtype::uint32, fi);
    }
    return binaryKernel<float, float, float>(toFloat32(a), toFloat32(b), Dtype::float32, ff);
}

// Complex64 must pair with complex64, and ff is then called on complex values, so ff must accept
// both float and complex arguments, as the generic lambdas in add, subtract and multiply do.
template <typename FF, typename FI>
Array arithmetic(const Array& a, const Array& b, const char* name, FF ff, FI fi) {
    if (a.dtype() == Dtype::complex64 || b.dtype() == Dtype::complex64) {
        if (a.dtype() != Dtype::complex64 || b.dtype() != Dtype::complex64) {
            throw ArrayError(std::string(name) + ": complex64 combines only with complex64");
        }
        return binaryKernel<std::complex<float>, std::complex<float>, std::complex<float>>(
            a, b, Dtype::complex64, [&](std::complex<float> x, std::complex<float> y) { return ff(x, y); });
    }
    if (a.dtype() == b.dtype() && a.dtype() == Dtype::int32) {
        return binaryKernel<int32_t, int32_t, int32_t>(a, b, Dtype::int32, fi);
    }
    if (a.dtype() == b.dtype() && a.dtype() == Dtype::uint32) {
        return binaryKernel<uint32_t, uint32_t, uint32_t>(a, b, Dtype::uint32, fi);
    }
    return binaryKernel<float, float, float>(toFloat32(a), toFloat32(b), Dtype::float32,
                                             [&](float x, float y) { return ff(x, y); });
}

// Always converts both operands to float32 and returns float32, whatever the input dtypes.
template <typename F>
Array floatBinary(const Array& a, const Array& b, F f) {
    return binaryKernel<float, float, float>(toFloat32(a), toFloat32(b), Dtype::float32, f);
}

// Same-dtype integer operands compare natively; other mixes compare in float32 and yield boolean,
// so int32 or uint32 values above 2^24 can round before comparing.
template <typename F>
Array comparison(const Array& a, const Array& b, F f) {
    if (a.dtype() == b.dtype() && a.dtype() == Dtype::int32) {
        return binaryKernel<int32_t, int32_t, bool>(a, b, Dtype::boolean, f);
    }
    if (a.dtype() == b.dtype() && a.dtype() == Dtype::uint32) {
        return binaryKernel<uint32_t, uint32_t, bool>(a, b, Dtype::boolean, f);
    }
    if (a.dtype() == Dtype::complex64 || b.dtype() == Dtype::complex64) throw ArrayError("comparison of complex64");
    return binaryKernel<float, float, bool>(toFloat32(a), toFloat32(b), Dtype::boolean, f);
}

}  // namespace

Array add(const Array& a, const Array& b) {
    return arithmetic(a, b, "add", [](auto x, auto y) { return x + y; }, [](auto x, auto y) { return x + y; });
}
Array subtract(const Array& a, const Array& b) {
    return arithmetic(a, b, "subtract", [](auto x, auto y) { return x - y; }, [](auto x, auto y) { return x - y; });
}
Array multiply(const Array& a, const Array& b) {
    return arithmetic(a, b, "multiply", [](auto x, auto y) { return x * y; }, [](auto x, auto y) { return x * y; });
}
// Real operands always take true division in float32, so int32 7 / 2 gives 3.5 and an integer
// divide by zero gives an infinity or NaN rather than a trap.
Array divide(const Array& a, const Array& b) {
    if (a.dtype() == Dtype::complex64 || b.dtype() == Dtype::complex64) {
        return arithmetic(a, b, "divide", [](auto x, auto y) { return x / y; }, [](auto x, auto) { return x; });
    }
    // True division: integer operands give float32.
    return floatBinary(a, b, [](float x, float y) { return x / y; });
}
// If x is NaN the float functor returns x, and if y is NaN then x > y is false and y is returned,
// so NaN on either side propagates: max(NaN, 1) and max(1, NaN) are both NaN.
Array maximum(const Array& a, const Array& b) {
    return realArithmetic(a, b, "maximum", [](float x, float y) { return x > y || x != x ? x : y; },
                      [](auto x, auto y) { return x > y ? x : y; });
}
// Mirrors maximum, with the same NaN propagation on either side.
Array minimum(const Array& a, const Array& b) {
    return realArithmetic(a, b, "minimum", [](float x, float y) { return x < y || x != x ? x : y; },
                      [](auto x, auto y) { return x < y ? x : y; });
}
// Computed in float32 for every dtype, so int32 2 to the power 3 gives 8.0f.
Array power(const Array& a, const Array& b) {
    return floatBinary(a, b, [](float x, float y) { return std::pow(x, y); });
}
// The first argument is the y coordinate, matching std::atan2(y, x).
Array arctan2(const Array& y, const Array& x) {
    return floatBinary(y, x, [](float a, float b) { return std::atan2(a, b); });
}

Array equal(const Array& a, const Array& b) { return comparison(a, b, [](auto x, auto y) { return x == y; }); }
Array notEqual(const Array& a, const Array& b) { return comparison(a, b, [](auto x, auto y) { return x != y; }); }
Array less(const Array& a, const Array& b) { return comparison(a, b, [](auto x, auto y) { return x < y; }); }
Array lessEqual(const Array& a, const Array& b) { return comparison(a, b, [](auto x, auto y) { return x <= y; }); }
Array greater(const Array& a, const Array& b) { return comparison(a, b, [](auto x, auto y) { return x > y; }); }
Array greaterEqual(const Array& a, const Array& b) { return comparison(a, b, [](auto x, auto y) { return x >= y; }); }

// Both operands are converted to boolean first, so any non-zero value counts as true before
// broadcasting.
Array logicalAnd(const Array& a, const Array& b) {
    return binaryKernel<bool, bool, bool>(astype(a, Dtype::boolean), astype(b, Dtype::boolean), Dtype::boolean,
                                          [](bool x, bool y) { return x && y; });
}
Array logicalOr(const Array& a, const Array& b) {
    return binaryKernel<bool, bool, bool>(astype(a, Dtype::boolean), astype(b, Dtype::boolean), Dtype::boolean,
                                          [](bool x, bool y) { return x || y; });
}
// Converts to boolean first and flips each element in a single-threaded loop.
Array logicalNot(const Array& a) {
    Array c = astype(a, Dtype::boolean);
    Array out = Array::empty(c.shape(), Dtype::boolean);
    const bool* p = c.data<bool>();
    bool* o = out.mutableData<bool>();
    for (int64_t i = 0; i < c.size(); ++i) o[i] = !p[i];
    return out;
}

// Broadcasts all three shapes together and always returns float32; each broadcast array is then
// read by flat index, which relies on broadcastTo giving data laid out over the full shape.
Array where(const Array& cond, const Array& a, const Array& b) {
    const Shape shape = broadcastShapes(broadcastShapes(cond.shape(), a.shape()), b.shape());
    const Array c = broadcastTo(astype(cond, Dtype::boolean), shape);
    const Array x = broadcastTo(toFloat32(a), shape);
    const Array y = broadcastTo(toFloat32(b), shape);
    Array out = Array::empty(shape, Dtype::float32);
    const bool* pc = c.data<bool>();
    const float* px = x.data<float>();
    const float* py = y.data<float>();
    float* po = out.mutableData<float>();
    parallelFor(out.size(), kParallelElements, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) po[i] = pc[i] ? px[i] : py[i];
    });
    return out;
}

Array operator+(const Array& a, const Array& b) { return add(a, b); }
Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
Array operator/(const Array& a, const Array& b) { return divide(a, b); }
Array operator-(const Array& a) { return negative(a); }
Array operator+(const Array& a, float b) { return add(a, Array::scalar(b)); }
Array operator-(const Array& a, float b) { return subtract(a, Array::scalar(b)); }
Array operator*(const Array& a, float b) { return multiply(a, Array::scalar(b)); }
Array operator/(const Array& a, float b) { return divide(a, Array::scalar(b)); }
Array operator+(float a, const Array& b) { return add(Array::scalar(a), b); }
Array operator-(float a, const Array& b) { return subtract(Array::scalar(a), b); }
Array operator*(float a, const Array& b) { return multiply(Array::scalar(a), b); }
Array operator/(float a, const Array& b) { return divide(Array::scalar(a), b); }

// ---- unary ----------------------------------------------------------------------------------

namespace {

// Rejects complex input, converts everything else to float32 and applies f in parallel with a
// quarter-size work unit of 8192 elements per task.
template <typename F>
Array unaryFloat(const Array& xIn, F f) {
    if (xIn.dtype() == Dtype::complex64) throw ArrayError("element-wise function of complex64");
    const Array x = toFloat32(xIn);
    Array out = Array::empty(x.shape(), Dtype::float32);
    const float* p = x.data<float>();
    float* o = out.mutableData<float>();
    parallelFor(x.size(), kParallelElements / 4, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) o[i] = f(p[i]);
    });
    return out;
}

}  // namespace

// int32 stays int32 by multiplying by a -1 scalar and complex64 multiplies by (-1, 0); uint32 and
// boolean fall through to float32, so uint32 5 gives -5.0f.
Array negative(const Array& x) {
    if (x.dtype() == Dtype::int32) return multiply(x, Array::fromInt32({-1}, {}));
    if (x.dtype() == Dtype::complex64) return multiply(x, Array::fromComplex({{-1.0f, 0.0f}}, {}));
    return unaryFloat(x, [](float v) { return -v; });
}
// A complex64 input gives its float32 magnitude, e.g. 3+4i gives 5; other dtypes go through
// float32 fabs.
Array abs(const Array& x) {
    if (x.dtype() == Dtype::complex64) {
        Array out = Array::empty(x.shape(), Dtype::float32);
        const std::complex<float>* p = x.data<std::complex<float>>();
        float* o = out.mutableData<float>();
        for (int64_t i = 0; i < x.size(); ++i) o[i] = std::abs(p[i]);
        return out;
    }
    return unaryFloat(x, [](float v) { return std::fabs(v); });
}
Array exp(const Array& x) { return unaryFloat(x, [](float v) { return std::exp(v); }); }
Array log(const Array& x) { return unaryFloat(x, [](float v) { return std::log(v); }); }
Array sqrt(const Array& x) { return unaryFloat(x, [](float v) { return std::sqrt(v); }); }
// Zero gives +infinity and negative input gives NaN, since no guard is applied.
Array rsqrt(const Array& x) { return unaryFloat(x, [](float v) { return 1.0f / std::sqrt(v); }); }
Array square(const Array& x) { return unaryFloat(x, [](float v) { return v * v; }); }
Array sin(const Array& x) { return unaryFloat(x, [](float v) { return std::sin(v); }); }
Array cos(const Array& x) { return unaryFloat(x, [](float v) { return std::cos(v); }); }
Array tanh(const Array& x) { return unaryFloat(x, [](float v) { return std::tanh(v); }); }
Array sigmoid(const Array& x) { return unaryFloat(x, [](float v) { return detail::sigmoidScalar(v); }); }
Array erf(const Array& x) { return unaryFloat(x, [](float v) { return std::erf(v); }); }
Array floor(const Array& x) { return unaryFloat(x, [](float v) { return std::floor(v); }); }
// Runs geluAffineRow on each parallel range with identity parameters, so the clone-dispatched loop
// does the work on a contiguous slice.
Array gelu(const Array& xIn) {
    if (xIn.dtype() == Dtype::complex64) throw ArrayError("gelu of complex64");
    const Array x = toFloat32(xIn);
    Array out = Array::empty(x.shape(), Dtype::float32);
    const float* p = x.data<float>();
    float* o = out.mutableData<float>();
    parallelFor(x.size(), kParallelElements / 4, [&](int64_t begin, int64_t end) {
        detail::geluAffineRow(p + begin, o + begin, end - begin, 0.0f, 1.0f, 1.0f, 0.0f);
    });
    return out;
}

// Splits the axis into a value half followed by a gate half and returns value * sigmoid(gate); x
// is viewed as outer x n x inner, with each outer item a contiguous block of n * inner. For shape
// {2,6,5} on axis 1, outer is 2, inner is 5 and span is 15, so item r starts at r * 30 and its
// gates at r * 30 + 15.
Array glu(const Array& xIn, int64_t axis) {
    const Array x = toFloat32(xIn);
    const int64_t a = normalizeAxis(axis, x.ndim(), "glu");
    const int64_t n = x.shape()[static_cast<size_t>(a)];
    if (n % 2 != 0) throw ArrayError("glu: axis of size " + std::to_string(n) + " is not even");
    int64_t outer = 1;
    for (int64_t i = 0; i < a; ++i) outer *= x.shape()[static_cast<size_t>(i)];
    // The max with 1 avoids dividing by zero when an extent is 0.
    const int64_t inner = x.size() / std::max<int64_t>(1, outer * n);
    Shape outShape = x.shape();
    outShape[static_cast<size_t>(a)] = n / 2;
    Array out = Array::empty(outShape, Dtype::float32);
    const float* p = x.data<float>();
    float* o = out.mutableData<float>();
    const int64_t span = n / 2 * inner;  // gated values per outer item
    // An empty outer range or empty half axis leaves a zero-element output with nothing to
    // compute.
    if (outer == 0 || span == 0) return out;
    // Split within the items as well: a batch of one is the common case and must not run on one thread.
    const float identity[4] = {0.0f, 1.0f, 1.0f, 0.0f};
    // pieces is ceil(span / 8192), so span 20000 gives 3 pieces of size 6667, the last covering
    // 6666 elements.
    const int64_t pieces = std::max<int64_t>(1, (span + kParallelElements / 4 - 1) / (kParallelElements / 4));
    const int64_t pieceSize = (span + pieces - 1) / pieces;
    parallelFor(outer * pieces, 1, [&](int64_t begin, int64_t end) {
        for (int64_t job = begin; job < end; ++job) {
            const int64_t r = job / pieces;
            const int64_t i0 = (job % pieces) * pieceSize;
            const int64_t i1 = std::min(span, i0 + pieceSize);
            // Rounding up the piece size can push a piece's start past span; such pieces are
            // skipped.
            if (i1 <= i0) continue;
            const float* first = p + r * 2 * span;
            detail::gluAffineRow(first + i0, first + span + i0, o + r * span + i0, i1 - i0, identity, identity);
        }
    });
    return out;
}

// A non-last axis is swapped to the end so every softmax row is contiguous, and the result is
// swapped back; each row subtracts its maximum, sums the exponentials in double and multiplies by
// the reciprocal.
Array softmax(const Array& xIn, int64_t axis) {
    const Array x0 = toFloat32(xIn);
    const int64_t a = normalizeAxis(axis, x0.ndim(), "softmax");
    const bool last = a == x0.ndim() - 1;
    Array x = x0;
    if (!last) x = swapAxes(x0, a, -1);
    // A zero-dimensional input is treated as one row of length 1, so its softmax is 1.
    const int64_t n = x.ndim() ? x.shape().back() : 1;
    // An axis of length 0 gives no rows and an empty result.
    const int64_t rows = n ? x.size() / n : 0;
    Array out = Array::empty(x.shape(), Dtype::float32);
    const float* p = x.data<float>();
    float* o = out.mutableData<float>();
    // Each task covers about 4096 elements, e.g. n = 100 gives 40 rows per task.
    parallelFor(rows, std::max<int64_t>(1, 4096 / std::max<int64_t>(1, n)), [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            const float* row = p + r * n;
            float* dst = o + r * n;
            if (n == 0) continue;
            const float m = detail::maxOf(row, n);
            const double total = detail::expShiftedSum(row, m, dst, n);
            const float inv = static_cast<float>(1.0 / total);
            for (int64_t i = 0; i < n; ++i) dst[i] *= inv;
        }
    });
    if (!last) return swapAxes(out, a, -1);
    return out;
}

// ---- reductions -----------------------------------------------------------------------------

namespace {

// Selects how reduce combines each row; max and min skip the summation paths.
enum class Reduction { sum, mean, var, max, min };

// Moves the reduced axes after the kept axes so each output element's inputs form one contiguous
// row of rowLength. For shape {2,3,4} with axes {1}, perm is {0,2,1}, rows is 8, rowLength is 3,
// and the output is {2,4}, or {2,1,4} with keepDims.
Array reduce(const Array& xIn, const Axes& axesIn, bool keepDims, Reduction kind, int64_t ddof, const char* name) {
    if (xIn.dtype() == Dtype::complex64) throw ArrayError(std::string(name) + " of complex64");
    const Array x0 = toFloat32(xIn);
    const int64_t nd = x0.ndim();
    // Starting every flag at axesIn.empty() means an empty axis list reduces over all axes.
    std::vector<bool> reduced(static_cast<size_t>(nd), axesIn.empty());
    for (int64_t axis : axesIn) {
        const int64_t a = normalizeAxis(axis, nd, name);
        // Listing the same axis twice, even as 1 and -2 on a two-axis array, throws.
        if (reduced[static_cast<size_t>(a)]) throw ArrayError(std::string(name) + ": repeated axis");
        reduced[static_cast<size_t>(a)] = true;
    }
    // Move the reduced axes to the end (a copy only when they are not there already).
    Axes perm;
    Shape outShape;
    Shape keptShape;
    int64_t rowLength = 1;
    for (int64_t i = 0; i < nd; ++i) {
        if (!reduced[static_cast<size_t>(i)]) {
            perm.push_back(i);
            keptShape.push_back(x0.shape()[static_cast<size_t>(i)]);
        }
    }
    for (int64_t i = 0; i < nd; ++i) {
        if (reduced[static_cast<size_t>(i)]) {
            perm.push_back(i);
            rowLength *= x0.shape()[static_cast<size_t>(i)];
        }
    }
    for (int64_t i = 0; i < nd; ++i) {
        if (!reduced[static_cast<size_t>(i)]) {
            outShape.push_back(x0.shape()[static_cast<size_t>(i)]);
        } else if (keepDims) {
            outShape.push_back(1);
        }
    }
    // The transpose is skipped when the kept and reduced axes are already in order, avoiding a
    // copy.
    bool identity = true;
    for (int64_t i = 0; i < nd; ++i) identity = identity && perm[static_cast<size_t>(i)] == i;
    const Array x = identity ? x0 : transpose(x0, perm);
    const int64_t rows = shapeElementCount(keptShape);
    Array out = Array::empty(outShape, Dtype::float32);
    float* o = out.mutableData<float>();
    const float* p = x.data<float>();
    // max and min have no value for an empty row, so they throw before any row is read.
    if ((kind == Reduction::max || kind == Reduction::min) && rowLength == 0) {
        throw ArrayError(std::string(name) + " over an empty axis");
    }

    auto sumRange = [](const float* row, int64_t begin, int64_t end) { return detail::sumOf(row + begin, end - begin); };
    auto deviationRange = [](const float* row, int64_t begin, int64_t end, double centre) {
        return detail::squaredDeviationsOf(row + begin, end - begin, centre);
    };
    // Turns a double accumulation into the float result; for var, total is the sum of squared
    // deviations divided by rowLength - ddof, so {1,2,3,4} gives 5 / 4 = 1.25 with ddof 0 and 5 /
    // 3 with ddof 1, and a divisor of zero or below gives NaN.
    auto finish = [&](double total, double centre) -> float {
        (void)centre;
        switch (kind) {
        case Reduction::sum: return static_cast<float>(total);
        case Reduction::mean: return static_cast<float>(total / static_cast<double>(rowLength));
        case Reduction::var: {
            const double n = static_cast<double>(rowLength - ddof);
            return static_cast<float>(n > 0 ? total / n : std::numeric_limits<double>::quiet_NaN());
        }
        default: return 0.0f;
        }
    };

    // Scans each row once; the first NaN found ends the scan and becomes the result, and a NaN in
    // row[0] survives because std::max and std::min return their first argument when the
    // comparison with NaN is false. So {1, NaN, 5} gives NaN.
    if (kind == Reduction::max || kind == Reduction::min) {
        parallelFor(rows, 1, [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r) {
                const float* row = p + r * rowLength;
                float m = row[0];
                for (int64_t i = 1; i < rowLength; ++i) {
                    const float v = row[i];
                    if (v != v) {
                        m = v;
                        break;
                    }
                    m = kind == Reduction::max ? std::max(m, v) : std::min(m, v);
                }
                o[r] = m;
            }
        });
        return out;
    }

    const int64_t workers = workerCount();
    // One task per row is used when there are at least as many rows as workers or rows are shorter
    // than 65536; otherwise each long row is split across the pool.
    if (rows >= workers || rowLength < (1 << 16)) {
        parallelFor(rows, std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(1, rowLength)), [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r) {
                const float* row = p + r * rowLength;
                const double total = sumRange(row, 0, rowLength);
                if (kind == Reduction::var) {
                    // Variance takes two passes, the mean first and then squared deviations from
                    // it, rather than subtracting squared means from a sum of squares.
                    const double centre = total / static_cast<double>(rowLength);
                    o[r] = finish(deviationRange(row, 0, rowLength, centre), centre);
                } else {
                    o[r] = finish(total, 0.0);
                }
            }
        });
        return out;
    }
    // Few long rows: split each row into chunks across the pool, partial sums in double.
    const int64_t chunks = workers * 2;
    // Chunk bounds are clamped to rowLength, so trailing chunks can be empty: rowLength 10 with 8
    // chunks gives per 2 and chunks 5 to 7 cover nothing.
    const int64_t per = (rowLength + chunks - 1) / chunks;
    std::vector<double> partial(static_cast<size_t>(rows * chunks));
    std::vector<double> centres(static_cast<size_t>(rows), 0.0);
    // Each (row, chunk) task writes its own slot of partial, so no locking is needed; the
    // deviation pass reads centres and must run only after the sum pass has filled them.
    auto pass = [&](bool deviations) {
        parallelFor(rows * chunks, 1, [&](int64_t begin, int64_t end) {
            for (int64_t t = begin; t < end; ++t) {
                const int64_t r = t / chunks;
                const int64_t c = t % chunks;
                const int64_t b = std::min(rowLength, c * per);
                const int64_t e = std::min(rowLength, b + per);
                const float* row = p + r * rowLength;
                partial[static_cast<size_t>(t)] = deviations ? deviationRange(row, b, e, centres[static_cast<size_t>(r)])
                                                             : sumRange(row, b, e);
            }
        });
    };
    pass(false);
    // Partial sums are added in fixed chunk order, so the result does not depend on how the tasks
    // were scheduled.
    for (int64_t r = 0; r < rows; ++r) {
        double total = 0.0;
        for (int64_t c = 0; c < chunks; ++c) total += partial[static_cast<size_t>(r * chunks + c)];
        centres[static_cast<size_t>(r)] = total / static_cast<double>(rowLength);
        if (kind != Reduction::var) o[r] = finish(total, 0.0);
    }
    // The second pass reuses partial for squared deviations around each row's centre.
    if (kind == Reduction::var) {
        pass(true);
        for (int64_t r = 0; r < rows; ++r) {
            double total = 0.0;
            for (int64_t c = 0; c < chunks; ++c) total += partial[static_cast<size_t>(r * chunks + c)];
            o[r] = finish(total, centres[static_cast<size_t>(r)]);
        }
    }
    return out;
}

}  // namespace

Array sum(const Array& x, const Axes& axes, bool keepDims) { return reduce(x, axes, keepDims, Reduction::sum, 0, "sum"); }
Array mean(const Array& x, const Axes& axes, bool keepDims) {
    return reduce(x, axes, keepDims, Reduction::mean, 0, "mean");
}
Array var(const Array& x, const Axes& axes, bool keepDims, int64_t ddof) {
    return reduce(x, axes, keepDims, Reduction::var, ddof, "var");
}
// Takes the square root of var, so a NaN variance from a too-large ddof stays NaN.
Array stddev(const Array& x, const Axes& axes, bool keepDims, int64_t ddof) { return sqrt(var(x, axes, keepDims, ddof)); }
Array max(const Array& x, const Axes& axes, bool keepDims) { return reduce(x, axes, keepDims, Reduction::max, 0, "max"); }
Array min(const Array& x, const Axes& axes, bool keepDims) { return reduce(x, axes, keepDims, Reduction::min, 0, "min"); }

// Normalises each row of the last axis using its mean and population variance (divided by d), both
// computed in double, with eps added before the square root; row {1,3} with eps 0 has mean 2,
// variance 1 and gives {-1,1}. weight and bias are optional and checked only by element count
// against d.
Array layerNorm(const Array& xIn, const Array* weight, const Array* bias, float eps) {
    const Array x = toFloat32(xIn);
    if (x.ndim() == 0) throw ArrayError("layerNorm of a scalar");
    const int64_t d = x.shape().back();
    if (weight && weight->size() != d) throw ArrayError("layerNorm: weight does not match " + shapeText(x.shape()));
    if (bias && bias->size() != d) throw ArrayError("layerNorm: bias does not match " + shapeText(x.shape()));
    // The converted copies stay in scope so the pw and pb pointers remain valid inside the
    // parallel loop.
    const Array w = weight ? toFloat32(*weight) : Array();
    const Array b = bias ? toFloat32(*bias) : Array();
    const float* pw = weight ? w.data<float>() : nullptr;
    const float* pb = bias ? b.data<float>() : nullptr;
    // A last axis of length 0 gives no rows and an empty output.
    const int64_t rows = d ? x.size() / d : 0;
    Array out = Array::empty(x.shape(), Dtype::float32);
    const float* p = x.data<float>();
    float* o = out.mutableData<float>();
    parallelFor(rows, std::max<int64_t>(1, 8192 / std::max<int64_t>(1, d)), [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            const float* row = p + r * d;
            float* dst = o + r * d;
            double s = 0.0;
            for (int64_t i = 0; i < d; ++i) s += row[i];
            const double m = s / static_cast<double>(d);
            double v = 0.0;
            for (int64_t i = 0; i < d; ++i) {
                const double c = row[i] - m;
                v += c * c;
            }
            const float inv = 1.0f / std::sqrt(static_cast<float>(v / static_cast<double>(d)) + eps);
            const float mf = static_cast<float>(m);
            for (int64_t i = 0; i < d; ++i) {
                float y = (row[i] - mf) * inv;
                if (pw) y *= pw[i];
                if (pb) y += pb[i];
                dst[i] = y;
            }
        }
    });
    return out;
}

// Broadcasts both inputs and returns the largest absolute difference in double; NaN on only one
// side returns infinity, NaN on both sides counts as equal, and an empty input gives 0.
double maxAbsDifference(const Array& a, const Array& b) {
    const Shape shape = broadcastShapes(a.shape(), b.shape());
    const Array x = broadcastTo(toFloat32(a), shape);
    const Array y = broadcastTo(toFloat32(b), shape);
    const float* px = x.data<float>();
    const float* py = y.data<float>();
    double m = 0.0;
    for (int64_t i = 0; i < x.size(); ++i) {
        const bool nanX = px[i] != px[i];
        const bool nanY = py[i] != py[i];
        if (nanX || nanY) {
            if (nanX != nanY) return std::numeric_limits<double>::infinity();
            continue;  // NaN on both sides counts as equal
        }
        // Equal infinities are skipped here because inf - inf would give NaN; an infinity against
        // a finite value still gives infinity.
        if (px[i] == py[i]) continue;  // also equal infinities
        m = std::max(m, std::fabs(static_cast<double>(px[i]) - static_cast<double>(py[i])));
    }
    return m;
}

}  // namespace ostinel::array
