#pragma once
// Small pieces the stem mixer's views share: a label coloured by a theme token (following the
// appearance), a symbol in a tinted circle, a soft coloured glow, and a fade for dimmed rows.
// Main thread only.

#include "ui/common/Theme.h"
#include "ui/common/Typography.h"

#include <QColor>
#include <QLabel>
#include <QPainter>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>

namespace ostinel::ui {

/// A QLabel whose text colour is a theme token (or the standard red), resolved again whenever
/// the appearance changes. Never takes focus; lets mouse events through to its parent.
class StemLabel : public QLabel {
    Q_OBJECT
public:
    StemLabel(TextStyle style, QFont::Weight weight, ThemeToken token, qreal opacity = 1.0,
                QWidget* parent = nullptr);
    void setColorToken(ThemeToken token, qreal opacity = 1.0);
    /// The standard red instead of a token (errors).
    void setRed(bool red);
    void setMonospacedDigits(bool monospaced);
    bool isRed() const { return red_; }
    QColor textColor() const;

private:
    void applyColor();
    TextStyle style_;
    QFont::Weight weight_;
    ThemeToken token_;
    qreal opacity_;
    bool red_ = false;
};

/// A filled circle with a symbol centred on it (the emblems of the empty state, the model
/// buttons and the model change card).
class StemSymbolBadge : public QWidget {
    Q_OBJECT
public:
    StemSymbolBadge(const QString& symbol, int diameter, qreal symbolSize, QWidget* parent = nullptr);
    void setSymbol(const QString& symbol);
    const QString& symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    int diameter_;
    qreal symbolSize_;
};

/// A soft glow of `color` around a rounded rectangle, spreading about `blur` pixels, moved by
/// `offset`; drawn as stacked translucent outlines so it works on any paint device, once for each
/// shape, and kept: a long rectangle's straight middle is stretched from one column of it.
void paintStemGlow(QPainter& painter, const QRectF& rect, qreal cornerRadius, const QColor& color, qreal blur,
                   QPointF offset = {});
/// The same glow drawn anew, as it is kept.
void paintStemGlowAnew(QPainter& painter, const QRectF& rect, qreal cornerRadius, const QColor& color, qreal blur,
                           QPointF offset = {});

/// Draws `widget` (and its children) at `opacity`: 1 removes the fade.
void setStemWidgetOpacity(QWidget* widget, qreal opacity);
/// The opacity `setStemWidgetOpacity` last gave the widget (1 when none).
qreal stemWidgetOpacity(const QWidget* widget);


}  // namespace ostinel::ui
