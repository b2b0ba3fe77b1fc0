/*
 * Formats doubles for console lines and passes each line to the platform console.
 */
#include "audio/ConsoleFormat.h"

#include <charconv>
#include <cmath>

#include "platform/Console.h"

#include <QString>

namespace ostinel {

std::string decimalText(double value) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // to_chars writes 48000 bare, so ".0" is added; text with a point or exponent stays as it is.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

void printLine(const std::string& line) {
    consoleLine(QString::fromStdString(line));
}

}  // namespace ostinel
