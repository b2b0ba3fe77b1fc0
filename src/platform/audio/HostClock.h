#pragma once
// The host clock: monotonic time in ticks of one nanosecond (CLOCK_MONOTONIC), the clock in
// which every audio time stamp, scheduled start and transport anchor of the audio graph is
// expressed. Pure functions, safe on any thread, including the audio render thread.
//
// Conversions between ticks and seconds are exact to the nanosecond. Frame offsets are turned
// into ticks with integer arithmetic from a fixed base (`ticksForFrames`), so a block's host
// time never carries accumulated rounding, however long the stream runs.

#include <cstdint>

namespace ostinel {

class HostClock {
public:
    static constexpr std::uint64_t ticksPerSecond = 1'000'000'000;

    /// The current host time (CLOCK_MONOTONIC in nanoseconds).
    static std::uint64_t now() noexcept;

    /// Seconds of a host time (ticks / 10^9).
    static double secondsForHostTime(std::uint64_t hostTime) noexcept;

    /// Ticks of a duration in seconds, rounded to the nearest tick. Negative values and NaN give
    /// 0; values beyond the range give the largest host time.
    static std::uint64_t hostTimeForSeconds(double seconds) noexcept;

    /// Ticks of `frames` frames at `sampleRate`, rounded down (towards minus infinity for
    /// negative frame counts). Exact integer arithmetic when the rate is a whole number of hertz;
    /// a non-positive or non-finite rate gives 0.
    static std::int64_t ticksForFrames(std::int64_t frames, double sampleRate) noexcept;

    /// Frames at `sampleRate` in `ticks`, rounded to the nearest frame (halves away from zero).
    static std::int64_t framesForTicks(std::int64_t ticks, double sampleRate) noexcept;

    /// `later` - `earlier` as a signed tick count (saturating), for host times that may be in
    /// either order.
    static std::int64_t difference(std::uint64_t later, std::uint64_t earlier) noexcept;
};

}  // namespace ostinel
