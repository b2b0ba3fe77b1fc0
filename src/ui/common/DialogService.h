#pragma once
// Modal dialogs, always opened on a later turn of the event loop (never inside the key or mouse
// handler that asked for them), with the answer handed to a callback. A caller re-checks, in the
// callback, that what it asked about is still current.
//
//     DialogService::instance().confirm(this, {"Delete Song?", text, "Delete", "Cancel", true},
//         [this, id](bool ok) { if (ok && current() == id) remove(id); });

#include <QMessageBox>
#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>

namespace ostinel::ui {

struct ConfirmRequest {
    QString title{};
    QString text{};
    QString confirmLabel{};
    QString cancelLabel = QStringLiteral("Cancel");
    bool destructive = false;
    /// What the question is about, for its title bar ("Delete song"); empty: the confirming
    /// button's first word ("Quit").
    QString subject{};
};

class DialogService : public QObject {
    Q_OBJECT
public:
    static DialogService& instance();

    /// Asks on a later turn of the event loop; returns the question's ticket for `withdraw`.
    int confirm(QWidget* parent, ConfirmRequest request, std::function<void(bool confirmed)> done);
    /// The question no longer holds (what it asks about is over): it closes, or is never shown,
    /// and its `done` is not called. Nothing when it was answered already.
    void withdraw(int ticket);
    /// What the question says beneath its title changed while it is open (a count that runs
    /// down): the box, and what a screen reader is told of it, say `text` from now on.
    void retell(int ticket, const QString& text);
    void chooseOpenFile(QWidget* parent, QString title, QStringList nameFilters,
                        std::function<void(std::optional<QString> path)> done);
    /// The same dialog taking several files at once, opened in `folder` (none: Qt's choice); an
    /// empty list when cancelled. A test responder answers with a list of paths (or one path).
    void chooseOpenFiles(QWidget* parent, QString title, QStringList nameFilters,
                         std::function<void(QStringList paths)> done, QString folder = {});
    /// The folder the last open dialog was asked to start in (tests read it in their responder).
    QString openDialogFolder() const { return openDialogFolder_; }
    void askText(QWidget* parent, QString title, QString label, QString initial,
                 std::function<void(std::optional<QString> text)> done);
    /// A notice with the information icon; `title` is the message's first line.
    void inform(QWidget* parent, QString title, QString text);
    /// A failure, with the warning icon.
    void warn(QWidget* parent, QString title, QString text);

    enum class DialogKind { Question, Information, Warning };
    /// The short text of a dialog's title bar (the request's title is the body's first line).
    static QString dialogWindowTitle(DialogKind kind);
    /// A question's title bar: what it asks about.
    static QString questionWindowTitle(const ConfirmRequest& request);
    /// The width a title bar needs to show `windowTitle` whole, as the desktop writes it.
    static int titleBarWidth(const QString& windowTitle);

    /// Tests: answer dialogs without showing them. The responder gets the request's title and
    /// returns the answer (bool for confirm, a string or an invalid QVariant for file and text;
    /// inform ignores the answer). An empty function shows real dialogs again.
    void setResponderForTesting(std::function<QVariant(const QString& title)> responder);

    /// True while one of the service's dialogs is open.
    bool isShowingDialog() const { return showing_ > 0; }

signals:
    /// Emitted when a dialog is about to be shown or answered (tests and scenarios use it).
    void dialogRequested(const QString& title);

private:
    DialogService() = default;
    void message(QWidget* parent, DialogKind kind, QString title, QString text);
    std::function<QVariant(const QString&)> responder_;
    /// Qt's open dialog in `mode`, run modally; the files chosen, none when it was cancelled.
    QStringList runOpenDialog(QWidget* owner, const QString& title, const QStringList& nameFilters,
                              QFileDialog::FileMode mode, const QString& folder = {});
    QString openDialogFolder_;
    int showing_ = 0;
    int lastTicket_ = 0;
    /// Questions asked and not answered yet, with their box once it shows.
    std::map<int, QPointer<QMessageBox>> pending_;
    /// The text a question retold before its box showed, to show in its place.
    std::map<int, QString> retold_;
};

}  // namespace ostinel::ui
