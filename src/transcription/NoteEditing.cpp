#include "transcription/NoteEditing.h"

#include <algorithm>
#include <limits>

namespace ostinel {

namespace {

DrumVoice displayedVoice(const EditState& edits, const NoteIdentifier& source) {
    const auto it = edits.voiceNudges.find(source);
    return it != edits.voiceNudges.end() ? it->second : source.voice;
}

std::int64_t displayedStep(const EditState& edits, const NoteIdentifier& source) {
    const auto it = edits.nudges.find(source);
    return it != edits.nudges.end() ? it->second : source.gridPosition;
}

}  // namespace

bool noteDisplaysAt(const EditState& edits, const NoteIdentifier& source, DrumVoice voice, std::int64_t step) {
    return displayedVoice(edits, source) == voice && displayedStep(edits, source) == step;
}

std::optional<NoteIdentifier> findNudgedSource(const EditState& edits, DrumVoice voice, std::int64_t step) {
    for (const auto& [source, newStep] : edits.nudges) {
        if (noteDisplaysAt(edits, source, voice, step)) return source;
    }
    return std::nullopt;
}

std::optional<NoteIdentifier> findVoiceNudgedSource(const EditState& edits, DrumVoice voice, std::int64_t step) {
    for (const auto& [source, newVoice] : edits.voiceNudges) {
        if (source.gridPosition == step && newVoice == voice) return source;
    }
    return std::nullopt;
}

NoteIdentifier resolveSourceNote(const EditState& edits, DrumVoice voice, std::int64_t step) {
    const NoteIdentifier cell{voice, step};
    // A cell that names an identifier which already carries an edit is taken at its word.
    if (edits.nudges.contains(cell) || edits.voiceNudges.contains(cell) || edits.deletedNotes.contains(cell)) {
        return cell;
    }
    if (const auto source = findNudgedSource(edits, voice, step)) return *source;
    if (const auto source = findVoiceNudgedSource(edits, voice, step)) {
        // That note has moved away from this step as well: the cell is nobody's moved note.
        return edits.nudges.contains(*source) ? cell : *source;
    }
    return cell;
}

bool nudgeNote(EditState& edits, std::optional<NoteIdentifier>& selection, DrumVoice voice, std::int64_t step,
               std::int64_t delta, std::int64_t totalSteps) {
    const NoteIdentifier source = resolveSourceNote(edits, voice, step);
    const std::int64_t current = displayedStep(edits, source);
    // Steps and deltas from a hand-edited file may be anywhere in the 64-bit range.
    constexpr auto maxStep = std::numeric_limits<std::int64_t>::max();
    constexpr auto minStep = std::numeric_limits<std::int64_t>::min();
    if ((delta > 0 && current > maxStep - delta) || (delta < 0 && current < minStep - delta)) return false;
    const std::int64_t moved = current + delta;
    if (totalSteps <= 0 || moved < 0 || moved >= totalSteps) return false;
    edits.deletedNotes.erase(source);
    edits.nudges[source] = moved;
    selection = NoteIdentifier{displayedVoice(edits, source), moved};
    return true;
}

bool changeNoteVoice(EditState& edits, std::optional<NoteIdentifier>& selection, DrumVoice voice,
                     std::int64_t step, std::int64_t delta) {
    const NoteIdentifier source = resolveSourceNote(edits, voice, step);
    const DrumVoice current = displayedVoice(edits, source);
    const auto row = static_cast<std::int64_t>(
        std::find(drumVoiceGridRowOrder.begin(), drumVoiceGridRowOrder.end(), current) - drumVoiceGridRowOrder.begin());
    const auto rows = static_cast<std::int64_t>(drumVoiceGridRowOrder.size());
    if (delta < -rows || delta > rows) return false;
    const std::int64_t target = row + delta;
    if (target < 0 || target >= rows) return false;
    const DrumVoice newVoice = drumVoiceGridRowOrder[static_cast<std::size_t>(target)];
    edits.deletedNotes.erase(source);
    edits.voiceNudges[source] = newVoice;
    selection = NoteIdentifier{newVoice, displayedStep(edits, source)};
    return true;
}

bool deleteNote(EditState& edits, std::optional<NoteIdentifier>& selection, DrumVoice voice, std::int64_t step) {
    const NoteIdentifier source = resolveSourceNote(edits, voice, step);
    const bool deleted = edits.deletedNotes.insert(source).second;
    const bool unnudged = edits.nudges.erase(source) > 0;
    if (selection && (*selection == NoteIdentifier{voice, step} || *selection == source)) selection.reset();
    return deleted || unnudged;
}

}  // namespace ostinel
