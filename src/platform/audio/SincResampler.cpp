/*
 * Resamples a stream at a fixed ratio using a table of windowed-sinc filter rows, one row per
 * fractional input position. The constructor builds the table and one history buffer per channel.
 * `process`, in the header, pulls the input frames the next outputs need into history at
 * `nextInput_`, then calls `convert`. `convert` filters each output frame out of history and then
 * shifts history down to the first frame the following output will read. `historyStart_` holds the
 * absolute input index of slot 0 throughout.
 */
#include "platform/audio/SincResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostinel::audio_detail {

namespace {
constexpr int phases = 512;
constexpr int taps = 2 * SincResampler::halfWidth;

// Power series of the modified Bessel function I0: each step multiplies the term by (x/2k)^2,
// giving (x/2)^(2k)/(k!)^2.
double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}
}  // namespace

SincResampler::SincResampler(double inputRate, double outputRate, std::uint32_t channels,
                             std::uint32_t maximumOutputFrames)
    : ratio_(inputRate / outputRate), channels_(std::min<std::uint32_t>(channels, 64)) {
    // Example: 512 output frames at 44100/48000 (ratio 0.91875) need ceil(470.4) = 471 frames,
    // plus 32 taps and 8 spare, which gives 511. Capacity adds another 40, which gives 551.
    maximumInput_ = std::uint32_t(std::ceil(double(maximumOutputFrames) * ratio_)) + 2 * halfWidth + 8;
    capacity_ = maximumInput_ + 2 * halfWidth + 8;
    history_.assign(std::size_t(channels_) * capacity_, 0.0f);
    historyPointers_.resize(channels_);
    for (std::uint32_t c = 0; c < channels_; ++c) historyPointers_[c] = history_.data() + std::size_t(c) * capacity_;
    // Frames before the stream began are silence.
    historyStart_ = -(halfWidth - 1);

    // When downsampling, the cut-off follows the output's Nyquist limit. For 48000 to 44100 (ratio
    // about 1.088) it is about 0.919 * 0.97, or 0.891. When upsampling it stays at 0.97.
    const double cutoff = std::min(1.0, 1.0 / ratio_) * 0.97;
    const double beta = 8.0;
    const double norm = besselI0(beta);
    table_.assign(std::size_t(phases + 1) * taps, 0.0f);
    // phases + 1 rows, so that `convert` can still read row p + 1 when p is phases - 1.
    for (int p = 0; p <= phases; ++p) {
        const double frac = double(p) / phases;
        double sum = 0.0;
        std::vector<double> row(taps);
        for (int j = 0; j < taps; ++j) {
            // Tap j multiplies input frame base - 15 + j, and t is its distance from the exact
            // position. At frac 0, tap 15 is the centre (t = 0) and tap 31 sits at t = 16, where
            // the window is zero.
            const double t = double(j - halfWidth + 1) - frac;
            const double x = cutoff * t;
            const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
            const double w = t / halfWidth;
            const double window = std::abs(w) >= 1.0 ? 0.0 : besselI0(beta * std::sqrt(1.0 - w * w)) / norm;
            row[std::size_t(j)] = sinc * window;
            sum += row[std::size_t(j)];
        }
        // Each row is scaled to sum to 1, so a constant input comes out unchanged.
        for (int j = 0; j < taps; ++j) table_[std::size_t(p) * taps + std::size_t(j)] = float(row[std::size_t(j)] / sum);
    }
}

void SincResampler::reset() noexcept {
    std::fill(history_.begin(), history_.end(), 0.0f);
    // Output frame 0 reads input frames -15 to 16, so the first 15 of them read as silence.
    historyStart_ = -(halfWidth - 1);
    nextInput_ = 0;
    outputIndex_ = 0;
}

void SincResampler::convert(std::uint32_t frames, float* const* out) noexcept {
    for (std::uint32_t k = 0; k < frames; ++k) {
        // Example: x = 10.3 gives base 10, phase 153.6, row p = 153 and mix 0.6.
        const double x = double(outputIndex_ + k) * ratio_;
        const std::int64_t base = std::int64_t(x);
        const double phase = (x - double(base)) * phases;
        // The clamp keeps p and p + 1 inside the table even when rounding pushes the phase to 512.
        const int p = std::min(int(phase), phases - 1);
        const float mix = float(phase - p);
        const float* a = table_.data() + std::size_t(p) * taps;
        const float* b = a + taps;
        // Offset in history of input frame base - 15, the frame under tap 0.
        const std::int64_t first = base - halfWidth + 1 - historyStart_;
        for (std::uint32_t c = 0; c < channels_; ++c) {
            const float* h = historyPointers_[c] + first;
            float sa = 0.0f, sb = 0.0f;
            for (int j = 0; j < taps; ++j) {
                sa += h[j] * a[j];
                sb += h[j] * b[j];
            }
            // Linear blend between the two neighbouring phase rows.
            out[c][k] = sa + (sb - sa) * mix;
        }
    }
    outputIndex_ += frames;
    // Keep only what the next output frame still reads.
    const std::int64_t newStart = std::int64_t(double(outputIndex_) * ratio_) - halfWidth + 1;
    const std::int64_t drop = newStart - historyStart_;
    if (drop > 0) {
        const std::int64_t keep = std::max<std::int64_t>(0, nextInput_ - newStart);
        for (std::uint32_t c = 0; c < channels_; ++c) {
            float* h = historyPointers_[c];
            if (keep > 0) std::memmove(h, h + drop, sizeof(float) * std::size_t(keep));
            std::memset(h + keep, 0, sizeof(float) * std::size_t(capacity_ - keep));
        }
        historyStart_ = newStart;
    }
}

}  // namespace ostinel::audio_detail
