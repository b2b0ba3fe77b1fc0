#pragma once
// Everything a hand-drawn control needs to be reached without a mouse and read by a screen
// reader, in one place, so the controls themselves only say what they are:
//
//  - Tab focus: the controls take Qt::TabFocus (a click does not move the focus, so the arrows
//    keep seeking for a mouse user), and one ring, drawn by a small overlay in the accent colour,
//    shows which control has it, in both looks.
//  - A focused button acts on Return (Space stays the window's play/pause key; see the
//    dispatcher); a focused dial or slider takes the arrows and Page Up/Down, and Home/End where
//    they mean its ends.
//  - Accessibility: buttons read their visible text (else their help text), dials and sliders
//    expose their value and range and can be set, and a widget can be given a role (a list and
//    its rows).
//
//     class MyDial : public QWidget, public ValueControl { ... };   // arrows, Page Up/Down, value
//     setAccessibleRole(rowsContainer, QAccessible::List);
//     installKeyboardAccess();                                      // once, after QApplication

#include <QAccessible>
#include <QList>
#include <QRect>
#include <QString>

#include <optional>

class QKeyEvent;
class QWidget;

namespace ostinel::ui {

/// A control that, while it has the focus, takes some keys before the window's shortcuts.
class KeyboardControl {
public:
    virtual ~KeyboardControl() = default;
    virtual bool takesKey(const QKeyEvent* event) const = 0;
};

/// A hand-drawn control that edits one number in a closed range.
class ValueControl : public KeyboardControl {
public:
    virtual double controlValue() const = 0;
    virtual double controlMinimum() const = 0;
    virtual double controlMaximum() const = 0;
    /// One arrow press.
    virtual double controlStep() const = 0;
    /// One Page Up/Down press.
    virtual double controlPage() const = 0;
    /// Whether Home and End jump to the ends (else they stay the window's keys).
    virtual bool homeEndJump() const { return false; }
    /// Takes a value as an edit of the musician (the control reports it to its owner).
    virtual void editControlValue(double value) = 0;
    /// Dial or Slider.
    virtual QAccessible::Role controlRole() const = 0;
    /// The value as read aloud ("1.25x", "120 BPM"); empty: the number.
    virtual QString controlValueText() const { return {}; }
    /// What a screen reader is given is the value times this: the bridge to the reader passes
    /// only numbers, so a control that shows a percentage of 0...1 is read as 0...100 ("45", as
    /// "45%" shows).
    virtual double controlReadScale() const { return 1.0; }

    /// The value the key gives, or none: right/up raise, left/down lower, by a step or a page,
    /// clamped into the range. Auto-repeat counts (holding an arrow keeps turning).
    std::optional<double> valueForKey(const QKeyEvent* event) const;
    /// Tells a listening screen reader the value changed (call from the widget's setValue).
    static void announceValue(QWidget* widget, double value);
    /// Edits the value for the key; true when the key was one of the control's.
    bool handleValueKey(const QKeyEvent* event);
    bool takesKey(const QKeyEvent* event) const override;
};

/// A list drawn as rows that are widgets of their own (the library's songs and patterns): a
/// screen reader sees the list with exactly the rows as its items, each selectable, and the
/// current row focused while the list has the keyboard.
class AccessibleRowList {
public:
    virtual ~AccessibleRowList() = default;
    /// The rows a reader may stand on, top to bottom.
    virtual QList<QWidget*> accessibleRows() const = 0;
    /// A long list whose rows are made widgets only when asked for tells their number, one row
    /// and a row's place without making every row a widget.
    virtual int accessibleRowCount() const { return static_cast<int>(accessibleRows().size()); }
    virtual QWidget* accessibleRow(int index) const { return accessibleRows().value(index); }
    virtual int accessibleRowIndex(const QWidget* row) const {
        return static_cast<int>(accessibleRows().indexOf(const_cast<QWidget*>(row)));
    }
    /// The row at `globalPos`, or none.
    virtual QWidget* accessibleRowAt(const QPoint& globalPos) const;
    virtual bool isRowSelected(const QWidget* row) const = 0;
    /// The row the keys move (the highlight), or none.
    virtual QWidget* currentRow() const = 0;
};

/// `list` (the widget that takes the keyboard) reads as a list of `rows`' rows; `owner` is the
/// QObject that implements `rows`.
void setAccessibleRowList(QWidget* list, QObject* owner);
/// `row` is one item of `list` (set before a reader first asks for it).
void setAccessibleRowOf(QWidget* row, QWidget* list);
/// Tells a listening screen reader that `row` is now the current row (it speaks its name and
/// place, "Title, 2 of 3").
void announceCurrentRow(QWidget* row);
/// Tells a listening screen reader that `row` was selected or unselected.
void announceRowSelected(QWidget* row);

/// A hand-drawn control that shows items which are not widgets (the notes of the step grid): a
/// screen reader sees it as a list of them, each read by its name and place, the current one
/// focused while the control has the keyboard. Items are known by a key that stays theirs while
/// they exist, so a reader that stands on one keeps standing on it when others come and go.
class AccessibleItems {
public:
    virtual ~AccessibleItems() = default;
    virtual int accessibleItemCount() const = 0;
    /// The item's identity; -1 for an index out of range.
    virtual qint64 accessibleItemKey(int index) const = 0;
    virtual QString accessibleItemName(int index) const = 0;
    virtual bool accessibleItemSelected(int index) const = 0;
    /// The item the keys stand on, or -1.
    virtual int accessibleCurrentItem() const = 0;
    /// The item's rectangle on the screen.
    virtual QRect accessibleItemRect(int index) const = 0;
    /// What the list holds and how the keys go through it (read after the list's name).
    virtual QString accessibleItemsDescription() const { return {}; }
};

/// The items of `list` changed: a reader is given those of now (items gone are forgotten, and no
/// event is ever sent about them).
void accessibleItemsChanged(QWidget* list);
/// Tells a listening screen reader that the current item of `list` is the one it stands on now.
void announceCurrentItem(QWidget* list);

/// A hand-drawn display of one number (a progress bar): read as its value, never edited.
class ShownValue {
public:
    virtual ~ShownValue() = default;
    virtual double shownValue() const = 0;
    virtual double shownMinimum() const = 0;
    virtual double shownMaximum() const = 0;
    virtual QAccessible::Role shownRole() const = 0;
    /// The step of what is shown (1 for whole percentages), so a reader says as many decimals as
    /// the eye sees; 0 for a value nobody edits.
    virtual double shownStep() const { return 0.0; }
    /// The value as read aloud ("45 percent"); empty: the number.
    virtual QString shownValueText() const { return {}; }
};

/// Whether the focused widget takes this key before the shortcuts: a focused dial or slider its
/// arrows, any other KeyboardControl its own keys.
bool focusedControlTakesKey(const QKeyEvent* event);

/// Return or Enter without modifiers on a focused, enabled button clicks it; true when it did.
bool pressFocusedButton(const QKeyEvent* event);

/// What a screen reader reads for the widget: its accessible name, else its visible text (a
/// button's or a label's), else its help text.
QString readableName(const QWidget* widget);

/// Gives a widget that Qt would call a plain "client" a role (List for a container of rows,
/// ListItem for one row).
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

/// A button that shows a chosen value (a picker) and is labelled by `label` beside it reads as
/// "Tap: Half": the label, then its text.
void setPickerLabel(QWidget* picker, const QString& label);

/// Sets the accessible name (or description) only when it differs: Qt tells a listening screen
/// reader of every set, and a view that refreshes often would flood it with unchanged names.
void setReadableName(QWidget* widget, const QString& name);
void setReadableDescription(QWidget* widget, const QString& description);

/// Installs the accessibility factory and the focus ring; safe to call more than once.
void installKeyboardAccess();

/// The widget the focus ring currently surrounds (tests), or none.
QWidget* focusRingTarget();

}  // namespace ostinel::ui
