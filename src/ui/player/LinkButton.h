#pragma once
// A text-only button in the caption-2 font: "Tap", "Downbeat", "Align" carry a 1 px bar 6 px
// below the text, "Reset" a plain underline. Its colour is a theme token chosen by the owner
// and opacity (it changes while a mode is on). Tab reaches it; Return presses it.

#include "ui/common/Theme.h"

#include <QAbstractButton>

namespace ostinel::ui {

class LinkButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Mark { Bar, Underline };

    LinkButton(const QString& title, Mark mark, QWidget* parent = nullptr);

    void setToken(ThemeToken token, qreal opacity = 1.0);
    ThemeToken token() const { return token_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Mark mark_;
    ThemeToken token_ = ThemeToken::SecondaryText;
    qreal opacity_ = 1.0;
};

}  // namespace ostinel::ui
