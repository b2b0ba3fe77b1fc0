/*
 * Tests the double-to-integer conversions. checkedInteger truncates toward zero and returns
 * nullopt when the truncated value lies outside the target type or the input is infinite or NaN.
 * saturatingInteger clamps to the type's range and maps NaN to zero.
 */
#include "platform/CheckedConversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using ostinel::checkedInteger;
using ostinel::saturatingInteger;

TEST(CheckedConversion, RefusesWhatDoesNotFit) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { double value; std::optional<std::int64_t> expected; };
    // 2^63 is exact as a double but one above the int64 maximum, so it is refused, while -2^63 is
    // exactly the int64 minimum and accepted.
    const Case cases[] = {
        {0.0, 0}, {3.7, 3}, {-3.7, -3}, {-0.0, 0},
        {9223372036854774784.0, 9223372036854774784LL},   // largest double below 2^63
        {9223372036854775808.0, std::nullopt},            // 2^63
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {-1e19, std::nullopt}, {inf, std::nullopt}, {-inf, std::nullopt}, {nan, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkedInteger<std::int64_t>(c.value), c.expected) << c.value;
    }
    // 4294967295.9 truncates to the uint32 maximum and fits; only the integer part is checked
    // against the range.
    EXPECT_EQ(checkedInteger<std::uint32_t>(4294967295.9), 4294967295u);
    EXPECT_EQ(checkedInteger<std::uint32_t>(4294967296.0), std::nullopt);
    EXPECT_EQ(checkedInteger<std::uint32_t>(-0.5), 0u);  // truncates to zero, which fits
    EXPECT_EQ(checkedInteger<std::uint32_t>(-1.0), std::nullopt);
    EXPECT_EQ(checkedInteger<std::int32_t>(-2147483648.0), std::numeric_limits<std::int32_t>::min());
}

TEST(CheckedConversion, SaturatesWhenAsked) {
    EXPECT_EQ(saturatingInteger<std::int32_t>(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturatingInteger<std::int32_t>(-1e12), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturatingInteger<std::int32_t>(std::numeric_limits<double>::quiet_NaN()), 0);
}
