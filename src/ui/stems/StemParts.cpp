#include "ui/stems/StemParts.h"

#include "ui/common/Icons.h"
#include "ui/common/Painters.h"

#include <QGraphicsOpacityEffect>
#include <QPainterPath>

#include <cmath>
#include <map>
#include <tuple>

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

void paintStemGlowAnew(QPainter& painter, const QRectF& rect, qreal cornerRadius, const QColor& color, qreal blur,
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

namespace {

// Glows drawn once and kept, by shape, colour and where their edge falls within a pixel. Drawn
// anew, each of up to ten antialiased outlines of a strip is enough spans for Qt's raster engine
// to hand to its thread pool: a volume drag repaints the strip and the slider at every step, and
// woke two pooled threads some 6,000 times a second for a quarter of the main thread's core.
struct GlowKey {
    int width, height, fractionX, fractionY, radius, blur;  // quarter pixels
    QRgb color;
    qreal ratio;
    auto tie() const { return std::tie(width, height, fractionX, fractionY, radius, blur, color, ratio); }
    bool operator<(const GlowKey& other) const { return tie() < other.tie(); }
};

const QImage& keptGlow(const GlowKey& key, qreal margin) {
    static std::map<GlowKey, QImage> kept;
    if (auto found = kept.find(key); found != kept.end()) return found->second;
    if (kept.size() >= 64) kept.clear();  // a few shapes per theme; a theme change starts afresh
    const qreal width = key.width / 4.0, height = key.height / 4.0;
    const QSizeF logical(std::ceil(margin + key.fractionX / 4.0 + width + margin),
                         std::ceil(margin + key.fractionY / 4.0 + height + margin));
    QImage image((logical * key.ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(key.ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintStemGlowAnew(painter, QRectF(margin + key.fractionX / 4.0, margin + key.fractionY / 4.0, width, height),
                          key.radius / 4.0, QColor::fromRgba(key.color), key.blur / 4.0);
    return kept.emplace(key, std::move(image)).first->second;
}

}  // namespace

void paintStemGlow(QPainter& painter, const QRectF& rect, qreal cornerRadius, const QColor& color, qreal blur,
                   QPointF offset) {
    if (blur <= 0 || color.alphaF() <= 0) return;
    if (painter.transform().type() > QTransform::TxTranslate || !painter.device() || rect.isEmpty()) {
        paintStemGlowAnew(painter, rect, cornerRadius, color, blur, offset);
        return;
    }
    const QRectF at = rect.translated(offset);
    const qreal ratio = painter.device()->devicePixelRatioF();
    // The outermost ring reaches a little past blur / 2 + its pen's half width.
    const qreal margin = std::ceil(blur) + 2.0;
    // The corners' part of either end; between them every column of the glow is the same.
    const qreal cap = std::ceil(cornerRadius + margin) + 1.0;
    const QPointF device = painter.transform().map(at.topLeft());
    const qreal fractionX = device.x() - std::floor(device.x()), fractionY = device.y() - std::floor(device.y());
    // A long glow is kept at a short width with the same fraction, so its right end falls within
    // its pixel as the rectangle's does.
    const bool wide = at.width() > 2.0 * cap + 3.0;
    GlowKey key{quarterPixels(wide ? 2.0 * cap + 2.0 + (at.width() - std::floor(at.width())) : at.width()), quarterPixels(at.height()), quarterPixels(fractionX),
                quarterPixels(fractionY), quarterPixels(cornerRadius), quarterPixels(blur), color.rgba(), ratio};
    const QImage& image = keptGlow(key, margin);
    const QPointF origin(at.left() - fractionX - margin, at.top() - fractionY - margin);
    const qreal imageWidth = image.width() / ratio, imageHeight = image.height() / ratio;
    if (!wide) {
        painter.drawImage(origin, image);
        return;
    }
    // Both ends as drawn, the straight middle stretched from one column of it.
    const qreal total = std::ceil(margin + fractionX + at.width() + margin);
    const qreal left = margin + cap, right = imageWidth - left - 1.0;
    const auto part = [&](qreal targetX, qreal targetWidth, qreal sourceX, qreal sourceWidth) {
        painter.drawImage(QRectF(origin.x() + targetX, origin.y(), targetWidth, imageHeight), image,
                          QRectF(sourceX * ratio, 0, sourceWidth * ratio, image.height()));
    };
    part(0, left, 0, left);
    part(left, total - right - left, left, 1.0);
    part(total - right, right, imageWidth - right, right);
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
