#pragma once
// Small helpers for the engine's console lines (plain lines on standard output).

#include <string>

namespace ostinel {

/// A double as the console lines write it: the shortest text that reads back as the same
/// value, with ".0" after a whole number (48000 -> "48000.0", 22050.5 -> "22050.5").
std::string decimalText(double value);

/// Writes one line to standard output (the application's console).
void printLine(const std::string& line);

}  // namespace ostinel
