#pragma once
// JSON with the rules of the application's state files (library.json, patterns.json).
//
// Writing: compact text, keys in the order they were inserted (build documents as
// nlohmann::ordered_json in field order and leave optional fields out rather than writing null),
// every "/" inside a string written as "\/", non-ASCII written as UTF-8, whole numbers as plain
// integers ("745000000", up to 2^63) and other numbers as the shortest text that reads back to
// the same double. A NaN or an infinity anywhere makes
// `encodeJsonCompact` throw before a single byte is produced: JSON has no such numbers, and a
// null in their place would change the file's meaning.
//
// Reading: `parseJsonDocument` accepts any valid JSON ("/" escaped or not); `JsonObjectReader`
// then reads fields with strict types: a text field needs a string, a double field any finite
// number, an integer field an integer token that fits in 64 bits, a float field a number that a
// 32-bit float can hold. A missing or null required key, or any wrong type, throws
// `JsonDecodeError` naming the path of the offending value. Unknown keys are ignored.
//
// Pure functions and value types; safe on any thread. Input bytes are untrusted: nothing here
// crashes or allocates beyond the size of the input on a malformed document.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostinel {

using OrderedJson = nlohmann::ordered_json;

/// A document that cannot be read as the expected records. what() is the user-facing text.
class JsonDecodeError : public std::runtime_error {
public:
    JsonDecodeError(const std::string& codingPath, const std::string& description);
    /// Where the fault is, e.g. "[2].stemReference.stems[0].name"; empty for the whole document.
    const std::string& codingPath() const noexcept { return codingPath_; }

private:
    std::string codingPath_;
};

/// A value that cannot be written as JSON (a non-finite number).
class JsonEncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Compact text of `value` with the rules above. Throws JsonEncodeError.
std::string encodeJsonCompact(const OrderedJson& value);

/// Parses a whole document. Throws JsonDecodeError (with the parser's position) on bad syntax,
/// ill-formed UTF-8, a NUL byte anywhere, or trailing content.
OrderedJson parseJsonDocument(std::string_view text);

/// The double whose shortest text is the shortest text that reads back as `value` as a float,
/// so a float field is written "0.7", not "0.699999988079071". Non-finite values pass through
/// (and are refused by the encoder).
double jsonNumberForFloat(float value) noexcept;

/// Reads the fields of one JSON object. Holds a reference to the value: keep it alive.
class JsonObjectReader {
public:
    /// Throws JsonDecodeError when `value` is not an object.
    JsonObjectReader(const OrderedJson& value, std::string codingPath);

    /// The value under `key`, or nullptr when the key is missing or null.
    const OrderedJson* find(std::string_view key) const;

    std::string requireString(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;
    double requireDouble(std::string_view key) const;
    std::optional<double> optionalDouble(std::string_view key) const;
    float requireFloat(std::string_view key) const;
    std::optional<float> optionalFloat(std::string_view key) const;
    std::int64_t requireInteger(std::string_view key) const;
    std::optional<std::int64_t> optionalInteger(std::string_view key) const;
    bool requireBool(std::string_view key) const;
    std::optional<bool> optionalBool(std::string_view key) const;
    /// The array under `key` (throws when missing, null or not an array).
    const OrderedJson& requireArray(std::string_view key) const;
    /// The array under `key`, or nullptr when missing or null (throws when not an array).
    const OrderedJson* optionalArray(std::string_view key) const;
    /// The object under `key`, or nullptr when missing or null (throws when not an object).
    const OrderedJson* optionalObject(std::string_view key) const;

    /// The coding path of a key of this object, for nested readers and error messages.
    std::string pathOf(std::string_view key) const;
    const std::string& codingPath() const noexcept { return codingPath_; }

    /// Throws JsonDecodeError at `pathOf(key)` with `description`.
    [[noreturn]] void fail(std::string_view key, const std::string& description) const;

private:
    const OrderedJson& require(std::string_view key) const;

    const OrderedJson& object_;
    std::string codingPath_;
};

/// The coding path of element `index` of the array at `arrayPath`.
std::string jsonElementPath(const std::string& arrayPath, std::size_t index);

/// Requires `value` to be an array; throws JsonDecodeError at `codingPath` otherwise.
const OrderedJson& requireJsonArray(const OrderedJson& value, const std::string& codingPath);

}  // namespace ostinel
