#pragma once
// A loop region converted to frames of the audio file: where the loop starts, how many audio
// frames one pass holds, its exact bounds in seconds and the count-in silence after each pass.
// A plain value, made by the file player on the main thread.

#include "library/Song.h"  // LoopRegion: the loop region in track seconds

#include <cstdint>

namespace ostinel {

struct LoopInfo {
    std::int64_t startFrame = 0;
    std::uint32_t lengthFrames = 0;
    /// startFrame / the file's sample rate.
    double exactStart = 0.0;
    /// The clamped end frame / the file's sample rate (not always startFrame + lengthFrames).
    double exactEnd = 0.0;
    /// Silence appended after every pass: the count-in before the next pass.
    std::uint32_t paddingFrames = 0;

    bool operator==(const LoopInfo&) const = default;
};

}  // namespace ostinel
