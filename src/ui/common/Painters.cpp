/*
 * Paints the shared rounded shapes and soft shadows in theme colours, and keeps panels and
 * text-field outlines following the appearance. roundedPath clamps a corner radius and builds the
 * panel, pill and shadow shapes. Both shadow painters draw a black rounded rectangle into an
 * offscreen ARGB image, blur its alpha with blurAlpha, and lay the result beside the shape with
 * the shape's own area left clear. paintSoftShadow keeps blurred images in a function-level map
 * keyed by quarter-pixel geometry, and uses paintSoftShadowAnew instead when the painter's
 * transform is more than a translation. ThemedPanel and outlineTextField connect to
 * Theme::appearanceChanged, so a repaint or a new style sheet follows each change of appearance.
 */
#include "ui/common/Painters.h"

#include "ui/common/Theme.h"

#include <QImage>
#include <QLineEdit>
#include <QPainterPath>
#include <QPaintEvent>

#include <cmath>
#include <map>
#include <tuple>

namespace ostinel::ui {

namespace {

QPainterPath roundedPath(const QRectF& rect, qreal radius) {
    QPainterPath path;
    // The radius is held between 0 and half the shorter side. A pill's radius of height/2 on a
    // 40×10 rect stays 5, and a negative radius becomes 0, which gives square corners.
    const qreal r = qBound<qreal>(0.0, radius, qMin(rect.width(), rect.height()) / 2.0);
    if (r <= 0.0) {
        path.addRect(rect);
    } else {
        path.addRoundedRect(rect, r, r);
    }
    return path;
}

// A separable box blur, three passes: close to a Gaussian, cheap for the small shadows we draw.
void blurAlpha(QImage& image, int radius) {
    // A radius of 0 or less leaves the image unchanged.
    if (radius <= 0) return;
    const int w = image.width();
    const int h = image.height();
    // One row or column of alpha. It is sized for the longer side so that both directions can
    // share it.
    std::vector<int> line(static_cast<std::size_t>(qMax(w, h)));
    auto pass = [&](bool horizontal) {
        const int count = horizontal ? h : w;
        const int length = horizontal ? w : h;
        for (int i = 0; i < count; ++i) {
            auto at = [&](int j) -> QRgb& {
                auto* row = reinterpret_cast<QRgb*>(image.scanLine(horizontal ? i : j));
                return row[horizontal ? j : i];
            };
            // The alphas are copied out first so that the running sum reads unblurred values while
            // the same row is written back in place.
            for (int j = 0; j < length; ++j) line[static_cast<std::size_t>(j)] = qAlpha(at(j));
            int sum = 0;
            const int window = 2 * radius + 1;
            // The window starts centred on the first pixel, with the edge repeated. With radius 2
            // and alphas 10, 20, 30… the first sum is 10+10+10+20+30 = 80, and the first average
            // is 80/5 = 16.
            for (int j = -radius; j <= radius; ++j) sum += line[static_cast<std::size_t>(qBound(0, j, length - 1))];
            for (int j = 0; j < length; ++j) {
                const int a = sum / window;
                // Colour is dropped: each pixel becomes black with the averaged alpha.
                at(j) = qRgba(0, 0, 0, a);
                // Slides the window one step. It adds the pixel entering on the right (clamped to
                // the last) and subtracts the one leaving on the left (clamped to the first).
                sum += line[static_cast<std::size_t>(qMin(j + radius + 1, length - 1))];
                sum -= line[static_cast<std::size_t>(qMax(j - radius, 0))];
            }
        }
    };
    for (int k = 0; k < 3; ++k) {
        pass(true);
        pass(false);
    }
}

}  // namespace

void paintThemedPanel(QPainter& painter, const QRectF& rect, qreal cornerRadius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = roundedPath(rect, cornerRadius);
    painter.fillPath(path, Theme::color(ThemeToken::Surface, 0.54));
    // The pen is set after the fill and drawn with no brush, so the outline lies over the fill's
    // edge. The miter join with limit 10 keeps the corners sharp when the radius is 0.
    QPen pen(Theme::color(ThemeToken::SecondaryText, 0.18), 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10.0);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

void paintPill(QPainter& painter, const QRectF& rect, const QColor& fill) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A radius of half the height makes the ends semicircles. roundedPath clamps it to half the
    // width when the rect is taller than it is wide.
    painter.fillPath(roundedPath(rect, rect.height() / 2.0), fill);
    painter.restore();
}

void paintRoundButton(QPainter& painter, const QRectF& rect, const QColor& fill) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The circle takes the shorter side and is centred, so a 40×24 rect gives a 24 px circle in
    // its middle.
    const qreal side = qMin(rect.width(), rect.height());
    const QRectF circle(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(circle);
    painter.restore();
}

void paintSoftShadowAnew(QPainter& painter, const QRectF& rect, qreal cornerRadius, qreal radius, QPointF offset,
                         qreal opacity) {
    // An invalid rect draws nothing. So does an opacity that is zero, negative or NaN, since NaN
    // fails the > test.
    if (!rect.isValid() || !(opacity > 0.0)) return;
    // The blur is rounded and held to 0–64 px. The margin of twice the blur plus one leaves room
    // for it to spread: radius 8 gives a 17 px margin on each side.
    const int blur = qBound(0, qRound(radius), 64);
    const int margin = blur * 2 + 1;
    const QSize size(qCeil(rect.width()) + 2 * margin, qCeil(rect.height()) + 2 * margin);
    // A shadow whose image would exceed 8192 px on a side is not drawn at all.
    if (size.width() > 8192 || size.height() > 8192) return;
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(roundedPath(QRectF(margin, margin, rect.width(), rect.height()), cornerRadius), Qt::black);
    }
    // Three box passes of radius r spread 3r in each direction. So blur 8 gives box radius 4,
    // which spreads 12 px and stays within the 17 px margin.
    blurAlpha(image, qMax(1, blur / 2));
    painter.save();
    // Only around the shape: a translucent card drawn over it must not turn grey.
    QPainterPath outside;
    // The clip box covers the image where it lands after the offset. It is widened by the offset's
    // size and starts earlier by any negative offset, so the only part clipped away is the shape.
    outside.addRect(QRectF(rect.left() - margin + qMin(0.0, offset.x()), rect.top() - margin + qMin(0.0, offset.y()),
                           size.width() + std::abs(offset.x()), size.height() + std::abs(offset.y())));
    outside = outside.subtracted(roundedPath(rect, cornerRadius));
    painter.setClipPath(outside, Qt::IntersectClip);
    // The shadow's opacity multiplies the painter's own, so a shadow inside a faded widget fades
    // with it.
    painter.setOpacity(painter.opacity() * qBound(0.0, opacity, 1.0));
    painter.drawImage(QPointF(rect.left() - margin + offset.x(), rect.top() - margin + offset.y()), image);
    painter.restore();
}

namespace {

// Shadows blurred once and kept, by shape and where they fall within a pixel, with the shape
// itself already cut out. Blurred anew and clipped to a path at every paint, the speed dial's
// shadow (repainted at every step of a drag) was a tenth of the main thread's drag and enough
// spans for Qt's raster engine to wake its pooled threads several times a step.
struct ShadowKey {
    int width, height, corner, blur, offsetX, offsetY, fractionX, fractionY;  // quarter pixels but blur
    auto tie() const { return std::tie(width, height, corner, blur, offsetX, offsetY, fractionX, fractionY); }
    bool operator<(const ShadowKey& other) const { return tie() < other.tie(); }
};

}  // namespace

int quarterPixels(qreal length) { return static_cast<int>(std::lround(length * 4.0)); }

void paintSoftShadow(QPainter& painter, const QRectF& rect, qreal cornerRadius, qreal radius, QPointF offset,
                     qreal opacity) {
    if (!rect.isValid() || !(opacity > 0.0)) return;
    const int blur = qBound(0, qRound(radius), 64);
    const int margin = blur * 2 + 1;
    // The extra pixel on each axis makes room for the sub-pixel fraction the shape is moved by.
    const QSize size(qCeil(rect.width()) + 2 * margin + 1, qCeil(rect.height()) + 2 * margin + 1);
    if (size.width() > 8192 || size.height() > 8192) return;
    // Once the painter scales or rotates, a kept image's pixels and the device fraction no longer
    // line up, so the shadow is drawn anew.
    if (painter.transform().type() > QTransform::TxTranslate) {
        paintSoftShadowAnew(painter, rect, cornerRadius, radius, offset, opacity);
        return;
    }
    // The image is laid on whole pixels; the shape within it keeps the rectangle's fraction.
    const QPointF at = rect.topLeft() - QPointF(margin, margin) + offset;
    const QPointF device = painter.transform().map(at);
    // The fractional part of the device position, so device x 12.3 gives 0.3. The image is drawn
    // 0.3 to the left, on the whole pixel, with the shape moved right by 0.3 inside it.
    const QPointF fraction(device.x() - std::floor(device.x()), device.y() - std::floor(device.y()));
    // Geometry is keyed in quarter pixels, so values closer than an eighth of a pixel share one
    // image. The blur is already in whole pixels.
    const ShadowKey key{quarterPixels(rect.width()), quarterPixels(rect.height()), quarterPixels(cornerRadius), blur,
                        quarterPixels(offset.x()),   quarterPixels(offset.y()),    quarterPixels(fraction.x()), quarterPixels(fraction.y())};
    // The map is shared by every call and lives as long as the program.
    static std::map<ShadowKey, QImage> kept;
    auto found = kept.find(key);
    if (found == kept.end()) {
        // At 32 images the whole map is dropped rather than one entry, which keeps the number of
        // images bounded.
        if (kept.size() >= 32) kept.clear();
        QImage image(size, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            p.fillPath(roundedPath(QRectF(QPointF(margin, margin) + fraction, rect.size()), cornerRadius), Qt::black);
        }
        blurAlpha(image, qMax(1, blur / 2));
        {
            // Only around the shape: a translucent card drawn over it must not turn grey.
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            // The shape is cleared where it will lie on screen. The image is drawn shifted by the
            // offset, so the cut is shifted back by it. For example, offset (0, 4) clears a shape
            // 4 px above the blurred one.
            p.fillPath(roundedPath(QRectF(QPointF(margin, margin) + fraction - offset, rect.size()), cornerRadius),
                       Qt::black);
        }
        // emplace returns the new entry, so the drawing below serves a new image and a kept one
        // alike.
        found = kept.emplace(key, std::move(image)).first;
    }
    painter.save();
    painter.setOpacity(painter.opacity() * qBound(0.0, opacity, 1.0));
    painter.drawImage(at - fraction, found->second);
    painter.restore();
}

ThemedPanel::ThemedPanel(qreal cornerRadius, QWidget* parent) : QWidget(parent), cornerRadius_(cornerRadius) {
    setAttribute(Qt::WA_StyledBackground, false);
    // The panel's colours are read from the theme while painting, so each change of appearance
    // only needs a repaint. The connection ends with the panel.
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void ThemedPanel::setCornerRadius(qreal radius) {
    // Any radius is accepted here; roundedPath clamps it while painting.
    cornerRadius_ = radius;
    update();
}

void ThemedPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Half a pixel inside, so the 1 px outline falls on whole pixels.
    paintThemedPanel(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius_);
}

void outlineTextField(QLineEdit* field) {
    const auto apply = [field] {
        // The colour names are fixed when the sheet is built. The focus rule's padding is one
        // pixel smaller to match its border being one pixel wider, so the text does not move when
        // the field gains focus.
        field->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 5px; padding: 2px 4px; }"
                                            "QLineEdit:focus { border: 2px solid %2; padding: 1px 3px; }")
                                 .arg(Theme::color(ThemeToken::SecondaryText).name(), Theme::color(ThemeToken::Accent).name()));
    };
    apply();
    // The sheet is rebuilt at each change of appearance. The field is the connection's context, so
    // the connection ends when the field is destroyed.
    QObject::connect(Theme::instance(), &Theme::appearanceChanged, field, apply);
}

}  // namespace ostinel::ui
