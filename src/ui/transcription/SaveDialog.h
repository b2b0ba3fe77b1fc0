#pragma once
// "Save Pattern": names a new pattern. "Save" is enabled only while the name holds something
// besides spaces and tabs; the name is handed on exactly as typed. Return saves (when enabled),
// Escape and "Cancel" cancel and empty the name; closing the window keeps the name for next time.

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace ostinel::ui::transcription {

/// Whether a typed pattern name can be saved: not empty once spaces and tabs around it go.
bool isSavablePatternName(const QString& name);

class SaveDialog : public QDialog {
    Q_OBJECT
public:
    explicit SaveDialog(QWidget* parent = nullptr);

    QLineEdit* nameField() const { return name_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

    /// Cancel: closes and empties the name.
    void cancelSheet();
    /// Save: emits the name as typed (when it can be saved), empties it and closes.
    void confirmSheet();

signals:
    void saveRequested(const QString& name);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLineEdit* name_;
    QPushButton* save_;
    QPushButton* cancel_;
};

}  // namespace ostinel::ui::transcription
