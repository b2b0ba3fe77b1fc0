/*
 * Implements the array value and the memory behind it. Factories first check the element count
 * against overflow, turn it into bytes, and wrap a Storage block in a shared pointer. Each Storage
 * takes its block from one process-wide BufferCache and gives it back when the last Array sharing
 * it goes away. The cache keeps blocks of a megabyte or more in a size-ordered pool for best-fit
 * reuse; smaller blocks go straight to aligned operator new and delete. Views from reshaped and
 * leadingSlice share the storage through an element offset, and mutableData copies only while that
 * storage is shared.
 */
#include "array/Array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>

namespace ostinel::array {

// Only the 2 MB-aligned interior of the block is advised; the advice is a hint, never an error.
void adviseHugePages(void* block, int64_t bytes) {
    // Example: a 5 MB block at address 1 MB rounds first up to 2 MB and last down to 6 MB, so 4 MB
    // get the advice. Blocks under 4 MB are never advised.
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (bytes < static_cast<int64_t>(2 * kHuge)) return;
    const auto begin = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (begin + static_cast<uintptr_t>(bytes)) & ~(kHuge - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The final return is reached only by a value outside the enumerators, such as an integer cast to
// Dtype.
const char* dtypeName(Dtype dtype) {
    switch (dtype) {
    case Dtype::float32: return "float32";
    case Dtype::int32: return "int32";
    case Dtype::uint32: return "uint32";
    case Dtype::boolean: return "bool";
    case Dtype::complex64: return "complex64";
    }
    return "unknown";
}

// complex64 is two interleaved floats, hence 8 bytes. The fallback of 4 covers values outside the
// enum.
int64_t dtypeSize(Dtype dtype) {
    switch (dtype) {
    case Dtype::float32:
    case Dtype::int32:
    case Dtype::uint32: return 4;
    case Dtype::boolean: return 1;
    case Dtype::complex64: return 8;
    }
    return 4;
}

std::string shapeText(const Shape& shape) {
    std::ostringstream out;
    out << '[';
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) out << ", ";
        out << shape[i];
    }
    out << ']';
    return out.str();
}

// An empty shape gives 1, a scalar. A zero dimension makes the count 0 and skips the division, but
// later dimensions are still checked for being negative. Example: for [2^32, 2^32], max/2^32 is
// about 2^31, which is less than the count of 2^32 after the first axis, so the call throws before
// multiplying.
int64_t shapeElementCount(const Shape& shape) {
    int64_t count = 1;
    for (int64_t d : shape) {
        if (d < 0) throw ArrayError("negative dimension in shape " + shapeText(shape));
        if (d != 0 && count > std::numeric_limits<int64_t>::max() / d) {
            throw ArrayError("shape " + shapeText(shape) + " has too many elements");
        }
        count *= d;
    }
    return count;
}

namespace {

// Freed large buffers are kept for reuse. A network runs the same shapes segment after segment,
// and a fresh multi-megabyte block costs a page fault per 4 KB on first touch (the allocator
// returns such blocks to the system on every free), which can cost more than the op itself.
class BufferCache {
public:
    // Blocks are aligned to 64 bytes whether cached or not, so every pointer Storage hands out has
    // that alignment.
    static constexpr int64_t kMinBytes = int64_t{1} << 20;  // smaller blocks stay with malloc
    static constexpr int64_t kAlignment = 64;

    // Example: 8 GB of RAM gives a limit of 2 GB, and 32 GB or more reach the 4 GB cap. If sysconf
    // fails, 8 GB is assumed.
    BufferCache() {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        const int64_t physical = pages > 0 && pageSize > 0 ? static_cast<int64_t>(pages) * pageSize : (int64_t{8} << 30);
        limit_ = std::min<int64_t>(physical / 4, int64_t{4} << 30);
    }

    // Returns a block of at least `bytes` and its real size.
    std::pair<void*, int64_t> acquire(int64_t bytes) {
        // lower_bound finds the smallest kept block that is not smaller than the request. It is
        // taken only if it is at most a quarter larger: a 4 MB request accepts up to 5 MB. The
        // true size is returned so that release later files the block under its real capacity.
        if (bytes >= kMinBytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = free_.lower_bound(bytes);
            if (it != free_.end() && it->first <= bytes + bytes / 4) {
                const std::pair<void*, int64_t> block{it->second, it->first};
                cached_ -= it->first;
                free_.erase(it);
                return block;
            }
        }
        // Also reached for small requests and on a cache miss. operator new throws std::bad_alloc
        // rather than returning null.
        void* block = ::operator new(static_cast<size_t>(bytes), std::align_val_t(kAlignment));
        array::adviseHugePages(block, bytes);
        return {block, bytes};
    }

    // A block above limit_ is never kept. Because bytes is at most limit_, eviction always makes
    // room once enough blocks are dropped, at worst all of them.
    void release(void* ptr, int64_t bytes) {
        if (bytes >= kMinBytes && bytes <= limit_) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Make room by dropping the largest cached blocks first.
            while (cached_ + bytes > limit_ && !free_.empty()) {
                auto last = std::prev(free_.end());
                cached_ -= last->first;
                ::operator delete(last->second, std::align_val_t(kAlignment));
                free_.erase(last);
            }
            free_.emplace(bytes, ptr);
            cached_ += bytes;
            return;
        }
        ::operator delete(ptr, std::align_val_t(kAlignment));
    }

    // A negative limit becomes 0. After that, release keeps nothing, since no block of 1 MB or
    // more is at most 0.
    void setLimit(int64_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = std::max<int64_t>(0, bytes);
        while (cached_ > limit_ && !free_.empty()) {
            auto last = std::prev(free_.end());
            cached_ -= last->first;
            ::operator delete(last->second, std::align_val_t(kAlignment));
            free_.erase(last);
        }
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [size, ptr] : free_) ::operator delete(ptr, std::align_val_t(kAlignment));
        free_.clear();
        cached_ = 0;
    }

    int64_t cachedBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cached_;
    }

private:
    std::mutex mutex_;
    // A multimap, so several blocks of the same size can wait at once. cached_ is always the sum
    // of the keys held here.
    std::multimap<int64_t, void*> free_;
    int64_t cached_ = 0;
    int64_t limit_ = 0;
};

// The function-local static is initialised once, even under concurrent first calls, as C++
// guarantees.
BufferCache& bufferCache() {
    // Never destroyed: arrays released during static destruction still find it.
    static auto* cache = new BufferCache();
    return *cache;
}

}  // namespace

void clearBufferCache() { bufferCache().clear(); }
void setBufferCacheLimit(int64_t bytes) { bufferCache().setLimit(bytes); }
int64_t bufferCacheBytes() { return bufferCache().cachedBytes(); }

struct Array::Storage {
    explicit Storage(int64_t bytes) {
        // Round up to the alignment; at least one block so that the pointer is never null.
        const int64_t alignment = BufferCache::kAlignment;
        // This guard keeps bytes + alignment - 1 below from overflowing.
        if (bytes > std::numeric_limits<int64_t>::max() - alignment) throw ArrayError("array too large");
        // Example: 10 bytes round to 64 and 100 to 128. An empty array asks for 0 and gets 64
        // through the next line.
        int64_t rounded = ((bytes + alignment - 1) / alignment) * alignment;
        if (rounded == 0) rounded = alignment;
        const auto block = bufferCache().acquire(rounded);
        ptr = block.first;
        capacity = block.second;
    }
    // Releases capacity, the size the cache actually handed out, which can exceed the rounded
    // request by up to a quarter.
    ~Storage() { bufferCache().release(ptr, capacity); }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    void* ptr = nullptr;
    int64_t capacity = 0;
};

namespace {
// Multiplying count by the element size is checked the same way shapeElementCount checks its
// product.
int64_t checkedBytes(int64_t count, Dtype dtype) {
    const int64_t elementSize = dtypeSize(dtype);
    if (count > std::numeric_limits<int64_t>::max() / elementSize) throw ArrayError("array too large");
    return count * elementSize;
}
}  // namespace

// Even this empty array owns a 64-byte block, so storage_ is never null for an Array built here.
Array::Array() : Array(Array::empty({0}, Dtype::float32)) {}

// size_ is recomputed from the shape, so a view's size always matches the shape it was given.
Array::Array(std::shared_ptr<Storage> storage, int64_t offset, Shape shape, Dtype dtype)
    : storage_(std::move(storage)), offset_(offset), shape_(std::move(shape)), dtype_(dtype) {
    size_ = shapeElementCount(shape_);
}

Array Array::empty(const Shape& shape, Dtype dtype) {
    const int64_t count = shapeElementCount(shape);
    auto storage = std::make_shared<Storage>(checkedBytes(count, dtype));
    return Array(std::move(storage), 0, shape, dtype);
}

Array Array::zeros(const Shape& shape, Dtype dtype) {
    Array a = empty(shape, dtype);
    // Only nbytes are cleared; the rounding padding after them keeps whatever the block held
    // before.
    std::memset(a.storage_->ptr, 0, static_cast<size_t>(a.nbytes()));
    return a;
}

// Always float32, whatever the caller needs; the value is written element by element.
Array Array::full(const Shape& shape, float value) {
    Array a = empty(shape, Dtype::float32);
    float* p = static_cast<float*>(a.storage_->ptr);
    for (int64_t i = 0; i < a.size_; ++i) p[i] = value;
    return a;
}

Array Array::ones(const Shape& shape, Dtype dtype) {
    Array a = empty(shape, dtype);
    void* p = a.storage_->ptr;
    for (int64_t i = 0; i < a.size_; ++i) {
        switch (dtype) {
        case Dtype::float32: static_cast<float*>(p)[i] = 1.0f; break;
        case Dtype::int32: static_cast<int32_t*>(p)[i] = 1; break;
        case Dtype::uint32: static_cast<uint32_t*>(p)[i] = 1u; break;
        case Dtype::boolean: static_cast<bool*>(p)[i] = true; break;
        case Dtype::complex64: static_cast<std::complex<float>*>(p)[i] = {1.0f, 0.0f}; break;
        }
    }
    return a;
}

Array Array::scalar(float value) { return full({}, value); }

namespace {
// Compares the value count with the shape's element count. A bad shape throws from
// shapeElementCount before the comparison.
template <typename T>
void checkCount(size_t count, const Shape& shape) {
    if (static_cast<int64_t>(count) != shapeElementCount(shape)) {
        throw ArrayError("fromVector: " + std::to_string(count) + " values do not fill shape " + shapeText(shape));
    }
}
}  // namespace

Array Array::fromVector(const std::vector<float>& values, const Shape& shape) {
    checkCount<float>(values.size(), shape);
    Array a = empty(shape, Dtype::float32);
    if (!values.empty()) std::memcpy(a.storage_->ptr, values.data(), values.size() * sizeof(float));
    return a;
}

Array Array::fromVector(std::initializer_list<float> values) {
    return fromVector(std::vector<float>(values), {static_cast<int64_t>(values.size())});
}

Array Array::fromInt32(const std::vector<int32_t>& values, const Shape& shape) {
    checkCount<int32_t>(values.size(), shape);
    Array a = empty(shape, Dtype::int32);
    if (!values.empty()) std::memcpy(a.storage_->ptr, values.data(), values.size() * sizeof(int32_t));
    return a;
}

Array Array::fromUInt32(const std::vector<uint32_t>& values, const Shape& shape) {
    checkCount<uint32_t>(values.size(), shape);
    Array a = empty(shape, Dtype::uint32);
    if (!values.empty()) std::memcpy(a.storage_->ptr, values.data(), values.size() * sizeof(uint32_t));
    return a;
}

// std::vector<bool> is bit-packed and has no contiguous bool buffer, so the values are copied one
// at a time instead of with memcpy.
Array Array::fromBool(const std::vector<bool>& values, const Shape& shape) {
    checkCount<bool>(values.size(), shape);
    Array a = empty(shape, Dtype::boolean);
    bool* p = static_cast<bool*>(a.storage_->ptr);
    for (size_t i = 0; i < values.size(); ++i) p[i] = values[i];
    return a;
}

Array Array::fromComplex(const std::vector<std::complex<float>>& values, const Shape& shape) {
    checkCount<std::complex<float>>(values.size(), shape);
    Array a = empty(shape, Dtype::complex64);
    if (!values.empty()) std::memcpy(a.storage_->ptr, values.data(), values.size() * sizeof(std::complex<float>));
    return a;
}

// Example: on a shape of three axes, axis -1 becomes 2 and axis -4 becomes -1, which throws.
int64_t Array::dim(int64_t axis) const {
    const int64_t n = ndim();
    const int64_t a = axis < 0 ? axis + n : axis;
    if (a < 0 || a >= n) {
        throw ArrayError("axis " + std::to_string(axis) + " out of range for shape " + shapeText(shape_));
    }
    return shape_[static_cast<size_t>(a)];
}

void Array::checkType(Dtype expected) const {
    if (dtype_ != expected) {
        throw ArrayError(std::string("array holds ") + dtypeName(dtype_) + ", accessed as " + dtypeName(expected));
    }
}

// offset_ counts elements, so it is scaled by the element size to reach the first byte of this
// view.
const void* Array::rawData() const {
    return static_cast<const char*>(storage_->ptr) + offset_ * dtypeSize(dtype_);
}

// Maps each supported C++ element type to its Dtype for checkType. Only these five types have a
// mapping.
template <typename T> struct DtypeOf;
template <> struct DtypeOf<float> { static constexpr Dtype value = Dtype::float32; };
template <> struct DtypeOf<int32_t> { static constexpr Dtype value = Dtype::int32; };
template <> struct DtypeOf<uint32_t> { static constexpr Dtype value = Dtype::uint32; };
template <> struct DtypeOf<bool> { static constexpr Dtype value = Dtype::boolean; };
template <> struct DtypeOf<std::complex<float>> { static constexpr Dtype value = Dtype::complex64; };

template <typename T>
const T* Array::data() const {
    checkType(DtypeOf<T>::value);
    return static_cast<const T*>(rawData());
}

template <typename T>
T* Array::mutableData() {
    checkType(DtypeOf<T>::value);
    // The use count includes views made by reshaped and leadingSlice. copy() takes only this
    // view's elements into fresh storage at offset 0, so other holders keep the old values.
    if (storage_.use_count() > 1) {
        // Copy on write: another Array shares this storage and must not see the change.
        Array detached = copy();
        *this = detached;
    }
    return static_cast<T*>(const_cast<void*>(rawData()));
}

// The templates are defined in this file, so only these instantiated types can be used from other
// files.
template const float* Array::data<float>() const;
template const int32_t* Array::data<int32_t>() const;
template const uint32_t* Array::data<uint32_t>() const;
template const bool* Array::data<bool>() const;
template const std::complex<float>* Array::data<std::complex<float>>() const;
template float* Array::mutableData<float>();
template int32_t* Array::mutableData<int32_t>();
template uint32_t* Array::mutableData<uint32_t>();
template bool* Array::mutableData<bool>();
template std::complex<float>* Array::mutableData<std::complex<float>>();

// Reads through data<T>, so the view's offset is respected.
float Array::item() const {
    if (size_ != 1) throw ArrayError("item() of an array with " + std::to_string(size_) + " elements");
    switch (dtype_) {
    case Dtype::float32: return *data<float>();
    case Dtype::int32: return static_cast<float>(*data<int32_t>());
    case Dtype::uint32: return static_cast<float>(*data<uint32_t>());
    case Dtype::boolean: return *data<bool>() ? 1.0f : 0.0f;
    case Dtype::complex64: break;
    }
    throw ArrayError("item() of a complex64 array");
}

// Integer conversion to float rounds beyond 2^24: the uint32 16777217 becomes 16777216.0f.
std::vector<float> Array::toVector() const {
    std::vector<float> out(static_cast<size_t>(size_));
    switch (dtype_) {
    case Dtype::float32: {
        if (size_) std::memcpy(out.data(), data<float>(), static_cast<size_t>(size_) * sizeof(float));
        break;
    }
    case Dtype::int32: {
        const int32_t* p = data<int32_t>();
        for (int64_t i = 0; i < size_; ++i) out[static_cast<size_t>(i)] = static_cast<float>(p[i]);
        break;
    }
    case Dtype::uint32: {
        const uint32_t* p = data<uint32_t>();
        for (int64_t i = 0; i < size_; ++i) out[static_cast<size_t>(i)] = static_cast<float>(p[i]);
        break;
    }
    case Dtype::boolean: {
        const bool* p = data<bool>();
        for (int64_t i = 0; i < size_; ++i) out[static_cast<size_t>(i)] = p[i] ? 1.0f : 0.0f;
        break;
    }
    case Dtype::complex64: throw ArrayError("toVector() of a complex64 array");
    }
    return out;
}

// Copies only the size_ elements starting at this view's offset, so a copied slice no longer holds
// the rest of the original block.
Array Array::copy() const {
    Array a = empty(shape_, dtype_);
    if (size_) std::memcpy(a.storage_->ptr, rawData(), static_cast<size_t>(nbytes()));
    return a;
}

// Keeps offset_, so reshaping a slice still points at the slice's own elements.
Array Array::reshaped(const Shape& shape) const {
    if (shapeElementCount(shape) != size_) {
        throw ArrayError("cannot reshape " + shapeText(shape_) + " to " + shapeText(shape));
    }
    return Array(storage_, offset_, shape, dtype_);
}

// Example: for shape [4, 3], the slice [1, 3) gives inner 3, moves the offset by 3 elements and
// has shape [2, 3]. Setting begin equal to end gives an empty view, and the check for n == 0
// avoids dividing by zero.
Array Array::leadingSlice(int64_t begin, int64_t end) const {
    if (ndim() == 0) throw ArrayError("leadingSlice of a scalar");
    const int64_t n = shape_[0];
    if (begin < 0 || end < begin || end > n) {
        throw ArrayError("leadingSlice [" + std::to_string(begin) + ", " + std::to_string(end) + ") of " +
                         shapeText(shape_));
    }
    Shape shape = shape_;
    shape[0] = end - begin;
    const int64_t inner = n == 0 ? 0 : size_ / n;
    return Array(storage_, offset_ + begin * inner, shape, dtype_);
}

}  // namespace ostinel::array
