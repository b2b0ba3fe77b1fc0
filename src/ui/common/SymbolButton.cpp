/*
 * Draws a QAbstractButton by hand: an optional fill shape, then a symbol and a text in one tint,
 * centred, with the symbol before or after the text. Tint and fill are Paint values, holding
 * either a fixed colour or a theme token with an opacity, and they are resolved only in
 * paintEvent. Because the constructor also repaints on Theme::appearanceChanged, token colours
 * follow the appearance. Setters that change the content's size call updateGeometry as well as
 * update, so layouts ask sizeHint again. sizeHint, textRoom and shownText use the same padding,
 * spacing and symbol size, so the text is shortened only when the button is narrower than its
 * hint.
 */
#include "ui/common/SymbolButton.h"

#include "ui/common/Icons.h"
#include "ui/common/Identifiers.h"
#include "ui/common/Painters.h"
#include "ui/common/Typography.h"

#include <QPainter>
#include <QPainterPath>

namespace ostinel::ui {

QColor SymbolButton::Paint::resolve(const QColor& fallback) const {
    // A fixed colour wins over a token. With neither set, the caller's fallback is returned, so an
    // unset fill paints in the surface colour.
    if (fixed) return *fixed;
    if (token) return Theme::color(*token, opacity);
    return fallback;
}

SymbolButton::SymbolButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
    QAbstractButton::setFont(Typography::font(TextStyle::Body));
    // The default tint is a token, so it follows the appearance from the start.
    tint_.token = ThemeToken::PrimaryText;
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

SymbolButton::SymbolButton(const QString& symbol, QWidget* parent) : SymbolButton(parent) { symbol_ = symbol; }

void SymbolButton::setIdentifier(const QString& id, const QString& helpText) { ostinel::ui::setIdentifier(this, id, helpText); }

void SymbolButton::setSymbol(const QString& symbol) {
    // An unchanged symbol returns at once, with no relayout or repaint.
    if (symbol_ == symbol) return;
    symbol_ = symbol;
    updateGeometry();
    update();
}

void SymbolButton::setSymbolSize(qreal size) {
    // Sizes below 1 px become 1.
    symbolSize_ = qMax<qreal>(1.0, size);
    updateGeometry();
    update();
}

void SymbolButton::setTint(const QColor& color) {
    // A fixed colour replaces any token set before. Paint's opacity is 1, so only the colour's own
    // alpha applies.
    tint_ = Paint{color, std::nullopt, 1.0};
    update();
}
void SymbolButton::setTint(ThemeToken token, qreal opacity) {
    tint_ = Paint{std::nullopt, token, opacity};
    update();
}
// Until a checked tint is set, the normal tint paints while checked.
void SymbolButton::setCheckedTint(ThemeToken token, qreal opacity) {
    checkedTint_ = Paint{std::nullopt, token, opacity};
    update();
}
void SymbolButton::setCheckedTint(const QColor& color) {
    checkedTint_ = Paint{color, std::nullopt, 1.0};
    update();
}
void SymbolButton::setFillShape(FillShape shape) {
    fillShape_ = shape;
    update();
}
void SymbolButton::setFillColor(const QColor& color) {
    fill_ = Paint{color, std::nullopt, 1.0};
    update();
}
void SymbolButton::setFillColor(ThemeToken token, qreal opacity) {
    fill_ = Paint{std::nullopt, token, opacity};
    update();
}
void SymbolButton::setCheckedFillColor(ThemeToken token, qreal opacity) {
    checkedFill_ = Paint{std::nullopt, token, opacity};
    update();
}
void SymbolButton::setCheckedFillColor(const QColor& color) {
    checkedFill_ = Paint{color, std::nullopt, 1.0};
    update();
}
// Only FillShape::RoundedRect uses this radius, and it is passed to addRoundedRect without a
// clamp.
void SymbolButton::setCornerRadius(qreal radius) {
    cornerRadius_ = radius;
    update();
}
void SymbolButton::setFont(const QFont& font) {
    QAbstractButton::setFont(font);
    updateGeometry();
    update();
}
void SymbolButton::setContentPadding(int horizontal, int vertical) {
    // Negative paddings become 0.
    padH_ = qMax(0, horizontal);
    padV_ = qMax(0, vertical);
    updateGeometry();
    update();
}
void SymbolButton::setSpacing(int spacing) {
    spacing_ = qMax(0, spacing);
    updateGeometry();
    update();
}
void SymbolButton::setSymbolTrailing(bool trailing) {
    // This changes only the order of the parts, not their total width, so no updateGeometry is
    // needed.
    symbolTrailing_ = trailing;
    update();
}

qreal SymbolButton::textWidth() const {
    // The advance stays fractional so it can be compared with textRoom without rounding. An empty
    // text counts as 0.
    return text().isEmpty() ? 0.0 : QFontMetricsF(font()).horizontalAdvance(text());
}

qreal SymbolButton::textRoom() const {
    const bool hasSymbol = !symbol_.isEmpty();
    // With the defaults and a symbol, a 100 px button leaves 100 − 12 − 14 − 4 = 70. The result
    // may be negative in a narrow button.
    return width() - 2.0 * padH_ - (hasSymbol ? symbolSize_ + spacing_ : 0.0);
}

QString SymbolButton::shownText() const {
    // Compared and elided in fractional pixels, the unit the text is laid out in: a text that
    // exactly fits its size hint is never shortened.
    const qreal room = textRoom();
    // sizeHint rounds the width up, so a text 69.99 px wide gets at least 70 px of room. The 0.01
    // tolerance absorbs floating error around that equality.
    if (textWidth() <= room + 0.01) return text();
    // Negative room is held at 0 before eliding.
    return QFontMetricsF(font()).elidedText(text(), Qt::ElideRight, qMax<qreal>(0.0, room));
}

QSize SymbolButton::sizeHint() const {
    const QFontMetricsF fm(font());
    const bool hasSymbol = !symbol_.isEmpty();
    const bool hasText = !text().isEmpty();
    qreal w = 0;
    qreal h = 0;
    if (hasSymbol) {
        w += symbolSize_;
        h = symbolSize_;
    }
    if (hasText) {
        if (hasSymbol) w += spacing_;
        w += textWidth();
        h = qMax(h, fm.height());
    }
    // The content is rounded up before the padding is added. Symbol 14 + spacing 4 + text 41.3 =
    // 59.3 rounds to 60, and the default padding makes it 72 wide.
    const int width = qCeil(w) + 2 * padH_;
    const int height = qCeil(h) + 2 * padV_;
    // A circle needs a square, so the longer side wins: 72×22 becomes 72×72.
    if (fillShape_ == FillShape::Circle) {
        const int side = qMax(width, height);
        return {side, side};
    }
    return {width, height};
}

QSize SymbolButton::minimumSizeHint() const { return sizeHint(); }

void SymbolButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SymbolButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool checked = isChecked();
    const QRectF bounds = QRectF(rect());

    // A disabled button paints at 0.4 opacity, and every later opacity change multiplies into
    // this.
    if (!isEnabled()) p.setOpacity(0.4);

    // Fill shape.
    if (fillShape_ != FillShape::None) {
        // The checked fill is used only when one has been set; otherwise a checked button keeps
        // the normal fill.
        const Paint& fillPaint = (checked && checkedFill_.isSet()) ? checkedFill_ : fill_;
        QColor fill = fillPaint.resolve(Theme::color(ThemeToken::Surface));
        // Pressed is darker by factor 115. Hover is lighter by factor 125 in the dark appearance
        // and 104 in the light one, and a disabled button gets no hover change.
        if (isDown()) fill = fill.darker(115);
        else if (hovered_ && isEnabled()) fill = fill.lighter(Theme::isDark() ? 125 : 104);
        switch (fillShape_) {
        case FillShape::Circle:
            paintRoundButton(p, bounds, fill);
            break;
        case FillShape::Capsule:
            paintPill(p, bounds, fill);
            break;
        case FillShape::RoundedRect: {
            QPainterPath path;
            path.addRoundedRect(bounds, cornerRadius_, cornerRadius_);
            p.fillPath(path, fill);
            break;
        }
        case FillShape::None:
            break;
        }
    } else if (isDown()) {
        // Without a fill, a press shows as the content drawn at 60% of the current opacity.
        p.setOpacity(p.opacity() * 0.6);
    }

    const Paint& tintPaint = (checked && checkedTint_.isSet()) ? checkedTint_ : tint_;
    const QColor tint = tintPaint.resolve(Theme::color(ThemeToken::PrimaryText));

    const QFontMetricsF fm(font());
    const bool hasSymbol = !symbol_.isEmpty();
    const bool hasText = !text().isEmpty();
    const QString shown = hasText ? shownText() : QString();
    const qreal shownWidth = hasText ? fm.horizontalAdvance(shown) : 0;
    // The width actually drawn, using the shortened text. The spacing counts only when both parts
    // show.
    const qreal contentWidth = (hasSymbol ? symbolSize_ : 0) + (hasSymbol && hasText ? spacing_ : 0) + shownWidth;
    qreal x = bounds.center().x() - contentWidth / 2.0;
    const qreal cy = bounds.center().y();

    auto drawSymbol = [&] {
        // The symbol's box is centred vertically on the button.
        Icons::paint(p, QRectF(x, cy - symbolSize_ / 2.0, symbolSize_, symbolSize_), symbol_, tint);
        x += symbolSize_ + (hasText ? spacing_ : 0);
    };
    auto drawText = [&] {
        p.setPen(tint);
        p.setFont(font());
        // The box is one pixel wider than the text and unclipped, so a fractional advance never
        // cuts off the last glyph.
        p.drawText(QRectF(x, bounds.top(), shownWidth + 1, bounds.height()),
                   Qt::AlignVCenter | Qt::AlignLeft | Qt::TextDontClip, shown);
        x += shownWidth + (hasSymbol ? spacing_ : 0);
    };
    // When the content is wider than the room inside the padding, it starts at the left padding
    // instead of being centred, so its start stays in view.
    if (contentWidth > bounds.width() - 2 * padH_) x = bounds.left() + padH_;
    // Each lambda advances x past what it drew, so the call order decides which part comes first.
    if (symbolTrailing_) {
        if (hasText) drawText();
        if (hasSymbol) drawSymbol();
    } else {
        if (hasSymbol) drawSymbol();
        if (hasText) drawText();
    }
}

}  // namespace ostinel::ui
