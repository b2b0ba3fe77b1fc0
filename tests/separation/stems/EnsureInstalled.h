#pragma once
// Asynchronous answers of the stem jobs and the model store, waited for on the event loop.

#include "separation/stems/ModelStore.h"

#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <optional>
#include <stdexcept>

namespace ostinel::testing {

/// Starts the operation with a completion and runs the event loop until it answers (or
/// `timeoutMs` pass, which gives a "timed out" failure).
template <typename T>
AsyncResult<T> waitFor(const std::function<void(std::function<void(const AsyncResult<T>&)>)>& start,
                       int timeoutMs = 60000) {
    std::optional<AsyncResult<T>> result;
    QEventLoop loop;
    start([&](const AsyncResult<T>& r) {
        result = r;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!result) loop.exec();
    if (!result) return AsyncResult<T>::failure(std::make_exception_ptr(std::runtime_error("timed out")));
    return *result;
}

/// The store's install folder for the model (or its failure), within 20 s.
inline AsyncResult<QString> ensureInstalled(ModelStore& store, DemucsStemSeparationModel model) {
    return waitFor<QString>([&](auto done) { store.ensureModelInstalled(model, done); }, 20000);
}

}  // namespace ostinel::testing
