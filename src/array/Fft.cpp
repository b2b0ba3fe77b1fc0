// Real FFTs through FFTW (single precision).
//
// FFTW's planner is not thread-safe, its executor is: plans are made once per size under one
// mutex and kept for the life of the process, and every call executes them with the new-array
// interface on buffers of its own.

#include "array/Internal.h"
#include "array/Ops.h"
#include "array/Parallel.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace ostinel::array {

namespace {

// A forward real-to-complex plan and an inverse complex-to-real plan for one transform size.
// plansFor makes both together and never destroys them.
struct Plans {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

// A function-local static, so it is built on first use. Every plansFor call holds it, cache hits
// included.
std::mutex& planMutex() {
    static std::mutex m;
    return m;
}

// Plans are made on aligned scratch buffers; execution uses buffers from fftwf_malloc, which
// have the same (SIMD) alignment, as the new-array interface requires.
const Plans& plansFor(int64_t n) {
    // Kept until the process ends (never destroyed, so no exit-time ordering to worry about).
    static auto* cachePointer = new std::map<int64_t, Plans>();
    auto& cache = *cachePointer;
    // The lock also covers the lookup, because a find may not overlap an emplace in std::map. The
    // reference returned stays valid after unlocking, since inserting into a map never moves
    // existing nodes.
    std::lock_guard<std::mutex> lock(planMutex());
    auto it = cache.find(n);
    if (it != cache.end()) return it->second;
    // Every caller in this file limits n to kMaxFftSize (2^30) before calling, so this narrowing
    // to int keeps the value.
    const int size = static_cast<int>(n);
    float* real = static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(n)));
    // A real signal of n samples has n/2 + 1 non-redundant bins; for example n = 8 gives 5 bins (0
    // to 4).
    fftwf_complex* spectrum = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(n / 2 + 1)));
    // Whichever buffer was obtained is released before the failure is reported, so nothing stays
    // allocated.
    if (!real || !spectrum) {
        fftwf_free(real);
        fftwf_free(spectrum);
        throw ArrayError("rfft: out of memory for size " + std::to_string(n));
    }
    Plans plans;
    // FFTW_ESTIMATE picks a plan heuristically instead of timing trial transforms on these
    // buffers.
    plans.forward = fftwf_plan_dft_r2c_1d(size, real, spectrum, FFTW_ESTIMATE);
    plans.inverse = fftwf_plan_dft_c2r_1d(size, spectrum, real, FFTW_ESTIMATE);
    // The planning buffers are released once both plans exist. Execution always passes fresh
    // fftwf_malloc buffers to the new-array execute functions.
    fftwf_free(real);
    fftwf_free(spectrum);
    // A failed size is not cached, so a later call for the same n plans it again.
    if (!plans.forward || !plans.inverse) throw ArrayError("rfft: FFTW could not plan size " + std::to_string(n));
    // emplace returns the new entry, and its reference lasts as long as the never-destroyed map.
    return cache.emplace(n, plans).first->second;
}

// Owns one fftwf_malloc block per worker task and frees it when the task's lambda exits, including
// by exception. Copying is deleted so the block is freed only once.
struct FftwBuffer {
    explicit FftwBuffer(size_t bytes) : ptr(fftwf_malloc(bytes)) {
        if (!ptr) throw ArrayError("rfft: out of memory");
    }
    ~FftwBuffer() { fftwf_free(ptr); }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    void* ptr;
};

// Upper bound on every transform size, 2^30, checked before planning.
constexpr int64_t kMaxFftSize = int64_t{1} << 30;

}  // namespace

// Real FFT along `axis`: each row is cut or zero-padded to n samples, and the result is complex64
// with n/2 + 1 bins on that axis. The axis is moved last so each row can be handled on its own.
Array rfft(const Array& xIn, int64_t n, int64_t axis) {
    // Complex input is rejected rather than silently dropping its imaginary part.
    if (xIn.dtype() == Dtype::complex64) throw ArrayError("rfft of a complex64 array");
    const int64_t a = detail::normalizeAxis(axis, xIn.ndim(), "rfft");
    Array x = detail::toFloat32(xIn);
    const bool last = a == x.ndim() - 1;
    // From here the transform axis is last. The loop below reads x as rows of `length` consecutive
    // floats.
    if (!last) x = swapAxes(x, a, -1);
    const int64_t length = x.shape().back();
    // A negative n means "use the input length".
    if (n < 0) n = length;
    if (n < 1 || n > kMaxFftSize) throw ArrayError("rfft: size " + std::to_string(n) + " out of range");
    const int64_t bins = n / 2 + 1;
    // When the last axis is empty, size / length would divide by zero, so the leading axes are
    // counted instead. For example, shape [3, 0] with n = 4 gives 3 rows, each transforming four
    // zeros (copyLength is 0) into 3 zero bins.
    const int64_t rows = length ? x.size() / length : shapeElementCount(Shape(x.shape().begin(), x.shape().end() - 1));
    Shape outShape = x.shape();
    outShape.back() = bins;
    Array out = Array::empty(outShape, Dtype::complex64);
    const Plans& plans = plansFor(n);
    const float* p = x.data<float>();
    std::complex<float>* o = out.mutableData<std::complex<float>>();
    // For example, length 10 with n = 8 keeps the first 8 samples. Length 5 with n = 8 copies 5
    // samples and zeroes the remaining 3.
    const int64_t copyLength = std::min(length, n);
    // The second argument is 16384 / n, but never below 1. For example, n = 1024 gives 16, and any
    // n above 16384 gives 1.
    parallelFor(rows, std::max<int64_t>(1, 16384 / n), [&](int64_t begin, int64_t end) {
        // Each task gets its own FFTW-aligned buffers, because the plans are shared and only the
        // buffers differ between concurrent executions.
        FftwBuffer in(sizeof(float) * static_cast<size_t>(n));
        FftwBuffer spec(sizeof(fftwf_complex) * static_cast<size_t>(bins));
        float* buffer = static_cast<float*>(in.ptr);
        for (int64_t r = begin; r < end; ++r) {
            std::memcpy(buffer, p + r * length, sizeof(float) * static_cast<size_t>(copyLength));
            if (copyLength < n) std::memset(buffer + copyLength, 0, sizeof(float) * static_cast<size_t>(n - copyLength));
            // The transform writes into the aligned scratch spectrum and is then copied into out,
            // rather than executing directly on rows of out.
            fftwf_execute_dft_r2c(plans.forward, buffer, static_cast<fftwf_complex*>(spec.ptr));
            std::memcpy(o + r * bins, spec.ptr, sizeof(fftwf_complex) * static_cast<size_t>(bins));
        }
    });
    // Swaps the bins back to the axis the caller asked for.
    if (!last) return swapAxes(out, a, -1);
    return out;
}

// Inverse of rfft. The default n is 2 * (inBins - 1), so 5 bins give 8 samples; an odd output
// length must be passed explicitly. A single bin with the default n gives 0, which the range check
// rejects.
Array irfft(const Array& zIn, int64_t n, int64_t axis) {
    const int64_t a = detail::normalizeAxis(axis, zIn.ndim(), "irfft");
    // Any non-complex input is converted to complex64 first.
    Array z = zIn.dtype() == Dtype::complex64 ? zIn : astype(zIn, Dtype::complex64);
    const bool last = a == z.ndim() - 1;
    if (!last) z = swapAxes(z, a, -1);
    const int64_t inBins = z.shape().back();
    if (n < 0) n = 2 * (inBins - 1);
    if (n < 1 || n > kMaxFftSize) throw ArrayError("irfft: size " + std::to_string(n) + " out of range");
    const int64_t bins = n / 2 + 1;
    // Counts rows the same way as rfft when the bin axis is empty.
    const int64_t rows = inBins ? z.size() / inBins : shapeElementCount(Shape(z.shape().begin(), z.shape().end() - 1));
    Shape outShape = z.shape();
    outShape.back() = n;
    Array out = Array::empty(outShape, Dtype::float32);
    const Plans& plans = plansFor(n);
    const std::complex<float>* p = z.data<std::complex<float>>();
    float* o = out.mutableData<float>();
    // Extra input bins are dropped and missing ones are zeroed. For example, inBins = 3 with n = 8
    // gives bins = 5, so 3 bins are copied and 2 are zero.
    const int64_t copyBins = std::min(inBins, bins);
    // FFTW's c2r result is n times the signal, so it is multiplied by 1/n to undo rfft.
    const float scale = 1.0f / static_cast<float>(n);
    parallelFor(rows, std::max<int64_t>(1, 16384 / n), [&](int64_t begin, int64_t end) {
        FftwBuffer spec(sizeof(fftwf_complex) * static_cast<size_t>(bins));
        FftwBuffer res(sizeof(float) * static_cast<size_t>(n));
        auto* s = static_cast<std::complex<float>*>(spec.ptr);
        float* r = static_cast<float*>(res.ptr);
        for (int64_t row = begin; row < end; ++row) {
            // The c2r transform overwrites its input, so it always works on this copy.
            std::memcpy(s, p + row * inBins, sizeof(std::complex<float>) * static_cast<size_t>(copyBins));
            for (int64_t i = copyBins; i < bins; ++i) s[i] = {0.0f, 0.0f};
            // The cast relies on std::complex<float> having the same layout as fftwf_complex (two
            // floats).
            fftwf_execute_dft_c2r(plans.inverse, reinterpret_cast<fftwf_complex*>(s), r);
            float* dst = o + row * n;
            for (int64_t i = 0; i < n; ++i) dst[i] = r[i] * scale;
        }
    });
    if (!last) return swapAxes(out, a, -1);
    return out;
}

// re and im are [..., F, N]: F bins by N columns. Each column of each leading item is one
// spectrum, inverse-transformed into row j of an output shaped [..., N, n].
Array irfftColumns(const Array& reIn, const Array& imIn, int64_t n) {
    const Array re = detail::toFloat32(reIn);
    const Array im = detail::toFloat32(imIn);
    if (re.ndim() < 2 || re.shape() != im.shape()) {
        throw ArrayError("irfftColumns: expected two equal arrays of at least two axes, got " + shapeText(re.shape()) +
                         " and " + shapeText(im.shape()));
    }
    if (n < 1 || n > kMaxFftSize) throw ArrayError("irfftColumns: size " + std::to_string(n) + " out of range");
    const int64_t F = re.shape()[re.shape().size() - 2];
    const int64_t N = re.shape().back();
    const int64_t items = shapeElementCount(Shape(re.shape().begin(), re.shape().end() - 2));
    Shape outShape(re.shape().begin(), re.shape().end() - 2);
    outShape.push_back(N);
    outShape.push_back(n);
    Array out = Array::empty(outShape, Dtype::float32);
    // An empty leading axis or N = 0 returns before any planning or task setup.
    if (out.size() == 0) return out;
    const int64_t bins = n / 2 + 1;
    // For example, with n = 512 (257 bins), F = 300 uses the first 257 bins, while F = 100 uses
    // 100 and zeroes the other 157.
    const int64_t usedBins = std::min(F, bins);
    // Columns are read a few at a time, so each bin's values for them come from one cache line;
    // each column's buffer starts on a 64-byte boundary, as the plans' own buffers do.
    constexpr int64_t kColumns = 16;
    // Rounds up to a multiple of 8 complex floats (64 bytes); for example, 257 bins give a stride
    // of 264.
    const int64_t stride = (bins + 7) / 8 * 8;
    // For example, N = 40 gives 3 blocks of 16, 16 and 8 columns.
    const int64_t blocks = (N + kColumns - 1) / kColumns;
    const Plans& plans = plansFor(n);
    const float* pr = re.data<float>();
    const float* pi = im.data<float>();
    float* po = out.mutableData<float>();
    const float scale = 1.0f / static_cast<float>(n);
    // Each task is one (item, block) pair and writes only its own output rows, so tasks never
    // share written memory.
    parallelFor(items * blocks, 1, [&](int64_t begin, int64_t end) {
        FftwBuffer spec(sizeof(fftwf_complex) * static_cast<size_t>(stride * kColumns));
        FftwBuffer res(sizeof(float) * static_cast<size_t>(n));
        auto* s = static_cast<std::complex<float>*>(spec.ptr);
        float* r = static_cast<float*>(res.ptr);
        for (int64_t task = begin; task < end; ++task) {
            const int64_t item = task / blocks;
            // Decodes task = item * blocks + block.
            const int64_t j0 = (task % blocks) * kColumns;
            const int64_t count = std::min(kColumns, N - j0);
            const float* reItem = pr + item * F * N;
            const float* imItem = pi + item * F * N;
            // Reads each bin row of re and im once per block, taking `count` neighbouring columns
            // from it.
            for (int64_t f = 0; f < usedBins; ++f) {
                for (int64_t j = 0; j < count; ++j) s[j * stride + f] = {reItem[f * N + j0 + j], imItem[f * N + j0 + j]};
            }
            for (int64_t j = 0; j < count; ++j) {
                std::complex<float>* column = s + j * stride;
                for (int64_t f = usedBins; f < bins; ++f) column[f] = {0.0f, 0.0f};
                // c2r overwrites the column it transforms, but every slot is fully refilled before
                // its next use.
                fftwf_execute_dft_c2r(plans.inverse, reinterpret_cast<fftwf_complex*>(column), r);
                float* dst = po + (item * N + j0 + j) * n;
                for (int64_t i = 0; i < n; ++i) dst[i] = r[i] * scale;
            }
        }
    });
    return out;
}

// x is [M, T]. Frames of n samples start every `hop` samples, are multiplied by the window and
// forward-transformed. The real and imaginary parts come back separately as [M, bins, frames], so
// each bin's values across frames are contiguous.
std::pair<Array, Array> rfftFrameColumns(const Array& xIn, int64_t n, int64_t hop, int64_t frames, const Array& windowIn) {
    const Array x = detail::toFloat32(xIn);
    const Array window = detail::toFloat32(windowIn);
    if (x.ndim() != 2 || n < 1 || n > kMaxFftSize || hop < 1 || frames < 0 || window.size() != n) {
        throw ArrayError("rfftFrameColumns: signals " + shapeText(x.shape()) + ", size " + std::to_string(n) + ", hop " +
                         std::to_string(hop) + ", window of " + std::to_string(window.size()));
    }
    const int64_t M = x.shape()[0];
    const int64_t T = x.shape()[1];
    // Frames are not padded and must lie inside the signal. For example, T = 1000, n = 256 and hop
    // = 128 allow at most 6 frames (5 * 128 + 256 = 896), since 7 frames would need 1024 samples.
    if (frames > 0 && (frames - 1) * hop + n > T) {
        throw ArrayError("rfftFrameColumns: " + std::to_string(frames) + " frames do not fit " + std::to_string(T) + " samples");
    }
    const int64_t bins = n / 2 + 1;
    Array re = Array::empty({M, bins, frames});
    Array im = Array::empty({M, bins, frames});
    // With M = 0 or frames = 0 the empty result returns before any planning.
    if (re.size() == 0) return {re, im};
    // A few frames at a time, so that each bin's values for them go out in one cache line; each
    // frame's spectrum starts on a 64-byte boundary, as the plans' own buffers do.
    constexpr int64_t kFrames = 16;
    const int64_t stride = (bins + 7) / 8 * 8;
    const int64_t blocks = (frames + kFrames - 1) / kFrames;
    const Plans& plans = plansFor(n);
    const float* px = x.data<float>();
    const float* pw = window.data<float>();
    float* pr = re.mutableData<float>();
    float* pi = im.mutableData<float>();
    // Each task is one (signal, block of up to 16 frames) pair.
    parallelFor(M * blocks, 1, [&](int64_t begin, int64_t end) {
        FftwBuffer in(sizeof(float) * static_cast<size_t>(n));
        FftwBuffer spec(sizeof(fftwf_complex) * static_cast<size_t>(stride * kFrames));
        float* buffer = static_cast<float*>(in.ptr);
        auto* s = static_cast<std::complex<float>*>(spec.ptr);
        for (int64_t task = begin; task < end; ++task) {
            const int64_t m = task / blocks;
            const int64_t j0 = (task % blocks) * kFrames;
            const int64_t count = std::min(kFrames, frames - j0);
            for (int64_t j = 0; j < count; ++j) {
                const float* frame = px + m * T + (j0 + j) * hop;
                // Windowing is done into the aligned input buffer, leaving x unchanged.
                for (int64_t i = 0; i < n; ++i) buffer[i] = frame[i] * pw[i];
                // Each frame's spectrum goes to its own stride-aligned slot, so a block holds up
                // to kFrames spectra.
                fftwf_execute_dft_r2c(plans.forward, buffer, reinterpret_cast<fftwf_complex*>(s + j * stride));
            }
            // Writes each bin's values for the block's frames as one contiguous run per output
            // row.
            for (int64_t f = 0; f < bins; ++f) {
                float* reRow = pr + (m * bins + f) * frames + j0;
                float* imRow = pi + (m * bins + f) * frames + j0;
                for (int64_t j = 0; j < count; ++j) {
                    reRow[j] = s[j * stride + f].real();
                    imRow[j] = s[j * stride + f].imag();
                }
            }
        }
    });
    return {re, im};
}

}  // namespace ostinel::array
