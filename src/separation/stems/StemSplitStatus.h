#pragma once
// The words the stem mixer shows while a split runs, one per tenth of the way (finer near the
// end), and the console line of each progress report. Pure functions, any thread.

#include <QString>

#include <string>

namespace ostinel {

/// "Listening…" below 0.1, "Learning…" below 0.2, ... "Dragging…" below 0.9, else (also for
/// NaN) "Polishing…". The ellipsis is the single character U+2026.
QString stemSeparationStatusText(double fraction);

/// "🎛️ Stem split [<seconds, one decimal>s] <stage> [<percent, truncated>%]".
std::string stemSplitProgressLine(double elapsedSeconds, const std::string& stage, float fraction);

}  // namespace ostinel
