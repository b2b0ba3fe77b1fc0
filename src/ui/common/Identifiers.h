#pragma once
// Accessibility identifiers: the objectName (tests and the geometry file find widgets by it) and,
// when given, the help text (tool tip and accessible description). The identifier is never read
// aloud: the accessible name stays what a person would call the control.

#include <QString>

class QWidget;

namespace ostinel::ui {

void setIdentifier(QWidget* widget, const QString& id, const QString& help = {});

}  // namespace ostinel::ui
