#pragma once
// The small built-in drum synthesiser of the pattern player, and the rendering of one loop of
// hits into a stereo buffer.
//
// Every voice is a decaying sine, a filtered noise burst, or the sum of both, made once per
// player at 48000 Hz. The arithmetic is fixed (single-precision products left to right, a noise
// generator that restarts for every burst) and this folder is compiled without floating-point
// contraction, so every build produces the same samples and hits land on the same frames.
//
// Pure functions without Qt; safe on any thread. Rendering sums hits in event order, cuts a
// sound at the end of the loop (it never wraps to the start) and does not clip or normalise.

#include "transcription/TranscriptionTypes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostinel {

inline constexpr double drumSampleRate = 48000.0;

/// One mono sound per voice, indexed by the voice's declared position.
using DrumVoiceSamples = std::array<std::vector<float>, allDrumVoices.size()>;

std::vector<float> decayingSine(double frequency, double decay, double duration, double sampleRate, float gain);
std::vector<float> noiseBurst(double duration, double decay, double sampleRate, float gain);
/// As long as the longer input; a missing sample counts as 0.
std::vector<float> mixSamples(const std::vector<float>& a, const std::vector<float>& b);
std::vector<float> synthesizeVoice(DrumVoice voice, double sampleRate);
/// All nine voices at 48000 Hz.
DrumVoiceSamples makeVoiceSamples();

/// Frames of a loop of `seconds` at 48000 Hz, truncated; nothing when the product is not finite
/// or does not fit in an unsigned 32-bit count.
std::optional<std::uint32_t> loopFrameCount(double seconds);

/// Clears both channels (equal sizes: the loop's frames) and adds each event's sound from the
/// frame its time truncates to. Events before the loop or at or after its end are skipped.
void renderEvents(const std::vector<PlaybackEvent>& events, const DrumVoiceSamples& voices, std::span<float> left,
                  std::span<float> right);

}  // namespace ostinel
