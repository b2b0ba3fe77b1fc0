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

/// Quarter-note beats in one bar of `signature`; nothing for a signature that is not one (a beat
/// value or bar of 0 or less, from a hand-edited file).
std::optional<double> barQuarters(const TimeSignature& signature) {
    if (!(signature.beatValue > 0 && signature.beatsPerBar > 0)) return std::nullopt;
    return (4.0 / static_cast<double>(signature.beatValue)) * static_cast<double>(signature.beatsPerBar);
}

/// Grid steps in one grid step's length of quarter-note beats, inverted: the steps of one
/// quarter-note beat as the grid counts them. A tap holds `stepsPerTap` steps, so a step is the
/// tap's note divided by them; that is the resolution note only when the resolution divides the
/// tap into whole steps (a coarser resolution still gives one step per tap).
double stepsPerQuarter(const InterpretationConfig& config) {
    return notesPerBeat(config.tapSubdivision) * static_cast<double>(stepsPerTap(config));
}

/// How many steps `quarters` quarter-note beats span on the grid, when that is a whole number of
/// at least one; 0 when they end between two steps; nothing when it does not fit an integer.
std::optional<std::int64_t> wholeSteps(double quarters, const InterpretationConfig& config) {
    const double steps = quarters * stepsPerQuarter(config);
    const auto whole = checkedInteger<std::int64_t>(std::round(steps));
    if (!whole) return std::nullopt;
    // The note values are small binary fractions; only a signature like 4/3 leaves a remainder
    // of rounding, far below a step.
    if (*whole < 1 || std::abs(steps - static_cast<double>(*whole)) > 1e-9 * std::max(1.0, steps)) return 0;
    return whole;
}

/// The signature itself, or 4/4 for one the grid cannot count.
TimeSignature usableSignature(const InterpretationConfig& config) {
    const auto quarters = barQuarters(config.timeSignature);
    if (quarters && wholeSteps(*quarters, config)) return config.timeSignature;
    return TimeSignature{};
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
    return wholeSteps(*barQuarters(usableSignature(config)), config).value_or(0);
}

BeatLayout beatLayout(const InterpretationConfig& config) {
    const TimeSignature signature = usableSignature(config);
    // Whole steps only: a beat between two steps has no line to fall on.
    const auto steps = [&](std::int64_t notes) -> std::int64_t {
        return wholeSteps((4.0 / static_cast<double>(signature.beatValue)) * static_cast<double>(notes), config)
            .value_or(0);
    };
    const bool compound = signature.beatValue >= 8 && signature.beatsPerBar > 3 && signature.beatsPerBar % 3 == 0;
    if (!compound) return {steps(1), 0};
    return {steps(3), steps(1)};
}

QuantizeFit quantizeFit(const InterpretationConfig& config, NoteValue resolution) {
    const double ratio = notesPerBeat(resolution) / notesPerBeat(config.tapSubdivision);
    if (ratio < 1.0) return QuantizeFit::longerThanTap;
    if (std::abs(ratio - std::round(ratio)) > 1e-9) return QuantizeFit::splitsTap;
    InterpretationConfig candidate = config;
    candidate.quantizeResolution = resolution;
    if (stepsPerBar(candidate) < 1) return QuantizeFit::splitsBar;
    return QuantizeFit::fits;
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
    // A step lasts what the grid counts it as, which is the resolution note when it divides the tap.
    const double stepSeconds = (60.0 / bpm) / stepsPerQuarter(config);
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
