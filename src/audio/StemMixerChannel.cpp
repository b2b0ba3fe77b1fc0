/*
 * Turns mixer strips into per-channel player gains. Each volume is clamped into 0 ... 1, and mute
 * and solo decide which strips are heard at all.
 */
#include "audio/StemMixerChannel.h"

#include <algorithm>
#include <cmath>

namespace ostinel {

float clampStemVolume(float volume) noexcept {
    // The negated >= sends NaN, which fails every comparison, here along with the negatives, so
    // clampStemVolume(NaN) is 0.
    if (!(volume >= 0.0f)) return 0.0f;  // negative or NaN
    if (volume >= 1.0f) return 1.0f;
    return volume;
}

float clampStemVolume(double volume) noexcept {
    if (!(volume >= 0.0)) return 0.0f;
    if (volume >= 1.0) return 1.0f;
    return static_cast<float>(volume);
}

std::vector<float> stemMixGains(const std::vector<StemMixerChannel>& channels) {
    const bool anySolo = std::any_of(channels.begin(), channels.end(),
                                     [](const StemMixerChannel& c) { return c.isSoloed; });
    std::vector<float> gains;
    gains.reserve(channels.size());
    for (const auto& channel : channels) {
        // Example: A soloed, B unsoloed, C soloed and muted gives A's clamped volume, 0, 0. Mute
        // wins over solo.
        const bool audible = !channel.isMuted && (!anySolo || channel.isSoloed);
        gains.push_back(audible ? clampStemVolume(channel.volume) : 0.0f);
    }
    return gains;
}

}  // namespace ostinel
