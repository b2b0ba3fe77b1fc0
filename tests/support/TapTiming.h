#pragma once
// Tapping a tempo in real time, with bounds that hold however long a busy machine takes over
// each tap: every tap is taken somewhere between the clock readings just before and just after
// it, so the mean interval lies between the shortest and the longest those readings allow.

#include <QTest>

#include <chrono>
#include <cmath>
#include <functional>

namespace ostinel::testing {

struct TapTempoBounds {
    double lowestBpm = 0.0;
    double highestBpm = 0.0;
};

/// Calls `tapOnce` `taps` times, `waitMilliseconds` apart, and returns the tempo range the taps
/// allow when each wall interval counts times `playbackSpeed` (rounding included).
inline TapTempoBounds tapSteadily(int taps, int waitMilliseconds, double playbackSpeed,
                                  const std::function<void()>& tapOnce) {
    const auto now = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    double firstBefore = 0.0, firstAfter = 0.0, lastBefore = 0.0, lastAfter = 0.0;
    for (int i = 0; i < taps; ++i) {
        if (i > 0) QTest::qWait(waitMilliseconds);
        lastBefore = now();
        tapOnce();
        lastAfter = now();
        if (i == 0) {
            firstBefore = lastBefore;
            firstAfter = lastAfter;
        }
    }
    const double intervals = taps - 1;
    const double shortestMean = (lastBefore - firstAfter) / intervals * playbackSpeed;
    const double longestMean = (lastAfter - firstBefore) / intervals * playbackSpeed;
    return {std::round(60.0 / longestMean) - 1.0, std::round(60.0 / shortestMean) + 1.0};
}

}  // namespace ostinel::testing
