#pragma once
// Accessibility identifiers: the objectName (tests and the geometry file find widgets by it),
// the accessible name (screen readers) and, when given, the tool tip.

#include <QString>

class QWidget;

namespace ostinel::ui {

void setIdentifier(QWidget* widget, const QString& id, const QString& help = {});

}  // namespace ostinel::ui
