#pragma once
// Corrections made on the step grid: moving a note by a step, moving it to another voice,
// deleting it.
//
// The grid shows notes after edits, but an edit belongs to the presses that form the note it
// was made on, so every operation first finds the presses displayed at the given cell. A moved
// press keeps its step together with the grid it was counted on, so the note shows at the same
// place on every grid, and merges with its neighbours where a coarser grid merges them. Pure
// functions over the passes, the settings, the presses' edits and the selection, without Qt; the
// transcription engine calls them on the main thread and auto-saves when they report a change.
// They never touch the recorded passes.

#include "transcription/TranscriptionTypes.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ostinel {

/// The presses of the note displayed at (voice, step); when no note is displayed there, the
/// deleted presses that were, which an edit there brings back. Empty for a cell without either.
std::vector<HitIdentifier> hitsAt(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                  const HitEdits& edits, DrumVoice voice, std::int64_t step);

/// The unedited identifier (on the current grid) of the note displayed at (voice, step): that
/// of its first press, or the cell itself when no press is there.
NoteIdentifier resolveSourceNote(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                 const HitEdits& edits, DrumVoice voice, std::int64_t step);

/// Moves the note displayed at (voice, step) by `delta` steps within the grid. A move revives a
/// deleted note. Returns false, changing nothing, when there is no note there or the move leaves
/// the grid (there is no grid without a reference).
bool nudgeNote(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config, HitEdits& edits,
               std::optional<NoteIdentifier>& selection, DrumVoice voice, std::int64_t step, std::int64_t delta);

/// Moves the note displayed at (voice, step) `delta` rows along the grid's row order; false,
/// changing nothing, without a note there or beyond either end.
bool changeNoteVoice(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                     HitEdits& edits, std::optional<NoteIdentifier>& selection, DrumVoice voice, std::int64_t step,
                     std::int64_t delta);

/// Deletes the note displayed at (voice, step). Its moves stay, so the deleted note keeps the
/// cell it was shown in, where it can be selected and brought back. Returns false when that
/// changed nothing.
bool deleteNote(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config, HitEdits& edits,
                std::optional<NoteIdentifier>& selection, DrumVoice voice, std::int64_t step);

/// Brings back the deleted note displayed at (voice, step), where it shows as a ghost, and
/// selects it there; false, changing nothing, when no deleted note shows there or a live note
/// covers the cell.
bool reviveNote(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config, HitEdits& edits,
                std::optional<NoteIdentifier>& selection, DrumVoice voice, std::int64_t step);

/// The deleted notes as the grid shows them, faintly: those inside the grid whose cell no live
/// note covers, one per cell, sorted by step.
std::vector<GridNote> ghostNotes(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                 const HitEdits& edits);

/// The cell where the note holding `hit` is displayed now, deleted or not; none when the press
/// places no note or the note lies outside the grid.
std::optional<NoteIdentifier> cellOfHit(const std::vector<TranscriptionPass>& passes,
                                        const InterpretationConfig& config, const HitEdits& edits,
                                        const HitIdentifier& hit);

}  // namespace ostinel
