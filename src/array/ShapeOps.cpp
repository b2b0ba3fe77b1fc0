// Shape, layout and indexing ops.

#include "array/Internal.h"
#include "array/Ops.h"
#include "array/Parallel.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ostinel::array {

using detail::checkedMul;
using detail::contiguousStrides;
using detail::normalizeAxis;

namespace {

// Untyped element pointer of an array (the library works on bytes for layout ops).
const char* bytesOf(const Array& x) {
    // Each dtype is read through its own typed accessor, and the result is handed back as a byte
    // pointer. The layout code then steps through it in units of dtypeSize.
    switch (x.dtype()) {
    case Dtype::float32: return reinterpret_cast<const char*>(x.data<float>());
    case Dtype::int32: return reinterpret_cast<const char*>(x.data<int32_t>());
    case Dtype::uint32: return reinterpret_cast<const char*>(x.data<uint32_t>());
    case Dtype::boolean: return reinterpret_cast<const char*>(x.data<bool>());
    case Dtype::complex64: return reinterpret_cast<const char*>(x.data<std::complex<float>>());
    }
    // Reached only when the dtype matches none of the five listed cases.
    return nullptr;
}

// Mutable counterpart of bytesOf, used as the destination when copying into a freshly made output
// array.
char* mutableBytesOf(Array& x) {
    switch (x.dtype()) {
    case Dtype::float32: return reinterpret_cast<char*>(x.mutableData<float>());
    case Dtype::int32: return reinterpret_cast<char*>(x.mutableData<int32_t>());
    case Dtype::uint32: return reinterpret_cast<char*>(x.mutableData<uint32_t>());
    case Dtype::boolean: return reinterpret_cast<char*>(x.mutableData<bool>());
    case Dtype::complex64: return reinterpret_cast<char*>(x.mutableData<std::complex<float>>());
    }
    return nullptr;
}

// A block of Size bytes. Assigning one element moves the whole element as a single typed copy
// instead of calling memcpy byte-wise.
template <int64_t Size>
struct Element {
    char bytes[Size];
};

// Strides are counted in elements, not bytes. When both sides have unit stride the row is one
// contiguous block; for example n = 10 with Size = 4 becomes a single 40-byte memcpy.
template <int64_t Size>
void copyRow(const char* src, int64_t srcStride, char* dst, int64_t dstStride, int64_t n) {
    using E = Element<Size>;
    if (srcStride == 1 && dstStride == 1) {
        std::memcpy(dst, src, static_cast<size_t>(n * Size));
        return;
    }
    // Otherwise element i moves from position i*srcStride to i*dstStride. A zero srcStride repeats
    // one source element along the whole row, which is how broadcastTo fills its broadcast axes.
    const E* s = reinterpret_cast<const E*>(src);
    E* d = reinterpret_cast<E*>(dst);
    for (int64_t i = 0; i < n; ++i) d[i * dstStride] = s[i * srcStride];
}

// es is the element size in bytes. Sizes 1, 4 and 8 get a fixed-size typed copy.
void copyRowAny(const char* src, int64_t srcStride, char* dst, int64_t dstStride, int64_t n, int64_t es) {
    switch (es) {
    case 1: copyRow<1>(src, srcStride, dst, dstStride, n); break;
    case 4: copyRow<4>(src, srcStride, dst, dstStride, n); break;
    case 8: copyRow<8>(src, srcStride, dst, dstStride, n); break;
    // Any other element size falls back to one memcpy of es bytes per element, with byte offsets
    // derived from the element strides.
    default:
        for (int64_t i = 0; i < n; ++i) std::memcpy(dst + i * dstStride * es, src + i * srcStride * es, static_cast<size_t>(es));
    }
}

// Blocked transpose of `batch` matrices [rows, cols] -> [cols, rows] (cache friendly).
template <int64_t Size>
void transposeBatched(const char* src, char* dst, int64_t batch, int64_t rows, int64_t cols) {
    using E = Element<Size>;
    // The batch matrices lie back to back, rows*cols elements each, in both source and
    // destination.
    const E* s = reinterpret_cast<const E*>(src);
    E* d = reinterpret_cast<E*>(dst);
    constexpr int64_t block = 32;
    // Ceiling division counts partial tiles. For example, rows = 70 gives 3 row blocks: 0-31,
    // 32-63 and 64-69.
    const int64_t rowBlocks = (rows + block - 1) / block;
    const int64_t colBlocks = (cols + block - 1) / block;
    // There is one task per (matrix, row block, column block) tile, with column blocks varying
    // fastest. With rowBlocks = 3 and colBlocks = 2, t = 7 decodes to matrix 1, row block 0,
    // column block 1. Tiles write disjoint destination elements, so the workers never overlap.
    parallelFor(batch * rowBlocks * colBlocks, 4, [&](int64_t begin, int64_t end) {
        for (int64_t t = begin; t < end; ++t) {
            const int64_t b = t / (rowBlocks * colBlocks);
            const int64_t rb = (t / colBlocks) % rowBlocks;
            const int64_t cb = t % colBlocks;
            const E* sb = s + b * rows * cols;
            E* db = d + b * rows * cols;
            // Tiles on the last row or column block are clipped to the matrix edge.
            const int64_t r1 = std::min(rows, (rb + 1) * block);
            const int64_t c1 = std::min(cols, (cb + 1) * block);
            for (int64_t r = rb * block; r < r1; ++r) {
                // Source element (r, c) lands at (c, r) in a destination matrix that has rows
                // columns.
                for (int64_t c = cb * block; c < c1; ++c) db[c * rows + r] = sb[r * cols + c];
            }
        }
    });
}

}  // namespace

namespace detail {

void stridedCopy(const void* srcV, int64_t srcOffset, const std::vector<int64_t>& srcStrides, const Shape& shape,
                 void* dstV, int64_t dstOffset, const std::vector<int64_t>& dstStrides, int64_t es) {
    // Any zero extent makes the total zero, and nothing is copied.
    const int64_t total = shapeElementCount(shape);
    if (total == 0) return;
    // Offsets and strides are in elements and are scaled by es into byte offsets.
    const char* src = static_cast<const char*>(srcV) + srcOffset * es;
    char* dst = static_cast<char*>(dstV) + dstOffset * es;
    const int64_t nd = static_cast<int64_t>(shape.size());
    // A rank-0 shape holds exactly one element.
    if (nd == 0) {
        std::memcpy(dst, src, static_cast<size_t>(es));
        return;
    }
    // The last axis is copied as rows of inner elements using strides si and di. Every other axis
    // is enumerated through the flat row index r. inner is nonzero here because total > 0.
    const int64_t inner = shape.back();
    const int64_t rows = total / inner;
    const int64_t si = srcStrides.back();
    const int64_t di = dstStrides.back();
    // The grain aims at about 16384 elements per chunk; for example, inner = 100 gives 163 rows
    // per chunk.
    parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, inner)), [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            int64_t rem = r;
            int64_t so = 0;
            int64_t dOff = 0;
            // Decodes r into indices for every axis except the last, with the second-to-last
            // varying fastest. Source and destination offsets accumulate separately, so the two
            // layouts may differ. For shape [2,3,5], r = 4 gives index 1 on axis 1 and index 1 on
            // axis 0.
            for (int64_t d = nd - 2; d >= 0; --d) {
                const int64_t extent = shape[static_cast<size_t>(d)];
                const int64_t idx = rem % extent;
                rem /= extent;
                so += idx * srcStrides[static_cast<size_t>(d)];
                dOff += idx * dstStrides[static_cast<size_t>(d)];
            }
            copyRowAny(src + so * es, si, dst + dOff * es, di, inner, es);
        }
    });
}

}  // namespace detail

// At most one -1 may appear, and it is inferred from the element count. Every other dimension must
// be non-negative, and their product is overflow-checked.
Array reshape(const Array& x, const Shape& shapeIn) {
    Shape shape = shapeIn;
    int64_t inferred = -1;
    int64_t known = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (inferred >= 0) throw ArrayError("reshape: more than one -1 in " + shapeText(shapeIn));
            inferred = static_cast<int64_t>(i);
        } else if (shape[i] < 0) {
            throw ArrayError("reshape: negative dimension in " + shapeText(shapeIn));
        } else {
            known = checkedMul(known, shape[i], "reshape");
        }
    }
    // For example, 24 elements reshaped to [-1,4,3] gives known = 12 and infers 2. A zero product
    // alongside a -1 is rejected, because no single value could be inferred.
    if (inferred >= 0) {
        if (known == 0 || x.size() % known != 0) {
            throw ArrayError("cannot reshape " + shapeText(x.shape()) + " to " + shapeText(shapeIn));
        }
        shape[static_cast<size_t>(inferred)] = x.size() / known;
    }
    return x.reshaped(shape);
}

Array flatten(const Array& x) { return x.reshaped({x.size()}); }

// An empty permutation reverses the axes, so rank 3 gives [2,1,0]. Entries are normalized, and a
// repeated axis throws.
Array transpose(const Array& x, const Axes& permIn) {
    const int64_t nd = x.ndim();
    Axes perm = permIn;
    if (perm.empty()) {
        for (int64_t i = nd - 1; i >= 0; --i) perm.push_back(i);
    }
    if (static_cast<int64_t>(perm.size()) != nd) {
        throw ArrayError("transpose: permutation of " + std::to_string(perm.size()) + " axes for shape " +
                         shapeText(x.shape()));
    }
    std::vector<bool> seen(static_cast<size_t>(nd), false);
    for (auto& p : perm) {
        p = normalizeAxis(p, nd, "transpose");
        if (seen[static_cast<size_t>(p)]) throw ArrayError("transpose: repeated axis");
        seen[static_cast<size_t>(p)] = true;
    }
    Shape outShape(static_cast<size_t>(nd));
    for (int64_t i = 0; i < nd; ++i) outShape[static_cast<size_t>(i)] = x.shape()[static_cast<size_t>(perm[static_cast<size_t>(i)])];
    bool identity = true;
    for (int64_t i = 0; i < nd; ++i) identity = identity && perm[static_cast<size_t>(i)] == i;
    // The identity permutation returns x itself, without copying.
    if (identity) return x;

    // Merge runs of source axes that stay adjacent and in order (drop size-1 axes first), so
    // that e.g. [B, C, F, T] -> [B, F, T, C] becomes a batch of 2-D transposes.
    Shape mShape;
    Axes mPerm;
    {
        // Axes of size 1 are dropped because they do not change the order of elements in memory.
        Axes kept;
        for (int64_t i = 0; i < nd; ++i) {
            if (x.shape()[static_cast<size_t>(perm[static_cast<size_t>(i)])] != 1) kept.push_back(perm[static_cast<size_t>(i)]);
        }
        // Groups in output order; each group a run of consecutive source axes.
        std::vector<std::pair<int64_t, int64_t>> groups;  // (first source axis, extent)
        // Consecutive kept axes whose source axes follow in order merge into one group whose
        // extent is the product of theirs. For example, [B,C,F,T] with perm [0,2,3,1] gives groups
        // (0,B), (2,F*T) and (1,C).
        for (size_t i = 0; i < kept.size(); ++i) {
            const int64_t axis = kept[i];
            if (!groups.empty() && i > 0 && kept[i - 1] + 1 == axis) {
                // Adjacent in the source only when no kept axis lies between (size-1 ones are gone).
                groups.back().second *= x.shape()[static_cast<size_t>(axis)];
            } else {
                groups.push_back({axis, x.shape()[static_cast<size_t>(axis)]});
            }
        }
        // Rank of each group by source position.
        std::vector<size_t> order(groups.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Sorting by source position yields mShape, the merged source shape, and mPerm, the
        // permutation over it. Continuing the example, mShape becomes [B,C,F*T] and mPerm becomes
        // [0,2,1].
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return groups[a].first < groups[b].first; });
        mShape.resize(groups.size());
        std::vector<int64_t> rank(groups.size());
        for (size_t r = 0; r < order.size(); ++r) {
            rank[order[r]] = static_cast<int64_t>(r);
            mShape[r] = groups[order[r]].second;
        }
        for (size_t i = 0; i < groups.size(); ++i) mPerm.push_back(rank[i]);
    }
    const int64_t es = dtypeSize(x.dtype());
    Array out = Array::empty(outShape, x.dtype());
    // A zero extent anywhere leaves nothing to copy.
    if (out.size() == 0) return out;
    const int64_t md = static_cast<int64_t>(mShape.size());
    // The fast path applies when the merged permutation keeps all leading axes and swaps only the
    // last two, which is a batch of 2-D transposes. The example's mPerm [0,2,1] qualifies, with
    // batch B, rows C and cols F*T.
    bool merged2d = md >= 2 && mPerm[static_cast<size_t>(md - 1)] == md - 2 && mPerm[static_cast<size_t>(md - 2)] == md - 1;
    for (int64_t i = 0; merged2d && i < md - 2; ++i) merged2d = mPerm[static_cast<size_t>(i)] == i;
    if (merged2d) {
        const int64_t rows = mShape[static_cast<size_t>(md - 2)];
        const int64_t cols = mShape[static_cast<size_t>(md - 1)];
        // batch is nonzero because out is non-empty, so rows*cols divides the size.
        const int64_t batch = x.size() / (rows * cols);
        char* dst = mutableBytesOf(out);
        const char* src = bytesOf(x);
        switch (es) {
        case 1: transposeBatched<1>(src, dst, batch, rows, cols); return out;
        case 4: transposeBatched<4>(src, dst, batch, rows, cols); return out;
        case 8: transposeBatched<8>(src, dst, batch, rows, cols); return out;
        // Other element sizes fall through to the general strided copy.
        default: break;
        }
    }
    // The general path reads the source through mShape's contiguous strides, reordered by mPerm.
    // Walking pShape in row-major order therefore visits elements in output order, and the
    // destination can be contiguous.
    const std::vector<int64_t> mStrides = contiguousStrides(mShape);
    Shape pShape(static_cast<size_t>(md));
    std::vector<int64_t> pStrides(static_cast<size_t>(md));
    for (int64_t i = 0; i < md; ++i) {
        pShape[static_cast<size_t>(i)] = mShape[static_cast<size_t>(mPerm[static_cast<size_t>(i)])];
        pStrides[static_cast<size_t>(i)] = mStrides[static_cast<size_t>(mPerm[static_cast<size_t>(i)])];
    }
    detail::stridedCopy(bytesOf(x), 0, pStrides, pShape, mutableBytesOf(out), 0, contiguousStrides(pShape), es);
    return out;
}

// Builds the identity permutation with two entries swapped. Naming the same axis twice gives the
// identity, so transpose returns x.
Array swapAxes(const Array& x, int64_t axis1, int64_t axis2) {
    const int64_t a = normalizeAxis(axis1, x.ndim(), "swapAxes");
    const int64_t b = normalizeAxis(axis2, x.ndim(), "swapAxes");
    Axes perm;
    for (int64_t i = 0; i < x.ndim(); ++i) perm.push_back(i);
    std::swap(perm[static_cast<size_t>(a)], perm[static_cast<size_t>(b)]);
    return transpose(x, perm);
}

// The axis is normalized against ndim + 1, so the new axis may be placed after the last existing
// one.
Array expandDims(const Array& x, int64_t axis) {
    const int64_t a = normalizeAxis(axis, x.ndim() + 1, "expandDims");
    Shape shape = x.shape();
    shape.insert(shape.begin() + a, 1);
    return x.reshaped(shape);
}

// Only an axis of length 1 can be removed; any other length throws.
Array squeeze(const Array& x, int64_t axis) {
    const int64_t a = normalizeAxis(axis, x.ndim(), "squeeze");
    if (x.shape()[static_cast<size_t>(a)] != 1) throw ArrayError("squeeze: axis " + std::to_string(axis) + " of " + shapeText(x.shape()) + " is not 1");
    Shape shape = x.shape();
    shape.erase(shape.begin() + a);
    return x.reshaped(shape);
}

// Removes every length-1 axis, so shape [1,1] becomes rank 0.
Array squeeze(const Array& x) {
    Shape shape;
    for (int64_t d : x.shape()) {
        if (d != 1) shape.push_back(d);
    }
    return x.reshaped(shape);
}

// Broadcasting x against the target must reproduce the target exactly, so x can only be expanded
// toward it and never widens it. An equal shape returns x unchanged.
Array broadcastTo(const Array& x, const Shape& shape) {
    if (broadcastShapes(x.shape(), shape) != shape) {
        throw ArrayError("cannot broadcast " + shapeText(x.shape()) + " to " + shapeText(shape));
    }
    if (x.shape() == shape) return x;
    Array out = Array::empty(shape, x.dtype());
    // Missing leading axes and axes where x has extent 1 get stride 0, so stridedCopy rereads the
    // same source elements. For example, x [3,1] broadcast to [2,3,4] uses strides [0,1,0].
    std::vector<int64_t> strides(shape.size(), 0);
    const std::vector<int64_t> own = contiguousStrides(x.shape());
    const size_t lead = shape.size() - x.shape().size();
    for (size_t i = 0; i < x.shape().size(); ++i) strides[lead + i] = x.shape()[i] == 1 ? 0 : own[i];
    detail::stridedCopy(bytesOf(x), 0, strides, shape, mutableBytesOf(out), 0, contiguousStrides(shape), dtypeSize(x.dtype()));
    return out;
}

namespace {
// Python slice rules for one axis: returns (start, count).
std::pair<int64_t, int64_t> resolveSlice(int64_t size, int64_t start, int64_t stop, int64_t step) {
    // Only positive steps are accepted.
    if (step <= 0) throw ArrayError("slice: step must be positive");
    // A negative bound counts back from the end once, then clamps to [0, size]. Bounds out of
    // range therefore trim the slice instead of throwing.
    auto clampIndex = [&](int64_t v) {
        if (v < 0) v += size;
        return std::clamp<int64_t>(v, 0, size);
    };
    const int64_t s = clampIndex(start);
    const int64_t e = clampIndex(stop);
    // Ceiling division of the span by the step. Start 1, stop 8, step 3 gives (7+2)/3 = 3
    // elements: 1, 4 and 7.
    const int64_t count = e > s ? (e - s + step - 1) / step : 0;
    return {s, count};
}
}  // namespace

// Ranges apply to the leading axes, and trailing axes stay whole. An empty steps vector means step
// 1 on every ranged axis.
Array slice(const Array& x, const std::vector<int64_t>& starts, const std::vector<int64_t>& stops,
            const std::vector<int64_t>& steps) {
    const int64_t nd = x.ndim();
    if (static_cast<int64_t>(starts.size()) > nd || stops.size() != starts.size() ||
        (!steps.empty() && steps.size() != starts.size())) {
        throw ArrayError("slice: " + std::to_string(starts.size()) + " ranges for shape " + shapeText(x.shape()));
    }
    const std::vector<int64_t> own = contiguousStrides(x.shape());
    Shape shape = x.shape();
    std::vector<int64_t> strides = own;
    int64_t offset = 0;
    bool whole = true;
    for (size_t i = 0; i < starts.size(); ++i) {
        const int64_t step = steps.empty() ? 1 : steps[i];
        const auto [s, count] = resolveSlice(x.shape()[i], starts[i], stops[i], step);
        shape[i] = count;
        // Each sliced axis advances step source elements per output element and begins at s. The
        // selection is therefore described as strides plus an element offset over x's contiguous
        // layout.
        strides[i] = own[i] * step;
        offset += s * own[i];
        whole = whole && s == 0 && count == x.shape()[i] && step == 1;
    }
    // A selection that covers every axis unchanged returns x without copying.
    if (whole) return x;
    Array out = Array::empty(shape, x.dtype());
    detail::stridedCopy(bytesOf(x), offset, strides, shape, mutableBytesOf(out), 0, contiguousStrides(shape), dtypeSize(x.dtype()));
    return out;
}

// Axes before a get full ranges, so only axis a is restricted.
Array sliceAxis(const Array& x, int64_t axis, int64_t start, int64_t stop, int64_t step) {
    const int64_t a = normalizeAxis(axis, x.ndim(), "sliceAxis");
    std::vector<int64_t> starts(static_cast<size_t>(a + 1), 0);
    std::vector<int64_t> stops(static_cast<size_t>(a + 1));
    std::vector<int64_t> steps(static_cast<size_t>(a + 1), 1);
    for (int64_t i = 0; i <= a; ++i) stops[static_cast<size_t>(i)] = x.shape()[static_cast<size_t>(i)];
    starts[static_cast<size_t>(a)] = start;
    stops[static_cast<size_t>(a)] = stop;
    steps[static_cast<size_t>(a)] = step;
    // The resolved start and count give the half-open row range [s, s+count), honouring negative
    // and clamped bounds.
    if (a == 0 && step == 1) {
        // Leading-axis ranges share the storage.
        const auto [s, count] = resolveSlice(x.shape()[0], start, stop, 1);
        return x.leadingSlice(s, s + count);
    }
    return slice(x, starts, stops, steps);
}

// Indices may be int32 or uint32. A negative index wraps once by the axis size, and any index
// still out of range throws before the output is allocated.
Array take(const Array& x, const Array& indices, int64_t axis) {
    const int64_t a = normalizeAxis(axis, x.ndim(), "take");
    if (indices.dtype() != Dtype::int32 && indices.dtype() != Dtype::uint32) {
        throw ArrayError("take: indices must be int32 or uint32");
    }
    const int64_t n = x.shape()[static_cast<size_t>(a)];
    std::vector<int64_t> idx(static_cast<size_t>(indices.size()));
    for (int64_t i = 0; i < indices.size(); ++i) {
        int64_t v = indices.dtype() == Dtype::int32 ? indices.data<int32_t>()[i] : static_cast<int64_t>(indices.data<uint32_t>()[i]);
        if (v < 0) v += n;
        if (v < 0 || v >= n) {
            throw ArrayError("take: index " + std::to_string(v) + " out of range for axis of size " + std::to_string(n));
        }
        idx[static_cast<size_t>(i)] = v;
    }
    // The output shape is x's axes before a, then the whole shape of indices, then x's axes after
    // a. For example, x [2,5,3] with indices [4] along axis 1 gives [2,4,3].
    Shape outShape;
    int64_t outer = 1;
    int64_t inner = 1;
    for (int64_t i = 0; i < a; ++i) {
        outShape.push_back(x.shape()[static_cast<size_t>(i)]);
        outer *= x.shape()[static_cast<size_t>(i)];
    }
    for (int64_t d : indices.shape()) outShape.push_back(d);
    for (int64_t i = a + 1; i < x.ndim(); ++i) {
        outShape.push_back(x.shape()[static_cast<size_t>(i)]);
        inner *= x.shape()[static_cast<size_t>(i)];
    }
    Array out = Array::empty(outShape, x.dtype());
    const int64_t es = dtypeSize(x.dtype());
    const char* src = bytesOf(x);
    char* dst = mutableBytesOf(out);
    const int64_t count = static_cast<int64_t>(idx.size());
    // Each task copies one contiguous block of inner elements. t selects the outer slice o and
    // index j; the output is laid out as [outer, count, inner], so block t starts at t*inner. The
    // grain aims at about 8192 elements per chunk.
    parallelFor(outer * count, std::max<int64_t>(1, 8192 / std::max<int64_t>(1, inner)), [&](int64_t begin, int64_t end) {
        for (int64_t t = begin; t < end; ++t) {
            const int64_t o = t / count;
            const int64_t j = t % count;
            std::memcpy(dst + t * inner * es, src + (o * n + idx[static_cast<size_t>(j)]) * inner * es, static_cast<size_t>(inner * es));
        }
    });
    return out;
}

// Builds the reversed indices n-1 down to 0 and gathers them with take, so the result is always a
// copy.
Array flip(const Array& x, int64_t axis) {
    const int64_t a = normalizeAxis(axis, x.ndim(), "flip");
    const int64_t n = x.shape()[static_cast<size_t>(a)];
    std::vector<int32_t> idx(static_cast<size_t>(n));
    if (n > std::numeric_limits<int32_t>::max()) throw ArrayError("flip: axis too long");
    for (int64_t i = 0; i < n; ++i) idx[static_cast<size_t>(i)] = static_cast<int32_t>(n - 1 - i);
    return take(x, Array::fromInt32(idx, {n}), a);
}

// Strides and offset are counted in elements of x's contiguous storage. The requested view is
// materialized as a new array.
Array asStrided(const Array& x, const Shape& shape, const std::vector<int64_t>& strides, int64_t offset) {
    if (strides.size() != shape.size()) throw ArrayError("asStrided: strides and shape differ in length");
    const int64_t total = shapeElementCount(shape);
    if (total > 0) {
        // Lowest and highest addressed elements must both lie inside x.
        long double low = static_cast<long double>(offset);
        long double high = static_cast<long double>(offset);
        for (size_t i = 0; i < shape.size(); ++i) {
            const long double span = static_cast<long double>(shape[i] - 1) * static_cast<long double>(strides[i]);
            if (span < 0) low += span; else high += span;
        }
        if (low < 0 || high >= static_cast<long double>(x.size())) {
            throw ArrayError("asStrided: view " + shapeText(shape) + " reaches outside an array of " +
                             std::to_string(x.size()) + " elements");
        }
    }
    Array out = Array::empty(shape, x.dtype());
    detail::stridedCopy(bytesOf(x), offset, strides, shape, mutableBytesOf(out), 0, contiguousStrides(shape), dtypeSize(x.dtype()));
    return out;
}

// Widths cover leading axes only. Each padded extent is before + extent + after, with overflow
// checks.
Array pad(const Array& x, const PadWidths& widths, float value) {
    if (static_cast<int64_t>(widths.size()) > x.ndim()) throw ArrayError("pad: more widths than axes");
    Shape shape = x.shape();
    int64_t any = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        if (widths[i].first < 0 || widths[i].second < 0) throw ArrayError("pad: negative width");
        shape[i] = detail::checkedAdd(detail::checkedAdd(shape[i], widths[i].first, "pad"), widths[i].second, "pad");
        any += widths[i].first + widths[i].second;
    }
    // When every width is zero, x is returned as is.
    if (any == 0) return x;
    Array out = Array::empty(shape, x.dtype());
    // The fill value is converted to x's dtype once and then copied into every output element. A
    // zero value instead clears the whole buffer with memset.
    const Array fill = astype(Array::scalar(value), x.dtype());
    const int64_t es = dtypeSize(x.dtype());
    char* dst = mutableBytesOf(out);
    const char* v = bytesOf(fill);
    if (value == 0.0f) {
        std::memset(dst, 0, static_cast<size_t>(out.nbytes()));
    } else {
        for (int64_t i = 0; i < out.size(); ++i) std::memcpy(dst + i * es, v, static_cast<size_t>(es));
    }
    const std::vector<int64_t> strides = contiguousStrides(shape);
    int64_t offset = 0;
    // The original block starts before[i] steps into each padded axis, so copying x with the
    // padded strides places it inside the border. For example, x [2,3] padded (1,1),(2,0) gives
    // out [4,5] with strides [5,1] and offset 7.
    for (size_t i = 0; i < widths.size(); ++i) offset += widths[i].first * strides[i];
    detail::stridedCopy(bytesOf(x), 0, contiguousStrides(x.shape()), x.shape(), dst, offset, strides, es);
    return out;
}

// Axes before a get zero widths. Axes after a are left alone because pad only touches the axes it
// is given widths for.
Array padAxis(const Array& x, int64_t axis, int64_t before, int64_t after, float value) {
    const int64_t a = normalizeAxis(axis, x.ndim(), "padAxis");
    PadWidths widths(static_cast<size_t>(a + 1), {0, 0});
    widths[static_cast<size_t>(a)] = {before, after};
    return pad(x, widths, value);
}

// All inputs must share rank, dtype and every extent except along the axis. The combined length is
// overflow-checked.
Array concatenate(const std::vector<Array>& arrays, int64_t axis) {
    if (arrays.empty()) throw ArrayError("concatenate: no arrays");
    const Array& first = arrays.front();
    const int64_t a = normalizeAxis(axis, first.ndim(), "concatenate");
    Shape shape = first.shape();
    int64_t total = 0;
    for (const Array& x : arrays) {
        if (x.ndim() != first.ndim() || x.dtype() != first.dtype()) {
            throw ArrayError("concatenate: arrays differ in rank or dtype");
        }
        for (int64_t i = 0; i < x.ndim(); ++i) {
            if (i != a && x.shape()[static_cast<size_t>(i)] != shape[static_cast<size_t>(i)]) {
                throw ArrayError("concatenate: shapes " + shapeText(first.shape()) + " and " + shapeText(x.shape()) +
                                 " differ off the axis");
            }
        }
        total = detail::checkedAdd(total, x.shape()[static_cast<size_t>(a)], "concatenate");
    }
    shape[static_cast<size_t>(a)] = total;
    Array out = Array::empty(shape, first.dtype());
    const std::vector<int64_t> strides = contiguousStrides(shape);
    const int64_t es = dtypeSize(first.dtype());
    char* dst = mutableBytesOf(out);
    // Each input is written at its running position along the axis, using the output's strides.
    // For example, [2,3] and [2,4] joined on axis 1 give [2,7], and the second input starts at
    // element offset 3.
    int64_t position = 0;
    for (const Array& x : arrays) {
        detail::stridedCopy(bytesOf(x), 0, contiguousStrides(x.shape()), x.shape(), dst,
                            position * strides[static_cast<size_t>(a)], strides, es);
        position += x.shape()[static_cast<size_t>(a)];
    }
    return out;
}

// Every array gains a length-1 axis at a, and the results are concatenated there. Thus n arrays of
// shape [3] stacked on axis 0 give [n,3].
Array stack(const std::vector<Array>& arrays, int64_t axis) {
    if (arrays.empty()) throw ArrayError("stack: no arrays");
    const int64_t a = normalizeAxis(axis, arrays.front().ndim() + 1, "stack");
    std::vector<Array> expanded;
    expanded.reserve(arrays.size());
    for (const Array& x : arrays) {
        if (x.shape() != arrays.front().shape()) throw ArrayError("stack: arrays differ in shape");
        expanded.push_back(expandDims(x, a));
    }
    return concatenate(expanded, a);
}

// The axis length must divide evenly into parts. The cut points are multiples of n/parts; for
// example, n = 12 and parts = 3 give cuts [4,8].
std::vector<Array> split(const Array& x, int64_t parts, int64_t axis) {
    const int64_t a = normalizeAxis(axis, x.ndim(), "split");
    const int64_t n = x.shape()[static_cast<size_t>(a)];
    if (parts <= 0 || n % parts != 0) {
        throw ArrayError("split: axis of size " + std::to_string(n) + " does not split into " + std::to_string(parts));
    }
    std::vector<int64_t> indices;
    for (int64_t i = 1; i < parts; ++i) indices.push_back(i * (n / parts));
    return splitAt(x, indices, a);
}

// The indices are cut points, which yields indices.size()+1 pieces. A repeated index produces an
// empty piece. On axis 0 each piece comes from sliceAxis's leading-range path.
std::vector<Array> splitAt(const Array& x, const std::vector<int64_t>& indices, int64_t axis) {
    const int64_t a = normalizeAxis(axis, x.ndim(), "splitAt");
    const int64_t n = x.shape()[static_cast<size_t>(a)];
    std::vector<Array> out;
    int64_t begin = 0;
    for (size_t i = 0; i <= indices.size(); ++i) {
        const int64_t end = i < indices.size() ? indices[i] : n;
        if (end < begin || end > n) throw ArrayError("splitAt: indices must ascend within the axis");
        out.push_back(sliceAxis(x, a, begin, end));
        begin = end;
    }
    return out;
}

// Both inputs are converted to float32 and broadcast to a common shape before being interleaved
// into complex64.
Array makeComplex(const Array& realIn, const Array& imagIn) {
    const Shape shape = broadcastShapes(realIn.shape(), imagIn.shape());
    const Array re = broadcastTo(detail::toFloat32(realIn), shape);
    const Array im = broadcastTo(detail::toFloat32(imagIn), shape);
    Array out = Array::empty(shape, Dtype::complex64);
    const float* pr = re.data<float>();
    const float* pi = im.data<float>();
    std::complex<float>* o = out.mutableData<std::complex<float>>();
    parallelFor(out.size(), 1 << 15, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) o[i] = {pr[i], pi[i]};
    });
    return out;
}

namespace {
// part 0 selects the real half and part 1 the imaginary half. Each std::complex<float> is read as
// two floats, real first. A non-complex input yields its float32 conversion as the real part and
// zeros as the imaginary part.
Array complexPart(const Array& z, int part) {
    if (z.dtype() != Dtype::complex64) {
        return part == 0 ? detail::toFloat32(z) : Array::zeros(z.shape());
    }
    Array out = Array::empty(z.shape(), Dtype::float32);
    const float* p = reinterpret_cast<const float*>(z.data<std::complex<float>>());
    float* o = out.mutableData<float>();
    parallelFor(out.size(), 1 << 15, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) o[i] = p[2 * i + part];
    });
    return out;
}
}  // namespace

Array real(const Array& z) { return complexPart(z, 0); }
Array imag(const Array& z) { return complexPart(z, 1); }

}  // namespace ostinel::array
