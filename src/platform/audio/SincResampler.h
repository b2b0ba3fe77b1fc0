#pragma once
// Internal to the audio graph: a streaming fixed-ratio sample-rate converter (windowed sinc,
// 32 taps, Kaiser window, 512 interpolated phases) with zero delay on the output timeline:
// input frame n lands at output position n * outRate / inRate exactly, because the converter
// reads input ahead by its half-width instead of delaying the output.
//
// Made on the main thread (allocates); `process` runs on the render thread without allocation.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ostinel::audio_detail {

class SincResampler {
public:
    static constexpr int halfWidth = 16;

    SincResampler(double inputRate, double outputRate, std::uint32_t channels, std::uint32_t maximumOutputFrames);

    /// Back to the start of a stream: silence before input frame 0. Render thread safe.
    void reset() noexcept;

    /// Most input frames `process` asks for in one call.
    std::uint32_t maximumInputFrames() const noexcept { return maximumInput_; }
    /// Absolute index of the next input frame `process` will ask for.
    std::int64_t nextInputFrame() const noexcept { return nextInput_; }

    /// Produces `frames` output frames into `out` (channels arrays, overwritten). `pull(first,
    /// count, dest)` must fill `dest` (channels arrays of `count` frames, cleared beforehand by
    /// the caller or the callee) with input frames [first, first + count).
    template <typename Pull>
    void process(std::uint32_t frames, float* const* out, Pull&& pull) noexcept;

private:
    void convert(std::uint32_t frames, float* const* out) noexcept;

    double ratio_;  // input frames per output frame
    std::uint32_t channels_;
    std::uint32_t maximumInput_;
    std::uint32_t capacity_;
    std::vector<float> table_;  // (phases + 1) x taps
    std::vector<float> history_;  // channels x capacity
    std::vector<float*> historyPointers_;
    std::int64_t historyStart_;  // absolute input index of history_[0]
    std::int64_t nextInput_ = 0;
    std::int64_t outputIndex_ = 0;
};

template <typename Pull>
void SincResampler::process(std::uint32_t frames, float* const* out, Pull&& pull) noexcept {
    if (frames == 0) return;
    // Highest input index read by the last output frame of this call.
    const double lastX = double(outputIndex_ + frames - 1) * ratio_;
    const std::int64_t needUpTo = std::int64_t(lastX) + halfWidth;
    if (needUpTo >= nextInput_) {
        const std::int64_t count = needUpTo + 1 - nextInput_;
        float* dest[64];
        const std::int64_t at = nextInput_ - historyStart_;
        for (std::uint32_t c = 0; c < channels_ && c < 64; ++c) dest[c] = historyPointers_[c] + at;
        if (at >= 0 && at + count <= std::int64_t(capacity_)) pull(nextInput_, std::uint32_t(count), dest);
        nextInput_ += count;
    }
    convert(frames, out);
}

}  // namespace ostinel::audio_detail
