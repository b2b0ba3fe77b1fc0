// The channel strip's controls on their own: the volume slider's mapping and drag, the S/M
// buttons' texts, and the strip's dimming and percentage.

#include "ui/common/KeyboardAccess.h"
#include "ui/stems/StemChannelStrip.h"
#include "ui/stems/StemModelChoiceButton.h"
#include "ui/stems/StemParts.h"
#include "ui/stems/StemTrackModeButton.h"
#include "ui/stems/StemVolumeSlider.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ostinel::ui {
namespace {

// The press at x = 58 on a 116 px slider is the track's middle for both knobs: (58 − 8) / (116 −
// 16) = 0.5 with the resting knob, (58 − 9) / (116 − 18) = 0.5 with the dragging one.
TEST(StemVolumeSlider, MapsThePointerWithTheKnobAsDrawn) {
    // The press uses the resting knob (16), the movements after it the dragging knob (18).
    EXPECT_DOUBLE_EQ(StemVolumeSlider::valueAt(58, 116, false), 0.5);
    EXPECT_DOUBLE_EQ(StemVolumeSlider::valueAt(58, 116, true), 0.5);
    // Positions before the track's start or past its end clamp to exactly 0 and 1.
    EXPECT_DOUBLE_EQ(StemVolumeSlider::valueAt(-40, 116, true), 0.0);
    EXPECT_DOUBLE_EQ(StemVolumeSlider::valueAt(400, 116, true), 1.0);
    // A 10 px slider leaves no track beside a 16 px knob, so the span is taken as 1 and (8.5 − 8)
    // / 1 = 0.5.
    EXPECT_DOUBLE_EQ(StemVolumeSlider::valueAt(8.5, 10, false), 0.5) << "narrower than a knob: u = 1";
    // Values outside 0..1 are clamped before placing the knob: 0 puts its centre at half the
    // resting knob (8), and 1 puts it at 116 − 8 = 108. NaN takes the low end.
    EXPECT_DOUBLE_EQ(StemVolumeSlider::knobCentre(-0.3, 116, false), 8.0);
    EXPECT_DOUBLE_EQ(StemVolumeSlider::knobCentre(1.7, 116, false), 108.0);
    EXPECT_DOUBLE_EQ(StemVolumeSlider::knobCentre(std::nan(""), 116, false), 8.0);

    StemVolumeSlider slider;
    slider.resize(116, 28);
    slider.setValue(0.2);
    QSignalSpy edits(&slider, &StemVolumeSlider::valueEdited);
    QSignalSpy finished(&slider, &StemVolumeSlider::dragFinished);
    // The press lies above the 28 px track's middle, yet only x decides the value.
    QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(58, 2));
    EXPECT_TRUE(slider.isDragging());
    // Built by hand so that the event reports the left button as held; it lands right of and below
    // the widget, so the drag must keep tracking outside its bounds.
    QMouseEvent move(QEvent::MouseMove, QPointF(200, 80), QPointF(200, 80), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&slider, &move);
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(200, 80));
    EXPECT_FALSE(slider.isDragging());
    // One edit for the press and one for the move; the release adds none, but dragFinished carries
    // the last value.
    ASSERT_EQ(edits.count(), 2);
    EXPECT_DOUBLE_EQ(edits[0][0].toDouble(), 0.5) << "a press above the track counts";
    EXPECT_DOUBLE_EQ(edits[1][0].toDouble(), 1.0) << "beyond the end gives exactly 1";
    ASSERT_EQ(finished.count(), 1);
    EXPECT_DOUBLE_EQ(finished[0][0].toDouble(), 1.0);
}

TEST(StemVolumeSlider, KeysMoveItAsOneGestureEachAndItReadsItsValue) {
    installKeyboardAccess();
    // Each case is a value before the key, the key, and the value expected after it.
    struct Case {
        double from;
        Qt::Key key;
        double to;  // < 0: not the slider's key
    };
    // Arrows step by 0.05 and page keys by 0.25, Home and End jump to the ends, and steps clamp at
    // 0 and 1 (0.98 + 0.05 gives 1.0, 0.02 − 0.05 gives 0). Space is not one of the slider's keys.
    const Case cases[] = {
        {0.5, Qt::Key_Right, 0.55}, {0.5, Qt::Key_Up, 0.55},     {0.5, Qt::Key_Left, 0.45}, {0.5, Qt::Key_PageUp, 0.75},
        {0.5, Qt::Key_PageDown, 0.25}, {0.98, Qt::Key_Right, 1.0}, {0.5, Qt::Key_Home, 0.0}, {0.5, Qt::Key_End, 1.0},
        {0.02, Qt::Key_Down, 0.0},  {0.5, Qt::Key_Space, -1.0},
    };
    for (const Case& c : cases) {
        // A fresh slider per case, so the spies see only this key's signals.
        StemVolumeSlider slider;
        slider.setValue(c.from);
        QSignalSpy started(&slider, &StemVolumeSlider::dragStarted);
        QSignalSpy edited(&slider, &StemVolumeSlider::valueEdited);
        QSignalSpy finished(&slider, &StemVolumeSlider::dragFinished);
        QTest::keyClick(&slider, c.key);
        if (c.to < 0) {
            EXPECT_EQ(edited.count(), 0);
            continue;
        }
        // A key press is a whole gesture: one start, one edit and one finish, the last two
        // carrying the new value.
        ASSERT_EQ(finished.count(), 1) << c.key;
        EXPECT_EQ(started.count(), 1);
        EXPECT_NEAR(edited.at(0).at(0).toDouble(), c.to, 1e-9) << c.key;
        EXPECT_NEAR(finished.at(0).at(0).toDouble(), c.to, 1e-9);
    }

    StemVolumeSlider slider;
    slider.setValue(0.8);
    slider.setAccessibleName(QStringLiteral("Bass volume"));
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(&slider);
    EXPECT_EQ(node->role(), QAccessible::Slider);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Bass volume"));
    // The value text is the fraction as a whole percentage with a space before the sign.
    EXPECT_EQ(node->text(QAccessible::Value), QStringLiteral("80 %"));
    // The bridge to a reader passes numbers only: it is given the percentage shown, not 0.8.
    EXPECT_DOUBLE_EQ(node->valueInterface()->currentValue().toDouble(), 80.0);
    EXPECT_DOUBLE_EQ(node->valueInterface()->maximumValue().toDouble(), 100.0);
    slider.setValue(0.455);  // shown as 46 %, rounded half away from zero
    EXPECT_DOUBLE_EQ(node->valueInterface()->currentValue().toDouble(), 46.0);
    QSignalSpy finished(&slider, &StemVolumeSlider::dragFinished);
    // Setting the percentage through the accessibility bridge finishes one gesture, with the value
    // stored back as a fraction: 30 becomes 0.3.
    node->valueInterface()->setCurrentValue(30);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_DOUBLE_EQ(finished.at(0).at(0).toDouble(), 0.3);
}

// A kept glow is drawn as the glow drawn anew, for the shapes the mixer draws: the strip, the
// slider's fill at widths through a drag (its middle stretched), its knob, at fractional places
// and twice the pixels (up to 4 levels apart: a translucent image laid on the background rounds
// once more than outlines drawn on it).
TEST(StemGlow, KeptIsDrawnAsAnew) {
    // One glow shape: its rectangle, corner radius, blur width and the offset the glow is drawn
    // at.
    struct Shape {
        QRectF rect;
        qreal radius, blur;
        QPointF offset;
    };
    const std::vector<Shape> shapes = {
        {{0.5, 0.5, 283.0, 61.0}, 16.0, 5.0, {0, 3}},   // the strip
        {{0.5, 10.0, 7.5, 8.0}, 4.0, 4.0, {}},           // the fill at 0 %
        {{0.5, 10.0, 40.25, 8.0}, 4.0, 8.0, {}},         // dragged
        {{0.5, 10.0, 99.5, 8.0}, 4.0, 4.0, {}},
        {{41.3, 5.0, 18.0, 18.0}, 9.0, 9.0, {0, 2}},    // the knob, dragged
    };
    // A translucent colour, so that rounding in the blend shows up in the comparison.
    const QColor color = QColor::fromRgbF(0.62f, 0.38f, 0.05f, 0.46f);
    // Both device pixel ratios, each shape, and each whole or half-pixel position are compared.
    for (const qreal ratio : {1.0, 2.0}) {
        for (const Shape& shape : shapes) {
            for (const qreal fraction : {0.0, 0.5}) {
                const auto draw = [&](bool kept) {
                    // The image is sized in device pixels, so that its logical size stays 320 × 90
                    // at both ratios.
                    QImage image((QSize(320, 90) * ratio), QImage::Format_ARGB32_Premultiplied);
                    image.setDevicePixelRatio(ratio);
                    image.fill(Qt::white);
                    QPainter painter(&image);
                    // The fraction moves the painter by a fractional offset, and the adjusted
                    // rectangle shifts by another half of it while keeping its width.
                    painter.translate(12.0 + fraction, 6.0);
                    const QRectF r = shape.rect.adjusted(fraction / 2, 0, fraction / 2, 0);
                    if (kept) paintStemGlow(painter, r, shape.radius, color, shape.blur, shape.offset);
                    else paintStemGlowAnew(painter, r, shape.radius, color, shape.blur, shape.offset);
                    return image;
                };
                const QImage kept = draw(true), anew = draw(false);
                // worst holds the largest single channel difference between the two images; shaded
                // counts the pixels the fresh glow changed from white.
                int worst = 0, shaded = 0;
                for (int y = 0; y < kept.height(); ++y)
                    for (int x = 0; x < kept.width(); ++x) {
                        const QRgb a = kept.pixel(x, y), b = anew.pixel(x, y);
                        worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                          std::abs(qBlue(a) - qBlue(b))});
                        if (b != qRgb(255, 255, 255)) ++shaded;
                    }
                EXPECT_GT(shaded, 20) << "the glow is drawn at all";
                // Failures name the shape's width, the ratio and the fraction, so the failing
                // combination can be found.
                EXPECT_LE(worst, 6) << "width " << shape.rect.width() << " ratio " << ratio << " fraction " << fraction;
            }
        }
    }
}

TEST(StemTrackModeButton, TextsFollowTheState) {
    // The second argument supplies the button's colour when asked.
    StemTrackModeButton button("M", [] { return QColor(Qt::red); });
    button.setAccessibilityName("Mute Bass");
    // The accessibility name doubles as the tooltip while the button is off.
    EXPECT_EQ(button.toolTip(), "Mute Bass");
    EXPECT_EQ(button.accessibleName(), "Mute Bass");
    EXPECT_TRUE(button.accessibleDescription().isEmpty()) << "the state is the check box's, read once";
    EXPECT_FALSE(button.isChecked());
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 1);
    // A click only emits clicked; the state changes when the owner calls setActive.
    EXPECT_FALSE(button.isActive()) << "the owner sets the state";
    button.setActive(true);
    // When active, the tooltip offers to turn the action off, using the name in lower case.
    EXPECT_EQ(button.toolTip(), "Turn off mute bass");
    EXPECT_TRUE(button.accessibleDescription().isEmpty());
    EXPECT_TRUE(button.isChecked());
    EXPECT_EQ(button.focusPolicy(), Qt::TabFocus);
}

// detail and badge are the parts under the fixed title; read is the full accessible name expected.
struct ModelNameCase {
    const char* detail;
    const char* badge;
    const char* read;
};

class StemModelChoiceName : public ::testing::TestWithParam<ModelNameCase> {};

// A screen reader reads title, detail and badge as sentences: one stop each, none for an empty part.
TEST_P(StemModelChoiceName, ReadsEachPartAsOneSentence) {
    const ModelNameCase& c = GetParam();
    StemModelChoiceButton button(DemucsStemSeparationModel::htdemucs);
    StemModelChoiceState state;
    state.title = QStringLiteral("Standard 4-stem");
    state.detail = QString::fromUtf8(c.detail);
    state.badge = QString::fromUtf8(c.badge);
    button.setState(state);
    // The name joins title, detail and badge. A detail already ending in a full stop gets no
    // second one, a detail without one gets one, and an empty badge adds nothing.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&button)->text(QAccessible::Name).toStdString(), c.read);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, StemModelChoiceName,
    ::testing::Values(
        ModelNameCase{"Drums, bass, vocals, and other. Best default quality.", "Ready",
                      "Standard 4-stem. Drums, bass, vocals, and other. Best default quality. Ready."},
        ModelNameCase{"Put htdemucs.safetensors in /data/Models/htdemucs.", "Not available in this build",
                      "Standard 4-stem. Put htdemucs.safetensors in /data/Models/htdemucs. Not available in this build."},
        ModelNameCase{"Drums, bass, vocals, and other", "80 MB", "Standard 4-stem. Drums, bass, vocals, and other. 80 MB."},
        ModelNameCase{"Drums, bass, vocals, and other.", "", "Standard 4-stem. Drums, bass, vocals, and other."}));

TEST(StemChannelStrip, DimmingAndPercent) {
    installKeyboardAccess();
    struct Case {
        const char* label;
        double volume;
        bool muted;
        bool soloed;
        bool anySolo;
        bool dimmed;
        bool highlighted;
        const char* percent;
    };
    // Each case sets the volume, mute and solo state and whether any stem is soloed, then states
    // the expected dimming, highlight and percentage text. Dimmed cases here are those where solo
    // is active and this stem is not audible on its own; volumes of 0.005 and 0 are not
    // highlighted, while 0.015 is.
    const Case cases[] = {
        {"silent", 0.0, false, false, false, false, false, "0%"},
        {"just above the limit", 0.015, false, false, false, false, true, "2%"},
        {"just below the limit", 0.005, false, false, false, false, false, "1%"},
        {"another stem soloed", 0.8, false, false, true, true, false, "80%"},
        {"soloed and muted", 0.8, true, true, true, true, false, "80%"},
        {"soloed", 0.8, false, true, true, false, true, "80%"},
    };
    // Object names are built from the channel id, so the strip's parts can be found by name.
    StemChannelStrip strip(StemMixerChannel{"other", "other", 1.0f, false, false});
    EXPECT_EQ(strip.objectName(), "stemChannelStrip_other");
    EXPECT_EQ(strip.slider()->objectName(), "stemVolumeSlider_other");
    EXPECT_EQ(strip.soloButton()->objectName(), "stemSoloButton_other");
    EXPECT_EQ(strip.muteButton()->objectName(), "stemMuteButton_other");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // One strip is reused across the cases, so each setState must fully replace the previous
        // state.
        strip.setState(StemMixerChannel{"other", "other", static_cast<float>(c.volume), c.muted, c.soloed}, c.anySolo,
                       c.volume);
        EXPECT_EQ(strip.isDimmed(), c.dimmed);
        EXPECT_EQ(strip.isHighlighted(), c.highlighted);
        EXPECT_EQ(strip.percentText(), c.percent);
        // Highlighted strips are drawn opaque; every other strip is drawn at 0.66 opacity.
        EXPECT_NEAR(stemWidgetOpacity(&strip), c.highlighted ? 1.0 : 0.66, 1e-9);
        EXPECT_EQ(strip.soloButton()->isActive(), c.soloed);
        EXPECT_EQ(strip.muteButton()->isActive(), c.muted);
    }
    // The display names capitalise the channel's name.
    EXPECT_EQ(strip.soloButton()->accessibleName(), "Solo Other");
    EXPECT_EQ(strip.slider()->accessibleName(), "Other volume");
    // The volume is read once, as the slider's value, and no description says it again.
    EXPECT_TRUE(strip.slider()->accessibleDescription().isEmpty());
    QAccessibleInterface* slider = QAccessible::queryAccessibleInterface(strip.slider());
    ASSERT_TRUE(slider && slider->valueInterface());
    // The last case left the volume at 0.8, which the slider reports as 80.
    EXPECT_EQ(slider->valueInterface()->currentValue().toDouble(), 80.0);
    EXPECT_TRUE(slider->text(QAccessible::Description).isEmpty());
}

// The percentage beside the slider shows its widest value whole at every font size: at a larger
// desktop font "100%" read ".00%", its first digit cut by a width made for the usual font.
TEST(StemChannelStrip, ThePercentShowsWholeAtLargerFonts) {
    installKeyboardAccess();
    // The application font is changed for each size and restored at the end, so the tests that
    // follow keep the usual font.
    const QFont usual = QApplication::font();
    for (const qreal points : {9.0, 13.5, 18.0}) {
        SCOPED_TRACE(points);
        QFont font = usual;
        font.setPointSizeF(points);
        QApplication::setFont(font);
        StemChannelStrip strip(StemMixerChannel{"vocals", "vocals", 1.0f, false, false});
        // The strip is at least 360 px wide, so the test measures the label's own width rather
        // than a squeezed layout.
        strip.resize(strip.sizeHint().expandedTo(QSize(360, 0)));
        strip.show();
        // Events are processed so that the layout settles before widths are read.
        QApplication::processEvents();
        auto* percent = strip.findChild<QLabel*>(QStringLiteral("stemVolumePercent_vocals"));
        ASSERT_NE(percent, nullptr);
        ASSERT_EQ(percent->text(), "100%");
        EXPECT_GE(percent->width(), percent->fontMetrics().horizontalAdvance(percent->text()));
        // The slider keeps its place as the value changes: the width is the widest value's.
        const int width = percent->width();
        // At 5% the label keeps the width it had at 100%, so the slider beside it does not move.
        strip.setState(StemMixerChannel{"vocals", "vocals", 0.05f, false, false}, false, 0.05);
        QApplication::processEvents();
        EXPECT_EQ(percent->width(), width);
    }
    QApplication::setFont(usual);
}

}  // namespace
}  // namespace ostinel::ui
