/*
 * Writes a JSON picture of the running UI to the file named by OSTINEL_GEOMETRY_FILE: each visible
 * window, each named widget, menu items and entries added by GeometryEntrySource views, plus the
 * focused widget's name. An event filter on the whole application starts a 100 ms single-shot
 * timer whenever a widget's layout, visibility, state or paint changes. When the timer fires,
 * writeNow builds the snapshot and replaces the file only if the bytes differ. install needs qApp
 * to exist. pixelRatio is shared file state that snapshot sets for each window before addEntry
 * scales that window's rectangles.
 */
#include "ui/common/GeometryDump.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextEdit>
#include <QWidget>

namespace ostinel::ui {

namespace {

// The one instance. Later install calls return it and ignore their path.
GeometryDump* installed = nullptr;
// Rectangles are written in the screen's own pixels, where X events land: a window scaled up (a
// font DPI of 192 doubles every size) has its logical sizes multiplied by its pixel ratio.
qreal pixelRatio = 1.0;

QString plainText(QString text) {
    // Menu texts carry their mnemonic marks.
    text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
    return text;
}

QString widgetText(const QWidget* w) {
    if (const auto* label = qobject_cast<const QLabel*>(w)) return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(w)) return edit->text();
    if (const auto* combo = qobject_cast<const QComboBox*>(w)) return combo->currentText();
    if (const auto* text = qobject_cast<const QTextEdit*>(w)) return text->toPlainText();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(w)) return plain->toPlainText();
    // Hand-drawn views may publish what they show through a "text" property.
    const QVariant property = w->property("text");
    // A widget without that property yields an invalid QVariant, which does not convert, so it
    // falls through to the window title or empty text.
    if (property.canConvert<QString>()) return property.toString();
    if (w->isWindow()) return w->windowTitle();
    return {};
}

QJsonObject rectObject(const QRect& logical) {
    // Each coordinate is scaled and rounded on its own: at ratio 2, logical (10, 20, 100×30)
    // becomes (20, 40, 200×60).
    const QRect r = pixelRatio == 1.0 ? logical
                                      : QRect(QPoint(qRound(logical.x() * pixelRatio), qRound(logical.y() * pixelRatio)),
                                              QSize(qRound(logical.width() * pixelRatio), qRound(logical.height() * pixelRatio)));
    return QJsonObject{{QStringLiteral("x"), r.x()}, {QStringLiteral("y"), r.y()},
                       {QStringLiteral("w"), r.width()}, {QStringLiteral("h"), r.height()}};
}

// Menu bars and open menus: their items are actions, not widgets. They are listed as
// "menubar/<title>" and "menu/<menu title>/<item>" so scenarios can click them.
void addMenuActions(QJsonArray& list, QWidget* w) {
    if (auto* bar = qobject_cast<QMenuBar*>(w)) {
        for (QAction* action : bar->actions()) {
            if (!action->isVisible() || action->isSeparator()) continue;
            const QRect r = bar->actionGeometry(action);
            // An action the bar gives no area has an empty rectangle and is left out.
            if (r.isEmpty()) continue;
            GeometryDump::addEntry(list, QStringLiteral("menubar/") + plainText(action->text()),
                     QRect(bar->mapToGlobal(r.topLeft()), r.size()), bar->isVisible(), plainText(action->text()),
                     action->isEnabled(), action->isChecked());
        }
    } else if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->isVisible()) {
        const QString title = plainText(menu->title());
        for (QAction* action : menu->actions()) {
            if (!action->isVisible() || action->isSeparator()) continue;
            const QRect r = menu->actionGeometry(action);
            GeometryDump::addEntry(list, QStringLiteral("menu/") + title + QLatin1Char('/') + plainText(action->text()),
                     QRect(menu->mapToGlobal(r.topLeft()), r.size()), true, plainText(action->text()),
                     action->isEnabled(), action->isChecked());
        }
    }
}

}  // namespace

// Public so views can add their own entries in the same shape. The rectangle is scaled by the
// pixelRatio of the window being dumped.
void GeometryDump::addEntry(QJsonArray& list, const QString& name, const QRect& global, bool visible,
                            const QString& text, bool enabled, bool checked) {
    QJsonObject o = rectObject(global);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("visible"), visible);
    o.insert(QStringLiteral("text"), text);
    o.insert(QStringLiteral("enabled"), enabled);
    o.insert(QStringLiteral("checked"), checked);
    list.append(o);
}

// Single-shot, so a burst of events gives one write.
GeometryDump::GeometryDump(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {
    timer_.setSingleShot(true);
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, &GeometryDump::writeNow);
}

void GeometryDump::installIfRequested() {
    const QString path = qEnvironmentVariable("OSTINEL_GEOMETRY_FILE");
    if (path.isEmpty()) return;
    install(path);
}

// Parented to qApp so it is deleted with the application. Starting the timer here gives a first
// write even before any watched event arrives.
GeometryDump* GeometryDump::install(const QString& path) {
    if (installed) return installed;
    installed = new GeometryDump(path, qApp);
    qApp->installEventFilter(installed);
    installed->timer_.start();
    return installed;
}

QJsonObject GeometryDump::snapshot() {
    QJsonArray windows;
    QJsonArray widgets;
    const QWidget* active = QApplication::activeWindow();
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        pixelRatio = top->devicePixelRatioF();
        QJsonObject window = rectObject(QRect(top->mapToGlobal(QPoint(0, 0)), top->size()));
        window.insert(QStringLiteral("title"), top->windowTitle());
        window.insert(QStringLiteral("name"), top->objectName());
        window.insert(QStringLiteral("active"), top == active);
        window.insert(QStringLiteral("popup"), top->windowType() == Qt::Popup);
        // A scaled window's place is held in scaled pixels: the screen's pixels can be one of them off.
        window.insert(QStringLiteral("scale"), pixelRatio);
        windows.append(window);

        // The window itself comes first, so its own name is listed like any child's.
        QList<QWidget*> all{top};
        all += top->findChildren<QWidget*>();
        for (QWidget* w : all) {
            // Menu actions and source entries are added before the name check, so unnamed menus
            // and views still contribute.
            addMenuActions(widgets, w);
            if (const auto* source = dynamic_cast<const GeometryEntrySource*>(w)) source->addGeometryEntries(widgets);
            const QString name = w->objectName();
            if (name.isEmpty() || name.startsWith(QLatin1String("qt_"))) continue;
            const bool visible = w->isVisible();
            // A hidden widget is written with a zero-sized rectangle at 0, 0 and "visible": false.
            const QRect global = visible ? QRect(w->mapToGlobal(QPoint(0, 0)), w->size()) : QRect();
            const auto* button = qobject_cast<const QAbstractButton*>(w);
            addEntry(widgets, name, global, visible, widgetText(w), w->isEnabled(), button && button->isChecked());
        }
    }
    // Reset so addEntry calls outside a snapshot write logical pixels unscaled.
    pixelRatio = 1.0;
    // The keyboard focus by name ("" when none or unnamed): where the next key goes.
    const QWidget* focus = QApplication::focusWidget();
    return QJsonObject{{QStringLiteral("windows"), windows},
                       {QStringLiteral("widgets"), widgets},
                       {QStringLiteral("focus"), focus ? focus->objectName() : QString()}};
}

void GeometryDump::writeNow() {
    const QByteArray bytes = QJsonDocument(snapshot()).toJson(QJsonDocument::Indented);
    // An unchanged UI leaves the file untouched, so readers watching it see only real changes.
    if (bytes == lastWritten_) return;
    QSaveFile file(path_);
    // A file that cannot be opened is skipped silently, and the next change tries again.
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(bytes);
    // QSaveFile writes beside the target and renames on commit, so a reader never sees half a
    // file. lastWritten_ only moves on success, so a failed commit is written again on the next
    // change.
    if (file.commit()) lastWritten_ = bytes;
}

bool GeometryDump::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::LayoutRequest:
    case QEvent::WindowTitleChange:
    case QEvent::EnabledChange:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::FocusIn:
    case QEvent::Paint:  // text and state changes end in a repaint
        // At most one write per interval, also while something repaints continuously.
        if (watched->isWidgetType() && !timer_.isActive()) timer_.start();
        break;
    default:
        break;
    }
    // Events are only observed; returning the base result never swallows them.
    return QObject::eventFilter(watched, event);
}

}  // namespace ostinel::ui
