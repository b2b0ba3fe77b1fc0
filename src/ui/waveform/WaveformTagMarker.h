#pragma once
// One tagged place of a saved pattern on the song's timeline, as the waveform shows it: a flag
// at `timestamp` and, for a span, a band up to `endTimestamp`. A plain value the main window
// builds from the pattern store and hands to the waveform section.

#include <QMetaType>
#include <QString>
#include <QUuid>

#include <cstddef>
#include <optional>

namespace ostinel::ui {

struct WaveformTagMarker {
    QUuid id;         // the tag's identifier
    QUuid patternID;  // the pattern the tag belongs to
    double timestamp = 0.0;
    std::optional<double> endTimestamp;
    QString label;  // may be empty

    bool operator==(const WaveformTagMarker&) const = default;

    /// A span marker has an end after its start.
    bool isSpan() const { return endTimestamp && *endTimestamp > timestamp; }
};

/// All five fields in order; the end as a presence flag then its value; 0 and -0 hash alike.
std::size_t qHash(const WaveformTagMarker& marker, std::size_t seed = 0) noexcept;

}  // namespace ostinel::ui

Q_DECLARE_METATYPE(ostinel::ui::WaveformTagMarker)
