/*
 * Converts between the monotonic nanosecond host clock, seconds and frame counts without building
 * up error. The seconds conversions handle whole seconds and the remainder separately.
 * Frame-to-tick conversion uses integer division when the rate is a whole number of hertz and
 * falls back to doubles otherwise. Results that would not fit saturate instead of wrapping.
 */
#include "platform/audio/HostClock.h"

#include "platform/CheckedConversion.h"

#include <cmath>
#include <ctime>
#include <limits>

namespace ostinel {

std::uint64_t HostClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // One tick is one nanosecond, so seconds scale by 10^9 and the nanosecond field adds on
    // directly.
    return std::uint64_t(ts.tv_sec) * ticksPerSecond + std::uint64_t(ts.tv_nsec);
}

double HostClock::secondsForHostTime(std::uint64_t hostTime) noexcept {
    // Whole seconds and the nanosecond rest separately keep the conversion exact to the tick.
    return double(hostTime / ticksPerSecond) + double(hostTime % ticksPerSecond) / double(ticksPerSecond);
}

std::uint64_t HostClock::hostTimeForSeconds(double seconds) noexcept {
    // Zero, negative and NaN inputs all fail this comparison and give 0.
    if (!(seconds > 0.0)) return 0;
    const double whole = std::floor(seconds);
    // Saturates here, before the multiplication below could overflow.
    if (whole >= double(std::numeric_limits<std::uint64_t>::max() / ticksPerSecond))
        return std::numeric_limits<std::uint64_t>::max();
    // The fraction is rounded to the tick on its own: 1.25 s gives 1 * 10^9 + 250000000.
    const double rest = std::round((seconds - whole) * double(ticksPerSecond));
    return checkedIntegerOr<std::uint64_t>(whole, 0) * ticksPerSecond + checkedIntegerOr<std::uint64_t>(rest, 0);
}

namespace {
bool wholeRate(double rate, std::int64_t& out) {
    // Only whole rates from 1 Hz to 10^9 Hz take the exact integer path; a rate such as 44100.5
    // does not.
    if (!(rate >= 1.0) || rate > 1e9 || std::floor(rate) != rate) return false;
    out = std::int64_t(rate);
    return true;
}
// floor(a / b) for b > 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // C++ division truncates toward zero, so a negative remainder means the quotient is one too
    // high for a floor.
    if ((a % b) < 0) --q;
    return q;
}
}  // namespace

std::int64_t HostClock::ticksForFrames(std::int64_t frames, double sampleRate) noexcept {
    std::int64_t rate = 0;
    if (wholeRate(sampleRate, rate)) {
        // frames = q * rate + r with 0 <= r < rate, so r * 10^9 fits easily.
        const std::int64_t q = floorDiv(frames, rate);
        const std::int64_t r = frames - q * rate;
        return q * std::int64_t(ticksPerSecond) + floorDiv(r * std::int64_t(ticksPerSecond), rate);
    }
    // A fractional rate goes through doubles, and the result saturates if it does not fit.
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0) return 0;
    return saturatingInteger<std::int64_t>(std::floor(double(frames) / sampleRate * double(ticksPerSecond)));
}

std::int64_t HostClock::framesForTicks(std::int64_t ticks, double sampleRate) noexcept {
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0) return 0;
    return saturatingInteger<std::int64_t>(std::round(double(ticks) * sampleRate / double(ticksPerSecond)));
}

std::int64_t HostClock::difference(std::uint64_t later, std::uint64_t earlier) noexcept {
    // Each branch takes the unsigned distance first, so neither subtraction wraps, and then clamps
    // it into the int64 range.
    if (later >= earlier) {
        const std::uint64_t d = later - earlier;
        return d > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                          : std::int64_t(d);
    }
    const std::uint64_t d = earlier - later;
    return d > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::min()
                                                                      : -std::int64_t(d);
}

}  // namespace ostinel
