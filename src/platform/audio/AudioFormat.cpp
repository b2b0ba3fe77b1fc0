/*
 * Checks a graph format's rate and channel ranges and renders it as readable text, trimming the
 * six fixed decimals that std::to_string gives a double.
 */
#include "platform/audio/AudioFormat.h"

#include <cmath>

namespace ostinel {

bool AudioFormat::isValid() const noexcept {
    return std::isfinite(sampleRate) && sampleRate >= 1.0 && sampleRate <= 1'536'000.0 && channelCount >= 1 &&
           channelCount <= maximumChannelCount;
}

std::string AudioFormat::description() const {
    std::string rate = std::to_string(sampleRate);
    // "48000.000000" -> "48000"
    if (const auto dot = rate.find('.'); dot != std::string::npos) {
        while (!rate.empty() && rate.back() == '0') rate.pop_back();
        // Drops the dot left behind when every decimal was zero, so "48000.000000" becomes
        // "48000", while "44100.500000" stops at "44100.5".
        if (!rate.empty() && rate.back() == '.') rate.pop_back();
    }
    return std::to_string(channelCount) + " ch, " + rate + " Hz, Float32, deinterleaved";
}

}  // namespace ostinel
