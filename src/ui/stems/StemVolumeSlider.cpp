#include "ui/stems/StemVolumeSlider.h"

#include "ui/common/Theme.h"
#include "ui/stems/StemMixerState.h"
#include "ui/stems/StemParts.h"

#include <QLinearGradient>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

namespace {

double shownValue(double value) { return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0); }

double diameter(bool dragging) {
    return dragging ? StemVolumeSlider::draggingKnobDiameter : StemVolumeSlider::restingKnobDiameter;
}

}  // namespace

StemVolumeSlider::StemVolumeSlider(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::TabFocus);
    setMinimumWidth(84);
    setFixedHeight(28);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void StemVolumeSlider::setValue(double value) {
    if (value == value_ || (std::isnan(value) && std::isnan(value_))) return;
    value_ = value;
    announceValue(this, value);
    update();
}

double StemVolumeSlider::valueAt(double x, double width, bool dragging) {
    const double d = diameter(dragging);
    const double usable = std::max(width - d, 1.0);
    return std::clamp((x - d / 2.0) / usable, 0.0, 1.0);
}

double StemVolumeSlider::knobCentre(double value, double width, bool dragging) {
    const double d = diameter(dragging);
    const double usable = std::max(width - d, 1.0);
    return shownValue(value) * usable + d / 2.0;
}

void StemVolumeSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double h = height();
    const double d = diameter(dragging_);
    const double x = knobCentre(value_, w, dragging_);
    const double trackHeight = 8.0;
    const QRectF track(0.5, (h - trackHeight) / 2.0, w - 1.0, trackHeight);

    // Track.
    // The edge shows where the track ends at 3:1 or more against the strip.
    painter.setPen(QPen(Theme::color(ThemeToken::SecondaryText), 1.0));
    painter.setBrush(Theme::color(ThemeToken::Background, 0.78));
    painter.drawRoundedRect(track, 4.0, 4.0);

    // Fill, with its glow: never narrower than half a knob.
    const QRectF fill(0.5, track.top(), std::max(x, d / 2.0) - 0.5, trackHeight);
    paintStemGlow(painter, fill, 4.0, Theme::color(ThemeToken::Accent, 0.35), dragging_ ? 8.0 : 4.0);
    QLinearGradient gradient(fill.topLeft(), fill.bottomLeft());
    gradient.setColorAt(0.0, Theme::color(ThemeToken::Highlight));
    gradient.setColorAt(1.0, Theme::color(ThemeToken::Accent));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(fill, 4.0, 4.0);

    // Knob, with its shadow.
    const QRectF knob(x - d / 2.0, h / 2.0 - d / 2.0, d, d);
    paintStemGlow(painter, knob, d / 2.0, Theme::color(ThemeToken::Accent, 0.46), dragging_ ? 9.0 : 5.0, QPointF(0, 2));
    painter.setPen(QPen(Theme::color(ThemeToken::OnAccent, 0.55), 1.0));
    painter.setBrush(Theme::color(ThemeToken::Highlight));
    painter.drawEllipse(knob.adjusted(0.5, 0.5, -0.5, -0.5));
}

void StemVolumeSlider::edit(double x, bool dragging) {
    const double value = valueAt(x, width(), dragging);
    // A move along the knob's axis, or past an end, leaves the volume as it is: the engine is not
    // asked to render the mix again for it.
    const bool changed = value != value_;
    value_ = value;
    update();
    if (changed) emit valueEdited(value);
}

void StemVolumeSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // The press is mapped with the knob as it was drawn, at rest; the movements after it with
    // the larger dragging knob.
    dragging_ = true;
    emit dragStarted();
    edit(event->position().x(), false);
    event->accept();
}

void StemVolumeSlider::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) return;
    edit(event->position().x(), true);
    event->accept();
}

void StemVolumeSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragging_) return;
    endDrag();
    event->accept();
}

void StemVolumeSlider::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (dragging_) endDrag();
}

void StemVolumeSlider::editControlValue(double value) {
    // One key press is a whole gesture: the owner hears it start, the value and the end (where
    // it keeps the volume), as from a click without movement.
    if (dragging_) return;
    value = std::clamp(value, 0.0, 1.0);
    emit dragStarted();
    // A reader hears every key's value, as from a stock slider (the owner's setValue that
    // follows finds it unchanged and tells nothing).
    if (value != value_) announceValue(this, value);
    value_ = value;
    update();
    emit valueEdited(value);
    emit dragFinished(value);
}

QString StemVolumeSlider::controlValueText() const {
    return QString::number(stemVolumePercent(shownValue(value_))) + QStringLiteral(" %");
}

void StemVolumeSlider::keyPressEvent(QKeyEvent* event) {
    if (!handleValueKey(event)) QWidget::keyPressEvent(event);
}

void StemVolumeSlider::endDrag() {
    dragging_ = false;
    update();
    emit dragFinished(value_);
}

}  // namespace ostinel::ui
