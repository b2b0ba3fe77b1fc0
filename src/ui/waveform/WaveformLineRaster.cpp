#include "ui/waveform/WaveformLineRaster.h"

#include <QPaintEngine>
#include <QPainter>
#include <QPen>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace ostinel::ui::WaveformLineRaster {

namespace {

// Larger layers than this are left to QPainter (a caller without a clip, painting a huge line).
constexpr qint64 kMaximumLayerPixels = qint64(8192) * 4096;

using CoverageTable = std::array<QRgb, 256>;

// Coverage 0...255 -> the colour at that coverage, premultiplied.
CoverageTable coverageTable(const QColor& colour) {
    const QRgb rgba = colour.rgba();
    CoverageTable table{};
    for (int coverage = 0; coverage < 256; ++coverage) {
        const int alpha = (qAlpha(rgba) * coverage + 127) / 255;
        table[static_cast<std::size_t>(coverage)] = qPremultiply(qRgba(qRed(rgba), qGreen(rgba), qBlue(rgba), alpha));
    }
    return table;
}

// One segment of a stroke whose half width is `reach` - 0.5: a pixel whose centre lies at
// distance d gets coverage clamp(reach - d, 0, 1). Within a column the distance to the
// segment's line and the position along the segment are both linear in y, so each pixel costs a
// few additions; only pixels beyond the segment's ends measure the distance to an end.
void addSegment(QImage& layer, QPointF a, QPointF b, double reach, const CoverageTable& table) {
    const int w = layer.width();
    const int h = layer.height();
    const double ax = a.x(), ay = a.y();
    const double dx = b.x() - ax, dy = b.y() - ay;
    const double length2 = dx * dx + dy * dy;
    const double length = std::sqrt(length2);
    const bool point = length < 1e-9;
    const double tPerRow = point ? 0.0 : dy / length2;
    const double sPerRow = point ? 0.0 : -dx / length;

    const int c0 = std::max(0, static_cast<int>(std::ceil(std::min(ax, b.x()) - reach - 0.5)));
    const int c1 = std::min(w - 1, static_cast<int>(std::floor(std::max(ax, b.x()) + reach - 0.5)));
    const qsizetype stride = layer.bytesPerLine() / static_cast<qsizetype>(sizeof(QRgb));
    auto* bits = reinterpret_cast<QRgb*>(layer.bits());

    auto put = [&](QRgb* pixel, double coverage) {
        if (coverage <= 0.0) return;
        const int alpha = coverage >= 1.0 ? 255 : static_cast<int>(coverage * 255.0 + 0.5);
        const QRgb value = table[static_cast<std::size_t>(alpha)];
        if (qAlpha(value) > qAlpha(*pixel)) *pixel = value;
    };

    for (int c = c0; c <= c1; ++c) {
        const double px = c + 0.5 - ax;
        // Rows near the part of the segment within `reach` of this column...
        double ylo = std::min(ay, b.y()), yhi = std::max(ay, b.y());
        if (std::abs(dx) > 1e-9) {
            const double t0 = std::clamp((px - reach) / dx, 0.0, 1.0);
            const double t1 = std::clamp((px + reach) / dx, 0.0, 1.0);
            ylo = std::min(ay + t0 * dy, ay + t1 * dy);
            yhi = std::max(ay + t0 * dy, ay + t1 * dy);
        }
        ylo -= reach;
        yhi += reach;
        // ...and within `reach` of its line (a steep line crosses a column for a long way).
        if (std::abs(dx) > 1e-9) {
            const double centre = ay + px * dy / dx;
            const double half = reach * length / std::abs(dx);
            ylo = std::max(ylo, centre - half);
            yhi = std::min(yhi, centre + half);
        }
        const int r0 = std::max(0, static_cast<int>(std::ceil(ylo - 0.5)));
        const int r1 = std::min(h - 1, static_cast<int>(std::floor(yhi - 0.5)));
        if (r0 > r1) continue;

        double py = r0 + 0.5 - ay;
        double t = point ? 0.0 : (px * dx + py * dy) / length2;
        double s = point ? 0.0 : (px * dy - py * dx) / length;  // signed distance to the line
        QRgb* pixel = bits + static_cast<qsizetype>(r0) * stride + c;
        for (int r = r0; r <= r1; ++r, pixel += stride, py += 1.0, t += tPerRow, s += sPerRow) {
            double distance;
            if (t > 0.0 && t < 1.0) {
                distance = std::abs(s);
            } else {
                const double ex = t <= 0.0 ? px : px - dx;
                const double ey = t <= 0.0 ? py : py - dy;
                distance = std::sqrt(ex * ex + ey * ey);
            }
            put(pixel, reach - distance);
        }
    }
}

// A cleared layer of `size` over a per-thread buffer kept between frames (no allocation and no
// page faults per repaint).
QImage scratchLayer(QSize size) {
    thread_local QImage buffer;
    if (buffer.width() < size.width() || buffer.height() < size.height()) {
        buffer = QImage(size.expandedTo(buffer.size()), QImage::Format_ARGB32_Premultiplied);
        if (buffer.isNull()) return {};
    }
    uchar* bits = buffer.bits();
    const qsizetype stride = buffer.bytesPerLine();
    for (int y = 0; y < size.height(); ++y) std::memset(bits + y * stride, 0, static_cast<std::size_t>(size.width()) * 4);
    return QImage(bits, size.width(), size.height(), stride, QImage::Format_ARGB32_Premultiplied);
}

void strokeWithPainter(QPainter& painter, const QPolygonF& points, double width, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(points);
    painter.restore();
}

}  // namespace

void rasterise(QImage& layer, const QPolygonF& points, double width, const QColor& colour) {
    if (layer.isNull() || layer.format() != QImage::Format_ARGB32_Premultiplied || points.isEmpty() || !(width > 0.0)) {
        return;
    }
    const CoverageTable table = coverageTable(colour);
    const double reach = width / 2.0 + 0.5;
    if (points.size() == 1) {
        addSegment(layer, points.front(), points.front(), reach, table);
        return;
    }
    for (qsizetype i = 1; i < points.size(); ++i) addSegment(layer, points[i - 1], points[i], reach, table);
}

void draw(QPainter& painter, const QPolygonF& points, double width, const QColor& colour) {
    if (points.size() < 2 || !(width > 0.0) || !painter.isActive()) return;
    const QTransform device = painter.deviceTransform();
    const bool plainScale = device.type() <= QTransform::TxScale && device.m11() > 0.0 && device.m11() == device.m22();
    if (!plainScale || !painter.paintEngine() || painter.paintEngine()->type() != QPaintEngine::Raster) {
        strokeWithPainter(painter, points, width, colour);
        return;
    }
    const double scale = device.m11();
    const QPolygonF mapped = device.map(points);
    const double margin = width * scale / 2.0 + 1.0;
    QRectF bounds = mapped.boundingRect().adjusted(-margin, -margin, margin, margin);
    if (painter.hasClipping()) bounds &= device.mapRect(painter.clipBoundingRect());
    const QRect target = bounds.toAlignedRect();
    if (target.isEmpty()) return;
    if (qint64(target.width()) * target.height() > kMaximumLayerPixels) {
        strokeWithPainter(painter, points, width, colour);
        return;
    }
    QImage layer = scratchLayer(target.size());
    if (layer.isNull()) {
        strokeWithPainter(painter, points, width, colour);
        return;
    }
    rasterise(layer, mapped.translated(-QPointF(target.topLeft())), width * scale, colour);
    layer.setDevicePixelRatio(scale);
    // One blit, pixel for pixel: the layer's top-left lands on the device pixel it was made for.
    painter.drawImage(device.inverted().map(QPointF(target.topLeft())), layer);
}

}  // namespace ostinel::ui::WaveformLineRaster
