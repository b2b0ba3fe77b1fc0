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

/// Grid steps in one bar of the configured time signature, truncated. The grid needs a positive
/// bar length: a signature that is not one (a beat value or bar of 0 or less, a number that does
/// not fit, from a hand-edited file) counts as 4/4, and the result is at least 1.
std::int64_t stepsPerBar(const InterpretationConfig& config);

/// T, the number of grid steps: stepsPerTap × (reference taps − 1), or 0 without a reference.
std::int64_t totalGridSteps(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config);

/// The grid's notes after edits, sorted by step (stable: pass order, then press order).
std::vector<GridNote> gridNotes(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                const EditState& edits);

/// Keeps the first note of each identity (voice and step), in order.
std::vector<GridNote> uniqueNotes(const std::vector<GridNote>& notes);

/// The note moved to its nudged step and voice, if it has any.
GridNote applyEdits(const GridNote& note, const EditState& edits);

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
                          const EditState& edits, double bpm);

/// The notes at `stepSeconds` per step; odd steps are played late by up to a third of a step.
/// Swing at or above 1 counts as 1; at or below 0, or not a number, as none.
std::vector<PlaybackEvent> timedEvents(const std::vector<GridNote>& notes, double stepSeconds, double swing);

}  // namespace ostinel
