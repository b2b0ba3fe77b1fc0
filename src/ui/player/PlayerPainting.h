#pragma once
// A shadow in a colour (the design's accent glows), for the few player controls that cast one.

#include <QColor>
#include <algorithm>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

namespace ostinel::ui {

/// A soft shadow of the rounded rectangle `rect` moved by `offset`: `blur` px of fading layers
/// of `color` (its alpha is the shadow's strongest opacity).
inline void paintTintedShadow(QPainter& painter, const QRectF& rect, qreal cornerRadius, qreal blur, QPointF offset,
                              QColor color) {
    painter.save();
    painter.setPen(Qt::NoPen);
    const qreal peak = color.alphaF();
    constexpr int layers = 6;
    for (int i = layers; i >= 1; --i) {
        const qreal grow = blur * i / layers - blur / 2.0;
        QColor layer = color;
        // Layers overlap, so each carries a share of the peak opacity.
        layer.setAlphaF(peak / layers);
        painter.setBrush(layer);
        const QRectF r = rect.translated(offset).adjusted(-grow, -grow, grow, grow);
        const qreal radius = std::max<qreal>(0.0, cornerRadius + grow);
        painter.drawRoundedRect(r, radius, radius);
    }
    painter.restore();
}

}  // namespace ostinel::ui
