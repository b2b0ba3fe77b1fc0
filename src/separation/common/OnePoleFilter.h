#pragma once
// One-pole low- and high-pass filters over a whole array of 32-bit float samples, used to split
// a mix into bands (the filter model, the runtime's signal routines). Kept here so the network
// and the runtime share one implementation without depending on each other.
// Pure functions, no state, any thread; they never read outside the given samples.

#include <cstdint>
#include <vector>

namespace ostinel {

/// y[0] = x[0]; y[i] = y[i-1] + a (x[i] - y[i-1]), a = (1/sr) / (1/(2 pi max(1, cutoff)) + 1/sr),
/// in single precision. A cut-off below 1 Hz counts as 1 Hz; an empty input gives an empty output.
std::vector<float> onePoleLowPass(const std::vector<float>& samples, std::int64_t sampleRate, float cutoff);

/// The input minus its one-pole low-pass.
std::vector<float> onePoleHighPass(const std::vector<float>& samples, std::int64_t sampleRate, float cutoff);

}  // namespace ostinel
