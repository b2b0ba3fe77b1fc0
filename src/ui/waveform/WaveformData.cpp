/*
 * Reduces decoded audio to a waveform made of one (low, high) peak pair per bin, where each bin
 * covers samplesPerBin frames and folds all channels together. fromBuffer and fromFile collect one
 * sample pointer per channel and pass them to fromChannels. fromChannels sizes the peaks array and
 * scans the audio bin by bin, checking an optional cancel flag as it goes. Each failure is thrown
 * as a WaveformError, whose message comes from its kind.
 */
#include "ui/waveform/WaveformData.h"

#include "platform/audio/AudioIO.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostinel::ui {

namespace {

const char* messageFor(WaveformError::Kind kind) {
    switch (kind) {
        case WaveformError::Kind::bufferCreationFailed: return "The audio could not be held for the waveform.";
        case WaveformError::Kind::invalidBinsPerSecond: return "The waveform needs a positive number of bins per second.";
        case WaveformError::Kind::cancelled: return "The waveform computation was cancelled.";
    }
    // Only reached for a kind outside the listed enumerators.
    return "Waveform error";
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kLargest = std::numeric_limits<float>::max();

// Folds `count` samples into (lo, hi). A NaN sample leaves both alone: `x < lo ? x : lo` is
// false for NaN, and so is MINPS's comparison, which returns its second operand.
inline void foldSamples(const float* samples, std::int64_t count, float& lo, float& hi) {
    // The vector loop and the scalar tail share i, so the tail picks up where the vector loop
    // stopped: for count 13, eight samples go through SSE and five through the loop below.
    std::int64_t i = 0;
#if defined(__SSE2__)
    if (count >= 8) {
        // The accumulators start from the caller's lo and hi, so extremes from earlier channels
        // carry into this one; two pairs cover the eight samples taken per step.
        __m128 lo0 = _mm_set1_ps(lo), lo1 = lo0;
        __m128 hi0 = _mm_set1_ps(hi), hi1 = hi0;
        for (; i + 8 <= count; i += 8) {
            const __m128 a = _mm_loadu_ps(samples + i);
            const __m128 b = _mm_loadu_ps(samples + i + 4);
            lo0 = _mm_min_ps(a, lo0);
            lo1 = _mm_min_ps(b, lo1);
            hi0 = _mm_max_ps(a, hi0);
            hi1 = _mm_max_ps(b, hi1);
        }
        alignas(16) float l[4], h[4];
        _mm_store_ps(l, _mm_min_ps(lo0, lo1));
        _mm_store_ps(h, _mm_max_ps(hi0, hi1));
        // Reduces the four lanes into the scalar lo and hi.
        for (int k = 0; k < 4; ++k) {
            lo = l[k] < lo ? l[k] : lo;
            hi = h[k] > hi ? h[k] : hi;
        }
    }
#endif
    for (; i < count; ++i) {
        const float x = samples[i];
        lo = x < lo ? x : lo;
        hi = x >= hi ? x : hi;
    }
}

}  // namespace

WaveformError::WaveformError(Kind kind) : std::runtime_error(messageFor(kind)), kind_(kind) {}

namespace WaveformPeaks {

std::int64_t samplesPerBin(double sampleRate, int binsPerSecond) {
    if (binsPerSecond < 1) throw WaveformError(WaveformError::Kind::invalidBinsPerSecond);
    // A non-finite or non-positive sample rate is reported as bufferCreationFailed.
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0) throw WaveformError(WaveformError::Kind::bufferCreationFailed);
    // For example, 44100 Hz at 100 bins per second gives 441 frames per bin, while 30 Hz at 100
    // gives 0.3, which is raised to 1.
    const double perBin = std::trunc(sampleRate / binsPerSecond);
    return perBin < 1.0 ? 1 : static_cast<std::int64_t>(perBin);
}

WaveformData fromChannels(const float* const* channels, int channelCount, std::int64_t frames, double sampleRate,
                          int binsPerSecond, const std::atomic<bool>* cancel) {
    const std::int64_t perBin = samplesPerBin(sampleRate, binsPerSecond);
    WaveformData data;
    data.sampleRate = sampleRate;
    data.channels = channelCount;
    // The bin size is computed before this check, so invalid arguments throw even when the audio
    // is empty; empty input returns no peaks but keeps the rate and channel count.
    if (frames <= 0 || channelCount <= 0) return data;

    // Rounds up, so a partial last bin is kept: 1000 frames at 441 per bin give 3 bins, and the
    // last holds 118 frames.
    const std::int64_t bins = (frames + perBin - 1) / perBin;
    try {
        // Peaks are stored interleaved, with the low value of a bin at an even index and its high
        // value at the next odd index.
        data.peaks.resize(static_cast<std::size_t>(bins) * 2);
    } catch (const std::bad_alloc&) {
        throw WaveformError(WaveformError::Kind::bufferCreationFailed);
    }
    float* out = data.peaks.data();
    for (std::int64_t bin = 0; bin < bins; ++bin) {
        // The flag is read only on bins 0, 4096, 8192 and so on, so cancelling takes effect within
        // 4096 bins.
        if (cancel && (bin & 4095) == 0 && cancel->load(std::memory_order_relaxed)) {
            throw WaveformError(WaveformError::Kind::cancelled);
        }
        const std::int64_t first = bin * perBin;
        const std::int64_t count = std::min(perBin, frames - first);
        float lo = kInfinity;
        float hi = -kInfinity;
        for (int c = 0; c < channelCount; ++c) foldSamples(channels[c] + first, count, lo, hi);
        // lo can only exceed hi when every sample in the bin was NaN, because lo then stays at
        // +infinity and hi at -infinity.
        if (lo > hi) {
            // Nothing readable in this bin.
            lo = 0.0f;
            hi = 0.0f;
        }
        // An infinite sample would poison every drawing that maps it; keep it at the extreme.
        out[2 * bin] = std::clamp(lo, -kLargest, kLargest);
        out[2 * bin + 1] = std::clamp(hi, -kLargest, kLargest);
    }
    return data;
}

WaveformData fromBuffer(const PcmBuffer& buffer, int binsPerSecond, const std::atomic<bool>* cancel) {
    const std::uint32_t channelCount = buffer.format().channelCount;
    std::vector<const float*> channels(channelCount);
    for (std::uint32_t c = 0; c < channelCount; ++c) channels[c] = buffer.channelData(c);
    return fromChannels(channels.data(), static_cast<int>(channelCount), buffer.frameLength(),
                        buffer.format().sampleRate, binsPerSecond, cancel);
}

WaveformData fromFile(const std::filesystem::path& url, int binsPerSecond, const std::atomic<bool>* cancel) {
    const DecodedAudio audio = AudioIO::read(url);
    std::vector<const float*> channels(static_cast<std::size_t>(audio.channels));
    for (std::int64_t c = 0; c < audio.channels; ++c) channels[static_cast<std::size_t>(c)] = audio.channel(c);
    return fromChannels(channels.data(), static_cast<int>(audio.channels), audio.frameCount(),
                        static_cast<double>(audio.sampleRate), binsPerSecond, cancel);
}

}  // namespace WaveformPeaks
}  // namespace ostinel::ui
