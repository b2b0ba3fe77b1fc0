/*
 * Paints a caption-2 label in a theme colour, with either a font underline or a separate 1 px bar
 * below it, and sizes itself to exactly that drawing.
 */
#include "ui/player/LinkButton.h"

#include "ui/common/Typography.h"

#include <QFontMetrics>
#include <QPainter>

namespace ostinel::ui {

namespace {
constexpr int barDrop = 6;  // the bar sits this far below the text's bottom edge
}

LinkButton::LinkButton(const QString& title, Mark mark, QWidget* parent) : QAbstractButton(parent), mark_(mark) {
    setText(title);
    QFont font = Typography::font(TextStyle::Caption2);
    font.setUnderline(mark == Mark::Underline);
    setFont(font);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Colours are looked up from the theme at paint time, so a repaint is enough when the
    // appearance changes.
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void LinkButton::setToken(ThemeToken token, qreal opacity) {
    // An unchanged token and opacity would only cause a needless repaint.
    if (token == token_ && opacity == opacity_) return;
    token_ = token;
    opacity_ = opacity;
    update();
}

QSize LinkButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int extra = mark_ == Mark::Bar ? barDrop + 1 : 0;
    // The height gains barDrop + 1 so the bar, drawn at metrics.height() - 1 + barDrop, stays
    // inside the widget.
    return QSize(metrics.horizontalAdvance(text()) + 2, metrics.height() + extra);
}

QSize LinkButton::minimumSizeHint() const { return sizeHint(); }

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor color = Theme::color(token_, opacity_);
    // The disabled and pressed fades multiply into the token's alpha, so a token at 0.5 opacity
    // draws at 0.2 when disabled.
    if (!isEnabled()) color.setAlphaF(color.alphaF() * 0.4);
    if (isDown()) color.setAlphaF(color.alphaF() * 0.6);
    painter.setPen(color);
    painter.setFont(font());
    const QFontMetrics metrics(font());
    const QRect textRect(0, 0, width(), metrics.height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
    if (mark_ == Mark::Bar) {
        // The bar is drawn over the label's bottom edge, moved down.
        painter.fillRect(QRect(0, metrics.height() - 1 + barDrop, width(), 1), color);
    }
}

}  // namespace ostinel::ui
