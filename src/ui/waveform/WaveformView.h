#pragma once
// The zoomable waveform: a row with the visible window's times, the main area (beat grid, peaks,
// loop, preview, cursor, count-in number, markers), the overview strip of the whole song and a
// row with the song's length. It owns only view-local state (zoom, scroll, gestures in
// progress); every edit leaves it as a signal, and the engine's new state comes back through
// `setTransport`.
//
// Input: a tap seeks; drags are `WaveformGestures`'; the wheel pans (a plain wheel holds
// following the playhead off for `wheelHoldMilliseconds`, since X11 wheels carry no phases);
// Ctrl+wheel zooms around the playhead, as do the window's Zoom In and Zoom Out (Ctrl++, Ctrl+-)
// in larger steps; a touchpad pinch zooms where Qt delivers it. Pointer shapes come from hover
// hit tests, and the tooltip over the waveform says how to seek, loop and zoom. The view never
// takes keyboard focus.
//
// Main thread only.

#include "ui/waveform/WaveformData.h"
#include "ui/waveform/WaveformGeometry.h"
#include "ui/waveform/WaveformGestures.h"
#include "ui/waveform/WaveformPainters.h"
#include "ui/waveform/WaveformTagMarker.h"

#include <QList>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <utility>

class QVariantAnimation;

namespace ostinel::ui {

class WaveformOverviewStrip;

class WaveformView : public QWidget {
    Q_OBJECT

public:
    static constexpr int rowHeight = 14;
    static constexpr int rowSpacing = 4;
    static constexpr int overviewHeight = 28;
    /// How long a wheel event without phases keeps the view from following the playhead.
    static constexpr int wheelHoldMilliseconds = 800;
    /// Pixels of panning for one notch of a plain mouse wheel.
    static constexpr double pixelsPerWheelNotch = 48.0;
    /// Zoom factor for one notch of Ctrl+wheel.
    static constexpr double zoomPerWheelNotch = 1.25;
    /// Zoom factor of one Zoom In or Zoom Out.
    static constexpr double zoomPerStep = 2.0;

    explicit WaveformView(QWidget* parent = nullptr);
    ~WaveformView() override;

    void setPeaks(std::shared_ptr<const WaveformData> data);
    const std::shared_ptr<const WaveformData>& peaks() const { return data_; }
    void setTransport(const WaveformTransport& transport);
    const WaveformTransport& transport() const { return transport_; }
    void setMarkers(QList<WaveformTagMarker> markers);
    void setAlignmentMode(bool on);
    bool alignmentMode() const { return alignmentMode_; }
    /// A region to zoom to once, as soon as there are peaks and a width.
    void setInitialZoomRegion(std::optional<std::pair<double, double>> region);
    /// A new song: zoom and scroll back to the whole song, the initial region may apply again.
    void resetViewState();

    const WaveformZoom& zoom() const { return zoom_; }
    void setZoom(const WaveformZoom& zoom);
    /// Zooms by `factor` (above 1 in, below 1 out) keeping the playhead where it is on screen,
    /// within the zoom's limits.
    void zoomAboutPlayhead(double factor);
    void zoomIn() { zoomAboutPlayhead(zoomPerStep); }
    void zoomOut() { zoomAboutPlayhead(1.0 / zoomPerStep); }
    /// The whole song in view.
    void zoomToFit();
    /// The tooltip over the waveform where no marker or beat has a hint of its own.
    static QString navigationHint();
    bool isPanning() const { return isPanning_; }
    /// Beats are too close together to grab at this zoom, and zooming in would separate them.
    bool needsZoomToGrabBeats() const;
    /// Animate following the playhead (tests turn it off to see the result at once).
    void setFollowAnimated(bool animated) { followAnimated_ = animated; }

    /// The main area in widget coordinates, and its geometry.
    QRectF mainAreaRect() const;
    QRect overviewRect() const;
    WaveformExtent extent() const;
    WaveformGeometry geometry() const { return WaveformGeometry(extent(), zoom_); }
    WaveformFrame frame() const;
    const WaveformGestures& gestures() const { return gestures_; }

signals:
    void seekRequested(double time);
    void loopRegionChangeRequested(LoopRegion region);
    /// A loop edit ended (loop edge released after a change, or a loop drawn).
    void loopEditFinished();
    void bpmChangeRequested(double bpm);
    void offsetChangeRequested(double offset);
    void markerTapped(const ostinel::ui::WaveformTagMarker& marker);
    void zoomChanged();
    /// `needsZoomToGrabBeats` changed (zoom, width or tempo).
    void zoomToGrabBeatsChanged(bool needed);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    friend class WaveformOverviewStrip;

    WaveformGestures::Context gestureContext() const;
    QPointF toArea(QPointF widgetPoint) const;
    void applyInitialZoomIfDue();
    void followPosition();
    void stopFollowAnimation();
    void setPanning(bool panning);
    void updateHoverCursor(QPointF areaPoint);
    void zoomStateChanged();
    void checkBeatGrabbing();
    /// The part of the widget that a move of the position from `from` to `to` changes: the
    /// strip both cursors and the played colour between them cover, the area's full height.
    QRect cursorStrip(double from, double to) const;
    /// Where the cursor (and the end of the played part) is drawn for `position`; none when
    /// the position maps to no x.
    std::optional<double> cursorDrawnAt(double position) const;

    std::shared_ptr<const WaveformData> data_;
    WaveformTransport transport_;
    QList<WaveformTagMarker> markers_;
    bool alignmentMode_ = false;
    std::optional<std::pair<double, double>> initialZoomRegion_;
    bool didApplyInitialZoom_ = false;

    WaveformZoom zoom_;
    WaveformGestures gestures_;
    std::optional<WaveformZooming::PinchState> pinch_;
    double pinchScale_ = 1.0;
    bool isPanning_ = false;
    /// Where the latest wheel notch of the pan under way left the window, the playhead then, and
    /// the playhead at the pan's first notch (playback goes on while the wheel turns).
    struct PanRecord {
        double visibleStart = 0.0;
        double visibleEnd = 0.0;
        double playhead = 0.0;
        double playheadAtFirstNotch = 0.0;
    };
    std::optional<PanRecord> panLeftAt_;
    bool zoomNeededToGrabBeats_ = false;
    QTimer wheelHold_;
    QVariantAnimation* followAnimation_ = nullptr;
    bool followAnimated_ = true;
    WaveformOverviewStrip* overview_ = nullptr;
};

}  // namespace ostinel::ui
