/*
 * Applies grid edits by turning a clicked cell into the presses displayed there and recording each
 * change per press in HitEdits. Every operation starts from notesAt, which recomputes
 * displayedNotes and keeps the cell's live notes, falling back to its deleted ones so a ghost can
 * still be edited. Moves and voice changes clear a press's deletion and store its new place or
 * voice; deletion only adds presses to the deleted set. Nudge, voice change and revive move the
 * caller's selection to the note's cell, delete clears a selection on the cell, and each returns
 * false when it left the edits untouched.
 */
#include "transcription/NoteEditing.h"

#include "transcription/Interpretation.h"

#include <algorithm>
#include <limits>
#include <set>

namespace ostinel {

namespace {

/// The notes displayed at (voice, step): the live ones, or when there are none, the deleted ones.
std::vector<DisplayedNote> notesAt(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                   const HitEdits& edits, DrumVoice voice, std::int64_t step) {
    // Live and deleted notes are kept apart so any live note hides the deleted ones at the same
    // cell: one live and two deleted notes there yield just the live one.
    std::vector<DisplayedNote> live;
    std::vector<DisplayedNote> deleted;
    // displayedNotes is rebuilt in full on every call, so each cell query scans every displayed
    // note.
    for (const DisplayedNote& note : displayedNotes(passes, config, edits)) {
        if (note.voice != voice || note.step != step) continue;
        (note.deleted ? deleted : live).push_back(note);
    }
    return live.empty() ? deleted : live;
}

}  // namespace

std::vector<HitIdentifier> hitsAt(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                  const HitEdits& edits, DrumVoice voice, std::int64_t step) {
    std::vector<HitIdentifier> hits;
    // The presses of every note matched at the cell are concatenated, so two notes sharing a cell
    // yield the presses of both.
    for (const DisplayedNote& note : notesAt(passes, config, edits, voice, step)) {
        hits.insert(hits.end(), note.hits.begin(), note.hits.end());
    }
    return hits;
}

NoteIdentifier resolveSourceNote(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                 const HitEdits& edits, DrumVoice voice, std::int64_t step) {
    const auto notes = notesAt(passes, config, edits, voice, step);
    // Only the first note's unedited identifier is used; an empty cell maps to itself, e.g.
    // (voice, 7) gives (voice, 7).
    return notes.empty() ? NoteIdentifier{voice, step} : notes.front().unedited;
}

bool nudgeNote(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config, HitEdits& edits,
               std::optional<NoteIdentifier>& selection, DrumVoice voice, std::int64_t step, std::int64_t delta) {
    const auto hits = hitsAt(passes, config, edits, voice, step);
    if (hits.empty()) return false;
    // Steps and deltas from a hand-edited file may be anywhere in the 64-bit range.
    constexpr auto maxStep = std::numeric_limits<std::int64_t>::max();
    constexpr auto minStep = std::numeric_limits<std::int64_t>::min();
    // The overflow test runs before the addition: with step at the maximum and delta 1, step > max
    // - 1 refuses it instead of letting step + delta wrap.
    if ((delta > 0 && step > maxStep - delta) || (delta < 0 && step < minStep - delta)) return false;
    const std::int64_t moved = step + delta;
    const std::int64_t total = totalGridSteps(passes, config);
    // Example: total 16, step 5, delta -3 gives 2 and is kept; delta 11 gives 16, one past the
    // last step, and is refused.
    if (total <= 0 || moved < 0 || moved >= total) return false;
    // The step is stored with the current steps per tap, so the move can be placed again on a grid
    // chosen later.
    const std::int64_t steps = stepsPerTap(config);
    for (const HitIdentifier& hit : hits) {
        // Erasing the deletion first means nudging a ghost brings it back at the new step.
        edits.deleted.erase(hit);
        edits.moves[hit] = GridPlace{moved, steps};
    }
    selection = NoteIdentifier{voice, moved};
    return true;
}

bool changeNoteVoice(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                     HitEdits& edits, std::optional<NoteIdentifier>& selection, DrumVoice voice, std::int64_t step,
                     std::int64_t delta) {
    const auto hits = hitsAt(passes, config, edits, voice, step);
    if (hits.empty()) return false;
    const auto row = static_cast<std::int64_t>(
        std::find(drumVoiceGridRowOrder.begin(), drumVoiceGridRowOrder.end(), voice) - drumVoiceGridRowOrder.begin());
    const auto rows = static_cast<std::int64_t>(drumVoiceGridRowOrder.size());
    // Bounding delta to the row count first keeps row + delta from overflowing on extreme values.
    if (delta < -rows || delta > rows) return false;
    const std::int64_t target = row + delta;
    if (target < 0 || target >= rows) return false;
    const DrumVoice newVoice = drumVoiceGridRowOrder[static_cast<std::size_t>(target)];
    for (const HitIdentifier& hit : hits) {
        edits.deleted.erase(hit);
        edits.voices[hit] = newVoice;
    }
    selection = NoteIdentifier{newVoice, step};
    return true;
}

bool deleteNote(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config, HitEdits& edits,
                std::optional<NoteIdentifier>& selection, DrumVoice voice, std::int64_t step) {
    bool changed = false;
    for (const HitIdentifier& hit : hitsAt(passes, config, edits, voice, step)) {
        // insert is evaluated before ||, so every press is inserted even after changed turns true;
        // a press already deleted reports false and leaves changed as it was.
        changed = edits.deleted.insert(hit).second || changed;
    }
    if (selection == NoteIdentifier{voice, step}) selection.reset();
    return changed;
}

bool reviveNote(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config, HitEdits& edits,
                std::optional<NoteIdentifier>& selection, DrumVoice voice, std::int64_t step) {
    const auto notes = notesAt(passes, config, edits, voice, step);
    // notesAt returns deleted notes only when no live one is there, so a deleted front note means
    // the whole list is deleted.
    if (notes.empty() || !notes.front().deleted) return false;  // live notes come first
    for (const DisplayedNote& note : notes) {
        // Only deletions are undone; moves and voice changes stay, so the note comes back at the
        // cell where its ghost was shown.
        for (const HitIdentifier& hit : note.hits) edits.deleted.erase(hit);
    }
    selection = NoteIdentifier{voice, step};
    return true;
}

std::vector<GridNote> ghostNotes(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                 const HitEdits& edits) {
    const std::int64_t total = totalGridSteps(passes, config);
    std::set<NoteIdentifier> live;
    std::vector<GridNote> ghosts;
    const auto notes = displayedNotes(passes, config, edits);
    // Live cells are gathered in a first pass so a ghost is dropped whatever order live and
    // deleted notes arrive in.
    for (const DisplayedNote& note : notes) {
        if (!note.deleted) live.insert({note.voice, note.step});
    }
    for (const DisplayedNote& note : notes) {
        if (!note.deleted || note.step < 0 || note.step >= total || live.contains({note.voice, note.step})) continue;
        ghosts.push_back({note.voice, note.step, note.timestamp});
    }
    ghosts = uniqueNotes(ghosts);
    // stable_sort keeps ghosts that share a step in the order uniqueNotes left them.
    std::stable_sort(ghosts.begin(), ghosts.end(),
                     [](const GridNote& a, const GridNote& b) { return a.gridPosition < b.gridPosition; });
    return ghosts;
}

std::optional<NoteIdentifier> cellOfHit(const std::vector<TranscriptionPass>& passes,
                                        const InterpretationConfig& config, const HitEdits& edits,
                                        const HitIdentifier& hit) {
    const std::int64_t total = totalGridSteps(passes, config);
    for (const DisplayedNote& note : displayedNotes(passes, config, edits)) {
        if (std::find(note.hits.begin(), note.hits.end(), hit) == note.hits.end()) continue;
        // The first displayed note holding the press decides the answer; an off-grid note ends the
        // search with none rather than looking further.
        if (note.step < 0 || note.step >= total) return std::nullopt;
        return NoteIdentifier{note.voice, note.step};
    }
    return std::nullopt;
}

}  // namespace ostinel
