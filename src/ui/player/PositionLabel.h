#pragma once
// The transport's time label: a QLabel whose text changes with every frame while playing.

#include <QGlyphRun>
#include <QLabel>
#include <QRawFont>

#include <optional>

namespace ostinel::ui {

/// Draws what a QLabel draws, pixel for pixel, without laying out and shaping the text anew
/// each frame: the font's characters of a time ("0"-"9", ":", ".", "-") are shaped once, and a
/// new text of the same length reuses the first one's glyph positions with its own glyphs.
/// Where the font would place those characters differently by what stands beside them (kerning,
/// unequal digits), or for any other text, it paints as a QLabel does.
class PositionLabel : public QLabel {
public:
    explicit PositionLabel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Layout {
        QString pattern;  // the text shaped, each digit as "0"
        QPointF origin;   // where QPainter::drawText puts the layout in the contents rect
        QRectF contents;
        QGlyphRun run;    // that text's glyphs, at their positions
    };
    bool paintFromCache(QPainter& painter);
    bool fontAllowsCache();
    std::optional<Layout> layOut(const QString& pattern, const QRectF& contents) const;

    std::optional<bool> cacheable_;  // for the current font, once asked
    std::optional<Layout> layout_;
    QRawFont rawFont_;
};

}  // namespace ostinel::ui
