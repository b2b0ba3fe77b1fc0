#pragma once
// Turns recorded passes into the notes of the step grid, and the grid into one loop of timed
// hits.
//
// The taps of the reference pass (the first pass with at least two taps) divide time into tap
// intervals; each interval holds `stepsPerTap` grid steps, and every drum-key press lands on
// the nearest step of the interval it falls in, measured against the taps of its own pass.
// The user's edits are applied on top. Nothing is cached: every call recomputes from the
// passes, the settings and the edits (tens to hundreds of events).
//
// Pure functions without Qt or shared state; safe on any thread. No function here throws, and
// no value from a file or the user reaches an integer conversion unchecked.

#include "transcription/TranscriptionTypes.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ostinel {

/// Taps a pass needs to serve as the reference, and that a first pass needs to be kept.
inline constexpr std::size_t minimumTapCountForPattern = 2;

/// The sorted taps of the first pass with at least `minimumTapCountForPattern` taps, or none.
std::vector<double> referenceTaps(const std::vector<TranscriptionPass>& passes);

/// Grid steps in one tap interval (at least 1): the tap note divided into resolution notes,
/// rounded half away from zero.
std::int64_t stepsPerTap(const InterpretationConfig& config);

/// Grid steps in one bar of the configured time signature. A step is one tap divided into
/// `stepsPerTap` steps: the resolution note when it divides the tap, the tap itself when the
/// resolution is longer. 0 when a bar does not end on a step (a 3/4 bar of half-note steps): the
/// grid then has no bar line but its start. A signature that is not one (a beat value or bar of
/// 0 or less, a number that does not fit, from a hand-edited file) counts as 4/4.
std::int64_t stepsPerBar(const InterpretationConfig& config);

/// Where the beats of the configured time signature fall, in grid steps from the bar line: a
/// beat is one note of the signature's beat value, except in compound metres (6/8, 9/8, 12/8 and
/// the like), whose beats are dotted groups of three, each of their notes a lighter sub-beat. A
/// length that is not a whole number of steps (a dotted quarter at quarter resolution) is 0: no
/// such lines. Steps are counted as `stepsPerBar` counts them, with the same signature.
struct BeatLayout {
    std::int64_t stepsPerBeat = 0;
    std::int64_t stepsPerSubBeat = 0;  ///< 0 outside compound metres
};
BeatLayout beatLayout(const InterpretationConfig& config);

/// Whether a resolution can be the grid's step with the configured tap and time signature: its
/// notes must divide one tap into whole steps, and a bar must end on a step.
enum class QuantizeFit {
    fits,
    longerThanTap,  ///< a step is never longer than a tap: the steps would be taps
    splitsTap,      ///< not a whole number per tap (triplet quarters on quarter taps)
    splitsBar,      ///< a bar would end inside a step (half notes in 3/4)
};
QuantizeFit quantizeFit(const InterpretationConfig& config, NoteValue resolution);

/// T, the number of grid steps: stepsPerTap × (reference taps − 1), or 0 without a reference.
std::int64_t totalGridSteps(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config);

/// A press that has a tap interval to fall in, before edits: its unedited voice and step (the
/// step may be T, the end of the grid, where the press shows only when it was moved).
struct PlacedHit {
    HitIdentifier id;
    DrumVoice voice = DrumVoice::kick;
    std::int64_t step = 0;
    double timestamp = 0.0;
};

/// Every press of every pass that falls in a tap interval, in pass order, then press order; an
/// empty list without a reference.
std::vector<PlacedHit> placedHits(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config);

/// A note of the current grid after edits: the presses that interpretation places on one cell
/// (voice and step), where the note is displayed and whether it was deleted. A note takes the
/// edits of its first press that carries any, so an edit made on one note of a finer grid moves,
/// re-voices or deletes the note it merges into on a coarser one. A deleted note keeps the place
/// where it was displayed, and an edit there brings it back.
struct DisplayedNote {
    std::vector<HitIdentifier> hits;
    NoteIdentifier unedited;
    double timestamp = 0.0;  ///< of its first press
    DrumVoice voice = DrumVoice::kick;
    std::int64_t step = 0;
    bool deleted = false;
    bool moved = false;     ///< its step comes from a move
    bool revoiced = false;  ///< its voice comes from a voice change
};

/// Every note in the order of its first press (pass order, then press order).
std::vector<DisplayedNote> displayedNotes(const std::vector<TranscriptionPass>& passes,
                                          const InterpretationConfig& config, const HitEdits& edits);

/// The step of `place` on a grid of `stepsPerTap` steps per tap, rounded half away from zero;
/// nothing when it does not fit.
std::optional<std::int64_t> stepOnGrid(const GridPlace& place, std::int64_t stepsPerTap);

/// The presses' edits that a stored edit state stands for: its own, or, for a pattern written
/// before presses carried them, the three collections read on the grid that `config` names.
HitEdits hitEditsOf(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                    const EditState& edits);

/// The edit state a pattern stores: the presses' edits, and the three collections keyed on the
/// grid that `config` names, as readers without the presses' edits take them.
EditState editStateOf(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                      const HitEdits& edits);

/// The grid's notes after edits, sorted by step (stable: pass order, then press order). Where
/// an edit moves a note onto another one, the note whose first press comes first stays.
std::vector<GridNote> gridNotes(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                const HitEdits& edits);
std::vector<GridNote> gridNotes(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                const EditState& edits);

/// Keeps the first note of each identity (voice and step), in order.
std::vector<GridNote> uniqueNotes(const std::vector<GridNote>& notes);

/// The tempo in quarter-note beats per minute of a pass whose tap gap is one tap-subdivision
/// note; nothing with fewer than two taps, equal taps, or no finite positive result.
std::optional<double> deriveTempoBPM(const TranscriptionPass& pass, const InterpretationConfig& config);

struct PlaybackLoop {
    std::vector<PlaybackEvent> events;  ///< sorted by time, stable
    double loopDuration = 0.0;          ///< seconds; 0 means nothing to play
};

/// One loop of the grid at `bpm` quarter-note beats per minute, swing applied. Empty, with a
/// duration of 0, without a reference or for a tempo that is not greater than 0.
PlaybackLoop playbackLoop(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                          const HitEdits& edits, double bpm);
PlaybackLoop playbackLoop(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                          const EditState& edits, double bpm);

/// The notes at `stepSeconds` per step; odd steps are played late by up to a third of a step.
/// Swing at or above 1 counts as 1; at or below 0, or not a number, as none.
std::vector<PlaybackEvent> timedEvents(const std::vector<GridNote>& notes, double stepSeconds, double swing);

}  // namespace ostinel
