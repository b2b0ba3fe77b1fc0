/*
 * Holds the helpers the stem jobs share: turning a caught error into text, making a path absolute
 * and normal so tracks compare equal, clamping a saved position, restoring the engine after a
 * failed stem load, and handing work to Qt's pool or to the main thread's event loop.
 */
#include "separation/stems/StemJobsInternal.h"

#include "platform/Console.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

namespace ostinel::stemjobs {

QString describe(std::exception_ptr error) {
    try {
        // Rethrowing is the way to look inside an exception_ptr; anything not derived from
        // std::exception gets the fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

std::filesystem::path standardized(const std::filesystem::path& path) {
    std::error_code ignored;
    // A failure here is ignored and the path as given is normalized instead, e.g. a/./b becomes
    // a/b.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    return (absolute.empty() ? path : absolute).lexically_normal();
}

double clampedSavedPosition(double position) { return std::isnan(position) ? 0.0 : std::max(position, 0.0); }

void recoverFromStemLoadFailure(AudioEngine& engine, const QString& restartFailure) {
    // Reads the exception in flight, so this runs only inside a catch handler.
    engine.setStemSeparationError(describe(std::current_exception()));
    engine.setStemSeparationStatus(std::nullopt);
    engine.setStemSeparationProgress(std::nullopt);
    if (!engine.engine().isRunning()) {
        try {
            engine.restartEngine();
        } catch (const std::exception& second) {
            // A second failure is only logged, so the error field keeps the first one.
            consoleLine(restartFailure + QString::fromStdString(second.what()));
        }
    }
}

void runOnWorker(std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); }

void runOnMainThread(std::function<void()> work) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // Queued on the application object, so the work runs on a later turn of the loop, never
        // inside this call.
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }
}

}  // namespace ostinel::stemjobs
