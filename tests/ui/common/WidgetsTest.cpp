// The shared widgets on real Qt widgets, offscreen: the title editor with its rename popover,
// the symbol button, the themed panel and the symbol set.

#include "ui/common/EditableTitleView.h"
#include "ui/common/Icons.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/Painters.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace ostinel::ui {
namespace {

// --- Rename rules ---------------------------------------------------------------------------

struct RenameCase {
    // The text as entered in the name field.
    const char* typed;
    // The song's title at the time of the rename.
    const char* current;
    // The name a rename would ask for, or nullopt where no rename is wanted.
    std::optional<const char*> expected;
    // Gives gtest a readable label for a failing row, the typed text over the current title.
    friend void PrintTo(const RenameCase& c, std::ostream* os) { *os << '"' << c.typed << "\" over \"" << c.current << '"'; }
};

class RenameRules : public ::testing::TestWithParam<RenameCase> {};

// renameFor is checked on its own, without a widget: it decides from the two strings alone.
TEST_P(RenameRules, TrimsAndSkipsEmptyOrUnchangedNames) {
    const RenameCase& c = GetParam();
    const std::optional<QString> result =
        EditableTitleView::renameFor(QString::fromUtf8(c.typed), QString::fromUtf8(c.current));
    ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.typed;
    if (result) {
        EXPECT_EQ(*result, QString::fromUtf8(*c.expected));
    }
}

// Trimming runs before the comparison, so "  Old  " over "Old" counts as unchanged and asks for
// nothing. The comparison minds case, so "old" is a rename. Line breaks and tabs become spaces, as
// "\r\nA\tB\r\n" ending as "A B" shows.
INSTANTIATE_TEST_SUITE_P(Cases, RenameRules,
                         ::testing::Values(RenameCase{"New Song", "Old", "New Song"},
                                           RenameCase{"  Spaced out \t", "Old", "Spaced out"},
                                           RenameCase{"", "Old", std::nullopt},
                                           RenameCase{"   ", "Old", std::nullopt},
                                           RenameCase{"Old", "Old", std::nullopt},
                                           RenameCase{"  Old  ", "Old", std::nullopt},
                                           RenameCase{"old", "Old", "old"},
                                           RenameCase{"Line one\nLine two", "Old", "Line one Line two"},
                                           RenameCase{"\r\nA\tB\r\n", "Old", "A B"}));

// Each test gets a fresh view titled "Song A", shown on screen.
class TitleEditor : public ::testing::Test {
protected:
    void SetUp() override {
        view.setTitle(QStringLiteral("Song A"));
        view.resize(300, 40);
        view.show();
        // Waits until the window is exposed, since the later focus and global-geometry checks need
        // a mapped window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    // Closes the popover so none stays presented once the test ends.
    void TearDown() override { view.setPopoverPresented(false); }

    // Looks the title button up by its object name; the result is null if no such child exists,
    // which is why the tests assert on it first.
    QAbstractButton* titleButton() { return view.findChild<QAbstractButton*>(QStringLiteral("song-title-button")); }

    EditableTitleView view;
};

TEST_F(TitleEditor, ClickOpensThePopoverWithTheTitleFocused) {
    QSignalSpy presented(&view, &EditableTitleView::popoverPresentedChanged);
    ASSERT_NE(titleButton(), nullptr);
    EXPECT_EQ(titleButton()->text(), QStringLiteral("Song A"));
    EXPECT_EQ(titleButton()->focusPolicy(), Qt::TabFocus);  // Tab reaches it, a click leaves the keys
    QTest::mouseClick(titleButton(), Qt::LeftButton);
    ASSERT_TRUE(view.isPopoverPresented());
    // A single signal for the single click.
    ASSERT_EQ(presented.count(), 1);
    QLineEdit* field = view.nameField();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), QStringLiteral("Song A"));
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Name"));
    // The field's width is fixed at 220 whatever the title's length.
    EXPECT_EQ(field->width(), 220);
    // Focus arrives only once events have been processed, so qWaitFor polls until the field has it
    // or time runs out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
    // Below the title.
    EXPECT_GE(view.popover()->geometry().top(), titleButton()->mapToGlobal(QPoint(0, titleButton()->height())).y());
}

TEST_F(TitleEditor, ReturnRenamesOnceWithTheTrimmedTextAndCloses) {
    QSignalSpy renamed(&view, &EditableTitleView::renameRequested);
    view.setPopoverPresented(true);  // as the rename shortcut does
    QLineEdit* field = view.nameField();
    ASSERT_NE(field, nullptr);
    // Selects the current title so the typed text replaces it instead of joining it.
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("  Song B  "));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(renamed.count(), 1);
    // The request carries the trimmed name, not the spaces typed around it.
    EXPECT_EQ(renamed.at(0).at(0).toString(), QStringLiteral("Song B"));
    EXPECT_FALSE(view.isPopoverPresented());
}

TEST_F(TitleEditor, EmptyOrUnchangedSubmissionsAndEscapeRenameNothing) {
    QSignalSpy renamed(&view, &EditableTitleView::renameRequested);
    // An empty field, the unchanged title and spaces only: each Return must close the popover
    // without a rename.
    for (const QString& typed : {QString(), QStringLiteral("Song A"), QStringLiteral("   ")}) {
        view.setPopoverPresented(true);
        QLineEdit* field = view.nameField();
        ASSERT_NE(field, nullptr);
        field->setText(typed);
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_FALSE(view.isPopoverPresented());
    }
    view.setPopoverPresented(true);
    view.nameField()->setText(QStringLiteral("Discarded"));
    // Escape closes the popover too, and the text typed is not kept for the next opening.
    QTest::keyClick(view.nameField(), Qt::Key_Escape);
    EXPECT_FALSE(view.isPopoverPresented());
    // No submission in this test may have asked for a rename.
    EXPECT_EQ(renamed.count(), 0);
    // Reopening starts from the current title again.
    view.setPopoverPresented(true);
    EXPECT_EQ(view.nameField()->text(), QStringLiteral("Song A"));
}

// A pasted title with a line break and a tab shows as one line in the field and is asked for
// as one line.
TEST_F(TitleEditor, APastedLineBreakOrTabBecomesASpace) {
    QSignalSpy renamed(&view, &EditableTitleView::renameRequested);
    view.setPopoverPresented(true);
    QLineEdit* field = view.nameField();
    ASSERT_NE(field, nullptr);
    field->selectAll();
    // Puts the text on the application clipboard, replacing whatever was there, so paste() goes
    // through the real paste path.
    QApplication::clipboard()->setText(QStringLiteral("Line one\nLine two\tthree"));
    field->paste();
    // The field has already turned the newline and the tab into spaces, before any Return.
    EXPECT_EQ(field->text(), QStringLiteral("Line one Line two three"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(renamed.count(), 1);
    EXPECT_EQ(renamed.at(0).at(0).toString(), QStringLiteral("Line one Line two three"));
}

// --- Painted pieces ---------------------------------------------------------------------------

QColor over(const QColor& top, const QColor& bottom) {
    // A source-over blend of a colour that has its own alpha onto an opaque one; the result is
    // opaque. For a top alpha of 0.5, red 200 over red 100 gives 150.
    const double a = top.alphaF();
    auto mix = [a](int t, int b) { return qRound(t * a + b * (1.0 - a)); };
    return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()), mix(top.blue(), bottom.blue()));
}

// Compares the three colour channels within a tolerance and ignores alpha.
bool near(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Paints a panel on an image filled with Background and checks its fill, its outline and its
// corners, both square and rounded, in both appearances.
TEST(ThemedPanelLook, FillsWithSurfaceAt054InBothAppearances) {
    for (const Appearance appearance : {Appearance::Light, Appearance::Dark}) {
        // The override makes the one-argument Theme::color calls and the panel painter use this
        // appearance; it is cleared at the end.
        Theme::instance()->setAppearanceOverride(appearance);
        for (const qreal radius : {0.0, 10.0}) {
            // An opaque format, so each sampled pixel is the blended colour as shown.
            QImage image(80, 60, QImage::Format_RGB32);
            const QColor background = Theme::color(ThemeToken::Background);
            image.fill(background);
            QPainter painter(&image);
            // The half-pixel origin puts the top edge through the middle of pixel row 10, where
            // the outline is sampled.
            paintThemedPanel(painter, QRectF(10.5, 10.5, 60, 40), radius);
            painter.end();
            // The expected fill is Surface at 0.54 laid over Background, sampled at the panel's
            // centre.
            const QColor expectedFill = over(Theme::color(ThemeToken::Surface, 0.54), background);
            EXPECT_TRUE(near(image.pixelColor(40, 30), expectedFill))
                << image.pixelColor(40, 30).name().toStdString() << " vs " << expectedFill.name().toStdString();
            const QColor expectedOutline = over(Theme::color(ThemeToken::SecondaryText, 0.18), expectedFill);
            // The outline sample is predicted as SecondaryText at 0.18 straight over Background,
            // with a tolerance of 6 for antialiasing.
            EXPECT_TRUE(near(image.pixelColor(40, 10), over(Theme::color(ThemeToken::SecondaryText, 0.18), background), 6))
                << "outline " << image.pixelColor(40, 10).name().toStdString();
            Q_UNUSED(expectedOutline);
            // Square corners with radius 0; the corner pixel stays background with a radius.
            const QColor corner = image.pixelColor(11, 11);
            if (radius == 0.0) {
                EXPECT_FALSE(near(corner, background, 1));
            } else {
                EXPECT_TRUE(near(corner, background, 1));
            }
        }
    }
    Theme::instance()->setAppearanceOverride(std::nullopt);
}

TEST(SoftShadow, DarkensAroundTheShapeButNotUnderIt) {
    QImage image(200, 200, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // The arguments are the shape, a corner radius of 12, a blur of 16, an offset of 8 px down and
    // an opacity of 0.5.
    paintSoftShadow(painter, QRectF(50, 50, 100, 100), 12, 16, QPointF(0, 8), 0.5);
    painter.end();
    EXPECT_EQ(image.pixelColor(100, 100), QColor(Qt::white));  // under the shape
    // Pixel row 155 is 5 px below the shape's bottom at 150, inside the 8 px downward offset.
    EXPECT_LT(image.pixelColor(100, 155).lightness(), 235);    // just below it, where the offset falls
    // The corner pixel, 45 px from the shape, must stay untouched.
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::white));      // far away
}

// A kept shadow is the shadow blurred anew, for the speed dial's and the empty state card's; a
// second paint (from what was kept) is the first; nothing is drawn on the shape itself. At half a
// pixel the shadow lies between those drawn anew a half pixel either way (anew, the image is laid
// on the nearest whole pixel).
TEST(SoftShadow, KeptIsDrawnAsAnew) {
    struct Shape {
        QRectF rect;
        qreal corner, radius;
        QPointF offset;
        qreal opacity;
    };
    // A 56 px square with corner 28, which makes a circle, under a slight blur; and a wide card
    // with a broad, faint shadow well below it.
    const Shape shapes[] = {{{20, 20, 56, 56}, 28, 2, {0, 2}, 0.5}, {{40, 30, 160, 90}, 28, 24, {0, 16}, 0.28}};
    for (const Shape& shape : shapes) {
        // Paints one shadow on white, by the kept path or the fresh one, with the painter shifted
        // by the given fraction of a pixel in both directions.
        const auto draw = [&](bool kept, qreal fraction) {
            QImage image(260, 180, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.translate(fraction, fraction);
            if (kept) paintSoftShadow(painter, shape.rect, shape.corner, shape.radius, shape.offset, shape.opacity);
            else paintSoftShadowAnew(painter, shape.rect, shape.corner, shape.radius, shape.offset, shape.opacity);
            return image;
        };
        // The shape's edge is left out: the kept shadow's cut is antialiased, the clip of the
        // shadow drawn anew is not.
        QImage edge(260, 180, QImage::Format_ARGB32_Premultiplied);
        // A mask of every pixel within the 4 px stroke of the outline at shifts of 0, 0.5 and 1;
        // the comparison skips those pixels.
        edge.fill(Qt::white);
        {
            QPainter painter(&edge);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(Qt::black, 4.0));
            for (const qreal at : {0.0, 0.5, 1.0})
                painter.drawRoundedRect(shape.rect.translated(at, at), shape.corner, shape.corner);
        }
        // The kept shadow at shifts of 0 and 0.5, and the fresh one at 0 and 1, which bound the
        // half-pixel case.
        const QImage whole = draw(true, 0.0), half = draw(true, 0.5), anew = draw(false, 0.0),
                     anewOn = draw(false, 1.0);
        // Painting the kept shadow a second time gives identical pixels.
        EXPECT_EQ(whole, draw(true, 0.0));
        int worst = 0, outside = 0;
        for (int y = 0; y < whole.height(); ++y)
            for (int x = 0; x < whole.width(); ++x) {
                if (edge.pixel(x, y) != qRgb(255, 255, 255)) continue;
                // a and b are the fresh shadow's grey at the two whole-pixel shifts, and h is the
                // kept shadow's grey at the half shift.
                const int a = qGray(anew.pixel(x, y)), b = qGray(anewOn.pixel(x, y)), h = qGray(half.pixel(x, y));
                // worst is the largest grey difference between the kept and the fresh shadow at
                // the same whole-pixel position.
                worst = std::max(worst, std::abs(qGray(whole.pixel(x, y)) - a));
                // outside is how far h falls below the smaller of a and b, or above the larger. It
                // starts at 0, so a value inside that band counts as no error. For example, a =
                // 200, b = 210 and h = 196 give 4.
                outside = std::max({outside, std::min(a, b) - h, h - std::max(a, b)});
            }
        // Four grey levels of difference are allowed in either check.
        EXPECT_LE(worst, 4) << shape.rect.width();
        EXPECT_LE(outside, 4) << shape.rect.width() << " at half a pixel";
        // The shape's centre must stay pure white in both kept paints, since nothing is drawn on
        // the shape itself.
        const QPoint inside = shape.rect.center().toPoint();
        EXPECT_EQ(whole.pixel(inside), qRgb(255, 255, 255));
        EXPECT_EQ(half.pixel(inside), qRgb(255, 255, 255));
    }
}

// Every name listed must be in the set. Then a tinted render is checked, and the fallback for a
// name outside the set.
TEST(SymbolSet, HasEverySymbolTheViewsNameAndTintsIt) {
    const char* named[] = {"play.fill", "pause.fill", "stop.fill", "repeat", "metronome", "metronome.fill",
                           "plus", "minus", "chevron.down", "chevron.right", "music.note", "music.note.list",
                           "slider.horizontal.3", "flag", "flag.fill", "xmark.circle.fill", "info.circle.fill",
                           "arrow.triangle.2.circlepath", "square.and.arrow.down", "arrow.up", "arrow.down",
                           "arrow.left", "arrow.right", "folder", "waveform", "waveform.badge.magnifyingglass",
                           "pianokeys", "timer", "power", "trash"};
    for (const char* name : named) EXPECT_TRUE(Icons::has(QString::fromLatin1(name))) << name;

    const QColor tint(0x8a, 0x5a, 0x00);
    // At a device pixel ratio of 2, a symbol of size 24 renders into a 48 by 48 image.
    const QImage image = Icons::pixmap(QStringLiteral("stop.fill"), tint, 24, 2.0).toImage();
    EXPECT_EQ(image.size(), QSize(48, 48));
    // The middle of the filled square is exactly the tint, and its corner pixel is fully
    // transparent.
    EXPECT_EQ(image.pixelColor(24, 24).rgb(), tint.rgb());
    EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0);

    // An unknown name draws the neutral placeholder: something, not nothing.
    EXPECT_FALSE(Icons::has(QStringLiteral("no.such.symbol")));
    const QImage placeholder = Icons::pixmap(QStringLiteral("no.such.symbol"), tint, 24).toImage();
    int drawn = 0;
    for (int y = 0; y < placeholder.height(); ++y)
        for (int x = 0; x < placeholder.width(); ++x) drawn += placeholder.pixelColor(x, y).alpha() > 0;
    // More than 10 visible pixels shows that the placeholder drew something.
    EXPECT_GT(drawn, 10);
}

TEST(SymbolButtonWidget, TakesTabFocusOnlyAndReadsItsHelpNotItsIdentifier) {
    SymbolButton button(QStringLiteral("play.fill"));
    button.setIdentifier(QStringLiteral("player-play"), QStringLiteral("Play"));
    // A circle filled with Accent, with the symbol tinted OnAccent.
    button.setFillShape(SymbolButton::FillShape::Circle);
    button.setFillColor(ThemeToken::Accent);
    button.setTint(ThemeToken::OnAccent);
    EXPECT_EQ(button.focusPolicy(), Qt::TabFocus);
    EXPECT_EQ(button.objectName(), QStringLiteral("player-play"));
    EXPECT_EQ(readableName(&button), QStringLiteral("Play"));  // a symbol alone: its help text
    EXPECT_EQ(button.toolTip(), QStringLiteral("Play"));
    const QSize hint = button.sizeHint();
    // A button with a symbol and no text asks for a square size.
    EXPECT_EQ(hint.width(), hint.height());
    button.resize(40, 40);
    // At 40 by 40, pixel (20, 4) lies at the top of the circle, inside its edge and clear of the
    // symbol; the tolerance of 8 allows for antialiasing.
    const QImage image = button.grab().toImage();
    // The accent circle is drawn (checked just inside its edge, away from the symbol).
    EXPECT_TRUE(near(image.pixelColor(20, 4), Theme::color(ThemeToken::Accent), 8))
        << image.pixelColor(20, 4).name().toStdString();
}

// Every font, text and symbol choice must show the whole text at exactly the size hint and a
// shortened text at two pixels less, so the hint must not round a fractional width down.
TEST(SymbolButtonWidget, ShowsItsWholeTextAtItsSizeHintAndShortensItOnlyWhenNarrower) {
    // Texts whose exact widths fall on every side of a whole pixel, in the fonts the views use.
    const QStringList texts{QStringLiteral("Morning Groove"), QStringLiteral("align"), QStringLiteral("Add Song"),
                            QStringLiteral("4 stems"), QStringLiteral("Cancel"), QStringLiteral("Save As…"),
                            QStringLiteral("Remove from Library"), QStringLiteral("Tag at 0:12.34")};
    const QFont fonts[] = {Typography::font(TextStyle::Headline), Typography::font(TextStyle::Caption, QFont::DemiBold),
                           Typography::font(TextStyle::Body, QFont::DemiBold), Typography::font(TextStyle::Caption2)};
    for (const QFont& font : fonts) {
        for (const QString& text : texts) {
            for (const bool withSymbol : {false, true}) {
                // An empty symbol name gives a button with text only; chevron.down adds a symbol.
                SymbolButton button(withSymbol ? QStringLiteral("chevron.down") : QString());
                button.setFont(font);
                button.setSymbolSize(9.5);
                button.setText(text);
                button.resize(button.sizeHint());
                EXPECT_EQ(button.shownText(), text) << text.toStdString() << " at " << font.pixelSize() << " px";
                // Two pixels short: shortened, and what is shown stays inside the room.
                button.resize(button.sizeHint().width() - 2, button.sizeHint().height());
                EXPECT_NE(button.shownText(), text) << text.toStdString();
                // The shortened text's fractional advance must fit the room the button reports,
                // within 0.01 for floating-point error.
                EXPECT_LE(QFontMetricsF(font).horizontalAdvance(button.shownText()), button.textRoom() + 0.01);
            }
        }
    }
}

}  // namespace
}  // namespace ostinel::ui
