#include "ui/stems/StemParts.h"

#include "ui/common/Icons.h"

#include <QGraphicsOpacityEffect>
#include <QPainterPath>

#include <cmath>

namespace ostinel::ui {

StemLabel::StemLabel(TextStyle style, QFont::Weight weight, ThemeToken token, qreal opacity, QWidget* parent)
    : QLabel(parent), style_(style), weight_(weight), token_(token), opacity_(opacity) {
    setFont(Typography::font(style, weight));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setTextFormat(Qt::PlainText);
    // Inside a button a label would take the button's text role; it keeps its own colour.
    setForegroundRole(QPalette::WindowText);
    applyColor();
    connect(Theme::instance(), &Theme::appearanceChanged, this, &StemLabel::applyColor);
}

void StemLabel::setColorToken(ThemeToken token, qreal opacity) {
    if (token == token_ && opacity == opacity_ && !red_) return;
    token_ = token;
    opacity_ = opacity;
    red_ = false;
    applyColor();
}

void StemLabel::setRed(bool red) {
    if (red == red_) return;
    red_ = red;
    applyColor();
}

void StemLabel::setMonospacedDigits(bool monospaced) {
    setFont(monospaced ? Typography::monospacedDigits(style_, weight_) : Typography::font(style_, weight_));
}

QColor StemLabel::textColor() const { return red_ ? Theme::redText() : Theme::color(token_, opacity_); }

void StemLabel::applyColor() {
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, textColor());
    palette.setColor(QPalette::ButtonText, textColor());
    palette.setColor(QPalette::Text, textColor());
    setPalette(palette);
}

StemSymbolBadge::StemSymbolBadge(const QString& symbol, int diameter, qreal symbolSize, QWidget* parent)
    : QWidget(parent), symbol_(symbol), diameter_(diameter), symbolSize_(symbolSize) {
    setFixedSize(diameter, diameter);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void StemSymbolBadge::setSymbol(const QString& symbol) {
    if (symbol == symbol_) return;
    symbol_ = symbol;
    update();
}

void StemSymbolBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(ThemeToken::Accent, diameter_ >= 54 ? 0.12 : diameter_ >= 32 ? 0.15 : 0.16));
    painter.drawEllipse(QRectF(0, 0, diameter_, diameter_));
    const QRectF box((diameter_ - symbolSize_) / 2.0, (diameter_ - symbolSize_) / 2.0, symbolSize_, symbolSize_);
    Icons::paint(painter, box, symbol_, Theme::color(ThemeToken::Highlight));
}

void paintStemGlow(QPainter& painter, const QRectF& rect, qreal cornerRadius, const QColor& color, qreal blur,
               QPointF offset) {
    if (blur <= 0 || color.alphaF() <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    const int rings = std::max(2, static_cast<int>(std::ceil(blur)));
    for (int i = rings; i >= 1; --i) {
        const qreal spread = blur * static_cast<qreal>(i) / rings;
        QColor ring = color;
        // Fades out with the distance; the rings add up to roughly the colour's alpha at the edge.
        ring.setAlphaF(color.alphaF() * (1.0 - static_cast<qreal>(i - 1) / rings) * 2.0 / (rings + 1));
        painter.setPen(QPen(ring, blur / rings + 0.5));
        painter.drawRoundedRect(rect.translated(offset).adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2),
                                cornerRadius + spread / 2, cornerRadius + spread / 2);
    }
    painter.restore();
}

void setStemWidgetOpacity(QWidget* widget, qreal opacity) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (opacity >= 1.0) {
        if (effect) widget->setGraphicsEffect(nullptr);
        widget->setProperty("ostinelOpacity", 1.0);
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
    widget->setProperty("ostinelOpacity", opacity);
}

qreal stemWidgetOpacity(const QWidget* widget) {
    const QVariant value = widget->property("ostinelOpacity");
    return value.isValid() ? value.toReal() : 1.0;
}

}  // namespace ostinel::ui
