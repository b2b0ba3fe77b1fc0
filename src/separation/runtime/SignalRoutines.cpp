/*
 * Brings a channel-major float mix to another channel count or sample rate. Each routine first
 * checks through requireLayout that the buffer holds exactly channels × frames samples, and only
 * then indexes into it. When no conversion is needed, the input taken by value goes back moved.
 * Otherwise a new buffer is filled: remixChannels averages or copies whole rows, and
 * resampleLinear interpolates between the two input frames around each output position.
 */
#include "separation/runtime/SignalRoutines.h"

#include "platform/CheckedConversion.h"
#include "separation/common/DemucsError.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace ostinel {

namespace {

void requireLayout(const std::vector<float>& samples, std::int64_t channels, std::int64_t frames) {
    if (channels < 1) throw DemucsError::invalidAudioData("channels must be > 0");
    // The division test runs before channels * frames is formed, so an absurd pair is refused
    // instead of overflowing. With frames == 0 the division is skipped and only an empty buffer
    // passes.
    if (frames < 0 || (frames > 0 && channels > std::numeric_limits<std::int64_t>::max() / frames) ||
        static_cast<std::int64_t>(samples.size()) != channels * frames) {
        throw DemucsError::invalidAudioData("sample count " + std::to_string(samples.size()) +
                                            " does not match " + std::to_string(channels) + " channels of " +
                                            std::to_string(frames) + " frames");
    }
}

}  // namespace

std::vector<float> remixChannels(std::vector<float> samples, std::int64_t inputChannels,
                                 std::int64_t outputChannels, std::int64_t frames) {
    requireLayout(samples, inputChannels, frames);
    // Equal counts pass through even when both are above any output count handled below.
    if (inputChannels == outputChannels) return samples;
    if (outputChannels < 1) return {};

    const auto count = static_cast<std::size_t>(frames);
    std::vector<float> out(static_cast<std::size_t>(outputChannels) * count);
    if (outputChannels == 1) {
        // For stereo to mono the scale is 0.5, so frames (0.2, 0.6) become 0.4.
        const float scale = 1.0f / static_cast<float>(inputChannels);
        for (std::size_t t = 0; t < count; ++t) {
            float sum = 0.0f;
            for (std::int64_t c = 0; c < inputChannels; ++c) sum += samples[static_cast<std::size_t>(c) * count + t];
            out[t] = sum * scale;
        }
        return out;
    }
    for (std::int64_t j = 0; j < outputChannels; ++j) {
        // For example, 2 input and 3 output channels copy input rows 0, 1, 1.
        const std::int64_t source = std::min(j, inputChannels - 1);  // mono fans out as channel 0
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(source * frames), count,
                    out.begin() + static_cast<std::ptrdiff_t>(j * frames));
    }
    return out;
}

ResampledSignal resampleLinear(std::vector<float> samples, std::int64_t channels, std::int64_t inputRate,
                               std::int64_t outputRate, std::int64_t frames) {
    requireLayout(samples, channels, frames);
    if (inputRate < 1 || outputRate < 1) throw DemucsError::invalidAudioData("sampleRate must be > 0");
    if (inputRate == outputRate) return {std::move(samples), frames};
    if (frames == 0) return {{}, 0};

    const double ratio = static_cast<double>(outputRate) / static_cast<double>(inputRate);
    // std::round takes halves away from zero. A rate pair from a lying file header can ask for
    // an absurd length; refuse it instead of trying to allocate it.
    const auto rounded = checkedInteger<std::int64_t>(std::round(static_cast<double>(frames) * ratio));
    // channels is at least 1 after requireLayout, so the division is defined. This keeps channels
    // * newFrames within int64.
    if (!rounded || *rounded > std::numeric_limits<std::int64_t>::max() / channels) {
        throw DemucsError::invalidAudioData("resampled length is out of range");
    }
    // A tiny ratio can round to 0, e.g. 3 frames × 0.1 = 0.3, and is raised to one frame.
    const std::int64_t newFrames = std::max<std::int64_t>(*rounded, 1);

    std::vector<float> out(static_cast<std::size_t>(channels * newFrames));
    const std::int64_t last = frames - 1;
    for (std::int64_t c = 0; c < channels; ++c) {
        const float* x = samples.data() + c * frames;
        float* y = out.data() + c * newFrames;
        for (std::int64_t j = 0; j < newFrames; ++j) {
            // Upsampling by 2 gives j = 3 at position 1.5, so i0 = 1, i1 = 2, fraction 0.5 and the
            // midpoint of x[1] and x[2]. Past the last input frame i0 and i1 both clamp to last,
            // so the difference is 0 and y is x[last] whatever the fraction.
            const double position = static_cast<double>(j) / ratio;
            // position >= 0 and below newFrames / ratio, so the floor always fits.
            const std::int64_t i0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(position)), 0, last);
            const std::int64_t i1 = std::min(i0 + 1, last);
            const auto fraction = static_cast<float>(position - static_cast<double>(i0));
            y[j] = x[i0] + (x[i1] - x[i0]) * fraction;
        }
    }
    return {std::move(out), newFrames};
}

}  // namespace ostinel
