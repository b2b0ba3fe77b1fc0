#pragma once
// A 128-bit identifier for passes, directives, patterns and tags, without Qt.
//
// Written as 36 characters (8-4-4-4-12 hexadecimal groups, upper case); read back from upper or
// lower case. Random identifiers are version 4. A plain value: safe on any thread; `random()`
// takes a lock-free thread-local generator.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostinel {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    /// A fresh random (version 4) identifier.
    static Uuid random();
    /// Parses the 36-character form; anything else gives nothing.
    static std::optional<Uuid> fromString(std::string_view text);
    /// The 36-character upper-case form.
    std::string toString() const;

    bool isNull() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace ostinel
