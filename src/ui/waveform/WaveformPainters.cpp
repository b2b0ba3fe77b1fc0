/*
 * Draws each layer of the main waveform area and of the overview strip with a QPainter: beat grid,
 * peaks, loop region, drag preview, play cursor, count-in numeral and tag markers, plus the
 * overview's miniature, cursor and viewport frame. Peak arrays are read as pairs, with an even
 * index holding a bin's minimum and the next index its maximum, so indices are made even before
 * use. Above five pixels per visible bin the peaks form a line through each bin's minimum and
 * maximum; below that they are 2 px bars every 3 px. Marker hit tests use the same layouts that
 * `markers` paints.
 */
#include "ui/waveform/WaveformPainters.h"

#include "ui/common/Icons.h"
#include "ui/common/Theme.h"
#include "ui/common/TimeFormat.h"
#include "ui/common/Typography.h"
#include "ui/waveform/WaveformLineRaster.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QVector>

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

namespace {

QColor token(ThemeToken t, qreal opacity = 1.0) { return Theme::color(t, opacity); }

// Without a paint device the ratio is taken as 1, so pixel rounding then works in logical units.
qreal painterRatio(const QPainter& painter) { return painter.device() ? painter.device()->devicePixelRatioF() : 1.0; }

// A translucent rectangle filled in bands of 64 device rows. Qt's raster engine splits a blend
// of 96 rows or more across its global thread pool and waits for it: for a band repainted with
// every frame while playing (the loop region), that woke each pooled thread about 16 times a
// second for a few microseconds' work. In bands it stays on this thread. The bands share their
// edges exactly, so nothing is blended twice.
void fillTranslucentRect(QPainter& painter, const QRectF& rect, const QColor& colour) {
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // At ratio 2 a band is 32 logical rows, that is 64 device rows; ratios below 1 count as 1, so
    // a band never exceeds 64 logical rows.
    const qreal step = 64.0 / std::max(ratio, 1.0);
    // A 100 px tall rectangle at ratio 2 gives ceil(100 / 32) = 4 bands, the last running from 96
    // to 100.
    const int bands = std::max(1, static_cast<int>(std::ceil(rect.height() / step)));
    for (int i = 0; i < bands; ++i) {
        const qreal top = rect.top() + i * step;
        // The last band ends at the rectangle's own bottom instead of a whole step further, so the
        // bands cover exactly the rectangle.
        const qreal bottom = i + 1 == bands ? rect.bottom() : rect.top() + (i + 1) * step;
        painter.fillRect(QRectF(rect.left(), top, rect.width(), bottom - top), colour);
    }
}

// Index made even by dropping its remainder (toward the pair's minimum entry).
std::int64_t evenDown(double index) {
    // The cast truncates toward zero: 5.7 becomes 5 and then 4, while a negative odd index moves
    // toward zero (-3 gives -2), which is why callers clamp the result at 0.
    const auto i = static_cast<std::int64_t>(index);
    return i - (i % 2);
}
// Index made even by adding its remainder.
std::int64_t evenUp(double index) {
    const auto i = static_cast<std::int64_t>(index);
    // 5.2 becomes 5 and then 6, but 4.9 truncates to 4 and stays there, so callers apply ceil
    // first when they need the next pair.
    return i + (i % 2);
}

// The visible part of the peak array as real indices.
struct PeakWindow {
    double startIndex = 0.0;
    double endIndex = 0.0;
};

PeakWindow peakWindow(const WaveformFrame& frame) {
    const double n = static_cast<double>(frame.peaks->size());
    const auto& g = frame.geometry;
    // Entries spread evenly over the duration: 1000 entries, 100 s long, with 20 s to 30 s
    // visible, give indices 200 to 300.
    return {n * g.visibleStart() / g.duration(), n * g.visibleEnd() / g.duration()};
}

bool hasPeaks(const WaveformFrame& frame) {
    // At least one whole pair is needed to draw anything.
    return frame.isDrawable() && frame.peaks && frame.peaks->size() >= 2;
}

constexpr double kFlagSymbolSize = 10.0;
constexpr double kFlagLabelSize = 9.0;
constexpr double kFlagLabelMaximumWidth = 160.0;

}  // namespace

// The band never shrinks below `minimumBandHeight`, however small the frame's height.
double WaveformFrame::bandHeight() const { return std::max(height - bandMargin, minimumBandHeight); }

double WaveformFrame::y(float value) const {
    const double v = std::clamp(static_cast<double>(value), -1.0, 1.0);
    // -1 maps to the band's bottom, +1 to its top and 0 to its middle; values outside that range
    // are clamped first.
    return bandBottom() - bandHeight() * (v + 1.0) / 2.0;
}

namespace WaveformPainters {

void beatGrid(QPainter& painter, const WaveformFrame& frame) {
    if (!frame.isDrawable()) return;
    const WaveformTransport& t = frame.transport;
    const auto& g = frame.geometry;
    const auto range = g.visibleBeats(t.bpm, t.beatOffset);
    // No visible beats, or an empty range, draws no grid.
    if (!range || range->last < range->first) return;
    const double perBeat = g.pixelsPerBeat(t.bpm, t.beatOffset);
    const double beat = 60.0 / t.bpm;
    // A beats-per-bar value below 1 counts as 1, so every beat becomes a bar line and the modulo
    // below never divides by zero.
    const std::int64_t perBar = std::max<std::int64_t>(t.beatsPerBar, 1);
    // Single beat lines appear only when beats are more than `beatTickSpacing` pixels apart; bar
    // lines are drawn at any zoom.
    const bool everyBeat = perBeat > WaveformGeometry::beatTickSpacing;
    const double top = WaveformFrame::bandTop;
    const double bottom = frame.bandBottom();
    const double h = frame.height;

    // Lines are gathered into three paths so that each style costs one drawPath call.
    QPainterPath inner, ticks, bars;
    for (std::int64_t k = range->first; k <= range->last; ++k) {
        const double x = g.xPosition(t.beatOffset + static_cast<double>(k) * beat);
        // The widest line is 1.5 px, anti-aliased.
        if (x < frame.exposedLeft - 2.0 || x > frame.exposedRight + 2.0) continue;
        if (everyBeat) {
            inner.moveTo(x, top + 4);
            inner.lineTo(x, bottom - 4);
            ticks.moveTo(x, 0);
            ticks.lineTo(x, top + 4);
            ticks.moveTo(x, bottom - 4);
            ticks.lineTo(x, h);
        }
        // Beats at any whole multiple of a bar from the offset are bar lines, negative ones
        // included: with 4 beats per bar, k = -4 leaves remainder 0.
        if (k % perBar == 0) {
            bars.moveTo(x, 0);
            bars.lineTo(x, top + 8);
            bars.moveTo(x, bottom - 8);
            bars.lineTo(x, h);
        }
    }
    painter.save();
    painter.setBrush(Qt::NoBrush);
    // The 1 px beat lines are drawn without anti-aliasing; only the 1.5 px bar lines are smoothed.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(token(ThemeToken::Highlight, 0.08), 1.0));
    painter.drawPath(inner);
    painter.setPen(QPen(token(ThemeToken::Highlight, 0.34), 1.0));
    painter.drawPath(ticks);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(token(ThemeToken::Highlight, 0.62), 1.5));
    painter.drawPath(bars);
    painter.restore();
}

bool usesDetailedPeaks(const WaveformFrame& frame) {
    if (!hasPeaks(frame)) return false;
    const PeakWindow window = peakWindow(frame);
    // Two entries make one bin, hence the halving.
    const double visibleBins = (window.endIndex - window.startIndex) / 2.0;
    // A 1000 px view showing 300 entries has 150 bins, about 6.7 px each, so it gets the detailed
    // line.
    return visibleBins > 0.0 && frame.width() / visibleBins > 5.0;
}

namespace {

// Fills many small bars in one translucent colour. Each translucent fill is a separate trip
// through the raster engine (which may hand it to its worker threads), so the bars are drawn
// opaque into a layer and the layer is blended once.
void fillBars(QPainter& painter, const QVector<QRect>& bars, const QColor& colour) {
    if (bars.isEmpty()) return;
    if (colour.alpha() == 255) {
        for (const QRect& bar : bars) painter.fillRect(bar, colour);
        return;
    }
    QRect bounds;
    for (const QRect& bar : bars) bounds = bounds.united(bar);
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    QImage layer((QSizeF(bounds.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    if (layer.isNull()) return;
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        QPainter layerPainter(&layer);
        QColor opaque = colour;
        opaque.setAlpha(255);
        for (const QRect& bar : bars) layerPainter.fillRect(bar.translated(-bounds.topLeft()), opaque);
    }
    painter.save();
    painter.setOpacity(painter.opacity() * colour.alphaF());
    painter.drawImage(bounds.topLeft(), layer);
    painter.restore();
}

void densePeaks(QPainter& painter, const WaveformFrame& frame) {
    const std::vector<float>& peaks = *frame.peaks;
    const auto n = static_cast<std::int64_t>(peaks.size());
    // Each column is 3 px: a 2 px bar and a 1 px gap.
    const auto columns = static_cast<std::int64_t>(frame.width() / 3.0);
    if (columns <= 0) return;
    const PeakWindow window = peakWindow(frame);
    const double perColumn = (window.endIndex - window.startIndex) / static_cast<double>(columns);

    // Whole-pixel bars: crisp, and the raster engine fills them without rasterising a path.
    // Only the columns whose bars (at 3c, 2 px wide) reach into the exposed part.
    const auto firstColumn = static_cast<std::int64_t>(
        std::clamp(std::floor((frame.exposedLeft - 2.0) / 3.0), 0.0, static_cast<double>(columns)));
    const auto endColumn = static_cast<std::int64_t>(
        std::clamp(std::floor(frame.exposedRight / 3.0) + 1.0, 0.0, static_cast<double>(columns)));
    QVector<QRect> bars;
    bars.reserve(static_cast<qsizetype>(std::max<std::int64_t>(endColumn - firstColumn, 0)));
    for (std::int64_t c = firstColumn; c < endColumn; ++c) {
        const std::int64_t first = evenDown(window.startIndex + static_cast<double>(c) * perColumn);
        // A column reads the pairs from its start, rounded down to a pair, up to its end, rounded
        // up to a pair.
        const std::int64_t last = evenUp(std::ceil(window.startIndex + static_cast<double>(c + 1) * perColumn));
        // Columns beyond the data end the loop, so the last bars of the view may be absent.
        if (first >= n) break;
        // At least one pair is read even when a column spans less than a bin, as happens when
        // zoomed far in.
        const std::int64_t end = std::min(std::max(first + 2, last), n);
        float lo = 0.0f, hi = 0.0f;
        bool read = false;
        for (std::int64_t i = std::max<std::int64_t>(first, 0); i < end; i += 2) {
            // A trailing entry without its partner is skipped.
            if (i + 1 >= n) break;
            const float a = peaks[static_cast<std::size_t>(i)];
            const float b = peaks[static_cast<std::size_t>(i + 1)];
            if (!read) {
                lo = a;
                hi = b;
                read = true;
            } else {
                lo = std::min(lo, a);
                hi = std::max(hi, b);
            }
        }
        const int top = static_cast<int>(std::floor(frame.y(hi)));
        // The maximum gives the top because y grows downward; a height of at least 2 px keeps
        // silence visible, and a column that read no pair draws a 2 px bar at the middle.
        const int height = std::max(static_cast<int>(std::ceil(frame.y(lo))) - top, 2);
        bars.append(QRect(static_cast<int>(3 * c), top, 2, height));
    }

    fillBars(painter, bars, token(ThemeToken::SecondaryText, 0.62));
    // The part already played, in the accent colour: the same bars, clipped left of the cursor.
    const double cursorX = WaveformPainters::cursorX(frame, painterRatio(painter));
    if (cursorX > 0.0) {
        painter.save();
        // The bar that straddles the cursor is cut at the cursor by this clip, so the accent ends
        // exactly at the play position.
        painter.setClipRect(QRectF(0.0, WaveformFrame::bandTop, std::min(cursorX, frame.width()), frame.bandHeight()),
                            Qt::IntersectClip);
        QVector<QRect> played;
        for (const QRect& bar : bars) {
            // Bars were appended in increasing x, so the first bar at or past the cursor ends the
            // played set.
            if (bar.left() >= cursorX) break;
            played.append(bar);
        }
        fillBars(painter, played, token(ThemeToken::Accent));
        painter.restore();
    }
}

void detailedPeaks(QPainter& painter, const WaveformFrame& frame) {
    const std::vector<float>& peaks = *frame.peaks;
    const auto n = static_cast<std::int64_t>(peaks.size());
    const PeakWindow window = peakWindow(frame);
    const std::int64_t first = std::max<std::int64_t>(evenDown(window.startIndex), 0);
    // The range is widened to whole pairs at both ends and clamped to the array, so the line may
    // start and end slightly outside the view.
    const std::int64_t last = std::min(evenUp(std::ceil(window.endIndex)), n);
    if (first >= last) return;
    const double span = window.endIndex - window.startIndex;
    const double w = frame.width();
    // Entry indices map linearly onto the width, with the window's start at x = 0.
    auto x = [&](std::int64_t i) { return (static_cast<double>(i) - window.startIndex) / span * w; };

    QPolygonF line;
    line.reserve(static_cast<qsizetype>(last - first) + 2);
    // Each pair becomes a vertical segment from minimum to maximum at one x; consecutive pairs
    // join from one maximum down to the next minimum, which forms the zigzag.
    for (std::int64_t i = first; i < last && i + 1 < n; i += 2) {
        line.append(QPointF(x(i), frame.y(peaks[static_cast<std::size_t>(i)])));
        line.append(QPointF(x(i), frame.y(peaks[static_cast<std::size_t>(i + 1)])));
    }
    // Drawn by distance rather than through QPainter's stroker, which is several times slower on
    // a few hundred long steep segments; the anti-aliased 2 px line looks the same.
    WaveformLineRaster::draw(painter, line, 2.0, token(ThemeToken::Accent));
}

}  // namespace

void peaks(QPainter& painter, const WaveformFrame& frame) {
    if (!hasPeaks(frame)) return;
    if (usesDetailedPeaks(frame)) {
        detailedPeaks(painter, frame);
    } else {
        densePeaks(painter, frame);
    }
}

void loopRegion(QPainter& painter, const WaveformFrame& frame) {
    const auto& loop = frame.transport.loopRegion;
    if (!frame.isDrawable() || !loop) return;
    const auto& g = frame.geometry;
    const double w = frame.width();
    const double sx = g.xPosition(loop->lowerBound);
    const double ex = g.xPosition(loop->upperBound);
    // Nothing is drawn when either edge has no finite x or the whole loop lies off screen.
    if (!std::isfinite(sx) || !std::isfinite(ex) || ex < 0.0 || sx > w) return;
    const double left = std::max(sx, 0.0);
    // The region is clipped to the visible width.
    const double span = std::max(std::min(ex, w) - left, 0.0);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    fillTranslucentRect(painter, QRectF(left, 0.0, span, frame.height), token(ThemeToken::Accent, 0.2));
    // An edge bar is drawn only when that edge is on screen; the end bar lies inside the region, 2
    // px left of its end.
    if (sx >= 0.0) painter.fillRect(QRectF(left, 0.0, 2.0, frame.height), token(ThemeToken::Accent));
    if (ex <= w) painter.fillRect(QRectF(left + span - 2.0, 0.0, 2.0, frame.height), token(ThemeToken::Accent));
    painter.restore();
}

std::vector<QRectF> loopEdgeGrips(const WaveformFrame& frame) {
    std::vector<QRectF> grips;
    const auto& loop = frame.transport.loopRegion;
    if (!frame.isDrawable() || !loop) return grips;
    const double w = frame.width();
    const double sx = frame.geometry.xPosition(loop->lowerBound);
    const double ex = frame.geometry.xPosition(loop->upperBound);
    if (!std::isfinite(sx) || !std::isfinite(ex) || ex < 0.0 || sx > w) return grips;
    const double reach = WaveformGeometry::loopEdgeHitDistance;
    // The grips are centred on each visible edge and are twice the hit distance wide; they use the
    // same visibility tests as `loopRegion`, so a grip exists only where an edge is drawn.
    if (sx >= 0.0) grips.emplace_back(sx - reach, 0.0, 2 * reach, frame.height);
    if (ex <= w) grips.emplace_back(ex - reach, 0.0, 2 * reach, frame.height);
    return grips;
}

void loopPreview(QPainter& painter, const WaveformFrame& frame, std::pair<double, double> xSpan) {
    if (!frame.isDrawable()) return;
    fillTranslucentRect(painter, QRectF(xSpan.first, 0.0, xSpan.second - xSpan.first, frame.height),
                        token(ThemeToken::Accent, 0.3));
}

double cursorX(const WaveformFrame& frame, double devicePixelRatio) {
    const double x = frame.geometry.xPosition(frame.transport.currentPosition);
    // Rounding puts the cursor on a whole device pixel; a non-finite x is passed through, so
    // callers' range checks reject it.
    return std::isfinite(x) && devicePixelRatio > 0.0 ? std::round(x * devicePixelRatio) / devicePixelRatio : x;
}

void cursor(QPainter& painter, const WaveformFrame& frame) {
    if (!frame.isDrawable()) return;
    const double x = cursorX(frame, painterRatio(painter));
    // Written as a negated range test so that NaN is rejected as well.
    if (!(x >= 0.0 && x <= frame.width())) return;
    painter.fillRect(QRectF(x, 0.0, 2.0, frame.height), token(ThemeToken::Highlight));
}

void countIn(QPainter& painter, const WaveformFrame& frame) {
    if (!frame.isDrawable() || !frame.transport.countInRemaining) return;
    const double x = frame.geometry.xPosition(frame.transport.currentPosition);
    // The 50 px margin keeps the numeral visible while the cursor is just off screen.
    if (!(x >= -50.0 && x <= frame.width() + 50.0)) return;
    const QString text = QString::number(static_cast<qlonglong>(*frame.transport.countInRemaining));
    const QFont font = Typography::system(48, QFont::Black);
    QPainterPath path;
    path.addText(0, 0, font, text);
    const QRectF box = path.boundingRect();
    // Over the cursor, 60 points above the middle, but moved in as far as it takes to show the
    // numeral whole, shadow included: at the song's start the cursor is the area's left edge.
    const double shadow = 4.0;
    const auto inside = [](double centre, double half, double limit) {
        // The centre is clamped so that the half extent stays inside 0 to the limit, and an item
        // wider than the limit is centred: in an 800 px view with a half width of 20 and the
        // cursor at 0, the centre is 20.
        return half > limit / 2.0 ? limit / 2.0 : std::clamp(centre, half, limit - half);
    };
    const QPointF centre(inside(x, box.width() / 2.0 + shadow, frame.width()),
                         inside(frame.height / 2.0 - 60.0, box.height() / 2.0 + shadow, frame.height));
    // This moves the text so that its bounding box's centre lands on the computed centre.
    path.translate(centre - box.center());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    // A soft shadow 2 px below: a few faint copies around the offset stand in for a blur.
    const QPointF offsets[] = {{0, 2}, {-1.5, 2}, {1.5, 2}, {0, 3.5}, {0, 0.5}};
    for (const QPointF& offset : offsets) {
        painter.setBrush(QColor(0, 0, 0, 48));
        painter.drawPath(path.translated(offset));
    }
    painter.setBrush(token(ThemeToken::Accent));
    painter.drawPath(path);
    painter.restore();
}

std::vector<MarkerLayout> layOutMarkers(const WaveformFrame& frame, const QList<WaveformTagMarker>& markers) {
    std::vector<MarkerLayout> layouts;
    if (!frame.isDrawable()) return layouts;
    const auto& g = frame.geometry;
    const double w = frame.width();
    const QFontMetricsF metrics(Typography::system(kFlagLabelSize, QFont::DemiBold));
    for (const WaveformTagMarker& marker : markers) {
        // A marker without a label gets generic strings in the layout's two text fields; the
        // painted label below still reads the marker's own, possibly empty, label.
        MarkerLayout layout{marker, std::nullopt, std::nullopt,
                            marker.label.isEmpty() ? QStringLiteral("Pattern section") : marker.label,
                            marker.label.isEmpty() ? QStringLiteral("Pattern tag") : marker.label};
        const double sx = g.xPosition(marker.timestamp);
        if (!std::isfinite(sx)) continue;
        if (marker.isSpan()) {
            const double ex = g.xPosition(*marker.endTimestamp);
            // A span gets a band when it overlaps the view; its ends are ordered first, so a
            // reversed span still works.
            if (std::isfinite(ex) && !(ex < 0.0 || sx > w)) {
                const double left = std::max(std::min(sx, ex), 0.0);
                const double right = std::min(w, std::max(sx, ex));
                const double width = std::max(right - left, 0.0);
                if (width > 0.0) layout.band = QRectF(left, 4.0, width, 18.0);
            }
        }
        // A flag is made only when the marker's time lies within 8 px of the view.
        if (sx >= -8.0 && sx <= w + 8.0) {
            double stackWidth = kFlagSymbolSize;
            double stackHeight = kFlagSymbolSize + 1.0;
            if (!marker.label.isEmpty()) {
                const double labelWidth =
                    std::min(metrics.horizontalAdvance(marker.label), kFlagLabelMaximumWidth) + 6.0;
                stackWidth = std::max(stackWidth, labelWidth);
                stackHeight += 1.0 + metrics.height();
            }
            // Kept inside the view, so a tag at the song's start or end shows its whole label.
            const double flagWidth = stackWidth + 4.0;
            // The flag starts 8 px left of the time and is kept inside the view: with a 400 px
            // view and a 60 px flag, a time at 390 puts the flag at 340.
            const double left = std::clamp(sx - 8.0, 0.0, std::max(w - flagWidth, 0.0));
            layout.flag = QRectF(left, 2.0, flagWidth, stackHeight + 4.0);
        }
        // Markers with neither a band nor a flag are left out, so every layout has something to
        // draw or hit.
        if (layout.band || layout.flag) layouts.push_back(std::move(layout));
    }
    return layouts;
}

void markers(QPainter& painter, const std::vector<MarkerLayout>& layouts) {
    if (layouts.empty()) return;
    const QFont labelFont = Typography::system(kFlagLabelSize, QFont::DemiBold);
    const QFontMetricsF metrics(labelFont);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    for (const MarkerLayout& layout : layouts) {
        if (layout.band) {
            painter.setPen(QPen(token(ThemeToken::Highlight, 0.32), 1.0));
            painter.setBrush(token(ThemeToken::Highlight, 0.14));
            // The half-pixel inset puts the 1 px outline on pixel centres.
            painter.drawRoundedRect(layout.band->adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        }
        if (layout.flag) {
            const QRectF content = layout.flag->adjusted(2, 2, -2, -2);
            // The symbol stands at the marker's time; the label reads from there.
            const QRectF symbolBox(content.left(), content.top(), kFlagSymbolSize, kFlagSymbolSize + 1.0);
            // The dark copy 0.8 px lower is painted first and serves as the symbol's shadow.
            Icons::paint(painter, symbolBox.translated(0, 0.8), QStringLiteral("flag.fill"), QColor(0, 0, 0, 120));
            Icons::paint(painter, symbolBox, QStringLiteral("flag.fill"), token(ThemeToken::Highlight));
            const QString& label = layout.marker.label;
            if (!label.isEmpty()) {
                const QRectF labelBox(content.left(), symbolBox.bottom() + 1.0, content.width(), metrics.height());
                painter.setPen(Qt::NoPen);
                painter.setBrush(token(ThemeToken::Surface, 0.7));
                painter.drawRoundedRect(labelBox, 2, 2);
                painter.setFont(labelFont);
                painter.setPen(token(ThemeToken::Highlight));
                // The label is elided to the box minus the 3 px inset on each side.
                painter.drawText(labelBox.adjusted(3, 0, -3, 0), Qt::AlignLeft | Qt::AlignVCenter,
                                 metrics.elidedText(label, Qt::ElideRight, labelBox.width() - 6.0));
            }
        }
    }
    painter.restore();
}

const MarkerLayout* markerAt(const std::vector<MarkerLayout>& layouts, QPointF point, bool* onFlag) {
    // Searching from the back finds the layout painted last, which lies on top; within one layout
    // the flag wins over the band.
    for (auto it = layouts.rbegin(); it != layouts.rend(); ++it) {
        if (it->flag && it->flag->contains(point)) {
            // The out flag is optional and is written only when a marker is found.
            if (onFlag) *onFlag = true;
            return &*it;
        }
        if (it->band && it->band->contains(point)) {
            if (onFlag) *onFlag = false;
            return &*it;
        }
    }
    return nullptr;
}

QString timeLabel(double seconds) { return formatShortTime(seconds); }

void timeRow(QPainter& painter, const QRectF& rect, const QString& left, const QString& right, double opacity) {
    painter.save();
    painter.setFont(Typography::monospacedDigits(TextStyle::Caption2));
    painter.setPen(token(ThemeToken::SecondaryText, opacity));
    const QRectF inner = rect.adjusted(6, 0, -6, 0);
    painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter, left);
    painter.drawText(inner, Qt::AlignRight | Qt::AlignVCenter, right);
    painter.restore();
}

void overviewBackground(QPainter& painter, double w, double h, const std::vector<float>* peaks) {
    if (!(w > 0.0) || !(h > 0.0)) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The half-pixel inset keeps the 1 px outline on pixel centres.
    const QRectF whole(0.5, 0.5, w - 1.0, h - 1.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(token(ThemeToken::Surface, 0.72));
    painter.drawRoundedRect(whole, 8, 8);

    // The miniature: always the whole song.
    if (peaks && peaks->size() >= 2) {
        const auto n = static_cast<std::int64_t>(peaks->size());
        // One column per 2 px, and at least one.
        const std::int64_t columns = std::max<std::int64_t>(static_cast<std::int64_t>(w / 2.0), 1);
        // The miniature leaves a 4 px margin above and below.
        const double H = std::max(h - 8.0, 1.0);
        const double perColumn = static_cast<double>(n) / static_cast<double>(columns);
        QVector<QRect> bars;
        bars.reserve(static_cast<qsizetype>(columns));
        for (std::int64_t c = 0; c < columns; ++c) {
            const std::int64_t first = evenDown(static_cast<double>(c) * perColumn);
            const std::int64_t end = std::min(
                std::max(static_cast<std::int64_t>(std::ceil(static_cast<double>(c + 1) * perColumn)), first + 2), n);
            float lo = 0.0f, hi = 0.0f;
            bool read = false;
            for (std::int64_t i = first; i < end && i + 1 < n; i += 2) {
                const float a = (*peaks)[static_cast<std::size_t>(i)];
                const float b = (*peaks)[static_cast<std::size_t>(i + 1)];
                lo = read ? std::min(lo, a) : a;
                hi = read ? std::max(hi, b) : b;
                read = true;
            }
            const double vlo = std::clamp(static_cast<double>(lo), -1.0, 1.0);
            const double vhi = std::clamp(static_cast<double>(hi), -1.0, 1.0);
            // A maximum of 1 maps to y = 4 and -1 to y = 4 + H.
            const double top = (4.0 + H) - H * (vhi + 1.0) / 2.0;
            // A silent column still gets a bar 1 px tall.
            const double height = std::max(H * (vhi - vlo) / 2.0, 1.0);
            const int y0 = static_cast<int>(std::floor(top));
            // Bars are 1 px wide at every second pixel.
            bars.append(QRect(static_cast<int>(2 * c), y0, 1, std::max(static_cast<int>(std::ceil(top + height)) - y0, 1)));
        }
        fillBars(painter, bars, token(ThemeToken::SecondaryText, 0.5));
    }
    // The outline is drawn after the bars so it lies over them.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(token(ThemeToken::SecondaryText, 0.18), 1.0));
    painter.drawRoundedRect(whole, 8, 8);
    painter.restore();
}

void overviewCursor(QPainter& painter, const WaveformGeometry& geometry, double h, double position) {
    if (!(geometry.width() > 0.0) || !(h > 0.0)) return;
    const WaveformOverview::Viewport v = WaveformOverview::viewport(geometry, position);
    // A position with no finite cursor x draws no cursor.
    if (!geometry.isDrawable() || !std::isfinite(v.cursorX)) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(token(ThemeToken::Highlight));
    painter.drawRect(QRectF(v.cursorX, 0.0, 1.5, h));
    painter.restore();
}

void overviewFrame(QPainter& painter, const QRectF& frame) {
    if (!(frame.height() > 0.0)) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(token(ThemeToken::Accent, 0.18));
    painter.setPen(QPen(token(ThemeToken::Highlight, 0.78), 1.5));
    // The inset of half the 1.5 px pen keeps the stroke inside the frame's rectangle.
    painter.drawRoundedRect(frame.adjusted(0.75, 0.75, -0.75, -0.75), 7, 7);
    painter.setPen(Qt::NoPen);
    painter.setBrush(token(ThemeToken::Highlight, 0.95));
    // The grip handles are 16 px tall, centred vertically, 3 px wide and 4 px inside each end.
    const double handleTop = frame.top() + (frame.height() - 16.0) / 2.0;
    painter.drawRoundedRect(QRectF(frame.left() + 4.0, handleTop, 3.0, 16.0), 1.5, 1.5);
    painter.drawRoundedRect(QRectF(frame.right() - 4.0 - 3.0, handleTop, 3.0, 16.0), 1.5, 1.5);
    painter.restore();
}

QRectF overviewFrameRect(const WaveformGeometry& geometry, double h, double position) {
    const WaveformOverview::Viewport v = WaveformOverview::viewport(geometry, position);
    // A negative viewport width becomes 0, and the strip then skips the frame.
    return QRectF(v.drawnStart, 0.0, std::max(v.drawnWidth, 0.0), h);
}

void overviewViewport(QPainter& painter, const WaveformGeometry& geometry, double h, double position) {
    if (!(geometry.width() > 0.0) || !(h > 0.0)) return;
    overviewCursor(painter, geometry, h, position);
    overviewFrame(painter, overviewFrameRect(geometry, h, position));
}

void overview(QPainter& painter, const WaveformGeometry& geometry, double h, double position,
              const std::vector<float>* peaks) {
    // The background is painted first so that the cursor and frame lie over it.
    overviewBackground(painter, geometry.width(), h, peaks);
    overviewViewport(painter, geometry, h, position);
}

}  // namespace WaveformPainters
}  // namespace ostinel::ui
