#pragma once
// The strip of the whole song under the main waveform: a miniature of the peaks, the play
// position and the viewport framing the window the main area shows. Dragging the viewport
// scrolls; dragging either end resizes the zoom window; a drag that starts outside the viewport
// first centres it there. It changes only the view's zoom and scroll, never the engine.
//
// Main thread only; a child of `WaveformView`, whose state it reads and writes.

#include "ui/waveform/WaveformData.h"
#include "ui/waveform/WaveformGeometry.h"

#include <QImage>
#include <QVector>
#include <QWidget>

#include <memory>
#include <optional>

namespace ostinel::ui {

class WaveformView;

class WaveformOverviewStrip : public QWidget {
    Q_OBJECT

public:
    explicit WaveformOverviewStrip(WaveformView& view);

    bool isDragging() const { return drag_.has_value(); }
    /// Only the play position moved: repaints the strips its old and new line cover.
    void positionMoved(double from, double to);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void updateHoverCursor(double x);
    // The background (panel, miniature, outline) only changes with the size, the peaks and the
    // appearance; it is kept as an image so a repaint during playback is one blit plus the
    // viewport.
    const QImage& background(qreal devicePixelRatio);

    struct BackgroundKey {
        QSize size;
        qreal devicePixelRatio = 0.0;
        std::shared_ptr<const WaveformData> peaks;  // held, so a new load never reuses its address
        QRgb surface = 0;
        QRgb secondaryText = 0;
        bool operator==(const BackgroundKey&) const = default;
    };
    BackgroundKey backgroundKey_;
    QImage background_;
    // The viewport's frame, which changes only with its width (the zoom), the strip's height
    // and the appearance: blitted where it stands, under the moving play position.
    const QImage& frameImage(double frameWidth, qreal devicePixelRatio);
    struct FrameKey {
        QSize pixels;
        qreal devicePixelRatio = 0.0;
        QRgb accent = 0;
        QRgb highlight = 0;
        bool operator==(const FrameKey&) const = default;
    };
    FrameKey frameKey_;
    QImage frame_;

    WaveformView& view_;
    std::optional<double> pressX_;
    std::optional<WaveformOverview::Drag> drag_;
};

}  // namespace ostinel::ui
