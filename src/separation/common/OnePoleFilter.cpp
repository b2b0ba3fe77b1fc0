/*
 * The low-pass runs the one-pole recurrence forward from the first sample. The high-pass subtracts
 * that result from the input, sample by sample.
 */
#include "separation/common/OnePoleFilter.h"

#include <algorithm>

namespace ostinel {

std::vector<float> onePoleLowPass(const std::vector<float>& samples, std::int64_t sampleRate, float cutoff) {
    if (samples.empty()) return {};
    const float dt = 1.0f / static_cast<float>(sampleRate);
    const float rc = 1.0f / (6.283185f * std::max(1.0f, cutoff));
    // Example: 44100 Hz and a 100 Hz cut-off give rc of about 0.0015915 and dt of about 0.0000227,
    // so alpha is about 0.01405.
    const float alpha = dt / (rc + dt);
    std::vector<float> out(samples.size());
    // Seeding with the first sample avoids a start-up ramp, so the high-pass output begins at
    // exactly 0.
    out[0] = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) out[i] = out[i - 1] + alpha * (samples[i] - out[i - 1]);
    return out;
}

std::vector<float> onePoleHighPass(const std::vector<float>& samples, std::int64_t sampleRate, float cutoff) {
    std::vector<float> out = onePoleLowPass(samples, sampleRate, cutoff);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = samples[i] - out[i];
    return out;
}

}  // namespace ostinel
