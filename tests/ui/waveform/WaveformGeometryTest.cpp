// The shared geometry as tables: zoom limits, the visible window, time <-> x, the initial
// region, following, scrolling and zooming, the beat grid's hit tests and snapping (including
// tempos that must return at once), and the overview strip's drag.

#include "ui/waveform/WaveformGeometry.h"
#include "ui/waveform/WaveformPainters.h"

#include <QUuid>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ostinel;
using namespace ostinel::ui;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 100 s of peaks at 200 bins per second in a 1000-px area: deepest zoom 1000, window >= 0.1 s.
WaveformExtent hundredSeconds(double width = 1000) { return {100.0, 40000, width}; }

}  // namespace

TEST(WaveformGeometry, ZoomLimitsAndVisibleWindow) {
    struct Case {
        const char* name;
        WaveformExtent extent;
        WaveformZoom zoom;
        double maxZoom, effective, visibleStart, visibleDuration;
    };
    const Case cases[] = {
        {"whole song", hundredSeconds(), {1, 0, 1}, 1000, 1, 0, 100},
        {"zoom 4 at 30 s", hundredSeconds(), {4, 30, 1}, 1000, 4, 30, 25},
        {"zoom below 1 is 1", hundredSeconds(), {0.2, 30, 1}, 1000, 1, 0, 100},
        {"zoom beyond the deepest", hundredSeconds(), {5000, 10, 1}, 1000, 1000, 10, 0.1},
        {"pinch factor multiplies", hundredSeconds(), {2, 0, 3}, 1000, 6, 0, 100.0 / 6},
        {"negative scroll shows 0", hundredSeconds(), {4, -5, 1}, 1000, 4, 0, 25},
        {"scroll past the end rests at the end", hundredSeconds(), {4, 90, 1}, 1000, 4, 75, 25},
        {"NaN scroll shows 0", hundredSeconds(), {4, kNaN, 1}, 1000, 4, 0, 25},
        {"no peaks: zoom 1 whatever is asked", {100, 0, 1000}, {50, 10, 1}, 1, 1, 0, 100},
        {"narrower area zooms deeper", hundredSeconds(500), {1, 0, 1}, 2000, 1, 0, 100},
    };
    for (const Case& c : cases) {
        const WaveformGeometry g(c.extent, c.zoom);
        EXPECT_TRUE(g.isDrawable()) << c.name;
        EXPECT_DOUBLE_EQ(g.maxZoom(), c.maxZoom) << c.name;
        EXPECT_DOUBLE_EQ(g.effectiveZoom(), c.effective) << c.name;
        EXPECT_DOUBLE_EQ(g.visibleStart(), c.visibleStart) << c.name;
        EXPECT_DOUBLE_EQ(g.visibleDuration(), c.visibleDuration) << c.name;
    }
}

TEST(WaveformGeometry, TimeAndXMapBothWaysUnclamped) {
    const WaveformGeometry g(hundredSeconds(), WaveformZoom{4, 30, 1});  // window 30...55 s
    const struct {
        double t, x;
    } cases[] = {{30, 0}, {55, 1000}, {42.5, 500}, {25, -200}, {60, 1200}, {0, -1200}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(g.xPosition(c.t), c.x) << c.t;
        EXPECT_DOUBLE_EQ(g.timeAt(c.x), c.t) << c.x;
    }
}

TEST(WaveformGeometry, ZeroWidthOrDurationMapsAndHitsNothing) {
    const WaveformExtent extents[] = {{100, 40000, 0}, {0, 40000, 1000}, {kNaN, 40000, 1000}, {100, 40000, -5},
                                      {kInf, 40000, 1000}};
    for (const WaveformExtent& e : extents) {
        const WaveformGeometry g(e, WaveformZoom{});
        EXPECT_FALSE(g.isDrawable());
        EXPECT_EQ(g.xPosition(10), 0.0);
        EXPECT_EQ(g.timeAt(10), 0.0);
        EXPECT_FALSE(g.visibleBeats(120, 0));
        EXPECT_FALSE(g.hitTestBeat(0, 120, 0, 4));
        EXPECT_FALSE(g.hitTestLoopEndpoint(0, LoopRegion{0, 1}));
        EXPECT_EQ(g.snapTime(1.3, SnapDirection::down, 120, 0), 1.3);
    }
}

TEST(WaveformGeometry, ApplyZoomRegionAndInitialRegion) {
    struct Case {
        const char* name;
        double start, span;
        bool initial;  // through applyInitialZoom with (start, start + span)
        double zoomLevel, scrollOffset;
    };
    const Case cases[] = {
        {"initial 10...11 s shows 9.5...11.5", 10, 1, true, 50, 9.5},
        {"initial 0...0.2 s widens to the window 0...1 s", 0, 0.2, true, 100, 0},
        {"a span longer than the song", 20, 500, false, 1, 0},
        {"a span below the shortest window", 40, 0.01, false, 1000, 40},
        {"a window that would pass the end", 99, 10, false, 10, 90},
        {"a start before 0", -5, 10, false, 10, 0},
    };
    for (const Case& c : cases) {
        WaveformZoom zoom{7, 3, 2};
        if (c.initial) {
            ASSERT_TRUE(WaveformZooming::applyInitialZoom(zoom, hundredSeconds(), {c.start, c.start + c.span}));
        } else {
            WaveformZooming::applyZoomRegion(zoom, hundredSeconds(), c.start, c.span);
        }
        EXPECT_DOUBLE_EQ(zoom.zoomLevel, c.zoomLevel) << c.name;
        EXPECT_DOUBLE_EQ(zoom.scrollOffset, c.scrollOffset) << c.name;
        EXPECT_EQ(zoom.tempZoomScale, 1.0) << c.name;
    }
    // The initial region waits for peaks and a width.
    WaveformZoom zoom;
    EXPECT_FALSE(WaveformZooming::applyInitialZoom(zoom, {100, 0, 1000}, {10, 11}));
    EXPECT_FALSE(WaveformZooming::applyInitialZoom(zoom, {100, 40000, 0}, {10, 11}));
    EXPECT_EQ(zoom, WaveformZoom{});
}

TEST(WaveformGeometry, FollowingScrollingAndZoomingAroundThePlayhead) {
    const WaveformExtent e = hundredSeconds();
    // Following: a position outside the window stands one tenth from the left.
    const WaveformGeometry g(e, WaveformZoom{4, 30, 1});
    EXPECT_FALSE(WaveformZooming::followTarget(g, 40));
    EXPECT_DOUBLE_EQ(*WaveformZooming::followTarget(g, 60), 57.5);
    EXPECT_DOUBLE_EQ(*WaveformZooming::followTarget(g, 10), 7.5);
    EXPECT_FALSE(WaveformZooming::followTarget(WaveformGeometry(e, WaveformZoom{}), 99));

    struct Scroll {
        WaveformZoom zoom;
        double dx, expected;
    };
    const Scroll scrolls[] = {
        {{4, 30, 1}, -100, 32.5},  // 100 px left shows later times
        {{4, 30, 1}, 100, 27.5},   {{4, 1, 1}, 1000, 0},  {{4, 70, 1}, -1000, 75},
        {{1, 0, 1}, -300, 0},      // the whole song shows: nothing to scroll
        {{4, 30, 1}, kNaN, 30},     {{4, 30, 1}, 0, 30},   // a vertical-only event re-clamps
    };
    for (const Scroll& s : scrolls) {
        WaveformZoom zoom = s.zoom;
        WaveformZooming::scrollBy(zoom, e, s.dx);
        EXPECT_DOUBLE_EQ(zoom.scrollOffset, s.expected) << s.dx;
    }
    WaveformZoom none{4, 30, 1};
    WaveformZooming::scrollBy(none, {0, 0, 1000}, -50);
    EXPECT_EQ(none.scrollOffset, 0.0);

    // Ctrl+wheel and pinch keep the playhead where it is on screen.
    WaveformZoom zoom{4, 30, 1};
    const double playhead = 40;
    const double before = WaveformGeometry(e, zoom).xPosition(playhead);
    WaveformZooming::zoomAround(zoom, e, 2.0, playhead);
    EXPECT_DOUBLE_EQ(zoom.zoomLevel, 8);
    EXPECT_NEAR(WaveformGeometry(e, zoom).xPosition(playhead), before, 1e-9);
    WaveformZooming::zoomAround(zoom, e, 1e9, playhead);
    EXPECT_DOUBLE_EQ(zoom.zoomLevel, 1000);  // no deeper than one bin per 50 px

    std::optional<WaveformZooming::PinchState> pinch;
    WaveformZoom pinched{1, 0, 1};
    WaveformZooming::pinchChanged(pinched, pinch, e, 0.5, 20);
    WaveformZooming::pinchEnded(pinched, pinch, e, 0.5);
    EXPECT_EQ(pinched.zoomLevel, 1.0);  // a pinch out at zoom 1 stays at 1
    EXPECT_EQ(pinched.scrollOffset, 0.0);
    EXPECT_FALSE(pinch);
}

TEST(WaveformGeometry, BeatGridHitsAndSnaps) {
    // 10 s in 1000 px at 120 bpm: beats every 0.5 s, 50 px apart.
    const WaveformGeometry g({10, 4000, 1000}, WaveformZoom{});
    EXPECT_DOUBLE_EQ(g.pixelsPerBeat(120, 0), 50);
    const auto range = g.visibleBeats(120, 0.25);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, -0);
    EXPECT_EQ(range->last, 19);
    EXPECT_EQ(g.visibleBeats(120, 0.1)->first, 0);
    EXPECT_EQ(g.visibleBeats(120, 0.6)->first, -1);  // beats before the offset count

    EXPECT_EQ(g.hitTestBeat(114, 120, 0, 4), 2);     // beat 2 at x = 100
    EXPECT_FALSE(g.hitTestBeat(115, 120, 0, 4));      // 15 px is not closer than 15

    struct Snap {
        double ppbBpm;  // bpm giving the spacing
        double t;
        SnapDirection direction;
        double expected;
    };
    // 120 bpm: 50 px per beat (single beats); 300 bpm: 20 px (groups of four beats).
    const Snap snaps[] = {
        {120, 1.3, SnapDirection::down, 1.0}, {120, 1.3, SnapDirection::up, 1.5},
        {120, 1.5, SnapDirection::up, 1.5},   {300, 1.3, SnapDirection::up, 1.6},
        {300, 0.3, SnapDirection::down, 0.0},
    };
    for (const Snap& s : snaps) {
        EXPECT_DOUBLE_EQ(g.snapTime(s.t, s.direction, s.ppbBpm, 0), s.expected) << s.ppbBpm << " " << s.t;
    }
}

TEST(WaveformGeometry, APressGrabsTheNearestDrawnBeat) {
    // 120 bpm over a 1000 px area whose song is as long as gives `pixelsPerBeat`: beat k at
    // x = offset + k * pixelsPerBeat. Up to 20 px per beat only bar lines are drawn.
    constexpr std::optional<std::int64_t> none;
    const struct Case {
        const char* name;
        double pixelsPerBeat;
        std::int64_t beatsPerBar;
        double offsetPixels;
        double x;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"bars only: on a bar line, its beat", 8, 4, 0, 64, 8},
        {"bars only: the hidden beat beside the bar is nearer, the bar wins", 8, 4, 0, 70, 8},
        {"bars only: between bars, the nearer bar", 8, 4, 0, 83, 12},
        {"bars only: 16 px from both bars", 8, 4, 0, 80, none},
        {"bars only: three beats a bar", 8, 3, 0, 50, 6},
        {"bars only: a bar before the offset", 8, 4, 36, 14, -4},
        {"every beat a bar: the nearest beat", 8, 1, 0, 70, 9},
        {"a vast bar length: beat 0 is the only bar", 8, std::numeric_limits<std::int64_t>::max(), 16, 10, 0},
        {"at 20 px still bars only: a hidden beat 5 px away is not grabbed", 20, 4, 0, 95, none},
        {"at 6 px a bar is grabbed", 6, 4, 0, 49, 8},
        {"below 6 px nothing, not even on a bar", 5.9, 4, 0, 8 * 5.9, none},
        {"beats drawn: the nearer of two in reach", 24, 4, 0, 38, 2},
        {"beats drawn: halfway, the earlier", 24, 4, 0, 36, 1},
        {"beats drawn: only within 15 px", 50, 4, 0, 85, none},
    };
    for (const Case& c : cases) {
        const double duration = 1000 * 0.5 / c.pixelsPerBeat;
        const WaveformGeometry g({duration, std::size_t(400 * duration) + 2, 1000}, WaveformZoom{});
        ASSERT_NEAR(g.pixelsPerBeat(120, 0), c.pixelsPerBeat, 1e-9) << c.name;
        const double offset = c.offsetPixels / c.pixelsPerBeat * 0.5;
        EXPECT_EQ(g.hitTestBeat(c.x, 120, offset, c.beatsPerBar), c.expected) << c.name;
    }
}

TEST(WaveformGeometry, SnapSpacingTableFromTheEdgeDrag) {
    // The end edge dragged to 2.3 beats past the offset: 30 px per beat snaps to beat 3, 15 px to
    // beat 4 (groups of four) down to just over 1 px per beat, and at 1 px or less nothing snaps.
    const struct {
        double pixelsPerBeat;
        double expectedBeats;
    } cases[] = {{30, 3}, {15, 4}, {6, 4}, {5.9, 4}, {1.5, 4}, {1.0, 2.3}, {0.5, 2.3}};
    for (const auto& c : cases) {
        const double beat = 0.5;
        const double width = c.pixelsPerBeat * 10.0 / beat;  // a 10 s window
        const WaveformGeometry g({10, 400000, width}, WaveformZoom{});
        EXPECT_NEAR(g.snapTime(0.2 + 2.3 * beat, SnapDirection::up, 120, 0.2), 0.2 + c.expectedBeats * beat, 1e-12)
            << c.pixelsPerBeat;
    }
}

TEST(WaveformGeometry, UnusableTempoReturnsAtOnce) {
    const WaveformGeometry g({300, 120000, 1600}, WaveformZoom{});
    const struct {
        double bpm, offset;
    } cases[] = {{0, 0}, {-120, 0}, {kNaN, 0}, {kInf, 0}, {1e300, 0}, {120, kNaN}, {120, 1e300},
                 {120, -1e300}, {1e7, 0}};
    for (const auto& c : cases) {
        EXPECT_FALSE(g.hitTestBeat(800, c.bpm, c.offset, 4)) << c.bpm << " " << c.offset;
        EXPECT_EQ(g.snapTime(12.3, SnapDirection::down, c.bpm, c.offset), 12.3) << c.bpm << " " << c.offset;
        const auto range = g.visibleBeats(c.bpm, c.offset);
        EXPECT_FALSE(range) << c.bpm << " " << c.offset;
    }
    // A vast beat (a tempo near 0): one beat at most in any window, far from the pointer.
    EXPECT_FALSE(g.hitTestBeat(800, 1e-300, 0, 4));
    const auto one = g.visibleBeats(1e-300, 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->last - one->first, 0);
    // Zoomed in far, a grid offset beyond exact beat indices neither hits nor snaps.
    const WaveformGeometry deep({300, 120000, 1600}, WaveformZoom{100, 10, 1});
    EXPECT_FALSE(deep.hitTestBeat(800, 120, 1e300, 4));
    EXPECT_EQ(deep.snapTime(12.3, SnapDirection::up, 120, 1e300), 12.3);
}

TEST(WaveformGeometry, LoopEdgeHitTests) {
    const WaveformGeometry g({10, 4000, 1000}, WaveformZoom{});  // 100 px per second
    const struct {
        LoopRegion loop;
        double x;
        std::optional<LoopEndpoint> expected;
    } cases[] = {
        {{2, 4}, 205, LoopEndpoint::start}, {{2, 4}, 388, LoopEndpoint::end},
        {{2, 4}, 300, std::nullopt},        {{2, 4}, 212, LoopEndpoint::start},
        {{2, 4}, 213, std::nullopt},        {{2, 2.1}, 205, LoopEndpoint::start},  // equal: start
        {{2, 2.1}, 207, LoopEndpoint::end},                                      // nearer end
        {{-0.1, 4}, 0, LoopEndpoint::start},  // an edge 10 px outside still answers at the border
        {{-0.13, 4}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(g.hitTestLoopEndpoint(c.x, c.loop), c.expected) << c.loop.lowerBound << " " << c.x;
    }
    EXPECT_FALSE(g.hitTestLoopEndpoint(205, std::nullopt));
}

TEST(WaveformGeometry, OverviewDragTargetsAndResults) {
    const WaveformExtent e = hundredSeconds();  // strip 1000 px: 10 px per second
    struct Case {
        const char* name;
        WaveformZoom zoom;
        double startX, currentX;
        WaveformOverview::DragTarget target;
        double zoomLevel, scrollOffset;
    };
    using T = WaveformOverview::DragTarget;
    const Case cases[] = {
        {"viewport follows the pointer", {4, 30, 1}, 400, 500, T::viewport, 4, 40},
        {"a start outside centres first", {4, 30, 1}, 800, 800 + 10, T::viewport, 4, 68.5},
        {"centring stops at the end", {4, 30, 1}, 990, 995, T::viewport, 4, 75},
        {"leading handle moves the start", {4, 30, 1}, 305, 100, T::leadingHandle, 100.0 / 45, 10},
        {"trailing handle moves the end", {4, 30, 1}, 548, 700, T::trailingHandle, 2.5, 30},
        {"leading past the end stops at the shortest window", {4, 30, 1}, 300, 900, T::leadingHandle, 1000, 54.9},
        {"trailing past the strip stops at the song's end", {4, 30, 1}, 550, 1500, T::trailingHandle, 100.0 / 70, 30},
        {"zoom 1: its right end zooms in from 0", {1, 0, 1}, 995, 500, T::trailingHandle, 2, 0},
        // A window 14 px wide (1.4 s) is drawn 28 px wide, from 500 to 528.
        {"a narrow window's drawn middle moves it", {100.0 / 1.4, 50, 1}, 514, 614, T::viewport, 100.0 / 1.4, 60},
        {"a narrow window's start grabs its leading end", {100.0 / 1.4, 50, 1}, 503, 450, T::leadingHandle, 100.0 / 6.4, 45},
        {"a narrow window's drawn right end grabs its trailing end", {100.0 / 1.4, 50, 1}, 526, 700, T::trailingHandle, 5, 50},
        {"a press just past the drawn frame centres the window there", {100.0 / 1.4, 50, 1}, 540, 545, T::viewport, 100.0 / 1.4, 53.8},
        // At the song's end the frame reaches back from the strip's end: 972 to 1000.
        {"a narrow window at the end moves from its drawn middle", {100.0 / 1.4, 98.6, 1}, 986, 886, T::viewport, 100.0 / 1.4, 88.6},
        {"a narrow window at the end: its drawn start grabs the leading end", {100.0 / 1.4, 98.6, 1}, 974, 900, T::leadingHandle, 10, 90},
    };
    for (const Case& c : cases) {
        WaveformZoom zoom = c.zoom;
        const auto drag = WaveformOverview::beginDrag(zoom, e, c.startX);
        ASSERT_TRUE(drag) << c.name;
        EXPECT_EQ(drag->target, c.target) << c.name;
        WaveformOverview::updateDrag(zoom, e, *drag, c.currentX, c.currentX - c.startX);
        EXPECT_NEAR(zoom.zoomLevel, c.zoomLevel, 1e-9) << c.name;
        EXPECT_NEAR(zoom.scrollOffset, c.scrollOffset, 1e-9) << c.name;
    }
    WaveformZoom zoom;
    EXPECT_FALSE(WaveformOverview::beginDrag(zoom, {0, 0, 1000}, 10));  // no song: no drag
    const auto v = WaveformOverview::viewport(WaveformGeometry({0, 0, 1000}, zoom), 0);
    EXPECT_EQ(v.start, 0.0);
    EXPECT_EQ(v.drawnStart, 0.0);
    EXPECT_EQ(v.drawnWidth, 28.0);
}

// A tag's flag stays inside the view at the song's start and end, so its label is never cut.
TEST(WaveformMarkers, FlagsStayInsideTheView) {
    WaveformFrame frame;
    frame.geometry = WaveformGeometry(hundredSeconds(), WaveformZoom{});
    frame.height = 200.0;
    for (const double time : {0.0, 0.05, 50.0, 99.95, 100.0}) {
        WaveformTagMarker marker{QUuid::createUuid(), QUuid::createUuid(), time, std::nullopt, QStringLiteral("Verse")};
        const auto layouts = WaveformPainters::layOutMarkers(frame, {marker});
        ASSERT_EQ(layouts.size(), 1u) << time;
        ASSERT_TRUE(layouts[0].flag.has_value()) << time;
        EXPECT_GE(layouts[0].flag->left(), 0.0) << time;
        EXPECT_LE(layouts[0].flag->right(), frame.width()) << time;
    }
}
