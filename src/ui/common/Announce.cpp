#include "ui/common/Announce.h"

#include "ui/common/KeyboardAccess.h"

#include <QAccessible>
#include <QHash>
#include <QList>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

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

QList<QPointer<QWidget>>& quietRoots() {
    static QList<QPointer<QWidget>> roots;
    return roots;
}

bool isSpeaker(const QObject* object) { return object && object->objectName() == QLatin1String(speakerName); }

// A control shown, hidden or made under a root being rebuilt quietly.
bool isQuietChange(const QAccessibleEvent* event) {
    const auto type = event->type();
    // A control enabled as the song arrives is found enabled when a reader gets to it.
    const bool enabling = type == QAccessible::StateChanged && [event] {
        QAccessible::State rest = static_cast<const QAccessibleStateChangeEvent*>(event)->changedStates();
        const bool disabled = rest.disabled;
        rest.disabled = false;
        const QAccessible::State none;
        return disabled && std::memcmp(&rest, &none, sizeof none) == 0;
    }();
    if (type != QAccessible::ObjectShow && type != QAccessible::ObjectHide && type != QAccessible::ObjectCreated &&
        !enabling) {
        return false;
    }
    const auto* widget = qobject_cast<const QWidget*>(event->object());
    if (!widget || widget->isWindow() || isSpeaker(widget) || quietRoots().isEmpty()) return false;
    // Up to its own window only: a question asked from inside the rebuilt pane is a window of its
    // own, and its labels kept from a reader left it read as its title alone ("alert Confirm.").
    for (const QWidget* above = widget; above; above = above->isWindow() ? nullptr : above->parentWidget()) {
        for (const auto& root : std::as_const(quietRoots())) {
            if (root == above) return true;
        }
    }
    return false;
}

// The name and description last told of each object, to leave out the same one set again.
struct Told {
    std::optional<QString> name;
    std::optional<QString> description;
};
QHash<const QObject*, Told>& toldTexts() {
    static QHash<const QObject*, Told> told;
    return told;
}

bool toldAlready(QAccessibleEvent* event) {
    const auto type = event->type();
    if (type != QAccessible::NameChanged && type != QAccessible::DescriptionChanged) return false;
    QObject* object = event->object();
    // A speaker's renaming is how a message is told: its own showing says it, never skipped.
    if (!object || isSpeaker(object)) return false;
    QAccessibleInterface* accessible = event->accessibleInterface();
    if (!accessible) return false;
    const bool name = type == QAccessible::NameChanged;
    const QString text = accessible->text(name ? QAccessible::Name : QAccessible::Description);
    auto& told = toldTexts();
    auto found = told.find(object);
    if (found == told.end()) {
        found = told.insert(object, Told{});
        QObject::connect(object, &QObject::destroyed, [object] { toldTexts().remove(object); });
    }
    std::optional<QString>& last = name ? found->name : found->description;
    if (last == text) return true;
    last = text;
    return false;
}

std::vector<std::function<void()>>& afterFocus() {
    static std::vector<std::function<void()>> waiting;
    return waiting;
}

void filterUpdate(QAccessibleEvent* event) {
    if (keptFromReader(event)) return;
    // On to the platform's bridge, which takes the events while no handler is installed.
    const QAccessible::UpdateHandler self = QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(self);
    if (event->type() == QAccessible::Focus && !afterFocus().empty()) {
        const auto waiting = std::exchange(afterFocus(), {});
        for (const auto& then : waiting) then();
    }
}

}  // namespace

bool keptFromReader(QAccessibleEvent* event) { return isQuietChange(event) || toldAlready(event); }

void afterNextFocusTold(std::function<void()> then) {
    if (!then) return;
    // Nobody listens (or the filter is not in place): nothing holds the object.
    if (!QAccessible::isActive()) {
        then();
        return;
    }
    afterFocus().push_back(std::move(then));
}

void installAccessibilityFilter() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installUpdateHandler(filterUpdate);
}

QuietRebuild::QuietRebuild(QWidget* root) : root_(root) {
    if (root) quietRoots().append(root_);
}

QuietRebuild::~QuietRebuild() {
    auto& roots = quietRoots();
    // Its own entry (another may hold the same root), and any whose root went.
    const auto mine = std::find_if(roots.begin(), roots.end(), [this](const QPointer<QWidget>& r) { return r == root_; });
    if (root_ && mine != roots.end()) roots.erase(mine);
    roots.removeAll(QPointer<QWidget>());
}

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

// Once a window has said nothing for a while its messages have all been read (a reader lags by a
// second at most): its speakers leave the tree, where old ones stood as eight "Metronome on"
// beside the window's controls. Removed, not hidden: a hidden child is still in the tree.
constexpr int speakersRetireAfterMs = 10000;
constexpr char retirementName[] = "screenReaderAnnouncerRetirement";

static QList<QWidget*> speakersOf(QWidget* window);

static void retireSpeakersWhenQuiet(QWidget* window) {
    auto* timer = window->findChild<QTimer*>(QLatin1String(retirementName), Qt::FindDirectChildrenOnly);
    if (!timer) {
        timer = new QTimer(window);
        timer->setObjectName(QLatin1String(retirementName));
        timer->setSingleShot(true);
        timer->setInterval(speakersRetireAfterMs);
        QObject::connect(timer, &QTimer::timeout, window, [window] {
            for (QWidget* speaker : speakersOf(window)) delete speaker;
            window->setProperty(turnProperty, 0);
        });
    }
    timer->start();
}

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
    // The last one spoken: the one before the turn, or the last made when the turn came round.
    return turn > 0 ? speakers.value(turn - 1, speakers.back()) : speakers.back();
}

static std::function<void(const QString&)>& announcementListener() {
    static std::function<void(const QString&)> listener;
    return listener;
}

void setAnnouncementListener(std::function<void(const QString& text)> listener) {
    announcementListener() = std::move(listener);
}

void announce(QWidget* from, const QString& text) {
    if (!from || text.isEmpty()) return;
    if (announcementListener()) announcementListener()(text);
    if (!QAccessible::isActive()) return;
    QWidget* window = from->window();
    auto speakers = speakersOf(window);
    // Made as the turns need them: a window that said one thing holds one speaker.
    const int turn = std::min(window->property(turnProperty).toInt() % speakerCount, static_cast<int>(speakers.size()));
    if (turn == speakers.size()) {
        auto* made = new Announcer(window);
        made->setProperty(placeProperty, turn);
        speakers.append(made);
    }
    QWidget* speaker = speakers[turn];
    window->setProperty(turnProperty, (turn + 1) % speakerCount);
    speaker->hide();
    speaker->setAccessibleName(text);
    speaker->show();
    speaker->lower();
    retireSpeakersWhenQuiet(window);
}

}  // namespace ostinel::ui
