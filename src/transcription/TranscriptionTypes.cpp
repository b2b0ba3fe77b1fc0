/*
 * Converts the transcription enums to and from their stored string forms, gives each note value's
 * count per quarter-note beat, supplies the default drum keys and reads the clock in
 * reference-date seconds. Each name table is indexed by the enumerator's integer value, so its
 * order must match the enum's declaration and the matching `all…` array. A reverse lookup scans
 * the table and returns the enumerator at the matching index.
 */
#include "transcription/TranscriptionTypes.h"

#include <chrono>

namespace ostinel {

namespace {

// Seconds from the Unix epoch to 1 January 2001 00:00:00 UTC.
constexpr double referenceDateUnixSeconds = 978307200.0;

constexpr std::array<std::string_view, 9> drumVoiceNames{
    "kick", "snare", "closedHiHat", "openHiHat", "ride", "crash", "highTom", "midTom", "floorTom",
};

constexpr std::array<std::string_view, 8> noteValueNames{
    "whole", "half", "quarter", "eighth", "sixteenth", "tripletQuarter", "tripletEighth", "tripletSixteenth",
};

// Indexed like noteValueNames: a triplet quarter is 1.5, three of them in two beats, so a 4/4 bar
// holds 4 × 1.5 = 6 steps.
constexpr std::array<double, 8> notesPerBeatTable{0.25, 0.5, 1.0, 2.0, 4.0, 1.5, 3.0, 6.0};

}  // namespace

double secondsSinceReferenceDateNow() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock at Unix second 978307260 gives 60.0, one minute after the reference date.
    return std::chrono::duration<double>(sinceEpoch).count() - referenceDateUnixSeconds;
}

std::string_view rawValue(DrumVoice voice) { return drumVoiceNames[static_cast<std::size_t>(voice)]; }

std::optional<DrumVoice> drumVoiceFromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < drumVoiceNames.size(); ++i) {
        // An exact, case-sensitive match: "snare" is found at index 1 and gives allDrumVoices[1],
        // DrumVoice::snare; "Snare" gives nothing.
        if (drumVoiceNames[i] == raw) return allDrumVoices[i];
    }
    return std::nullopt;
}

std::string_view rawValue(NoteValue value) { return noteValueNames[static_cast<std::size_t>(value)]; }

std::optional<NoteValue> noteValueFromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < noteValueNames.size(); ++i) {
        if (noteValueNames[i] == raw) return allNoteValues[i];
    }
    return std::nullopt;
}

double notesPerBeat(NoteValue value) { return notesPerBeatTable[static_cast<std::size_t>(value)]; }

std::string_view rawValue(RecordingMode mode) { return mode == RecordingMode::add ? "Add" : "Replace"; }

std::optional<RecordingMode> recordingModeFromRawValue(std::string_view raw) {
    if (raw == "Add") return RecordingMode::add;
    if (raw == "Replace") return RecordingMode::replace;
    return std::nullopt;
}

std::vector<KeyAssignment> defaultKeyAssignments() {
    return {
        {"z", DrumVoice::kick},      {"x", DrumVoice::snare},   {"c", DrumVoice::closedHiHat},
        {"v", DrumVoice::openHiHat}, {"b", DrumVoice::ride},    {"n", DrumVoice::crash},
        {"a", DrumVoice::highTom},   {"s", DrumVoice::midTom},  {"d", DrumVoice::floorTom},
    };
}

// A kick at step 12 gives "kick_12"; std::to_string keeps a minus sign, so step -3 gives
// "kick_-3".
std::string GridNote::id() const { return std::string(rawValue(voice)) + "_" + std::to_string(gridPosition); }

}  // namespace ostinel
