#pragma once

// The op set of the CPU array library: element-wise maths with broadcasting, reductions, shape
// and indexing ops, matrix products (OpenBLAS), convolutions (channels-last as the layer kit
// stores them, plus channels-first forms that skip the layout transposes), real FFTs (FFTW),
// and a few activations. Every op is eager and returns a new Array; inputs are never modified.
//
// Conventions:
//   - Axes may be negative (counted from the end). Shapes broadcast as in numpy.
//   - Arithmetic runs in float32 (int32/uint32 operands of float ops are converted); integer
//     ops on two integer arrays of one dtype stay integer. Comparisons return boolean arrays.
//   - Reductions accumulate in double, so statistics over a million elements stay exact enough.
//   - Misuse throws ArrayError with a message naming the op and the shapes; nothing else throws.
//
// Threads: ops may be called from any thread. Large ops run on the library's worker pool
// (see Parallel.h); OpenBLAS is held to one thread and called from the pool, so the two never
// compete for cores.

#include "array/Array.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostinel::array {

using Axes = std::vector<int64_t>;

// ---- creation -------------------------------------------------------------------------------
Array arange(int64_t stop, Dtype dtype = Dtype::int32);                       // 0 .. stop-1
Array arange(double start, double stop, double step, Dtype dtype = Dtype::float32);
Array eye(int64_t n, Dtype dtype = Dtype::float32);
Array zerosLike(const Array& x);
Array onesLike(const Array& x);
// Seeded, reproducible random arrays (for tests, benchmarks and fresh layer weights).
Array randomUniform(const Shape& shape, float low, float high, uint64_t seed);
Array randomNormal(const Shape& shape, float stddev, uint64_t seed);

Array astype(const Array& x, Dtype dtype);

// ---- element-wise, binary (broadcasting) ----------------------------------------------------
Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
Array divide(const Array& a, const Array& b);
Array maximum(const Array& a, const Array& b);
Array minimum(const Array& a, const Array& b);
Array power(const Array& a, const Array& b);
Array arctan2(const Array& y, const Array& x);

Array equal(const Array& a, const Array& b);
Array notEqual(const Array& a, const Array& b);
Array less(const Array& a, const Array& b);
Array lessEqual(const Array& a, const Array& b);
Array greater(const Array& a, const Array& b);
Array greaterEqual(const Array& a, const Array& b);
Array logicalAnd(const Array& a, const Array& b);
Array logicalOr(const Array& a, const Array& b);
Array logicalNot(const Array& a);
// cond ? a : b, all three broadcast together; cond is boolean (or any real: non-zero is true).
Array where(const Array& cond, const Array& a, const Array& b);

Array operator+(const Array& a, const Array& b);
Array operator-(const Array& a, const Array& b);
Array operator*(const Array& a, const Array& b);
Array operator/(const Array& a, const Array& b);
Array operator-(const Array& a);
Array operator+(const Array& a, float b);
Array operator-(const Array& a, float b);
Array operator*(const Array& a, float b);
Array operator/(const Array& a, float b);
Array operator+(float a, const Array& b);
Array operator-(float a, const Array& b);
Array operator*(float a, const Array& b);
Array operator/(float a, const Array& b);

// ---- element-wise, unary (float32 result) ---------------------------------------------------
Array negative(const Array& x);
Array abs(const Array& x);
Array exp(const Array& x);
Array log(const Array& x);
Array sqrt(const Array& x);
Array rsqrt(const Array& x);
Array square(const Array& x);
Array sin(const Array& x);
Array cos(const Array& x);
Array tanh(const Array& x);
Array sigmoid(const Array& x);
Array erf(const Array& x);
Array floor(const Array& x);
// GELU in its erf form, x * (1 + erf(x / sqrt(2))) / 2 (not the tanh approximation). The erf
// inside is a vectorised form accurate to 6e-7 absolute, a few float roundings; erf() above is libm's.
Array gelu(const Array& x);
// Gated linear unit: split `axis` into halves a, b; a * sigmoid(b). The axis size must be even.
Array glu(const Array& x, int64_t axis = -1);
// Numerically stable softmax along one axis.
Array softmax(const Array& x, int64_t axis = -1);

// ---- reductions (accumulated in double) -----------------------------------------------------
// An empty axes list reduces over every axis.
Array sum(const Array& x, const Axes& axes = {}, bool keepDims = false);
Array mean(const Array& x, const Axes& axes = {}, bool keepDims = false);
// Variance with divisor N - ddof (ddof 0: population variance).
Array var(const Array& x, const Axes& axes = {}, bool keepDims = false, int64_t ddof = 0);
Array stddev(const Array& x, const Axes& axes = {}, bool keepDims = false, int64_t ddof = 0);
Array max(const Array& x, const Axes& axes = {}, bool keepDims = false);
Array min(const Array& x, const Axes& axes = {}, bool keepDims = false);

// ---- shape and indexing ---------------------------------------------------------------------
// One dimension may be -1 (inferred). Shares storage, no copy.
Array reshape(const Array& x, const Shape& shape);
Array flatten(const Array& x);
// perm lists the source axis of each result axis; an empty perm reverses the axes.
Array transpose(const Array& x, const Axes& perm = {});
Array swapAxes(const Array& x, int64_t axis1, int64_t axis2);
Array expandDims(const Array& x, int64_t axis);
Array squeeze(const Array& x, int64_t axis);
Array squeeze(const Array& x);
Array broadcastTo(const Array& x, const Shape& shape);
Shape broadcastShapes(const Shape& a, const Shape& b);

// Python-style slice of every axis: start/stop are clamped to the axis like x[start:stop:step]
// (negative values count from the end), step must be positive. Lists shorter than ndim leave
// the remaining axes whole.
Array slice(const Array& x, const std::vector<int64_t>& starts, const std::vector<int64_t>& stops,
            const std::vector<int64_t>& steps = {});
// x[..., start:stop:step, ...] on one axis (same clamping rules).
Array sliceAxis(const Array& x, int64_t axis, int64_t start, int64_t stop, int64_t step = 1);
// Gather along an axis: indices (int32 or uint32, any shape) replace that axis. An index outside
// [-size, size) is an error, never a read outside the array; negative indices count from the end.
Array take(const Array& x, const Array& indices, int64_t axis);
// Reverse the order along one axis.
Array flip(const Array& x, int64_t axis);
// A copying strided view: element i of the result (multi-index idx) is flat element
// offset + sum(idx[k] * strides[k]) of x. Every addressed element must lie inside x.
Array asStrided(const Array& x, const Shape& shape, const std::vector<int64_t>& strides, int64_t offset = 0);

using PadWidths = std::vector<std::pair<int64_t, int64_t>>;
// Constant padding; widths has one (before, after) pair per axis (or fewer: the rest unpadded).
Array pad(const Array& x, const PadWidths& widths, float value = 0.0f);
Array padAxis(const Array& x, int64_t axis, int64_t before, int64_t after, float value = 0.0f);

Array concatenate(const std::vector<Array>& arrays, int64_t axis = 0);
Array stack(const std::vector<Array>& arrays, int64_t axis = 0);
// Split into `parts` equal pieces along axis (the axis size must be divisible).
std::vector<Array> split(const Array& x, int64_t parts, int64_t axis = 0);
// Split at the given ascending indices along axis: indices {2, 5} give [0,2), [2,5), [5,end).
std::vector<Array> splitAt(const Array& x, const std::vector<int64_t>& indices, int64_t axis = 0);

// ---- complex --------------------------------------------------------------------------------
Array makeComplex(const Array& real, const Array& imag);
Array real(const Array& z);
Array imag(const Array& z);

// ---- FFT (FFTW single precision; plans made once per size, under a lock) --------------------
// Real FFT of size n along `axis` (input cropped or zero-padded to n; n = -1 uses the axis
// size). Result complex64 with n/2 + 1 bins on that axis. Unnormalised.
Array rfft(const Array& x, int64_t n = -1, int64_t axis = -1);
// Inverse real FFT producing n real samples along `axis` (n = -1: 2 * (bins - 1)); the input
// bins are cropped or zero-padded to n/2 + 1. Divides by n, so irfft(rfft(x)) == x.
Array irfft(const Array& z, int64_t n = -1, int64_t axis = -1);
// The inverse transforms of the columns of a spectrogram held as two real arrays: re and im
// [..., F, N] (F bins; bins past F are zero, past n/2 + 1 dropped) -> [..., N, n], row j the
// irfft of column j. The same values as irfft over a transposed complex copy, with no copy.
Array irfftColumns(const Array& re, const Array& im, int64_t n);
// The windowed real FFTs of the frames of signals, laid out as a spectrogram: x [M, T], frame j
// the n samples from j * hop times window (n values) -> (re, im) [M, n/2 + 1, frames], column j
// frame j's spectrum. Unnormalised, like rfft. Frames must lie inside the signal.
std::pair<Array, Array> rfftFrameColumns(const Array& x, int64_t n, int64_t hop, int64_t frames, const Array& window);

// ---- matrix products (OpenBLAS sgemm) -------------------------------------------------------
// [..., M, K] x [..., K, N] -> [..., M, N], batch axes broadcast; 1-D operands are promoted as
// in numpy. transposeA / transposeB swap the last two axes of that operand without copying it.
Array matmul(const Array& a, const Array& b, bool transposeA = false, bool transposeB = false);

// ---- convolutions ---------------------------------------------------------------------------
// Channels-last, with the layer kit's weight layouts:
//   conv1d           x [N, L, Cin]      w [Cout, K, Cin/groups]        -> [N, Lout, Cout]
//   conv2d           x [N, H, W, Cin]   w [Cout, kH, kW, Cin/groups]   -> [N, Hout, Wout, Cout]
//   convTranspose1d  x [N, L, Cin]      w [Cout, K, Cin/groups]        -> [N, Lout, Cout]
//   convTranspose2d  x [N, H, W, Cin]   w [Cout, kH, kW, Cin/groups]   -> [N, Hout, Wout, Cout]
// Convolutions correlate (no kernel flip): y[t, o] = sum x[t*S + k*D - P, i] w[o, k, i].
// Lout = (L + 2P - D(K-1) - 1) / S + 1.
// Transposed convolutions scatter, also without a flip: y[t*S + k*D - P, o] += x[t, i] w[o, k, i];
// Lout = (L - 1) S - 2P + D(K-1) + outputPadding + 1.
// `bias` ([Cout]) is optional: pass nullptr for none. Pairs are {height, width}.
using Pair = std::array<int64_t, 2>;
Array conv1d(const Array& x, const Array& w, int64_t stride = 1, int64_t padding = 0, int64_t dilation = 1,
             int64_t groups = 1, const Array* bias = nullptr);
Array conv2d(const Array& x, const Array& w, Pair stride = {1, 1}, Pair padding = {0, 0}, Pair dilation = {1, 1},
             int64_t groups = 1, const Array* bias = nullptr);
Array convTranspose1d(const Array& x, const Array& w, int64_t stride = 1, int64_t padding = 0,
                      int64_t dilation = 1, int64_t outputPadding = 0, int64_t groups = 1,
                      const Array* bias = nullptr);
Array convTranspose2d(const Array& x, const Array& w, Pair stride = {1, 1}, Pair padding = {0, 0},
                      Pair dilation = {1, 1}, Pair outputPadding = {0, 0}, int64_t groups = 1,
                      const Array* bias = nullptr);
// Channels-first forms of the same four ops, same weights and results, transposed layouts:
//   conv1dNCL x [N, Cin, L] -> [N, Cout, Lout];  conv2dNCHW x [N, Cin, H, W] -> [N, Cout, Hout, Wout]
// They compute straight from and into the channels-first layout (no transposed copies).
Array conv1dNCL(const Array& x, const Array& w, int64_t stride = 1, int64_t padding = 0, int64_t dilation = 1,
                int64_t groups = 1, const Array* bias = nullptr);
Array conv2dNCHW(const Array& x, const Array& w, Pair stride = {1, 1}, Pair padding = {0, 0},
                 Pair dilation = {1, 1}, int64_t groups = 1, const Array* bias = nullptr);
Array convTranspose1dNCL(const Array& x, const Array& w, int64_t stride = 1, int64_t padding = 0,
                         int64_t dilation = 1, int64_t outputPadding = 0, int64_t groups = 1,
                         const Array* bias = nullptr);
Array convTranspose2dNCHW(const Array& x, const Array& w, Pair stride = {1, 1}, Pair padding = {0, 0},
                          Pair dilation = {1, 1}, Pair outputPadding = {0, 0}, int64_t groups = 1,
                          const Array* bias = nullptr);

// ---- normalisation helpers ------------------------------------------------------------------
// Layer normalisation over the last axis; weight and bias ([D]) optional (nullptr).
Array layerNorm(const Array& x, const Array* weight, const Array* bias, float eps = 1e-5f);

// ---- comparison helpers for tests -----------------------------------------------------------
// Largest |a - b| over broadcast elements (infinity when a NaN appears on one side only).
double maxAbsDifference(const Array& a, const Array& b);

}  // namespace ostinel::array
