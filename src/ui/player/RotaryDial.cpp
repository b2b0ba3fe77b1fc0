/*
 * A round knob holding one number that it draws as a rotated indicator. Drags and keys turn input
 * into a candidate value through `dragValue` or `editControlValue`, clamp it to the range, store
 * it with `setValue` and report it with `valueEdited`. A drag is measured from the press point and
 * the value at the press: `pressPosition_` and `dragStartValue_` are set on press, and
 * `dragStartValue_` is cleared on release. Move and release events without a drag in progress pass
 * on.
 */
#include "ui/player/RotaryDial.h"

#include "ui/common/Painters.h"
#include "ui/common/Theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

namespace {
// Room around the disc for its drop shadow (2 px down, 2 px blur).
constexpr int shadowMargin = 4;
}  // namespace

RotaryDial::RotaryDial(double lower, double upper, int size, bool snapToInteger, QWidget* parent)
    : QWidget(parent), value_(lower), lower_(lower), upper_(upper), size_(size), snap_(snapToInteger) {
    // Only Tab gives it focus; a click on the dial does not.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::SizeVerCursor);
}

void RotaryDial::setValue(double value) {
    // NaN never equals itself, so without this check a repeated NaN would be announced and
    // repainted each time.
    if (value == value_ || (std::isnan(value) && std::isnan(value_))) return;
    value_ = value;
    announceValue(this, value);
    update();
}

double RotaryDial::dragValue(double start, double lower, double upper, double dx, double dy, bool snap) {
    // Speed dial 0.5 to 2.0: a range of 1.5, so 100 px right or 100 px up adds 0.75. From 1.0, 200
    // px right gives 2.5, which the clamp cuts to 2.0.
    double v = start + (upper - lower) / 200.0 * (dx - dy);
    if (snap) v = std::round(v);  // std::round: halves away from zero
    // The clamp below would not remove a NaN, because comparisons with NaN are false.
    if (std::isnan(v)) return lower;
    return std::min(std::max(v, lower), upper);
}

double RotaryDial::indicatorAngle(double value, double lower, double upper) {
    if (!std::isfinite(value)) value = lower;
    // The midpoint gives 0 degrees, straight up. When lower equals upper the division is not
    // finite, so the angle falls back to -135.
    const double angle = (value - lower) / (upper - lower) * 270.0 - 135.0;
    return std::isfinite(angle) ? angle : -135.0;
}

QSize RotaryDial::sizeHint() const { return QSize(size_ + 2 * shadowMargin, size_ + 2 * shadowMargin); }
QSize RotaryDial::minimumSizeHint() const { return sizeHint(); }

void RotaryDial::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The disc is centred in the widget, which is 2 x `shadowMargin` wider and taller, leaving
    // room for the shadow.
    const QRectF disc(QPointF(width() / 2.0 - size_ / 2.0, height() / 2.0 - size_ / 2.0), QSizeF(size_, size_));

    // Disc with its shadow (black 0.5, 2 px down).
    paintSoftShadow(painter, disc, size_ / 2.0, 2.0, QPointF(0, 2), 0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(ThemeToken::Surface));
    painter.drawEllipse(disc);

    // Ring, 2 px, centred on the disc's edge.
    QPen ring(Theme::color(ThemeToken::SecondaryText), 2.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    // The ellipse is inset by 1 px, half the pen width, so the 2 px stroke stays within the disc's
    // outline.
    painter.drawEllipse(disc.adjusted(1, 1, -1, -1));

    // Indicator bar: 2 px wide, 0.35 x size long, from 0.075 to 0.425 x size above the centre.
    painter.translate(disc.center());
    painter.rotate(indicatorAngle(value_, lower_, upper_));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(ThemeToken::Accent));
    // At angle 0 the bar points up, running from -0.425 to -0.075 x size on y about the centre.
    painter.drawRect(QRectF(-1.0, -0.425 * size_, 2.0, 0.35 * size_));
}

void RotaryDial::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    pressPosition_ = event->position();
    // Clearing it makes `dragTo` take the current value as the drag's start.
    dragStartValue_.reset();
    // A press without movement still counts as one change with no translation.
    dragTo(event->position());
    emit dragStarted();
    event->accept();
}

void RotaryDial::mouseMoveEvent(QMouseEvent* event) {
    if (!dragStartValue_) {
        event->ignore();
        return;
    }
    dragTo(event->position());
    event->accept();
}

void RotaryDial::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragStartValue_) {
        event->ignore();
        return;
    }
    dragStartValue_.reset();
    emit dragEnded();
    event->accept();
}

double RotaryDial::controlStep() const {
    // A whole number dial (the tempo) steps by one and pages by ten.
    return snap_ ? 1.0 : (upper_ - lower_) / 30.0;
}

void RotaryDial::editControlValue(double value) {
    // Key edits snap and clamp like drags and are reported through the same signal.
    if (snap_) value = std::round(value);
    value = std::min(std::max(value, lower_), upper_);
    setValue(value);
    emit valueEdited(value);
}

void RotaryDial::keyPressEvent(QKeyEvent* event) {
    if (!handleValueKey(event)) QWidget::keyPressEvent(event);
}

void RotaryDial::dragTo(const QPointF& position) {
    // The start is captured only on the first call, so every move is measured from the press and
    // rounding errors do not build up.
    if (!dragStartValue_) dragStartValue_ = value_;
    const QPointF translation = position - pressPosition_;
    const double v = dragValue(*dragStartValue_, lower_, upper_, translation.x(), translation.y(), snap_);
    setValue(v);
    emit valueEdited(v);
}

}  // namespace ostinel::ui
