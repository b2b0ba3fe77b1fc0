#pragma once
// The clock that times a separation's progress (elapsed time, estimates, the interpolator's
// silences): seconds as a double from a monotonic source, so a wall-clock change mid-split
// cannot make elapsed time jump. Injectable, so progress logic is tested without sleeping.
// Safe on any thread.

#include <chrono>
#include <functional>

namespace ostinel {

using SeparationClock = std::function<double()>;

inline double absoluteTimeSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace ostinel
