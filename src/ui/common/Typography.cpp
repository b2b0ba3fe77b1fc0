#include "ui/common/Typography.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace ostinel::ui {

namespace {
// The toolkit's own default font, 9 pt at 96 dpi, in pixels: the size the table was drawn for.
constexpr qreal referencePixels = 12.0;

qreal basePixelSize(TextStyle style) {
    switch (style) {
    case TextStyle::LargeTitle: return 26;
    case TextStyle::Title: return 22;
    case TextStyle::Title2: return 17;
    case TextStyle::Title3: return 15;
    case TextStyle::Headline: return 13;
    case TextStyle::Body: return 13;
    case TextStyle::Callout: return 12;
    case TextStyle::Subheadline: return 11;
    case TextStyle::Footnote: return 10;
    case TextStyle::Caption: return 10;
    case TextStyle::Caption2: return 10;
    }
    return 13;
}
}  // namespace

qreal Typography::scale() {
    const QFont font = QGuiApplication::font();
    qreal pixels = font.pixelSize();
    if (pixels <= 0) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        pixels = font.pointSizeF() * (screen ? screen->logicalDotsPerInchY() : 96.0) / 72.0;
    }
    if (!(pixels > 0)) return 1.0;
    return std::clamp(pixels / referencePixels, 0.75, 3.0);
}

qreal Typography::pixelSize(TextStyle style) { return basePixelSize(style) * scale(); }

QFont Typography::system(qreal pixelSize, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(qMax(1, qRound(pixelSize * scale())));
    font.setWeight(weight);
    return font;
}

QFont Typography::font(TextStyle style, QFont::Weight weight) {
    if (style == TextStyle::Headline && weight < QFont::DemiBold) weight = QFont::DemiBold;
    return system(basePixelSize(style), weight);
}

QFont Typography::monospacedDigits(TextStyle style, QFont::Weight weight) {
    // The desktop's sans fonts (DejaVu, Noto, Liberation) draw digits of equal width by
    // default, so the plain font keeps changing numbers still.
    return font(style, weight);
}

}  // namespace ostinel::ui
