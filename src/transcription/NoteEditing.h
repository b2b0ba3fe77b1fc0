#pragma once
// Corrections made on the step grid: moving a note by a step, moving it to another voice,
// deleting it.
//
// The grid shows notes after edits, but edits are stored under a note's unedited identifier
// (the voice and step interpretation gave it), so every operation first maps the displayed cell
// back to that identifier. Pure functions over an EditState and the selection, without Qt;
// the transcription engine calls them on the main thread and auto-saves when they report a
// change. They never touch the recorded passes.

#include "transcription/TranscriptionTypes.h"

#include <cstdint>
#include <optional>

namespace ostinel {

/// Whether the note stored under `source` is displayed at (voice, step).
bool noteDisplaysAt(const EditState& edits, const NoteIdentifier& source, DrumVoice voice, std::int64_t step);

/// The first nudged note (lowest identifier) displayed at (voice, step).
std::optional<NoteIdentifier> findNudgedSource(const EditState& edits, DrumVoice voice, std::int64_t step);

/// The first voice-moved note (lowest identifier) whose step is `step` and new voice `voice`.
std::optional<NoteIdentifier> findVoiceNudgedSource(const EditState& edits, DrumVoice voice, std::int64_t step);

/// The unedited identifier of the note displayed at (voice, step).
NoteIdentifier resolveSourceNote(const EditState& edits, DrumVoice voice, std::int64_t step);

/// Moves the note displayed at (voice, step) by `delta` steps within [0, totalSteps). A nudge
/// revives a deleted note. Returns false, changing nothing, when the move leaves the grid
/// (there is no grid without a reference: `totalSteps` is then 0).
bool nudgeNote(EditState& edits, std::optional<NoteIdentifier>& selection, DrumVoice voice, std::int64_t step,
               std::int64_t delta, std::int64_t totalSteps);

/// Moves the note displayed at (voice, step) `delta` rows along the grid's row order; false,
/// changing nothing, beyond either end.
bool changeNoteVoice(EditState& edits, std::optional<NoteIdentifier>& selection, DrumVoice voice,
                     std::int64_t step, std::int64_t delta);

/// Deletes the note displayed at (voice, step); its step nudge goes, its voice move stays.
/// Returns false when the edits already said so (the note was deleted and had no nudge).
bool deleteNote(EditState& edits, std::optional<NoteIdentifier>& selection, DrumVoice voice, std::int64_t step);

}  // namespace ostinel
