#pragma once
// What the player pane's text fields accept. Every typed number is checked here before it
// reaches the engine: the engine's tempo, speed and count-in arithmetic needs finite values in
// a sane range, and an integer conversion of an unchecked number is undefined.
//
// Pure functions, main thread or any other.

#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>

namespace ostinel::ui {

/// The speeds the speed field clamps to.
inline constexpr double minimumTypedSpeed = 0.5;
inline constexpr double maximumTypedSpeed = 2.0;
/// The tempos the BPM field accepts (others are refused, not clamped).
inline constexpr double minimumTypedBPM = 10.0;
inline constexpr double maximumTypedBPM = 500.0;
/// The count-in lengths the beats field clamps to.
inline constexpr std::int64_t maximumCountInBeats = 32;

/// The C library's locale-independent reading of a decimal number: an optional sign, digits with
/// an optional "." and exponent (also hexadecimal, "inf" and "nan"). The whole text must be
/// read: empty text, white space at either end, a decimal comma or any trailing character fail.
std::optional<double> parseDouble(const QString& text);

/// The speed field: a number in `locale` (group separators allowed), finite, clamped to
/// 0.5 ... 2.0. None when the text does not read or is not finite.
std::optional<double> parseSpeedInput(const QString& text, const QLocale& locale = QLocale());
/// The speed as the field shows it: two fraction digits in `locale` ("1.00", "1,00").
QString formatSpeed(double speed, const QLocale& locale = QLocale());

/// The BPM field: parseDouble, accepted only when finite and within 10 ... 500.
std::optional<double> parseBPMInput(const QString& text);
/// The tempo as the BPM field shows it: "%.1f" ("120.0", "96.5"); a non-finite tempo shows as
/// the C library prints it.
QString formatBPMInput(double bpm);

/// The count-in beats field: a whole number (an optional sign and digits, in `locale` or plain
/// ASCII digits), clamped to 0 ... 32; a number too large for any integer clamps as well. None
/// for anything else ("1e3", "2.5", "", "inf").
std::optional<std::int64_t> parseCountInBeats(const QString& text, const QLocale& locale = QLocale());
QString formatCountInBeats(std::int64_t beats, const QLocale& locale = QLocale());

}  // namespace ostinel::ui
