#include "ui/common/Announce.h"

#include "ui/common/KeyboardAccess.h"

#include <QAccessible>
#include <QWidget>

namespace ostinel::ui {

namespace {

constexpr char speakerName[] = "screenReaderAnnouncer";

// A notification of one pixel that draws nothing and takes no click or key: what a reader is
// told is its name, and it tells it by showing again (the bridge sends "showing" for it).
class Announcer : public QWidget {
public:
    explicit Announcer(QWidget* window) : QWidget(window) {
        setObjectName(QLatin1String(speakerName));
        setAccessibleRole(this, QAccessible::Notification);
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setGeometry(0, 0, 1, 1);
    }
};

}  // namespace

QWidget* announcer(QWidget* window) {
    return window ? window->findChild<QWidget*>(QLatin1String(speakerName), Qt::FindDirectChildrenOnly) : nullptr;
}

void announce(QWidget* from, const QString& text) {
    if (!from || text.isEmpty() || !QAccessible::isActive()) return;
    QWidget* window = from->window();
    QWidget* speaker = announcer(window);
    if (!speaker) speaker = new Announcer(window);
    speaker->hide();
    speaker->setAccessibleName(text);
    speaker->show();
    speaker->lower();
}

}  // namespace ostinel::ui
