#pragma once
// The outcome of one asynchronous stem operation (model install, split): a value or the error
// that the operation threw, kept as an exception pointer so that callers rethrow it unchanged
// (a StemSeparationError, a DemucsError or a StemPlatformError).
//
//     store.ensureModelInstalled(model, [](const AsyncResult<QString>& folder) {
//         try { use(folder.get()); } catch (const std::exception& e) { show(e.what()); }
//     });
//
// A value type; made and read on the main thread.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace ostinel {

template <typename T>
class AsyncResult {
public:
    static AsyncResult success(T value) {
        AsyncResult result;
        result.value_ = std::move(value);
        return result;
    }
    static AsyncResult failure(std::exception_ptr error) {
        AsyncResult result;
        result.error_ = error ? error : std::make_exception_ptr(std::logic_error("unknown failure"));
        return result;
    }

    bool ok() const noexcept { return value_.has_value(); }
    /// The value; rethrows the operation's error when it failed.
    const T& get() const {
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }
    std::exception_ptr error() const noexcept { return error_; }
    /// The error's message (what()), empty on success.
    std::string errorMessage() const {
        if (!error_) return {};
        try {
            std::rethrow_exception(error_);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown failure";
        }
    }

private:
    AsyncResult() = default;
    std::optional<T> value_;
    std::exception_ptr error_;
};

}  // namespace ostinel
