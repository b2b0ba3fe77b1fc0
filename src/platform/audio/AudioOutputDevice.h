#pragma once
// Where a graph's audio goes: an output device that calls the graph's renderer once per block
// from its render thread (or, for the offline device, from the test's thread).
//
// Contract for implementers: `start` begins calling `AudioRenderer::renderBlock` with blocks of
// at most `maximumBlockFrames` frames in `format()`, each with a time stamp whose sample time
// counts frames from 0 at start and whose host time is a fixed base (taken at start) plus the
// sample time converted with HostClock::ticksForFrames; `stop` returns only when no call is in
// progress and none will follow. Main thread: construction, start, stop.

#include "platform/audio/AudioFormat.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ostinel {

class AudioRenderer {
public:
    virtual ~AudioRenderer() = default;
    /// Render thread: fills `channels` (`format().channelCount` arrays of `frameCount` floats)
    /// with the block that is heard from `timeStamp`.
    virtual void renderBlock(const AudioTime& timeStamp, std::uint32_t frameCount,
                             float* const* channels) noexcept = 0;
};

class AudioOutputDevice {
public:
    virtual ~AudioOutputDevice() = default;

    /// "PortAudio: <device>", "Null output", "Offline output".
    virtual std::string name() const = 0;
    /// Float32 non-interleaved; stereo at the device's rate.
    virtual AudioFormat format() const = 0;
    virtual std::uint32_t maximumBlockFrames() const = 0;
    /// Throws AudioGraphError with the device's message on failure.
    virtual void start(AudioRenderer& renderer) = 0;
    virtual void stop() noexcept = 0;
    virtual bool isRunning() const noexcept = 0;
    /// The clock the device's time stamps are taken from.
    virtual std::uint64_t currentHostTime() const noexcept;
    /// True when blocks are rendered on the caller's thread (the offline device), so the graph
    /// never has to wait for a render thread.
    virtual bool rendersOnCallerThread() const noexcept { return false; }

    /// The default output: PortAudio's default output device when a sound system is present
    /// and PortAudio finds an output device; otherwise the null device (CI, Xvfb, containers).
    /// The environment variable OSTINEL_AUDIO_OUTPUT set to "null" forces the null device.
    /// PortAudio is not initialised when the null device is chosen without asking it.
    static std::unique_ptr<AudioOutputDevice> makeDefault();
};

}  // namespace ostinel
