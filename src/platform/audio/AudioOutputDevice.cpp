#include "platform/audio/AudioOutputDevice.h"

#include "platform/audio/HostClock.h"
#include "platform/audio/NullOutputDevice.h"
#include "platform/audio/PortAudioOutputDevice.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ostinel {

std::uint64_t AudioOutputDevice::currentHostTime() const noexcept { return HostClock::now(); }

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
    const bool forceNull = forced && std::string(forced) == "null";
    if (!forceNull && soundSystemPresent()) {
        if (auto device = PortAudioOutputDevice::openDefault()) return device;
    }
    return std::make_unique<NullOutputDevice>();
}

}  // namespace ostinel
