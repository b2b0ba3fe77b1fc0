// What every number field reads and shows: the user's locale, either decimal mark, no group
// separators, the same in every locale.

#include "ui/common/NumberInput.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

namespace ostinel::ui {
namespace {

// Four locales: C, whose decimal mark is a point, and three whose decimal mark is a comma, so each
// reading case is tried under both conventions.
const char* const locales[] = {"C", "de_DE", "tr_TR", "fr_FR"};

// One reading case: the typed text and the number expected from it, or nullopt where the text must
// be rejected.
struct ReadCase {
    const char* text;
    std::optional<double> value;
};

// Each instance gets one (locale name, case) pair from the Combine table below.
class NumberReading : public ::testing::TestWithParam<std::tuple<const char*, ReadCase>> {};

TEST_P(NumberReading, EitherMarkInEveryLocale) {
    const auto& [localeName, c] = GetParam();
    const QLocale locale(QString::fromLatin1(localeName));
    EXPECT_EQ(parseNumberInput(QString::fromUtf8(c.text), locale), c.value) << localeName << " \"" << c.text << '"';
}

// Combine takes the cross product, so the 4 locales by 25 cases give 100 runs; "1,000" must read
// as 1.0 even under C, so a comma is always a decimal mark and never a thousands separator.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberReading,
    ::testing::Combine(
        ::testing::ValuesIn(locales),
        ::testing::Values(ReadCase{"0.85", 0.85}, ReadCase{"0,85", 0.85}, ReadCase{"140", 140.0},
                          ReadCase{"97,5", 97.5}, ReadCase{"98.5", 98.5}, ReadCase{"-1,5", -1.5},
                          ReadCase{"+2.5", 2.5}, ReadCase{"1.5e2", 150.0}, ReadCase{"1,5e2", 150.0},
                          ReadCase{"0x78", 120.0},
                          // A group separator is never read: one, not a thousand.
                          ReadCase{"1.000", 1.0}, ReadCase{"1,000", 1.0}, ReadCase{"1.234,5", std::nullopt},
                          ReadCase{"1,234.5", std::nullopt}, ReadCase{"1\u202f000", std::nullopt},
                          ReadCase{"1 000", std::nullopt}, ReadCase{"1.2.3", std::nullopt},
                          ReadCase{"1,2,3", std::nullopt}, ReadCase{"", std::nullopt}, ReadCase{" 1", std::nullopt},
                          ReadCase{"1 ", std::nullopt}, ReadCase{"fast", std::nullopt}, ReadCase{"1x", std::nullopt},
                          ReadCase{",", std::nullopt}, ReadCase{".", std::nullopt})));

// One showing case: a value and its decimal count, formatted in the named locale, must give
// exactly this text.
struct ShowCase {
    const char* locale;
    double value;
    int decimals;
    const char* text;
};

class NumberShowing : public ::testing::TestWithParam<ShowCase> {};

// Shown in the locale's notation without group separators, and read back as the same number.
TEST_P(NumberShowing, LocaleMarkAndReadBack) {
    const ShowCase& c = GetParam();
    const QLocale locale(QString::fromLatin1(c.locale));
    const QString shown = formatNumberInput(c.value, c.decimals, locale);
    EXPECT_EQ(shown, QString::fromUtf8(c.text)) << c.locale;
    // The read-back runs through the one-argument overload with commas turned into points, so
    // de_DE's "1234,5" must parse to the same value as "1234.5".
    EXPECT_EQ(parseNumberInput(shown, locale), parseNumberInput(QString::fromUtf8(c.text).replace(u',', u'.')))
        << c.locale;
}

INSTANTIATE_TEST_SUITE_P(Table, NumberShowing,
                         ::testing::Values(ShowCase{"C", 0.85, 2, "0.85"}, ShowCase{"de_DE", 0.85, 2, "0,85"},
                                           ShowCase{"tr_TR", 0.85, 2, "0,85"}, ShowCase{"fr_FR", 0.85, 2, "0,85"},
                                           ShowCase{"C", 1234.5, 1, "1234.5"}, ShowCase{"de_DE", 1234.5, 1, "1234,5"},
                                           ShowCase{"fr_FR", 1234.5, 1, "1234,5"}, ShowCase{"de_DE", 140.0, 0, "140"},
                                           ShowCase{"tr_TR", -2.25, 2, "-2,25"}));

// The bounds are joined by an en dash and each is written in the locale, so 0.5 becomes "0,5"
// under de_DE and 2 keeps no decimals.
TEST(NumberNotice, NamesTheRangeInTheLocale) {
    EXPECT_EQ(numberRangeNotice(10, 500, QLocale::c()), QStringLiteral("Use 10–500"));
    EXPECT_EQ(numberRangeNotice(0.5, 2, QLocale(QStringLiteral("de_DE"))), QStringLiteral("Use 0,5–2"));
}

}  // namespace
}  // namespace ostinel::ui
