/*
 * Turns pointer presses, moves and releases over the waveform into edits of the loop, the beat
 * grid or the scroll. press clears any earlier gesture and records the point. move does nothing
 * until the pointer has travelled minimumDragDistance, then chooses a target from the press
 * position and modifiers, retrying on later moves until something is grabbed. act then routes each
 * movement by kind: loop edges and beats go out through the optional callbacks in actions_,
 * panning changes the zoom state, and loop creation only records the pointer for previewSpan.
 * release commits a created loop or reports a finished edge edit, returns whether the gesture was
 * a tap, and clears all state.
 */
#include "ui/waveform/WaveformGestures.h"

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

namespace {

// floor(a / b) for integers, toward minus infinity.
std::int64_t floorDivide(std::int64_t a, std::int64_t b) {
    // C++ division truncates toward zero, so one is subtracted when there is a remainder and the
    // signs differ: −1 / 4 gives 0, corrected to −1. b must be nonzero; the only caller passes at
    // least 1.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

void WaveformGestures::press(QPointF point) {
    // Clears any gesture left over, so every press starts with no target.
    cancel();
    pressPoint_ = point;
}

void WaveformGestures::cancel() {
    pressPoint_.reset();
    dragging_ = false;
    target_.reset();
    dragStart_.reset();
    currentDragEnd_.reset();
    loopEdited_ = false;
}

std::optional<std::pair<double, double>> WaveformGestures::previewSpan() const {
    // Only loop creation sets both points, and the end only once the drag has begun.
    if (!dragStart_ || !currentDragEnd_) return std::nullopt;
    const double a = dragStart_->x();
    const double b = currentDragEnd_->x();
    // Ordered in pixels, so dragging leftwards gives the same span.
    return std::make_pair(std::min(a, b), std::max(a, b));
}

void WaveformGestures::move(QPointF point, Qt::KeyboardModifiers modifiers, const Context& context, WaveformZoom& zoom) {
    if (!pressPoint_) return;
    if (!dragging_) {
        const QPointF delta = point - *pressPoint_;
        // Until the pointer moves this far, the gesture stays a tap.
        if (std::hypot(delta.x(), delta.y()) < minimumDragDistance) return;
        dragging_ = true;
    }
    if (!target_) {
        // Repeated on every movement until something is grabbed, so a Shift pressed during a
        // drag that grabbed nothing still starts panning.
        chooseTarget(modifiers, context, WaveformGeometry(context.extent, zoom), point.x());
        // When nothing is grabbed (a miss in alignment mode), the gesture idles until the next
        // move tries again.
        if (!target_) return;
        if (target_->kind != WaveformDragTarget::Kind::loopCreation) return;  // nothing moves yet
    }
    act(point, modifiers, context, zoom);
}

void WaveformGestures::chooseTarget(Qt::KeyboardModifiers modifiers, const Context& context,
                                    const WaveformGeometry& geometry, double currentX) {
    // Hit tests use where the button went down.
    const double x = pressPoint_->x();
    const WaveformTransport& t = context.transport;
    using Kind = WaveformDragTarget::Kind;
    if (modifiers & Qt::ShiftModifier) {
        target_ = WaveformDragTarget{Kind::panning};
        // Panning starts from the current x, not the press, so the window does not jump by the
        // threshold distance.
        lastDragX_ = currentX;
        return;
    }
    // A miss leaves target_ empty, and move retries it on later movements.
    if (context.alignmentMode) {
        // Beats only: in alignment mode a drag never draws a loop or moves its edges.
        if (const auto beat = geometry.hitTestBeat(x, t.bpm, t.beatOffset, t.beatsPerBar)) {
            target_ = WaveformDragTarget{Kind::beat, LoopEndpoint::start, *beat};
        }
        return;
    }
    // Loop edges win over beats, even with Alt held.
    if (const auto edge = geometry.hitTestLoopEndpoint(x, t.loopRegion)) {
        target_ = WaveformDragTarget{Kind::loopEndpoint, *edge};
        return;
    }
    // Super grabs a beat as Alt does: window managers that move windows with Alt-drag
    // (openbox, Plasma 5) never pass that drag on, and those that take Super-drag leave Alt.
    if (modifiers & (Qt::AltModifier | Qt::MetaModifier)) {
        if (const auto beat = geometry.hitTestBeat(x, t.bpm, t.beatOffset, t.beatsPerBar)) {
            target_ = WaveformDragTarget{Kind::beat, LoopEndpoint::start, *beat};
            return;
        }
    }
    // The fallback: draw a new loop from the press point.
    target_ = WaveformDragTarget{Kind::loopCreation};
    dragStart_ = *pressPoint_;
}

void WaveformGestures::act(QPointF point, Qt::KeyboardModifiers modifiers, const Context& context, WaveformZoom& zoom) {
    // Shift turns snapping off; it also selects panning, but only when held while the target is
    // chosen.
    const bool snap = !(modifiers & Qt::ShiftModifier);
    const WaveformGeometry geometry(context.extent, zoom);
    switch (target_->kind) {
        case WaveformDragTarget::Kind::loopEndpoint:
            dragLoopEndpoint(point.x(), target_->endpoint, snap, context, geometry);
            break;
        case WaveformDragTarget::Kind::beat:
            // Control stretches the tempo instead of shifting the grid.
            dragBeat(point.x(), target_->beat, modifiers.testFlag(Qt::ControlModifier), context, geometry);
            break;
        case WaveformDragTarget::Kind::panning: {
            // Incremental: each move scrolls by the distance since the last one.
            const double dx = point.x() - lastDragX_;
            lastDragX_ = point.x();
            WaveformZooming::scrollBy(zoom, context.extent, dx);
            break;
        }
        // Only recorded for the preview; no loop is written until release.
        case WaveformDragTarget::Kind::loopCreation: currentDragEnd_ = point; break;
    }
}

void WaveformGestures::dragLoopEndpoint(double x, LoopEndpoint endpoint, bool snap, const Context& context,
                                        const WaveformGeometry& geometry) {
    const auto& loop = context.transport.loopRegion;
    if (!loop || !geometry.isDrawable()) return;
    const WaveformTransport& t = context.transport;
    const double a = loop->lowerBound;
    const double b = loop->upperBound;
    double time = geometry.timeAt(x);
    if (snap) {
        // The start snaps down and the end snaps up, so the edge moves outward to the grid.
        time = geometry.snapTime(time, endpoint == LoopEndpoint::start ? SnapDirection::down : SnapDirection::up,
                                 t.bpm, t.beatOffset);
    }
    const double gap = WaveformGeometry::minimumLoopLength;
    LoopRegion region = *loop;
    if (endpoint == LoopEndpoint::end) {
        // The gap wins over the duration: with a at 10, time 9 gives 10.05.
        region.upperBound = std::max(std::min(time, t.duration), a + gap);
    } else {
        // At least 0, but always 0.05 s before the end.
        region.lowerBound = std::min(std::max(time, 0.0), b - gap);
    }
    if (!std::isfinite(region.lowerBound) || !std::isfinite(region.upperBound)) return;
    if (region == *loop) return;  // nothing new: no write, and no restart on release for it
    // Makes release report loopEditFinished for this gesture.
    loopEdited_ = true;
    if (actions_.loopRegionChange) actions_.loopRegionChange(region);
}

void WaveformGestures::dragBeat(double x, std::int64_t beat, bool stretch, const Context& context,
                                const WaveformGeometry& geometry) {
    const WaveformTransport& t = context.transport;
    if (!geometry.isDrawable() || !WaveformGeometry::isUsableTempo(t.bpm, t.beatOffset)) return;
    const double beatDuration = 60.0 / t.bpm;
    const double time = geometry.timeAt(x);
    if (!stretch) {
        // Moves the grid so the grabbed beat lands under the pointer: beat 8 at 120 bpm dropped at
        // 4.3 s gives offset 0.3.
        const double offset = time - static_cast<double>(beat) * beatDuration;
        if (std::isfinite(offset) && actions_.offsetChange) actions_.offsetChange(offset);
        return;
    }
    // Stretch about the last bar start strictly before the beat, which stays where it is.
    const std::int64_t perBar = std::max<std::int64_t>(t.beatsPerBar, 1);
    // Beat 8 with four beats per bar anchors at 4, beat 9 at 8, beat 0 at −4, so beat − anchor is
    // at least 1.
    const std::int64_t anchor = perBar * floorDivide(beat - 1, perBar);
    const double anchorTime = t.beatOffset + static_cast<double>(anchor) * beatDuration;
    // Written negated so NaN also returns; the pointer must lie after the anchor, or the interval
    // would not be positive.
    if (!(time > anchorTime)) return;
    const double interval = (time - anchorTime) / static_cast<double>(beat - anchor);
    const double bpm = 60.0 / interval;
    // Both bounds are exclusive, and a NaN bpm fails.
    if (!(bpm > lowestStretchBPM && bpm < highestStretchBPM)) return;
    // Anchor 4 at 120 bpm and offset 0 lies at 2.0 s; dragging beat 8 to 4.2 s gives an interval
    // of 0.55 s (≈109.1 bpm) and offset −0.2, which keeps beat 4 at 2.0 s.
    const double offset = anchorTime - static_cast<double>(anchor) * interval;
    if (!std::isfinite(offset)) return;
    // The new tempo is sent before the matching offset.
    if (actions_.bpmChange) actions_.bpmChange(bpm);
    if (actions_.offsetChange) actions_.offsetChange(offset);
}

void WaveformGestures::finishLoopCreation(double x1, double x2, bool snap, const Context& context,
                                          const WaveformGeometry& geometry) {
    if (!geometry.isDrawable()) return;
    const WaveformTransport& t = context.transport;
    // Whichever way the drag went, start is the earlier time.
    double start = geometry.timeAt(std::min(x1, x2));
    double end = geometry.timeAt(std::max(x1, x2));
    if (snap) {
        start = geometry.snapTime(start, SnapDirection::down, t.bpm, t.beatOffset);
        end = geometry.snapTime(end, SnapDirection::up, t.bpm, t.beatOffset);
    }
    // A loop only ever covers the song: a drag past the area's ends, or a snap before the
    // first beat, stops at the song's bounds.
    start = std::max(start, 0.0);
    end = std::min(end, t.duration);
    // A loop of 0.05 s or less is dropped without any callback.
    if (!std::isfinite(start) || !std::isfinite(end) || !(end - start > WaveformGeometry::minimumLoopLength)) return;
    // The loop is sent first, then the edit is reported finished.
    if (actions_.loopRegionChange) actions_.loopRegionChange(LoopRegion{start, end});
    if (actions_.loopEditFinished) actions_.loopEditFinished();
}

bool WaveformGestures::release(QPointF point, Qt::KeyboardModifiers modifiers, const Context& context,
                               const WaveformZoom& zoom) {
    if (!pressPoint_) return false;
    // Never passing the drag threshold makes the gesture a tap.
    const bool wasTap = !dragging_;
    if (target_) {
        const WaveformGeometry geometry(context.extent, zoom);
        // dragStart_ is set only when loop creation was chosen.
        if (target_->kind == WaveformDragTarget::Kind::loopCreation && dragStart_) {
            finishLoopCreation(dragStart_->x(), point.x(), !(modifiers & Qt::ShiftModifier), context, geometry);
        } else if (target_->kind == WaveformDragTarget::Kind::loopEndpoint && loopEdited_) {
            if (actions_.loopEditFinished) actions_.loopEditFinished();
        }
    }
    // Clears everything, so a later move without a press does nothing.
    cancel();
    return wasTap;
}

}  // namespace ostinel::ui
