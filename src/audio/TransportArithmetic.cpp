/*
 * Converts tempo, beat and rate values into frame counts, beat counts and grid positions. Each
 * double-to-integer step goes through the checked conversion, so a result out of range becomes 0
 * or none rather than a wrapped number.
 */
#include "audio/TransportArithmetic.h"

#include "platform/CheckedConversion.h"

#include <cmath>

namespace ostinel {

std::uint32_t countInFrameCount(bool enabled, std::int64_t beats, double bpm, double sampleRate) noexcept {
    // The negated bpm test also rejects NaN. Example: 4 beats at 120 BPM and 48000 Hz is 2 s, or
    // 96000 frames.
    if (!enabled || beats < 1 || !(bpm > 0)) return 0;
    const double seconds = static_cast<double>(beats) * (60.0 / bpm);
    // The negated test also refuses an infinite or NaN length, which a tiny bpm can produce.
    if (!(seconds <= maximumCountInSeconds)) return 0;
    return checkedIntegerOr<std::uint32_t>(seconds * sampleRate, 0);
}

std::optional<std::int64_t> preRollOutputFrames(std::uint32_t fileFrames, double fileSampleRate,
                                                double speed, double outputSampleRate) noexcept {
    // No silence is 0 frames even when a rate or the speed is invalid.
    if (fileFrames == 0) return 0;
    if (!(fileSampleRate > 0) || !(speed > 0) || !(outputSampleRate > 0)) return std::nullopt;
    const double frames = static_cast<double>(fileFrames) / fileSampleRate / speed * outputSampleRate;
    return checkedInteger<std::int64_t>(std::round(frames));
}

std::optional<int> countdownBeats(double remaining, double beat) noexcept {
    // beat is not checked here. A zero beat makes a non-finite quotient, which the checked
    // conversion refuses.
    return checkedInteger<int>(std::ceil(remaining / beat));
}

double snapToBeatAtOrBefore(double position, double bpm, double offset) noexcept {
    if (!(bpm > 0)) return position;
    const double beat = 60.0 / bpm;
    // The beat index stays a double: only its floor is needed, and floor cannot overflow.
    const double snapped = std::floor((position - offset) / beat) * beat + offset;
    if (std::isnan(snapped) || snapped < 0) return 0.0;
    return snapped;
}

}  // namespace ostinel
