#pragma once
// The song title in the player's toolbar: a plain button showing the title and a small chevron.
// Clicking it (or the window's rename shortcut, through `setPopoverPresented(true)`) opens the
// rename popover below it: "Name:" and a 220 px text field holding the current title, focused.
// Return submits; Escape or a click outside closes without renaming.
//
// `renameRequested` carries the text made one line (a pasted line break or tab becomes a space,
// also in the field) and trimmed, and is not emitted when that is empty or equal to
// the current title (a rename that would write nothing, or an empty name, is not asked for).

#include <QString>
#include <QWidget>

#include <optional>

class QLineEdit;
class QFrame;

namespace ostinel::ui {

class SymbolButton;

class EditableTitleView : public QWidget {
    Q_OBJECT
public:
    explicit EditableTitleView(QWidget* parent = nullptr);
    ~EditableTitleView() override;

    const QString& title() const { return title_; }
    void setTitle(const QString& title);

    bool isPopoverPresented() const { return presented_; }
    void setPopoverPresented(bool presented);

    /// What a submission of `text` asks for: the trimmed text, or none when it is empty or
    /// equals `current`.
    static std::optional<QString> renameFor(const QString& text, const QString& current);

    /// The popover's text field while it is open (tests), else nullptr.
    QLineEdit* nameField() const;
    QWidget* popover() const;

signals:
    void popoverPresentedChanged(bool presented);
    void renameRequested(const QString& title);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void openPopover();
    void closePopover();
    void submit();
    void tellFieldFocused();

    QString title_;
    bool presented_ = false;
    SymbolButton* button_ = nullptr;
    QFrame* popover_ = nullptr;
    QMetaObject::Connection focusWindowWatch_;  // the field told again as the popup takes the keys
    QLineEdit* field_ = nullptr;
};

}  // namespace ostinel::ui
