/*
 * Runs work later on the application object's thread by posting it, or at once when no application
 * object exists.
 */
#include "separation/runtime/MainThreadDispatch.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace ostinel {

void postToMainThread(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        work();
        return;
    }
    // The work is deferred even when posted from the main thread itself.
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

}  // namespace ostinel
