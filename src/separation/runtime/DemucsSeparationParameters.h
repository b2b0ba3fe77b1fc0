#pragma once
// The knobs of one separation: segmenting, overlap, shifted passes and batching.
// A plain value, safe to copy between threads. It has no defaults on purpose: every caller
// states all six fields, so a change of one caller never silently changes another.

#include <cstdint>
#include <optional>

namespace ostinel {

struct DemucsSeparationParameters {
    /// Randomly shifted passes whose outputs are averaged; 0 and 1 both mean one unshifted pass.
    std::int64_t shifts;
    /// Share of a segment that the next segment covers again, in [0, 1).
    float overlap;
    /// true: cut the input into segments; false: one model call over the whole input.
    bool split;
    /// Segment length in seconds; absent: the model's own default.
    std::optional<double> segmentSeconds;
    /// Segments per model call.
    std::int64_t batchSize;
    /// Seed of the shift offsets; absent: the current time in whole seconds.
    std::optional<std::int64_t> seed;

    /// What the stem-split job asks for: one pass, a quarter overlap, default segments,
    /// one segment per call, clock seed.
    static DemucsSeparationParameters stemSplit() {
        return {1, 0.25f, true, std::nullopt, 1, std::nullopt};
    }

    /// Returns the parameters unchanged, or throws DemucsError::invalidParameter naming the
    /// first failing check (shifts, overlap, segmentSeconds, batchSize, in that order).
    DemucsSeparationParameters validated() const;

    bool operator==(const DemucsSeparationParameters&) const = default;
};

}  // namespace ostinel
