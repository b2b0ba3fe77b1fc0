/*
 * Hashes a tag marker consistently with its defaulted equality, so markers can key Qt hash
 * containers.
 */
#include "ui/waveform/WaveformTagMarker.h"

#include <QHashFunctions>

namespace ostinel::ui {

namespace {
// -0.0 == 0.0, so equal markers must hash alike.
double canonicalZero(double value) { return value == 0.0 ? 0.0 : value; }
}  // namespace

std::size_t qHash(const WaveformTagMarker& marker, std::size_t seed) noexcept {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, marker.id);
    seed = combine(seed, marker.patternID);
    seed = combine(seed, canonicalZero(marker.timestamp));
    // The flag is mixed in even when there is no end, so a missing end still changes the seed.
    seed = combine(seed, marker.endTimestamp.has_value());
    if (marker.endTimestamp) seed = combine(seed, canonicalZero(*marker.endTimestamp));
    seed = combine(seed, marker.label);
    return seed;
}

}  // namespace ostinel::ui
