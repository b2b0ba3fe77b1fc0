/*
 * Reads and writes the state files' JSON under stricter rules than the parser's defaults.
 * parseJsonDocument turns text into an OrderedJson, refusing NUL bytes and comments and rewording
 * the library's errors. JsonObjectReader then pulls typed fields out of one object; each failure
 * is a JsonDecodeError carrying a coding path such as "songs[2].title". encodeJsonCompact walks a
 * value recursively into text without whitespace and refuses non-finite numbers, invalid UTF-8 and
 * binary values with a JsonEncodeError naming the same kind of path. jsonElementPath builds the
 * array part of those paths in both directions.
 */
#include "platform/StrictJson.h"

#include <charconv>
#include <cfloat>
#include <cmath>

namespace ostinel {

namespace {

// The wording used in error messages; signed and unsigned integers both read as "an integer",
// since the difference means nothing to the person reading the message.
const char* typeName(const OrderedJson& value) {
    switch (value.type()) {
        case OrderedJson::value_t::null: return "null";
        case OrderedJson::value_t::object: return "an object";
        case OrderedJson::value_t::array: return "an array";
        case OrderedJson::value_t::string: return "a string";
        case OrderedJson::value_t::boolean: return "a boolean";
        case OrderedJson::value_t::number_integer:
        case OrderedJson::value_t::number_unsigned: return "an integer";
        case OrderedJson::value_t::number_float: return "a number";
        case OrderedJson::value_t::binary: return "binary data";
        case OrderedJson::value_t::discarded: return "nothing";
    }
    return "an unknown value";
}

// std::to_chars without a format gives the shortest text that parses back to the same double; 64
// characters is more than any double needs. For a non-finite value it gives text such as "inf" for
// the error message.
std::string shortestDouble(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Whole numbers below 2^63 as plain integers ("745000000", not "7.45e+08"), which read back as the
// same double; everything else in its shortest round-trip form. Negative zero keeps its sign.
std::string numberText(double value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // Zero is handled before the whole-number test, because std::to_string of a cast negative zero
    // would give "0" and lose the sign.
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0";
    // 2^63 itself is excluded: it does not fit in int64, while every double below it in magnitude
    // does, so the cast is defined. 745000000.0 gives "745000000" and 0.1 gives "0.1".
    if (std::trunc(value) == value && std::fabs(value) < limit) {
        return std::to_string(static_cast<std::int64_t>(value));
    }
    // Fractions, non-integral values and magnitudes of 2^63 or more, e.g. 1e300, which gives
    // "1e+300".
    return shortestDouble(value);
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool isWellFormedUtf8(const std::string& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // The range allowed for the first continuation byte; the lead-byte branches narrow it, and
        // later continuation bytes always use 0x80–0xBF.
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 2;
            // After 0xE0 a second byte below 0xA0 would encode a value that fits in two bytes.
            if (c == 0xE0) low = 0xA0;
            // After 0xED a second byte above 0x9F would encode a surrogate, U+D800 to U+DFFF.
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 3;
            // After 0xF0 a second byte below 0x90 would encode a value that fits in three bytes.
            if (c == 0xF0) low = 0x90;
            // After 0xF4 a second byte above 0x8F would go beyond U+10FFFF; lead bytes above 0xF4
            // are refused outright.
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // The sequence's last byte, at i + length, must exist; "é" as C3 A9 needs one continuation
        // byte, so it needs i + 1 < n.
        if (i + length >= n) return false;
        for (std::size_t k = 1; k <= length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) return false;
        }
        // Skips the lead byte and its continuation bytes together.
        i += length + 1;
    }
    return true;
}

// Writes a quoted JSON string from text already checked as UTF-8; bytes from 0x80 up are copied
// unchanged, so non-ASCII characters stay literal.
void appendString(std::string& out, const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            // "/" is escaped as well, so the output never contains a bare slash inside a string.
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// path names the value being written, for error messages only: "" for the top, then key names
// joined by dots and indices in brackets, e.g. "songs[2].title".
void encodeValue(std::string& out, const OrderedJson& value, const std::string& path) {
    switch (value.type()) {
        case OrderedJson::value_t::null: out += "null"; return;
        case OrderedJson::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        // Integers are written exactly as stored, without going through a double.
        case OrderedJson::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case OrderedJson::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        // A float that holds a whole number is still written without a fraction by numberText.
        case OrderedJson::value_t::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number)) {
                throw JsonEncodeError("Unable to write the number " + shortestDouble(number) +
                                      (path.empty() ? std::string() : " at " + path) +
                                      ": JSON numbers must be finite.");
            }
            out += numberText(number);
            return;
        }
        case OrderedJson::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // JSON text must be UTF-8, so a string that is not cannot be written at all.
            if (!isWellFormedUtf8(text)) {
                throw JsonEncodeError("Unable to write text that is not UTF-8" +
                                      (path.empty() ? std::string() : " at " + path) + ".");
            }
            appendString(out, text);
            return;
        }
        case OrderedJson::value_t::array: {
            out += '[';
            std::size_t index = 0;
            // Elements are separated by commas with no spaces, and each is written with its own
            // index in the path.
            for (const auto& element : value) {
                if (index > 0) out += ',';
                encodeValue(out, element, jsonElementPath(path, index));
                ++index;
            }
            out += ']';
            return;
        }
        case OrderedJson::value_t::object: {
            out += '{';
            bool first = true;
            // Keys come out in the order items() yields them, each checked for UTF-8 like any
            // string value.
            for (const auto& [key, element] : value.items()) {
                if (!first) out += ',';
                first = false;
                if (!isWellFormedUtf8(key)) {
                    throw JsonEncodeError("Unable to write a key that is not UTF-8" +
                                          (path.empty() ? std::string() : " at " + path) + ".");
                }
                appendString(out, key);
                out += ':';
                // A top-level key is its own path; a nested one is joined to its parent with a
                // dot.
                encodeValue(out, element, path.empty() ? key : path + "." + key);
            }
            out += '}';
            return;
        }
        // Binary data and discarded values have no JSON text, so the encoder refuses them.
        case OrderedJson::value_t::binary:
        case OrderedJson::value_t::discarded:
            throw JsonEncodeError("Unable to write " + std::string(typeName(value)) +
                                  (path.empty() ? std::string() : " at " + path) + " as JSON.");
    }
}

}  // namespace

// The path, when there is one, goes into the message in parentheses after the description and is
// also kept on its own for the caller.
JsonDecodeError::JsonDecodeError(const std::string& codingPath, const std::string& description)
    : std::runtime_error(codingPath.empty() ? description : description + " (at " + codingPath + ")"),
      codingPath_(codingPath) {}

// No spaces or line breaks anywhere; a JsonEncodeError from any nested value aborts the whole
// call.
std::string encodeJsonCompact(const OrderedJson& value) {
    std::string out;
    encodeValue(out, value, {});
    return out;
}

OrderedJson parseJsonDocument(std::string_view text) {
    // The parser takes a NUL byte for the end of the input, which would accept anything after it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        // The offset is the index of the first NUL byte in the input.
        throw JsonDecodeError({}, "The data is not valid JSON: a NUL byte at offset " + std::to_string(nul) + ".");
    }
    try {
        // No callback, exceptions enabled, and comments not ignored, so a comment in the text is a
        // parse error.
        return OrderedJson::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const OrderedJson::exception& error) {
        // parse_error for bad syntax, out_of_range for a number literal too large for a double.
        std::string message = error.what();
        // Drop the library's "[json.exception.parse_error.101] " tag: the rest is the useful part.
        if (const auto end = message.find("] "); message.rfind("[json.exception.", 0) == 0 && end != std::string::npos) {
            // The tag is removed only when the message starts with it; any other message is kept
            // whole.
            message.erase(0, end + 2);
        }
        // Both kinds of library exception become a JsonDecodeError without a coding path.
        throw JsonDecodeError({}, "The data is not valid JSON: " + message);
    }
}

// Gives the double whose shortest text equals the float's shortest text, so 0.1f is written as
// "0.1" instead of the float's exact value 0.100000001490116….
double jsonNumberForFloat(float value) noexcept {
    // Non-finite values pass through unchanged; the encoder will refuse them when writing.
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double result = 0;
    const auto parsed = std::from_chars(buffer, written.ptr, result);
    // If the shortest text does not parse back, the plain widening to double is kept.
    if (parsed.ec != std::errc()) return static_cast<double>(value);
    return result;
}

// E.g. "songs" and 3 give "songs[3]"; an empty array path gives "[3]".
std::string jsonElementPath(const std::string& arrayPath, std::size_t index) {
    return arrayPath + "[" + std::to_string(index) + "]";
}

// Returns the same value, so a caller can check and use it in one expression.
const OrderedJson& requireJsonArray(const OrderedJson& value, const std::string& codingPath) {
    if (!value.is_array()) {
        throw JsonDecodeError(codingPath, std::string("Expected an array but found ") + typeName(value) + ".");
    }
    return value;
}

JsonObjectReader::JsonObjectReader(const OrderedJson& value, std::string codingPath)
    : object_(value), codingPath_(std::move(codingPath)) {
    // Checked once here, so every getter can look keys up without checking the type again.
    if (!object_.is_object()) {
        throw JsonDecodeError(codingPath_, std::string("Expected an object but found ") + typeName(object_) + ".");
    }
}

// Keys are joined with a dot, e.g. "song" and "title" give "song.title"; at the top level the key
// stands alone.
std::string JsonObjectReader::pathOf(std::string_view key) const {
    return codingPath_.empty() ? std::string(key) : codingPath_ + "." + std::string(key);
}

void JsonObjectReader::fail(std::string_view key, const std::string& description) const {
    throw JsonDecodeError(pathOf(key), description);
}

// A missing key and an explicit null both give nullptr, so every optional getter treats a null
// like an absent key.
const OrderedJson* JsonObjectReader::find(std::string_view key) const {
    const auto it = object_.find(std::string(key));
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

const OrderedJson& JsonObjectReader::require(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) {
        // find cannot tell a null from an absent key, so the message checks again to say which one
        // it was.
        const bool present = object_.contains(std::string(key));
        fail(key, present ? "The value for key \"" + std::string(key) + "\" is null."
                          : "No value for the required key \"" + std::string(key) + "\".");
    }
    return *value;
}

namespace {

std::string wrongType(std::string_view expected, std::string_view key, const OrderedJson& found) {
    return "Expected " + std::string(expected) + " for key \"" + std::string(key) + "\" but found " +
           typeName(found) + ".";
}

}  // namespace

// A present value of another type fails with the key's path and names the type actually found.
std::string JsonObjectReader::requireString(std::string_view key) const {
    const OrderedJson& value = require(key);
    if (!value.is_string()) fail(key, wrongType("a string", key, value));
    return value.get<std::string>();
}

// Only absence or null gives nullopt; a value of the wrong type still throws through
// requireString. Every optional getter below follows this rule.
std::optional<std::string> JsonObjectReader::optionalString(std::string_view key) const {
    if (find(key) == nullptr) return std::nullopt;
    return requireString(key);
}

double JsonObjectReader::requireDouble(std::string_view key) const {
    const OrderedJson& value = require(key);
    if (!value.is_number()) fail(key, wrongType("a number", key, value));
    // get<double> also converts integer values, so 3 is read as 3.0; only non-numbers fail above.
    const double number = value.get<double>();
    // The parser already refuses literals such as 1e999, but a document built in code can hold an
    // infinity; such a value could never be written back, so it is refused here as well.
    if (!std::isfinite(number)) fail(key, "The number for key \"" + std::string(key) + "\" is out of range.");
    // Finite from here on, so requireFloat and any caller can rely on it.
    return number;
}

std::optional<double> JsonObjectReader::optionalDouble(std::string_view key) const {
    if (find(key) == nullptr) return std::nullopt;
    return requireDouble(key);
}

float JsonObjectReader::requireFloat(std::string_view key) const {
    // Values from requireDouble are already finite, so only their magnitude is checked here.
    const double number = requireDouble(key);
    // Largest magnitude that still rounds to a finite float: halfway between FLT_MAX and 2^128.
    const double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    // Example: 3.5e38 is above the limit, about 3.4028235e38, and is refused.
    if (std::fabs(number) >= limit) {
        fail(key, "The number for key \"" + std::string(key) + "\" does not fit in a 32-bit float.");
    }
    // A value between FLT_MAX and the limit is set to FLT_MAX directly instead of relying on the
    // cast, which is undefined for a double outside the float range.
    if (std::fabs(number) > static_cast<double>(FLT_MAX)) return number < 0 ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(number);
}

std::optional<float> JsonObjectReader::optionalFloat(std::string_view key) const {
    if (find(key) == nullptr) return std::nullopt;
    return requireFloat(key);
}

std::int64_t JsonObjectReader::requireInteger(std::string_view key) const {
    const OrderedJson& value = require(key);
    // Unsigned values also count as integers in the is_number_integer test, so they are excluded
    // here and handled below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        // E.g. 9223372036854775808 is one more than INT64_MAX and is refused.
        if (number > static_cast<std::uint64_t>(INT64_MAX)) {
            fail(key, "The integer for key \"" + std::string(key) + "\" does not fit in 64 bits.");
        }
        return static_cast<std::int64_t>(number);
    }
    // Floats such as 1.5 or 2.0, strings and the other types all end here; fail always throws, so
    // nothing is returned.
    fail(key, wrongType("an integer", key, value));
}

std::optional<std::int64_t> JsonObjectReader::optionalInteger(std::string_view key) const {
    if (find(key) == nullptr) return std::nullopt;
    return requireInteger(key);
}

bool JsonObjectReader::requireBool(std::string_view key) const {
    const OrderedJson& value = require(key);
    if (!value.is_boolean()) fail(key, wrongType("true or false", key, value));
    return value.get<bool>();
}

std::optional<bool> JsonObjectReader::optionalBool(std::string_view key) const {
    if (find(key) == nullptr) return std::nullopt;
    return requireBool(key);
}

const OrderedJson& JsonObjectReader::requireArray(std::string_view key) const {
    const OrderedJson& value = require(key);
    if (!value.is_array()) fail(key, wrongType("an array", key, value));
    return value;
}

// A present non-array value throws like requireArray; only absence or null gives nullptr.
const OrderedJson* JsonObjectReader::optionalArray(std::string_view key) const {
    if (find(key) == nullptr) return nullptr;
    return &requireArray(key);
}

// There is no requireObject, so this getter checks the object type itself; the returned pointer
// points into the object being read.
const OrderedJson* JsonObjectReader::optionalObject(std::string_view key) const {
    const OrderedJson* value = find(key);
    if (value == nullptr) return nullptr;
    if (!value->is_object()) fail(key, wrongType("an object", key, *value));
    return value;
}

}  // namespace ostinel
