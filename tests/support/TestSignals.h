#pragma once
// Test signals shared by test folders.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace ostinel::testing {

/// Stereo, channel after channel: a tone at `frequency` plus its third harmonic, shifted in phase
/// between the channels, at 44.1 kHz.
inline std::vector<float> twoToneStereo(std::int64_t frames, double frequency) {
    std::vector<float> samples(static_cast<std::size_t>(frames * 2));
    for (std::int64_t c = 0; c < 2; ++c) {
        for (std::int64_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / 44100.0;
            samples[static_cast<std::size_t>(c * frames + i)] =
                static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * frequency * t) +
                                   0.2 * std::sin(2 * std::numbers::pi * 3.0 * frequency * t + static_cast<double>(c)));
        }
    }
    return samples;
}

/// Frequency from the zero crossings (interpolated) of samples [begin, end).
inline double measureFrequency(const float* x, std::size_t begin, std::size_t end, double rate) {
    std::vector<double> crossings;
    for (std::size_t i = begin + 1; i < end; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) crossings.push_back(double(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
    if (crossings.size() < 2) return 0.0;
    return double(crossings.size() - 1) / ((crossings.back() - crossings.front()) / rate);
}

}  // namespace ostinel::testing
