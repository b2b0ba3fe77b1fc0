#pragma once
// A saved transcription: the passes, settings, directives and note edits that rebuild one drum
// pattern's grid, tied to a song, with a name, a creation date and tags on the song's timeline.
//
// Plain values without Qt. Built and changed only by PatternStore; loaded back into a
// TranscriptionEngine. Their file form ("patterns.json") is PatternJson.h's.

#include "transcription/TranscriptionTypes.h"
#include "transcription/Uuid.h"

#include <optional>
#include <string>
#include <vector>

namespace ostinel {

/// A point (no end) or a span of the song's timeline, in song seconds, shown as a marker.
struct PatternTag {
    Uuid id;
    double timestamp = 0.0;
    std::optional<double> endTimestamp;
    std::optional<std::string> label;  ///< absent: the marker shows the pattern's name

    /// Doubles compare numerically, so a NaN equals nothing.
    friend bool operator==(const PatternTag&, const PatternTag&) = default;
};

struct Pattern {
    Uuid id;
    Uuid songID;
    std::string name;        ///< UTF-8, as the user typed it
    double createdAt = 0.0;  ///< seconds since the reference date
    std::vector<TranscriptionPass> passes;
    InterpretationConfig interpretationConfig;
    std::vector<RenderingDirective> renderingDirectives;
    EditState editState;
    std::vector<PatternTag> tags;  ///< ascending timestamp, stable

    friend bool operator==(const Pattern&, const Pattern&) = default;
};

}  // namespace ostinel
