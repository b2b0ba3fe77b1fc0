#pragma once
// The mixer's status line: the error in red, or the status text with its percentage; below it
// the progress bar while a split or download runs, with "Cancel" beside it. Shows nothing when
// idle. Main thread; Tab reaches its Cancel.

#include "ui/common/KeyboardAccess.h"
#include "ui/stems/StemMixerState.h"

#include <QWidget>

namespace ostinel::ui {

class SymbolButton;
class StemLabel;

/// A thin linear progress bar tinted with the accent; a screen reader reads it as a progress
/// bar whose value is the whole percentage shown beside it, told at most once per percent.
class StemProgressBar : public QWidget, public ShownValue {
    Q_OBJECT
public:
    explicit StemProgressBar(QWidget* parent = nullptr);
    void setProgress(double fraction);
    double progress() const { return progress_; }
    /// While quiet the bar moves for the eye only: a reader is not told its percentages.
    void setQuiet(bool quiet) { quiet_ = quiet; }
    QSize sizeHint() const override { return {160, 6}; }

    double shownValue() const override;
    double shownMinimum() const override { return 0.0; }
    double shownMaximum() const override { return 100.0; }
    QAccessible::Role shownRole() const override { return QAccessible::ProgressBar; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double progress_ = 0.0;
    bool quiet_ = false;
};

class StemMixerStatusLine : public QWidget {
    Q_OBJECT
public:
    explicit StemMixerStatusLine(QWidget* parent = nullptr);
    void setState(const StemStatusLineState& state);
    const StemStatusLineState& state() const { return state_; }
    /// False when idle: no message, no bar, no cancel. The owner hides the line then.
    bool hasContent() const;
    /// The height of a running split (a line of status over the bar and "Cancel") or of a
    /// three-line message, whichever is taller: the room an owner keeps for the line so that
    /// what lies below stays put while the line changes.
    int roomHeight() const;

    StemLabel* messageLabel() const { return message_; }
    StemLabel* percentLabel() const { return percent_; }
    StemProgressBar* progressBar() const { return bar_; }
    SymbolButton* cancelButton() const { return cancel_; }

    /// While held (a take records) nothing is told: the line changes for the eye, the bar's
    /// percentages go untold, and the last message it would have told waits for the release.
    void setHeld(bool held);
    /// The message held back since the hold began, taken, when the line still shows it.
    QString takeHeldMessage();

signals:
    void cancelRequested();

private:
    StemStatusLineState state_;
    bool held_ = false;
    QString heldMessage_;
    mutable int roomHeight_ = 0;  // the fonts are fixed: measured once
    QWidget* messageRow_ = nullptr;
    StemLabel* message_ = nullptr;
    StemLabel* percent_ = nullptr;
    QWidget* progressRow_ = nullptr;
    StemProgressBar* bar_ = nullptr;
    SymbolButton* cancel_ = nullptr;
};

}  // namespace ostinel::ui
