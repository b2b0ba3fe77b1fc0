#pragma once

// Array: the n-dimensional value of the CPU array library.
//
// An Array is a row-major, contiguous block of elements with a shape and a dtype. Copies are
// cheap (the storage is shared and reference counted); writing through mutableData() detaches
// first (copy on write), so an Array behaves as a value. Evaluation is eager: every op returns a
// finished Array; eval() exists only so that code written for lazy libraries reads the same.
//
// Threads: an Array may be read from any number of threads at once. Writing to one Array object
// (assignment, mutableData) from two threads at the same time is a data race, as for any value.
// Never: no hidden global state, no allocation beyond the element storage itself.

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostinel::array {

// Element types. float32 is the compute type; the integer and boolean types serve indices and
// masks; complex64 (interleaved float pairs) carries spectra between rfft and irfft. float16 and
// bfloat16 exist only in files: the safetensors reader converts them to float32.
enum class Dtype { float32, int32, uint32, boolean, complex64 };

const char* dtypeName(Dtype dtype);
int64_t dtypeSize(Dtype dtype);

using Shape = std::vector<int64_t>;

std::string shapeText(const Shape& shape);  // "[2, 3, 4]"

// Product of the dimensions; throws ArrayError on a negative dimension or a product that does
// not fit in int64 (so a lying header can never turn into a wrapped-around small allocation).
int64_t shapeElementCount(const Shape& shape);

// Misuse of an op (shapes that do not broadcast, an axis out of range, a wrong dtype, a size
// that overflows). Ops throw it before they touch any output; nothing is left half-written.
class ArrayError : public std::runtime_error {
public:
    explicit ArrayError(const std::string& message) : std::runtime_error(message) {}
};

class Array {
public:
    // An empty float32 array of shape [0].
    Array();

    // Factories. Sizes are checked: a negative dimension or an overflowing product is an error.
    static Array zeros(const Shape& shape, Dtype dtype = Dtype::float32);
    static Array ones(const Shape& shape, Dtype dtype = Dtype::float32);
    static Array full(const Shape& shape, float value);
    static Array scalar(float value);  // shape [] (zero axes), one element
    // Uninitialised storage, for kernels that write every element.
    static Array empty(const Shape& shape, Dtype dtype = Dtype::float32);

    static Array fromVector(const std::vector<float>& values, const Shape& shape);
    static Array fromVector(std::initializer_list<float> values);  // one axis
    static Array fromInt32(const std::vector<int32_t>& values, const Shape& shape);
    static Array fromUInt32(const std::vector<uint32_t>& values, const Shape& shape);
    static Array fromBool(const std::vector<bool>& values, const Shape& shape);
    static Array fromComplex(const std::vector<std::complex<float>>& values, const Shape& shape);

    const Shape& shape() const { return shape_; }
    int64_t ndim() const { return static_cast<int64_t>(shape_.size()); }
    // Size of one axis; negative axes count from the end (dim(-1) is the last axis).
    int64_t dim(int64_t axis) const;
    int64_t size() const { return size_; }  // number of elements
    int64_t nbytes() const { return size_ * dtypeSize(dtype_); }
    Dtype dtype() const { return dtype_; }

    // Element access. T must match the dtype (float for float32, int32_t, uint32_t, bool,
    // std::complex<float> for complex64); a mismatch throws ArrayError.
    template <typename T> const T* data() const;
    template <typename T> T* mutableData();  // detaches shared storage first

    // The single element of a one-element array, as float (any dtype but complex64).
    float item() const;
    std::vector<float> toVector() const;  // float32 (or any real dtype) converted to float

    // A deep copy that shares nothing.
    Array copy() const;
    // Same elements, another shape of equal element count; shares the storage (no copy).
    Array reshaped(const Shape& shape) const;
    // Elements [begin, end) of axis 0 as a view that shares the storage (no copy).
    Array leadingSlice(int64_t begin, int64_t end) const;

    // Kept for code that reads like a lazy array library; every Array is already evaluated.
    void eval() const {}

    bool sharesStorageWith(const Array& other) const { return storage_ && storage_ == other.storage_; }

private:
    struct Storage;
    Array(std::shared_ptr<Storage> storage, int64_t offset, Shape shape, Dtype dtype);
    void checkType(Dtype expected) const;
    const void* rawData() const;

    std::shared_ptr<Storage> storage_;
    int64_t offset_ = 0;  // in elements
    Shape shape_;
    int64_t size_ = 0;
    Dtype dtype_ = Dtype::float32;
};

// Freed blocks of a megabyte or more are kept (up to a quarter of memory, at most 4 GB) and reused
// by later arrays of about the same size, so that repeated passes over same-shaped segments do not
// page-fault fresh memory on every op. Call clearBufferCache() to hand them back (for example
// when a separation ends). Thread-safe.
void clearBufferCache();
int64_t bufferCacheBytes();
// Caps what the cache keeps (0: freed blocks go straight back to the allocator), dropping the
// largest kept blocks first. For a process whose allocator already keeps freed memory for reuse.
void setBufferCacheLimit(int64_t bytes);
// Asks for transparent huge pages over a large block before its first touch, where the system
// grants them on request: one fault per 2 MB instead of per 4 KB, and fewer TLB misses.
void adviseHugePages(void* block, int64_t bytes);

// Evaluation is eager; these exist so that code written for a lazy library reads the same.
inline void eval(const Array&) {}
inline void eval(const std::vector<Array>&) {}

}  // namespace ostinel::array

namespace ostinel {
// The array type is used everywhere in the network code; the ops stay in ostinel::array and
// are found by argument-dependent lookup (matmul(a, b)) or written array::matmul(a, b).
using array::Array;
using array::ArrayError;
using array::Dtype;
using array::Shape;
}  // namespace ostinel
