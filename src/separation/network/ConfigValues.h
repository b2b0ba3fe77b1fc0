#pragma once
// Tolerant readers of a checkpoint's untyped configuration (decoded JSON).
//
// Every network configuration and the bag settings read their values through these three rules:
// a missing key or a value of an unusable kind gives the caller's default, never an error.
// Pure functions, safe on any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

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

/// The whole text as a C-locale floating-point literal (no leading white space, nothing after it).
std::optional<double> parseFloatLiteral(const std::string& text);

/// The whole text as a base-10 integer with an optional leading sign; nothing on overflow.
std::optional<std::int64_t> parseDecimalInteger(const std::string& text);

/// The keyword dictionary of a configuration: the object under "kwargs" when it is an object,
/// else the configuration itself.
const nlohmann::json& keywordArguments(const nlohmann::json& config);

}  // namespace ostinel
