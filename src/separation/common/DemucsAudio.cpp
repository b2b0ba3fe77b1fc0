#include "separation/common/DemucsAudio.h"

#include "separation/common/DemucsError.h"

namespace ostinel {

DemucsAudio DemucsAudio::make(std::vector<float> samples, std::int64_t channels, std::int64_t sampleRate) {
    if (channels < 1) throw DemucsError::invalidAudioData("channels must be > 0");
    if (sampleRate < 1) throw DemucsError::invalidAudioData("sampleRate must be > 0");
    if (static_cast<std::int64_t>(samples.size()) % channels != 0) {
        throw DemucsError::invalidAudioData("channelMajor.count must be divisible by channels");
    }
    DemucsAudio audio;
    audio.channelMajorSamples = std::move(samples);
    audio.channels = channels;
    audio.sampleRate = sampleRate;
    return audio;
}

}  // namespace ostinel
