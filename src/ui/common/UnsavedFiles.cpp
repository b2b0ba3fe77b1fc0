/*
 * Reports and retries the saves of the library, its split descriptions and the pattern store.
 * unsavedFileLines only reads each store's last failure. retryUnsavedFiles wires each store's
 * change signal to the other store's retrySave, and runs a timer only while either store holds
 * unsaved changes.
 */
#include "ui/common/UnsavedFiles.h"

#include <QTimer>

namespace ostinel::ui {

QStringList unsavedFileLines(const AppServices& services) {
    QStringList lines;
    const auto add = [&lines](const QString& path, const std::optional<QString>& failure) {
        // A store with no recorded failure adds no line.
        if (failure) lines << QStringLiteral("Could not save %1: %2.").arg(path, *failure);
    };
    add(services.library.savePath(), services.library.saveFailure());
    for (const auto& [path, reason] : services.library.splitDescriptionFailures()) add(path, reason);
    add(services.patternStore.fileName(), services.patternStore.saveFailure());
    return lines;
}

void retryUnsavedFiles(AppServices& services, QObject* owner, int retryMs) {
    Library& library = services.library;
    PatternStore& patterns = services.patternStore;
    // Each store emits its change before it saves: the other store's waiting changes go first.
    QObject::connect(&library, &Library::songsChanged, owner, [&patterns] { patterns.retrySave(); });
    QObject::connect(&patterns, &PatternStore::patternsChanged, owner, [&library] { library.retrySave(); });

    // Parented to owner, so the timer ends with owner.
    auto* timer = new QTimer(owner);
    timer->setInterval(retryMs);
    QObject::connect(timer, &QTimer::timeout, owner, [&library, &patterns] {
        library.retrySave();
        patterns.retrySave();
    });
    const auto follow = [timer, &library, &patterns] {
        if (library.hasUnsavedChanges() || patterns.hasUnsavedChanges()) {
            if (!timer->isActive()) timer->start();
        } else {
            timer->stop();
        }
    };
    QObject::connect(&library, &Library::saveFailureChanged, timer, follow);
    QObject::connect(&patterns, &PatternStore::saveFailureChanged, timer, follow);
    // Called once right away, so a failure that happened before this wiring still starts the
    // timer.
    follow();
}

}  // namespace ostinel::ui
