#include "transcription/PatternJson.h"

#include "platform/CheckedConversion.h"
#include "platform/StrictJson.h"

#include <cmath>
#include <limits>

namespace ostinel {

namespace {

// ---- reading ---------------------------------------------------------------------------

std::string keyPath(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string indexPath(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

[[noreturn]] void fail(const std::string& path, std::string description) {
    throw PatternJsonError(path, std::move(description));
}

const OrderedJson& requireObject(const OrderedJson& json, const std::string& path) {
    if (!json.is_object()) fail(path, "Expected an object");
    return json;
}

/// The value under `key`, or nullptr when the key is missing or holds null.
const OrderedJson* optionalMember(const OrderedJson& object, std::string_view key) {
    const auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const OrderedJson& requiredMember(const OrderedJson& object, std::string_view key, const std::string& path) {
    const auto it = object.find(std::string(key));
    if (it == object.end()) fail(path, "Missing key \"" + std::string(key) + "\"");
    return *it;
}

double readDouble(const OrderedJson& json, const std::string& path) {
    if (!json.is_number()) fail(path, "Expected a number");
    return json.get<double>();
}

std::int64_t readInteger(const OrderedJson& json, const std::string& path) {
    if (json.is_number_integer() && !json.is_number_unsigned()) return json.get<std::int64_t>();
    if (json.is_number_unsigned()) {
        const auto value = json.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(path, "Number does not fit a 64-bit integer");
        }
        return static_cast<std::int64_t>(value);
    }
    if (json.is_number_float()) {
        const double value = json.get<double>();
        const auto converted = checkedInteger<std::int64_t>(value);
        if (!converted || static_cast<double>(*converted) != value) fail(path, "Expected a whole number");
        return *converted;
    }
    fail(path, "Expected a whole number");
}

std::string readString(const OrderedJson& json, const std::string& path) {
    if (!json.is_string()) fail(path, "Expected a string");
    return json.get<std::string>();
}

const OrderedJson& readArray(const OrderedJson& json, const std::string& path) {
    if (!json.is_array()) fail(path, "Expected an array");
    return json;
}

Uuid readUuid(const OrderedJson& json, const std::string& path) {
    const std::string text = readString(json, path);
    const auto id = Uuid::fromString(text);
    if (!id) fail(path, "Invalid UUID string: " + text);
    return *id;
}

DrumVoice readVoice(const OrderedJson& json, const std::string& path) {
    const std::string text = readString(json, path);
    const auto voice = drumVoiceFromRawValue(text);
    if (!voice) fail(path, "Cannot initialize DrumVoice from invalid String value " + text);
    return *voice;
}

NoteValue readNoteValue(const OrderedJson& json, const std::string& path) {
    const std::string text = readString(json, path);
    const auto value = noteValueFromRawValue(text);
    if (!value) fail(path, "Cannot initialize NoteValue from invalid String value " + text);
    return *value;
}

template <class T>
using Reader = T (*)(const OrderedJson&, const std::string&);

template <class T>
std::vector<T> readList(const OrderedJson& json, const std::string& path, Reader<T> read) {
    const auto& array = readArray(json, path);
    std::vector<T> list;
    list.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) list.push_back(read(array[i], indexPath(path, i)));
    return list;
}

template <class T>
T readField(const OrderedJson& object, std::string_view key, const std::string& path, Reader<T> read) {
    return read(requiredMember(object, key, path), keyPath(path, key));
}

TimeSignature readTimeSignature(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    return {readField<std::int64_t>(o, "beatsPerBar", path, readInteger),
            readField<std::int64_t>(o, "beatValue", path, readInteger)};
}

InterpretationConfig readConfig(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    InterpretationConfig config;
    config.tapSubdivision = readField<NoteValue>(o, "tapSubdivision", path, readNoteValue);
    config.quantizeResolution = readField<NoteValue>(o, "quantizeResolution", path, readNoteValue);
    config.maxGranularity = readField<NoteValue>(o, "maxGranularity", path, readNoteValue);
    config.timeSignature = readField<TimeSignature>(o, "timeSignature", path, readTimeSignature);
    if (const auto* swing = optionalMember(o, "swing")) config.swing = readDouble(*swing, keyPath(path, "swing"));
    return config;
}

InstrumentEvent readInstrumentEvent(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    return {readField<double>(o, "timestamp", path, readDouble), readField<DrumVoice>(o, "voice", path, readVoice)};
}

TranscriptionPass readPass(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    TranscriptionPass pass;
    pass.id = readField<Uuid>(o, "id", path, readUuid);
    pass.recordedAt = readField<double>(o, "recordedAt", path, readDouble);
    pass.tapEvents = readList<double>(requiredMember(o, "tapEvents", path), keyPath(path, "tapEvents"), readDouble);
    pass.instrumentEvents = readList<InstrumentEvent>(requiredMember(o, "instrumentEvents", path),
                                                      keyPath(path, "instrumentEvents"), readInstrumentEvent);
    return pass;
}

NoteIdentifier readNoteIdentifier(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    return {readField<DrumVoice>(o, "voice", path, readVoice),
            readField<std::int64_t>(o, "gridPosition", path, readInteger)};
}

DirectiveType readDirectiveType(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    const std::string type = readField<std::string>(o, "type", path, readString);
    if (type == "quantizeChange") return QuantizeChange{readField<NoteValue>(o, "noteValue", path, readNoteValue)};
    if (type == "timeSignatureChange") {
        return TimeSignatureChange{readField<TimeSignature>(o, "timeSignature", path, readTimeSignature)};
    }
    fail(keyPath(path, "type"), "Unknown DirectiveType: " + type);
}

RenderingDirective readDirective(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    RenderingDirective directive;
    directive.id = readField<Uuid>(o, "id", path, readUuid);
    directive.gridPosition = readField<std::int64_t>(o, "gridPosition", path, readInteger);
    directive.type = readField<DirectiveType>(o, "type", path, readDirectiveType);
    return directive;
}

HitIdentifier readHitIdentifier(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    return {readField<Uuid>(o, "pass", path, readUuid), readField<std::int64_t>(o, "index", path, readInteger)};
}

HitEdits readHitEdits(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    HitEdits edits;
    for (const auto& hit : readList<HitIdentifier>(requiredMember(o, "deleted", path), keyPath(path, "deleted"),
                                                   readHitIdentifier)) {
        edits.deleted.insert(hit);
    }
    const std::string movesPath = keyPath(path, "moves");
    const auto& moves = readArray(requiredMember(o, "moves", path), movesPath);
    for (std::size_t i = 0; i < moves.size(); ++i) {
        const std::string entryPath = indexPath(movesPath, i);
        const auto& entry = requireObject(moves[i], entryPath);
        const auto hit = readField<HitIdentifier>(entry, "hit", entryPath, readHitIdentifier);
        const GridPlace place{readField<std::int64_t>(entry, "step", entryPath, readInteger),
                              readField<std::int64_t>(entry, "stepsPerTap", entryPath, readInteger)};
        if (place.stepsPerTap < 1) fail(keyPath(entryPath, "stepsPerTap"), "Expected at least one step per tap");
        if (!edits.moves.emplace(hit, place).second) fail(entryPath, "Duplicate hit in moves");
    }
    const std::string voicesPath = keyPath(path, "voices");
    const auto& voices = readArray(requiredMember(o, "voices", path), voicesPath);
    for (std::size_t i = 0; i < voices.size(); ++i) {
        const std::string entryPath = indexPath(voicesPath, i);
        const auto& entry = requireObject(voices[i], entryPath);
        const auto hit = readField<HitIdentifier>(entry, "hit", entryPath, readHitIdentifier);
        const auto voice = readField<DrumVoice>(entry, "voice", entryPath, readVoice);
        if (!edits.voices.emplace(hit, voice).second) fail(entryPath, "Duplicate hit in voices");
    }
    return edits;
}

EditState readEditState(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    EditState edits;
    for (const auto& id : readList<NoteIdentifier>(requiredMember(o, "deletedNotes", path),
                                                   keyPath(path, "deletedNotes"), readNoteIdentifier)) {
        edits.deletedNotes.insert(id);  // a note named twice is one member
    }
    const std::string nudgesPath = keyPath(path, "nudges");
    const auto& nudges = readArray(requiredMember(o, "nudges", path), nudgesPath);
    for (std::size_t i = 0; i < nudges.size(); ++i) {
        const std::string entryPath = indexPath(nudgesPath, i);
        const auto& entry = requireObject(nudges[i], entryPath);
        const auto key = readField<NoteIdentifier>(entry, "noteIdentifier", entryPath, readNoteIdentifier);
        const auto position = readField<std::int64_t>(entry, "newPosition", entryPath, readInteger);
        // The writer makes one entry per map key; two entries for one note are a damaged file.
        if (!edits.nudges.emplace(key, position).second) fail(entryPath, "Duplicate note identifier in nudges");
    }
    if (const auto* voiceNudges = optionalMember(o, "voiceNudges")) {
        const std::string voicePath = keyPath(path, "voiceNudges");
        const auto& list = readArray(*voiceNudges, voicePath);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string entryPath = indexPath(voicePath, i);
            const auto& entry = requireObject(list[i], entryPath);
            const auto key = readField<NoteIdentifier>(entry, "noteIdentifier", entryPath, readNoteIdentifier);
            const auto voice = readField<DrumVoice>(entry, "newVoice", entryPath, readVoice);
            if (!edits.voiceNudges.emplace(key, voice).second) {
                fail(entryPath, "Duplicate note identifier in voiceNudges");
            }
        }
    }
    // Missing in files written before the presses carried their edits.
    if (const auto* hits = optionalMember(o, "hitEdits")) edits.hits = readHitEdits(*hits, keyPath(path, "hitEdits"));
    return edits;
}

PatternTag readTag(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    PatternTag tag;
    tag.id = readField<Uuid>(o, "id", path, readUuid);
    tag.timestamp = readField<double>(o, "timestamp", path, readDouble);
    if (const auto* end = optionalMember(o, "endTimestamp")) tag.endTimestamp = readDouble(*end, keyPath(path, "endTimestamp"));
    if (const auto* label = optionalMember(o, "label")) tag.label = readString(*label, keyPath(path, "label"));
    return tag;
}

Pattern readPattern(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    Pattern pattern;
    pattern.id = readField<Uuid>(o, "id", path, readUuid);
    pattern.songID = readField<Uuid>(o, "songID", path, readUuid);
    pattern.name = readField<std::string>(o, "name", path, readString);
    pattern.createdAt = readField<double>(o, "createdAt", path, readDouble);
    pattern.passes = readList<TranscriptionPass>(requiredMember(o, "passes", path), keyPath(path, "passes"), readPass);
    pattern.interpretationConfig = readField<InterpretationConfig>(o, "interpretationConfig", path, readConfig);
    pattern.renderingDirectives = readList<RenderingDirective>(requiredMember(o, "renderingDirectives", path),
                                                               keyPath(path, "renderingDirectives"), readDirective);
    pattern.editState = readField<EditState>(o, "editState", path, readEditState);
    pattern.tags = readList<PatternTag>(requiredMember(o, "tags", path), keyPath(path, "tags"), readTag);
    return pattern;
}

// ---- writing ---------------------------------------------------------------------------

/// Walks an encoded value and refuses numbers JSON cannot hold, naming where they are.
void requireFiniteNumbers(const OrderedJson& json, const std::string& path) {
    if (json.is_number_float()) {
        if (!std::isfinite(json.get<double>())) fail(path, "Cannot write a number that is not finite");
    } else if (json.is_array()) {
        for (std::size_t i = 0; i < json.size(); ++i) requireFiniteNumbers(json[i], indexPath(path, i));
    } else if (json.is_object()) {
        for (const auto& [key, value] : json.items()) requireFiniteNumbers(value, keyPath(path, key));
    }
}

}  // namespace

PatternJsonError::PatternJsonError(std::string path, std::string description)
    : std::runtime_error(path.empty() ? description : description + " (at " + path + ")"),
      path_(std::move(path)),
      description_(std::move(description)) {}

OrderedJson toJson(const TimeSignature& value) {
    OrderedJson json = OrderedJson::object();
    json["beatsPerBar"] = value.beatsPerBar;
    json["beatValue"] = value.beatValue;
    return json;
}

OrderedJson toJson(const InterpretationConfig& value) {
    OrderedJson json = OrderedJson::object();
    json["tapSubdivision"] = rawValue(value.tapSubdivision);
    json["quantizeResolution"] = rawValue(value.quantizeResolution);
    json["maxGranularity"] = rawValue(value.maxGranularity);
    json["timeSignature"] = toJson(value.timeSignature);
    json["swing"] = value.swing;
    return json;
}

OrderedJson toJson(const InstrumentEvent& value) {
    OrderedJson json = OrderedJson::object();
    json["timestamp"] = value.timestamp;
    json["voice"] = rawValue(value.voice);
    return json;
}

OrderedJson toJson(const TranscriptionPass& value) {
    OrderedJson json = OrderedJson::object();
    json["id"] = value.id.toString();
    json["recordedAt"] = value.recordedAt;
    json["tapEvents"] = OrderedJson::array();
    for (double tap : value.tapEvents) json["tapEvents"].push_back(tap);
    json["instrumentEvents"] = OrderedJson::array();
    for (const auto& event : value.instrumentEvents) json["instrumentEvents"].push_back(toJson(event));
    return json;
}

OrderedJson toJson(const NoteIdentifier& value) {
    OrderedJson json = OrderedJson::object();
    json["voice"] = rawValue(value.voice);
    json["gridPosition"] = value.gridPosition;
    return json;
}

OrderedJson toJson(const DirectiveType& value) {
    OrderedJson json = OrderedJson::object();
    if (const auto* quantize = std::get_if<QuantizeChange>(&value)) {
        json["type"] = "quantizeChange";
        json["noteValue"] = rawValue(quantize->noteValue);
    } else {
        json["type"] = "timeSignatureChange";
        json["timeSignature"] = toJson(std::get<TimeSignatureChange>(value).timeSignature);
    }
    return json;
}

OrderedJson toJson(const RenderingDirective& value) {
    OrderedJson json = OrderedJson::object();
    json["id"] = value.id.toString();
    json["gridPosition"] = value.gridPosition;
    json["type"] = toJson(value.type);
    return json;
}

OrderedJson toJson(const HitIdentifier& value) {
    OrderedJson json = OrderedJson::object();
    json["pass"] = value.pass.toString();
    json["index"] = value.index;
    return json;
}

OrderedJson toJson(const HitEdits& value) {
    OrderedJson json = OrderedJson::object();
    json["deleted"] = OrderedJson::array();
    for (const auto& hit : value.deleted) json["deleted"].push_back(toJson(hit));
    json["moves"] = OrderedJson::array();
    for (const auto& [hit, place] : value.moves) {
        OrderedJson entry = OrderedJson::object();
        entry["hit"] = toJson(hit);
        entry["step"] = place.step;
        entry["stepsPerTap"] = place.stepsPerTap;
        json["moves"].push_back(std::move(entry));
    }
    json["voices"] = OrderedJson::array();
    for (const auto& [hit, voice] : value.voices) {
        OrderedJson entry = OrderedJson::object();
        entry["hit"] = toJson(hit);
        entry["voice"] = rawValue(voice);
        json["voices"].push_back(std::move(entry));
    }
    return json;
}

OrderedJson toJson(const EditState& value) {
    OrderedJson json = OrderedJson::object();
    json["deletedNotes"] = OrderedJson::array();
    for (const auto& id : value.deletedNotes) json["deletedNotes"].push_back(toJson(id));
    json["nudges"] = OrderedJson::array();
    for (const auto& [id, position] : value.nudges) {
        OrderedJson entry = OrderedJson::object();
        entry["noteIdentifier"] = toJson(id);
        entry["newPosition"] = position;
        json["nudges"].push_back(std::move(entry));
    }
    json["voiceNudges"] = OrderedJson::array();
    for (const auto& [id, voice] : value.voiceNudges) {
        OrderedJson entry = OrderedJson::object();
        entry["noteIdentifier"] = toJson(id);
        entry["newVoice"] = rawValue(voice);
        json["voiceNudges"].push_back(std::move(entry));
    }
    if (value.hits) json["hitEdits"] = toJson(*value.hits);
    return json;
}

OrderedJson toJson(const PatternTag& value) {
    OrderedJson json = OrderedJson::object();
    json["id"] = value.id.toString();
    json["timestamp"] = value.timestamp;
    if (value.endTimestamp) json["endTimestamp"] = *value.endTimestamp;
    if (value.label) json["label"] = *value.label;
    return json;
}

OrderedJson toJson(const Pattern& value) {
    OrderedJson json = OrderedJson::object();
    json["id"] = value.id.toString();
    json["songID"] = value.songID.toString();
    json["name"] = value.name;
    json["createdAt"] = value.createdAt;
    json["passes"] = OrderedJson::array();
    for (const auto& pass : value.passes) json["passes"].push_back(toJson(pass));
    json["interpretationConfig"] = toJson(value.interpretationConfig);
    json["renderingDirectives"] = OrderedJson::array();
    for (const auto& directive : value.renderingDirectives) json["renderingDirectives"].push_back(toJson(directive));
    json["editState"] = toJson(value.editState);
    json["tags"] = OrderedJson::array();
    for (const auto& tag : value.tags) json["tags"].push_back(toJson(tag));
    return json;
}

template <>
TimeSignature fromJson<TimeSignature>(const OrderedJson& json) { return readTimeSignature(json, ""); }
template <>
InterpretationConfig fromJson<InterpretationConfig>(const OrderedJson& json) { return readConfig(json, ""); }
template <>
InstrumentEvent fromJson<InstrumentEvent>(const OrderedJson& json) { return readInstrumentEvent(json, ""); }
template <>
TranscriptionPass fromJson<TranscriptionPass>(const OrderedJson& json) { return readPass(json, ""); }
template <>
NoteIdentifier fromJson<NoteIdentifier>(const OrderedJson& json) { return readNoteIdentifier(json, ""); }
template <>
DirectiveType fromJson<DirectiveType>(const OrderedJson& json) { return readDirectiveType(json, ""); }
template <>
RenderingDirective fromJson<RenderingDirective>(const OrderedJson& json) { return readDirective(json, ""); }
template <>
HitEdits fromJson<HitEdits>(const OrderedJson& json) { return readHitEdits(json, ""); }
template <>
EditState fromJson<EditState>(const OrderedJson& json) { return readEditState(json, ""); }
template <>
PatternTag fromJson<PatternTag>(const OrderedJson& json) { return readTag(json, ""); }
template <>
Pattern fromJson<Pattern>(const OrderedJson& json) { return readPattern(json, ""); }

std::string encodePatternsFile(const std::vector<Pattern>& patterns) {
    OrderedJson json = OrderedJson::array();
    for (const auto& pattern : patterns) json.push_back(toJson(pattern));
    requireFiniteNumbers(json, "");
    // The library's writer: "/" escaped, whole numbers as plain integers, others shortest.
    try {
        return encodeJsonCompact(json);
    } catch (const JsonEncodeError& error) {
        fail("", std::string("Cannot write the patterns as JSON: ") + error.what());
    }
}

std::vector<Pattern> decodePatternsFile(std::string_view bytes) {
    OrderedJson json;
    try {
        json = parseJsonDocument(bytes);
    } catch (const JsonDecodeError& error) {
        fail("", error.what());
    }
    return readList<Pattern>(json, "", readPattern);
}

}  // namespace ostinel
