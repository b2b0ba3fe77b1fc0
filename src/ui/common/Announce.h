#pragma once
// Messages the eye sees appear in the window (a refused value, a lost take, a notice, the end of
// a split) reach a screen reader too: each is announced once, when it appears, as a notification
// the reader speaks at once, whatever has the focus.
//
//     notice->setText(text);
//     announce(notice, text);

#include <QString>

class QWidget;

namespace ostinel::ui {

/// Tells a listening screen reader `text`, as a notification of the window that holds `from`.
/// Nothing happens for an empty text, and nothing is made while no reader listens.
void announce(QWidget* from, const QString& text);

/// The widget that carries the window's announcements (tests), or none yet.
QWidget* announcer(QWidget* window);

}  // namespace ostinel::ui
