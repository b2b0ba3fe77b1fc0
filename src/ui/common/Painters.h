#pragma once
// Small painting helpers shared by the hand-drawn views, in the theme's colours.

#include <QColor>
#include <QPainter>
#include <QPointF>
#include <QRectF>
#include <QWidget>

class QLineEdit;

namespace ostinel::ui {

/// The raised-panel look: a rounded rectangle filled with the surface colour at 0.54 and outlined
/// with the secondary text colour at 0.18, 1 px, centred on the edge. Radius 0 gives square corners.
void paintThemedPanel(QPainter& painter, const QRectF& rect, qreal cornerRadius);
/// A capsule (corner radius half the height) filled with `fill`.
void paintPill(QPainter& painter, const QRectF& rect, const QColor& fill);
/// A circle inscribed in `rect` filled with `fill`.
void paintRoundButton(QPainter& painter, const QRectF& rect, const QColor& fill);
/// A blurred shadow of a rounded rectangle, offset by `offset`, spreading `radius` pixels; drawn
/// only outside the rectangle, so a translucent shape painted over it keeps its own colour.
void paintSoftShadow(QPainter& painter, const QRectF& rect, qreal cornerRadius, qreal radius, QPointF offset,
                     qreal opacity);
/// A length in quarter pixels, for keys of images drawn once and kept.
int quarterPixels(qreal length);
/// The same shadow blurred and clipped anew, as it is kept.
void paintSoftShadowAnew(QPainter& painter, const QRectF& rect, qreal cornerRadius, qreal radius, QPointF offset,
                         qreal opacity);

/// Gives a framed text field an outline in the secondary text colour (4.97:1 in light, 9.3:1 in
/// dark; the style's own outline, derived from the window colour, all but vanishes in dark) and
/// a 2 px accent outline while it has the focus; both follow the appearance.
void outlineTextField(QLineEdit* field);

/// A widget that paints the raised-panel look behind its children.
class ThemedPanel : public QWidget {
    Q_OBJECT
public:
    explicit ThemedPanel(qreal cornerRadius = 10.0, QWidget* parent = nullptr);
    qreal cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(qreal radius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal cornerRadius_;
};

}  // namespace ostinel::ui
