/*
 * Separates a batch of audio into drums, bass, other and vocals using fixed filters instead of
 * learned weights. The constructor checks the descriptor once. predict validates the batch shape
 * and builds mid and side signals from the first two channels of each item. It splits mid into
 * low, band and high parts with one-pole filters and mixes these into the four stems. The output
 * holds one block per descriptor source, so blocks past the fourth stay zero.
 */
#include "separation/network/HeuristicDemucsModel.h"

#include "separation/common/DemucsError.h"
#include "separation/common/OnePoleFilter.h"

#include <algorithm>

namespace ostinel {

namespace {

// Each stem is clamped on its own, so a loud input can give stems that no longer add up to it.
float clampUnit(float v) { return std::min(std::max(v, -1.0f), 1.0f); }

// Multiplies only when neither factor is negative and the product fits in int64. For a = 4, any b
// above INT64_MAX / 4 fails, and a negative batch or frame count also lands in the size-mismatch
// error below.
bool productFits(std::int64_t a, std::int64_t b, std::int64_t& out) {
    if (a < 0 || b < 0) return false;
    if (a != 0 && b > INT64_MAX / a) return false;
    out = a * b;
    return true;
}

}  // namespace

HeuristicDemucsModel::HeuristicDemucsModel(DemucsModelDescriptor descriptor) : descriptor_(std::move(descriptor)) {
    if (descriptor_.sourceNames.size() < 4) {
        throw DemucsError::invalidParameter("the filter model writes four sources, the descriptor names " +
                                            std::to_string(descriptor_.sourceNames.size()));
    }
    if (descriptor_.sampleRate < 1) {
        throw DemucsError::invalidParameter("the filter model needs a positive sample rate");
    }
}

std::vector<float> HeuristicDemucsModel::predict(const std::vector<float>& samples, std::int64_t batchSize,
                                                 std::int64_t channels, std::int64_t frames,
                                                 const std::optional<SeparationMonitor>&) {
    if (channels < 1) throw DemucsError::invalidAudioData("Batch must have at least one channel");
    std::int64_t itemSize = 0;
    std::int64_t expected = 0;
    // Worked case: batch 2, channels 2 and frames 10 give itemSize 20 and expect 40 samples, so
    // `out` holds 40 × S floats.
    if (!productFits(channels, frames, itemSize) || !productFits(batchSize, itemSize, expected) ||
        static_cast<std::uint64_t>(expected) != samples.size()) {
        throw DemucsError::invalidAudioData("batchData count mismatch");
    }
    const auto s = static_cast<std::int64_t>(descriptor_.sourceNames.size());
    const auto t = static_cast<std::size_t>(frames);
    const std::int64_t sr = descriptor_.sampleRate;
    std::vector<float> out(static_cast<std::size_t>(expected) * static_cast<std::size_t>(s), 0.0f);
    std::vector<float> mid(t), side(t);
    for (std::int64_t b = 0; b < batchSize; ++b) {
        const float* left = samples.data() + static_cast<std::size_t>(b * itemSize);
        // Mono input reads the same row twice, so side is zero and the left and right stems match.
        // Input channels past the second are never read.
        const float* right = channels > 1 ? left + t : left;
        for (std::size_t i = 0; i < t; ++i) {
            mid[i] = (left[i] + right[i]) * 0.5f;
            side[i] = (left[i] - right[i]) * 0.5f;
        }
        const std::vector<float> low = onePoleLowPass(mid, sr, 220.0f);
        std::vector<float> band = onePoleLowPass(mid, sr, 3000.0f);
        // Subtracting the 220 Hz low-pass from the 3000 Hz low-pass leaves the part of mid between
        // the two cutoffs.
        for (std::size_t i = 0; i < t; ++i) band[i] -= low[i];
        const std::vector<float> high = onePoleHighPass(mid, sr, 5000.0f);
        const std::vector<float> bandHigh = onePoleHighPass(band, sr, 900.0f);

        // Source blocks of item b: drums 0, bass 1, other 2, vocals 3; each block channel-major.
        float* item = out.data() + static_cast<std::size_t>(b * s * itemSize);
        // Start of one source/channel row inside the item. With C = 2 and T = 10, source 3 channel
        // 1 starts at (3·2 + 1)·10 = 70.
        const auto at = [&](std::int64_t source, std::int64_t channel) {
            return item + static_cast<std::size_t>((source * channels + channel) * frames);
        };
        for (std::size_t i = 0; i < t; ++i) {
            const float vocalsMid = 0.7f * band[i] + 0.15f * high[i] + 0.15f * low[i];
            const float vocalsL = clampUnit(vocalsMid + 0.12f * side[i]);
            const float vocalsR = clampUnit(vocalsMid - 0.12f * side[i]);
            const float bass = clampUnit(low[i]);
            const float drumsMid = 0.75f * high[i] + 0.25f * bandHigh[i];
            const float drumsL = clampUnit(drumsMid + 0.55f * side[i]);
            const float drumsR = clampUnit(drumsMid - 0.55f * side[i]);
            // `other` takes whatever the other three stems leave, so before clamping the four left
            // stems add back up to the left input.
            const float otherL = clampUnit(left[i] - vocalsL - bass - drumsL);
            const float otherR = clampUnit(right[i] - vocalsR - bass - drumsR);
            const float leftStems[4] = {drumsL, bass, otherL, vocalsL};
            const float rightStems[4] = {drumsR, bass, otherR, vocalsR};
            for (std::int64_t source = 0; source < 4; ++source) {
                at(source, 0)[i] = leftStems[source];
                // Every output channel from 1 upward receives the right-side stems.
                for (std::int64_t channel = 1; channel < channels; ++channel) at(source, channel)[i] = rightStems[source];
            }
        }
    }
    return out;
}

}  // namespace ostinel
