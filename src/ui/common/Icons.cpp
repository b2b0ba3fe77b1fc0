/*
 * Turns symbol names into tinted square images: each name maps to SVG fragments on a 24 x 24 grid,
 * held in a table built once on first use. renderSymbol rasterises the body, erases the cut, then
 * repaints every remaining pixel in the tint, so the black used in the markup never shows. Results
 * go into a byte-costed QCache keyed by name, tint and pixel size. Icons::paint and Icons::pixmap
 * work out the pixel size from the logical size, the device pixel ratio and, for paint, the
 * painter's transform, clamped to 1..1024, then share that cache.
 */
#include "ui/common/Icons.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QPaintDevice>
#include <QSvgRenderer>

#include <cmath>

namespace ostinel::ui {

namespace {

// A symbol is drawn on a 24 x 24 grid: `body` in the tint, then `cut` erased from it (for marks
// inside a filled shape, such as the cross of "xmark.circle.fill").
struct Symbol {
    // Markup drawn first. Its colour does not matter, because only its coverage survives the
    // tinting in renderSymbol.
    QString body;
    // Markup erased from the body; only its alpha counts. When it is empty, nothing is erased.
    QString cut;
};

// An outline-only path with round caps and joins. `width` is in grid units, so 2.0 is 1/12 of the
// symbol's side at any size. The first arg fills %1 with the width and the second fills %2 with
// the path data.
QString stroke(const char* d, double width = 2.0) {
    return QStringLiteral(R"(<path fill="none" stroke="#000" stroke-width="%1" stroke-linecap="round" )"
                          R"(stroke-linejoin="round" d="%2"/>)")
        .arg(width)
        .arg(QLatin1String(d));
}

// A solid path with no stroke, so its edge is exactly the path.
QString fill(const char* d) { return QStringLiteral(R"(<path fill="#000" d="%1"/>)").arg(QLatin1String(d)); }

// A solid disc, in grid units.
QString circle(double cx, double cy, double r) {
    return QStringLiteral(R"(<circle fill="#000" cx="%1" cy="%2" r="%3"/>)").arg(cx).arg(cy).arg(r);
}

// %4 comes first in the text, but arg replaces the lowest-numbered marker each time, so cx, cy, r
// and width still land in %1..%4 in that order.
QString ring(double cx, double cy, double r, double width = 2.0) {
    return QStringLiteral(R"(<circle fill="none" stroke="#000" stroke-width="%4" cx="%1" cy="%2" r="%3"/>)")
        .arg(cx)
        .arg(cy)
        .arg(r)
        .arg(width);
}

// Built once, on the first call, as a function-local static; every later call returns the same
// table. A name assigned twice would keep the later entry.
const QHash<QString, Symbol>& symbols() {
    static const QHash<QString, Symbol> table = [] {
        QHash<QString, Symbol> t;
        // Transport
        t[QStringLiteral("play.fill")] = {fill("M7 4.6v14.8a1.1 1.1 0 0 0 1.7.9l11.6-7.4a1.1 1.1 0 0 0 0-1.8L8.7 3.7A1.1 1.1 0 0 0 7 4.6z"), {}};
        t[QStringLiteral("play")] = {stroke("M7.5 5v14l11-7z"), {}};
        t[QStringLiteral("pause.fill")] = {fill("M6.5 4h3.5a.8.8 0 0 1 .8.8v14.4a.8.8 0 0 1-.8.8H6.5a.8.8 0 0 1-.8-.8V4.8a.8.8 0 0 1 .8-.8z"
                                                "M14 4h3.5a.8.8 0 0 1 .8.8v14.4a.8.8 0 0 1-.8.8H14a.8.8 0 0 1-.8-.8V4.8A.8.8 0 0 1 14 4z"), {}};
        t[QStringLiteral("stop.fill")] = {fill("M7 5h10a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2z"), {}};
        t[QStringLiteral("backward.fill")] = {fill("M11.5 6v12L3 12zM21 6v12l-8.5-6z"), {}};
        t[QStringLiteral("forward.fill")] = {fill("M12.5 6v12L21 12zM3 6v12l8.5-6z"), {}};
        t[QStringLiteral("backward.end.fill")] = {fill("M19 5v14L8.5 12z") + stroke("M6 5v14", 2.4), {}};
        t[QStringLiteral("forward.end.fill")] = {fill("M5 5v14l10.5-7z") + stroke("M18 5v14", 2.4), {}};
        t[QStringLiteral("gobackward")] = {stroke("M4.5 12a7.5 7.5 0 1 0 2.2-5.3") + stroke("M4.5 3.5v4h4"), {}};
        t[QStringLiteral("goforward")] = {stroke("M19.5 12a7.5 7.5 0 1 1-2.2-5.3") + stroke("M19.5 3.5v4h-4"), {}};
        // An alias copies the already stored Symbol, so it must come after its source. operator[]
        // on a missing source would silently copy an empty entry.
        t[QStringLiteral("arrow.counterclockwise")] = t[QStringLiteral("gobackward")];
        t[QStringLiteral("arrow.clockwise")] = t[QStringLiteral("goforward")];
        t[QStringLiteral("repeat")] = {stroke("M4 11.5V10a3.5 3.5 0 0 1 3.5-3.5H19M15.5 3l3.5 3.5-3.5 3.5"
                                              "M20 12.5V14a3.5 3.5 0 0 1-3.5 3.5H5M8.5 21L5 17.5 8.5 14"), {}};
        // Same drawing as "repeat"; the ".1" variant has no mark of its own.
        t[QStringLiteral("repeat.1")] = t[QStringLiteral("repeat")];
        t[QStringLiteral("metronome")] = {stroke("M9.3 3h5.4l4.3 18H5zM11.5 16.5l5.5-9"), {}};
        // The cut erases a 1.6-wide line from the filled body, so the background shows through as
        // the pendulum.
        t[QStringLiteral("metronome.fill")] = {fill("M8.8 2.5h6.4l4.9 19.5H3.9z"), stroke("M11.2 17.2l5.2-8.6", 1.6)};
        t[QStringLiteral("timer")] = {ring(12, 13.5, 7.5) + stroke("M12 13.5V9.5M10 3h4M18.5 6.5l1.2-1.2"), {}};
        t[QStringLiteral("power")] = {stroke("M12 3.5v8M7.1 6.6a7.5 7.5 0 1 0 9.8 0"), {}};
        // Editing and lists
        t[QStringLiteral("plus")] = {stroke("M12 5v14M5 12h14"), {}};
        t[QStringLiteral("minus")] = {stroke("M5 12h14"), {}};
        t[QStringLiteral("xmark")] = {stroke("M6.5 6.5l11 11M17.5 6.5l-11 11"), {}};
        t[QStringLiteral("checkmark")] = {stroke("M5 12.5l4.5 4.5L19 7"), {}};
        t[QStringLiteral("chevron.down")] = {stroke("M6 9l6 6 6-6", 2.4), {}};
        t[QStringLiteral("chevron.up")] = {stroke("M6 15l6-6 6 6", 2.4), {}};
        t[QStringLiteral("chevron.right")] = {stroke("M9 6l6 6-6 6", 2.4), {}};
        t[QStringLiteral("chevron.left")] = {stroke("M15 6l-6 6 6 6", 2.4), {}};
        t[QStringLiteral("arrow.up")] = {stroke("M12 20V4.5M5.5 11L12 4.5 18.5 11"), {}};
        t[QStringLiteral("arrow.down")] = {stroke("M12 4v15.5M5.5 13l6.5 6.5 6.5-6.5"), {}};
        t[QStringLiteral("arrow.left")] = {stroke("M20 12H4.5M11 5.5L4.5 12l6.5 6.5"), {}};
        t[QStringLiteral("arrow.right")] = {stroke("M4 12h15.5M13 5.5l6.5 6.5-6.5 6.5"), {}};
        t[QStringLiteral("arrow.triangle.2.circlepath")] = {
            stroke("M18.8 9.5A7.3 7.3 0 0 0 5.6 8M19 4.2v5.3h-5.3M5.2 14.5A7.3 7.3 0 0 0 18.4 16M5 19.8v-5.3h5.3"), {}};
        t[QStringLiteral("arrow.uturn.backward")] = {stroke("M9 14.5L4 9.5l5-5M4.5 9.5h10a5 5 0 0 1 0 10H10"), {}};
        t[QStringLiteral("trash")] = {stroke("M4 6.5h16M9.5 6.5V4h5v2.5M6 6.5L7 20h10l1-13.5M10 10.5v6M14 10.5v6"), {}};
        t[QStringLiteral("pencil")] = {stroke("M4 20l1-4.5L15.5 5a2.1 2.1 0 0 1 3 3L8 18.5zM13.5 7l3 3"), {}};
        t[QStringLiteral("ellipsis")] = {circle(5.5, 12, 1.8) + circle(12, 12, 1.8) + circle(18.5, 12, 1.8), {}};
        t[QStringLiteral("magnifyingglass")] = {ring(10.5, 10.5, 6) + stroke("M15 15l5 5"), {}};
        t[QStringLiteral("slider.horizontal.3")] = {stroke("M3.5 6h17M3.5 12h17M3.5 18h17", 1.8) + circle(8, 6, 2.6) +
                                                        circle(16, 12, 2.6) + circle(10.5, 18, 2.6),
                                                    {}};
        t[QStringLiteral("folder")] = {stroke("M3 7.2A2.2 2.2 0 0 1 5.2 5h3.9l2.2 2.2h7.5A2.2 2.2 0 0 1 21 9.4v8.4a2.2 2.2 0 0 1-2.2 2.2H5.2A2.2 2.2 0 0 1 3 17.8z"), {}};
        t[QStringLiteral("square.and.arrow.down")] = {stroke("M8.5 9H6.2A1.2 1.2 0 0 0 5 10.2v9.6A1.2 1.2 0 0 0 6.2 21h11.6a1.2 1.2 0 0 0 1.2-1.2v-9.6A1.2 1.2 0 0 0 17.8 9h-2.3M12 3v12M8.2 11.5L12 15.3l3.8-3.8"), {}};
        t[QStringLiteral("square.and.arrow.up")] = {stroke("M8.5 9H6.2A1.2 1.2 0 0 0 5 10.2v9.6A1.2 1.2 0 0 0 6.2 21h11.6a1.2 1.2 0 0 0 1.2-1.2v-9.6A1.2 1.2 0 0 0 17.8 9h-2.3M12 15V3M8.2 6.8L12 3l3.8 3.8"), {}};
        t[QStringLiteral("scissors")] = {ring(6.5, 17.5, 2.8) + ring(17.5, 17.5, 2.8) + stroke("M8.5 15.5L18 3M15.5 15.5L6 3"), {}};
        // Markers and states
        t[QStringLiteral("flag")] = {stroke("M5.5 21V3.5M5.5 4h12l-2.5 4.5 2.5 4.5h-12"), {}};
        t[QStringLiteral("flag.fill")] = {stroke("M5.5 21V3.5") + fill("M5 3h13.5l-3 5.5 3 5.5H5z"), {}};
        t[QStringLiteral("circle")] = {ring(12, 12, 8.5), {}};
        t[QStringLiteral("circle.fill")] = {circle(12, 12, 9), {}};
        t[QStringLiteral("record.circle")] = {ring(12, 12, 9) + circle(12, 12, 5), {}};
        // A disc with the cross erased, so the cross takes the colour of whatever lies beneath.
        t[QStringLiteral("xmark.circle.fill")] = {circle(12, 12, 10), stroke("M8.6 8.6l6.8 6.8M15.4 8.6l-6.8 6.8", 2.2)};
        t[QStringLiteral("checkmark.circle.fill")] = {circle(12, 12, 10), stroke("M7.5 12.3l3 3 6-6.3", 2.2)};
        // A cut may combine several fragments: here a dot and a bar are both erased from the disc.
        t[QStringLiteral("info.circle.fill")] = {circle(12, 12, 10), circle(12, 7.4, 1.5) + stroke("M12 11v6.5", 2.4)};
        t[QStringLiteral("exclamationmark.triangle.fill")] = {
            fill("M10.3 3.9a2 2 0 0 1 3.4 0l8 14a2 2 0 0 1-1.7 3.1H4a2 2 0 0 1-1.7-3.1z"),
            stroke("M12 9v5", 2.4) + circle(12, 17.3, 1.4)};
        t[QStringLiteral("exclamationmark.circle.fill")] = {circle(12, 12, 10), stroke("M12 6.8v6.4", 2.4) + circle(12, 16.8, 1.5)};
        // Music and sound
        t[QStringLiteral("music.note")] = {fill("M12.5 3.2l7 2.1v3.6l-5-1.5v10.1a3.7 3.2 0 1 1-2-2.9z"), {}};
        t[QStringLiteral("music.note.list")] = {stroke("M3.5 5.5h11M3.5 10h11M3.5 14.5h6", 1.9) +
                                                    fill("M17 7.5l4.5 1.3v2.6L19 10.7v7.3a2.9 2.5 0 1 1-2-2.4z"),
                                                {}};
        t[QStringLiteral("waveform")] = {stroke("M3 10.5v3M6.5 7v10M10 3.5v17M13.5 8v8M17 5.5v13M20.5 10v4"), {}};
        t[QStringLiteral("waveform.badge.magnifyingglass")] = {
            stroke("M2.5 10v4M5.5 6.5v11M8.5 3.5v17M11.5 8v6", 1.8) + ring(16.2, 14.7, 3.6, 1.9) + stroke("M18.8 17.3l2.8 2.8", 2.2),
            {}};
        t[QStringLiteral("pianokeys")] = {
            stroke("M3.5 4h17v16h-17zM9.2 20v-6.5M14.8 20v-6.5", 1.7) + fill("M7.6 4h3.2v9.5H7.6zM13.2 4h3.2v9.5h-3.2z"), {}};
        t[QStringLiteral("speaker.wave.2.fill")] = {fill("M3 9.2h3.8L12 5v14l-5.2-4.2H3z") + stroke("M15.5 9.2a4 4 0 0 1 0 5.6M18.2 6.5a7.8 7.8 0 0 1 0 11"), {}};
        t[QStringLiteral("speaker.fill")] = {fill("M4 9.2h3.8L13 5v14l-5.2-4.2H4z"), {}};
        t[QStringLiteral("speaker.slash.fill")] = {fill("M3 9.2h3.8L12 5v14l-5.2-4.2H3z") + stroke("M15 9l6 6M21 9l-6 6"), {}};
        t[QStringLiteral("mic.fill")] = {fill("M9 6a3 3 0 0 1 6 0v5.5a3 3 0 0 1-6 0z") + stroke("M6 11a6 6 0 0 0 12 0M12 17v4"), {}};
        t[QStringLiteral("headphones")] = {stroke("M4 16v-3.5a8 8 0 0 1 16 0V16") + fill("M3.5 14h3.5v6.5H5a1.5 1.5 0 0 1-1.5-1.5zM17 14h3.5v5a1.5 1.5 0 0 1-1.5 1.5h-2z"), {}};
        t[QStringLiteral("guitars")] = {stroke("M14 10l6-6M18 3l3 3") + fill("M11.5 9.5a3.2 3.2 0 0 1 3 3 2.5 2.5 0 0 1-1.7 2.4 4.6 4.6 0 1 1-6.1-6.1A2.5 2.5 0 0 1 9.1 7.1a3.2 3.2 0 0 1 2.4 2.4z"), {}};
        t[QStringLiteral("gearshape")] = {ring(12, 12, 3) + stroke("M12 2.8v2.6M12 18.6v2.6M2.8 12h2.6M18.6 12h2.6M5.5 5.5l1.8 1.8M16.7 16.7l1.8 1.8M5.5 18.5l1.8-1.8M16.7 7.3l1.8-1.8") + ring(12, 12, 6.5), {}};
        t[QStringLiteral("questionmark.circle")] = {ring(12, 12, 9) + stroke("M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.6v.6") + circle(12, 17, 1.2), {}};
        return t;
    }();
    return table;
}

// The 24 x 24 viewBox maps the grid onto whatever rectangle the renderer is given, so one markup
// serves every pixel size.
QByteArray svgDocument(const QString& markup) {
    return QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24">%1</svg>)")
        .arg(markup)
        .toUtf8();
}

// Draws at exactly pixelSize square, then recolours, leaving coverage in alpha and the tint in
// colour.
QImage renderSymbol(const QString& name, const QColor& tint, int pixelSize) {
    QImage image(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage's pixels are uninitialised; without this fill, stray data would survive the
    // SourceIn pass below.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& table = symbols();
    const auto it = table.constFind(name);
    // For an unknown name, draws a ring inset 18 % per side with a pen of pixelSize/12 (at least
    // 1). At 24 px that gives inset 4.32, a diameter of 15.36 and a 2 px pen.
    if (it == table.constEnd()) {
        // The neutral placeholder for a name missing from the set.
        const qreal inset = pixelSize * 0.18;
        QPen pen(Qt::black, qMax(1.0, pixelSize / 12.0));
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(inset, inset, pixelSize - 2 * inset, pixelSize - 2 * inset));
    } else {
        QSvgRenderer body(svgDocument(it->body));
        body.render(&p, QRectF(0, 0, pixelSize, pixelSize));
        if (!it->cut.isEmpty()) {
            // DestinationOut multiplies the body's alpha by one minus the cut's alpha, punching
            // the cut out wherever it is drawn.
            p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
            QSvgRenderer cut(svgDocument(it->cut));
            cut.render(&p, QRectF(0, 0, pixelSize, pixelSize));
        }
    }
    // SourceIn keeps only the existing alpha and replaces the colour with the tint. An edge pixel
    // at half coverage with an opaque tint ends up as the tint at about half alpha.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), tint);
    // Ends painting before the image is returned.
    p.end();
    return image;
}

// For example "play|ff000000|48" for opaque black at 48 px. The tint is written as 8 zero-padded
// hex digits, so it keeps its alpha and has a fixed width.
QString cacheKey(const QString& name, const QColor& tint, int pixelSize) {
    return QStringLiteral("%1|%2|%3").arg(name).arg(tint.rgba(), 8, 16, QLatin1Char('0')).arg(pixelSize);
}

// Keeps the rendered images of the symbols in use (a few hundred small images at most).
QCache<QString, QImage>& imageCache() {
    // Cost is counted in bytes: a 48 px ARGB32 image is 48*48*4 = 9216, so about 450 of those fit
    // in the budget.
    static QCache<QString, QImage> cache(4 * 1024 * 1024);
    return cache;
}

QImage cachedImage(const QString& name, const QColor& tint, int pixelSize) {
    const QString key = cacheKey(name, tint, pixelSize);
    auto& cache = imageCache();
    // The cache owns the hit, and the pointer may go stale on the next insert, so a copy is
    // returned at once.
    if (QImage* hit = cache.object(key)) return *hit;
    QImage image = renderSymbol(name, tint, pixelSize);
    // The cache takes ownership of the new QImage. The cost is kept at least 1 so an entry is
    // never free; an entry costing more than the whole budget is dropped right away, while the
    // caller still gets `image`.
    cache.insert(key, new QImage(image), qMax<qsizetype>(1, image.sizeInBytes()));
    return image;  // implicitly shared with the cached copy
}

}  // namespace

// Exact, case-sensitive lookup. Aliases count as present.
bool Icons::has(const QString& symbol) { return symbols().contains(symbol); }

// QHash keys come in no fixed order; sorting gives callers a stable list, aliases included.
QStringList Icons::names() {
    QStringList list = symbols().keys();
    list.sort();
    return list;
}

void Icons::paint(QPainter& painter, const QRectF& box, const QString& symbol, const QColor& tint) {
    if (!box.isValid() || box.width() <= 0 || box.height() <= 0) return;
    // Fits the largest square in the box, centred: a 40 x 20 box at the origin gives side 20 and
    // square (10, 0, 20, 20).
    const qreal side = qMin(box.width(), box.height());
    const QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    qreal dpr = 1.0;
    // Without a device, the ratio stays 1.
    if (QPaintDevice* device = painter.device()) dpr = device->devicePixelRatioF();
    // The square root of the determinant is the transform's linear scale: scale(2, 2) gives det 4,
    // hence 2, and a pure rotation gives 1. A singular transform gives 0, which the next line
    // replaces with 1.
    const qreal scale = std::sqrt(std::abs(painter.worldTransform().determinant()));
    // Renders at device resolution: side 20, dpr 2 and scale 1.5 give 60 px. The 1024 cap bounds
    // the size of each cache entry.
    const int pixels = qBound(1, qRound(side * dpr * (scale > 0 ? scale : 1.0)), 1024);
    const QImage image = cachedImage(symbol, tint, pixels);
    // Smooth scaling is forced for the draw and the caller's own hint is restored afterwards, so
    // the painter state is unchanged on return.
    const bool smooth = painter.renderHints().testFlag(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(square, image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
}

QPixmap Icons::pixmap(const QString& symbol, const QColor& tint, int logicalSize, qreal dpr) {
    // This test also catches NaN, which fails every comparison, as well as zero and negative
    // ratios.
    if (!(dpr > 0)) dpr = 1.0;
    // logicalSize 24 at dpr 1.5 gives 36 px; a zero or negative size still yields 1 px.
    const int pixels = qBound(1, qRound(logicalSize * dpr), 1024);
    QPixmap pixmap = QPixmap::fromImage(cachedImage(symbol, tint, pixels));
    // With the ratio set, 36 px at 1.5 lays out as 24 logical pixels. When the cap clamps, the
    // logical size comes out smaller than asked.
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

}  // namespace ostinel::ui
