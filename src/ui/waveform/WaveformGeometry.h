#pragma once
// The geometry every part of the waveform shares: the view's zoom and scroll state, the mapping
// between song time and x in an area of a given width, the visible window, the beat grid's
// visible beats, hit tests and snapping, and the operations that zoom and scroll.
//
// Painters, gestures and the overview strip all ask one `WaveformGeometry` snapshot instead of
// computing coordinates themselves, so they always agree. Everything here is a pure function of
// its arguments: no widget, no Qt event, testable as a table.
//
// Guards: a width or duration that is zero, negative or not finite makes the geometry
// "not drawable": nothing maps, nothing hits. A tempo that is not finite and positive, or beats
// closer than `minimumBeatSpacing` on screen, give no beat hits and no snapping, at once.
//
// Main thread (the view), or any thread for tests; no shared state.

#include "library/Song.h"  // LoopRegion

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace ostinel::ui {

/// The view's own zoom and scroll: the only state that zooming and scrolling change.
struct WaveformZoom {
    double zoomLevel = 1.0;      // committed zoom; 1 shows the whole song
    double scrollOffset = 0.0;   // requested window start (s); readers clamp it
    double tempZoomScale = 1.0;  // factor of a pinch in progress
    bool operator==(const WaveformZoom&) const = default;
};

/// What the geometry is computed over: the song's length, the number of peak values (two per
/// bin) and the width of the area in pixels.
struct WaveformExtent {
    double duration = 0.0;
    std::size_t peakValueCount = 0;
    double width = 0.0;
};

/// The engine's state the waveform shows, copied in by the section.
struct WaveformTransport {
    double duration = 0.0;
    double currentPosition = 0.0;
    std::optional<LoopRegion> loopRegion;
    double bpm = 120.0;
    double beatOffset = 0.0;
    std::int64_t beatsPerBar = 4;
    std::optional<int> countInRemaining;
    bool operator==(const WaveformTransport&) const = default;
};

enum class LoopEndpoint { start, end };
enum class SnapDirection { down, up };

struct BeatRange {
    std::int64_t first = 0;
    std::int64_t last = -1;  // inclusive; empty when last < first
};

class WaveformGeometry {
public:
    /// One bin may span at most this many pixels at the deepest zoom.
    static constexpr double pixelsPerBinAtMaxZoom = 50.0;
    /// Closer beats are neither hit nor snapped to.
    static constexpr double minimumBeatSpacing = 6.0;
    static constexpr double beatHitDistance = 15.0;
    static constexpr double loopEdgeHitDistance = 12.0;
    /// Beats are drawn (ticks and lines) above this spacing; below it only bars.
    static constexpr double beatTickSpacing = 20.0;
    static constexpr double minimumLoopLength = 0.05;

    WaveformGeometry() = default;
    WaveformGeometry(const WaveformExtent& extent, const WaveformZoom& zoom);

    double width() const { return width_; }
    double duration() const { return duration_; }
    std::size_t peakValueCount() const { return peakValueCount_; }
    /// Width and duration finite and positive: only then does anything map, paint or hit.
    bool isDrawable() const { return drawable_; }

    double maxZoom() const { return maxZoom_; }
    double effectiveZoom() const { return effectiveZoom_; }
    double visibleDuration() const { return visibleDuration_; }
    double visibleStart() const { return visibleStart_; }
    double visibleEnd() const { return visibleStart_ + visibleDuration_; }
    /// The shortest window the limits allow (the whole song when there are no peaks).
    double minimumSpan() const;

    /// x of time t; unclamped (a time before the window gives a negative x). 0 when not drawable.
    double xPosition(double t) const;
    /// Time at x; unclamped. 0 when not drawable.
    double timeAt(double x) const;

    // --- The beat grid on this window -------------------------------------------------------
    /// bpm finite and positive, offset finite.
    static bool isUsableTempo(double bpm, double beatOffset);
    /// Pixels between beats; 0 when the tempo is not usable or nothing is drawable.
    double pixelsPerBeat(double bpm, double beatOffset) const;
    /// Beats k whose time lies in the window; none when the grid cannot be drawn (spacing not
    /// above 1 px) or its indices would not fit.
    std::optional<BeatRange> visibleBeats(double bpm, double beatOffset) const;
    /// Whether beats are far enough apart to be grabbed or snapped to.
    bool beatsAreSeparable(double bpm, double beatOffset) const;
    /// Beats cannot be grabbed at this zoom, and zooming in would make them grabbable.
    bool needsZoomToGrabBeats(double bpm, double beatOffset) const;

    /// The drawn beat nearest to x within 15 px (ties to the earlier beat). Only what is drawn
    /// is grabbed: where beats are 20 px apart or closer only bar lines are drawn, so only bars
    /// (indices divisible by max(beatsPerBar, 1)) are candidates; below 6 px nothing is.
    std::optional<std::int64_t> hitTestBeat(double x, double bpm, double beatOffset, std::int64_t beatsPerBar) const;
    /// The loop edge within 12 px of x; the start wins ties; an edge more than 12 px outside
    /// the area cannot be grabbed.
    std::optional<LoopEndpoint> hitTestLoopEndpoint(double x, const std::optional<LoopRegion>& loop) const;
    /// t rounded down or up to the grid: to beats when beats are more than 20 px apart, else to
    /// groups of four beats; unchanged when beats are 1 px apart or less (the grid is not drawn).
    double snapTime(double t, SnapDirection direction, double bpm, double beatOffset) const;

private:
    double width_ = 0.0;
    double duration_ = 0.0;
    std::size_t peakValueCount_ = 0;
    bool drawable_ = false;
    double maxZoom_ = 1.0;
    double effectiveZoom_ = 1.0;
    double visibleDuration_ = 0.0;
    double visibleStart_ = 0.0;
};

/// The operations that change the zoom and scroll state.
namespace WaveformZooming {

/// Window from `start`, `span` seconds long, as far as the limits allow. Nothing without a
/// duration.
void applyZoomRegion(WaveformZoom& zoom, const WaveformExtent& extent, double start, double span);

/// The region shown once, with half its length of context on each side (at least 0.5 s long).
/// Returns false (and changes nothing) while it cannot apply yet: no duration, width or peaks.
bool applyInitialZoom(WaveformZoom& zoom, const WaveformExtent& extent, std::pair<double, double> region);

/// The scroll offset that brings the play position p back into view one tenth of the window
/// from the left, or none when p is visible (or nothing is drawable).
std::optional<double> followTarget(const WaveformGeometry& geometry, double position);

/// Moves the window by dx pixels (positive dx shows earlier times) and clamps it into the song.
void scrollBy(WaveformZoom& zoom, const WaveformExtent& extent, double dx);

/// Clamps the scroll offset into [0, duration - visible duration] (0 without a duration).
void clampScroll(WaveformZoom& zoom, const WaveformExtent& extent);

/// Multiplies the zoom by `factor` (within the limits), keeping time `anchor` at its place on
/// screen; the scroll offset is clamped afterwards.
void zoomAround(WaveformZoom& zoom, const WaveformExtent& extent, double factor, double anchor);

/// A pinch in progress: the zoom and window start when it began.
struct PinchState {
    double level = 1.0;
    double start = 0.0;
};
/// Sets the temporary scale and keeps `anchor` (the play position) where it was on screen.
void pinchChanged(WaveformZoom& zoom, std::optional<PinchState>& pinch, const WaveformExtent& extent,
                  double scale, double anchor);
/// Commits the pinch's zoom and clamps the scroll offset.
void pinchEnded(WaveformZoom& zoom, std::optional<PinchState>& pinch, const WaveformExtent& extent, double scale);

}  // namespace WaveformZooming

/// The overview strip's viewport and its drag, in the strip's own coordinates.
namespace WaveformOverview {

enum class DragTarget { viewport, leadingHandle, trailingHandle };

struct Viewport {
    double start = 0.0;       // x of the window's start
    double trueEnd = 0.0;     // x of the window's end
    double drawnStart = 0.0;  // x of the drawn frame: the window's start, or less at the strip's end
    double drawnWidth = 28.0; // at least 28 px (but no wider than the strip)
    double cursorX = 0.0;
};

inline constexpr double minimumViewportWidth = 28.0;
inline constexpr double handleHitDistance = 10.0;

Viewport viewport(const WaveformGeometry& geometry, double position);

/// What a press at x grabs: an end of the viewport as it is drawn, or the viewport itself. Each
/// end reaches 10 px outwards but at most a third of the drawn frame inwards, so a narrow window
/// keeps a middle that moves it. None when the strip or the song has no length.
std::optional<DragTarget> targetAt(const WaveformGeometry& geometry, double x);

struct Drag {
    DragTarget target = DragTarget::viewport;
    double scroll0 = 0.0;
    double visibleDuration0 = 0.0;
};

/// The first event of a drag starting at x: picks the target (and centres the window on x when
/// the drag starts outside it). None when the strip or the song has no length.
std::optional<Drag> beginDrag(WaveformZoom& zoom, const WaveformExtent& extent, double startX);
/// Every event of the drag, always from the window at its beginning.
void updateDrag(WaveformZoom& zoom, const WaveformExtent& extent, const Drag& drag, double currentX,
                double translationX);

}  // namespace WaveformOverview

}  // namespace ostinel::ui
