/*
 * Turns a split's progress into a status word for the stem mixer and a console progress line; both
 * functions keep no state between calls.
 */
#include "separation/stems/StemSplitStatus.h"

#include "platform/CheckedConversion.h"

#include <array>
#include <cstdio>
#include <utility>

namespace ostinel {

QString stemSeparationStatusText(double fraction) {
    static const std::array<std::pair<double, const char*>, 10> words{{
        {0.1, "Listening"},
        {0.2, "Learning"},
        {0.3, "Noodling"},
        {0.4, "Thinking"},
        {0.5, "Drumming"},
        {0.6, "Strumming"},
        {0.7, "Stemming"},
        {0.8, "Performing"},
        {0.85, "Rushing"},
        {0.9, "Dragging"},
    }};
    // The limits rise, so the first one above the fraction picks the word: 0.82 passes 0.8 and
    // stops at 0.85, giving "Rushing…". Every comparison with NaN is false, so NaN falls through
    // to "Polishing…".
    for (const auto& [limit, word] : words) {
        if (fraction < limit) return QString::fromLatin1(word) + QChar(0x2026);
    }
    return QStringLiteral("Polishing") + QChar(0x2026);
}

std::string stemSplitProgressLine(double elapsedSeconds, const std::string& stage, float fraction) {
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.1f", elapsedSeconds);
    // Truncated toward zero; a fraction that is not a number or out of range shows as 0.
    const auto percent = checkedInteger<long long>(static_cast<double>(fraction) * 100.0);
    return "\U0001F39B\uFE0F Stem split [" + std::string(seconds) + "s] " + stage + " [" +
           std::to_string(percent.value_or(0)) + "%]";
}

}  // namespace ostinel
