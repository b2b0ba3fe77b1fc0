#include "platform/audio/SampleMemory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace ostinel {

namespace {

constexpr std::size_t hugePage = std::size_t(2) << 20;
// Below this the heap serves well and a mapping would waste much of a huge page.
constexpr std::size_t mappedThreshold = hugePage;

}  // namespace

void SampleMemoryDeleter::operator()(float* samples) const noexcept {
    if (!samples) return;
    if (mapped_) {
        ::munmap(samples, bytes_);
    } else {
        std::free(samples);
    }
}

SampleMemory allocateSamples(std::size_t count) noexcept {
    if (count == 0 || count > std::numeric_limits<std::size_t>::max() / sizeof(float) - hugePage) return {};
    const std::size_t bytes = count * sizeof(float);
    if (bytes < mappedThreshold) {
        auto* samples = static_cast<float*>(std::calloc(count, sizeof(float)));
        return SampleMemory(samples, SampleMemoryDeleter(bytes, false));
    }

    // Map a huge page more than needed, then trim both ends so the block starts on a huge-page
    // boundary; fresh anonymous pages read as zero.
    const std::size_t length = (bytes + hugePage - 1) / hugePage * hugePage;
    const std::size_t mappedLength = length + hugePage;
    void* mapped = ::mmap(nullptr, mappedLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return {};
    const auto base = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (base + hugePage - 1) / hugePage * hugePage;
    const std::size_t head = aligned - base;
    const std::size_t tail = mappedLength - head - length;
    if (head > 0) ::munmap(mapped, head);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // a hint; failure is harmless
#endif
    return SampleMemory(reinterpret_cast<float*>(aligned), SampleMemoryDeleter(length, true));
}

}  // namespace ostinel
