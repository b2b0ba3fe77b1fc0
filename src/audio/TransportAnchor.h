#pragma once
// The plan of the running playback: which track frame sounds at which host-clock moment, at
// which rate, inside which loop. Everything that needs "where is the audio now" (the displayed
// position on the main thread, the metronome clicks on the render thread) derives it from one
// copy of this record instead of counting timer ticks.
//
// A plain value, built on the main thread by the transport and copied wherever it is needed;
// `trackTime` is pure (no allocation, no lock) and may run on the audio render thread.

#include <cstdint>
#include <optional>

namespace ostinel {

struct TransportAnchor {
    /// Host time (clock ticks) at which `trackStartFrame` sounds; after a count-in, the moment
    /// the music starts.
    std::uint64_t engineStartHostTime = 0;
    /// Track position, in file frames, that sounds at `engineStartHostTime`.
    std::int64_t trackStartFrame = 0;
    /// Track seconds advanced per host-clock second.
    double rate = 1.0;
    /// First frame of the loop; none without a loop.
    std::optional<std::int64_t> loopStartFrame;
    /// One loop pass: the loop's frames plus the count-in padding after it; none without a
    /// loop or when that sum is 0.
    std::optional<std::uint32_t> loopLengthFrames;
    /// Sample rate of the audio file (of the first stem with stems loaded); every frame count
    /// above is at this rate.
    double fileSampleRate = 48000.0;
    /// Output rate of the metronome when the anchor was built; only the metronome reads it.
    std::optional<double> renderSampleRate;

    /// The track position in seconds predicted for `hostTime`, wrapped inside the loop (a
    /// position before the loop start is never wrapped). A host time before the start gives a
    /// position before the start (the count-in), never a wrap-around of the tick count.
    double trackTime(std::uint64_t hostTime) const noexcept;

    bool operator==(const TransportAnchor&) const = default;
};

}  // namespace ostinel
