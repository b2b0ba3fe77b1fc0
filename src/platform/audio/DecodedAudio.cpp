/*
 * Checks the inputs before building a DecodedAudio and throws AudioFileError::invalidAudioData on
 * the first check that fails; the samples vector is then moved in.
 */
#include "platform/audio/DecodedAudio.h"

#include "platform/audio/AudioFileError.h"

namespace ostinel {

DecodedAudio DecodedAudio::make(std::vector<float> samples, std::int64_t channels, std::int64_t sampleRate) {
    if (channels < 1) throw AudioFileError::invalidAudioData("channels must be > 0");
    if (sampleRate < 1) throw AudioFileError::invalidAudioData("sampleRate must be > 0");
    // The sample count must split evenly into frames: 10 samples with 2 channels give 5 frames,
    // while 9 samples are rejected.
    if (static_cast<std::int64_t>(samples.size()) % channels != 0) {
        throw AudioFileError::invalidAudioData("channelMajor.count must be divisible by channels");
    }
    DecodedAudio audio;
    audio.channelMajorSamples = std::move(samples);
    audio.channels = channels;
    audio.sampleRate = sampleRate;
    return audio;
}

}  // namespace ostinel
