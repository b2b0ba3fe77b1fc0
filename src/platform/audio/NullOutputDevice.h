#pragma once
// An output device without a sound card: renders at real-time pace on its own thread and
// discards the samples, so playback, positions and metronome timing advance exactly as with a
// real device. Chosen automatically when there is no output device.

#include "platform/audio/AudioOutputDevice.h"

#include <atomic>
#include <memory>
#include <thread>

namespace ostinel {

class NullOutputDevice : public AudioOutputDevice {
public:
    explicit NullOutputDevice(AudioFormat format = AudioFormat(48000.0, 2), std::uint32_t blockFrames = 256);
    ~NullOutputDevice() override;

    std::string name() const override { return "Null output"; }
    AudioFormat format() const override { return format_; }
    std::uint32_t maximumBlockFrames() const override { return blockFrames_; }
    void start(AudioRenderer& renderer) override;
    void stop() noexcept override;
    bool isRunning() const noexcept override { return running_.load(); }
    void wake() noexcept override { idle_.wake(); }
    bool isIdle() const noexcept override { return idle_.isIdle(); }
    std::optional<AudioTime> wakeTime() const noexcept override;

private:
    void run(AudioRenderer& renderer, std::uint64_t baseHostTime);
    /// The sample time of the first block after a wake at `now`: the idle span skipped.
    std::int64_t sampleTimeAfterWake(std::uint64_t now) const noexcept;

    AudioFormat format_;
    std::uint32_t blockFrames_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    IdleWait idle_;
    // Render thread; read by the main thread only while the thread sleeps.
    std::atomic<std::uint64_t> baseHostTime_{0};
    std::atomic<std::int64_t> sampleTime_{0};
    std::thread thread_;
};

}  // namespace ostinel
