#pragma once
// The one way to turn a floating-point value into an integer.
//
// A plain cast of a NaN, an infinity or an out-of-range value is undefined behaviour; frame
// counts, beat indices and sizes are derived from doubles that come from files, the user or
// arithmetic on both, so every such conversion goes through here and the caller decides what a
// refused value means. Pure functions, safe on any thread, including the audio render thread.

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

namespace ostinel {

/// Truncates `value` toward zero and returns it as T, or nothing when `value` is not finite or
/// the truncated value does not fit in T. Round first (std::round, std::floor) for other modes.
template <std::integral T>
constexpr std::optional<T> checkedInteger(double value) noexcept {
    if (!std::isfinite(value)) return std::nullopt;
    const double truncated = std::trunc(value);
    // Both bounds are powers of two (or zero), so they are exact doubles.
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double limit = [] {
        double v = 1.0;
        for (int i = 0; i < std::numeric_limits<T>::digits; ++i) v *= 2.0;
        return v;
    }();
    if (truncated < lowest || truncated >= limit) return std::nullopt;
    return static_cast<T>(truncated);
}

/// As checkedInteger, but a refused value becomes `fallback`.
template <std::integral T>
constexpr T checkedIntegerOr(double value, T fallback) noexcept {
    const auto converted = checkedInteger<T>(value);
    return converted ? *converted : fallback;
}

/// Truncates toward zero and clamps into [min, max] of T; NaN becomes 0. For values where
/// saturating is the musically right answer (a gain index, a pixel), never for sizes.
template <std::integral T>
constexpr T saturatingInteger(double value) noexcept {
    if (std::isnan(value)) return 0;
    if (const auto converted = checkedInteger<T>(value)) return *converted;
    return value < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

}  // namespace ostinel
