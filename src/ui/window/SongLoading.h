#pragma once
// The window's rules for songs coming in and being loaded, kept free of widgets so they can be
// checked on their own: which files are offered and accepted, how far a song's stored practice
// settings are trusted (PracticeSettings clamps them).

#include "library/PracticeSettings.h"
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

/// Where "Add Song" opens: the folder of the files last chosen in it (kept across runs), or,
/// when that folder is gone, the user's music folder, or else the home folder.
QString addSongStartFolder();
/// Keeps the folder of `chosen` (the files the open dialog returned) for the next "Add Song".
/// Only the dialog's own choices count: a drop or a file handed over from the desktop comes from
/// wherever the file manager was, and must not pull the dialog away from the folder the musician
/// keeps going back to.
void rememberAddSongFolder(const QStringList& chosen);

/// The local files of a drop, when at least one of them is a file whose type (by name and
/// content) is audio; empty otherwise. The others are kept, so the import can say why they were
/// not added.
QStringList droppedAudioFiles(const QMimeData* data);
/// True when the file's type is audio (the same test as for drops).
bool isAudioFileType(const QString& path);

/// A song's practice settings as they may reach the engine: the stored ones, clamped.
PracticeSettings trustedSettings(const Song& song, double duration);

/// The same 16 bytes in the two identifier types the library and the pattern store use.
Uuid toUuid(const QUuid& id);
QUuid toQUuid(const Uuid& id);

/// "Delete “X”? Its N saved patterns are deleted too. Stem files stay in the Stems folder."
/// split into the dialog's title and text; one pattern is named in the singular, and none not
/// at all. The stem files are named only where the song has saved stems; a split of the song
/// that is running is said to stop, its unfinished stems removed. Taps of the song that no
/// pattern holds yet (a take being recorded included) are named too: deleting the song discards them.
QString deleteSongTitle(const QString& songTitle);
QString deleteSongText(std::size_t patternCount, bool hasSavedStems, bool splitRunning,
                       bool unsavedTranscription = false);

}  // namespace ostinel::ui
