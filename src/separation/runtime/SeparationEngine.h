#pragma once
// Turns a model that separates a few seconds at a time into a separation of a whole song.
//
//   SeparationEngine engine(model, parameters.validated(), monitor);
//   SourceSignals sources = engine.run(mix, channels, frames, sampleRate);  // S blocks of C x T
//
// The song is cut into overlapping segments, sent to the model in batches, each output segment
// weighted by a triangular window and overlap-added; optionally the whole pass is repeated on
// circularly shifted copies of the input and the passes averaged. Signals are 32-bit floats:
// the mix channel-major (C x T), the model's batches segment-major (B x C x L in, B x S x C x L
// out), the result source-major: one channel-major C x T block per source, each its own buffer
// so that the separator hands them on as stems without copying a whole song again.
//
// Runs wholly on the calling thread (the separation worker); the only state it shares is the
// monitor's cancel token (read under its lock) and progress handler (called on this thread).
// Qt-free. It never reads outside a buffer: an empty or mis-sized input and a model output of
// the wrong size are DemucsError::invalidAudioData, not a crash. The overlap-add keeps its
// running sums in double over a sliding window of a few segments only, so a pass-through model
// gives the input back bit for bit while the memory stays at one S x C x T output, or, with a
// StemSink taking the final frames as they come, at that window whatever the song's length.
// Buffers are allocated once per pass, not per segment; the whole-song ones are mapped outside
// the heap the network recycles between segments (MappedLargeBlocks), so they never split it.

#include "separation/common/StemSeparationModel.h"
#include "separation/runtime/DemucsSeparationParameters.h"
#include "separation/runtime/StemSink.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ostinel {

/// The xorshift64* sequence of shift offsets in [0, max(sampleRate / 2, 1)).
class ShiftOffsetGenerator {
public:
    /// A seed of 0 would leave xorshift stuck at 0, so it is replaced by a fixed odd constant.
    ShiftOffsetGenerator(std::int64_t seed, std::int64_t sampleRate);
    std::uint64_t next();

private:
    std::uint64_t state_;
    std::int64_t sampleRate_;
    std::uint64_t maxShift_;
};

/// One channel-major C x T block per source, in the model's source order.
using SourceSignals = std::vector<std::vector<float>>;

class SeparationEngine {
public:
    /// `parameters` must already be validated. The model must outlive the engine.
    SeparationEngine(StemSeparationModel& model, DemucsSeparationParameters parameters,
                     std::optional<SeparationMonitor> monitor);

    /// The whole separation, shifted passes included. With a sink, every source's samples go to
    /// the sink's `append` as they become final (segment by segment in a single pass; at the
    /// end when passes are averaged) and the result is empty; `begin` and `finish` are the caller's.
    /// Throws DemucsError::cancelled, DemucsError::invalidAudioData, the model's or the sink's failure.
    SourceSignals run(const std::vector<float>& samples, std::int64_t channels, std::int64_t frames,
                      std::int64_t sampleRate, StemSink* sink = nullptr);

    /// One pass without shifting.
    SourceSignals runChunked(const std::vector<float>& samples, std::int64_t channels, std::int64_t frames,
                             std::int64_t sampleRate, StemSink* sink = nullptr);

    /// Circular shift of each of `rows` rows of `frames` frames to the right by `offset`.
    static std::vector<float> rollRows(const std::vector<float>& samples, std::int64_t rows,
                                       std::int64_t frames, std::int64_t offset);

    /// The triangular weights of one segment of `length` frames, never below 0.001.
    static std::vector<float> transitionWindow(std::int64_t length);

    /// Segment length and stride of a chunked pass, or nothing when the pass is one model call
    /// over the whole input (split off, or the song no longer than one segment and one stride).
    struct Segmenting {
        std::int64_t length;
        std::int64_t stride;
    };
    std::optional<Segmenting> segmenting(std::int64_t frames, std::int64_t sampleRate) const;

private:
    std::int64_t sourceCount() const;
    SourceSignals predictWhole(const std::vector<float>& samples, std::int64_t channels, std::int64_t frames);
    /// Whole signals to the sink, if there is one (then nothing is returned).
    static SourceSignals handOver(SourceSignals sources, std::int64_t frames, StemSink* sink);
    void checkCancellation() const;

    StemSeparationModel& model_;
    DemucsSeparationParameters parameters_;
    std::optional<SeparationMonitor> monitor_;
};

}  // namespace ostinel
