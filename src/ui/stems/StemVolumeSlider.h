#pragma once
// One stem's volume, 0 to 1, as a hand-drawn slider: a rounded track, a glowing gradient fill up
// to the knob and the knob itself, larger while dragged. A press anywhere on it (above or below
// the track too) jumps the value to that point, and the drag follows the pointer's x.
//
//     auto* slider = new StemVolumeSlider(parent);
//     connect(slider, &StemVolumeSlider::valueEdited, [](double v) { engine.setStemVolume("drums", v); });
//     connect(slider, &StemVolumeSlider::dragFinished, [](double v) { library.updateStemVolume(...); });
//
// The slider shows the value its owner gives it (clamped for drawing only) and reports every
// drag event; it keeps only its dragging flag. Tab reaches it; focused, the arrows move it by 5 %,
// Page Up/Down by 25 % and Home/End to silence and full, each reported as a whole short gesture.

#include "ui/common/KeyboardAccess.h"

#include <QWidget>

namespace ostinel::ui {

class StemVolumeSlider : public QWidget, public ValueControl {
    Q_OBJECT
public:
    static constexpr qreal restingKnobDiameter = 16.0;
    static constexpr qreal draggingKnobDiameter = 18.0;

    explicit StemVolumeSlider(QWidget* parent = nullptr);

    /// The value to show (the owner's); not clamped here, drawing clamps.
    void setValue(double value);
    double value() const { return value_; }
    bool isDragging() const { return dragging_; }
    /// Ends a running drag as a release would (the last value stands).
    void finishDrag() {
        if (dragging_) endDrag();
    }

    /// The value a pointer at `x` gives on a slider `width` wide with the knob of that state.
    static double valueAt(double x, double width, bool dragging);
    /// The knob centre's x for a value on a slider `width` wide.
    static double knobCentre(double value, double width, bool dragging);

    double controlValue() const override { return value_; }
    double controlMinimum() const override { return 0.0; }
    double controlMaximum() const override { return 1.0; }
    double controlStep() const override { return 0.05; }
    double controlPage() const override { return 0.25; }
    bool homeEndJump() const override { return true; }
    void editControlValue(double value) override;
    QAccessible::Role controlRole() const override { return QAccessible::Slider; }
    QString controlValueText() const override;
    double controlReadScale() const override { return 100.0; }

    QSize sizeHint() const override { return {116, 28}; }
    QSize minimumSizeHint() const override { return {84, 28}; }

signals:
    /// A press began a drag.
    void dragStarted();
    /// Every press and pointer movement while pressed, with the new value in 0...1.
    void valueEdited(double value);
    /// The press ended (or was cancelled); the last value edited.
    void dragFinished(double value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    /// A drag cut short (the slider hidden or the strip rebuilt) ends like a release.
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void edit(double x, bool dragging);
    void endDrag();

    double value_ = 0.0;
    bool dragging_ = false;
};

}  // namespace ostinel::ui
