#pragma once
// Once a song's stems are shown: the offer to split again with the other model ("Piano +
// Guitar"), with a badge that says whether that split is saved already or needs a download,
// and an info button whose popover explains the trade-off. The card only reports the click;
// the column runs the split. Tab reaches its buttons.

#include "ui/stems/StemMixerState.h"

#include <QAbstractButton>
#include <QFrame>
#include <QPointer>
#include <QWidget>

namespace ostinel::ui {

class StemSymbolBadge;
class SymbolButton;
class StemLabel;

/// The popover of the info button: the question and its explanation, 260 wide, over the
/// window's content; a press elsewhere, Escape or leaving the window closes it.
class StemModelInfoPopover : public QFrame {
    Q_OBJECT
public:
    explicit StemModelInfoPopover(QWidget* parent = nullptr);
    void setTexts(const QString& question, const QString& explanation);
    StemLabel* questionLabel() const { return question_; }
    StemLabel* explanationLabel() const { return explanation_; }

    /// The button that opens it: a press on it is left to the button's own toggle.
    void setOpener(QWidget* opener);

signals:
    void dismissed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    StemLabel* question_ = nullptr;
    StemLabel* explanation_ = nullptr;
    QPointer<QWidget> opener_;
};

class StemModelChangeCard : public QWidget {
    Q_OBJECT
public:
    explicit StemModelChangeCard(QWidget* parent = nullptr);
    ~StemModelChangeCard() override;
    void setState(const StemModelChangeCardState& state);
    const StemModelChangeCardState& state() const { return state_; }

    /// "Saved", "Checking…", "Downloads model", "Not available in this build",
    /// "Saved split lacks <file>: splits again" or none.
    std::optional<QString> badgeText() const;
    QAbstractButton* mainButton() const { return main_; }
    SymbolButton* infoButton() const { return info_; }
    bool isInfoPopoverPresented() const { return presented_; }
    void setInfoPopoverPresented(bool presented);
    StemModelInfoPopover* popover() const { return popover_; }

    static QString question(StemMixerModelAction action);
    static QString explanation(StemMixerModelAction action);
    static QString mainButtonLabel(StemMixerModelAction action);

signals:
    void splitRequested(DemucsStemSeparationModel target);

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    StemModelChangeCardState state_;
    QAbstractButton* main_ = nullptr;
    StemSymbolBadge* icon_ = nullptr;
    StemLabel* title_ = nullptr;
    StemLabel* badge_ = nullptr;
    SymbolButton* info_ = nullptr;
    QPointer<StemModelInfoPopover> popover_;
    bool presented_ = false;
};

}  // namespace ostinel::ui
