#pragma once
// The two measures every network benchmark prints: wall-clock seconds and the peak resident
// memory of this process. Header-only; any thread.

#include <sys/resource.h>

#include <chrono>

namespace ostinel::bench {

/// Seconds on the steady clock (differences only).
inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Peak resident memory of this process so far, in megabytes.
inline double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace ostinel::bench
