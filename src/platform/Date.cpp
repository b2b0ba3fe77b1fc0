/*
 * Bridges the stored reference-date seconds to the system clock and to QDateTime, always
 * converting through seconds since 1970.
 */
#include "platform/Date.h"

#include "platform/CheckedConversion.h"

#include <chrono>
#include <cmath>

namespace ostinel {

Date Date::now() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
    // Dividing by 1e6 keeps the sub-second part as a fraction; fromSecondsSince1970 then subtracts
    // the reference offset.
    return fromSecondsSince1970(static_cast<double>(micros) / 1e6);
}

QDateTime Date::toDateTime() const {
    // Rounds to whole milliseconds; a NaN, infinite or out-of-range date gives an invalid
    // QDateTime instead of an undefined cast.
    const auto millis = checkedInteger<qint64>(std::round(secondsSince1970() * 1000.0));
    if (!millis) return {};
    return QDateTime::fromMSecsSinceEpoch(*millis, Qt::UTC);
}

}  // namespace ostinel
