// What the speed, BPM and count-in fields accept, and what they make of it; what Tap tells.

#include "ui/player/PlayerInput.h"
#include "ui/player/TempoPanels.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ostinel::ui {
namespace {

// One row of a parameter table: the text typed into a field and what its parser should return,
// where nullopt means the text is refused. T is double for speed and BPM and std::int64_t for
// count-in beats.
template <typename T>
struct InputCase {
    const char* text;
    std::optional<T> expected;
};

using SpeedCase = InputCase<double>;
class SpeedInput : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedInput, FiniteNumbersClampToHalfToDouble) {
    const SpeedCase& c = GetParam();
    // Parsing uses the C locale, so the period is the decimal point. The streamed text names the
    // failing row.
    EXPECT_EQ(parseSpeedInput(QString::fromUtf8(c.text), QLocale::c()), c.expected) << c.text;
}

// Finite values clamp into 0.5 to 2.0, so "3" becomes 2.0 and "-1" or "1e-300" becomes 0.5. Spaces
// around the number are accepted. Infinities, NaN, words, empty text and a second decimal point
// are refused.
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
    // In the German locale the comma is the decimal separator, both when reading and when
    // formatting.
    EXPECT_EQ(parseSpeedInput("1,25", german), 1.25);
    EXPECT_EQ(formatSpeed(1.0, german), "1,00");
    EXPECT_EQ(formatSpeed(1.0, QLocale::c()), "1.00");
    // formatSpeed writes two decimals in the given locale, so 0.755 is shown as "0.76".
    EXPECT_EQ(formatSpeed(0.755, QLocale::c()), "0.76");
}

using BPMCase = InputCase<double>;
class BPMInput : public ::testing::TestWithParam<BPMCase> {};

TEST_P(BPMInput, FiniteTemposFromTenToFiveHundred) {
    const BPMCase& c = GetParam();
    EXPECT_EQ(parseBPMInput(QString::fromUtf8(c.text)), c.expected) << c.text;
}

// Unlike speed, BPM is not clamped: 10 to 500 inclusive pass, but 9.99 and 500.1 are refused. No
// locale is passed. An exponent, a leading plus and hex "0x78" are read. A space on either side is
// refused. One comma acts as a decimal point ("120,5" gives 120.5), but two are refused.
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
    // parseDouble must consume the whole text, so a trailing letter fails. So does an embedded
    // NUL, which stops a C-string reader at "12".
    EXPECT_FALSE(parseDouble("1.5x"));
    EXPECT_FALSE(parseDouble(QString("12") + QChar(0) + "3"));
    // formatBPMInput always writes one decimal, even for a whole tempo.
    EXPECT_EQ(formatBPMInput(120), "120.0");
    EXPECT_EQ(formatBPMInput(96.5), "96.5");
}

using BeatsCase = InputCase<std::int64_t>;
class CountInBeatsInput : public ::testing::TestWithParam<BeatsCase> {};

TEST_P(CountInBeatsInput, WholeNumbersClampToThirtyTwo) {
    const BeatsCase& c = GetParam();
    EXPECT_EQ(parseCountInBeats(QString::fromUtf8(c.text), QLocale::c()), c.expected) << c.text;
}

// Whole numbers clamp into 0 to 32, even past the std::int64_t range ("99999999999999999999" gives
// 32). Decimals, an exponent, infinities and a lone "-" are refused.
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

namespace ostinel::ui {
namespace {

// What Tap tells a reader at each tap of a series: every tap from the second on gives a tempo and
// says it, also the one it had already (steady taps); only a gap of more than 2 s starts a new
// series, whose first tap says so.
struct TapSeries {
    // Printed by PrintTo and turned into the generated test name.
    const char* name;
    std::vector<double> taps;  // monotonic seconds
    // The expected announcement after each tap, one entry per element of taps.
    std::vector<const char*> told;
    double speed = 1.0;  // the speed the song plays at while tapped
};
// Lets gtest show a failing parameter by its name instead of its raw bytes.
void PrintTo(const TapSeries& series, std::ostream* out) { *out << series.name; }
class TapTold : public ::testing::TestWithParam<TapSeries> {};

TEST_P(TapTold, EveryTapFromTheSecondSaysItsTempo) {
    const TapSeries& series = GetParam();
    double now = 0.0;
    // The detector reads time through this lambda, so setting now before each tap fixes the
    // interval it measures.
    TempoDetector tempo(nullptr, [&] { return now; });
    tempo.setBpm(115.0);  // a song's tempo, which steady taps may give again
    tempo.setPlaybackSpeed(series.speed);
    std::vector<QString> told;
    for (const double at : series.taps) {
        now = at;
        tempo.tap();
        // Read right after each tap, since the test checks what every single tap announces.
        told.push_back(tapAnnouncement(tempo));
    }
    std::vector<QString> expected;
    for (const char* text : series.told) expected.push_back(QString::fromUtf8(text));
    EXPECT_EQ(told, expected) << series.name;
}

// Taps 0.5 s apart give 60 / 0.5 = 120 BPM. After a 2 s gap the two intervals average 1.25 s, so
// 60 / 1.25 = 48. At half speed, 120 as played is 120 / 0.5 = 240 in the song. At 1.1x, 0.55 s
// gives about 109 as played and about 99 in the song.
INSTANTIATE_TEST_SUITE_P(
    Table, TapTold,
    ::testing::Values(
        TapSeries{"steady taps at the song's own tempo", {0.0, 0.52, 1.04, 1.56, 2.08},
                  {"First tap", "115 BPM", "115 BPM", "115 BPM", "115 BPM"}},
        TapSeries{"taps 0.51 to 0.56 s apart", {0.0, 0.53, 1.07, 1.58, 2.14, 2.67, 3.21, 3.72},
                  {"First tap", "113 BPM", "112 BPM", "114 BPM", "112 BPM", "112 BPM", "112 BPM", "112 BPM"}},
        TapSeries{"a gap of exactly 2 s goes on", {0.0, 0.5, 2.5}, {"First tap", "120 BPM", "48 BPM"}},
        TapSeries{"a gap over 2 s starts again", {0.0, 0.5, 2.51, 3.11},
                  {"First tap", "120 BPM", "First tap", "100 BPM"}},
        // Away from the song's speed the taps' own tempo is said beside the song's.
        TapSeries{"taps 0.55 s apart at 1.1x", {0.0, 0.55, 1.1},
                  {"First tap", "99 BPM in the song, 109 as played", "99 BPM in the song, 109 as played"}, 1.1},
        TapSeries{"taps 0.5 s apart at half speed", {0.0, 0.5}, {"First tap", "240 BPM in the song, 120 as played"}, 0.5}),
    [](const ::testing::TestParamInfo<TapSeries>& info) {
        std::string name;
        // gtest names may hold only letters, digits and underscores, so every other character
        // becomes '_'. The unsigned char cast keeps std::isalnum defined for negative char values.
        for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

}  // namespace
}  // namespace ostinel::ui
