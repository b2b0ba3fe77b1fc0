// The drag steps without a widget: what each drag grabs, what it reports and when. The area is
// 1000 px wide over a 10 s song at 120 bpm: 100 px per second, a beat every 50 px.

#include "ui/waveform/WaveformGestures.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ostinel;
using namespace ostinel::ui;

namespace {

struct Recorder {
    std::vector<LoopRegion> regions;
    int finished = 0;
    std::vector<double> bpms;
    std::vector<double> offsets;

    WaveformGestures::Actions actions() {
        return {[this](LoopRegion r) { regions.push_back(r); }, [this] { ++finished; },
                [this](double b) { bpms.push_back(b); }, [this](double o) { offsets.push_back(o); }};
    }
};

struct Fixture {
    Recorder log;
    WaveformGestures gestures;
    WaveformGestures::Context context;
    WaveformZoom zoom;

    Fixture() : gestures() {
        gestures.setActions(log.actions());
        context.transport.duration = 10;
        context.transport.bpm = 120;
        context.extent = {10, 4000, 1000};
    }

    // Press at x0, move through xs, release at the last; the callbacks change the context as a
    // caller feeding the engine's new state back would.
    bool drag(double x0, std::vector<double> xs, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
              Qt::KeyboardModifiers releaseModifiers = Qt::NoModifier) {
        gestures.press(QPointF(x0, 50));
        for (double x : xs) {
            gestures.move(QPointF(x, 50), modifiers, context, zoom);
            if (!log.regions.empty()) context.transport.loopRegion = log.regions.back();
            if (!log.bpms.empty()) context.transport.bpm = log.bpms.back();
            if (!log.offsets.empty()) context.transport.beatOffset = log.offsets.back();
        }
        return gestures.release(QPointF(xs.empty() ? x0 : xs.back(), 50), releaseModifiers, context, zoom);
    }
};

}  // namespace

TEST(WaveformGestures, AClickThatDoesNotMoveIsATap) {
    Fixture f;
    EXPECT_TRUE(f.drag(300, {303}));  // under 5 px
    EXPECT_TRUE(f.log.regions.empty());
    EXPECT_FALSE(f.drag(300, {306}));
}

TEST(WaveformGestures, DrawnLoopSnapsToBeatsUnlessShiftAtRelease) {
    struct Case {
        Qt::KeyboardModifiers releaseModifiers;
        LoopRegion expected;
    };
    const Case cases[] = {{Qt::NoModifier, {1.0, 4.0}}, {Qt::ShiftModifier, {1.3, 3.7}}};
    for (const Case& c : cases) {
        Fixture f;
        f.gestures.press(QPointF(130, 50));
        f.gestures.move(QPointF(200, 50), Qt::NoModifier, f.context, f.zoom);
        ASSERT_TRUE(f.gestures.previewSpan());  // the preview shows from the first movement
        EXPECT_EQ(f.gestures.previewSpan()->first, 130);
        EXPECT_TRUE(f.log.regions.empty());  // nothing reported before the release
        f.gestures.release(QPointF(370, 50), c.releaseModifiers, f.context, f.zoom);
        ASSERT_EQ(f.log.regions.size(), 1u);
        EXPECT_NEAR(f.log.regions[0].lowerBound, c.expected.lowerBound, 1e-12);
        EXPECT_NEAR(f.log.regions[0].upperBound, c.expected.upperBound, 1e-12);
        EXPECT_EQ(f.log.finished, 1);
        EXPECT_FALSE(f.gestures.previewSpan());
    }
}

TEST(WaveformGestures, DrawnLoopIsClampedToTheSongAndDroppedWhenTooShort) {
    Fixture f;
    f.drag(-80, {500, 1200});  // from before the start to past the end
    ASSERT_EQ(f.log.regions.size(), 1u);
    EXPECT_EQ(f.log.regions[0], (LoopRegion{0.0, 10.0}));

    Fixture shortLoop;
    shortLoop.drag(100, {106}, Qt::NoModifier, Qt::ShiftModifier);  // 0.06 s unsnapped: kept
    EXPECT_EQ(shortLoop.log.regions.size(), 1u);
    Fixture tooShort;
    tooShort.context.extent.width = 10000;  // 1000 px per second: a 5 px drag is 0.005 s
    tooShort.context.extent.peakValueCount = 400000;
    tooShort.drag(1000, {1005}, Qt::NoModifier, Qt::ShiftModifier);
    EXPECT_TRUE(tooShort.log.regions.empty());
    EXPECT_EQ(tooShort.log.finished, 0);
}

TEST(WaveformGestures, LoopEdgeDragReportsEveryChangeAndFinishesOnce) {
    Fixture f;
    f.context.transport.loopRegion = LoopRegion{2.0, 4.0};
    f.gestures.press(QPointF(402, 50));  // on the end edge
    for (double x : {408.0, 430.0, 440.0, 480.0, 520.0}) {  // the first movement only grabs
        f.gestures.move(QPointF(x, 50), Qt::NoModifier, f.context, f.zoom);
        if (!f.log.regions.empty()) f.context.transport.loopRegion = f.log.regions.back();
    }
    // 430 -> 4.5 (snapped up), 440 -> 4.5 again (not reported), 480 -> 5.0, 520 -> 5.5.
    ASSERT_EQ(f.log.regions.size(), 3u);
    EXPECT_EQ(f.log.regions[0], (LoopRegion{2.0, 4.5}));
    EXPECT_EQ(f.log.regions[2], (LoopRegion{2.0, 5.5}));
    EXPECT_EQ(f.log.finished, 0);  // nothing restarts during the drag
    f.gestures.release(QPointF(520, 50), Qt::NoModifier, f.context, f.zoom);
    EXPECT_EQ(f.log.finished, 1);
}

TEST(WaveformGestures, LoopEdgeLimits) {
    const struct {
        LoopEndpoint edge;
        double toX;
        LoopRegion expected;
    } cases[] = {
        {LoopEndpoint::end, 100, {2.0, 2.05}},    // below the start: 0.05 s after it
        {LoopEndpoint::end, 1400, {2.0, 10.0}},   // past the song: its end
        {LoopEndpoint::start, 900, {3.95, 4.0}},  // past the end: 0.05 s before it
        {LoopEndpoint::start, -300, {0.0, 4.0}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.context.transport.loopRegion = LoopRegion{2.0, 4.0};
        const double edgeX = c.edge == LoopEndpoint::start ? 200 : 400;
        f.drag(edgeX, {edgeX + 6, c.toX}, Qt::NoModifier);
        ASSERT_FALSE(f.log.regions.empty());
        EXPECT_NEAR(f.log.regions.back().lowerBound, c.expected.lowerBound, 1e-12);
        EXPECT_NEAR(f.log.regions.back().upperBound, c.expected.upperBound, 1e-12);
        EXPECT_EQ(f.log.finished, 1);
    }
}

TEST(WaveformGestures, WhatADragGrabs) {
    using Kind = WaveformDragTarget::Kind;
    const struct {
        const char* name;
        bool alignment;
        Qt::KeyboardModifiers modifiers;
        double pressX;
        std::optional<Kind> expected;
    } cases[] = {
        {"on a loop edge", false, Qt::NoModifier, 400, Kind::loopEndpoint},
        {"on a beat, no modifier: draws a loop", false, Qt::NoModifier, 150, Kind::loopCreation},
        {"on a beat with Alt", false, Qt::AltModifier, 150, Kind::beat},
        // Where the window manager takes Alt-drag, Super grabs the beat the same way.
        {"on a beat with Super", false, Qt::MetaModifier, 150, Kind::beat},
        {"Super away from a beat draws a loop", false, Qt::MetaModifier, 125, Kind::loopCreation},
        {"Shift pans, even on an edge", false, Qt::ShiftModifier, 400, Kind::panning},
        {"alignment: a beat even on a loop edge", true, Qt::NoModifier, 400, Kind::beat},
        {"alignment: away from beats grabs nothing", true, Qt::NoModifier, 125, std::nullopt},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.context.alignmentMode = c.alignment;
        f.context.transport.loopRegion = LoopRegion{2.0, 4.0};
        f.gestures.press(QPointF(c.pressX, 50));
        f.gestures.move(QPointF(c.pressX + 8, 50), c.modifiers, f.context, f.zoom);
        const auto& target = f.gestures.target();
        EXPECT_EQ(target ? std::optional<Kind>(target->kind) : std::nullopt, c.expected) << c.name;
        f.gestures.release(QPointF(c.pressX + 8, 50), c.modifiers, f.context, f.zoom);
        if (c.alignment) {
            EXPECT_TRUE(f.log.regions.empty()) << c.name;
        }
    }
}

TEST(WaveformGestures, BeatDragMovesTheGridAndCtrlStretchesTheTempo) {
    // Beat 3 (x = 150) dragged to x = 170: the grid moves 0.2 s later.
    Fixture move;
    move.context.alignmentMode = true;
    move.drag(150, {158, 170});  // the first movement only grabs
    ASSERT_FALSE(move.log.offsets.empty());
    EXPECT_NEAR(move.log.offsets.back(), 0.2, 1e-12);
    EXPECT_TRUE(move.log.bpms.empty());

    // Ctrl-drag of beat 6 (x = 300), four beats per bar: the anchor is beat 4 (x = 200). Twice
    // its distance from the anchor (x = 400) halves the tempo; the anchor stays at 2.0 s.
    Fixture stretch;
    stretch.context.alignmentMode = true;
    stretch.drag(300, {310, 400}, Qt::ControlModifier);
    ASSERT_EQ(stretch.log.bpms.size(), 1u);
    EXPECT_NEAR(stretch.log.bpms[0], 60.0, 1e-9);
    EXPECT_NEAR(stretch.log.offsets.back() + 4 * 60.0 / stretch.log.bpms[0], 2.0, 1e-9);

    // Left of the anchor bar start, or to a tempo out of range: nothing changes.
    for (double x : {180.0, 205.0}) {
        Fixture none;
        none.context.alignmentMode = true;
        none.drag(300, {310, x}, Qt::ControlModifier);
        EXPECT_TRUE(none.log.bpms.empty()) << x;
        EXPECT_TRUE(none.log.offsets.empty()) << x;
    }
}

TEST(WaveformGestures, ABarLineDraggedWhereOnlyBarsAreDrawnFollowsThePointer) {
    // A 4-minute song at 100 bpm, 75 s in view on 1000 px: 8 px per beat, so only bar lines are
    // drawn, every 32 px. Bar 8 lies at x = 64, the hidden beat 7 at x = 56.
    const auto barsOnly = [](bool alignment) {
        Fixture f;
        f.context.alignmentMode = alignment;
        f.context.transport.duration = 240;
        f.context.transport.bpm = 100;
        f.context.transport.beatsPerBar = 4;
        f.context.extent = {240, 96000, 1000};
        f.zoom = WaveformZoom{3.2, 0, 1};
        return f;
    };
    const double secondsPerPixel = 0.075;
    // In alignment mode, and with Alt or Super outside it: the same rule grabs the bar.
    for (const Qt::KeyboardModifiers grab : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::AltModifier),
                                             Qt::KeyboardModifiers(Qt::MetaModifier)}) {
        const bool alignment = grab == Qt::NoModifier;
        // Dragged 10 px: the grid moves 10 px with it.
        Fixture move = barsOnly(alignment);
        move.drag(64, {69, 74}, grab);
        ASSERT_FALSE(move.log.offsets.empty()) << grab;
        EXPECT_NEAR(move.log.offsets.back(), 10 * secondsPerPixel, 1e-9) << grab;

        // Ctrl-dragged 8 px, to where bar 8 lies at 80 bpm counted from bar 4 (x = 32).
        Fixture stretch = barsOnly(alignment);
        stretch.drag(64, {69, 72}, grab | Qt::ControlModifier);
        ASSERT_FALSE(stretch.log.bpms.empty()) << grab;
        EXPECT_NEAR(stretch.log.bpms.back(), 80.0, 1e-9) << grab;
        EXPECT_NEAR(stretch.log.offsets.back() + 4 * 60.0 / stretch.log.bpms.back(), 32 * secondsPerPixel, 1e-9);
    }
}

TEST(WaveformGestures, SuperDragOutsideAlignmentMovesAndStretchesAsAltDragDoes) {
    for (Qt::KeyboardModifiers grab : {Qt::KeyboardModifiers(Qt::AltModifier), Qt::KeyboardModifiers(Qt::MetaModifier)}) {
        Fixture move;
        move.drag(150, {158, 170}, grab);
        ASSERT_FALSE(move.log.offsets.empty()) << grab;
        EXPECT_NEAR(move.log.offsets.back(), 0.2, 1e-12);
        EXPECT_TRUE(move.log.regions.empty());

        Fixture stretch;
        stretch.drag(300, {310, 400}, grab | Qt::ControlModifier);
        ASSERT_EQ(stretch.log.bpms.size(), 1u) << grab;
        EXPECT_NEAR(stretch.log.bpms[0], 60.0, 1e-9);
    }
}

TEST(WaveformGestures, LoopDrawnAtFullZoomSnapsToFourBeatsWhenBeatsAreOverOnePixel) {
    // A 290 s song at 128 bpm on a 1000 px area at zoom 1: a beat (0.46875 s) is 1.6 px wide,
    // so the ends snap outward to 4-beat steps of 1.875 s.
    Fixture f;
    f.context.transport.duration = 290;
    f.context.transport.bpm = 128;
    f.context.extent = {290, 58000, 1000};
    const double pxPerSecond = 1000.0 / 290.0;
    f.drag(58.867 * pxPerSecond, {100 * pxPerSecond, 115.110 * pxPerSecond});
    ASSERT_EQ(f.log.regions.size(), 1u);
    EXPECT_NEAR(f.log.regions[0].lowerBound, 31 * 1.875, 1e-9);  // 58.125
    EXPECT_NEAR(f.log.regions[0].upperBound, 62 * 1.875, 1e-9);  // 116.25

    // At 1 px per beat or less the grid is not drawn and nothing snaps.
    Fixture none;
    none.context.transport.duration = 290;
    none.context.transport.bpm = 128;
    none.context.extent = {290, 58000, 600};  // 0.97 px per beat
    none.drag(200, {300, 400});
    ASSERT_EQ(none.log.regions.size(), 1u);
    EXPECT_NEAR(none.log.regions[0].lowerBound, 200 * 290.0 / 600, 1e-9);
    EXPECT_NEAR(none.log.regions[0].upperBound, 400 * 290.0 / 600, 1e-9);
}

TEST(WaveformGestures, ShiftDragPansTheWindow) {
    Fixture f;
    f.zoom = WaveformZoom{4, 4, 1};  // window 4...6.5 s
    f.drag(500, {510, 610}, Qt::ShiftModifier);
    // The grab takes the first movement; the next 100 px to the right shows 0.25 s earlier.
    EXPECT_NEAR(f.zoom.scrollOffset, 3.75, 1e-12);
    EXPECT_TRUE(f.log.regions.empty());
}

TEST(WaveformGestures, NothingGrabsOnAnAreaWithoutWidthOrSong) {
    for (const WaveformExtent& extent : {WaveformExtent{10, 4000, 0}, WaveformExtent{0, 0, 1000}}) {
        Fixture f;
        f.context.extent = extent;
        f.context.transport.duration = extent.duration;
        f.context.transport.loopRegion = LoopRegion{2.0, 4.0};
        f.drag(400, {450, 700});
        EXPECT_TRUE(f.log.regions.empty());
        EXPECT_TRUE(f.log.offsets.empty());
    }
}
