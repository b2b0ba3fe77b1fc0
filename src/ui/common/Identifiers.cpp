#include "ui/common/Identifiers.h"

#include <QWidget>

namespace ostinel::ui {

void setIdentifier(QWidget* widget, const QString& id, const QString& help) {
    if (!widget) return;
    widget->setObjectName(id);
    widget->setAccessibleName(id);
    if (!help.isEmpty()) {
        widget->setToolTip(help);
        widget->setAccessibleDescription(help);
    }
}

}  // namespace ostinel::ui
