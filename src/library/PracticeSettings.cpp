/*
 * Turns a song's stored practice fields into one value with `of`, then `clampedForPlayback` copies
 * that value and replaces each field the engine cannot use with a default or a clamped number.
 * `of` passes stored values through unchanged, so only the clamped copy is bounded.
 */
#include "library/PracticeSettings.h"

#include <algorithm>
#include <cmath>

namespace ostinel {

PracticeSettings PracticeSettings::of(const Song& song) {
    PracticeSettings out;
    out.playbackSpeed = song.playbackSpeed;
    // One stored bound alone gives no loop. The bounds keep their stored order, so the upper one
    // may come first here.
    if (song.loopStart && song.loopEnd) out.loopRegion = LoopRegion{*song.loopStart, *song.loopEnd};
    out.bpm = song.bpm;
    out.beatOffset = song.beatOffset;
    out.beatsPerBar = song.timeSignatureNumerator.value_or(4);
    out.isMetronomeEnabled = song.isMetronomeEnabled;
    out.isCountInEnabled = song.isCountInEnabled;
    out.countInBeats = song.countInBeats;
    return out;
}

PracticeSettings clampedForPlayback(const PracticeSettings& settings, double duration) {
    PracticeSettings out = settings;
    // A NaN, infinite, zero or negative duration becomes 0, so every loop then clamps to 0...0 and
    // is dropped below.
    const double length = std::isfinite(duration) && duration > 0 ? duration : 0.0;

    out.playbackSpeed = std::isfinite(settings.playbackSpeed)
                            ? std::clamp(settings.playbackSpeed, minimumPlaybackSpeed, maximumPlaybackSpeed)
                            : 1.0;
    out.bpm = std::isfinite(settings.bpm) && settings.bpm >= 10.0 && settings.bpm <= 500.0 ? settings.bpm : 120.0;
    out.beatOffset = std::isfinite(settings.beatOffset) ? settings.beatOffset : 0.0;
    out.beatsPerBar = settings.beatsPerBar >= 1 && settings.beatsPerBar <= 32 ? settings.beatsPerBar : 4;
    out.countInBeats = std::clamp<std::int64_t>(settings.countInBeats, 0, 32);

    out.loopRegion.reset();
    if (const auto& loop = settings.loopRegion;
        loop && std::isfinite(loop->lowerBound) && std::isfinite(loop->upperBound)) {
        // Example: bounds 12 and 3 with duration 10 give start 3 and end 10. Bounds 4.00 and 4.03
        // give a width of 0.03, which is not above shortestLoop, so no loop is kept.
        const double start = std::clamp(std::min(loop->lowerBound, loop->upperBound), 0.0, length);
        const double end = std::clamp(std::max(loop->lowerBound, loop->upperBound), 0.0, length);
        if (end - start > shortestLoop) out.loopRegion = LoopRegion{start, end};
    }
    return out;
}

}  // namespace ostinel
