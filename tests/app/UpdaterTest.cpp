// The update check's configuration test and the menu item it controls.

#include "app/Updater.h"

#include <gtest/gtest.h>

namespace ostinel::ui {
namespace {

// The well-formed key shared by every row that varies the feed, so those rows pass or fail on the
// feed alone.
const QString key32 = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");  // bytes 0..31

// One row of the table: the two optional build settings handed to isUpdaterConfigured and the
// result expected; PrintTo lets gtest show a row by its name rather than by its fields.
struct ConfigCase {
    const char* name;
    std::optional<QString> feed;
    std::optional<QString> key;
    bool configured;
    friend void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }
};

class UpdaterConfiguration : public ::testing::TestWithParam<ConfigCase> {};

// Each row runs on its own, and the row's name goes with any failure so the broken case is plain.
TEST_P(UpdaterConfiguration, PassesOnlyWithAnHttpsFeedAndA32ByteKey) {
    const ConfigCase& c = GetParam();
    EXPECT_EQ(isUpdaterConfigured(c.feed, c.key), c.configured) << c.name;
}

// The well-formed feed shared by every row that varies the key, so those rows test only the key.
const QString feed = QStringLiteral("https://updates.example.org/ostinel/appcast.xml");

// The table expects spaces, tabs and line breaks around either value to be dropped, but a line
// break inside the key to fail; the scheme must be lower-case https, and a key one byte short of
// or past 32 fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterConfiguration,
    ::testing::Values(
        ConfigCase{"valid", feed, key32, true},
        ConfigCase{"spaces and line breaks around", QStringLiteral("  ") + feed + QStringLiteral("\n"),
                   QStringLiteral("\t") + key32 + QStringLiteral(" \n"), true},
        ConfigCase{"no feed", std::nullopt, key32, false},
        ConfigCase{"empty feed", QString(), key32, false},
        ConfigCase{"blank feed", QStringLiteral("   "), key32, false},
        ConfigCase{"unexpanded feed", QStringLiteral("$(OSTINEL_UPDATE_FEED_URL)"), key32, false},
        ConfigCase{"http feed", QStringLiteral("http://updates.example.org/appcast.xml"), key32, false},
        ConfigCase{"upper-case scheme", QStringLiteral("HTTPS://updates.example.org/appcast.xml"), key32, false},
        ConfigCase{"no scheme", QStringLiteral("updates.example.org/appcast.xml"), key32, false},
        ConfigCase{"unparsable feed", QStringLiteral("https://exa mple.org/%zz"), key32, false},
        ConfigCase{"no key", feed, std::nullopt, false},
        ConfigCase{"unexpanded key", feed, QStringLiteral("$(OSTINEL_UPDATE_PUBLIC_KEY)"), false},
        ConfigCase{"31-byte key", feed, QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="), false},
        ConfigCase{"33-byte key", feed, QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"), false},
        ConfigCase{"line break inside the key", feed,
                   QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMU\nFRYXGBkaGxwdHh8="), false},
        ConfigCase{"not base64", feed, QStringLiteral("this is not base64 at all, not at all!!!!!!"), false}));

// Whitespace is trimmed; an unexpanded "$(...)" placeholder, a blank value or no value all give no
// setting.
TEST(BuildSetting, TrimsAndDropsPlaceholders) {
    EXPECT_EQ(buildSettingString(QStringLiteral("  x \n")), QStringLiteral("x"));
    EXPECT_FALSE(buildSettingString(QStringLiteral("$(X)")).has_value());
    EXPECT_FALSE(buildSettingString(QStringLiteral(" \t")).has_value());
    EXPECT_FALSE(buildSettingString(std::nullopt).has_value());
}

// The updater from makeUpdater(true) reports it cannot check, before and after checkForUpdates is
// called.
TEST(NullUpdaterTest, NeverAllowsACheck) {
    const auto updater = makeUpdater(true);
    EXPECT_FALSE(updater->canCheckForUpdates());
    updater->checkForUpdates();  // does nothing, replaces nothing
    EXPECT_FALSE(updater->canCheckForUpdates());
}

}  // namespace
}  // namespace ostinel::ui
