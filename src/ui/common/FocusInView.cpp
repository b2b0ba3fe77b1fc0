#include "ui/common/FocusInView.h"

#include <QApplication>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>

namespace ostinel::ui {

namespace {
// Room for the focus ring (3 px outside the control, 2 px wide) and a little air.
constexpr int ringMargin = 8;
}  // namespace

void scrollIntoView(QWidget* widget) {
    if (!widget || !widget->isVisible()) return;
    // Innermost first: each outer area then maps the control through where the inner ones
    // scrolled to.
    for (QWidget* up = widget->parentWidget(); up && !up->isWindow(); up = up->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(up);
        if (area && area->widget() && area->widget()->isAncestorOf(widget)) {
            area->ensureWidgetVisible(widget, ringMargin, ringMargin);
        }
    }
}

void keepFocusInView() {
    static bool installed = false;
    if (installed || !qApp) return;
    installed = true;
    QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget*, QWidget* now) {
        if (!now) return;
        scrollIntoView(now);
        // Once more after the layouts settle: a view that just appeared may not have its size yet.
        QTimer::singleShot(0, now, [target = QPointer<QWidget>(now)] {
            if (target && target->hasFocus()) scrollIntoView(target);
        });
    });
}

}  // namespace ostinel::ui
