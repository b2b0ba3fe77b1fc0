#pragma once
// Small signal routines on channel-major 32-bit float arrays: bringing a mix to a model's
// channel count and rate (remix, linear resampling). The one-pole band split lives in
// separation/common/OnePoleFilter.h.
// Pure functions, no state, any thread. The remix and the resampler take their input by value
// and hand it back untouched (moved, not copied) when nothing needs converting, so the usual
// 44.1 kHz stereo song costs nothing here. They never read outside the given samples: a sample
// count that does not match channels x frames is refused with DemucsError::invalidAudioData.

#include <cstdint>
#include <vector>

namespace ostinel {

/// From `inputChannels` to `outputChannels` over `frames` frames: equal counts pass through;
/// to mono is the mean of all channels; from mono copies the one channel; otherwise output
/// channel j copies input channel min(j, inputChannels - 1). An output count of 0 gives nothing.
std::vector<float> remixChannels(std::vector<float> samples, std::int64_t inputChannels,
                                 std::int64_t outputChannels, std::int64_t frames);

struct ResampledSignal {
    std::vector<float> samples;
    std::int64_t frames = 0;
};

/// Linear interpolation from `inputRate` to `outputRate` (both > 0), no anti-alias filter.
/// The new frame count is max(round(frames x outputRate / inputRate), 1), halves away from
/// zero; an input of zero frames gives zero frames (there is nothing to interpolate).
ResampledSignal resampleLinear(std::vector<float> samples, std::int64_t channels, std::int64_t inputRate,
                               std::int64_t outputRate, std::int64_t frames);

}  // namespace ostinel
