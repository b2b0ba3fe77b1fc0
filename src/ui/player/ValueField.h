#pragma once
// The value box of the player's numeric fields: a borderless text field in a bold monospaced
// font on a faint rounded surface, of a fixed width (grown with the platform font). It reports Return (`submitted`) apart from
// leaving the field by any other way (`abandoned`: focus moved elsewhere, or Escape), because the
// fields treat the two differently.

#include "ui/common/Theme.h"
#include "ui/common/Typography.h"

#include <QLineEdit>

namespace ostinel::ui {

class ValueField : public QLineEdit {
    Q_OBJECT
public:
    ValueField(int width, TextStyle style, QWidget* parent = nullptr);

    /// Text colour while enabled, and while disabled.
    void setTextTokens(ThemeToken enabled, ThemeToken disabled);

signals:
    void submitted();
    void abandoned();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyLook();

    ThemeToken enabledToken_ = ThemeToken::Accent;
    ThemeToken disabledToken_ = ThemeToken::SecondaryText;
    bool submitting_ = false;
};

}  // namespace ostinel::ui
