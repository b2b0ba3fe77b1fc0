#include "separation/network/SeparationMemory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <vector>

namespace ostinel {
namespace {

// Bytes the allocator holds in blocks mapped straight from the system.
std::size_t mappedBytes() { return mallinfo2().hblkhd; }

TEST(SeparationMemory, LargeBlocksAreMappedOnlyWhileAScopeIsAlive) {
    tuneAllocatorForSeparation();
    constexpr std::size_t large = std::size_t{64} << 20;
    const std::size_t before = mappedBytes();
    const auto fromTheHeap = [&] {
        std::vector<char> block(large);
        EXPECT_LT(mappedBytes(), before + large) << "a tuned allocator keeps large blocks in its heap";
    };
    fromTheHeap();
    {
        const MappedLargeBlocks outer;
        {
            const MappedLargeBlocks inner;
            std::vector<char> block(large);
            EXPECT_GE(mappedBytes(), before + large);
        }
        // The outer scope still maps; a block freed inside went back to the system.
        EXPECT_LT(mappedBytes(), before + large);
        std::vector<char> block(large);
        EXPECT_GE(mappedBytes(), before + large);
        // Blocks below the threshold stay in the heap.
        std::vector<char> small(std::size_t{1} << 20);
        EXPECT_LT(mappedBytes(), before + large + (std::size_t{1} << 20));
    }
    EXPECT_LT(mappedBytes(), before + large);
    fromTheHeap();
}

}  // namespace
}  // namespace ostinel
