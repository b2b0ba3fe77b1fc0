#pragma once
// Where a separation's stems go when they are not to be held whole: the segmenting engine hands
// each source's samples over as soon as no later segment can change them, so a long song's
// stems never sit in memory at once (the stem files are written this way).
//
//     separator->separate(audio, parameters, monitor, &sink);   // sink.begin, append..., finish
//
// Every call comes on the separating thread, in this order: `begin` once, then `append` for
// every source in consecutive pieces (source by source within a piece, each source's pieces in
// frame order, `frames` frames in all per source), then `finish`. When the separation fails or
// is cancelled after `begin`, `discard` is called instead of `finish` and nothing else follows.
// A failure thrown by `append` or `finish` (a full disk) ends the separation at once with that
// failure. Qt-free.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostinel {

class StemSink {
public:
    virtual ~StemSink() = default;
    /// The sources in the model's order (index i of `append` is sourceNames[i]; a name listed
    /// twice keeps the later index, and indices past the list are the model's extra sources,
    /// not stems), and the format every source has.
    virtual void begin(const std::vector<std::string>& sourceNames, std::int64_t channels, std::int64_t sampleRate,
                       std::int64_t frames) = 0;
    /// The next `frames` frames of source `source`: channel c's samples at samples[c * rowStride + i].
    virtual void append(std::size_t source, const float* samples, std::int64_t frames, std::int64_t rowStride) = 0;
    /// Every frame has been given.
    virtual void finish() = 0;
    /// The separation failed or was cancelled: drop what was given. Never throws.
    virtual void discard() noexcept = 0;
};

}  // namespace ostinel
