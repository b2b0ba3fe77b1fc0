/*
 * Plays through PortAudio's default output device. `openDefault` initializes the library, checks
 * the default device and picks a stereo format at its default rate; the Impl it creates owns the
 * stream and ends the PortAudio session when destroyed. `start` opens a non-interleaved float32
 * stream of fixed 512-frame blocks on the first call and starts it; `stop` halts it but leaves it
 * open for the next start. The callback runs on PortAudio's thread and keeps the clock: its first
 * call after each start fixes a base host time, and every block is stamped base plus the frames
 * rendered since.
 */
#include "platform/audio/PortAudioOutputDevice.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/HostClock.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

namespace ostinel {

namespace {
// Passed to Pa_OpenStream as frames per buffer, so every callback asks for exactly this many
// frames.
constexpr std::uint32_t blockFrames = 512;
// PortAudio's "low" latency is a few milliseconds, which a busy desktop (and ALSA's PulseAudio
// plug-in in between) cannot keep filled; ask for a desktop-sized buffer instead.
constexpr double desktopLatencySeconds = 0.05;
}

struct PortAudioOutputDevice::Impl {
    PaDeviceIndex device = paNoDevice;
    std::string deviceName;
    AudioFormat format;
    PaStream* stream = nullptr;
    AudioRenderer* renderer = nullptr;
    std::atomic<bool> running{false};
    // Render-thread clock: fixed base taken at the first callback, sample count since start.
    bool haveBase = false;
    std::uint64_t baseHostTime = 0;
    std::int64_t sampleTime = 0;

    // Each Impl comes from one successful Pa_Initialize, so dropping it always balances that call.
    ~Impl() {
        if (stream) Pa_CloseStream(stream);
        Pa_Terminate();
    }

    static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* timeInfo,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<Impl*>(user);
        // With paNonInterleaved the output is an array of per-channel pointers, the layout
        // renderBlock takes.
        auto** channels = static_cast<float**>(output);
        if (!self->haveBase) {
            raiseRenderThreadPriority();
            double latency = 0.0;
            // Latency is the DAC time minus now: current 10.000 s and DAC 10.012 s give 12 ms,
            // stamped into the base.
            if (timeInfo && timeInfo->outputBufferDacTime > timeInfo->currentTime)
                latency = timeInfo->outputBufferDacTime - timeInfo->currentTime;
            // Anything of a second or more, and NaN, counts as no latency.
            if (!(latency < 1.0)) latency = 0.0;
            self->baseHostTime = HostClock::now() + HostClock::hostTimeForSeconds(latency);
            self->haveBase = true;
        }
        const std::uint64_t host =
            self->baseHostTime + std::uint64_t(HostClock::ticksForFrames(self->sampleTime, self->format.sampleRate));
        self->renderer->renderBlock(AudioTime::with(host, self->sampleTime, self->format.sampleRate),
                                    std::uint32_t(frames), channels);
        // Advances by the frames actually requested, so the next stamp continues where this block
        // ended.
        self->sampleTime += std::int64_t(frames);
        return paContinue;
    }
};

std::unique_ptr<PortAudioOutputDevice> PortAudioOutputDevice::openDefault() {
    if (Pa_Initialize() != paNoError) {
        Pa_Terminate();
        return nullptr;
    }
    // From here on every early return drops `impl`, which releases PortAudio again.
    auto impl = std::make_unique<Impl>();  // terminates PortAudio when dropped
    impl->device = Pa_GetDefaultOutputDevice();
    if (impl->device == paNoDevice) return nullptr;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(impl->device);
    if (!info || info->maxOutputChannels < 1) return nullptr;
    impl->deviceName = info->name ? info->name : "default";
    double rate = info->defaultSampleRate;
    // A non-finite rate or one outside 8 kHz to 384 kHz falls back to 48 kHz.
    if (!std::isfinite(rate) || rate < 8000.0 || rate > 384000.0) rate = 48000.0;
    impl->format = AudioFormat(rate, 2);
    return std::unique_ptr<PortAudioOutputDevice>(new PortAudioOutputDevice(std::move(impl)));
}

PortAudioOutputDevice::PortAudioOutputDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PortAudioOutputDevice::~PortAudioOutputDevice() { stop(); }

std::string PortAudioOutputDevice::name() const { return "PortAudio: " + impl_->deviceName; }
AudioFormat PortAudioOutputDevice::format() const { return impl_->format; }
std::uint32_t PortAudioOutputDevice::maximumBlockFrames() const { return blockFrames; }
bool PortAudioOutputDevice::isRunning() const noexcept { return impl_->running.load(); }

void PortAudioOutputDevice::start(AudioRenderer& renderer) {
    // A second start while running returns without changing the renderer.
    if (impl_->running.load()) return;
    PaStreamParameters parameters{};
    parameters.device = impl_->device;
    parameters.channelCount = int(impl_->format.channelCount);
    parameters.sampleFormat = paFloat32 | paNonInterleaved;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(impl_->device);
    // At least 50 ms; a larger default from the device is kept.
    parameters.suggestedLatency = std::max(desktopLatencySeconds, info ? info->defaultLowOutputLatency : 0.0);
    // Set before Pa_StartStream, so the first callback already sees the new renderer and a zero
    // sample time.
    impl_->renderer = &renderer;
    impl_->haveBase = false;
    impl_->sampleTime = 0;
    PaError error = paNoError;
    // The parameters above are used only on this first open; later starts restart the same stream.
    if (!impl_->stream) {
        // Fixed blocks keep the render block well under the scheduling lead.
        error = Pa_OpenStream(&impl_->stream, nullptr, &parameters, impl_->format.sampleRate, blockFrames, paNoFlag,
                              &Impl::callback, impl_.get());
        if (error != paNoError) {
            // Cleared so that a later start tries to open the stream again.
            impl_->stream = nullptr;
            throw AudioGraphError(std::string("Cannot open the audio output: ") + Pa_GetErrorText(error));
        }
    }
    error = Pa_StartStream(impl_->stream);
    // On failure `running` stays false and the opened stream is kept for the next start.
    if (error != paNoError) throw AudioGraphError(std::string("Cannot start the audio output: ") + Pa_GetErrorText(error));
    impl_->running.store(true);
}

void PortAudioOutputDevice::stop() noexcept {
    // Returns at once when never started, so the destructor's call does nothing then.
    if (!impl_ || !impl_->running.load()) return;
    // Pa_StopStream returns once the callback has finished and will not be called again.
    Pa_StopStream(impl_->stream);
    impl_->running.store(false);
}

}  // namespace ostinel
