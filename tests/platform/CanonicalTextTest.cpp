/*
 * Tests the text comparison helpers. Equality and hashing treat composed and decomposed forms of
 * the same text as equal while still telling letter case apart. The prefix remainder is cut from
 * the text in its own form. The hand-typed search folds case, accents and a set of special letters
 * into plain spelling.
 */
#include "platform/CanonicalText.h"

#include <gtest/gtest.h>

using namespace ostinel;

namespace {
const QString composed = QString::fromUtf8("Caf\u00e9");
// Same visible word as composed, but with the accent stored as a separate combining mark after a
// plain e.
const QString decomposed = QString::fromUtf8("Cafe\u0301");
}  // namespace

TEST(CanonicalText, EqualityAndHashByCanonicalEquivalence) {
    EXPECT_TRUE(textEquals(composed, decomposed));
    EXPECT_EQ(textHash(composed), textHash(decomposed));
    EXPECT_FALSE(textEquals(QString("cafe"), QString("Cafe")));  // letter case counts
    EXPECT_TRUE(textEquals(std::optional<QString>(), std::optional<QString>()));
    // An absent value equals only another absent value, never an empty string.
    EXPECT_FALSE(textEquals(std::optional<QString>(), std::optional<QString>("")));
}

TEST(CanonicalText, RemainderAfterPrefixKeepsTheOriginalForm) {
    struct Case { QString text; QString prefix; std::optional<QString> rest; };
    // The prefix is matched canonically but the remainder is taken from text, so its composed or
    // decomposed form is kept; text shorter than the prefix or differing inside it gives nullopt,
    // and an empty prefix returns the whole text.
    const Case cases[] = {
        {"/r/" + decomposed + "/a.wav", "/r/" + composed + "/", QString("a.wav")},
        {"/r/" + composed + "/" + decomposed + ".wav", "/r/" + decomposed + "/", decomposed + ".wav"},
        {"/r/Stems/x", "/r/Stems/", QString("x")},
        {"/r/Stems", "/r/Stems/", std::nullopt},
        {"/r/Stemsx/y", "/r/Stems/", std::nullopt},
        // The prefix may not end inside a character: "e" is not a prefix of "e" + combining accent.
        {decomposed, "Cafe", std::nullopt},
        {"abc", "", QString("abc")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textRemainderAfterPrefix(c.text, c.prefix), c.rest) << c.text.toStdString();
    }
}

// A search typed by hand finds titles whatever their case and accents, as music players do; the
// letters no decomposition takes apart are matched by their plain spelling.
struct SearchCase {
    const char* name;
    const char* title;
    const char* typed;
    bool found;
};

// Parameterised over SearchCase; the lambda at the end of the instantiation turns each case's name
// field into the test name.
class SearchFolding : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchFolding, FindsTitlesWhateverTheirCaseAndAccents) {
    const SearchCase& c = GetParam();
    EXPECT_EQ(searchMatches(QString::fromUtf8(c.title), QString::fromUtf8(c.typed)), c.found)
        << c.title << " / " << c.typed;
}

// The found=false cases show that the folding is not fuzzy: one missing letter, or a search longer
// than the title, does not match, while an empty search matches any title.
INSTANTIATE_TEST_SUITE_P(
    CanonicalText, SearchFolding,
    ::testing::Values(SearchCase{"cafe", "Café Déjà Vu – Señor Blues", "cafe", true},
                      SearchCase{"deja_vu", "Café Déjà Vu – Señor Blues", "DEJA VU", true},
                      SearchCase{"senor", "Café Déjà Vu – Señor Blues", "senor", true},
                      SearchCase{"decomposed_title", "Cafe\u0301 society", "café", true},  // decomposed title, composed search
                      SearchCase{"accent_typed", "Cafe society", "Café", true},         // an accent typed finds the plain title
                      SearchCase{"uber", "Über Straße", "uber", true},
                      SearchCase{"strasse", "Über Straße", "strasse", true},
                      SearchCase{"sharp_s_typed", "ÜBER STRASSE", "straße", true},
                      SearchCase{"ae_and_o_slash", "Ærø Ferry", "aero", true},
                      SearchCase{"oe", "Œuvre", "oeuvre", true},
                      SearchCase{"l_stroke", "Łódź", "lodz", true},
                      SearchCase{"d_stroke", "Đorđe", "dorde", true},
                      SearchCase{"thorn", "Þórsmörk", "thorsmork", true},
                      SearchCase{"ligatures", "ﬁne ﬂute", "fine flute", true},  // ligatures spelled out
                      SearchCase{"empty", "Anything", "", true},
                      SearchCase{"misspelt", "Über Straße", "strase", false},
                      SearchCase{"longer", "Café", "cafes", false}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });
