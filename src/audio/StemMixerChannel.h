#pragma once
// One stem's strip in the stem mixer (volume, mute, solo) and the rule that turns the strips
// into player gains. Values and pure functions; the audio engine applies the gains on the
// main thread.

#include <QString>

#include <vector>

namespace ostinel {

struct StemMixerChannel {
    /// Identity for the views' lists; the builders set it to the stem's name.
    QString id;
    /// The stem's source name ("drums"); the key by which a channel finds its stem's player.
    QString name;
    /// Gain within 0 ... 1.
    float volume = 1.0f;
    bool isMuted = false;
    bool isSoloed = false;

    bool operator==(const StemMixerChannel&) const = default;
};

/// 0 for a negative or NaN volume, 1 for 1 or more, else the volume.
float clampStemVolume(float volume) noexcept;
/// The same rule for a double (saved volumes are doubles).
float clampStemVolume(double volume) noexcept;

/// The gain of every channel, in list order: a muted channel is silent, and while any channel
/// is soloed every unsoloed channel is silent; an audible channel plays at its clamped volume.
std::vector<float> stemMixGains(const std::vector<StemMixerChannel>& channels);

}  // namespace ostinel
