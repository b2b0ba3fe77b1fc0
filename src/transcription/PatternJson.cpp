/*
 * Converts patterns to and from the JSON of the patterns file, with one reader and one toJson
 * writer per type. Readers take a value and a path such as "[0].passes[2].id", built by keyPath
 * and indexPath as they descend, and throw PatternJsonError naming that path at the first
 * mismatch, so no partly read value is ever returned. Writers build each object key by key, and
 * maps and sets come out in their key order. encodePatternsFile checks every float for finiteness
 * before encoding, and both file functions rewrap the JSON library's errors as PatternJsonError
 * with an empty path.
 */
#include "transcription/PatternJson.h"

#include "platform/CheckedConversion.h"
#include "platform/StrictJson.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace ostinel {

namespace {

// ---- reading ---------------------------------------------------------------------------

std::string keyPath(const std::string& path, std::string_view key) {
    // Example: an empty path and key "id" give "id"; path "[0]" and key "passes" give
    // "[0].passes".
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string indexPath(const std::string& path, std::size_t index) {
    // Example: path "[0].tags" and index 2 give "[0].tags[2]"; at the top level, index 0 gives
    // "[0]".
    return path + "[" + std::to_string(index) + "]";
}

[[noreturn]] void fail(const std::string& path, std::string description) {
    // Every reader failure goes through here, so the whole read is abandoned at the first error.
    throw PatternJsonError(path, std::move(description));
}

const OrderedJson& requireObject(const OrderedJson& json, const std::string& path) {
    if (!json.is_object()) fail(path, "Expected an object");
    return json;
}

/// The value under `key`, or nullptr when the key is missing or holds null.
const OrderedJson* optionalMember(const OrderedJson& object, std::string_view key) {
    const auto it = object.find(std::string(key));
    // A null value counts as missing here, so an optional field written as null is accepted and
    // left at its default.
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const OrderedJson& requiredMember(const OrderedJson& object, std::string_view key, const std::string& path) {
    const auto it = object.find(std::string(key));
    // Only a missing key fails here; a key holding null passes and then fails in the type reader,
    // e.g. with "Expected a string".
    if (it == object.end()) fail(path, "Missing key \"" + std::string(key) + "\"");
    return *it;
}

double readDouble(const OrderedJson& json, const std::string& path) {
    // Integer values pass too and are converted to double.
    if (!json.is_number()) fail(path, "Expected a number");
    return json.get<double>();
}

std::int64_t readInteger(const OrderedJson& json, const std::string& path) {
    if (json.is_number_integer() && !json.is_number_unsigned()) return json.get<std::int64_t>();
    if (json.is_number_unsigned()) {
        const auto value = json.get<std::uint64_t>();
        // A value held as unsigned may exceed the signed maximum, e.g. 2^63, and is refused rather
        // than wrapped to a negative number.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(path, "Number does not fit a 64-bit integer");
        }
        return static_cast<std::int64_t>(value);
    }
    if (json.is_number_float()) {
        const double value = json.get<double>();
        const auto converted = checkedInteger<std::int64_t>(value);
        // A float counts only when it converts and converts back unchanged: 3.0 gives 3, while 3.5
        // is refused.
        if (!converted || static_cast<double>(*converted) != value) fail(path, "Expected a whole number");
        return *converted;
    }
    // Strings, booleans and other non-numbers end here; fail never returns, so no value is needed
    // after it.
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
    // The raw string is echoed in the message so the rejected value shows in the error.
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
    // Each element gets its own indexed path, so a bad third pass of the first pattern reads
    // "Expected an object (at [0].passes[2])".
    for (std::size_t i = 0; i < array.size(); ++i) list.push_back(read(array[i], indexPath(path, i)));
    return list;
}

template <class T>
T readField(const OrderedJson& object, std::string_view key, const std::string& path, Reader<T> read) {
    // A missing key is reported at the enclosing object's path, a wrong value at the key's own
    // path.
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
    // swing may be absent or null; the config then keeps its default.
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
    // The "type" string picks the variant case, and only that case's other key is read.
    const std::string type = readField<std::string>(o, "type", path, readString);
    if (type == "quantizeChange") return QuantizeChange{readField<NoteValue>(o, "noteValue", path, readNoteValue)};
    if (type == "timeSignatureChange") {
        return TimeSignatureChange{readField<TimeSignature>(o, "timeSignature", path, readTimeSignature)};
    }
    // An unknown type is reported at the path of the "type" key itself.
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

/// Reads a list of entry objects into `map`: the key under `keyName`, the value read from the
/// entry by `readValue`. The writer makes one entry per key, so two for one key are a damaged file.
template <class Key, class Value, class ReadValue>
void readEntries(const OrderedJson& json, const std::string& path, const char* keyName, Reader<Key> readKey,
                 ReadValue readValue, std::map<Key, Value>& map, const char* duplicate) {
    const auto& list = readArray(json, path);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string entryPath = indexPath(path, i);
        const auto& entry = requireObject(list[i], entryPath);
        // Key and value are both read before emplace runs, so a malformed value in a duplicate
        // entry is reported as a value error, not as a duplicate.
        const auto key = readField<Key>(entry, keyName, entryPath, readKey);
        // emplace keeps the first entry and returns false for a second with the same key, which
        // then fails at the second entry's path.
        if (!map.emplace(key, readValue(entry, entryPath)).second) fail(entryPath, duplicate);
    }
}

HitEdits readHitEdits(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    HitEdits edits;
    for (const auto& hit : readList<HitIdentifier>(requiredMember(o, "deleted", path), keyPath(path, "deleted"),
                                                   readHitIdentifier)) {
        // Deleted presses go into a set, so one press listed twice is stored once.
        edits.deleted.insert(hit);
    }
    const auto readPlace = [](const OrderedJson& entry, const std::string& entryPath) {
        const GridPlace place{readField<std::int64_t>(entry, "step", entryPath, readInteger),
                              readField<std::int64_t>(entry, "stepsPerTap", entryPath, readInteger)};
        // Zero or negative steps per tap are refused at load time.
        if (place.stepsPerTap < 1) fail(keyPath(entryPath, "stepsPerTap"), "Expected at least one step per tap");
        return place;
    };
    readEntries(requiredMember(o, "moves", path), keyPath(path, "moves"), "hit", readHitIdentifier, readPlace,
                edits.moves, "Duplicate hit in moves");
    const auto readNewVoice = [](const OrderedJson& entry, const std::string& entryPath) {
        return readField<DrumVoice>(entry, "voice", entryPath, readVoice);
    };
    readEntries(requiredMember(o, "voices", path), keyPath(path, "voices"), "hit", readHitIdentifier, readNewVoice,
                edits.voices, "Duplicate hit in voices");
    return edits;
}

EditState readEditState(const OrderedJson& json, const std::string& path) {
    const auto& o = requireObject(json, path);
    EditState edits;
    for (const auto& id : readList<NoteIdentifier>(requiredMember(o, "deletedNotes", path),
                                                   keyPath(path, "deletedNotes"), readNoteIdentifier)) {
        edits.deletedNotes.insert(id);  // a note named twice is one member
    }
    const auto readPosition = [](const OrderedJson& entry, const std::string& entryPath) {
        return readField<std::int64_t>(entry, "newPosition", entryPath, readInteger);
    };
    readEntries(requiredMember(o, "nudges", path), keyPath(path, "nudges"), "noteIdentifier", readNoteIdentifier,
                readPosition, edits.nudges, "Duplicate note identifier in nudges");
    // voiceNudges may be absent or null and then stays empty.
    if (const auto* voiceNudges = optionalMember(o, "voiceNudges")) {
        const auto readNewVoice = [](const OrderedJson& entry, const std::string& entryPath) {
            return readField<DrumVoice>(entry, "newVoice", entryPath, readVoice);
        };
        readEntries(*voiceNudges, keyPath(path, "voiceNudges"), "noteIdentifier", readNoteIdentifier, readNewVoice,
                    edits.voiceNudges, "Duplicate note identifier in voiceNudges");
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
    // An absent or null end or label leaves the optional empty, making the tag a point or its
    // marker show the pattern's name.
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
    // Every top-level key of a pattern is required; only some nested fields may be missing.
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
    // Only floats are checked, since integers are always finite.
    if (json.is_number_float()) {
        if (!std::isfinite(json.get<double>())) fail(path, "Cannot write a number that is not finite");
    } else if (json.is_array()) {
        for (std::size_t i = 0; i < json.size(); ++i) requireFiniteNumbers(json[i], indexPath(path, i));
    } else if (json.is_object()) {
        // Members get dotted paths, so a NaN swing in the second pattern is reported at
        // "[1].interpretationConfig.swing".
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
    // swing is always written, though the reader accepts it missing.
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

namespace {

/// One entry object per map entry: the key under `keyName`, the value written by `write`.
template <class Key, class Value, class Write>
OrderedJson entryList(const std::map<Key, Value>& map, const char* keyName, Write write) {
    OrderedJson list = OrderedJson::array();
    // std::map iterates in key order, so the entries come out sorted by key and the same map
    // always writes the same list.
    for (const auto& [key, value] : map) {
        OrderedJson entry = OrderedJson::object();
        entry[keyName] = toJson(key);
        write(entry, value);
        list.push_back(std::move(entry));
    }
    return list;
}

template <class Key>
OrderedJson memberList(const std::set<Key>& set) {
    OrderedJson list = OrderedJson::array();
    // Set members are written in the set's sorted order.
    for (const auto& key : set) list.push_back(toJson(key));
    return list;
}

}  // namespace

OrderedJson toJson(const HitEdits& value) {
    OrderedJson json = OrderedJson::object();
    json["deleted"] = memberList(value.deleted);
    json["moves"] = entryList(value.moves, "hit", [](OrderedJson& entry, const GridPlace& place) {
        entry["step"] = place.step;
        entry["stepsPerTap"] = place.stepsPerTap;
    });
    json["voices"] = entryList(value.voices, "hit", [](OrderedJson& entry, DrumVoice voice) {
        entry["voice"] = rawValue(voice);
    });
    return json;
}

OrderedJson toJson(const EditState& value) {
    OrderedJson json = OrderedJson::object();
    json["deletedNotes"] = memberList(value.deletedNotes);
    json["nudges"] = entryList(value.nudges, "noteIdentifier", [](OrderedJson& entry, std::int64_t position) {
        entry["newPosition"] = position;
    });
    json["voiceNudges"] = entryList(value.voiceNudges, "noteIdentifier", [](OrderedJson& entry, DrumVoice voice) {
        entry["newVoice"] = rawValue(voice);
    });
    // hitEdits is omitted when absent, and the reader leaves hits empty when the key is missing,
    // so absence survives a round trip.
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
    // The finiteness check runs before encoding so a bad number is reported with its path instead
    // of as an encoder error.
    requireFiniteNumbers(json, "");
    // The library's writer: "/" escaped, whole numbers as plain integers, others shortest.
    try {
        return encodeJsonCompact(json);
    } catch (const JsonEncodeError& error) {
        // The encoder's error is rewrapped with an empty path, so callers only need to catch
        // PatternJsonError.
        fail("", std::string("Cannot write the patterns as JSON: ") + error.what());
    }
}

std::vector<Pattern> decodePatternsFile(std::string_view bytes) {
    OrderedJson json;
    try {
        json = parseJsonDocument(bytes);
    } catch (const JsonDecodeError& error) {
        // Parser errors are rewrapped the same way, with no path.
        fail("", error.what());
    }
    // The document must be an array of patterns; element paths start at "[0]".
    return readList<Pattern>(json, "", readPattern);
}

}  // namespace ostinel
