#include "ui/common/Announce.h"

#include "ui/common/KeyboardAccess.h"

#include <QAccessible>
#include <QList>

#include <algorithm>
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

// A reader asks for a notification's name when the event reaches it, not when it is sent: two
// messages told in one turn through one widget would both be read as the second. Each message
// takes the next of the window's speakers, so a message keeps its name while a reader catches
// up. A reader speaking one message lags keys pressed faster than speech by most of a second
// (Orca, a note nudged at typing speed): with four speakers the fifth message renamed the first
// before it was read, and a note's selection was heard as a later nudge. Sixteen hold a second of
// keys at typing speed; past that only older messages are lost, never the last.
constexpr int speakerCount = 16;
constexpr char turnProperty[] = "ostinelAnnouncerTurn";
constexpr char placeProperty[] = "ostinelAnnouncerPlace";

// The window's speakers in the order they were made: lowering one reorders the window's
// children, and a turn taken by that order could give the last message's speaker again.
static QList<QWidget*> speakersOf(QWidget* window) {
    auto speakers = window->findChildren<QWidget*>(QLatin1String(speakerName), Qt::FindDirectChildrenOnly);
    std::sort(speakers.begin(), speakers.end(), [](const QWidget* a, const QWidget* b) {
        return a->property(placeProperty).toInt() < b->property(placeProperty).toInt();
    });
    return speakers;
}

QWidget* announcer(QWidget* window) {
    if (!window) return nullptr;
    const int turn = window->property(turnProperty).toInt();
    const auto speakers = speakersOf(window);
    if (speakers.isEmpty()) return nullptr;
    return speakers.value((turn + speakerCount - 1) % speakerCount, speakers.front());
}

void announce(QWidget* from, const QString& text) {
    if (!from || text.isEmpty() || !QAccessible::isActive()) return;
    QWidget* window = from->window();
    const int turn = window->property(turnProperty).toInt();
    auto speakers = speakersOf(window);
    while (speakers.size() < speakerCount) {
        auto* made = new Announcer(window);
        made->setProperty(placeProperty, static_cast<int>(speakers.size()));
        speakers.append(made);
    }
    QWidget* speaker = speakers[turn % speakerCount];
    window->setProperty(turnProperty, (turn + 1) % speakerCount);
    speaker->hide();
    speaker->setAccessibleName(text);
    speaker->show();
    speaker->lower();
}

}  // namespace ostinel::ui
