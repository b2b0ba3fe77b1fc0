#include "ui/common/DialogService.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace ostinel::ui {

namespace {

// Runs `work` on a later turn of the event loop, and not at all when `parent` went away.
template <class Work>
void later(QWidget* parent, Work work) {
    QPointer<QWidget> guard(parent);
    const bool hadParent = parent != nullptr;
    QTimer::singleShot(0, qApp, [guard, hadParent, work = std::move(work)]() mutable {
        if (hadParent && !guard) return;
        work(guard.data());
    });
}

}  // namespace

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
    later(parent, [this, ticket, request = std::move(request), done = std::move(done)](QWidget* owner) {
        if (pending_.count(ticket) == 0) return;  // withdrawn before it showed
        emit dialogRequested(request.title);
        bool confirmed = false;
        if (responder_) {
            confirmed = responder_(request.title).toBool();
        } else {
            QMessageBox box(owner);
            box.setWindowTitle(dialogWindowTitle(DialogKind::Question));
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
            pending_[ticket] = &box;
            ++showing_;
            box.exec();
            --showing_;
            if (pending_.count(ticket) == 0) return;  // withdrawn while it showed
            confirmed = box.clickedButton() == yes;
        }
        pending_.erase(ticket);
        if (done) done(confirmed);
    });
    return ticket;
}

void DialogService::withdraw(int ticket) {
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
            QFileDialog dialog(owner, title);
            dialog.setObjectName(QStringLiteral("dialog-open-file"));
            dialog.setFileMode(QFileDialog::ExistingFile);
            dialog.setAcceptMode(QFileDialog::AcceptOpen);
            // Qt's own dialog: it is the same on every desktop and scenarios can drive it.
            dialog.setOption(QFileDialog::DontUseNativeDialog, true);
            if (!nameFilters.isEmpty()) dialog.setNameFilters(nameFilters);
            ++showing_;
            const int result = dialog.exec();
            --showing_;
            if (result == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) path = dialog.selectedFiles().constFirst();
        }
        if (done) done(path);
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
        ++showing_;
        box.exec();
        --showing_;
    });
}

}  // namespace ostinel::ui
