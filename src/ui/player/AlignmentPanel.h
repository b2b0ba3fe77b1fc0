#pragma once
// The beat-grid alignment panel, shown below the waveform while the alignment mode is on: the
// beats-per-downbeat picker, millisecond nudges of the grid and "Done". It has a wide form (one
// row, with a hint) and a narrow form (three rows, large nudge tiles) and shows the wide one
// whenever it fits the width it is given. The narrow form fits the player column at the
// window's minimum size: its tiles go two by two where four do not fit side by side.
//
// Where the waveform's beats are too close together to grab, the hint says to zoom in (the
// narrow form, which has no hint otherwise, then shows a short line saying so).

#include "audio/AudioEngine.h"
#include "ui/common/Painters.h"

#include <QAbstractButton>
#include <QComboBox>

#include <array>
#include <vector>

class QGridLayout;
class QLabel;
class QPushButton;

namespace ostinel::ui {

/// A nudge tile of the narrow form: monospaced accent title on a faint rounded surface.
class NudgeTile : public QAbstractButton {
    Q_OBJECT
public:
    NudgeTile(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class AlignmentPanel : public ThemedPanel {
    Q_OBJECT
public:
    /// The beats-per-downbeat choices, in order (8, 10 and 11 are not offered).
    static constexpr std::array<int, 8> beatChoices{2, 3, 4, 5, 6, 7, 9, 12};
    /// The nudges of the beat offset, in seconds, in button order.
    static constexpr std::array<double, 4> nudgeSteps{-0.010, -0.001, 0.001, 0.010};

    explicit AlignmentPanel(AudioEngine& engine, QWidget* parent = nullptr);

    bool isWide() const { return wide_; }
    QComboBox* beatsPicker() const;
    QAbstractButton* doneButton() const;
    /// The four nudge buttons of the form that is shown.
    std::vector<QAbstractButton*> nudgeButtons() const;

    /// The picker's entries for a numerator: the choices, plus the numerator itself as an extra
    /// disabled entry when it is not one of them (what a stored song may hold).
    static std::vector<std::int64_t> pickerEntries(std::int64_t numerator);

    void shiftBeatOffset(double delta);
    void refresh();

    /// Whether the waveform has to be zoomed in before a beat can be grabbed.
    void setZoomNeededToGrabBeats(bool needed);
    /// The hint the shown form displays; empty when it shows none.
    QString hintText() const;

    QSize minimumSizeHint() const override;

signals:
    void doneRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void chooseForm(int width);
    void arrangeTiles(int width);
    void fillPicker(QComboBox* picker);
    void pick(QComboBox* picker, int index);

    AudioEngine& engine_;
    QWidget* wideForm_ = nullptr;
    QWidget* narrowForm_ = nullptr;
    QComboBox* widePicker_ = nullptr;
    QComboBox* narrowPicker_ = nullptr;
    QPushButton* wideDone_ = nullptr;
    QAbstractButton* narrowDone_ = nullptr;
    std::vector<QAbstractButton*> wideNudges_;
    std::vector<QAbstractButton*> narrowNudges_;
    QGridLayout* tiles_ = nullptr;
    QLabel* wideHint_ = nullptr;
    QLabel* narrowHint_ = nullptr;
    bool wide_ = true;
    bool tilesInOneRow_ = true;
    bool zoomNeeded_ = false;
};

}  // namespace ostinel::ui
