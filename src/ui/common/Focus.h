#pragma once
// Keyboard focus questions asked by the shortcut dispatcher.

class QWidget;

namespace ostinel::ui {

/// True when the focused widget of the active window takes text: a QLineEdit, QTextEdit,
/// QPlainTextEdit, QAbstractSpinBox or an editable QComboBox.
bool isTextInputFocused();
/// The same question for one widget.
bool takesTextInput(const QWidget* widget);

}  // namespace ostinel::ui
