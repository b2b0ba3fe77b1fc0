#pragma once
// The "Playback" menu's commands, acting on the audio engine. Without a song they still reach
// the engine, whose operations deal with that case themselves.

namespace ostinel {
class AudioEngine;
}

namespace ostinel::ui::playback {

/// Seek to max(position - 1 s, 0).
void seekBackward(AudioEngine& engine);
/// Seek to min(position + 1 s, duration).
void seekForward(AudioEngine& engine);
/// Clears the loop when one is set, else loops the middle half of the song (0.25 to 0.75 of the
/// duration); plays again when playing. Does nothing while the duration is 0 (no song).
void toggleLoop(AudioEngine& engine);
/// Speed + 0.05, at most 2.0 (not snapped to a multiple of 0.05).
void speedUp(AudioEngine& engine);
/// Speed - 0.05, at least 0.5.
void speedDown(AudioEngine& engine);
void resetSpeed(AudioEngine& engine);

inline constexpr double seekStep = 1.0;
inline constexpr double loopShiftStep = 1.0;
inline constexpr double speedStep = 0.05;
inline constexpr double minimumSpeed = 0.5;
inline constexpr double maximumSpeed = 2.0;

}  // namespace ostinel::ui::playback
