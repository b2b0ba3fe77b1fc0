#pragma once
// Tolerant readers of a checkpoint's untyped configuration (decoded JSON).
//
// Every network configuration and the bag settings read their values through these three rules:
// a missing key or a value of an unusable kind gives the caller's default, never an error.
// The checks each network configuration runs before building its graph (ranges, finite values,
// group counts, size caps) live here too, so all networks refuse with the same messages.
// Pure functions, safe on any thread; the checks throw DemucsError.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostinel {

/// Integral number as is; a floating-point number truncated toward zero (non-finite or outside
/// the 64-bit range: the default); text read whole as a base-10 integer with an optional sign;
/// anything else the default.
std::int64_t configInt(const std::string& key, std::int64_t fallback, const nlohmann::json& dictionary);

/// Boolean as is; a number is true unless zero; text is true exactly when its lower-cased form is
/// "1", "true" or "yes" (any other text is false); anything else the default.
bool configBool(const std::string& key, bool fallback, const nlohmann::json& dictionary);

/// Number as a double; text as a whole C-locale floating-point literal, else as a fraction
/// "a/b" of two such literals (a zero divisor gives the default); anything else the default.
double configDouble(const std::string& key, double fallback, const nlohmann::json& dictionary);

/// The array under `key` when every element is text (an empty array included); otherwise nothing.
std::optional<std::vector<std::string>> configStringList(const std::string& key, const nlohmann::json& dictionary);

/// The whole text as a C-locale floating-point literal (no leading white space, nothing after it).
std::optional<double> parseFloatLiteral(const std::string& text);

/// The whole text as a base-10 integer with an optional leading sign; nothing on overflow.
std::optional<std::int64_t> parseDecimalInteger(const std::string& text);

/// The keyword dictionary of a configuration: the object under "kwargs" when it is an object,
/// else the configuration itself.
const nlohmann::json& keywordArguments(const nlohmann::json& config);

// Largest sizes a checkpoint may ask for; the published networks sit far below them. The caps
// only keep a hostile file from exhausting memory.
inline constexpr std::int64_t maxConfigWidth = 8192;
inline constexpr double maxConfigParameters = 5.0e8;

/// A configuration value as the networks hold it (single precision).
inline float narrowedConfigFloat(double value) { return static_cast<float>(value); }

/// Throws DemucsError (unsupportedModelBackend) "Invalid model configuration: <reason>".
[[noreturn]] void refuseConfiguration(const std::string& reason);

/// Refuses unless low <= value <= high ("<name> must be between <low> and <high>, got <value>").
void requireConfigRange(const char* name, std::int64_t value, std::int64_t low, std::int64_t high);

/// Refuses a non-finite value ("<name> must be finite").
void requireConfigFinite(const char* name, float value);

/// Refuses a width that `groups` does not divide ("norm_groups <groups> does not divide <width> channels").
void requireConfigGroups(std::int64_t groups, std::int64_t width);

}  // namespace ostinel
