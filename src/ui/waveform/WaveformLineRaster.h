#pragma once
// A thick anti-aliased polyline drawn without QPainter's stroker.
//
// The detailed waveform is a zigzag of a few hundred long, steep segments. Stroking it through
// QPainter builds and rasterises a self-overlapping outline of thousands of edges, which costs
// several milliseconds a frame. Here each pixel near a segment gets its coverage from its
// distance to the segment (round joins and caps, a one-pixel ramp at the edges), written into
// a premultiplied layer that is then blitted once. The result matches QPainter's stroke except
// for a slightly lighter fringe where two strokes run closer than their width (the stronger
// coverage wins instead of the sum), at a tenth of the cost.
//
// Main thread (painting), or any thread for a caller-owned image; no shared state beyond a
// per-thread scratch layer.

#include <QColor>
#include <QImage>
#include <QPolygonF>

class QPainter;

namespace ostinel::ui::WaveformLineRaster {

/// Adds the polyline to `layer` (Format_ARGB32_Premultiplied), in the layer's pixel
/// coordinates. Where strokes overlap the stronger coverage wins; pixels outside the stroke
/// are left as they are.
void rasterise(QImage& layer, const QPolygonF& points, double width, const QColor& colour);

/// Draws the polyline (in the painter's logical coordinates) with `width` and `colour`, as
/// QPainter would stroke it with anti-aliasing, but through one blit of a layer covering the
/// line's bounds within the clip. A rotated or sheared painter falls back to QPainter's own
/// stroke.
void draw(QPainter& painter, const QPolygonF& points, double width, const QColor& colour);

}  // namespace ostinel::ui::WaveformLineRaster
