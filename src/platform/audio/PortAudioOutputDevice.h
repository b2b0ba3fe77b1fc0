#pragma once
// PortAudio's default output device (ALSA or JACK where there is no sound server), opened as a
// stereo float32 stream in blocks of 512 frames with a desktop-sized buffer (50 ms). The
// PortAudio callback thread is the render thread.

#include "platform/audio/AudioOutputDevice.h"

#include <atomic>
#include <memory>

namespace ostinel {

class PortAudioOutputDevice : public AudioOutputDevice {
public:
    /// The default output device, or nullptr when PortAudio finds none (PortAudio is then
    /// released again).
    static std::unique_ptr<PortAudioOutputDevice> openDefault();
    ~PortAudioOutputDevice() override;

    std::string name() const override;
    AudioFormat format() const override;
    std::uint32_t maximumBlockFrames() const override;
    void start(AudioRenderer& renderer) override;
    void stop() noexcept override;
    bool isRunning() const noexcept override;

    struct Impl;

private:
    explicit PortAudioOutputDevice(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostinel
