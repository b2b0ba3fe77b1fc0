#pragma once
// The JSON form of patterns and of the transcription types nested in them ("patterns.json").
//
// Writing: compact, keys in field order, every key written except absent optional fields (left
// out, never null), UUIDs in upper case, dates as seconds since 1 January 2001, "/" escaped as
// "\/", whole numbers as plain integers and other numbers in their shortest round-trip form (the
// same writer as library.json). A number that is not finite is refused before anything is written.
// Reading: strict types (an integer field takes only a whole number), unknown keys ignored, a
// missing or null optional key means absent; any fault makes the whole input unreadable.
//
// Pure functions without Qt; safe on any thread. Failures throw PatternJsonError.

#include "transcription/Pattern.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostinel {

using OrderedJson = nlohmann::ordered_json;

/// A value that cannot be read or written: where (a path such as "[0].tags[1].timestamp") and
/// what. `what()` joins the two.
class PatternJsonError : public std::runtime_error {
public:
    PatternJsonError(std::string path, std::string description);
    const std::string& path() const { return path_; }
    const std::string& description() const { return description_; }

private:
    std::string path_;
    std::string description_;
};

OrderedJson toJson(const TimeSignature& value);
OrderedJson toJson(const InterpretationConfig& value);
OrderedJson toJson(const InstrumentEvent& value);
OrderedJson toJson(const TranscriptionPass& value);
OrderedJson toJson(const NoteIdentifier& value);
OrderedJson toJson(const DirectiveType& value);
OrderedJson toJson(const RenderingDirective& value);
OrderedJson toJson(const HitIdentifier& value);
OrderedJson toJson(const HitEdits& value);
OrderedJson toJson(const EditState& value);
OrderedJson toJson(const PatternTag& value);
OrderedJson toJson(const Pattern& value);

/// Reads one value of a persisted type; defined for TimeSignature, InterpretationConfig,
/// InstrumentEvent, TranscriptionPass, NoteIdentifier, DirectiveType, RenderingDirective,
/// HitEdits, EditState, PatternTag and Pattern.
template <class T>
T fromJson(const OrderedJson& json);

/// The whole file: one array of patterns. Throws PatternJsonError for a non-finite number or
/// text that is not UTF-8.
std::string encodePatternsFile(const std::vector<Pattern>& patterns);

/// Throws PatternJsonError when the bytes are not JSON, not an array, or any pattern in it is
/// malformed: no pattern is read from a file that holds one bad pattern.
std::vector<Pattern> decodePatternsFile(std::string_view bytes);

}  // namespace ostinel
