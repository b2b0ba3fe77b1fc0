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

    /// The value the key gives, or none: right/up raise, left/down lower, by a step or a page,
    /// clamped into the range. Auto-repeat counts (holding an arrow keeps turning).
    std::optional<double> valueForKey(const QKeyEvent* event) const;
    /// Tells a listening screen reader the value changed (call from the widget's setValue).
    static void announceValue(QWidget* widget, double value);
    /// Edits the value for the key; true when the key was one of the control's.
    bool handleValueKey(const QKeyEvent* event);
    bool takesKey(const QKeyEvent* event) const override;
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

/// Installs the accessibility factory and the focus ring; safe to call more than once.
void installKeyboardAccess();

/// The widget the focus ring currently surrounds (tests), or none.
QWidget* focusRingTarget();

}  // namespace ostinel::ui
