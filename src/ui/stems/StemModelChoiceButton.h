#pragma once
// One separation model offered in the mixer's empty state: its symbol, title, one-line detail
// and a badge ("Ready", the download size, "Saved", or "Not available in this build"). A click
// on an enabled button (or Return on it) asks for a split with that model. Tab reaches it.

#include "ui/stems/StemMixerState.h"

#include <QAbstractButton>

class QHBoxLayout;
class QVBoxLayout;

namespace ostinel::ui {

class StemSymbolBadge;
class StemLabel;

class StemModelChoiceButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit StemModelChoiceButton(DemucsStemSeparationModel model, QWidget* parent = nullptr);
    void setState(const StemModelChoiceState& state);
    const StemModelChoiceState& state() const { return state_; }
    DemucsStemSeparationModel model() const { return model_; }
    QString badgeText() const;
    QColor badgeColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void placeBadge();

    DemucsStemSeparationModel model_;
    StemModelChoiceState state_;
    StemSymbolBadge* icon_ = nullptr;
    StemLabel* title_ = nullptr;
    StemLabel* detail_ = nullptr;
    StemLabel* badge_ = nullptr;
    QHBoxLayout* row_ = nullptr;
    QVBoxLayout* texts_ = nullptr;
    bool badgeUnderDetail_ = false;
};

}  // namespace ostinel::ui
