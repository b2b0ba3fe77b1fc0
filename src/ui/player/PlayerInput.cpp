#include "ui/player/PlayerInput.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace ostinel::ui {

namespace {

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::optional<double> parseDouble(const QString& text) {
    if (text.isEmpty() || text.front().isSpace()) return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    // An embedded NUL would end the C string early and let the rest pass unread.
    if (bytes.contains('\0')) return std::nullopt;
    const char* begin = bytes.constData();
    char* end = nullptr;
    const double value = strtod_l(begin, &end, cLocale());
    if (end == begin || end != begin + bytes.size()) return std::nullopt;
    return value;
}

std::optional<double> parseSpeedInput(const QString& text, const QLocale& locale) {
    bool ok = false;
    const double value = locale.toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return std::clamp(value, minimumTypedSpeed, maximumTypedSpeed);
}

QString formatSpeed(double speed, const QLocale& locale) {
    if (!std::isfinite(speed)) return locale.toString(1.0, 'f', 2);
    return locale.toString(speed, 'f', 2);
}

std::optional<double> parseBPMInput(const QString& text) {
    const std::optional<double> value = parseDouble(text);
    if (!value || !std::isfinite(*value) || *value < minimumTypedBPM || *value > maximumTypedBPM) return std::nullopt;
    return value;
}

QString formatBPMInput(double bpm) { return QString::asprintf("%.1f", bpm); }

std::optional<std::int64_t> parseCountInBeats(const QString& text, const QLocale& locale) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    bool ok = false;
    const qlonglong localeValue = locale.toLongLong(trimmed, &ok);
    if (ok) return std::clamp<std::int64_t>(localeValue, 0, maximumCountInBeats);
    // Plain digits too large for an integer still say "as many as possible".
    qsizetype index = 0;
    bool negative = false;
    if (trimmed[0] == u'+' || trimmed[0] == u'-') {
        negative = trimmed[0] == u'-';
        index = 1;
    }
    if (index == trimmed.size()) return std::nullopt;
    for (qsizetype i = index; i < trimmed.size(); ++i) {
        if (trimmed[i] < u'0' || trimmed[i] > u'9') return std::nullopt;
    }
    return negative ? 0 : maximumCountInBeats;
}

QString formatCountInBeats(std::int64_t beats, const QLocale& locale) {
    return locale.toString(static_cast<qlonglong>(beats));
}

}  // namespace ostinel::ui
