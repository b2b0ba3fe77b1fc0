#pragma once
// Zeroed memory for large blocks of samples (decoded songs and stems, their loop copies).
//
// A song is tens to hundreds of megabytes of floats. What costs most when filling such a block
// is not copying but the first touch of every fresh page: one fault per 4 KiB page, which on
// a busy or virtualised machine adds up to hundreds of milliseconds for a single song. Large
// blocks therefore come straight from the kernel, aligned and advised for huge pages (one
// fault per 2 MiB where the system allows it), already zero, and go back to it when freed.
// Small blocks use the ordinary heap.
//
// Any thread except the render thread (allocating and freeing may block).

#include <cstddef>
#include <memory>

namespace ostinel {

/// Frees what `allocateSamples` returned; remembers the block's size.
class SampleMemoryDeleter {
public:
    SampleMemoryDeleter() = default;
    explicit SampleMemoryDeleter(std::size_t bytes, bool mapped) : bytes_(bytes), mapped_(mapped) {}
    void operator()(float* samples) const noexcept;

private:
    std::size_t bytes_ = 0;
    bool mapped_ = false;
};

using SampleMemory = std::unique_ptr<float[], SampleMemoryDeleter>;

/// `count` zeroed floats; empty (null) when the memory cannot be had or `count` is 0.
SampleMemory allocateSamples(std::size_t count) noexcept;

}  // namespace ostinel
