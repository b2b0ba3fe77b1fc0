/*
 * Makes DemucsAudio through DecodedAudio's own factory and rethrows its AudioFileError refusals as
 * DemucsError. Other exceptions and successful results pass through unchanged.
 */
#include "separation/common/DemucsAudio.h"

#include "platform/audio/AudioFileError.h"
#include "separation/common/DemucsError.h"

namespace ostinel {

DemucsAudio makeDemucsAudio(std::vector<float> channelMajorSamples, std::int64_t channels, std::int64_t sampleRate) {
    try {
        return DemucsAudio::make(std::move(channelMajorSamples), channels, sampleRate);
    } catch (const AudioFileError& refused) {
        throw DemucsError::fromAudioFile(refused);
    }
}

}  // namespace ostinel
