// The detailed waveform's line, drawn by distance, against QPainter's own anti-aliased stroke of
// the same polyline: the same ink, with small differences only at joins and where two strokes
// run close, wherever the painter is translated and however the line runs.

#include "ui/waveform/WaveformLineRaster.h"

#include <QPainter>
#include <QPen>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

using namespace ostinel::ui;

namespace {

constexpr QSize kSize(400, 160);
const QColor kColour(0, 122, 255);

QImage blank(qreal ratio = 1.0) {
    QImage image(kSize * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    return image;
}

// Paints through a painter set up as the waveform's: translated into its area and clipped to it.
template <typename Paint>
QImage paintWith(QPointF origin, qreal ratio, Paint paint) {
    QImage image = blank(ratio);
    QPainter painter(&image);
    painter.translate(origin);
    painter.setClipRect(QRectF(0, 0, kSize.width() - 2 * origin.x(), kSize.height() - 2 * origin.y()));
    paint(painter);
    painter.end();
    return image;
}

QImage reference(const QPolygonF& line, QPointF origin, qreal ratio = 1.0) {
    return paintWith(origin, ratio, [&](QPainter& painter) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(kColour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolyline(line);
    });
}

QImage ours(const QPolygonF& line, QPointF origin, qreal ratio = 1.0) {
    return paintWith(origin, ratio, [&](QPainter& painter) { WaveformLineRaster::draw(painter, line, 2.0, kColour); });
}

struct Difference {
    double inkRatio = 0.0;       // our total alpha / the reference's
    int largest = 0;             // largest alpha difference of one pixel (0...255)
    double strayFraction = 0.0;  // share of inked pixels differing by more than a quarter
    bool colourKept = true;      // every pixel we drew has the line's hue
};

Difference compare(const QImage& expected, const QImage& actual) {
    Difference d;
    double inkExpected = 0.0, inkActual = 0.0;
    int inked = 0, stray = 0;
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            const QRgb e = expected.pixel(x, y), a = actual.pixel(x, y);
            inkExpected += qAlpha(e);
            inkActual += qAlpha(a);
            const int delta = std::abs(qAlpha(e) - qAlpha(a));
            d.largest = std::max(d.largest, delta);
            if (qAlpha(e) > 0 || qAlpha(a) > 0) ++inked;
            if (delta > 64) ++stray;
            const QRgb colour = qUnpremultiply(a);
            if (qAlpha(a) > 64 && std::abs(qBlue(colour) - 255) + std::abs(qGreen(colour) - 122) + qRed(colour) > 12) {
                d.colourKept = false;
            }
        }
    }
    d.inkRatio = inkActual / inkExpected;
    d.strayFraction = inked ? double(stray) / inked : 0.0;
    return d;
}

// The waveform's own shape: a vertical stroke per bin, joined to the next bin's minimum.
QPolygonF zigzag(int bins, double spacing, double top, double bottom, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    QPolygonF line;
    const double middle = (top + bottom) / 2, half = (bottom - top) / 2;
    for (int i = 0; i < bins; ++i) {
        const double a = value(random), b = value(random);
        line << QPointF(3.3 + i * spacing, middle + half * a) << QPointF(3.3 + i * spacing, middle - half * b);
    }
    return line;
}

}  // namespace

TEST(WaveformLineRaster, MatchesAnAntialiasedStroke) {
    struct Case {
        const char* name;
        QPolygonF line;
        QPointF origin;
        qreal ratio = 1.0;
    };
    const Case cases[] = {
        {"waveform zigzag, 6 px bins", zigzag(60, 6.0, 10, 140, 1), QPointF(0, 0)},
        {"waveform zigzag, 40 px bins, fractional origin", zigzag(10, 40.0, 8, 150, 2), QPointF(0.4, 0.7)},
        {"silence: one horizontal line", QPolygonF({QPointF(-5, 80.5), QPointF(120, 80.5), QPointF(420, 80.5)}), QPointF(0, 0)},
        {"shallow and steep slopes", QPolygonF({QPointF(10, 20), QPointF(380, 60), QPointF(385, 150), QPointF(20, 100)}),
         QPointF(0, 0)},
        {"a zero-length segment inside", QPolygonF({QPointF(10, 30), QPointF(50, 30), QPointF(50, 30), QPointF(90, 120)}),
         QPointF(0, 0)},
        {"a high-density screen (two device pixels a point)", zigzag(20, 12.0, 10, 140, 3), QPointF(0, 18), 2.0},
    };
    for (const Case& c : cases) {
        const Difference d = compare(reference(c.line, c.origin, c.ratio), ours(c.line, c.origin, c.ratio));
        // Where two strokes run closer than their width, QPainter adds up both edges' coverage and
        // the distance rule takes the stronger one: a slightly lighter fringe, nothing more.
        EXPECT_NEAR(d.inkRatio, 1.0, 0.05) << c.name;
        EXPECT_LT(d.strayFraction, 0.1) << c.name;
        EXPECT_LT(d.largest, 128) << c.name;  // a line a pixel out of place differs by 255
        EXPECT_TRUE(d.colourKept) << c.name;
    }
}

TEST(WaveformLineRaster, StaysInsideTheClipAndFallsBackWhenRotated) {
    const QPolygonF line({QPointF(-50, 80), QPointF(500, 80)});
    const QImage clipped = ours(line, QPointF(20, 20));
    EXPECT_EQ(qAlpha(clipped.pixel(10, 100)), 0);   // left of the clip
    EXPECT_EQ(qAlpha(clipped.pixel(30, 100)), 255);  // inside it, on the line
    EXPECT_EQ(qAlpha(clipped.pixel(390, 100)), 0);  // right of it

    // A rotated painter cannot take a blit: the line is stroked by QPainter, in the same place.
    auto rotated = [&](auto paint) {
        QImage image = blank();
        QPainter painter(&image);
        painter.translate(200, 80);
        painter.rotate(30);
        paint(painter);
        return image;
    };
    const QPolygonF spoke({QPointF(-60, 0), QPointF(60, 0)});
    const QImage expected = rotated([&](QPainter& painter) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(kColour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolyline(spoke);
    });
    const QImage actual = rotated([&](QPainter& painter) { WaveformLineRaster::draw(painter, spoke, 2.0, kColour); });
    EXPECT_EQ(actual, expected);
}
