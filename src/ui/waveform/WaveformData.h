#pragma once
// A song's waveform reduced to one (minimum, maximum) pair of sample values per short bin, taken
// over all channels: what the waveform view and its overview strip draw.
//
//     auto buffer = engine.filePlayer().audioBuffer;           // main thread: take the reference
//     WaveformData data = WaveformPeaks::fromBuffer(*buffer);  // worker thread: 200 bins per second
//
// Bin k covers frames k*S ... (k+1)*S - 1 with S = max(1, floor(rate / binsPerSecond)); only the
// last bin may be shorter, and there is no empty bin after the last frame. A sample that is not a
// number changes nothing; a bin without any readable sample is (0, 0), never infinities.
//
// Threads: pure functions of their input; call them on a worker thread (never the UI thread:
// a five-minute song is tens of millions of samples). The buffer is shared and immutable, so
// reading it while the render thread plays it is safe.

#include "platform/audio/PcmBuffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace ostinel::ui {

struct WaveformData {
    /// Two entries per bin, minimum then maximum, in time order.
    std::vector<float> peaks;
    double sampleRate = 0.0;
    int channels = 0;

    std::size_t binCount() const { return peaks.size() / 2; }
    bool operator==(const WaveformData&) const = default;
};

class WaveformError : public std::runtime_error {
public:
    enum class Kind {
        bufferCreationFailed,  // the decoded audio cannot be held
        invalidBinsPerSecond,  // bins per second not positive
        cancelled,             // the caller stopped the computation
    };
    explicit WaveformError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

namespace WaveformPeaks {

inline constexpr int defaultBinsPerSecond = 200;

/// max(1, floor(rate / binsPerSecond)); throws invalidBinsPerSecond for a value below 1 and
/// bufferCreationFailed for a rate that is not finite and positive.
std::int64_t samplesPerBin(double sampleRate, int binsPerSecond);

/// The bins of `frames` frames of `channelCount` non-interleaved channels. `cancel`, when given,
/// is polled now and then; once it reads true the computation throws `cancelled`.
WaveformData fromChannels(const float* const* channels, int channelCount, std::int64_t frames, double sampleRate,
                          int binsPerSecond = defaultBinsPerSecond, const std::atomic<bool>* cancel = nullptr);

/// The frames of a decoded buffer (its frame length, not its capacity).
WaveformData fromBuffer(const PcmBuffer& buffer, int binsPerSecond = defaultBinsPerSecond,
                        const std::atomic<bool>* cancel = nullptr);

/// Decodes the file and reduces it: only for when no decoded buffer of the song exists. Throws
/// the reader's error (AudioFileError) or WaveformError.
WaveformData fromFile(const std::filesystem::path& url, int binsPerSecond = defaultBinsPerSecond,
                      const std::atomic<bool>* cancel = nullptr);

}  // namespace WaveformPeaks
}  // namespace ostinel::ui
