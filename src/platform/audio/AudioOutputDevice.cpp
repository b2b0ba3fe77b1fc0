#include "platform/audio/AudioOutputDevice.h"

#include "platform/audio/HostClock.h"
#include "platform/audio/NullOutputDevice.h"
#include "platform/audio/PortAudioOutputDevice.h"
#include "platform/audio/PulseAudioOutputDevice.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ostinel {

std::uint64_t AudioOutputDevice::currentHostTime() const noexcept { return HostClock::now(); }

void IdleWait::wake() noexcept {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    condition_.notify_one();
}

bool IdleWait::wait(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    const bool woken = condition_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [this] { return woken_; });
    woken_ = false;
    return woken;
}

void IdleWait::clear() noexcept {
    std::lock_guard lock(mutex_);
    woken_ = false;
}

void raiseRenderThreadPriority() noexcept {
    // A modest real-time priority: above every normal thread, below the kernel's own. Threads
    // this one creates (the sound server client's own) inherit it.
    sched_param parameter{};
    parameter.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter) == 0) return;
    // Not permitted (no RLIMIT_RTPRIO): a raised nice value still wins over busy neighbours
    // where RLIMIT_NICE allows it; otherwise we stay as we are.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -11);
}

namespace {
// Without a sound server or a sound card there is nothing for PortAudio to find; asking it
// anyway costs a second of probing and a screen of ALSA warnings on CI machines.
bool soundSystemPresent() {
    std::error_code error;
    if (std::filesystem::exists("/dev/snd", error)) return true;
    if (std::getenv("PULSE_SERVER")) return true;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        const std::filesystem::path dir(runtime);
        if (std::filesystem::exists(dir / "pulse" / "native", error) || std::filesystem::exists(dir / "pipewire-0", error))
            return true;
    }
    return false;
}
}  // namespace

std::unique_ptr<AudioOutputDevice> AudioOutputDevice::makeDefault() {
    const char* forced = std::getenv("OSTINEL_AUDIO_OUTPUT");
    const std::string choice = forced ? forced : "";
    if (choice == "null" || !soundSystemPresent()) return std::make_unique<NullOutputDevice>();
    // The sound server's own protocol first: it keeps a desktop-sized buffer filled without the
    // ALSA plug-in's extra period layer in between. "portaudio" asks for the ALSA/JACK path.
    if (choice != "portaudio") {
        if (auto device = PulseAudioOutputDevice::openDefault()) return device;
    }
    if (auto device = PortAudioOutputDevice::openDefault()) return device;
    return std::make_unique<NullOutputDevice>();
}

}  // namespace ostinel
