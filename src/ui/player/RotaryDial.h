#pragma once
// A small round knob that edits one number in a closed range by dragging: right or up raises
// it, left or down lowers it, 200 px of (dx - dy) sweep the whole range. The value belongs to
// the caller: the dial draws `value()` and reports each drag movement through `valueEdited`;
// the caller stores it and sets it back (or sets anything else). Tab reaches it; focused, the
// arrows turn it by a step and Page Up/Down by a tenth of the range, reported the same way.
//
//     auto* dial = new RotaryDial(0.5, 2.0, 48, /*snapToInteger=*/false, this);
//     connect(dial, &RotaryDial::valueEdited, engine, &AudioEngine::setPlaybackSpeed);
//     connect(engine, &AudioEngine::playbackSpeedChanged, dial, [=] { dial->setValue(engine->playbackSpeed()); });

#include "ui/common/KeyboardAccess.h"

#include <QWidget>

#include <functional>

#include <optional>

namespace ostinel::ui {

class RotaryDial : public QWidget, public ValueControl {
    Q_OBJECT
public:
    RotaryDial(double lower, double upper, int size, bool snapToInteger, QWidget* parent = nullptr);

    double value() const { return value_; }
    /// Stores the value to draw; repaints only when it changed.
    void setValue(double value);
    double lower() const { return lower_; }
    double upper() const { return upper_; }
    bool snapsToInteger() const { return snap_; }
    bool isDragging() const { return dragStartValue_.has_value(); }

    /// The value a drag produces from `start` with the translation (dx, dy) in pixels (y down):
    /// start + (upper - lower) / 200 x (dx - dy), rounded half away from zero when snapping,
    /// then clamped into the range; a result that is not a number becomes `lower`.
    static double dragValue(double start, double lower, double upper, double dx, double dy, bool snap);
    /// The indicator's angle in degrees, clockwise from straight up: -135 at `lower`, +135 at
    /// `upper`, not clamped (a value set elsewhere may point past the ends). A value that is not
    /// finite draws at the lower bound.
    static double indicatorAngle(double value, double lower, double upper);

    /// How the value is read aloud (default: the number).
    void setValueText(std::function<QString(double)> text) { valueText_ = std::move(text); }

    double controlValue() const override { return value_; }
    double controlMinimum() const override { return lower_; }
    double controlMaximum() const override { return upper_; }
    /// A thirtieth of the range (one when snapping), a page ten times that.
    double controlStep() const override;
    double controlPage() const override { return 10.0 * controlStep(); }
    void editControlValue(double value) override;
    QAccessible::Role controlRole() const override { return QAccessible::Dial; }
    QString controlValueText() const override { return valueText_ ? valueText_(value_) : QString(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    /// Every drag movement (also one without movement), with the new value.
    void valueEdited(double value);
    void dragStarted();
    void dragEnded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void dragTo(const QPointF& position);

    double value_ = 0.0;
    double lower_;
    double upper_;
    int size_;
    bool snap_;
    std::optional<double> dragStartValue_;
    QPointF pressPosition_;
    std::function<QString(double)> valueText_;
};

}  // namespace ostinel::ui
