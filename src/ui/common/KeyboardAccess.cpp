#include "ui/common/KeyboardAccess.h"

#include "ui/common/Announce.h"
#include "ui/common/Focus.h"
#include "ui/common/FocusInView.h"
#include "ui/common/Theme.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QComboBox>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QHash>
#include <QSet>
#include <QWindow>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

namespace {

constexpr char roleProperty[] = "ostinelAccessibleRole";
constexpr char rowOwnerProperty[] = "ostinelAccessibleRowOwner";  // on a list: who knows its rows
constexpr char rowListProperty[] = "ostinelAccessibleRowList";    // on a row: its list
constexpr char pickerLabelProperty[] = "ostinelPickerLabel";       // on a picker: the label beside it
// The ring lies this far outside the control, 2 px wide, so it never covers what the control draws.
constexpr int ringOutset = 3;

QString stripMnemonic(QString text) {
    text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
    return text.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// --- The focus ring ---------------------------------------------------------------------------

class FocusRing : public QWidget {
public:
    explicit FocusRing(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::color(ThemeToken::Accent), 2.0));
        painter.setBrush(Qt::NoBrush);
        const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
        // Round around a round control (a dial, the play button), else gently rounded: a large
        // pane that happens to be about square (a window's text) is no round control.
        const qreal shortSide = std::min(ring.width(), ring.height());
        const bool square = shortSide <= 120.0 &&
                            std::abs(ring.width() - ring.height()) < 0.2 * std::max(ring.width(), ring.height());
        const qreal radius = square ? shortSide / 2.0 : std::min(shortSide / 2.0, 8.0);
        painter.drawRoundedRect(ring, radius, radius);
    }
};

bool wantsRing(const QWidget* widget) {
    // Only what Tab reaches: a pane given the keys by the window (its shortcuts) shows no ring.
    if (!widget || widget->isWindow() || !widget->parentWidget() || !(widget->focusPolicy() & Qt::TabFocus)) return false;
    // A framed text field shows its focus in its frame; a frameless one (the speed and tempo
    // figures) would show only its caret.
    if (const auto* field = qobject_cast<const QLineEdit*>(widget)) return !field->hasFrame();
    return !takesTextInput(widget);
}

class FocusRingKeeper : public QObject {
public:
    static FocusRingKeeper& instance() {
        static auto* keeper = new FocusRingKeeper(qApp);
        return *keeper;
    }

    QWidget* target() const { return ring_ && ring_->isVisible() ? target_.data() : nullptr; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == target_) {
            switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::ParentChange:
            case QEvent::ZOrderChange: QMetaObject::invokeMethod(this, [this] { place(); }, Qt::QueuedConnection); break;
            default: break;
            }
        }
        return false;
    }

private:
    explicit FocusRingKeeper(QObject* parent) : QObject(parent) {
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
    }

    void follow(QWidget* now) {
        if (target_) target_->removeEventFilter(this);
        target_ = wantsRing(now) ? now : nullptr;
        if (target_) target_->installEventFilter(this);
        place();
    }

    void place() {
        if (!target_ || !target_->isVisible() || !target_->hasFocus() || !target_->parentWidget()) {
            if (ring_) ring_->hide();
            return;
        }
        QWidget* parent = target_->parentWidget();
        if (!ring_) ring_ = new FocusRing(parent);
        if (ring_->parentWidget() != parent) ring_->setParent(parent);
        const QRect around = target_->geometry().adjusted(-ringOutset, -ringOutset, ringOutset, ringOutset);
        ring_->setGeometry(around.intersected(parent->rect()));
        ring_->raise();
        ring_->show();
        ring_->update();
    }

    QPointer<QWidget> target_;
    QPointer<FocusRing> ring_;
};

// --- Accessible interfaces --------------------------------------------------------------------

// Two texts that say the same words, whatever their case and articles.
bool sameWords(const QString& a, const QString& b) {
    const auto words = [](const QString& text) {
        QStringList list = text.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        list.removeAll(QStringLiteral("the"));
        return list;
    };
    return words(a) == words(b);
}

class AccessibleControl : public QAccessibleWidget {
public:
    AccessibleControl(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return readableName(widget());
        const QString text = QAccessibleWidget::text(t);
        // A help text that only repeats the name (a tool tip "Add Song" on "Add Song") is not
        // read twice.
        // ("Hide the stem mixer" on "Hide Stem Mixer" neither).
        if (t == QAccessible::Description && sameWords(text, readableName(widget()))) return {};
        return text;
    }
};

class AccessibleButton : public AccessibleControl {
public:
    explicit AccessibleButton(QAbstractButton* button) : AccessibleControl(button, QAccessible::Button) {}

    QAccessible::Role role() const override {
        // A role given (a choice of one among several: a radio button) goes first; a picker
        // reads as what it is, a combo box with its value ("Tap: Half combo box").
        if (const QVariant given = widget()->property(roleProperty); given.isValid()) {
            return static_cast<QAccessible::Role>(given.toInt());
        }
        if (!widget()->property(pickerLabelProperty).toString().isEmpty()) return QAccessible::ComboBox;
        // An on/off button reads with its state. The bridge of this Qt has no toggle-button role,
        // so it is a check box ("Loop check box checked"), which every reader speaks with its state.
        return button()->isCheckable() ? QAccessible::CheckBox : QAccessible::Button;
    }

    QAccessible::State state() const override {
        QAccessible::State s = AccessibleControl::state();
        const auto* b = button();
        s.checkable = b->isCheckable();
        s.checked = b->isChecked();
        s.pressed = b->isDown();
        return s;
    }
    QStringList actionNames() const override {
        QStringList names;
        if (button()->isEnabled()) names << (button()->isCheckable() ? toggleAction() : pressAction());
        return names + AccessibleControl::actionNames();
    }
    void doAction(const QString& name) override {
        if (!button()->isEnabled()) return;
        if (name == pressAction() || name == toggleAction()) {
            button()->click();
            return;
        }
        AccessibleControl::doAction(name);
    }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

class AccessibleValue : public AccessibleControl, public QAccessibleValueInterface {
public:
    AccessibleValue(QWidget* widget, ValueControl* control) : AccessibleControl(widget, control->controlRole()), control_(control) {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return AccessibleControl::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) {
            const QString shown = control_->controlValueText();
            return shown.isEmpty() ? QString::number(control_->controlValue()) : shown;
        }
        return AccessibleControl::text(t);
    }
    QVariant currentValue() const override {
        // Scaled, it is read as shown: a whole number, rounded half away from zero.
        const double v = control_->controlValue();
        if (scale() == 1.0 || !std::isfinite(v)) return v;
        return std::round(std::clamp(v, control_->controlMinimum(), control_->controlMaximum()) * scale());
    }
    void setCurrentValue(const QVariant& value) override {
        bool ok = false;
        const double v = value.toDouble(&ok) / scale();
        if (!ok || !std::isfinite(v)) return;
        control_->editControlValue(std::clamp(v, control_->controlMinimum(), control_->controlMaximum()));
    }
    QVariant maximumValue() const override { return control_->controlMaximum() * scale(); }
    QVariant minimumValue() const override { return control_->controlMinimum() * scale(); }
    // A whole step of what is read, so a reader says as many decimals as the control shows.
    QVariant minimumStepSize() const override { return scale() == 1.0 ? control_->controlStep() : 1.0; }

private:
    double scale() const {
        const double s = control_->controlReadScale();
        return std::isfinite(s) && s > 0 ? s : 1.0;
    }
    ValueControl* control_;
};

// A value shown, not edited (a progress bar).
class AccessibleShownValue : public AccessibleControl, public QAccessibleValueInterface {
public:
    AccessibleShownValue(QWidget* widget, ShownValue* shown) : AccessibleControl(widget, shown->shownRole()), shown_(shown) {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return AccessibleControl::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) {
            const QString text = shown_->shownValueText();
            return text.isEmpty() ? QString::number(shown_->shownValue()) : text;
        }
        return AccessibleControl::text(t);
    }
    QVariant currentValue() const override { return shown_->shownValue(); }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return shown_->shownMaximum(); }
    QVariant minimumValue() const override { return shown_->shownMinimum(); }
    QVariant minimumStepSize() const override { return shown_->shownStep(); }

private:
    ShownValue* shown_;
};

AccessibleRowList* rowsOf(const QWidget* list) {
    if (!list) return nullptr;
    return dynamic_cast<AccessibleRowList*>(list->property(rowOwnerProperty).value<QObject*>());
}

// The list whose children are exactly its rows (not the scroll area's viewport and bars), so a
// reader counts "2 of 3" among the rows.
class AccessibleList : public AccessibleControl {
public:
    explicit AccessibleList(QWidget* list) : AccessibleControl(list, QAccessible::List) {}

    int childCount() const override { return static_cast<int>(rows().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> all = rows();
        if (index < 0 || index >= all.size()) return nullptr;
        return QAccessible::queryAccessibleInterface(all[index]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() ? static_cast<int>(rows().indexOf(static_cast<QWidget*>(child->object()))) : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (QWidget* row : rows()) {
            if (row->isVisible() && QRect(row->mapToGlobal(QPoint()), row->size()).contains(x, y)) {
                return QAccessible::queryAccessibleInterface(row);
            }
        }
        return nullptr;
    }

private:
    QList<QWidget*> rows() const {
        const AccessibleRowList* owner = rowsOf(widget());
        return owner ? owner->accessibleRows() : QList<QWidget*>();
    }
};

class AccessibleRow : public AccessibleControl {
public:
    AccessibleRow(QWidget* row, QWidget* list) : AccessibleControl(row, QAccessible::ListItem), list_(list) {}

    QAccessibleInterface* parent() const override {
        return list_ ? QAccessible::queryAccessibleInterface(list_.data()) : AccessibleControl::parent();
    }
    QAccessible::State state() const override {
        QAccessible::State s = AccessibleControl::state();
        const AccessibleRowList* owner = rowsOf(list_);
        s.selectable = true;
        s.focusable = true;
        s.selected = owner && owner->isRowSelected(widget());
        s.focused = owner && list_->hasFocus() && owner->currentRow() == widget();
        s.active = s.focused;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        // Its place among the rows ("2 of 3"): readers speak a description after the name, and
        // speak the place itself only where the listener asked for it.
        if (t == QAccessible::Description) {
            const AccessibleRowList* owner = rowsOf(list_);
            const QList<QWidget*> rows = owner ? owner->accessibleRows() : QList<QWidget*>();
            const qsizetype index = rows.indexOf(widget());
            return index < 0 ? QString() : QStringLiteral("%1 of %2").arg(index + 1).arg(rows.size());
        }
        return AccessibleControl::text(t);
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }

private:
    QPointer<QWidget> list_;
};

// --- A list of items that are not widgets -------------------------------------------------------

AccessibleItems* itemsOf(QWidget* widget) { return dynamic_cast<AccessibleItems*>(widget); }

int indexOfKey(const AccessibleItems* items, qint64 key) {
    if (!items) return -1;
    const int count = items->accessibleItemCount();
    for (int i = 0; i < count; ++i) {
        if (items->accessibleItemKey(i) == key) return i;
    }
    return -1;
}

// One item: known by its key, its place looked up when asked, so it stays the same object for a
// reader while the items around it change.
class AccessibleItem : public QAccessibleInterface {
public:
    AccessibleItem(QWidget* list, qint64 key) : list_(list), key_(key) {}

    qint64 key() const { return key_; }
    int index() const { return list_ && !retired_ ? indexOfKey(itemsOf(list_), key_) : -1; }
    /// Its note is gone while a reader still holds it as the focused item: it answers with its
    /// last name until the reader has been told of the next focus, then it goes.
    void retire() {
        retiredName_ = text(QAccessible::Name);
        retired_ = true;
    }

    bool isValid() const override { return retired_ || index() >= 0; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return list_ && list_->window() ? list_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return list_ ? QAccessible::queryAccessibleInterface(list_.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        if (retired_) return t == QAccessible::Name ? retiredName_ : QString();
        const int i = index();
        if (i < 0) return {};
        const AccessibleItems* items = itemsOf(list_);
        if (t == QAccessible::Name) return items->accessibleItemName(i);
        // Its place ("2 of 14"), as a list's rows give it.
        if (t == QAccessible::Description) return QStringLiteral("%1 of %2").arg(i + 1).arg(items->accessibleItemCount());
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        const int i = index();
        return i < 0 ? QRect() : itemsOf(list_)->accessibleItemRect(i);
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (retired_) {
            s.invisible = true;
            return s;
        }
        const int i = index();
        if (i < 0) {
            s.invalid = true;
            return s;
        }
        const AccessibleItems* items = itemsOf(list_);
        s.selectable = true;
        s.focusable = true;
        s.selected = items->accessibleItemSelected(i);
        s.focused = list_->hasFocus() && items->accessibleCurrentItem() == i;
        s.active = s.focused;
        s.invisible = !list_->isVisible();
        return s;
    }

private:
    QPointer<QWidget> list_;
    qint64 key_;
    bool retired_ = false;
    QString retiredName_;
};

class AccessibleItemList;
// The lists a reader has asked about, so their items can be forgotten without making an
// interface for a list nobody asked about.
QHash<const QWidget*, AccessibleItemList*>& itemLists() {
    static QHash<const QWidget*, AccessibleItemList*> lists;
    return lists;
}

class AccessibleItemList : public AccessibleControl {
public:
    explicit AccessibleItemList(QWidget* list) : AccessibleControl(list, QAccessible::List), list_(list) {
        itemLists().insert(list, this);
    }
    ~AccessibleItemList() override {
        itemLists().remove(list_);
        for (const QAccessible::Id id : std::as_const(ids_)) QAccessible::deleteAccessibleInterface(id);
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Description) {
            const AccessibleItems* items = itemsOf(widget());
            if (items && !items->accessibleItemsDescription().isEmpty()) return items->accessibleItemsDescription();
        }
        return AccessibleControl::text(t);
    }
    int childCount() const override {
        const AccessibleItems* items = itemsOf(widget());
        return items ? items->accessibleItemCount() : 0;
    }
    QAccessibleInterface* child(int index) const override {
        const AccessibleItems* items = itemsOf(widget());
        if (!items || index < 0 || index >= items->accessibleItemCount()) return nullptr;
        return item(items->accessibleItemKey(index));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* found = dynamic_cast<const AccessibleItem*>(child);
        return found ? indexOfKey(itemsOf(widget()), found->key()) : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const AccessibleItems* items = itemsOf(widget());
        if (!items) return nullptr;
        const int count = items->accessibleItemCount();
        for (int i = 0; i < count; ++i) {
            if (items->accessibleItemRect(i).contains(x, y)) return child(i);
        }
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        const AccessibleItems* items = itemsOf(widget());
        if (!items || !widget()->hasFocus()) return nullptr;
        return child(items->accessibleCurrentItem());
    }

    /// The interface of the item with `key`, the same one for as long as the item exists.
    QAccessibleInterface* item(qint64 key) const {
        if (const auto found = ids_.constFind(key); found != ids_.constEnd()) {
            if (QAccessibleInterface* known = QAccessible::accessibleInterface(*found)) return known;
        }
        auto* made = new AccessibleItem(widget(), key);
        ids_.insert(key, QAccessible::registerAccessibleInterface(made));
        return made;
    }
    /// Forgets the items that are gone, silently: a reader is never told about an object that no
    /// longer exists.
    void prune() {
        const AccessibleItems* items = itemsOf(widget());
        QSet<qint64> keys;
        const int count = items ? items->accessibleItemCount() : 0;
        for (int i = 0; i < count; ++i) keys.insert(items->accessibleItemKey(i));
        for (auto it = ids_.begin(); it != ids_.end();) {
            if (keys.contains(it.key())) {
                ++it;
                continue;
            }
            const QAccessible::Id id = it.value();
            auto* item = dynamic_cast<AccessibleItem*>(QAccessible::accessibleInterface(id));
            if (item && it.key() == toldFocused_) {
                // The reader is told "no longer focused" of it at the next focus change: it
                // must still be there to be asked.
                item->retire();
                afterNextFocusTold([id] {
                    if (QAccessible::accessibleInterface(id)) QAccessible::deleteAccessibleInterface(id);
                });
                toldFocused_ = -1;
            } else {
                QAccessible::deleteAccessibleInterface(id);
            }
            it = ids_.erase(it);
        }
    }
    /// The item last told to a reader as focused.
    void setToldFocused(qint64 key) { toldFocused_ = key; }

private:
    const QWidget* list_;
    mutable QHash<qint64, QAccessible::Id> ids_;
    qint64 toldFocused_ = -1;
};

bool isOwnButtonClass(QLatin1String className) {
    // Qt's own buttons have their own interfaces; ours (and subclasses without a meta-object of
    // their own, which report Qt's base) get the one above.
    return className.startsWith(QLatin1String("ostinel::")) || className == QLatin1String("QAbstractButton");
}

QAccessibleInterface* accessibleFactory(const QString& key, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    const QLatin1String className(object->metaObject()->className());
    if (key != className) return nullptr;  // answered once, for the most derived class
    auto* widget = static_cast<QWidget*>(object);
    if (auto* control = dynamic_cast<ValueControl*>(widget)) return new AccessibleValue(widget, control);
    if (auto* shown = dynamic_cast<ShownValue*>(widget)) return new AccessibleShownValue(widget, shown);
    if (rowsOf(widget)) return new AccessibleList(widget);
    if (itemsOf(widget)) return new AccessibleItemList(widget);
    if (auto* list = qobject_cast<QWidget*>(widget->property(rowListProperty).value<QObject*>())) {
        return new AccessibleRow(widget, list);
    }
    const QVariant role = widget->property(roleProperty);
    if (auto* button = qobject_cast<QAbstractButton*>(widget); button && (isOwnButtonClass(className) || role.isValid())) {
        return new AccessibleButton(button);
    }
    if (role.isValid()) return new AccessibleControl(widget, static_cast<QAccessible::Role>(role.toInt()));
    return nullptr;
}

bool plainOrKeypad(const QKeyEvent* event) {
    return (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

// --- ValueControl -----------------------------------------------------------------------------

std::optional<double> ValueControl::valueForKey(const QKeyEvent* event) const {
    if (!plainOrKeypad(event)) return std::nullopt;
    const double lower = controlMinimum();
    const double upper = controlMaximum();
    double value = controlValue();
    if (!std::isfinite(value)) value = lower;
    switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Up: value += controlStep(); break;
    case Qt::Key_Left:
    case Qt::Key_Down: value -= controlStep(); break;
    case Qt::Key_PageUp: value += controlPage(); break;
    case Qt::Key_PageDown: value -= controlPage(); break;
    case Qt::Key_Home:
        if (!homeEndJump()) return std::nullopt;
        value = lower;
        break;
    case Qt::Key_End:
        if (!homeEndJump()) return std::nullopt;
        value = upper;
        break;
    default: return std::nullopt;
    }
    return std::clamp(value, lower, upper);
}

void ValueControl::announceValue(QWidget* widget, double value) {
    if (!QAccessible::isActive() || !widget) return;  // nobody listens: no interface is made
    if (const auto* control = dynamic_cast<const ValueControl*>(widget)) value *= control->controlReadScale();
    QAccessibleValueChangeEvent event(widget, value);
    QAccessible::updateAccessibility(&event);
}

bool ValueControl::handleValueKey(const QKeyEvent* event) {
    const std::optional<double> value = valueForKey(event);
    if (!value) return false;
    editControlValue(*value);
    return true;
}

bool ValueControl::takesKey(const QKeyEvent* event) const { return valueForKey(event).has_value(); }

// --- Shared questions -------------------------------------------------------------------------

bool focusedControlTakesKey(const QKeyEvent* event) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return false;
    if (const auto* control = dynamic_cast<const KeyboardControl*>(focus)) return control->takesKey(event);
    if (!plainOrKeypad(event)) return false;
    const int key = event->key();
    const bool upDown = key == Qt::Key_Up || key == Qt::Key_Down;
    // Qt's own sliders and pickers move with their keys as everywhere else.
    if (qobject_cast<const QAbstractSlider*>(focus)) {
        return upDown || key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_PageUp || key == Qt::Key_PageDown ||
               key == Qt::Key_Home || key == Qt::Key_End;
    }
    if (qobject_cast<const QComboBox*>(focus)) return upDown;
    return false;
}

bool pressFocusedButton(const QKeyEvent* event) {
    const int key = event->key();
    if ((key != Qt::Key_Return && key != Qt::Key_Enter) || !plainOrKeypad(event) || event->isAutoRepeat()) return false;
    auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    if (!button || !button->isEnabled() || !button->isVisible()) return false;
    button->click();
    return true;
}

QString readableName(const QWidget* widget) {
    if (!widget) return {};
    if (!widget->accessibleName().isEmpty()) return widget->accessibleName();
    if (const QString label = widget->property(pickerLabelProperty).toString(); !label.isEmpty()) {
        // The bridge passes no value text for a button: the value goes with the name.
        const auto* button = qobject_cast<const QAbstractButton*>(widget);
        return button && !button->text().isEmpty() ? label + QStringLiteral(": ") + stripMnemonic(button->text()) : label;
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget); button && !button->text().isEmpty()) {
        return stripMnemonic(button->text());
    }
    if (const auto* label = qobject_cast<const QLabel*>(widget); label && !label->text().isEmpty()) return label->text();
    return widget->toolTip();
}

void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
    if (widget) widget->setProperty(roleProperty, static_cast<int>(role));
}

void setAccessibleRowList(QWidget* list, QObject* owner) {
    if (list) list->setProperty(rowOwnerProperty, QVariant::fromValue(owner));
}

void setAccessibleRowOf(QWidget* row, QWidget* list) {
    if (row) row->setProperty(rowListProperty, QVariant::fromValue(static_cast<QObject*>(list)));
}

void announceCurrentRow(QWidget* row) {
    if (!QAccessible::isActive() || !row) return;
    QAccessibleEvent event(row, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

void announceRowSelected(QWidget* row) {
    if (!QAccessible::isActive() || !row) return;
    // The bridge relays a row's selection as a change of its "selected" state; it asks the row
    // for the state itself.
    QAccessibleEvent event(row, QAccessible::SelectionAdd);
    QAccessible::updateAccessibility(&event);
}

void accessibleItemsChanged(QWidget* list) {
    if (AccessibleItemList* items = itemLists().value(list)) items->prune();
}

void announceCurrentItem(QWidget* list) {
    if (!QAccessible::isActive() || !list || !list->isVisible()) return;
    auto* items = dynamic_cast<AccessibleItemList*>(QAccessible::queryAccessibleInterface(list));
    const AccessibleItems* source = itemsOf(list);
    if (!items || !source) return;
    items->prune();
    const int current = source->accessibleCurrentItem();
    if (current < 0) return;
    const qint64 key = source->accessibleItemKey(current);
    QAccessibleEvent event(items->item(key), QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
    items->setToldFocused(key);
}

void setPickerLabel(QWidget* picker, const QString& label) {
    if (picker) picker->setProperty(pickerLabelProperty, label);
}

void setReadableName(QWidget* widget, const QString& name) {
    if (widget && widget->accessibleName() != name) widget->setAccessibleName(name);
}

void setReadableDescription(QWidget* widget, const QString& description) {
    if (widget && widget->accessibleDescription() != description) widget->setAccessibleDescription(description);
}

void installKeyboardAccess() {
    static bool installed = false;
    if (installed || !qApp) return;
    installed = true;
    QAccessible::installFactory(accessibleFactory);
    installAccessibilityFilter();
    FocusRingKeeper::instance();
    keepFocusInView();
}

QWidget* focusRingTarget() { return FocusRingKeeper::instance().target(); }

}  // namespace ostinel::ui
