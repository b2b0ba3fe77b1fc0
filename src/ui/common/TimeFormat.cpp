/*
 * Turns doubles into short display strings for times, speeds and tempos. Each function first maps
 * NaN, infinity and out-of-range input to a fixed text and caps large values, so the integer
 * conversions that follow stay in range.
 */
#include "ui/common/TimeFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ostinel::ui {

namespace {
// Beyond this (about 31 years) a time is not a song position; show it as the limit.
constexpr double largestShownSeconds = 1.0e9;
}  // namespace

QString formatTime(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0) return QStringLiteral("0:00.00");
    const double clamped = std::min(seconds, largestShownSeconds);
    const auto whole = static_cast<std::int64_t>(clamped);
    // The fraction is taken in doubles and truncated, never rounded: 1.17 s reads 0:01.16,
    // the same wherever a time is shown.
    const auto hundredths =
        std::clamp<std::int64_t>(static_cast<std::int64_t>((clamped - std::floor(clamped)) * 100.0), 0, 99);
    // 4503.25 s traces as: whole 4503, 4503 / 60 = 75 minutes, 4503 % 60 = 3 seconds, and a
    // fraction of 0.25 gives 25, so the text is 75:03.25.
    return QStringLiteral("%1:%2.%3")
        .arg(whole / 60)
        .arg(whole % 60, 2, 10, QLatin1Char('0'))
        .arg(hundredths, 2, 10, QLatin1Char('0'));
}

QString spokenTime(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0) return QStringLiteral("0 seconds");
    const double clamped = std::min(seconds, largestShownSeconds);
    const auto unit = [](std::int64_t n, const char* one) {
        return QString::number(n) + QLatin1Char(' ') + QLatin1String(one) + (n == 1 ? QString() : QStringLiteral("s"));
    };
    // Rounded, as the ear expects of a number said: 59.986 s is "1 minute", not "59.9 seconds".
    if (const auto tenths = static_cast<std::int64_t>(std::llround(clamped * 10.0)); tenths < 600) {
        // Whole tenths drop the decimal: 5.0 s is "5 seconds", and 1.0 s takes the singular, "1
        // second".
        if (tenths % 10 == 0) return unit(tenths / 10, "second");
        return QStringLiteral("%1.%2 seconds").arg(tenths / 10).arg(tenths % 10);
    }
    // From 600 tenths on, whole seconds are rounded instead: 59.986 s rounds to 600 tenths and
    // then to 60 s, giving "1 minute", while 201 s gives "3 minutes 21 seconds".
    const auto whole = static_cast<std::int64_t>(std::llround(clamped));
    const QString minutes = unit(whole / 60, "minute");
    return whole % 60 == 0 ? minutes : minutes + QLatin1Char(' ') + unit(whole % 60, "second");
}

QString formatShortTime(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0) return QStringLiteral("0:00");
    // Rounded down, so 59.9 s still shows 0:59.
    const auto total = static_cast<std::int64_t>(std::floor(std::min(seconds, largestShownSeconds)));
    return QStringLiteral("%1:%2").arg(total / 60).arg(total % 60, 2, 10, QLatin1Char('0'));
}

QString formatPercent(double factor) {
    if (!std::isfinite(factor)) return QStringLiteral("100%");
    // Clamping after scaling keeps llround in range; 0.854 becomes 85.4 and shows as "85%".
    const double clamped = std::clamp(factor * 100.0, -1.0e9, 1.0e9);
    return QStringLiteral("%1%").arg(static_cast<std::int64_t>(std::llround(clamped)));
}

QString formatBPM(double bpm) {
    if (!std::isfinite(bpm) || bpm <= 0.0) return QStringLiteral("-- BPM");
    const double clamped = std::min(bpm, 1.0e9);
    return QStringLiteral("%1 BPM").arg(static_cast<std::int64_t>(std::llround(clamped)));
}

QString formatNumber(double value, int decimals) {
    if (!std::isfinite(value)) return QStringLiteral("0");
    // decimals is clamped to 0..9, so a negative count gives no decimals.
    return QString::number(value, 'f', std::clamp(decimals, 0, 9));
}

}  // namespace ostinel::ui
