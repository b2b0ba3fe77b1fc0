#include "separation/network/SeparationMemory.h"

#include "array/Array.h"

#include <malloc.h>

#include <mutex>

namespace ostinel {

void tuneAllocatorForSeparation() {
    static std::once_flag once;
    std::call_once(once, [] {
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

}  // namespace ostinel
