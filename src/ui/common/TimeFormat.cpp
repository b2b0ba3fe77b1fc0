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
    const auto hundredthsTotal = static_cast<std::int64_t>(std::floor(clamped * 100.0));
    const std::int64_t minutes = hundredthsTotal / 6000;
    const std::int64_t secs = (hundredthsTotal / 100) % 60;
    const std::int64_t hundredths = hundredthsTotal % 100;
    return QStringLiteral("%1:%2.%3")
        .arg(minutes)
        .arg(secs, 2, 10, QLatin1Char('0'))
        .arg(hundredths, 2, 10, QLatin1Char('0'));
}

QString formatShortTime(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0) return QStringLiteral("0:00");
    const auto total = static_cast<std::int64_t>(std::floor(std::min(seconds, largestShownSeconds)));
    return QStringLiteral("%1:%2").arg(total / 60).arg(total % 60, 2, 10, QLatin1Char('0'));
}

QString formatPercent(double factor) {
    if (!std::isfinite(factor)) return QStringLiteral("100%");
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
    return QString::number(value, 'f', std::clamp(decimals, 0, 9));
}

}  // namespace ostinel::ui
