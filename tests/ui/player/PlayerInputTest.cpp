// What the speed, BPM and count-in fields accept, and what they make of it.

#include "ui/player/PlayerInput.h"

#include <gtest/gtest.h>

#include <optional>

namespace ostinel::ui {
namespace {

template <typename T>
struct InputCase {
    const char* text;
    std::optional<T> expected;
};

using SpeedCase = InputCase<double>;
class SpeedInput : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedInput, FiniteNumbersClampToHalfToDouble) {
    const SpeedCase& c = GetParam();
    EXPECT_EQ(parseSpeedInput(QString::fromUtf8(c.text), QLocale::c()), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, SpeedInput,
                         ::testing::Values(SpeedCase{"1.5", 1.5}, SpeedCase{"1.00", 1.0}, SpeedCase{"3", 2.0},
                                           SpeedCase{"0", 0.5}, SpeedCase{"0.25", 0.5}, SpeedCase{"-1", 0.5},
                                           SpeedCase{"1e300", 2.0}, SpeedCase{"1e-300", 0.5},
                                           SpeedCase{" 1.25 ", 1.25}, SpeedCase{"inf", std::nullopt},
                                           SpeedCase{"-inf", std::nullopt}, SpeedCase{"nan", std::nullopt},
                                           SpeedCase{"fast", std::nullopt}, SpeedCase{"", std::nullopt},
                                           SpeedCase{"1.2.3", std::nullopt}));

TEST(SpeedInput, FollowsTheLocale) {
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(parseSpeedInput("1,25", german), 1.25);
    EXPECT_EQ(formatSpeed(1.0, german), "1,00");
    EXPECT_EQ(formatSpeed(1.0, QLocale::c()), "1.00");
    EXPECT_EQ(formatSpeed(0.755, QLocale::c()), "0.76");
}

using BPMCase = InputCase<double>;
class BPMInput : public ::testing::TestWithParam<BPMCase> {};

TEST_P(BPMInput, FiniteTemposFromTenToFiveHundred) {
    const BPMCase& c = GetParam();
    EXPECT_EQ(parseBPMInput(QString::fromUtf8(c.text)), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BPMInput,
    ::testing::Values(BPMCase{"150", 150.0}, BPMCase{"1.5e2", 150.0}, BPMCase{"96.5", 96.5}, BPMCase{"10", 10.0},
                      BPMCase{"500", 500.0}, BPMCase{"+120", 120.0}, BPMCase{"0x78", 120.0},
                      BPMCase{"9.99", std::nullopt}, BPMCase{"500.1", std::nullopt}, BPMCase{"0", std::nullopt},
                      BPMCase{"-120", std::nullopt}, BPMCase{"inf", std::nullopt}, BPMCase{"nan", std::nullopt},
                      BPMCase{"1e300", std::nullopt}, BPMCase{" 120", std::nullopt}, BPMCase{"120 ", std::nullopt},
                      BPMCase{"120,5", 120.5}, BPMCase{"120,5,0", std::nullopt}, BPMCase{"fast", std::nullopt}, BPMCase{"", std::nullopt}));

TEST(BPMInput, ParseDoubleReadsTheWholeTextInCNotation) {
    EXPECT_EQ(parseDouble("1.5e2"), 150.0);
    EXPECT_EQ(parseDouble("-0.5"), -0.5);
    EXPECT_FALSE(parseDouble("1.5x"));
    EXPECT_FALSE(parseDouble(QString("12") + QChar(0) + "3"));
    EXPECT_EQ(formatBPMInput(120), "120.0");
    EXPECT_EQ(formatBPMInput(96.5), "96.5");
}

using BeatsCase = InputCase<std::int64_t>;
class CountInBeatsInput : public ::testing::TestWithParam<BeatsCase> {};

TEST_P(CountInBeatsInput, WholeNumbersClampToThirtyTwo) {
    const BeatsCase& c = GetParam();
    EXPECT_EQ(parseCountInBeats(QString::fromUtf8(c.text), QLocale::c()), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CountInBeatsInput,
    ::testing::Values(BeatsCase{"4", 4}, BeatsCase{"0", 0}, BeatsCase{"32", 32}, BeatsCase{"33", 32},
                      BeatsCase{"-1", 0}, BeatsCase{" 8 ", 8}, BeatsCase{"1000", 32},
                      BeatsCase{"99999999999999999999", 32}, BeatsCase{"-99999999999999999999", 0},
                      BeatsCase{"1e300", std::nullopt}, BeatsCase{"inf", std::nullopt}, BeatsCase{"nan", std::nullopt},
                      BeatsCase{"2.5", std::nullopt}, BeatsCase{"", std::nullopt}, BeatsCase{"-", std::nullopt},
                      BeatsCase{"four", std::nullopt}));

}  // namespace
}  // namespace ostinel::ui
