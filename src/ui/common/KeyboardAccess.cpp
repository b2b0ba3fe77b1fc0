#include "ui/common/KeyboardAccess.h"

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
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

namespace {

constexpr char roleProperty[] = "ostinelAccessibleRole";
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
        // Round around a round control (a dial, the play button), else gently rounded.
        const qreal shortSide = std::min(ring.width(), ring.height());
        const bool square = std::abs(ring.width() - ring.height()) < 0.2 * std::max(ring.width(), ring.height());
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

class AccessibleControl : public QAccessibleWidget {
public:
    AccessibleControl(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return readableName(widget());
        return QAccessibleWidget::text(t);
    }
};

class AccessibleButton : public AccessibleControl {
public:
    explicit AccessibleButton(QAbstractButton* button) : AccessibleControl(button, QAccessible::Button) {}

    QString text(QAccessible::Text t) const override {
        // A picker named by the label beside it reads its text as its value ("Tap", "Quarter").
        if (t == QAccessible::Value && !widget()->accessibleName().isEmpty()) return stripMnemonic(button()->text());
        return AccessibleControl::text(t);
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
    QVariant currentValue() const override { return control_->controlValue(); }
    void setCurrentValue(const QVariant& value) override {
        bool ok = false;
        const double v = value.toDouble(&ok);
        if (!ok || !std::isfinite(v)) return;
        control_->editControlValue(std::clamp(v, control_->controlMinimum(), control_->controlMaximum()));
    }
    QVariant maximumValue() const override { return control_->controlMaximum(); }
    QVariant minimumValue() const override { return control_->controlMinimum(); }
    QVariant minimumStepSize() const override { return control_->controlStep(); }

private:
    ValueControl* control_;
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
    const QVariant role = widget->property(roleProperty);
    if (role.isValid()) return new AccessibleControl(widget, static_cast<QAccessible::Role>(role.toInt()));
    if (auto* button = qobject_cast<QAbstractButton*>(widget); button && isOwnButtonClass(className)) {
        return new AccessibleButton(button);
    }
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
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget); button && !button->text().isEmpty()) {
        return stripMnemonic(button->text());
    }
    if (const auto* label = qobject_cast<const QLabel*>(widget); label && !label->text().isEmpty()) return label->text();
    return widget->toolTip();
}

void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
    if (widget) widget->setProperty(roleProperty, static_cast<int>(role));
}

void installKeyboardAccess() {
    static bool installed = false;
    if (installed || !qApp) return;
    installed = true;
    QAccessible::installFactory(accessibleFactory);
    FocusRingKeeper::instance();
    keepFocusInView();
}

QWidget* focusRingTarget() { return FocusRingKeeper::instance().target(); }

}  // namespace ostinel::ui
