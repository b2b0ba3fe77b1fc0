#pragma once
// The separation code's name for decoded audio (channel-major 32-bit floats, a channel count and
// a sample rate): the network, the runtime and the separator's front door speak of DemucsAudio.

#include "platform/audio/DecodedAudio.h"

#include <cstdint>
#include <vector>

namespace ostinel {

using DemucsAudio = DecodedAudio;

/// DemucsAudio::make, its refusals told as the separation's own: DemucsError::invalidAudioData
/// with the same text.
DemucsAudio makeDemucsAudio(std::vector<float> channelMajorSamples, std::int64_t channels, std::int64_t sampleRate);

}  // namespace ostinel
