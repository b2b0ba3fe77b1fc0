/*
 * Parses and formats the player's typed speed, BPM and count-in values through the locale, and
 * each parser returns nothing for text it cannot use.
 */
#include "ui/player/PlayerInput.h"

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

std::optional<double> parseSpeedInput(const QString& text, const QLocale& locale) {
    const std::optional<double> value = parseNumberInput(text.trimmed(), locale);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    // Speeds out of range are clamped rather than refused, so a typed 100 becomes
    // maximumTypedSpeed.
    return std::clamp(*value, minimumTypedSpeed, maximumTypedSpeed);
}

QString formatSpeed(double speed, const QLocale& locale) {
    // A non-finite speed is shown as 1 instead.
    return formatNumberInput(std::isfinite(speed) ? speed : 1.0, 2, locale);
}

std::optional<double> parseBPMInput(const QString& text, const QLocale& locale) {
    const std::optional<double> value = parseNumberInput(text, locale);
    // Unlike speed, a BPM outside the typed range is refused rather than clamped.
    if (!value || !std::isfinite(*value) || *value < minimumTypedBPM || *value > maximumTypedBPM) return std::nullopt;
    return value;
}

QString formatBPMInput(double bpm, const QLocale& locale) { return formatNumberInput(bpm, 1, locale); }

std::optional<std::int64_t> parseCountInBeats(const QString& text, const QLocale& locale) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    bool ok = false;
    const qlonglong localeValue = locale.toLongLong(trimmed, &ok);
    // Any value the locale reads, negatives included, is clamped to the range 0 through
    // maximumCountInBeats.
    if (ok) return std::clamp<std::int64_t>(localeValue, 0, maximumCountInBeats);
    // Plain digits too large for an integer still say "as many as possible".
    qsizetype index = 0;
    bool negative = false;
    if (trimmed[0] == u'+' || trimmed[0] == u'-') {
        negative = trimmed[0] == u'-';
        index = 1;
    }
    // A lone sign has no digits and is refused.
    if (index == trimmed.size()) return std::nullopt;
    for (qsizetype i = index; i < trimmed.size(); ++i) {
        if (trimmed[i] < u'0' || trimmed[i] > u'9') return std::nullopt;
    }
    // So "+99999999999999999999" gives the maximum, and the same digits with a minus give 0.
    return negative ? 0 : maximumCountInBeats;
}

QString formatCountInBeats(std::int64_t beats, const QLocale& locale) {
    return locale.toString(static_cast<qlonglong>(beats));
}

}  // namespace ostinel::ui
