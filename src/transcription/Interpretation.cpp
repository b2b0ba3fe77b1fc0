#include "transcription/Interpretation.h"

#include "platform/CheckedConversion.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <map>
#include <set>

namespace ostinel {

namespace {

std::vector<double> sortedTaps(const TranscriptionPass& pass) {
    std::vector<double> taps = pass.tapEvents;
    std::sort(taps.begin(), taps.end());
    return taps;
}

/// Round half away from zero, then convert; nothing for values that are not finite or too big.
std::optional<std::int64_t> roundedStep(double value) {
    return checkedInteger<std::int64_t>(std::round(value));
}

std::optional<std::int64_t> barSteps(const TimeSignature& signature, NoteValue resolution) {
    const double steps = (4.0 / static_cast<double>(signature.beatValue)) * static_cast<double>(signature.beatsPerBar) *
                         notesPerBeat(resolution);
    return checkedInteger<std::int64_t>(steps);
}

}  // namespace

std::vector<double> referenceTaps(const std::vector<TranscriptionPass>& passes) {
    for (const auto& pass : passes) {
        if (pass.tapEvents.size() >= minimumTapCountForPattern) return sortedTaps(pass);
    }
    return {};
}

std::int64_t stepsPerTap(const InterpretationConfig& config) {
    const double ratio = notesPerBeat(config.quantizeResolution) / notesPerBeat(config.tapSubdivision);
    const std::int64_t steps = roundedStep(ratio).value_or(1);
    return steps >= 2 ? steps : 1;
}

std::int64_t stepsPerBar(const InterpretationConfig& config) {
    const TimeSignature& signature = config.timeSignature;
    std::optional<std::int64_t> steps;
    if (signature.beatValue > 0 && signature.beatsPerBar > 0) steps = barSteps(signature, config.quantizeResolution);
    if (!steps) steps = barSteps(TimeSignature{}, config.quantizeResolution);
    return std::max<std::int64_t>(steps.value_or(1), 1);
}

BeatLayout beatLayout(const InterpretationConfig& config) {
    TimeSignature signature = config.timeSignature;
    if (!(signature.beatValue > 0 && signature.beatsPerBar > 0 && barSteps(signature, config.quantizeResolution))) {
        signature = TimeSignature{};
    }
    // Whole steps only: a beat between two steps has no line to fall on.
    const auto steps = [&](std::int64_t notes) -> std::int64_t {
        const double length = (4.0 / static_cast<double>(signature.beatValue)) * static_cast<double>(notes) *
                              notesPerBeat(config.quantizeResolution);
        const double whole = std::round(length);
        if (!(whole >= 1.0) || std::abs(length - whole) > 1e-9) return 0;
        return checkedInteger<std::int64_t>(whole).value_or(0);
    };
    const bool compound = signature.beatValue >= 8 && signature.beatsPerBar > 3 && signature.beatsPerBar % 3 == 0;
    if (!compound) return {steps(1), 0};
    return {steps(3), steps(1)};
}

std::int64_t totalGridSteps(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config) {
    const auto reference = referenceTaps(passes);
    if (reference.size() < 2) return 0;
    return stepsPerTap(config) * static_cast<std::int64_t>(reference.size() - 1);
}

std::vector<PlacedHit> placedHits(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config) {
    const auto reference = referenceTaps(passes);
    if (reference.size() < 2) return {};
    const std::int64_t steps = stepsPerTap(config);
    const auto intervals = static_cast<std::int64_t>(reference.size() - 1);

    std::vector<PlacedHit> placed;
    for (const auto& pass : passes) {
        std::vector<double> own = sortedTaps(pass);
        const std::vector<double>& taps = own.size() >= 2 ? own : reference;
        const auto lastInterval = static_cast<std::int64_t>(taps.size() - 2);
        for (std::size_t i = 0; i < pass.instrumentEvents.size(); ++i) {
            const InstrumentEvent& event = pass.instrumentEvents[i];
            const double t = event.timestamp;
            std::int64_t interval = 0;
            if (!(t < taps.front())) {
                const auto after = std::upper_bound(taps.begin(), taps.end(), t);
                interval = std::min<std::int64_t>(static_cast<std::int64_t>(after - taps.begin()) - 1, lastInterval);
            }
            if (interval >= intervals) continue;  // beyond the reference's count of taps
            const auto index = static_cast<std::size_t>(interval);
            const double width = taps[index + 1] - taps[index];
            if (!(width > 0.0)) continue;
            double fraction = (t - taps[index]) / width;
            if (fraction <= 0.0) fraction = 0.0;
            if (fraction > 1.0) fraction = 1.0;
            const auto offset = roundedStep(fraction * static_cast<double>(steps));
            if (!offset) continue;  // a fraction that is not a number places nothing
            placed.push_back({{pass.id, static_cast<std::int64_t>(i)}, event.voice, interval * steps + *offset, t});
        }
    }
    return placed;
}

std::optional<std::int64_t> stepOnGrid(const GridPlace& place, std::int64_t stepsPerTap) {
    if (place.stepsPerTap <= 0) return std::nullopt;
    if (place.stepsPerTap == stepsPerTap) return place.step;
    // Exact for every step a grid can hold: a half lands exactly on .5 and rounds away from 0.
    return roundedStep(static_cast<double>(place.step) * static_cast<double>(stepsPerTap) /
                       static_cast<double>(place.stepsPerTap));
}

std::vector<DisplayedNote> displayedNotes(const std::vector<TranscriptionPass>& passes,
                                          const InterpretationConfig& config, const HitEdits& edits) {
    const std::int64_t steps = stepsPerTap(config);
    std::vector<DisplayedNote> notes;
    std::map<NoteIdentifier, std::size_t> byCell;
    // Whether the note has taken the edits of one of its presses yet.
    std::vector<bool> edited;
    for (const PlacedHit& hit : placedHits(passes, config)) {
        const NoteIdentifier cell{hit.voice, hit.step};
        auto [it, added] = byCell.emplace(cell, notes.size());
        if (added) {
            notes.push_back({{}, cell, hit.timestamp, hit.voice, hit.step, false, false, false});
            edited.push_back(false);
        }
        DisplayedNote& note = notes[it->second];
        note.hits.push_back(hit.id);
        if (edited[it->second]) continue;
        const auto move = edits.moves.find(hit.id);
        const auto voice = edits.voices.find(hit.id);
        const bool deleted = edits.deleted.contains(hit.id);
        if (move == edits.moves.end() && voice == edits.voices.end() && !deleted) continue;
        edited[it->second] = true;
        note.deleted = deleted;
        if (move != edits.moves.end()) {
            // A step that fits no 64-bit integer on this grid (a damaged file) shows nowhere.
            note.step = stepOnGrid(move->second, steps).value_or(std::numeric_limits<std::int64_t>::min());
            note.moved = true;
        }
        if (voice != edits.voices.end()) {
            note.voice = voice->second;
            note.revoiced = true;
        }
    }
    return notes;
}

HitEdits hitEditsOf(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                    const EditState& edits) {
    if (edits.hits) return *edits.hits;
    // Every press of an edited note carries its edit, as the note did on this grid.
    HitEdits converted;
    const std::int64_t steps = stepsPerTap(config);
    const std::int64_t total = totalGridSteps(passes, config);
    for (const PlacedHit& hit : placedHits(passes, config)) {
        if (hit.step < 0 || hit.step >= total) continue;
        const NoteIdentifier note{hit.voice, hit.step};
        if (edits.deletedNotes.contains(note)) converted.deleted.insert(hit.id);
        if (const auto it = edits.nudges.find(note); it != edits.nudges.end()) {
            converted.moves[hit.id] = GridPlace{it->second, steps};
        }
        if (const auto it = edits.voiceNudges.find(note); it != edits.voiceNudges.end()) {
            converted.voices[hit.id] = it->second;
        }
    }
    return converted;
}

EditState editStateOf(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                      const HitEdits& edits) {
    EditState state;
    state.hits = edits;
    const std::int64_t total = totalGridSteps(passes, config);
    for (const DisplayedNote& note : displayedNotes(passes, config, edits)) {
        const NoteIdentifier& key = note.unedited;
        if (key.gridPosition < 0 || key.gridPosition >= total) continue;
        if (note.deleted) state.deletedNotes.insert(key);
        if (note.moved && note.step != std::numeric_limits<std::int64_t>::min()) state.nudges[key] = note.step;
        if (note.revoiced) state.voiceNudges[key] = note.voice;
    }
    return state;
}

std::vector<GridNote> gridNotes(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                const HitEdits& edits) {
    const std::int64_t total = totalGridSteps(passes, config);
    std::vector<GridNote> notes;
    for (const DisplayedNote& note : displayedNotes(passes, config, edits)) {
        if (note.deleted || note.step < 0 || note.step >= total) continue;
        notes.push_back({note.voice, note.step, note.timestamp});
    }
    // A note moved onto another: the one whose first press comes first stays.
    notes = uniqueNotes(notes);
    std::stable_sort(notes.begin(), notes.end(),
                     [](const GridNote& a, const GridNote& b) { return a.gridPosition < b.gridPosition; });
    return notes;
}

std::vector<GridNote> gridNotes(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                const EditState& edits) {
    return gridNotes(passes, config, hitEditsOf(passes, config, edits));
}

std::vector<GridNote> uniqueNotes(const std::vector<GridNote>& notes) {
    std::set<NoteIdentifier> seen;
    std::vector<GridNote> kept;
    kept.reserve(notes.size());
    for (const auto& note : notes) {
        if (seen.insert(note.identifier()).second) kept.push_back(note);
    }
    return kept;
}

std::optional<double> deriveTempoBPM(const TranscriptionPass& pass, const InterpretationConfig& config) {
    const auto taps = sortedTaps(pass);
    if (taps.size() < 2) return std::nullopt;
    double sum = 0.0;
    for (std::size_t i = 1; i < taps.size(); ++i) sum += taps[i] - taps[i - 1];
    const double meanGap = sum / static_cast<double>(taps.size() - 1);
    if (!(meanGap > 0.0)) return std::nullopt;
    const double bpm = 60.0 / (meanGap / (1.0 / notesPerBeat(config.tapSubdivision)));
    // Gaps from a hand-edited file can overflow or vanish; such a tempo means nothing.
    if (!std::isfinite(bpm) || !(bpm > 0.0)) return std::nullopt;
    return bpm;
}

PlaybackLoop playbackLoop(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                          const EditState& edits, double bpm) {
    return playbackLoop(passes, config, hitEditsOf(passes, config, edits), bpm);
}

PlaybackLoop playbackLoop(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                          const HitEdits& edits, double bpm) {
    const std::int64_t total = totalGridSteps(passes, config);
    if (total <= 0) return {};
    if (!(bpm > 0.0)) return {};
    const double stepSeconds = (60.0 / bpm) / notesPerBeat(config.quantizeResolution);
    PlaybackLoop loop;
    loop.events = timedEvents(gridNotes(passes, config, edits), stepSeconds, config.swing);
    std::stable_sort(loop.events.begin(), loop.events.end(),
                     [](const PlaybackEvent& a, const PlaybackEvent& b) { return a.time < b.time; });
    loop.loopDuration = stepSeconds * static_cast<double>(total);
    return loop;
}

std::vector<PlaybackEvent> timedEvents(const std::vector<GridNote>& notes, double stepSeconds, double swing) {
    double amount = 0.0;
    if (swing >= 1.0) {
        amount = 1.0;
    } else if (swing > 0.0) {
        amount = swing;
    }
    std::vector<PlaybackEvent> events;
    events.reserve(notes.size());
    for (const auto& note : notes) {
        double time = static_cast<double>(note.gridPosition) * stepSeconds;
        if (amount > 0.0 && note.gridPosition % 2 == 1) time = time + (amount * stepSeconds) * 0.3333333333333333;
        events.push_back({time, note.voice});
    }
    return events;
}

}  // namespace ostinel
