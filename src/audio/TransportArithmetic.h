#pragma once
// The transport's conversions from doubles (beats, tempo, speed, rates) to frame counts and
// countdowns. Every one goes through the checked conversion: a tiny tempo, a huge count-in or a
// non-finite speed gives a refused value, never an overflow. Pure; any thread.

#include <cstdint>
#include <optional>

namespace ostinel {

/// The longest count-in that is played. Its silence is held in memory (before the music and
/// after every loop pass), so a count-in typed as thousands of beats must not become gigabytes.
inline constexpr double maximumCountInSeconds = 120.0;

/// Count-in length in frames at `sampleRate`: beats x (60 / bpm) x sampleRate, truncated.
/// 0 unless the count-in is enabled, beats >= 1 and bpm > 0; also 0 when the count-in lasts
/// longer than `maximumCountInSeconds` or its length does not fit an unsigned 32-bit frame
/// count (such a count-in is not played at all rather than cut short).
std::uint32_t countInFrameCount(bool enabled, std::int64_t beats, double bpm, double sampleRate) noexcept;

/// The length on the output clock of a silence of `fileFrames` frames at `fileSampleRate`
/// played through the time-pitch unit at `speed`: fileFrames / fileSampleRate / speed x
/// outputSampleRate, rounded to the nearest frame. None when the result is not representable
/// (a speed of 0, a non-finite rate).
std::optional<std::int64_t> preRollOutputFrames(std::uint32_t fileFrames, double fileSampleRate,
                                                double speed, double outputSampleRate) noexcept;

/// ceil(remaining / beat) as a beat count; none when it is not representable.
std::optional<int> countdownBeats(double remaining, double beat) noexcept;

/// The grid beat at or before `position` (offset + k x 60 / bpm), or 0 when that lies before 0
/// or is not a number. `position` unchanged when bpm is not positive.
double snapToBeatAtOrBefore(double position, double bpm, double offset) noexcept;

}  // namespace ostinel
