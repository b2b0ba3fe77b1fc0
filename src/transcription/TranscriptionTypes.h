#pragma once
// The value types of the drum-transcription tool: voices, note values, passes, interpretation
// settings, note identities and their edits, rendering directives and timed playback hits.
//
// Plain values without Qt, copied freely between the engine, the pattern store, the pattern
// player and the views; safe on any thread as values. Their JSON forms live in PatternJson.h.

#include "transcription/Uuid.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostinel {

/// Dates are seconds since 1 January 2001 00:00:00 UTC, the form patterns.json stores.
double secondsSinceReferenceDateNow();

// ---- DrumVoice ---------------------------------------------------------------------------

enum class DrumVoice { kick, snare, closedHiHat, openHiHat, ride, crash, highTom, midTom, floorTom };

inline constexpr std::array<DrumVoice, 9> allDrumVoices{
    DrumVoice::kick,   DrumVoice::snare, DrumVoice::closedHiHat, DrumVoice::openHiHat, DrumVoice::ride,
    DrumVoice::crash,  DrumVoice::highTom, DrumVoice::midTom,    DrumVoice::floorTom,
};

/// The step grid's rows from top to bottom; the voice-change keys step through this order.
inline constexpr std::array<DrumVoice, 9> drumVoiceGridRowOrder{
    DrumVoice::crash,   DrumVoice::ride,   DrumVoice::openHiHat, DrumVoice::closedHiHat, DrumVoice::highTom,
    DrumVoice::midTom,  DrumVoice::snare,  DrumVoice::floorTom,  DrumVoice::kick,
};

std::string_view rawValue(DrumVoice voice);
/// Case-sensitive; an unknown string gives nothing.
std::optional<DrumVoice> drumVoiceFromRawValue(std::string_view raw);

// ---- NoteValue ---------------------------------------------------------------------------

enum class NoteValue { whole, half, quarter, eighth, sixteenth, tripletQuarter, tripletEighth, tripletSixteenth };

inline constexpr std::array<NoteValue, 8> allNoteValues{
    NoteValue::whole,          NoteValue::half,          NoteValue::quarter,         NoteValue::eighth,
    NoteValue::sixteenth,      NoteValue::tripletQuarter, NoteValue::tripletEighth, NoteValue::tripletSixteenth,
};

std::string_view rawValue(NoteValue value);
std::optional<NoteValue> noteValueFromRawValue(std::string_view raw);

/// How many such notes fit in one quarter-note beat. Every step count, step length and tap
/// tempo goes through this table and nothing else. A triplet quarter counts 1.5 per beat (three
/// in the time of two quarters), which keeps it consistent with the other entries: six steps in
/// a 4/4 bar, and a tap tempo that agrees with the pulse the user tapped.
double notesPerBeat(NoteValue value);

// ---- RecordingMode -----------------------------------------------------------------------

enum class RecordingMode { add, replace };

inline constexpr std::array<RecordingMode, 2> allRecordingModes{RecordingMode::add, RecordingMode::replace};

/// "Add" and "Replace": the labels the views show.
std::string_view rawValue(RecordingMode mode);
std::optional<RecordingMode> recordingModeFromRawValue(std::string_view raw);

// ---- Records -----------------------------------------------------------------------------

struct TimeSignature {
    std::int64_t beatsPerBar = 4;
    std::int64_t beatValue = 4;  ///< a denominator: 4 is a quarter, 8 an eighth

    friend bool operator==(const TimeSignature&, const TimeSignature&) = default;
    friend auto operator<=>(const TimeSignature&, const TimeSignature&) = default;
};

struct InterpretationConfig {
    NoteValue tapSubdivision = NoteValue::quarter;
    NoteValue quantizeResolution = NoteValue::sixteenth;
    NoteValue maxGranularity = NoteValue::sixteenth;  ///< stored and offered; no step reads it
    TimeSignature timeSignature;
    double swing = 0.0;

    friend bool operator==(const InterpretationConfig&, const InterpretationConfig&) = default;
};

/// One press of a drum key during a pass, on the tap clock.
struct InstrumentEvent {
    double timestamp = 0.0;
    DrumVoice voice = DrumVoice::kick;

    friend bool operator==(const InstrumentEvent&, const InstrumentEvent&) = default;
};

/// The pulse taps and drum-key presses between one start and one finish of recording.
struct TranscriptionPass {
    Uuid id;
    double recordedAt = 0.0;  ///< seconds since the reference date
    std::vector<double> tapEvents;
    std::vector<InstrumentEvent> instrumentEvents;

    friend bool operator==(const TranscriptionPass&, const TranscriptionPass&) = default;
};

/// A drum key; `key` is one user-perceived character in UTF-8, already lower-cased.
struct KeyAssignment {
    std::string key;
    DrumVoice voice = DrumVoice::kick;

    friend bool operator==(const KeyAssignment&, const KeyAssignment&) = default;
};

/// z x c v b n for kick, snare, closed and open hi-hat, ride, crash; a s d for the three toms.
std::vector<KeyAssignment> defaultKeyAssignments();

/// A voice and a grid step. As an edit key it names a note as interpretation placed it; as the
/// selection it names a cell as displayed.
struct NoteIdentifier {
    DrumVoice voice = DrumVoice::kick;
    std::int64_t gridPosition = 0;

    friend bool operator==(const NoteIdentifier&, const NoteIdentifier&) = default;
    friend auto operator<=>(const NoteIdentifier&, const NoteIdentifier&) = default;
};

struct GridNote {
    DrumVoice voice = DrumVoice::kick;
    std::int64_t gridPosition = 0;
    double rawTimestamp = 0.0;

    /// The voice's raw value, "_" and the decimal step, e.g. "kick_12".
    std::string id() const;
    NoteIdentifier identifier() const { return {voice, gridPosition}; }

    friend bool operator==(const GridNote&, const GridNote&) = default;
};

/// One recorded drum-key press: the pass it was recorded in and its place among that pass's
/// presses. Edits belong to presses, so a note keeps its edits at every grid.
struct HitIdentifier {
    Uuid pass;
    std::int64_t index = 0;

    friend bool operator==(const HitIdentifier&, const HitIdentifier&) = default;
    friend auto operator<=>(const HitIdentifier&, const HitIdentifier&) = default;
};

/// A step counted on a grid of `stepsPerTap` steps per tap interval, so that it can be found
/// again on a grid of another size.
struct GridPlace {
    std::int64_t step = 0;
    std::int64_t stepsPerTap = 1;

    friend bool operator==(const GridPlace&, const GridPlace&) = default;
};

/// The user's note edits as made on the presses that form each note: deleted presses, presses
/// moved to another step and presses moved to another voice.
struct HitEdits {
    std::set<HitIdentifier> deleted;
    std::map<HitIdentifier, GridPlace> moves;
    std::map<HitIdentifier, DrumVoice> voices;

    bool empty() const { return deleted.empty() && moves.empty() && voices.empty(); }
    friend bool operator==(const HitEdits&, const HitEdits&) = default;
};

/// The user's note edits as a pattern stores them. The three collections are keyed by the notes'
/// unedited identifiers on the grid that the pattern's own settings name (ordered containers, so
/// "the first matching entry" is the lowest (voice, step) and every run agrees). `hits` holds the
/// same edits on the presses themselves, which hold at every grid; a pattern written before
/// presses carried them has none, and its collections are read on its own grid.
struct EditState {
    std::set<NoteIdentifier> deletedNotes;
    std::map<NoteIdentifier, std::int64_t> nudges;
    std::map<NoteIdentifier, DrumVoice> voiceNudges;
    std::optional<HitEdits> hits;

    friend bool operator==(const EditState&, const EditState&) = default;
};

struct QuantizeChange {
    NoteValue noteValue = NoteValue::sixteenth;
    friend bool operator==(const QuantizeChange&, const QuantizeChange&) = default;
};

struct TimeSignatureChange {
    TimeSignature timeSignature;
    friend bool operator==(const TimeSignatureChange&, const TimeSignatureChange&) = default;
};

using DirectiveType = std::variant<QuantizeChange, TimeSignatureChange>;

struct RenderingDirective {
    Uuid id;
    std::int64_t gridPosition = 0;
    DirectiveType type;

    friend bool operator==(const RenderingDirective&, const RenderingDirective&) = default;
};

/// One hit of the rendered loop: seconds from the loop's start, swing applied.
struct PlaybackEvent {
    double time = 0.0;
    DrumVoice voice = DrumVoice::kick;

    friend bool operator==(const PlaybackEvent&, const PlaybackEvent&) = default;
};

}  // namespace ostinel
