#pragma once
// A control that takes the keyboard focus is scrolled into view, in every scroll area around it
// (innermost first), so its ring is seen. Qt does this only when Tab moves within one scroll
// area, not when it enters one from outside or the focus is given by code.

class QWidget;

namespace ostinel::ui {

/// Scrolls every scroll area around `widget` so that the widget and its focus ring show.
void scrollIntoView(QWidget* widget);

/// Keeps doing that for every focus change of the application; safe to call more than once.
void keepFocusInView();

}  // namespace ostinel::ui
