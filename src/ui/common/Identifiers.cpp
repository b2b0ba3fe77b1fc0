#include "ui/common/Identifiers.h"

#include <QWidget>

namespace ostinel::ui {

void setIdentifier(QWidget* widget, const QString& id, const QString& help) {
    if (!widget) return;
    // The identifier is for tests and the geometry file only: a screen reader reads the visible
    // text, the accessible name a control is given, or the help text (see KeyboardAccess.h).
    widget->setObjectName(id);
    if (!help.isEmpty()) {
        widget->setToolTip(help);
        widget->setAccessibleDescription(help);
    }
}

}  // namespace ostinel::ui
