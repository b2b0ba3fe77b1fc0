/*
 * Builds PcmBuffers three ways: a new buffer from `allocateSamples`, a copy of decoded
 * channel-major audio, and a slice that shares another buffer's samples. `make` checks the format,
 * allocates `channelCount × capacity` floats and turns allocation failures into nullptr.
 * `fromAudio` range-checks the audio, goes through `make` and copies each channel. `slice` builds
 * a buffer with no samples of its own whose data pointer and stride point into the source, and
 * keeps the source alive.
 */
#include "platform/audio/PcmBuffer.h"

#include "platform/audio/DecodedAudio.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace ostinel {

// `samples_` is declared before `data_`, so it is already moved in when `data_` reads it; stride =
// capacity puts channels back to back.
PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t capacity, SampleMemory samples)
    : format_(format), capacity_(capacity), samples_(std::move(samples)), data_(samples_.get()), stride_(capacity) {}

std::shared_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    if (!format.isValid()) return nullptr;
    // Computed in size_t, so 2 channels × 48000 frames gives 96000 samples without 32-bit
    // overflow.
    const std::size_t count = std::size_t(format.channelCount) * frameCapacity;
    SampleMemory samples = allocateSamples(count);
    // A zero count may legitimately give null memory: the buffer then has capacity 0 and no
    // samples.
    if (count > 0 && !samples) return nullptr;
    try {
        return std::shared_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity, std::move(samples)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

std::shared_ptr<PcmBuffer> PcmBuffer::fromAudio(const DecodedAudio& audio) {
    if (audio.channels < 1 || audio.channels > std::int64_t(AudioFormat::maximumChannelCount)) return nullptr;
    const std::int64_t frames = audio.frameCount();
    if (frames < 0 || frames > std::int64_t(std::numeric_limits<std::uint32_t>::max())) return nullptr;
    auto buffer = make(AudioFormat(double(audio.sampleRate), std::uint32_t(audio.channels)), std::uint32_t(frames));
    if (!buffer) return nullptr;
    // Skipped for 0 frames, where the channel pointers may be null.
    for (std::int64_t c = 0; c < audio.channels; ++c)
        if (frames > 0)
            std::memcpy(buffer->channelData(std::uint32_t(c)), audio.channel(c), std::size_t(frames) * sizeof(float));
    buffer->setFrameLength(std::uint32_t(frames));
    return buffer;
}

std::shared_ptr<const PcmBuffer> PcmBuffer::slice(std::shared_ptr<const PcmBuffer> source, std::uint32_t from,
                                                  std::uint32_t frames) {
    // Written as `frames > length - from` so `from + frames` cannot overflow: length 100, from 90,
    // frames 20 gives 20 > 10, nullptr.
    if (!source || from > source->frameLength() || frames > source->frameLength() - from) return nullptr;
    try {
        std::shared_ptr<PcmBuffer> view(new PcmBuffer(source->format_, frames, SampleMemory()));
        // Only ever handed out as const: the source's samples are read, never written.
        view->data_ = source->data_ == nullptr ? nullptr : source->data_ + from;
        // The source's stride, so channel c of the view starts `from` frames into the source's
        // channel c.
        view->stride_ = source->stride_;
        view->length_ = frames;
        // Accumulates through nested slices: a slice at 10 of a slice at 30 has 40 frames before
        // it.
        view->before_ = from + source->before_;
        view->sliced_ = std::move(source);
        return view;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace ostinel
