#include "transcription/Interpretation.h"

#include "platform/CheckedConversion.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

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

std::int64_t totalGridSteps(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config) {
    const auto reference = referenceTaps(passes);
    if (reference.size() < 2) return 0;
    return stepsPerTap(config) * static_cast<std::int64_t>(reference.size() - 1);
}

std::vector<GridNote> gridNotes(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                const EditState& edits) {
    const auto reference = referenceTaps(passes);
    if (reference.size() < 2) return {};
    const std::int64_t steps = stepsPerTap(config);
    const auto intervals = static_cast<std::int64_t>(reference.size() - 1);
    const std::int64_t total = steps * intervals;

    std::vector<GridNote> notes;
    for (const auto& pass : passes) {
        std::vector<double> own = sortedTaps(pass);
        const std::vector<double>& taps = own.size() >= 2 ? own : reference;
        const auto lastInterval = static_cast<std::int64_t>(taps.size() - 2);
        for (const auto& event : pass.instrumentEvents) {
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
            const std::int64_t step = interval * steps + *offset;
            if (step < 0 || step >= total) continue;
            notes.push_back({event.voice, step, t});
        }
    }

    notes = uniqueNotes(notes);
    std::erase_if(notes, [&](const GridNote& n) { return edits.deletedNotes.contains(n.identifier()); });
    for (auto& note : notes) note = applyEdits(note, edits);
    notes = uniqueNotes(notes);
    std::stable_sort(notes.begin(), notes.end(),
                     [](const GridNote& a, const GridNote& b) { return a.gridPosition < b.gridPosition; });
    return notes;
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

GridNote applyEdits(const GridNote& note, const EditState& edits) {
    const NoteIdentifier key = note.identifier();
    GridNote edited = note;
    if (const auto it = edits.nudges.find(key); it != edits.nudges.end()) edited.gridPosition = it->second;
    if (const auto it = edits.voiceNudges.find(key); it != edits.voiceNudges.end()) edited.voice = it->second;
    return edited;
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
