#pragma once
// Guarded text for numbers shown to the user: a non-finite or out-of-range value never reaches
// an integer conversion.

#include <QString>

namespace ostinel::ui {

/// "m:ss.hh" (minutes, seconds, hundredths; minutes grow past 59: "75:03.25"). A non-finite or
/// negative value shows "0:00.00".
QString formatTime(double seconds);
/// "m:ss" (whole seconds, rounded down). A non-finite or negative value shows "0:00".
QString formatShortTime(double seconds);
/// A time as a screen reader says it: "3 minutes 21 seconds", "1 minute", "6.5 seconds" (tenths
/// below a minute, whole seconds above, rounded to the nearest). Non-finite or negative: "0 seconds".
QString spokenTime(double seconds);
/// A speed factor as a percentage, "85%" (rounded); a non-finite value shows "100%".
QString formatPercent(double factor);
/// A tempo, "120 BPM" (rounded to a whole number); non-finite or not positive shows "-- BPM".
QString formatBPM(double bpm);
/// A value rounded to `decimals` places; a non-finite value shows "0".
QString formatNumber(double value, int decimals);

}  // namespace ostinel::ui
