#pragma once
// Signals and measurements shared by the audio graph tests: what a listener would notice
// (pitch, onset, length), measured on rendered output.

#include "platform/audio/PcmBuffer.h"

#include "TestSignals.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace ostinel::testing {

inline SharedPcmBuffer sineBuffer(double frequency, double seconds, double rate, std::uint32_t channels = 2,
                                  float amplitude = 0.5f) {
    const auto frames = std::uint32_t(std::llround(seconds * rate));
    auto buffer = PcmBuffer::make(AudioFormat(rate, channels), frames);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer->channelData(c)[i] = amplitude * float(std::sin(2.0 * M_PI * frequency * double(i) / rate));
    buffer->setFrameLength(frames);
    return buffer;
}

/// First index with |x| above `threshold`, if any.
inline std::optional<std::size_t> firstAbove(const float* x, std::size_t n, float threshold) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::fabs(x[i]) > threshold) return i;
    return std::nullopt;
}

/// Last index with |x| above `threshold`, if any.
inline std::optional<std::size_t> lastAbove(const float* x, std::size_t n, float threshold) {
    for (std::size_t i = n; i > 0; --i)
        if (std::fabs(x[i - 1]) > threshold) return i - 1;
    return std::nullopt;
}

}  // namespace ostinel::testing
