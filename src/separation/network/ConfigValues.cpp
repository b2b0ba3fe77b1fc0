/*
 * Reads typed values from JSON configuration dictionaries leniently: a missing key or an unusable
 * value yields the caller's fallback rather than an error. Numbers in strings are parsed with a
 * private C locale and must fill the whole string. The require helpers validate already-read
 * values and throw DemucsError through refuseConfiguration.
 */
#include "separation/network/ConfigValues.h"

#include "platform/CheckedConversion.h"
#include "separation/common/DemucsError.h"

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <vector>

namespace ostinel {

namespace {

// The application may switch the process locale (Qt does at start-up); checkpoint numbers are
// always C-locale, so parsing uses a private C locale object.
locale_t cLocale() {
    // Created once on first use; function-local static initialisation is thread-safe in C++11 and
    // later.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const nlohmann::json* lookUp(const std::string& key, const nlohmann::json& dictionary) {
    if (!dictionary.is_object()) return nullptr;
    const auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &*it;
}

}  // namespace

std::optional<double> parseFloatLiteral(const std::string& text) {
    // strtod_l would skip leading whitespace, so it is rejected here; the end check rejects
    // trailing text, e.g. "1.5x" gives nullopt.
    if (text.empty() || isSpace(text.front())) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = strtod_l(begin, &end, cLocale());
    if (end == begin || end != begin + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseDecimalInteger(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // An empty string or a lone sign is rejected; no whitespace is accepted anywhere.
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value parses too.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Guarantees value * 10 - digit stays at or above the minimum before computing it, so
        // overflow is refused instead of wrapping.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The magnitude of the minimum has no positive counterpart: "-9223372036854775808" parses,
        // "9223372036854775808" yields nullopt.
        if (value == lowest) return std::nullopt;
        value = -value;
    }
    return value;
}

std::int64_t configInt(const std::string& key, std::int64_t fallback, const nlohmann::json& dictionary) {
    const nlohmann::json* value = lookUp(key, dictionary);
    if (!value) return fallback;
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        // An unsigned value above the largest int64 falls back instead of wrapping negative.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fallback;
        return static_cast<std::int64_t>(v);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) return checkedIntegerOr<std::int64_t>(value->get<double>(), fallback);
    if (value->is_string()) return parseDecimalInteger(value->get<std::string>()).value_or(fallback);
    return fallback;
}

bool configBool(const std::string& key, bool fallback, const nlohmann::json& dictionary) {
    const nlohmann::json* value = lookUp(key, dictionary);
    if (!value) return fallback;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
    if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
    if (value->is_number_float()) return value->get<double>() != 0.0;
    if (value->is_string()) {
        std::string lowered = value->get<std::string>();
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Case-insensitive; only "1", "true" and "yes" are true, and every other string, "false"
        // included, gives false rather than the fallback.
        return lowered == "1" || lowered == "true" || lowered == "yes";
    }
    return fallback;
}

double configDouble(const std::string& key, double fallback, const nlohmann::json& dictionary) {
    const nlohmann::json* value = lookUp(key, dictionary);
    if (!value) return fallback;
    if (value->is_number_float()) return value->get<double>();
    if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
    if (value->is_number_integer()) return static_cast<double>(value->get<std::int64_t>());
    if (!value->is_string()) return fallback;
    const std::string text = value->get<std::string>();
    // A string that is not a plain number may be a fraction: "1/3" gives 0.333...; empty pieces
    // are skipped, so "1//3" reads the same, while "1/2/3" or a zero denominator gives the
    // fallback.
    if (const auto whole = parseFloatLiteral(text)) return *whole;
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : text) {
        if (c == '/') {
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    if (pieces.size() != 2) return fallback;
    const auto numerator = parseFloatLiteral(pieces[0]);
    const auto denominator = parseFloatLiteral(pieces[1]);
    if (!numerator || !denominator || *denominator == 0.0) return fallback;
    return *numerator / *denominator;
}

// A single non-string element makes the whole list absent.
std::optional<std::vector<std::string>> configStringList(const std::string& key, const nlohmann::json& dictionary) {
    const nlohmann::json* value = lookUp(key, dictionary);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& element : *value) {
        if (!element.is_string()) return std::nullopt;
        names.push_back(element.get<std::string>());
    }
    return names;
}

// Returns a reference into `config` or `config` itself, so the result is valid only while `config`
// lives.
const nlohmann::json& keywordArguments(const nlohmann::json& config) {
    if (config.is_object()) {
        const auto it = config.find("kwargs");
        if (it != config.end() && it->is_object()) return *it;
    }
    return config;
}

void refuseConfiguration(const std::string& reason) {
    throw DemucsError::unsupportedModelBackend("Invalid model configuration: " + reason);
}

void requireConfigRange(const char* name, std::int64_t value, std::int64_t low, std::int64_t high) {
    if (value < low || value > high) {
        refuseConfiguration(std::string(name) + " must be between " + std::to_string(low) + " and " +
                            std::to_string(high) + ", got " + std::to_string(value));
    }
}

void requireConfigFinite(const char* name, float value) {
    if (!std::isfinite(value)) refuseConfiguration(std::string(name) + " must be finite");
}

// Channels are split evenly into groups, so the width must be a multiple of the group count.
void requireConfigGroups(std::int64_t groups, std::int64_t width) {
    if (width % groups != 0) {
        refuseConfiguration("norm_groups " + std::to_string(groups) + " does not divide " + std::to_string(width) +
                            " channels");
    }
}

}  // namespace ostinel
