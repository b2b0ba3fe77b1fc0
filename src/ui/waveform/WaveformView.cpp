/*
 * Draws and drives the zoomable waveform. Every paint builds one WaveformFrame from the current
 * transport, peaks and zoom and hands it to WaveformPainters in layers, while position-only
 * transport updates repaint just the strip the cursor crossed. Pointer input goes to
 * WaveformGestures, whose actions only emit signals, so loop, tempo and offset edits reach the
 * engine and come back through setTransport. Each change of zoom or scroll, whether from wheel,
 * pinch, gesture, following or reset, ends in zoomStateChanged, which repaints view and strip,
 * emits zoomChanged and rechecks whether beats can be grabbed. Direct zoom changes stop the follow
 * animation first, so a running glide cannot overwrite them.
 */
#include "ui/waveform/WaveformView.h"

#include "audio/ConsoleFormat.h"
#include "ui/common/AlignmentHints.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/Theme.h"
#include "ui/waveform/WaveformOverviewStrip.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

namespace {
// Over a beat marker outside alignment mode: the two modifiers that grab it.
const char* const kBeatHelp = "Alt- or Super-drag moves the beat grid; add Ctrl to stretch BPM.";
}  // namespace

WaveformView::WaveformView(QWidget* parent) : QWidget(parent) {
    setIdentifier(this, QStringLiteral("waveformView"));
    setAccessibleName(QStringLiteral("Waveform"));
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
    // The fixed rows take 3*4 + 2*14 + 28 = 68 px, so the minimum of 92 px leaves 24 px for the
    // main area.
    setMinimumHeight(3 * rowSpacing + 2 * rowHeight + overviewHeight + 24);

    // The strip gets the view itself; as a friend it reads the view's private state, and its
    // geometry is set in resizeEvent.
    overview_ = new WaveformOverviewStrip(*this);
    // A new colour scheme repaints the whole view, not just what the cursor moves over next.
    connect(Theme::instance(), &Theme::appearanceChanged, this, [this] {
        update();
        overview_->update();
    });

    wheelHold_.setSingleShot(true);
    wheelHold_.setInterval(wheelHoldMilliseconds);
    // When the hold runs out the pan counts as over, so followPosition may move the window again.
    connect(&wheelHold_, &QTimer::timeout, this, [this] { setPanning(false); });

    followAnimation_ = new QVariantAnimation(this);
    followAnimation_->setDuration(200);
    followAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    // Each animation step writes the scroll offset directly and goes through zoomStateChanged, so
    // the strip and zoomChanged listeners see every step.
    connect(followAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        zoom_.scrollOffset = value.toDouble();
        zoomStateChanged();
    });

    // The view never edits loop, tempo or offset itself: each gesture action only emits a signal,
    // and the lambdas fill Actions' members in declaration order.
    gestures_.setActions(WaveformGestures::Actions{
        [this](LoopRegion region) { emit loopRegionChangeRequested(region); },
        [this] { emit loopEditFinished(); },
        [this](double bpm) { emit bpmChangeRequested(bpm); },
        [this](double offset) { emit offsetChangeRequested(offset); },
    });
}

WaveformView::~WaveformView() = default;

QRectF WaveformView::mainAreaRect() const {
    const double top = rowHeight + rowSpacing;
    // Clamped at zero for a widget shorter than the fixed rows. At a height of 260 the area runs
    // from y 18 with 260 - 68 = 192 px, ending at 210.
    const double h = std::max(0, height() - 3 * rowSpacing - 2 * rowHeight - overviewHeight);
    return QRectF(0.0, top, width(), h);
}

QRect WaveformView::overviewRect() const {
    // Above the bottom row and one spacing: at a height of 260 the strip starts at 260 - 14 - 4 -
    // 28 = 214 and ends at 242.
    return QRect(0, height() - rowHeight - rowSpacing - overviewHeight, width(), overviewHeight);
}

WaveformExtent WaveformView::extent() const {
    // With no peaks loaded the peak count is 0; the width is the widget's full width in logical
    // pixels.
    return WaveformExtent{transport_.duration, data_ ? data_->peaks.size() : 0, static_cast<double>(width())};
}

WaveformFrame WaveformView::frame() const {
    WaveformFrame f;
    f.geometry = geometry();
    f.height = mainAreaRect().height();
    f.transport = transport_;
    f.peaks = data_ ? &data_->peaks : nullptr;
    return f;
}

WaveformGestures::Context WaveformView::gestureContext() const {
    return WaveformGestures::Context{transport_, extent(), alignmentMode_};
}

QPointF WaveformView::toArea(QPointF widgetPoint) const { return widgetPoint - mainAreaRect().topLeft(); }

void WaveformView::setPeaks(std::shared_ptr<const WaveformData> data) {
    const std::size_t before = data_ ? data_->peaks.size() : 0;
    data_ = std::move(data);
    // Only a change in the number of peaks retries the initial zoom; a new buffer of the same
    // length keeps the zoom as it is.
    if ((data_ ? data_->peaks.size() : 0) != before) applyInitialZoomIfDue();
    zoomStateChanged();
}

void WaveformView::setTransport(const WaveformTransport& transport) {
    // An unchanged transport costs no repaint and no following.
    if (transport == transport_) return;
    const bool moved = transport.currentPosition != transport_.currentPosition;
    // The old transport with only the new position: if it equals the new one, nothing but the
    // position changed.
    WaveformTransport onlyMoved = transport_;
    onlyMoved.currentPosition = transport.currentPosition;
    // While it plays, usually only the position moves: repainting just the strips the old and
    // the new cursor cover keeps ~30 full repaints a second off the main thread. The count-in
    // numeral follows the cursor across the area, so it takes a full repaint.
    const bool positionOnly = onlyMoved == transport && !transport.countInRemaining && !transport_.countInRemaining;
    const double before = transport_.currentPosition;
    const WaveformZoom zoomBefore = zoom_;
    transport_ = transport;
    // When following is animated this only starts the animation, so zoom_ is unchanged here and
    // the partial repaint still applies.
    if (moved) followPosition();
    if (positionOnly && zoom_ == zoomBefore) {
        // At 1.0x on a song of a few minutes the cursor crosses a device pixel only every few
        // frames: until it does, the area would be drawn as it is.
        if (cursorDrawnAt(before) != cursorDrawnAt(transport_.currentPosition))
            update(cursorStrip(before, transport_.currentPosition));
        // The strip repaints its own part from the old and new positions.
        overview_->positionMoved(before, transport_.currentPosition);
    } else {
        update();
        overview_->update();
    }
    // Tempo, offset or duration may have changed, so the beat-grab flag is recomputed; a signal
    // goes out only on a change.
    checkBeatGrabbing();
}

std::optional<double> WaveformView::cursorDrawnAt(double position) const {
    WaveformFrame f = frame();
    f.transport.currentPosition = position;
    // Measured with the device pixel ratio, so the comparison in setTransport is in device pixels
    // rather than logical ones.
    const double x = WaveformPainters::cursorX(f, devicePixelRatioF());
    if (std::isnan(x)) return std::nullopt;
    return x;
}

QRect WaveformView::cursorStrip(double from, double to) const {
    const QRectF area = mainAreaRect();
    const WaveformGeometry g = geometry();
    // An empty rectangle when nothing can be drawn, so setTransport repaints no strip.
    if (!g.isDrawable() || area.height() <= 0.0) return QRect();
    const auto x = [&](double position) {
        const double v = g.xPosition(position);
        // Off either side (or not a number): the played colour may still reach to that edge.
        return std::isfinite(v) ? std::clamp(v, 0.0, area.width()) : (v > 0.0 ? area.width() : 0.0);
    };
    const double a = x(from), b = x(to);
    // The cursor is 2 px wide from its x, and the played part's bars end at it: a few pixels
    // either side cover rounding and anti-aliased edges.
    const double left = std::min(a, b) - 3.0, right = std::max(a, b) + 2.0 + 3.0;
    return QRectF(area.left() + left, area.top(), right - left, area.height()).toAlignedRect() & rect();
}

void WaveformView::setMarkers(QList<WaveformTagMarker> markers) {
    // Relies on the markers' defaulted equality: an identical list costs no repaint.
    if (markers == markers_) return;
    markers_ = std::move(markers);
    update();
}

void WaveformView::setAlignmentMode(bool on) {
    if (on == alignmentMode_) return;
    alignmentMode_ = on;
    // Clearing the tooltip drops a hint shown under the other mode, since the mode decides which
    // hint applies.
    setToolTip(QString());
    update();
}

void WaveformView::setInitialZoomRegion(std::optional<std::pair<double, double>> region) {
    initialZoomRegion_ = region;
    // Stored before trying, so a region set before peaks or a width arrive is applied later by
    // setPeaks or resizeEvent.
    applyInitialZoomIfDue();
}

void WaveformView::resetViewState() {
    stopFollowAnimation();
    gestures_.cancel();
    pinch_.reset();
    zoom_ = WaveformZoom{};
    // Clearing the flag lets the stored initial region apply again once the new song's peaks
    // arrive.
    didApplyInitialZoom_ = false;
    zoomStateChanged();
}

void WaveformView::setZoom(const WaveformZoom& zoom) {
    // Stopped first so the next animation step does not overwrite the zoom set here.
    stopFollowAnimation();
    zoom_ = zoom;
    zoomStateChanged();
}

void WaveformView::zoomAboutPlayhead(double factor) {
    stopFollowAnimation();
    // The zoom's limits are kept by WaveformZooming; the playhead is the fixed point of the zoom.
    WaveformZooming::zoomAround(zoom_, extent(), factor, transport_.currentPosition);
    zoomStateChanged();
}

void WaveformView::zoomToFit() { setZoom(WaveformZoom{}); }

QString WaveformView::navigationHint() {
    return QStringLiteral("Click to seek, drag to set a loop. Ctrl+wheel zooms about the playhead (or Ctrl++ and "
                          "Ctrl+-, Ctrl+0 for the whole song); the wheel scrolls.");
}

void WaveformView::zoomStateChanged() {
    // The single path for any zoom or scroll change: view and strip repaint, listeners hear of it,
    // and the beat-grab flag follows the new spacing.
    update();
    overview_->update();
    emit zoomChanged();
    checkBeatGrabbing();
}

bool WaveformView::needsZoomToGrabBeats() const {
    return geometry().needsZoomToGrabBeats(transport_.bpm, transport_.beatOffset);
}

void WaveformView::checkBeatGrabbing() {
    const bool needed = needsZoomToGrabBeats();
    // The cached flag starts false, so a first check that finds beats grabbable emits nothing.
    if (needed == zoomNeededToGrabBeats_) return;
    zoomNeededToGrabBeats_ = needed;
    emit zoomToGrabBeatsChanged(needed);
}

void WaveformView::applyInitialZoomIfDue() {
    if (didApplyInitialZoom_ || !initialZoomRegion_) return;
    // Only an apply that succeeds marks it done; otherwise a later setPeaks, resize or new region
    // tries again.
    if (WaveformZooming::applyInitialZoom(zoom_, extent(), *initialZoomRegion_)) {
        didApplyInitialZoom_ = true;
        zoomStateChanged();
    }
}

void WaveformView::followPosition() {
    // The window stays put while the user pans, or drags on the area or the strip.
    if (isPanning_ || gestures_.isDragging() || overview_->isDragging()) return;
    // A running glide is left to finish instead of restarting on each position update.
    if (followAnimation_->state() == QAbstractAnimation::Running) return;
    const WaveformGeometry g = geometry();
    const auto target = WaveformZooming::followTarget(g, transport_.currentPosition);
    // No target means the playhead needs no scroll at the current zoom.
    if (!target) return;
    if (!followAnimated_) {
        zoom_.scrollOffset = *target;
        zoomStateChanged();
        return;
    }
    // Animate from where the window is drawn now (the stored offset may lie outside the song).
    followAnimation_->setStartValue(g.visibleStart());
    followAnimation_->setEndValue(*target);
    followAnimation_->start();
}

void WaveformView::stopFollowAnimation() {
    if (followAnimation_ && followAnimation_->state() == QAbstractAnimation::Running) followAnimation_->stop();
}

void WaveformView::setPanning(bool panning) {
    // The record is printed only on the change from panning to not panning, and only when a notch
    // recorded where the window went.
    if (isPanning_ && !panning && panLeftAt_) {
        // Where the wheel left the window, before following takes it back: a record of the
        // gesture that outlives it (the program's output), for whoever checks it afterwards.
        printLine(QStringLiteral("🖐️ Waveform wheel pan ended: window %1 – %2, playhead %3, at the first notch %4")
                      .arg(WaveformPainters::timeLabel(panLeftAt_->visibleStart),
                           WaveformPainters::timeLabel(panLeftAt_->visibleEnd),
                           WaveformPainters::timeLabel(panLeftAt_->playhead),
                           WaveformPainters::timeLabel(panLeftAt_->playheadAtFirstNotch))
                      .toStdString());
    }
    // Dropped on any end of a pan, so the next pan's first notch records its own starting
    // playhead.
    if (!panning) panLeftAt_.reset();
    isPanning_ = panning;
}

void WaveformView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The strip follows the new height, and a new width can make the initial zoom possible and
    // change how far apart beats are drawn.
    overview_->setGeometry(overviewRect());
    applyInitialZoomIfDue();
    checkBeatGrabbing();
}

void WaveformView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRect exposed = event->rect();
    // Built once per paint; every layer below draws from this frame.
    const WaveformFrame baseFrame = frame();
    const WaveformGeometry& g = baseFrame.geometry;

    QString shown;
    if (g.isDrawable()) {
        const QString from = WaveformPainters::timeLabel(g.visibleStart());
        const QString to = WaveformPainters::timeLabel(g.visibleEnd());
        // Rows outside the exposed part are left alone: a moving cursor exposes only a strip of the area.
        if (exposed.intersects(QRect(0, 0, width(), rowHeight))) {
            WaveformPainters::timeRow(painter, QRectF(0, 0, width(), rowHeight), from, to, 1.0);
        }
        shown = from + QStringLiteral(" – ") + to;
    }
    // The visible window, for assistive technology and the geometry dump (the view draws it).
    if (property("text").toString() != shown) setProperty("text", shown);
    // A reader hears what the eye finds on it: the part shown, the loop and the grid's first beat.
    QString described = shown;
    if (g.isDrawable()) {
        if (transport_.loopRegion) {
            described += QStringLiteral("; loop ") + WaveformPainters::timeLabel(transport_.loopRegion->lowerBound) +
                         QStringLiteral(" to ") + WaveformPainters::timeLabel(transport_.loopRegion->upperBound);
        }
        // A non-finite offset adds no first-beat text.
        if (std::isfinite(transport_.beatOffset)) {
            described += QStringLiteral("; first beat at ") + WaveformPainters::timeLabel(transport_.beatOffset);
        }
    }
    setReadableDescription(this, described);
    // The bottom row always shows 0 to the song's duration, whatever the zoom.
    if (exposed.intersects(QRect(0, height() - rowHeight, width(), rowHeight))) {
        WaveformPainters::timeRow(painter, QRectF(0, height() - rowHeight, width(), rowHeight),
                                  WaveformPainters::timeLabel(0.0), WaveformPainters::timeLabel(transport_.duration),
                                  1.0);
    }

    const QRectF area = mainAreaRect();
    // Nothing in the main area needs drawing when the exposed part misses it.
    if (!exposed.intersects(area.toAlignedRect())) return;
    painter.save();
    // The painters work in area coordinates, origin at the area's top left, clipped to its size.
    painter.translate(area.topLeft());
    painter.setClipRect(QRectF(0, 0, area.width(), area.height()));
    WaveformFrame f = baseFrame;
    f.exposedLeft = exposed.left() - area.left();
    // Exposed columns in area x; QRect::right is inclusive, so an exposed x of 100 with width 12
    // gives right() 111 and an exclusive end of 112.
    f.exposedRight = exposed.right() + 1 - area.left();
    // Layer order matters: grid under peaks, loop and preview over them, then cursor and count-in,
    // with markers drawn last on top.
    WaveformPainters::beatGrid(painter, f);
    WaveformPainters::peaks(painter, f);
    WaveformPainters::loopRegion(painter, f);
    if (const auto span = gestures_.previewSpan()) WaveformPainters::loopPreview(painter, f, *span);
    WaveformPainters::cursor(painter, f);
    WaveformPainters::countIn(painter, f);
    WaveformPainters::markers(painter, WaveformPainters::layOutMarkers(f, markers_));
    painter.restore();
}

void WaveformView::mousePressEvent(QMouseEvent* event) {
    // Other buttons and presses outside the area are ignored, so they pass to the parent.
    if (event->button() != Qt::LeftButton || !mainAreaRect().contains(event->position())) {
        event->ignore();
        return;
    }
    // Stopped so the window does not slide under the pointer during a drag.
    stopFollowAnimation();
    gestures_.press(toArea(event->position()));
    event->accept();
}

void WaveformView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF point = toArea(event->position());
    if (gestures_.isPressed() && (event->buttons() & Qt::LeftButton)) {
        const WaveformZoom before = zoom_;
        // The gesture may change zoom_, which it receives by reference; only a real change goes
        // through zoomStateChanged.
        gestures_.move(point, event->modifiers(), gestureContext(), zoom_);
        if (!(zoom_ == before)) zoomStateChanged();
        const auto& target = gestures_.target();
        if (target && (target->kind == WaveformDragTarget::Kind::loopEndpoint ||
                       target->kind == WaveformDragTarget::Kind::beat)) {
            // A loop edge or beat drag keeps the resize cursor even when the pointer leaves the
            // grip.
            setCursor(Qt::SizeHorCursor);
        }
        update();
        return;
    }
    updateHoverCursor(point);
}

void WaveformView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !gestures_.isPressed()) {
        event->ignore();
        return;
    }
    const QPointF point = toArea(event->position());
    const WaveformGestures::Context context = gestureContext();
    // The release reports whether the press was a tap; only a tap seeks or opens a marker, and a
    // marker under the point wins over seeking.
    const bool wasTap = gestures_.release(point, event->modifiers(), context, zoom_);
    if (wasTap) {
        const WaveformFrame f = frame();
        const auto layouts = WaveformPainters::layOutMarkers(f, markers_);
        if (const MarkerLayout* hit = WaveformPainters::markerAt(layouts, point)) {
            emit markerTapped(hit->marker);
        } else if (f.geometry.isDrawable()) {
            emit seekRequested(f.geometry.timeAt(point.x()));
        }
    }
    updateHoverCursor(point);
    update();
    event->accept();
}

void WaveformView::leaveEvent(QEvent* event) {
    // During a drag the cursor shape stays while the pointer is outside the widget.
    if (!gestures_.isPressed()) unsetCursor();
    QWidget::leaveEvent(event);
}

void WaveformView::updateHoverCursor(QPointF areaPoint) {
    // The area in its own coordinates, matching the point from toArea.
    const QRectF area(QPointF(0, 0), mainAreaRect().size());
    bool resize = false;
    if (area.contains(areaPoint)) {
        const WaveformFrame f = frame();
        if (alignmentMode_) {
            // In alignment mode only beats offer the resize cursor; otherwise only the loop edges'
            // grips do.
            resize = f.geometry.hitTestBeat(areaPoint.x(), transport_.bpm, transport_.beatOffset, transport_.beatsPerBar)
                         .has_value();
        } else {
            for (const QRectF& grip : WaveformPainters::loopEdgeGrips(f)) resize = resize || grip.contains(areaPoint);
        }
    }
    if (resize) {
        setCursor(Qt::SizeHorCursor);
    } else {
        unsetCursor();
    }
}

void WaveformView::wheelEvent(QWheelEvent* event) {
    // Outside the main area the wheel is left to the parent.
    if (!mainAreaRect().contains(event->position())) {
        event->ignore();
        return;
    }
    // Consumed even when nothing moves, so an enclosing scroll area does not scroll instead.
    event->accept();
    stopFollowAnimation();
    const QPoint angle = event->angleDelta();
    const QPoint pixels = event->pixelDelta();

    if (event->modifiers() & Qt::ControlModifier) {
        // Ctrl+wheel zooms about the playhead: the mouse's stand-in for a pinch.
        const double notches = (pixels.isNull() ? angle.y() / 120.0 : pixels.y() / 50.0);
        if (notches != 0.0) zoomAboutPlayhead(std::pow(zoomPerWheelNotch, notches));
        return;
    }

    double dx = 0.0, dy = 0.0;
    if (!pixels.isNull()) {
        dx = pixels.x();
        dy = pixels.y();
    } else {
        // One 120-unit notch pans 48 px.
        dx = angle.x() / 120.0 * pixelsPerWheelNotch;
        dy = angle.y() / 120.0 * pixelsPerWheelNotch;
    }
    // Either direction pans: most mice only have the vertical wheel.
    WaveformZooming::scrollBy(zoom_, extent(), dx + dy);
    zoomStateChanged();
    if (const WaveformGeometry g = geometry(); g.isDrawable()) {
        const double firstNotch = panLeftAt_ ? panLeftAt_->playheadAtFirstNotch : transport_.currentPosition;
        // Refreshed on each notch, but the first notch's playhead is carried over from the earlier
        // record for the whole pan.
        panLeftAt_ = PanRecord{g.visibleStart(), g.visibleEnd(), transport_.currentPosition, firstNotch};
    }

    // With phases the pan lasts from begin through momentum to end, and the hold timer is not
    // used.
    switch (event->phase()) {
        case Qt::NoScrollPhase:
            // No phases on X11 wheels: hold following off for a moment after each notch.
            setPanning(true);
            wheelHold_.start();
            break;
        case Qt::ScrollBegin:
        case Qt::ScrollUpdate:
        case Qt::ScrollMomentum:
            wheelHold_.stop();
            setPanning(true);
            break;
        case Qt::ScrollEnd:
            wheelHold_.stop();
            setPanning(false);
            break;
    }
}

bool WaveformView::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::ToolTip: {
            // Priority: a marker's flag or band help, then the alignment hint, then the beat help,
            // then the navigation hint while anything is drawable.
            auto* help = static_cast<QHelpEvent*>(event);
            const QPointF point = toArea(help->pos());
            QString text;
            if (mainAreaRect().contains(help->pos())) {
                const auto layouts = WaveformPainters::layOutMarkers(frame(), markers_);
                bool onFlag = false;
                if (const MarkerLayout* hit = WaveformPainters::markerAt(layouts, point, &onFlag)) {
                    text = onFlag ? hit->flagHelp : hit->bandHelp;
                } else if (alignmentMode_) {
                    text = needsZoomToGrabBeats() ? alignmentZoomHint() : alignmentDragHint();
                } else if (geometry().hitTestBeat(point.x(), transport_.bpm, transport_.beatOffset,
                                                  transport_.beatsPerBar)) {
                    text = QString::fromUtf8(kBeatHelp);
                } else if (geometry().isDrawable()) {
                    // Nothing on screen says that the waveform zooms: the tooltip does.
                    text = navigationHint();
                }
            }
            if (text.isEmpty()) {
                QToolTip::hideText();
                // An empty text hides any shown tooltip; the event is still reported as handled.
                event->ignore();
            } else {
                QToolTip::showText(help->globalPos(), text, this);
            }
            return true;
        }
        case QEvent::NativeGesture: {
            auto* gesture = static_cast<QNativeGestureEvent*>(event);
            // A pinch outside the main area falls through to QWidget's handling.
            if (!mainAreaRect().contains(gesture->position())) break;
            switch (gesture->gestureType()) {
                case Qt::BeginNativeGesture: pinchScale_ = 1.0; break;
                case Qt::ZoomNativeGesture:
                    stopFollowAnimation();
                    // Scale accumulates by multiplication: two steps of 0.1 give 1.1 * 1.1 = 1.21,
                    // reset to 1 at the gesture's begin and end.
                    pinchScale_ *= 1.0 + gesture->value();
                    WaveformZooming::pinchChanged(zoom_, pinch_, extent(), pinchScale_, transport_.currentPosition);
                    zoomStateChanged();
                    break;
                case Qt::EndNativeGesture:
                    // The end hands the final scale to WaveformZooming before the scale resets.
                    WaveformZooming::pinchEnded(zoom_, pinch_, extent(), pinchScale_);
                    pinchScale_ = 1.0;
                    zoomStateChanged();
                    break;
                default: break;
            }
            event->accept();
            return true;
        }
        default: break;
    }
    return QWidget::event(event);
}

}  // namespace ostinel::ui
