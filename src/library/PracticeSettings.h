#pragma once
// A song's practice settings as one value: what the library stores for a song and what the
// engine plays with (speed, loop, tempo, beat offset, beats per bar, metronome, count-in).
//
//     const PracticeSettings stored = PracticeSettings::of(song);      // as library.json has them
//     const PracticeSettings playable = clampedForPlayback(stored, 180.0);  // safe for the engine

#include "library/Song.h"

#include <cstdint>
#include <optional>

namespace ostinel {

inline constexpr double minimumPlaybackSpeed = 0.5;
inline constexpr double maximumPlaybackSpeed = 2.0;
inline constexpr double shortestLoop = 0.05;

struct PracticeSettings {
    double playbackSpeed = 1.0;
    std::optional<LoopRegion> loopRegion;
    double bpm = 120.0;
    double beatOffset = 0.0;
    std::int64_t beatsPerBar = 4;
    bool isMetronomeEnabled = false;
    bool isCountInEnabled = false;
    std::int64_t countInBeats = 4;

    /// The song's stored values as they stand: a loop only when both bounds are stored (in the
    /// stored order), 4 beats per bar when none is stored.
    static PracticeSettings of(const Song& song);

    bool operator==(const PracticeSettings&) const = default;
};

/// The settings as they may reach the engine (library.json is untrusted input): speed clamped to
/// 0.5...2.0 (non-finite: 1); a bpm outside 10...500 becomes 120; beats per bar outside 1...32
/// become 4; count-in beats clamped to 0...32; the loop is ordered, clamped to 0...`duration`
/// and dropped when 0.05 s or shorter or not finite; a non-finite beat offset becomes 0.
PracticeSettings clampedForPlayback(const PracticeSettings& settings, double duration);

}  // namespace ostinel
