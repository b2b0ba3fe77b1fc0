#pragma once
// What the player pane's text fields accept. Every typed number is checked here before it
// reaches the engine: the engine's tempo, speed and count-in arithmetic needs finite values in
// a sane range, and an integer conversion of an unchecked number is undefined.
//
// Pure functions, main thread or any other.

#include "ui/common/NumberInput.h"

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

/// The speed field: a number as parseNumberInput reads it (white space at either end allowed),
/// finite, clamped to 0.5 ... 2.0. None when the text does not read or is not finite.
std::optional<double> parseSpeedInput(const QString& text, const QLocale& locale = QLocale());
/// The speed as the field shows it: two fraction digits in `locale` ("1.00", "1,00").
QString formatSpeed(double speed, const QLocale& locale = QLocale());

/// The BPM field: a number as parseNumberInput reads it (white space at either end is not),
/// accepted only when finite and within 10 ... 500.
std::optional<double> parseBPMInput(const QString& text, const QLocale& locale = QLocale());
/// The tempo as the BPM field shows it: one fraction digit in `locale` ("120.0", "96,5").
QString formatBPMInput(double bpm, const QLocale& locale = QLocale());

/// The count-in beats field: a whole number (an optional sign and digits, in `locale` or plain
/// ASCII digits), clamped to 0 ... 32; a number too large for any integer clamps as well. None
/// for anything else ("1e3", "2.5", "", "inf").
std::optional<std::int64_t> parseCountInBeats(const QString& text, const QLocale& locale = QLocale());
QString formatCountInBeats(std::int64_t beats, const QLocale& locale = QLocale());

}  // namespace ostinel::ui
