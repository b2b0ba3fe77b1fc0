#include "platform/CanonicalText.h"

#include <gtest/gtest.h>

using namespace ostinel;

namespace {
const QString composed = QString::fromUtf8("Caf\u00e9");
const QString decomposed = QString::fromUtf8("Cafe\u0301");
}  // namespace

TEST(CanonicalText, EqualityAndHashByCanonicalEquivalence) {
    EXPECT_TRUE(textEquals(composed, decomposed));
    EXPECT_EQ(textHash(composed), textHash(decomposed));
    EXPECT_FALSE(textEquals(QString("cafe"), QString("Cafe")));  // letter case counts
    EXPECT_TRUE(textEquals(std::optional<QString>(), std::optional<QString>()));
    EXPECT_FALSE(textEquals(std::optional<QString>(), std::optional<QString>("")));
}

TEST(CanonicalText, RemainderAfterPrefixKeepsTheOriginalForm) {
    struct Case { QString text; QString prefix; std::optional<QString> rest; };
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
