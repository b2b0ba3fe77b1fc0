#pragma once
// The window's rules for songs coming in and being loaded, kept free of widgets so they can be
// checked on their own: which files are offered and accepted, how far a song's stored practice
// settings are trusted, and whether a saved stem split belongs to the recording just loaded.

#include "library/Song.h"
#include "transcription/Uuid.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <optional>

class QMimeData;

namespace ostinel::ui {

/// The open dialog's filters: every audio format the decoder reads here, then all files.
QStringList audioFileNameFilters();

/// The one local file of a drop, when the drop is exactly one local file whose type (by name and
/// content) is audio; none otherwise.
std::optional<QString> singleLocalAudioFile(const QMimeData* data);
/// True when the file's type is audio (the same test as for drops).
bool isAudioFileType(const QString& path);

/// The title the library gives an imported file: its name without the last extension.
QString importTitle(const QString& path);

/// A song's practice settings as they may reach the engine. library.json is untrusted input.
struct TrustedSettings {
    double playbackSpeed = 1.0;
    std::optional<LoopRegion> loopRegion;
    double bpm = 120.0;
    double beatOffset = 0.0;
    std::int64_t beatsPerBar = 4;
    bool isMetronomeEnabled = false;
    bool isCountInEnabled = false;
    std::int64_t countInBeats = 4;
};

inline constexpr double minimumPlaybackSpeed = 0.5;
inline constexpr double maximumPlaybackSpeed = 2.0;
inline constexpr double shortestLoop = 0.05;

/// Speed clamped to 0.5...2.0 (non-finite: 1); a bpm outside 10...500 becomes 120; beats per bar
/// outside 1...32 (or none) become 4; count-in beats clamped to 0...32; the loop needs both
/// bounds, is ordered, clamped to 0...`duration` and dropped when 0.05 s or shorter; a
/// non-finite beat offset becomes 0.
TrustedSettings trustedSettings(const Song& song, double duration);

/// True when a saved split was made from a recording of this length: its frame count at its
/// sample rate is within 10 ms of `duration`.
bool stemReferenceFitsDuration(const SongStemReference& reference, double duration);

/// The same 16 bytes in the two identifier types the library and the pattern store use.
Uuid toUuid(const QUuid& id);
QUuid toQUuid(const Uuid& id);

/// "Delete “X”? Its N saved patterns are deleted too. Stem files stay in the Stems folder."
/// split into the dialog's title and text.
QString deleteSongTitle(const QString& songTitle);
QString deleteSongText(std::size_t patternCount);

}  // namespace ostinel::ui
