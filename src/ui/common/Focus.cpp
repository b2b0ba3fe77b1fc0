/*
 * Answers whether keys would go into text. isTextInputFocused takes the application's focus widget
 * and drops it when it lies outside the active window. It then asks takesTextInput, which decides
 * by the widget's Qt class.
 */
#include "ui/common/Focus.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace ostinel::ui {

bool takesTextInput(const QWidget* widget) {
    if (!widget) return false;
    if (qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
        qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget)) {
        return true;
    }
    if (const auto* combo = qobject_cast<const QComboBox*>(widget)) return combo->isEditable();
    // A combo box's line edit reports its parent combo as the focus proxy's owner.
    if (const auto* combo = qobject_cast<const QComboBox*>(widget->parentWidget())) return combo->isEditable();
    return false;
}

bool isTextInputFocused() {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return false;
    QWidget* active = QApplication::activeWindow();
    // A focus widget left in a window that is no longer active does not count as typing. With no
    // active window at all, the focus widget alone decides.
    if (active && focus->window() != active) return false;
    return takesTextInput(focus);
}

}  // namespace ostinel::ui
