#pragma once
// An output device for tests and tools: nothing renders until the caller pulls. Each pull
// renders whole blocks on the caller's thread; the clock is manual: it starts at a given host
// time and advances only with the frames pulled, so every time stamp is known in advance.
//
// The caller's thread is the render thread: pull only while no other graph call is running.

#include "platform/audio/AudioOutputDevice.h"

#include <cstdint>
#include <vector>

namespace ostinel {

class OfflineOutputDevice : public AudioOutputDevice {
public:
    explicit OfflineOutputDevice(AudioFormat format = AudioFormat(48000.0, 2), std::uint32_t blockFrames = 256,
                                 std::uint64_t startHostTime = 1'000'000'000);

    std::string name() const override { return "Offline output"; }
    AudioFormat format() const override { return format_; }
    std::uint32_t maximumBlockFrames() const override { return blockFrames_; }
    void start(AudioRenderer& renderer) override;
    void stop() noexcept override;
    bool isRunning() const noexcept override { return renderer_ != nullptr; }
    /// The manual clock: the host time of the next frame to be rendered (while stopped, the
    /// time at which the next start will begin).
    std::uint64_t currentHostTime() const noexcept override;
    bool rendersOnCallerThread() const noexcept override { return true; }

    /// Renders `frames` frames in blocks of at most `maximumBlockFrames` and returns them
    /// channel-major (all frames of channel 0, then channel 1, ...). While stopped returns
    /// silence and the clock still advances.
    std::vector<float> render(std::uint64_t frames);
    /// As render, into the caller's arrays (one per channel, `frames` floats each); allocates
    /// nothing.
    void renderInto(std::uint64_t frames, float* const* channels);

    /// Moves the manual clock forward without rendering (as if the device had been stopped
    /// for that long). Only while stopped.
    void advanceClock(std::uint64_t ticks) noexcept;

    /// Sample time of the next frame to be rendered since the last start.
    std::int64_t sampleTime() const noexcept { return sampleTime_; }

private:
    AudioFormat format_;
    std::uint32_t blockFrames_;
    std::uint64_t baseHostTime_;
    std::int64_t sampleTime_ = 0;
    AudioRenderer* renderer_ = nullptr;
    std::vector<float> scratch_;
    std::vector<float*> block_;
};

}  // namespace ostinel
