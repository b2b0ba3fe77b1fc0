#pragma once
// A moment in time as the state files store it: seconds (with fraction) since
// 1 January 2001 00:00:00 UTC. Kept as that double so a date read from a file is written back
// bit for bit. A value; safe on any thread.

#include <QDateTime>

#include <compare>

namespace ostinel {

struct Date {
    /// Seconds between 1970-01-01 and 2001-01-01, both UTC.
    static constexpr double unixTimeOfReferenceDate = 978307200.0;

    double secondsSinceReferenceDate = 0;

    /// The current time, microsecond resolution.
    static Date now();
    static Date fromSecondsSince1970(double seconds) { return {seconds - unixTimeOfReferenceDate}; }
    double secondsSince1970() const { return secondsSinceReferenceDate + unixTimeOfReferenceDate; }
    /// Millisecond resolution; for display.
    QDateTime toDateTime() const;

    auto operator<=>(const Date&) const = default;
};

}  // namespace ostinel
