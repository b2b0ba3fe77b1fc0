/*
 * Converts between DemucsAudio and [channels, time] arrays through host vectors; in row order each
 * row is one channel, so the flattened data is channel-major.
 */
#include "separation/runtime/DemucsAudioArray.h"

#include "separation/common/DemucsError.h"

namespace ostinel {

DemucsAudio initFromArray(const Array& samples, std::int64_t sampleRate) {
    if (samples.ndim() != 2) throw DemucsError::invalidAudioShape(samples.shape());
    return makeDemucsAudio(samples.toVector(), samples.shape()[0], sampleRate);
}

Array asArray(const DemucsAudio& audio) {
    return Array::fromVector(audio.channelMajorSamples, {audio.channels, audio.frameCount()});
}

}  // namespace ostinel
