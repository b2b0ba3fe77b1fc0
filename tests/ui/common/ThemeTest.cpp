// The palette: the hex parser, the tokens of both appearances, the appearance resolver.

#include "ui/common/Theme.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace ostinel::ui {
namespace {

// One row of the parser table: the text given, and the colour expected or nullopt where the text
// must be refused.
struct HexCase {
    const char* text;
    std::optional<QRgb> expected;
    // Lets gtest name a failing row by its quoted text instead of dumping the struct's bytes.
    friend void PrintTo(const HexCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class ParseThemeHex : public ::testing::TestWithParam<HexCase> {};

// Checks that a refusal or a colour comes exactly where the table says, then that the colour's RGB
// matches and that the parsed colour is fully opaque.
TEST_P(ParseThemeHex, GivesTheColourOrNone) {
    const HexCase& c = GetParam();
    const std::optional<QColor> colour = parseThemeHex(QString::fromUtf8(c.text));
    // ASSERT, so a missing value stops the test before the colour is dereferenced below.
    ASSERT_EQ(colour.has_value(), c.expected.has_value()) << c.text;
    if (colour) {
        // QColor::rgb() and qRgb both carry a 0xff alpha byte, so the whole 32-bit values compare.
        EXPECT_EQ(colour->rgb(), *c.expected) << c.text;
        EXPECT_EQ(colour->alpha(), 255);
    }
}

// Accepted forms are six digits or three, an optional leading '#', surrounding spaces and either
// case. Three digits are doubled, so "fc0" gives ff, cc, 00 = (255, 204, 0), the same as "ffcc00".
// Five or seven digits, empty text and a lone '#' are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseThemeHex,
    ::testing::Values(HexCase{"fffcf0", qRgb(255, 252, 240)}, HexCase{"#fffcf0", qRgb(255, 252, 240)},
                      HexCase{"  fffcf0  ", qRgb(255, 252, 240)}, HexCase{"FFFCF0", qRgb(255, 252, 240)},
                      HexCase{"fc0", qRgb(255, 204, 0)}, HexCase{"ffcc00", qRgb(255, 204, 0)},
                      HexCase{"#1a1200", qRgb(0x1a, 0x12, 0x00)},
                      // Only the leading hex digits are scanned; the length still counts all six.
                      HexCase{"12zzzz", qRgb(0, 0, 18)},
                      HexCase{"fffcf", std::nullopt}, HexCase{"fffcf00", std::nullopt}, HexCase{"", std::nullopt},
                      HexCase{"#", std::nullopt}));

// Pins every token's value in both appearances, so a palette edit must change this table too.
TEST(Theme, EveryTokenHasItsLightAndDarkValue) {
    struct Row {
        ThemeToken token;
        QRgb light;
        QRgb dark;
    };
    const Row rows[] = {
        {ThemeToken::Background, 0xfffcf0, 0x100f0f}, {ThemeToken::Surface, 0xf2f0e5, 0x1c1b1a},
        {ThemeToken::PrimaryText, 0x100f0f, 0xfffcf0}, {ThemeToken::SecondaryText, 0x6f6e69, 0xb7b5ac},
        {ThemeToken::Accent, 0x8a5a00, 0xd8a028},     {ThemeToken::Highlight, 0xb7791f, 0xf2c94c},
        {ThemeToken::OnAccent, 0xffffff, 0x1a1200},
    };
    for (const Row& row : rows) {
        // The alpha byte is masked off because the table holds plain 0xRRGGBB values.
        EXPECT_EQ(Theme::color(row.token, Appearance::Light).rgb() & 0xffffff, row.light);
        EXPECT_EQ(Theme::color(row.token, Appearance::Dark).rgb() & 0xffffff, row.dark);
    }
    // The third argument is an opacity: Surface asked for at 0.54 comes back with that alpha,
    // within rounding.
    EXPECT_NEAR(Theme::color(ThemeToken::Surface, Appearance::Dark, 0.54).alphaF(), 0.54, 0.01);
}

// Theme is one process-wide instance, so the test clears the override at the end and leaves later
// tests on the resolved appearance.
TEST(Theme, FollowsTheForcedAppearanceAndSignalsTheChange) {
    Theme* theme = Theme::instance();
    QSignalSpy changed(theme, &Theme::appearanceChanged);
    // Forcing Dark makes isDark() and the one-argument color() follow without an explicit
    // appearance.
    theme->setAppearanceOverride(Appearance::Dark);
    EXPECT_TRUE(Theme::isDark());
    EXPECT_EQ(Theme::color(ThemeToken::Background).rgb() & 0xffffff, 0x100f0fu);
    theme->setAppearanceOverride(Appearance::Light);
    EXPECT_FALSE(Theme::isDark());
    EXPECT_EQ(Theme::color(ThemeToken::Background).rgb() & 0xffffff, 0xfffcf0u);
    // One signal for each override that switched the appearance.
    EXPECT_EQ(changed.count(), 2);
    theme->setAppearanceOverride(Appearance::Light);  // no change, no signal
    EXPECT_EQ(changed.count(), 2);
    theme->setAppearanceOverride(std::nullopt);
}

// The request is read trimmed and without regard to case; anything unrecognised, empty text
// included, falls back to Auto.
TEST(AppearanceResolver, ReadsTheRequestTheEnvironmentGives) {
    EXPECT_EQ(parseAppearanceRequest(u"light"), AppearanceRequest::Light);
    EXPECT_EQ(parseAppearanceRequest(u" Dark "), AppearanceRequest::Dark);
    EXPECT_EQ(parseAppearanceRequest(u"auto"), AppearanceRequest::Auto);
    EXPECT_EQ(parseAppearanceRequest(u""), AppearanceRequest::Auto);
    EXPECT_EQ(parseAppearanceRequest(u"sepia"), AppearanceRequest::Auto);
}

// The resolver's order: a forced Light or Dark beats both the portal and the palette. Under Auto,
// a portal value of 1 means dark and 2 means light. A portal value of 0, or no portal at all,
// leaves the choice to the lightness of the palette's window colour.
TEST(AppearanceResolver, ForcedWinsThenPortalThenPaletteLightness) {
    // The two palettes differ in their window colour: 0xef grey reads as light, 0x2a as dark.
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
    light.setColor(QPalette::WindowText, Qt::black);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));

    struct Row {
        AppearanceRequest request;
        std::optional<unsigned> portal;
        const QPalette* palette;
        Appearance expected;
    };
    const Row rows[] = {
        {AppearanceRequest::Light, 1u, &dark, Appearance::Light},
        {AppearanceRequest::Dark, 2u, &light, Appearance::Dark},
        {AppearanceRequest::Auto, 1u, &light, Appearance::Dark},   // portal prefers dark
        {AppearanceRequest::Auto, 2u, &dark, Appearance::Light},   // portal prefers light
        {AppearanceRequest::Auto, 0u, &dark, Appearance::Dark},    // no preference: the palette
        {AppearanceRequest::Auto, 0u, &light, Appearance::Light},
        {AppearanceRequest::Auto, std::nullopt, &dark, Appearance::Dark},  // no portal
        {AppearanceRequest::Auto, std::nullopt, &light, Appearance::Light},
    };
    for (const Row& row : rows) {
        // An absent portal value prints as 99 in the failure message, a number no row uses.
        EXPECT_EQ(resolveAppearance(row.request, row.portal, *row.palette), row.expected)
            << static_cast<int>(row.request) << " portal " << row.portal.value_or(99);
    }
}

// Theme::palette maps tokens onto QPalette roles: Window from Background, WindowText from
// PrimaryText, Highlight from Accent and Button from Surface.
TEST(Theme, PaletteForQtWidgetsComesFromTheTokens) {
    const QPalette dark = Theme::palette(Appearance::Dark);
    EXPECT_EQ(dark.color(QPalette::Window).rgb() & 0xffffff, 0x100f0fu);
    EXPECT_EQ(dark.color(QPalette::WindowText).rgb() & 0xffffff, 0xfffcf0u);
    EXPECT_EQ(dark.color(QPalette::Highlight).rgb() & 0xffffff, 0xd8a028u);
    const QPalette light = Theme::palette(Appearance::Light);
    EXPECT_EQ(light.color(QPalette::Window).rgb() & 0xffffff, 0xfffcf0u);
    EXPECT_EQ(light.color(QPalette::Button).rgb() & 0xffffff, 0xf2f0e5u);
}

// For every pair in both appearances, the fill is laid over the base and the ink over that result.
// The ink's contrast with what lies under it must reach the row's minimum.
TEST(ThemeContrast, TextsAndEdgesReadInBothLooks) {
    // WCAG AA: 4.5:1 for text, 3:1 for field edges, outlines, tracks and the focus ring.
    struct Pair {
        const char* what;
        ThemeToken ink;
        qreal inkOpacity;
        ThemeToken fill;  // laid at fillOpacity over the base
        qreal fillOpacity;
        double minimum;
        // Most rows lay their fill over the window's Background; only the stem button row sets
        // Surface here.
        ThemeToken base = ThemeToken::Background;
    };
    // secondaryOnSurfaceOpacity comes from the theme header, so lowering that shared opacity is
    // caught by the tempo panel row.
    const Pair pairs[] = {
        {"text on the window", ThemeToken::PrimaryText, 1.0, ThemeToken::Background, 1.0, 4.5},
        {"secondary text on the window", ThemeToken::SecondaryText, 1.0, ThemeToken::Background, 1.0, 4.5},
        {"secondary text on a panel", ThemeToken::SecondaryText, 1.0, ThemeToken::Surface, 0.54, 4.5},
        {"Tap, Downbeat and Reset on the tempo panel", ThemeToken::PrimaryText, secondaryOnSurfaceOpacity,
         ThemeToken::Surface, 1.0, 4.5},
        // The button's own fill over the strip's surface at its strongest.
        {"a stem's S and M", ThemeToken::SecondaryText, 1.0, ThemeToken::Background, 0.78, 4.5, ThemeToken::Surface},
        {"Align and accent texts on a panel", ThemeToken::Accent, 1.0, ThemeToken::Surface, 1.0, 4.5},
        {"text on an accent fill", ThemeToken::OnAccent, 1.0, ThemeToken::Accent, 1.0, 4.5},
        {"a text field's outline", ThemeToken::SecondaryText, 1.0, ThemeToken::Background, 1.0, 3.0},
        {"the focus ring on the window", ThemeToken::Accent, 1.0, ThemeToken::Background, 1.0, 3.0},
        {"the focus ring on a panel", ThemeToken::Accent, 1.0, ThemeToken::Surface, 1.0, 3.0},
        {"the time readout on the window", ThemeToken::SecondaryText, 1.0, ThemeToken::Background, 1.0, 4.5},
        {"the waveform's time axis", ThemeToken::SecondaryText, 1.0, ThemeToken::Background, 1.0, 4.5},
        {"a field's refusal on a panel", ThemeToken::Accent, 1.0, ThemeToken::Surface, 1.0, 4.5},
        {"a field's refusal on the window", ThemeToken::Accent, 1.0, ThemeToken::Background, 1.0, 4.5},
        {"a notice strip's text", ThemeToken::PrimaryText, 1.0, ThemeToken::Surface, 1.0, 4.5},
        // The list's current row: its outline against the selected row's tint and the bare list.
        {"the current row's outline on the selected row", ThemeToken::Accent, 1.0, ThemeToken::Accent, 0.16, 3.0},
        {"the current row's outline on the list", ThemeToken::Accent, 1.0, ThemeToken::Background, 1.0, 3.0},
        // The volume track's edge on a channel strip at its most opaque (the strip's surface).
        {"a stem volume's empty track", ThemeToken::SecondaryText, 1.0, ThemeToken::Surface, 1.0, 3.0},
    };
    for (const Appearance look : {Appearance::Light, Appearance::Dark}) {
        for (const Pair& pair : pairs) {
            // composite lays its first colour over its second; with a fillOpacity of 1.0 the
            // result is just the fill.
            const QColor under = composite(Theme::color(pair.fill, look, pair.fillOpacity), Theme::color(pair.base, look));
            // The ink is composited too, so a translucent ink is judged by the colour it really
            // shows.
            const QColor ink = composite(Theme::color(pair.ink, look, pair.inkOpacity), under);
            EXPECT_GE(contrastRatio(ink, under), pair.minimum)
                << pair.what << (look == Appearance::Dark ? " in dark" : " in light");
        }
    }
    // Messages in red (a take that was not kept, a playback error) on the window and on a panel.
    for (const Appearance look : {Appearance::Light, Appearance::Dark}) {
        for (const ThemeToken under : {ThemeToken::Background, ThemeToken::Surface}) {
            // Red text has its own colour for each appearance and is checked at full opacity
            // against both backgrounds.
            EXPECT_GE(contrastRatio(Theme::redText(look), Theme::color(under, look)), 4.5)
                << "red text " << (look == Appearance::Dark ? "in dark" : "in light") << " on token " << int(under);
        }
    }
    // The formula itself: black on white is 21, a colour on itself 1.
    EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
    // Grey 0x777777 on white comes to about 4.48, just short of the 4.5 text bar, so the formula
    // must resolve that small margin.
    EXPECT_NEAR(contrastRatio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
    EXPECT_DOUBLE_EQ(contrastRatio(QColor(0x12, 0x34, 0x56), QColor(0x12, 0x34, 0x56)), 1.0);
}

}  // namespace
}  // namespace ostinel::ui
