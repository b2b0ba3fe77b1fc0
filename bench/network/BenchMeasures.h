#pragma once
// The two measures every network benchmark prints: wall-clock seconds and the peak resident
// memory of this process; and, for benchmarks that follow memory step by step, a field of the
// kernel's own accounting of this process. Header-only; any thread.

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>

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

/// A memory field of /proc/self/status ("VmRSS", "VmHWM") in MiB; 0 when it is not there.
inline double statusMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
    }
    return 0.0;
}

}  // namespace ostinel::bench
