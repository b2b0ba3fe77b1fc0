#include "platform/audio/PcmBuffer.h"

#include "separation/common/DemucsAudio.h"

#include <cstring>
#include <limits>
#include <new>

namespace ostinel {

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t capacity)
    : format_(format), capacity_(capacity), samples_(std::size_t(format.channelCount) * capacity, 0.0f) {}

std::shared_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    if (!format.isValid()) return nullptr;
    try {
        return std::shared_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity));
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

std::shared_ptr<PcmBuffer> PcmBuffer::fromAudio(const DemucsAudio& audio) {
    if (audio.channels < 1 || audio.channels > std::int64_t(AudioFormat::maximumChannelCount)) return nullptr;
    const std::int64_t frames = audio.frameCount();
    if (frames < 0 || frames > std::int64_t(std::numeric_limits<std::uint32_t>::max())) return nullptr;
    auto buffer = make(AudioFormat(double(audio.sampleRate), std::uint32_t(audio.channels)), std::uint32_t(frames));
    if (!buffer) return nullptr;
    for (std::int64_t c = 0; c < audio.channels; ++c)
        if (frames > 0)
            std::memcpy(buffer->channelData(std::uint32_t(c)), audio.channel(c), std::size_t(frames) * sizeof(float));
    buffer->setFrameLength(std::uint32_t(frames));
    return buffer;
}

}  // namespace ostinel
