#pragma once
// Cancellation and progress reporting shared by the caller, the separation worker and the
// models. The token may be cancelled from any thread; the worker only reads it. The progress
// handler is called synchronously on the worker thread.

#include "separation/common/DemucsError.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostinel {

class DemucsCancelToken {
public:
    bool isCancelled() const {
        std::lock_guard<std::mutex> guard(lock_);
        return isCancelled_;
    }
    void cancel() {
        std::lock_guard<std::mutex> guard(lock_);
        isCancelled_ = true;
    }

private:
    mutable std::mutex lock_;
    bool isCancelled_ = false;
};

struct SeparationMonitor {
    std::shared_ptr<DemucsCancelToken> cancelToken;
    std::function<void(float fraction, const std::string& label)> progressHandler;

    void report(float fraction, const std::string& label) const {
        if (progressHandler) progressHandler(fraction, label);
    }
    /// Throws DemucsError::cancelled() when the token is set.
    void checkCancelled() const {
        if (cancelToken && cancelToken->isCancelled()) throw DemucsError::cancelled();
    }
};

/// The checkpoint of every stage boundary: no monitor means no test.
inline void checkCancellation(const std::optional<SeparationMonitor>& monitor) {
    if (monitor) monitor->checkCancelled();
}

/// Reports to the handler when both monitor and handler are present.
inline void reportProgress(const std::optional<SeparationMonitor>& monitor, float fraction,
                           const std::string& label) {
    if (monitor) monitor->report(fraction, label);
}

}  // namespace ostinel
