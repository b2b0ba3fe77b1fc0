#pragma once
// A block of audio in memory: non-interleaved 32-bit floats in one `AudioFormat`, with a
// capacity and a length in frames (like a PCM buffer of a platform audio framework).
//
// Who calls it: the main thread (or any worker) creates and fills a buffer, then hands it to a
// player node as `SharedPcmBuffer` (a shared pointer to const). From then on nobody writes it:
// the render thread reads it while other owners may reuse it (a cached loop buffer scheduled
// again). The graph keeps its reference until the render thread is done with the buffer and
// drops it on the main thread, so a buffer is never freed on the render thread.

#include "platform/audio/AudioFormat.h"
#include "platform/audio/SampleMemory.h"

#include <cstdint>
#include <memory>

namespace ostinel {

struct DecodedAudio;

class PcmBuffer {
public:
    /// A zeroed buffer of `frameCapacity` frames, frame length 0. Returns nullptr when the format
    /// is not valid or the memory cannot be had (never throws for size).
    static std::shared_ptr<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    /// A buffer holding all frames of `audio` (channel-major samples), frame length = capacity.
    /// Returns nullptr when the audio does not fit a buffer (more than 2^32 - 1 frames, a
    /// channel count out of range) or the memory cannot be had.
    static std::shared_ptr<PcmBuffer> fromAudio(const DecodedAudio& audio);

    /// `frames` frames of `source` from frame `from` (both within its frame length), without
    /// copying: the slice reads the source's samples and keeps the source alive. A song's rest
    /// played from a position or a loop of it then costs nothing next to the song itself.
    /// Returns nullptr for a null source or a range outside its frames.
    static std::shared_ptr<const PcmBuffer> slice(std::shared_ptr<const PcmBuffer> source, std::uint32_t from,
                                                  std::uint32_t frames);

    /// Frames of the source just before a slice's first one, readable from its channels at
    /// negative indices (a stretcher starting on the slice is primed with them); 0 otherwise.
    std::uint32_t framesBefore() const noexcept { return before_; }

    const AudioFormat& format() const noexcept { return format_; }
    std::uint32_t frameCapacity() const noexcept { return capacity_; }
    std::uint32_t frameLength() const noexcept { return length_; }
    /// Clamped to the capacity.
    void setFrameLength(std::uint32_t frames) noexcept { length_ = frames < capacity_ ? frames : capacity_; }

    /// The `capacity` samples of channel `channel` (< channelCount).
    float* channelData(std::uint32_t channel) noexcept { return data_ + std::size_t(channel) * stride_; }
    const float* channelData(std::uint32_t channel) const noexcept { return data_ + std::size_t(channel) * stride_; }

private:
    PcmBuffer(const AudioFormat& format, std::uint32_t capacity, SampleMemory samples);

    AudioFormat format_;
    std::uint32_t capacity_ = 0;
    std::uint32_t length_ = 0;
    SampleMemory samples_;  // null when the buffer holds no samples of its own (empty, or a slice)
    std::shared_ptr<const PcmBuffer> sliced_;  // the buffer a slice reads
    float* data_ = nullptr;                    // channel 0's first sample
    std::size_t stride_ = 0;                   // samples from one channel's start to the next's
    std::uint32_t before_ = 0;                 // see framesBefore()
};

using SharedPcmBuffer = std::shared_ptr<const PcmBuffer>;

}  // namespace ostinel
