#pragma once
// Our own symbol set: small SVG drawings named as the views name them ("play.fill", "repeat",
// "chevron.down", ...), drawn in one colour that is chosen at paint time. A name that is not in
// the set draws a neutral placeholder circle (and `has` tells the difference).

#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QStringList>

namespace ostinel::ui {

class Icons {
public:
    /// Draws the symbol tinted with `tint`, fitted into `box` keeping its aspect ratio, centred.
    static void paint(QPainter& painter, const QRectF& box, const QString& symbol, const QColor& tint);
    /// The symbol as a square pixmap of `logicalSize` pixels at device pixel ratio `dpr`.
    static QPixmap pixmap(const QString& symbol, const QColor& tint, int logicalSize, qreal dpr = 1.0);
    static bool has(const QString& symbol);
    /// Every symbol name in the set.
    static QStringList names();
};

}  // namespace ostinel::ui
