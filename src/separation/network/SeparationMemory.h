#pragma once
// Allocator settings for the separation worker.
//
// A forward pass allocates and frees arrays of tens of megabytes, op after op. With glibc's
// defaults each such block is mapped fresh from the kernel and unmapped when freed, so every op
// pays a page fault per 4 KiB of its output, which costs more than the arithmetic of most
// element-wise ops. `tuneAllocatorForSeparation` keeps freed blocks in the heap for reuse (once
// per process; checkpoint loading calls it). `releaseSeparationMemory` hands the unused heap back
// to the system; the runtime calls it when a separation job ends. Both are safe from any thread.

namespace ostinel {

void tuneAllocatorForSeparation();
void releaseSeparationMemory();

}  // namespace ostinel
