/*
 * Paints the overview strip from two cached images: a background rebuilt only when its key
 * changes, and a viewport frame rebuilt only when its pixel size or colours change. The play
 * cursor is drawn live between the two. Mouse handling keeps the press x. Once the pointer has
 * moved a pixel, it starts a `WaveformOverview` drag on the view's zoom state and reports each
 * update through `zoomStateChanged`. Hovering shows a resize pointer wherever a press would grab
 * an end of the viewport.
 */
#include "ui/waveform/WaveformOverviewStrip.h"

#include "ui/common/Identifiers.h"
#include "ui/common/Theme.h"
#include "ui/waveform/WaveformPainters.h"
#include "ui/waveform/WaveformView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QRegion>

#include <cmath>

namespace ostinel::ui {

namespace {
// The strip turns a press into a drag after this much movement; a plain click changes nothing.
constexpr double kMinimumDragDistance = 1.0;
}  // namespace

WaveformOverviewStrip::WaveformOverviewStrip(WaveformView& view) : QWidget(&view), view_(view) {
    setIdentifier(this, QStringLiteral("waveformOverview"),
                  QStringLiteral("Drag to scroll; drag either edge to resize the zoom window"));
    setAccessibleName(QStringLiteral("Overview"));
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
}

void WaveformOverviewStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Without a paint device, the widget's own ratio sizes the cached images.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : devicePixelRatioF();
    painter.drawImage(QPointF(0, 0), background(ratio));
    const double position = view_.transport().currentPosition;
    WaveformPainters::overviewCursor(painter, view_.geometry(), height(), position);
    // The frame as a blit at whole device pixels: painted anew each frame, its translucent
    // rounded fill went through Qt's span-parallel fill and woke every thread of its pool 30
    // times a second while playing.
    const QRectF frame = WaveformPainters::overviewFrameRect(view_.geometry(), height(), position);
    if (frame.width() > 0.0 && frame.height() > 0.0) {
        // Rounding the left edge to a whole device pixel lands the cached frame on device pixels,
        // so the blit copies rather than resamples; at ratio 2 a left edge of 10.3 becomes 10.5.
        const double x = std::round(frame.left() * ratio) / ratio;
        painter.drawImage(QPointF(x, 0), frameImage(frame.width(), ratio));
    }
}

void WaveformOverviewStrip::positionMoved(double from, double to) {
    const WaveformGeometry g = view_.geometry();
    if (!g.isDrawable()) return;
    QRegion dirty;
    // Both positions are repainted, the old one to erase its line and the new one to draw it; a
    // position with no finite x is skipped.
    for (const double position : {from, to}) {
        const double x = WaveformOverview::viewport(g, position).cursorX;
        if (!std::isfinite(x)) continue;
        // The 1.5 px line is anti-aliased: whole pixels around it, and one more either side.
        dirty += QRectF(x - 2.0, 0.0, 1.5 + 4.0, height()).toAlignedRect();
    }
    // Intersecting with the widget's rectangle keeps the region inside the strip when the cursor
    // sits at an edge.
    update(dirty & rect());
}

const QImage& WaveformOverviewStrip::frameImage(double frameWidth, qreal devicePixelRatio) {
    // The image size is the frame's width and the strip's height in whole device pixels, so small
    // width changes that round to the same size reuse the cache.
    const QSize pixels(int(std::lround(frameWidth * devicePixelRatio)), int(std::lround(height() * devicePixelRatio)));
    FrameKey key{pixels, devicePixelRatio, Theme::color(ThemeToken::Accent).rgba(),
                 Theme::color(ThemeToken::Highlight).rgba()};
    // A null image is rebuilt even when the key matches, so a failed allocation is retried on the
    // next paint.
    if (key == frameKey_ && !frame_.isNull()) return frame_;
    frameKey_ = key;
    frame_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    if (frame_.isNull()) return frame_;
    frame_.setDevicePixelRatio(devicePixelRatio);
    frame_.fill(Qt::transparent);
    QPainter painter(&frame_);
    // The frame is painted at the rounded pixel size in logical units, so its outline fits the
    // image exactly rather than the unrounded width.
    WaveformPainters::overviewFrame(painter, QRectF(0.0, 0.0, pixels.width() / devicePixelRatio,
                                                    pixels.height() / devicePixelRatio));
    return frame_;
}

const QImage& WaveformOverviewStrip::background(qreal devicePixelRatio) {
    // Because the key holds the peaks pointer, a new load rebuilds the image, as do a resize, a
    // ratio change and a change of either colour.
    BackgroundKey key{size(), devicePixelRatio, view_.peaks(), Theme::color(ThemeToken::Surface).rgba(),
                      Theme::color(ThemeToken::SecondaryText).rgba()};
    if (key == backgroundKey_ && !background_.isNull()) return background_;
    backgroundKey_ = std::move(key);
    background_ = QImage((QSizeF(size()) * devicePixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    if (background_.isNull()) return background_;
    background_.setDevicePixelRatio(devicePixelRatio);
    background_.fill(Qt::transparent);
    QPainter painter(&background_);
    const auto& data = view_.peaks();
    WaveformPainters::overviewBackground(painter, width(), height(), data ? &data->peaks : nullptr);
    return background_;
}

void WaveformOverviewStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // The view's follow animation is stopped before this press can start changing the zoom.
    view_.stopFollowAnimation();
    pressX_ = event->position().x();
    // Any drag left over is discarded, so each drag starts from its own press point.
    drag_.reset();
    event->accept();
}

void WaveformOverviewStrip::mouseMoveEvent(QMouseEvent* event) {
    const double x = event->position().x();
    // Without a press, or with the left button up, a movement only updates the hover pointer.
    if (!pressX_ || !(event->buttons() & Qt::LeftButton)) {
        updateHoverCursor(x);
        return;
    }
    const double translation = x - *pressX_;
    if (!drag_) {
        // Below the threshold the press stays a click, and its release changes nothing.
        if (std::abs(translation) < kMinimumDragDistance) return;
        // `beginDrag` decides from the press x what is grabbed; when it returns nothing, each
        // later movement asks again.
        drag_ = WaveformOverview::beginDrag(view_.zoom_, view_.extent(), *pressX_);
        if (!drag_) return;
        if (drag_->target != WaveformOverview::DragTarget::viewport) setCursor(Qt::SizeHorCursor);
    }
    // The translation is measured from the press, not from the last movement, so `updateDrag`
    // always gets the total offset.
    WaveformOverview::updateDrag(view_.zoom_, view_.extent(), *drag_, x, translation);
    view_.zoomStateChanged();
}

void WaveformOverviewStrip::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    pressX_.reset();
    drag_.reset();
    // Recomputing the hover pointer at the release point replaces the resize pointer set during an
    // end drag.
    updateHoverCursor(event->position().x());
    event->accept();
}

void WaveformOverviewStrip::updateHoverCursor(double x) {
    // The resize pointer shows exactly where a press grabs an end.
    const auto target = WaveformOverview::targetAt(view_.geometry(), x);
    if (target && *target != WaveformOverview::DragTarget::viewport) {
        setCursor(Qt::SizeHorCursor);
    } else {
        unsetCursor();
    }
}

}  // namespace ostinel::ui
