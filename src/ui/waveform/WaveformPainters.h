#pragma once
// The waveform's drawing, one painter per concern, in paint order. Every painter reads one
// `WaveformFrame` (the shared geometry, the engine state and the peaks) and draws only its own
// layer; adding a layer means adding a painter, not growing a paintEvent.
//
//   main area:  beat grid -> peaks (played part in the accent colour) -> loop region -> loop
//               preview -> cursor -> count-in number -> markers
//   rows:       visible-range row above the area, song-range row below the overview strip
//   overview:   background, miniature, position, viewport, handles
//
// All coordinates are the area's own (0,0 at its top-left). A frame that is not drawable (zero
// width or duration) paints nothing. Colours are read from the theme at paint time.
//
// Main thread (painting). Pure functions of their arguments.

#include "ui/waveform/WaveformData.h"
#include "ui/waveform/WaveformGeometry.h"
#include "ui/waveform/WaveformTagMarker.h"

#include <QList>
#include <QRectF>
#include <QString>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

class QPainter;

namespace ostinel::ui {

/// What the main area's painters share.
struct WaveformFrame {
    WaveformGeometry geometry;
    double height = 0.0;
    WaveformTransport transport;
    const std::vector<float>* peaks = nullptr;  // two values per bin; may be null
    /// The part of the area a repaint exposes (area x). Painters may leave out what lies wholly
    /// outside it (the painter's clip holds the rest): while playing, only the cursor's strip is.
    double exposedLeft = -std::numeric_limits<double>::infinity();
    double exposedRight = std::numeric_limits<double>::infinity();

    static constexpr double bandTop = 22.0;
    static constexpr double bandMargin = 42.0;
    static constexpr double minimumBandHeight = 24.0;

    double width() const { return geometry.width(); }
    double bandHeight() const;
    double bandBottom() const { return bandTop + bandHeight(); }
    QRectF band() const { return QRectF(0.0, bandTop, width(), bandHeight()); }
    /// Height of a peak value (-1 on the band's bottom edge, +1 on its top edge), values beyond
    /// full scale held at the edges.
    double y(float value) const;
    bool isDrawable() const { return geometry.isDrawable() && height > 0.0; }
};

/// Where one marker's band and flag lie (area coordinates); shared by the painter, the tap and
/// the tool tip.
struct MarkerLayout {
    WaveformTagMarker marker;
    std::optional<QRectF> band;
    std::optional<QRectF> flag;  // the whole padded flag, symbol and label
    QString bandHelp;
    QString flagHelp;
};

namespace WaveformPainters {

void beatGrid(QPainter& painter, const WaveformFrame& frame);
/// Dense bars (one per 3 px) or, beyond 5 px per bin, a detailed line.
void peaks(QPainter& painter, const WaveformFrame& frame);
/// Which renderer `peaks` uses.
bool usesDetailedPeaks(const WaveformFrame& frame);
void loopRegion(QPainter& painter, const WaveformFrame& frame);
void loopPreview(QPainter& painter, const WaveformFrame& frame, std::pair<double, double> xSpan);
void cursor(QPainter& painter, const WaveformFrame& frame);
/// The cursor's x in the area on whole device pixels, where the cursor and the end of the played
/// part are drawn (the raster engine fills and clips them there without smoothing anyway), so
/// the drawing changes only when this does. Infinite or not a number as the position maps.
double cursorX(const WaveformFrame& frame, double devicePixelRatio);
void countIn(QPainter& painter, const WaveformFrame& frame);

std::vector<MarkerLayout> layOutMarkers(const WaveformFrame& frame, const QList<WaveformTagMarker>& markers);
void markers(QPainter& painter, const std::vector<MarkerLayout>& layouts);
/// The marker whose flag or band is under the point (the topmost: later markers lie over
/// earlier ones; a flag over a band).
const MarkerLayout* markerAt(const std::vector<MarkerLayout>& layouts, QPointF point, bool* onFlag = nullptr);

/// "m:ss" of whole seconds; a time that is not finite reads as 0, a negative one too.
QString timeLabel(double seconds);
/// A row of two labels pushed to its ends, inset 6 px.
void timeRow(QPainter& painter, const QRectF& rect, const QString& left, const QString& right, double opacity);

/// The overview strip over its own rect (0,0,width,height) with the view's geometry: its
/// background (panel, miniature of the whole song, outline), which changes only with the size,
/// the peaks and the appearance, then the position and the viewport over it.
void overviewBackground(QPainter& painter, double width, double height, const std::vector<float>* peaks);
void overviewViewport(QPainter& painter, const WaveformGeometry& geometry, double height, double position);
// Its parts: the play position's line, and the viewport's frame with its handles in `frame`
// (from `overviewFrameRect`), which the strip keeps as an image while playing.
void overviewCursor(QPainter& painter, const WaveformGeometry& geometry, double height, double position);
void overviewFrame(QPainter& painter, const QRectF& frame);
QRectF overviewFrameRect(const WaveformGeometry& geometry, double height, double position);
void overview(QPainter& painter, const WaveformGeometry& geometry, double height, double position,
              const std::vector<float>* peaks);

/// The edge grips of the main area's loop region (24 px zones centred on each drawn edge).
std::vector<QRectF> loopEdgeGrips(const WaveformFrame& frame);

}  // namespace WaveformPainters
}  // namespace ostinel::ui
