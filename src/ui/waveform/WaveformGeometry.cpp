/*
 * Every WaveformGeometry is built from an extent and a zoom state: it clamps the requested zoom to
 * at least 1 and then to at most maxZoom, clamps the scroll into the song, and every mapping, hit
 * test and snap reads that snapshot. The zooming operations build a geometry from the current
 * state, write new zoomLevel, scrollOffset and tempZoomScale, and most end with clampScroll. The
 * overview functions map strip x to song time as x / width * duration. A Drag keeps the window as
 * it was at the drag's start, so each update recomputes from that origin instead of accumulating.
 * A PinchState persists from the first pinchChanged until pinchEnded resets it.
 */
#include "ui/waveform/WaveformGeometry.h"

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

namespace {

// Beat indices stay exact in a double up to 2^53.
constexpr double kLargestBeatIndex = 9007199254740992.0;
// No window shows more beats than this (the grid is only drawn above 1 px per beat).
constexpr double kMostVisibleBeats = 1 << 20;

// One test rejects NaN, both infinities, zero and negatives.
bool positiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

WaveformGeometry::WaveformGeometry(const WaveformExtent& extent, const WaveformZoom& zoom)
    : width_(extent.width), duration_(extent.duration), peakValueCount_(extent.peakValueCount) {
    // Both must hold, since width_ and visibleDuration_ become divisors in the mappings.
    drawable_ = positiveFinite(width_) && positiveFinite(duration_);
    // Integer division by two gives the bin count; an odd last value is dropped.
    const double bins = static_cast<double>(peakValueCount_ / 2);
    // At maxZoom the window holds width / 50 bins: 1000 bins over 500 px give 50 * 1000 / 500 =
    // 100, a window of 10 bins at 50 px each. Without peaks, or when not drawable, it is 1.
    maxZoom_ = (drawable_ && bins > 0.0) ? pixelsPerBinAtMaxZoom * bins / width_ : 1.0;
    double requested = zoom.zoomLevel * zoom.tempZoomScale;
    // A NaN or infinite product falls back to 1, the whole song.
    if (!std::isfinite(requested)) requested = 1.0;
    // The lower bound is applied first and the upper bound last, so maxZoom wins where the two
    // conflict.
    effectiveZoom_ = std::min(std::max(requested, 1.0), maxZoom_);
    // Not drawable: an empty window at 0, so nothing below divides by a zero width or duration.
    if (!drawable_) {
        visibleDuration_ = 0.0;
        visibleStart_ = 0.0;
        return;
    }
    visibleDuration_ = duration_ / effectiveZoom_;
    const double scroll = zoom.scrollOffset;
    // Comparisons with NaN are false, so this branch also catches a NaN offset.
    if (!(scroll >= 0.0)) {  // negative or not a number
        visibleStart_ = 0.0;
    } else {
        // The window is kept inside the song: with duration 100 and zoom 4 the window is 25 s, so
        // a requested 90 becomes 75.
        visibleStart_ = std::min(std::max(duration_ - visibleDuration_, 0.0), scroll);
    }
}

// With maxZoom 1 (no peaks or not drawable) this is the whole song.
double WaveformGeometry::minimumSpan() const { return duration_ / maxZoom_; }

double WaveformGeometry::xPosition(double t) const {
    if (!drawable_) return 0.0;
    // Linear in the window: start 10 s, 20 s shown over 400 px puts t = 15 at x = 100.
    return (t - visibleStart_) / visibleDuration_ * width_;
}

double WaveformGeometry::timeAt(double x) const {
    if (!drawable_) return 0.0;
    // The exact inverse of xPosition, so timeAt(xPosition(t)) returns t up to rounding.
    return visibleStart_ + x / width_ * visibleDuration_;
}

bool WaveformGeometry::isUsableTempo(double bpm, double beatOffset) {
    return positiveFinite(bpm) && std::isfinite(beatOffset);
}

double WaveformGeometry::pixelsPerBeat(double bpm, double beatOffset) const {
    if (!drawable_ || !isUsableTempo(bpm, beatOffset)) return 0.0;
    // Seconds per beat scaled by pixels per second: 120 bpm is 0.5 s, and 400 px over 20 s is 20
    // px/s, giving 10 px.
    const double perBeat = width_ * (60.0 / bpm) / visibleDuration_;
    // A NaN result becomes 0, so callers treat it as no grid.
    return std::isnan(perBeat) ? 0.0 : perBeat;
}

std::optional<BeatRange> WaveformGeometry::visibleBeats(double bpm, double beatOffset) const {
    // Written as !(... > 1) so 0 and NaN both fail; passing also proves the tempo usable, so
    // dividing by bpm below is defined.
    if (!(pixelsPerBeat(bpm, beatOffset) > 1.0)) return std::nullopt;
    const double beat = 60.0 / bpm;
    // First beat at or after the window's start and last at or before its end: offset 0.2, 0.5 s
    // beats and window [10, 30] give ceil(19.6) = 20 and floor(59.6) = 59.
    const double first = std::ceil((visibleStart_ - beatOffset) / beat);
    const double last = std::floor((visibleEnd() - beatOffset) / beat);
    if (!std::isfinite(first) || !std::isfinite(last)) return std::nullopt;
    // Beyond 2^53 a double no longer holds every integer, so the indices would not be exact.
    if (std::abs(first) > kLargestBeatIndex || std::abs(last) > kLargestBeatIndex) return std::nullopt;
    // Caps the number of beats a caller would iterate to 2^20.
    if (last - first + 1.0 > kMostVisibleBeats) return std::nullopt;
    return BeatRange{static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)};
}

bool WaveformGeometry::beatsAreSeparable(double bpm, double beatOffset) const {
    return pixelsPerBeat(bpm, beatOffset) >= minimumBeatSpacing;
}

bool WaveformGeometry::needsZoomToGrabBeats(double bpm, double beatOffset) const {
    return drawable_ && isUsableTempo(bpm, beatOffset) && !beatsAreSeparable(bpm, beatOffset) &&
           effectiveZoom_ < maxZoom_;
}

std::optional<std::int64_t> WaveformGeometry::hitTestBeat(double x, double bpm, double beatOffset,
                                                          std::int64_t beatsPerBar) const {
    // Below the 6 px spacing nothing is grabbed, even when a beat is drawn.
    if (!std::isfinite(x) || !beatsAreSeparable(bpm, beatOffset)) return std::nullopt;
    const auto range = visibleBeats(bpm, beatOffset);
    // A window that falls between two beats gives an empty range.
    if (!range || range->last < range->first) return std::nullopt;
    const double beat = 60.0 / bpm;
    // Where only bar lines are drawn, a press grabs a bar, never the hidden beat beside it.
    const std::int64_t step = pixelsPerBeat(bpm, beatOffset) > beatTickSpacing ? 1 : std::max<std::int64_t>(beatsPerBar, 1);
    // Candidates are at least 6 px apart, so only the three on either side of x can lie within 15 px.
    const double below = std::floor((timeAt(x) - beatOffset) / beat / static_cast<double>(step));
    // The floor of a huge or non-finite time cannot be cast to an int64.
    if (!std::isfinite(below) || std::abs(below) > kLargestBeatIndex) return std::nullopt;
    const auto centre = static_cast<std::int64_t>(below);
    std::optional<std::int64_t> nearest;
    // Starting at the reach means a candidate must lie strictly within 15 px to win.
    double nearestDistance = beatHitDistance;
    // Seven groups around x, each giving beat index k = i * step.
    for (std::int64_t i = centre - 3; i <= centre + 3; ++i) {
        // In doubles first: a stored bar length may be vast, and i * step must not overflow.
        const double index = static_cast<double>(i) * static_cast<double>(step);
        if (std::abs(index) > kLargestBeatIndex) continue;
        const auto k = static_cast<std::int64_t>(index);
        // Beats outside the visible range are not drawn and so cannot be grabbed.
        if (k < range->first || k > range->last) continue;
        const double distance = std::abs(xPosition(beatOffset + static_cast<double>(k) * beat) - x);
        if (distance < nearestDistance) {  // strictly nearer: ties stay with the earlier beat
            nearest = k;
            nearestDistance = distance;
        }
    }
    return nearest;
}

std::optional<LoopEndpoint> WaveformGeometry::hitTestLoopEndpoint(double x, const std::optional<LoopRegion>& loop) const {
    // Not drawable also means xPosition would return 0 for both edges.
    if (!drawable_ || !loop || !std::isfinite(x)) return std::nullopt;
    const double sx = xPosition(loop->lowerBound);
    const double ex = xPosition(loop->upperBound);
    const double ds = std::abs(sx - x);
    const double de = std::abs(ex - x);
    const double reach = loopEdgeHitDistance;
    // The start is checked first and also requires de >= ds, so it wins ties. With the start at x
    // 5, the end at x 12 and a press at x 9, ds is 4 and de is 3, so the end is grabbed.
    if (sx >= -reach && sx <= width_ + reach && ds <= reach && de >= ds) return LoopEndpoint::start;
    if (ex >= -reach && ex <= width_ + reach && de <= reach) return LoopEndpoint::end;
    return std::nullopt;
}

double WaveformGeometry::snapTime(double t, SnapDirection direction, double bpm, double beatOffset) const {
    const double perBeat = pixelsPerBeat(bpm, beatOffset);
    // perBeat > 1 also proves the tempo usable; otherwise t comes back as it was.
    if (!std::isfinite(t) || !(perBeat > 1.0)) return t;
    const double beat = 60.0 / bpm;
    // At or below 20 px the step is four beats, counted from the offset, whatever beatsPerBar is.
    const double step = perBeat > beatTickSpacing ? 1.0 : 4.0;
    const double q = (t - beatOffset) / beat / step;
    // Written negated so a NaN quotient also returns t.
    if (!(std::abs(q) <= kLargestBeatIndex)) return t;
    const double rounded = direction == SnapDirection::down ? std::floor(q) : std::ceil(q);
    // Offset 0.2, 0.5 s beats, step 1 and t = 10.3 give q = 20.2: down snaps to 10.2, up to 10.7.
    const double snapped = rounded * step * beat + beatOffset;
    return std::isfinite(snapped) ? snapped : t;
}

namespace WaveformZooming {

void applyZoomRegion(WaveformZoom& zoom, const WaveformExtent& extent, double start, double span) {
    const double d = extent.duration;
    if (!positiveFinite(d)) return;
    // Read only for minimumSpan and maxZoom, which depend on the extent and not on the zoom state.
    const WaveformGeometry geometry(extent, zoom);
    const double minSpan = geometry.minimumSpan();
    // A NaN span shows the whole song.
    if (std::isnan(span)) span = d;
    const double fitted = std::min(std::max(span, minSpan), d);
    // Duration 200 with maxZoom 50 gives a minimum span of 4; a span of 10 becomes zoom 20. The
    // final max keeps the level at least 1.
    zoom.zoomLevel = std::max(std::min(d / fitted, geometry.maxZoom()), 1.0);
    // Resets any pinch scale so it does not multiply the new level.
    zoom.tempZoomScale = 1.0;
    if (std::isnan(start)) start = 0.0;
    // Clamped against the fitted span: with d 200 and span 10, a start of 195 becomes 190.
    zoom.scrollOffset = std::min(std::max(d - fitted, 0.0), std::max(start, 0.0));
}

bool applyInitialZoom(WaveformZoom& zoom, const WaveformExtent& extent, std::pair<double, double> region) {
    // Returning false leaves the zoom untouched so the caller can try again once the extent is
    // known.
    if (!positiveFinite(extent.duration) || !positiveFinite(extent.width) || extent.peakValueCount == 0) return false;
    // Returning true with nothing applied marks the region as handled even though it cannot be
    // shown.
    if (!std::isfinite(region.first) || !std::isfinite(region.second)) return true;  // nothing sensible to show
    const double span = std::max(region.second - region.first, 0.5);
    const double pad = span / 2.0;
    // Region (30, 32): span 2 and pad 1 show 29 … 33. Region (30, 30.1): span 0.5 and pad 0.25
    // show 29.75 … 30.75.
    applyZoomRegion(zoom, extent, std::max(region.first - pad, 0.0), std::min(2.0 * span, extent.duration));
    return true;
}

std::optional<double> followTarget(const WaveformGeometry& geometry, double position) {
    if (!geometry.isDrawable() || !std::isfinite(position)) return std::nullopt;
    if (position < geometry.visibleStart() || position > geometry.visibleEnd()) {
        // With a 20 s window, position 50 gives 48. The value is not clamped here.
        return position - 0.1 * geometry.visibleDuration();
    }
    return std::nullopt;
}

void clampScroll(WaveformZoom& zoom, const WaveformExtent& extent) {
    const double d = extent.duration;
    if (!positiveFinite(d)) {
        zoom.scrollOffset = 0.0;
        return;
    }
    const WaveformGeometry geometry(extent, zoom);
    // Not drawable: the window counts as the whole song, so room is 0 and the offset becomes 0.
    double vd = geometry.isDrawable() ? geometry.visibleDuration() : d;
    double room = d - vd;
    // A NaN room would make the clamp below depend on argument order, so it becomes 0.
    if (std::isnan(room)) room = 0.0;
    double scroll = zoom.scrollOffset;
    if (std::isnan(scroll)) scroll = 0.0;
    zoom.scrollOffset = std::min(std::max(0.0, scroll), std::max(0.0, room));
}

void scrollBy(WaveformZoom& zoom, const WaveformExtent& extent, double dx) {
    const WaveformGeometry geometry(extent, zoom);
    if (geometry.isDrawable() && std::isfinite(dx)) {
        // Pixels converted to seconds of the window: 400 px showing 20 s and dx 40 move the start
        // 2 s earlier.
        zoom.scrollOffset -= dx / geometry.width() * geometry.visibleDuration();
    }
    // Runs even when nothing moved, so a stale offset is clamped too.
    clampScroll(zoom, extent);
}

void zoomAround(WaveformZoom& zoom, const WaveformExtent& extent, double factor, double anchor) {
    const WaveformGeometry before(extent, zoom);
    if (!before.isDrawable() || !positiveFinite(factor)) return;
    // Scales the effective zoom (already clamped, pinch included), not the stored level.
    zoom.zoomLevel = std::min(std::max(before.effectiveZoom() * factor, 1.0), before.maxZoom());
    zoom.tempZoomScale = 1.0;
    const WaveformGeometry after(extent, zoom);
    if (std::isfinite(anchor)) {
        const double fraction = (anchor - before.visibleStart()) / before.visibleDuration();
        // The anchor keeps its fraction of the window: start 10, 20 s shown and anchor 15 give
        // 0.25; zooming ×2 to 10 s gives a start of 15 − 2.5 = 12.5.
        zoom.scrollOffset = anchor - fraction * after.visibleDuration();
    }
    clampScroll(zoom, extent);
}

void pinchChanged(WaveformZoom& zoom, std::optional<PinchState>& pinch, const WaveformExtent& extent, double scale,
                  double anchor) {
    if (!positiveFinite(scale)) return;
    const WaveformGeometry before(extent, zoom);
    // Recorded on the first call only, so every later scale is relative to the pinch's start.
    if (!pinch) pinch = PinchState{zoom.zoomLevel, before.visibleStart()};
    WaveformZoom atStart = zoom;
    atStart.zoomLevel = pinch->level;
    atStart.tempZoomScale = 1.0;
    // The window as it was when the pinch began, without any temporary scale.
    const WaveformGeometry initial(extent, atStart);
    zoom.tempZoomScale = scale;
    // Built after the scale is set, so its window reflects the clamped zoom level × scale.
    const WaveformGeometry now(extent, zoom);
    // The scroll offset is not clamped here; the geometry constructor clamps it on reading.
    if (!initial.isDrawable() || !std::isfinite(anchor)) return;
    // The anchor keeps its place on screen (the real ratio of the windows, clamps included).
    zoom.scrollOffset = anchor - (anchor - pinch->start) * now.visibleDuration() / initial.visibleDuration();
}

void pinchEnded(WaveformZoom& zoom, std::optional<PinchState>& pinch, const WaveformExtent& extent, double scale) {
    if (!pinch) return;
    // Used only for maxZoom, which does not depend on the pinch state.
    const WaveformGeometry geometry(extent, zoom);
    double level = scale * pinch->level;
    // An infinite or NaN product keeps the level the pinch started from.
    if (!std::isfinite(level)) level = pinch->level;
    zoom.zoomLevel = std::min(std::max(level, 1.0), geometry.maxZoom());
    zoom.tempZoomScale = 1.0;
    // Resetting makes the next pinchChanged record a new starting point.
    pinch.reset();
    clampScroll(zoom, extent);
}

}  // namespace WaveformZooming

namespace WaveformOverview {

Viewport viewport(const WaveformGeometry& geometry, double position) {
    Viewport v;
    const double w = geometry.width();
    const double d = geometry.duration();
    if (geometry.isDrawable()) {
        // Positions over the whole song: d 200 on a 400 px strip puts window [50, 70] at 100 …
        // 140.
        v.start = geometry.visibleStart() / d * w;
        v.trueEnd = geometry.visibleEnd() / d * w;
        v.cursorX = std::isfinite(position) ? position / d * w : 0.0;
    }
    // A window narrower than the frame is drawn at the frame's width; at the strip's right end
    // the frame reaches back from the end, so it is always wide enough to grab in its middle.
    const double strip = std::max(w, 0.0);
    // A 4 px window at x 390 on a 400 px strip is drawn 28 px wide from min(390, 372) = 372.
    v.drawnWidth = std::min(std::max(v.trueEnd - v.start, minimumViewportWidth), strip);
    v.drawnStart = std::max(std::min(v.start, strip - v.drawnWidth), 0.0);
    return v;
}

std::optional<DragTarget> targetAt(const WaveformGeometry& geometry, double x) {
    if (!geometry.isDrawable() || !std::isfinite(x)) return std::nullopt;
    // Only the frame matters for hit testing, so the cursor position passed is irrelevant.
    const Viewport v = viewport(geometry, 0.0);
    const double drawnEnd = v.drawnStart + v.drawnWidth;
    // A window a few pixels wide is drawn wider; were its true ends the grips, every press on it
    // would resize it, and a drag meant to move it would shrink it to nothing.
    const double inward = std::min(handleHitDistance, v.drawnWidth / 3.0);
    if (x >= v.drawnStart - handleHitDistance && x <= v.drawnStart + inward) return DragTarget::leadingHandle;
    if (x >= drawnEnd - inward && x <= drawnEnd + handleHitDistance) return DragTarget::trailingHandle;
    // Any other press, even far outside the frame, grabs the viewport; beginDrag then recentres on
    // it.
    return DragTarget::viewport;
}

std::optional<Drag> beginDrag(WaveformZoom& zoom, const WaveformExtent& extent, double startX) {
    const WaveformGeometry geometry(extent, zoom);
    const std::optional<DragTarget> target = targetAt(geometry, startX);
    if (!target) return std::nullopt;
    const double w = extent.width;
    const double d = extent.duration;
    const double vs = geometry.visibleStart();
    const double vd = geometry.visibleDuration();
    const Viewport v = viewport(geometry, 0.0);
    // Snapshot of the window at the press; updateDrag always measures from it.
    Drag drag{*target, vs, vd};
    if (*target == DragTarget::viewport && (startX < v.drawnStart || startX > v.drawnStart + v.drawnWidth)) {
        // A drag from outside the window first centres the window there.
        const double centre = std::min(std::max(startX, 0.0), w) / w * d;
        // w 400, d 200, a 20 s window and a press at x 300 centre on 150 s, giving an offset of
        // 140.
        zoom.scrollOffset = std::min(std::max(d - vd, 0.0), std::max(centre - vd / 2.0, 0.0));
        // Later translations are measured from the recentred window, not the old one.
        drag.scroll0 = zoom.scrollOffset;
    }
    return drag;
}

void updateDrag(WaveformZoom& zoom, const WaveformExtent& extent, const Drag& drag, double currentX,
                double translationX) {
    const WaveformGeometry geometry(extent, zoom);
    if (!geometry.isDrawable() || !std::isfinite(currentX) || !std::isfinite(translationX)) return;
    const double w = extent.width;
    const double d = extent.duration;
    const double minSpan = geometry.minimumSpan();
    // Only the grips use the absolute x, kept on the strip; the viewport uses the translation.
    const double x = std::min(std::max(currentX, 0.0), w);
    switch (drag.target) {
        case DragTarget::viewport:
            zoom.scrollOffset = std::min(std::max(d - drag.visibleDuration0, 0.0),
                                         std::max(drag.scroll0 + translationX / w * d, 0.0));
            break;
        case DragTarget::leadingHandle: {
            const double end = drag.scroll0 + drag.visibleDuration0;
            // The window's end from the drag's start stays fixed; the start stops minSpan before
            // it.
            const double start = std::min(end - minSpan, std::max(x / w * d, 0.0));
            WaveformZooming::applyZoomRegion(zoom, extent, start, end - start);
            break;
        }
        case DragTarget::trailingHandle: {
            const double start = drag.scroll0;
            // The start stays fixed; the end stops at the song's end and at least minSpan after
            // the start.
            const double end = std::max(std::min(x / w * d, d), start + minSpan);
            WaveformZooming::applyZoomRegion(zoom, extent, start, end - start);
            break;
        }
    }
}

}  // namespace WaveformOverview
}  // namespace ostinel::ui
