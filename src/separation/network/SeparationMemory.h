#pragma once
// Allocator settings for the separation worker.
//
// A forward pass allocates and frees arrays of tens of megabytes, op after op. With glibc's
// defaults each such block is mapped fresh from the kernel and unmapped when freed, so every op
// pays a page fault per 4 KiB of its output, which costs more than the arithmetic of most
// element-wise ops. `tuneAllocatorForSeparation` keeps freed blocks in the heap for reuse (once
// per process; checkpoint loading calls it). `releaseSeparationMemory` hands the unused heap back
// to the system; the runtime calls it when a separation job ends. Both are safe from any thread.
//
// Buffers that live through a whole separation (the stems of a long song: hundreds of megabytes)
// should not come from that heap: placed among the network's reused blocks they pin and split
// it, and the heap's kept-free space then adds to the peak. While a `MappedLargeBlocks` is alive,
// blocks of at least `minimumBytes` (at most 32 MiB) are mapped from the system and unmapped
// when freed; creating one hands the heap's free top back first (a few milliseconds), so create
// one per pass, not per segment. Without the tuning the allocator maps such blocks anyway.

#include <cstddef>
#include <vector>

namespace ostinel {

void tuneAllocatorForSeparation();
void releaseSeparationMemory();
// A zeroed buffer for a whole-song signal (a stem), on huge pages where the system grants them:
// hundreds of megabytes touched 4 KiB at a time cost more page faults than the runtime's own work.
std::vector<float> zeroedSamples(std::size_t count);

class MappedLargeBlocks {
public:
    explicit MappedLargeBlocks(std::size_t minimumBytes = std::size_t{16} << 20);
    ~MappedLargeBlocks();
    MappedLargeBlocks(const MappedLargeBlocks&) = delete;
    MappedLargeBlocks& operator=(const MappedLargeBlocks&) = delete;
};

}  // namespace ostinel
