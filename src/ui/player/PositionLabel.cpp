/*
 * Paints the transport's time label from a cached glyph run where it can, and as a plain QLabel
 * everywhere else. `paintEvent` asks `paintFromCache`, which draws only when the label is in
 * QLabel's simplest state, the text uses only time characters, and the font passes
 * `fontAllowsCache`. It then reuses one layout per digit pattern and contents rect, built by
 * `layOut`, swapping in the shown text's own glyphs. Two caches carry state between paints:
 * `cacheable_` (the font verdict) and `layout_` (the shaped run). `changeEvent` clears both
 * whenever the font, style or direction changes.
 */
#include "ui/player/PositionLabel.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyleOption>
#include <QTextLayout>

#include <cmath>

namespace ostinel::ui {

namespace {
// What a time is written with.
const QString kCharacters = QStringLiteral("0123456789:.-");

// Every digit becomes "0", so "1:23.4" and "9:87.6" share the pattern "0:00.0" and one layout.
// Colons, dots and minus stay, so "9:59.9" becomes "10:00.0" only with a new pattern and a new
// layout.
QString patternOf(const QString& text) {
    QString pattern = text;
    for (QChar& c : pattern)
        if (c.isDigit()) c = QLatin1Char('0');
    return pattern;
}
}  // namespace

PositionLabel::PositionLabel(QWidget* parent) : QLabel(parent) {}

void PositionLabel::changeEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::LayoutDirectionChange:
    case QEvent::StyleChange:
        // Each of these can change glyphs, advances or direction, so the font verdict and the
        // shaped run are both dropped and rebuilt on the next paint.
        cacheable_.reset();
        layout_.reset();
        break;
    default:
        break;
    }
    QLabel::changeEvent(event);
}

void PositionLabel::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // When the cache cannot draw, this painter is ended first because QLabel::paintEvent opens its
    // own painter on the same widget.
    if (paintFromCache(painter)) return;
    painter.end();
    QLabel::paintEvent(event);
}

bool PositionLabel::paintFromCache(QPainter& painter) {
    const QString shown = text();
    // Only the plain case QLabel::paintEvent draws with one QPainter::drawText into its contents.
    if (shown.isEmpty() || frameWidth() != 0 || margin() != 0 || indent() > 0 || textFormat() == Qt::RichText ||
        layoutDirection() != Qt::LeftToRight || alignment() != (Qt::AlignLeft | Qt::AlignVCenter) ||
        !pixmap().isNull())
        return false;
    // The font check covers only these characters, so any other character leaves the drawing to
    // QLabel.
    for (const QChar c : shown)
        if (!kCharacters.contains(c)) return false;
    if (!fontAllowsCache()) return false;
    const QRectF contents = QRectF(contentsRect()).toAlignedRect();
    const QString pattern = patternOf(shown);
    // The layout is keyed on both pattern and rect, so a resize or a longer time shapes again;
    // only the digits may differ from the cached text.
    if (!layout_ || layout_->pattern != pattern || layout_->contents != contents) {
        layout_ = layOut(pattern, contents);
        if (!layout_) return false;
    }
    // The copy keeps the cached positions and takes the shown text's glyphs. That is sound because
    // `fontAllowsCache` proved every digit has the same advance and no pair is kerned or
    // substituted.
    QGlyphRun run = layout_->run;
    const QList<quint32> glyphs = rawFont_.glyphIndexesForString(shown);
    // Glyph 0 is the font's missing-glyph slot; a missing glyph or a different glyph count falls
    // back to QLabel.
    if (glyphs.size() != run.glyphIndexes().size() || glyphs.contains(0u)) return false;
    run.setGlyphIndexes(glyphs);

    QStyleOption option;
    option.initFrom(this);
    // The pen uses the palette brush of the label's foreground role, as QLabel's own text does,
    // and keeps the painter's pen width.
    painter.setPen(QPen(option.palette.brush(foregroundRole()), painter.pen().widthF()));
    painter.drawGlyphRun(layout_->origin, run);
    return true;
}

bool PositionLabel::fontAllowsCache() {
    // The answer is computed once per font; setting false first means every early return below
    // leaves "not cacheable" stored.
    if (cacheable_) return *cacheable_;
    cacheable_ = false;
    // Every character one glyph of one font, each pair placed by the characters' own advances:
    // then any text of them is placed as a text of the same length with other digits is.
    QTextLayout single(kCharacters, font());
    single.beginLayout();
    single.createLine();
    single.endLayout();
    const QList<QGlyphRun> runs = single.glyphRuns();
    // Exactly one run with one glyph per character rules out ligatures and fallback fonts.
    if (runs.size() != 1 || runs[0].glyphIndexes().size() != kCharacters.size()) return false;
    rawFont_ = runs[0].rawFont();
    const QList<quint32> glyphs = rawFont_.glyphIndexesForString(kCharacters);
    // The raw font's own character map must yield the glyphs the shaper picked, since
    // `paintFromCache` looks glyphs up through it.
    if (glyphs != runs[0].glyphIndexes()) return false;
    const QList<QPointF> advances = rawFont_.advancesForGlyphIndexes(glyphs, QRawFont::SeparateAdvances);
    // Indices 0 to 9 are the digits; equal advances mean swapping one digit for another never
    // moves the glyphs after it.
    for (qsizetype i = 1; i < 10; ++i)
        if (advances[i] != advances[0]) return false;
    // All 13 x 13 = 169 pairs are shaped; the second glyph must sit exactly the first's advance
    // after it, which excludes kerning and contextual forms.
    for (qsizetype a = 0; a < kCharacters.size(); ++a) {
        for (qsizetype b = 0; b < kCharacters.size(); ++b) {
            QTextLayout pair(QString(kCharacters[a]) + kCharacters[b], font());
            pair.beginLayout();
            pair.createLine();
            pair.endLayout();
            const QList<QGlyphRun> pairRuns = pair.glyphRuns();
            if (pairRuns.size() != 1 || pairRuns[0].glyphIndexes() != QList<quint32>{glyphs[a], glyphs[b]}) return false;
            const QList<QPointF> positions = pairRuns[0].positions();
            if (positions[1].x() - positions[0].x() != advances[a].x()) return false;
        }
    }
    cacheable_ = true;
    return true;
}

std::optional<PositionLabel::Layout> PositionLabel::layOut(const QString& pattern, const QRectF& contents) const {
    // As QPainter::drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, text) lays out one line.
    QTextLayout layout(pattern, font());
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (!line.isValid()) return std::nullopt;
    line.setLineWidth(std::max<qreal>(0.0, contents.width()));
    // The line starts below the font's leading, rounded up, as drawText places its line.
    qreal height = std::ceil(QFontMetricsF(font()).leading());
    line.setPosition(QPointF(0.0, height));
    height += line.height();
    // A second valid line means the text wrapped, which one run cannot reproduce.
    if (layout.createLine().isValid()) return std::nullopt;
    layout.endLayout();
    // Text larger than the rectangle is clipped by drawText; that is QLabel's to draw.
    if (line.naturalTextWidth() > contents.width() || height > contents.height()) return std::nullopt;
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.size() != 1) return std::nullopt;
    Layout result;
    result.pattern = pattern;
    result.contents = contents;
    // The block is centred vertically: with contents 20 high and a layout 16 high, the origin lies
    // 2 px below the top.
    result.origin = QPointF(contents.x(), contents.y() + (contents.height() - height) / 2);
    result.run = runs[0];
    return result;
}

}  // namespace ostinel::ui
