// The rotary dial's drag mapping (200 px of dx - dy sweep the range), snapping, clamping and
// the angle it draws; and a real drag on the widget.

#include "ui/player/RotaryDial.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostinel::ui {
namespace {

struct DragCase {
    const char* what;
    double start, lower, upper, dx, dy;
    bool snap;
    double expected;
};

class DialDrag : public ::testing::TestWithParam<DragCase> {};

TEST_P(DialDrag, MapsTranslationOntoTheRange) {
    const DragCase& c = GetParam();
    EXPECT_DOUBLE_EQ(RotaryDial::dragValue(c.start, c.lower, c.upper, c.dx, c.dy, c.snap), c.expected) << c.what;
}

const double nan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, DialDrag,
    ::testing::Values(
        DragCase{"half the sweep right", 1.0, 0.5, 2.0, 100, 0, false, 1.75},
        DragCase{"whole sweep right clamps", 1.0, 0.5, 2.0, 200, 0, false, 2.0},
        DragCase{"left lowers, clamps at the bottom", 1.0, 0.5, 2.0, -100, 0, false, 0.5},
        DragCase{"down lowers", 1.0, 0.5, 2.0, 0, 40, false, 0.7},
        DragCase{"up and right add up", 120, 40, 250, 10, -10, true, 141},
        DragCase{"press without movement", 1.234, 0.5, 2.0, 0, 0, false, 1.234},
        DragCase{"press without movement snaps", 120.4, 40, 250, 0, 0, true, 120},
        DragCase{"half rounds up", 100, 0, 200, 40.5, 0, true, 141},
        DragCase{"half below rounds up", 100, 0, 200, 39.5, 0, true, 140},
        DragCase{"negative half rounds away from zero", 0, -200, 200, -1.25, 0, true, -3},
        DragCase{"snapping comes before clamping", 249.6, 40, 250, 0, 0, true, 250},
        DragCase{"a value above the range clamps on the first movement", 3.0, 0.5, 2.0, 0, 0, false, 2.0},
        DragCase{"not a number becomes the lower bound", nan, 0.5, 2.0, 10, 0, false, 0.5}));

TEST(DialAngle, SweepsTwoHundredSeventyDegrees) {
    EXPECT_DOUBLE_EQ(RotaryDial::indicatorAngle(0.5, 0.5, 2.0), -135);
    EXPECT_DOUBLE_EQ(RotaryDial::indicatorAngle(1.25, 0.5, 2.0), 0);
    EXPECT_DOUBLE_EQ(RotaryDial::indicatorAngle(2.0, 0.5, 2.0), 135);
    // Set elsewhere beyond the range: points past the end, not clamped.
    EXPECT_GT(RotaryDial::indicatorAngle(500, 40, 250), 135);
    EXPECT_DOUBLE_EQ(RotaryDial::indicatorAngle(nan, 40, 250), -135);
    EXPECT_DOUBLE_EQ(RotaryDial::indicatorAngle(std::numeric_limits<double>::infinity(), 40, 250), -135);
}

TEST(DialWidget, DragReportsEveryMovementFromTheStartValue) {
    RotaryDial dial(0.5, 2.0, 48, false);
    dial.setValue(1.0);
    dial.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dial));
    EXPECT_EQ(dial.focusPolicy(), Qt::TabFocus);  // a drag never takes the arrows from the shortcuts
    QSignalSpy edited(&dial, &RotaryDial::valueEdited);
    const QPoint centre = dial.rect().center();
    QTest::mousePress(&dial, Qt::LeftButton, {}, centre);
    ASSERT_EQ(edited.count(), 1);  // a press is a movement of (0, 0)
    EXPECT_DOUBLE_EQ(edited.last().at(0).toDouble(), 1.0);
    // The caller may store something else meanwhile; the drag still counts from its start.
    QTest::mouseMove(&dial, centre + QPoint(20, 0));
    dial.setValue(0.6);
    QTest::mouseMove(&dial, centre + QPoint(40, -60));
    EXPECT_DOUBLE_EQ(edited.last().at(0).toDouble(), 1.75);
    QTest::mouseRelease(&dial, Qt::LeftButton, {}, centre + QPoint(40, -60));
    EXPECT_FALSE(dial.isDragging());
    const int count = edited.count();
    QTest::mouseMove(&dial, centre);
    EXPECT_EQ(edited.count(), count);  // no drag, no edit
}

}  // namespace
}  // namespace ostinel::ui
