#include "separation/network/SeparationMemory.h"

#include "array/Array.h"

#include <malloc.h>

#include <mutex>

namespace ostinel {

namespace {

std::mutex tuningLock;
bool tuned = false;       // guarded by tuningLock
int mappedScopes = 0;     // guarded by tuningLock

}  // namespace

void tuneAllocatorForSeparation() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard<std::mutex> guard(tuningLock);
        tuned = true;
        mallopt(M_MMAP_MAX, 0);                      // big blocks come from the heap and are reused
        mallopt(M_TRIM_THRESHOLD, 1 << 30);          // keep up to 1 GiB of freed heap between ops
        mallopt(M_TOP_PAD, 64 << 20);                // grow the heap in 64 MiB steps
        // The heap now keeps and reuses freed blocks itself. The array library's own pool of
        // freed blocks on top of it would hold memory the heap cannot hand to other sizes: it
        // nearly doubled the peak of a segment and saved no time.
        array::setBufferCacheLimit(0);
    });
}

void releaseSeparationMemory() { malloc_trim(0); }

std::vector<float> zeroedSamples(std::size_t count) {
    std::vector<float> samples;
    samples.reserve(count);  // mapped, not yet touched
    array::adviseHugePages(samples.data(), static_cast<std::int64_t>(count * sizeof(float)));
    samples.resize(count);
    return samples;
}

MappedLargeBlocks::MappedLargeBlocks(std::size_t minimumBytes) {
    std::lock_guard<std::mutex> guard(tuningLock);
    // Untuned, the allocator maps large blocks by itself already.
    if (!tuned) return;
    ++mappedScopes;
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(minimumBytes));
    mallopt(M_MMAP_MAX, 1 << 16);
    // The allocator maps only what its free top cannot serve, and the tuned heap keeps a large
    // top: hand that back first.
    malloc_trim(0);
}

MappedLargeBlocks::~MappedLargeBlocks() {
    std::lock_guard<std::mutex> guard(tuningLock);
    if (!tuned || mappedScopes == 0) return;
    // Blocks mapped meanwhile stay mapped until freed; only new ones come from the heap again.
    if (--mappedScopes == 0) mallopt(M_MMAP_MAX, 0);
}

}  // namespace ostinel
