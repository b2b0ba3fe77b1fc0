/*
 * Builds a borderless line edit whose colours come from theme tokens and whose keys and focus loss
 * become two signals. applyLook rebuilds the whole style sheet; it runs at construction, on each
 * theme appearance change, when the text tokens change and when the enabled state flips. Return
 * emits submitted with submitting_ set for the duration of the emit, so a focus loss caused by a
 * submitted handler is not also reported as abandoned. Escape only drops focus, and focusOutEvent
 * then reports it.
 */
#include "ui/player/ValueField.h"

#include <QFocusEvent>
#include <QKeyEvent>

namespace ostinel::ui {

namespace {
// Alpha is written as a fraction with three decimals: an alpha of 128 gives 128/255, shown as
// "0.502".
QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}
}  // namespace

ValueField::ValueField(int width, TextStyle style, QWidget* parent) : QLineEdit(parent) {
    setFont(Typography::monospacedDigits(style, QFont::Bold));
    setFrame(false);
    // The width holds the value at the designed text size; a larger platform font widens it alike,
    // else "120.0" would show as "20.0".
    setFixedWidth(qRound(width * Typography::scale()));
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    applyLook();
    // With this as context, the connection ends when the field is destroyed.
    connect(Theme::instance(), &Theme::appearanceChanged, this, &ValueField::applyLook);
}

void ValueField::setTextTokens(ThemeToken enabled, ThemeToken disabled) {
    enabledToken_ = enabled;
    disabledToken_ = disabled;
    applyLook();
}

void ValueField::applyLook() {
    // The text colour depends on the enabled state, so changeEvent reapplies the look on
    // EnabledChange.
    const QColor text = Theme::color(isEnabled() ? enabledToken_ : disabledToken_);
    setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: none; border-radius: 4px; padding: 4px;"
                                 " color: %2; selection-background-color: %3; selection-color: %4; }")
                      .arg(rgba(Theme::color(ThemeToken::Surface, 0.5)), rgba(text),
                           rgba(Theme::color(ThemeToken::Accent)), rgba(Theme::color(ThemeToken::OnAccent))));
}

void ValueField::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        submitting_ = true;
        emit submitted();
        submitting_ = false;
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        // Nothing is emitted here: the focus loss that follows emits abandoned, unless focus
        // leaves for a popup.
        clearFocus();  // reported as abandoned by focusOutEvent
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void ValueField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // Focus taken away by the field's own submission is not an abandonment.
    if (!submitting_ && event->reason() != Qt::PopupFocusReason) emit abandoned();
}

void ValueField::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) applyLook();
}

}  // namespace ostinel::ui
