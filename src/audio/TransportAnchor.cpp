#include "audio/TransportAnchor.h"

#include "platform/audio/HostClock.h"

#include <cmath>

namespace ostinel {

double TransportAnchor::trackTime(std::uint64_t hostTime) const noexcept {
    // Each host time becomes seconds on its own: subtracting unsigned ticks would wrap for a
    // moment before the start (the count-in).
    const double now = HostClock::secondsForHostTime(hostTime);
    const double start = HostClock::secondsForHostTime(engineStartHostTime);
    double frame = (now - start) * rate * fileSampleRate + static_cast<double>(trackStartFrame);
    if (!loopStartFrame || !loopLengthFrames || *loopLengthFrames == 0) {
        return frame / fileSampleRate;
    }
    const double loopStart = static_cast<double>(*loopStartFrame);
    if (frame >= loopStart) {
        frame = std::fmod(frame - loopStart, static_cast<double>(*loopLengthFrames)) + loopStart;
    }
    return frame / fileSampleRate;
}

}  // namespace ostinel
