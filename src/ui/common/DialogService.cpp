#include "ui/common/DialogService.h"

#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QTimer>

#include <algorithm>

namespace ostinel::ui {

namespace {

bool canTakeKeys(const QWidget* widget) {
    return widget && widget->isVisible() && widget->isEnabled();
}

// Runs `work` on a later turn of the event loop, and not at all when `parent` went away.
template <class Work>
void later(QWidget* parent, Work work) {
    QPointer<QWidget> guard(parent);
    const bool hadParent = parent != nullptr;
    QTimer::singleShot(0, qApp, [guard, hadParent, work = std::move(work)]() mutable {
        if (hadParent && !guard) return;
        // The control with the keys before the dialog gets them back after it, unless the
        // answer put them elsewhere: a control hidden while the dialog showed would leave the
        // window to hand them to its first control ("Add Song").
        const QPointer<QWidget> before = guard ? guard->window()->focusWidget() : nullptr;
        work(guard.data());
        if (guard && before && !canTakeKeys(guard->window()->focusWidget()) && canTakeKeys(before)) {
            before->setFocus(Qt::OtherFocusReason);
        }
        // The window manager gives the focus back to the window as the dialog goes, but Qt drops
        // it while the dialog still blocks the window: no window was active, and keys such as
        // Alt+arrows went nowhere. The window that asked takes the keys back.
        if (guard && guard->isVisible() && !QApplication::activeWindow() && !QApplication::activeModalWidget()) {
            QWidget* top = guard->window();
            top->activateWindow();
            QApplication::setActiveWindow(top);
        }
    });
}

// What a title bar holds besides its text: the window's icon and its buttons.
constexpr int titleBarDecorations = 128;
// The informative text reads in lines of about this many characters, not in a narrow column
// under a short question.
constexpr int readableLineCharacters = 64;

/// The whole width of a box no wider than the screen leaves room for.
int screenLimit(const QWidget* box) {
    const QScreen* screen = box->screen() ? box->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry().width() - 48 : 1000;
}

/// A message box sizes itself to its first line alone, which left a short question ("Clear 1
/// pass?") 200 px wide: its title bar cut to "Confi… stinel" and its text in a tall column. The
/// informative text is given a comfortable line length, and a spacer across the box's grid
/// makes it at least as wide as its title bar needs, the application's name included.
void widenForTitleAndText(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    const int margins = grid->contentsMargins().left() + grid->contentsMargins().right();
    const int limit = screenLimit(&box) - margins;
    if (auto* text = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        const QFontMetrics metrics(text->font());
        // A little slack: the label lays out its text in a document of its own.
        text->setMinimumWidth(std::min({metrics.horizontalAdvance(box.informativeText()) + 8,
                                        metrics.averageCharWidth() * readableLineCharacters, limit / 2}));
    }
    const int title = std::min(DialogService::titleBarWidth(box.windowTitle()) - margins, limit);
    grid->addItem(new QSpacerItem(title, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

}  // namespace

int DialogService::titleBarWidth(const QString& windowTitle) {
    // The desktop adds the application's name, as Qt asks it to ("Confirm — Ostinel"), and sets
    // the title in a bold face.
    QString shown = windowTitle;
    const QString name = QGuiApplication::applicationDisplayName();
    if (!name.isEmpty() && !shown.endsWith(name)) shown += QStringLiteral(" — ") + name;
    QFont font = QApplication::font();
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(shown) + titleBarDecorations;
}

DialogService& DialogService::instance() {
    static DialogService* service = new DialogService;
    return *service;
}

void DialogService::setResponderForTesting(std::function<QVariant(const QString&)> responder) {
    responder_ = std::move(responder);
}

int DialogService::confirm(QWidget* parent, ConfirmRequest request, std::function<void(bool)> done) {
    const int ticket = ++lastTicket_;
    pending_[ticket] = nullptr;
    later(parent, [this, ticket, request = std::move(request), done = std::move(done)](QWidget* owner) mutable {
        if (pending_.count(ticket) == 0) return;  // withdrawn before it showed
        if (const auto retold = retold_.find(ticket); retold != retold_.end()) {
            request.text = retold->second;
            retold_.erase(retold);
        }
        emit dialogRequested(request.title);
        bool confirmed = false;
        if (responder_) {
            confirmed = responder_(request.title).toBool();
        } else {
            QMessageBox box(owner);
            box.setWindowTitle(questionWindowTitle(request));
            box.setText(request.title);
            box.setInformativeText(request.text);
            box.setIcon(request.destructive ? QMessageBox::Warning : QMessageBox::Question);
            QPushButton* yes = box.addButton(request.confirmLabel, request.destructive ? QMessageBox::DestructiveRole
                                                                                         : QMessageBox::AcceptRole);
            QPushButton* no = box.addButton(request.cancelLabel, QMessageBox::RejectRole);
            box.setDefaultButton(request.destructive ? no : yes);
            box.setEscapeButton(no);
            yes->setObjectName(QStringLiteral("dialog-confirm"));
            no->setObjectName(QStringLiteral("dialog-cancel"));
            box.setObjectName(QStringLiteral("dialog-confirm-box"));
            widenForTitleAndText(box);
            pending_[ticket] = &box;
            ++showing_;
            box.exec();
            --showing_;
            if (pending_.count(ticket) == 0) return;  // withdrawn while it showed
            confirmed = box.clickedButton() == yes;
        }
        pending_.erase(ticket);
        retold_.erase(ticket);
        if (done) done(confirmed);
    });
    return ticket;
}

void DialogService::retell(int ticket, const QString& text) {
    const auto found = pending_.find(ticket);
    if (found == pending_.end()) return;
    QMessageBox* box = found->second;
    if (!box) {
        retold_[ticket] = text;
        return;
    }
    if (box->informativeText() == text) return;
    box->setInformativeText(text);
    // The label tells its own change; the box's description and help, which a reader may have
    // read out with it, are told as changed too.
    QAccessibleEvent description(box, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&description);
    QAccessibleEvent help(box, QAccessible::HelpChanged);
    QAccessible::updateAccessibility(&help);
}

void DialogService::withdraw(int ticket) {
    retold_.erase(ticket);
    const auto found = pending_.find(ticket);
    if (found == pending_.end()) return;
    const QPointer<QMessageBox> box = found->second;
    pending_.erase(found);
    if (box) box->reject();
}

void DialogService::chooseOpenFile(QWidget* parent, QString title, QStringList nameFilters,
                                   std::function<void(std::optional<QString>)> done) {
    later(parent, [this, title = std::move(title), nameFilters = std::move(nameFilters),
                   done = std::move(done)](QWidget* owner) {
        emit dialogRequested(title);
        std::optional<QString> path;
        if (responder_) {
            const QVariant answer = responder_(title);
            if (answer.isValid() && !answer.toString().isEmpty()) path = answer.toString();
        } else {
            const QStringList chosen = runOpenDialog(owner, title, nameFilters, QFileDialog::ExistingFile);
            if (!chosen.isEmpty()) path = chosen.constFirst();
        }
        if (done) done(path);
    });
}

QStringList DialogService::runOpenDialog(QWidget* owner, const QString& title, const QStringList& nameFilters,
                                         QFileDialog::FileMode mode, const QString& folder) {
    QFileDialog dialog(owner, title, folder);
    dialog.setObjectName(QStringLiteral("dialog-open-file"));
    dialog.setFileMode(mode);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's own dialog: it is the same on every desktop and scenarios can drive it.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    if (!nameFilters.isEmpty()) dialog.setNameFilters(nameFilters);
    ++showing_;
    const int result = dialog.exec();
    --showing_;
    return result == QDialog::Accepted ? dialog.selectedFiles() : QStringList{};
}

void DialogService::chooseOpenFiles(QWidget* parent, QString title, QStringList nameFilters,
                                    std::function<void(QStringList)> done, QString folder) {
    later(parent, [this, title = std::move(title), nameFilters = std::move(nameFilters), done = std::move(done),
                   folder = std::move(folder)](QWidget* owner) {
        openDialogFolder_ = folder;
        emit dialogRequested(title);
        QStringList paths;
        if (responder_) {
            const QVariant answer = responder_(title);
            if (answer.isValid()) paths = answer.toStringList();
        } else {
            paths = runOpenDialog(owner, title, nameFilters, QFileDialog::ExistingFiles, folder);
        }
        paths.removeAll(QString());
        if (done) done(paths);
    });
}

void DialogService::askText(QWidget* parent, QString title, QString label, QString initial,
                            std::function<void(std::optional<QString>)> done) {
    later(parent, [this, title = std::move(title), label = std::move(label), initial = std::move(initial),
                   done = std::move(done)](QWidget* owner) {
        emit dialogRequested(title);
        std::optional<QString> text;
        if (responder_) {
            const QVariant answer = responder_(title);
            if (answer.isValid()) text = answer.toString();
        } else {
            QInputDialog dialog(owner);
            dialog.setObjectName(QStringLiteral("dialog-ask-text"));
            dialog.setWindowTitle(title);
            dialog.setLabelText(label);
            dialog.setTextValue(initial);
            dialog.setMinimumWidth(std::min(titleBarWidth(title), screenLimit(&dialog)));
            ++showing_;
            const int result = dialog.exec();
            --showing_;
            if (result == QDialog::Accepted) text = dialog.textValue();
        }
        if (done) done(text);
    });
}

void DialogService::inform(QWidget* parent, QString title, QString text) {
    message(parent, DialogKind::Information, std::move(title), std::move(text));
}

void DialogService::warn(QWidget* parent, QString title, QString text) {
    message(parent, DialogKind::Warning, std::move(title), std::move(text));
}

QString DialogService::questionWindowTitle(const ConfirmRequest& request) {
    // A reader says the title before the question: "Confirm" said nothing of what is asked, and
    // the whole question would be said twice. The bar keeps it short.
    if (!request.subject.isEmpty()) return request.subject;
    const QString word = request.confirmLabel.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
    return word.isEmpty() ? dialogWindowTitle(DialogKind::Question) : word;
}

QString DialogService::dialogWindowTitle(DialogKind kind) {
    // Title bars cut long text: the whole question or failure goes in the body, the bar says
    // only what kind of dialog this is.
    switch (kind) {
        case DialogKind::Question: return QStringLiteral("Confirm");
        case DialogKind::Warning: return QStringLiteral("Problem");
        case DialogKind::Information: break;
    }
    return QStringLiteral("Information");
}

void DialogService::message(QWidget* parent, DialogKind kind, QString title, QString text) {
    later(parent, [this, kind, title = std::move(title), text = std::move(text)](QWidget* owner) {
        emit dialogRequested(title);
        if (responder_) {
            responder_(title);
            return;
        }
        QMessageBox box(owner);
        box.setObjectName(QStringLiteral("dialog-inform"));
        box.setWindowTitle(dialogWindowTitle(kind));
        box.setText(title);
        box.setInformativeText(text);
        box.setIcon(kind == DialogKind::Warning ? QMessageBox::Warning : QMessageBox::Information);
        box.addButton(QMessageBox::Ok);
        widenForTitleAndText(box);
        ++showing_;
        box.exec();
        --showing_;
    });
}

}  // namespace ostinel::ui
