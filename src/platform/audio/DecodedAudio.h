#pragma once
// Decoded audio as the file reader returns it and the writers take it: channel-major 32-bit
// floats (all frames of channel 0, then channel 1, ...) with a channel count and a sample rate.
// Made only through `make`, which validates; a value, safe to copy between threads.

#include <cstdint>
#include <vector>

namespace ostinel {

struct DecodedAudio {
    std::vector<float> channelMajorSamples;
    std::int64_t channels = 1;
    std::int64_t sampleRate = 44100;

    /// Throws AudioFileError::invalidAudioData on the first failing check, in this order:
    /// channels < 1, sampleRate < 1, a sample count not divisible by channels.
    static DecodedAudio make(std::vector<float> channelMajorSamples, std::int64_t channels,
                             std::int64_t sampleRate);

    std::int64_t frameCount() const {
        return static_cast<std::int64_t>(channelMajorSamples.size()) / channels;
    }
    const float* channel(std::int64_t c) const { return channelMajorSamples.data() + c * frameCount(); }
    float* channel(std::int64_t c) { return channelMajorSamples.data() + c * frameCount(); }

    bool operator==(const DecodedAudio&) const = default;
};

}  // namespace ostinel
