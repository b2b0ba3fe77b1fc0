#pragma once
// Ostinel.conf, where the window's size and place, the stem mixer's state and the folder of the
// last add are kept. Qt writes it when a change is made and says nothing when that fails: the
// musician would find the window's size and the mixer forgotten at the next start without a
// word. The watch says it once in the window, with the file and the cause, as library.json's
// failures are said, and says so again only when the cause changes or the file can be written
// again.
//
//     auto* watch = new SettingsFileWatch(this);
//     connect(watch, &SettingsFileWatch::problemChanged, this, &MainWindow::updateSaveNotice);
//
// Main thread.

#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

namespace ostinel::ui {

/// "Could not save <file>: <cause>. …" while Ostinel.conf cannot be written (a folder in its
/// place, a file or folder that cannot be written, a full disk); none when it can. Writes what Qt
/// holds back for the file, and nothing else there but, after a failed write, a file of its own
/// beside it for a moment.
std::optional<QString> settingsFileProblem();

class SettingsFileWatch : public QObject {
    Q_OBJECT
public:
    /// Looks now and every `intervalMs` while it lives.
    explicit SettingsFileWatch(QObject* parent = nullptr, int intervalMs = 5000);

    const std::optional<QString>& problem() const { return problem_; }
    /// Looks now (after a change was written).
    void check();

signals:
    void problemChanged();

private:
    QTimer timer_;
    std::optional<QString> problem_;
};

}  // namespace ostinel::ui
