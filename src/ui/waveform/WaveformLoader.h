#pragma once
// Computes a song's peaks on a worker thread and hands back only the result that is still
// wanted.
//
// Every `start` takes a new generation number. A result is delivered only when its generation
// is the latest and its file is still the one `currentFile` names; anything else (a slow first
// load finishing after a fast second one, a load for a file that was unloaded meanwhile) is
// dropped. Only the current load ends `isLoading`.
//
// The source is the engine's already decoded buffer (shared and immutable, so the worker may
// read it while it plays); the file is decoded only when there is no buffer.
//
// Threads: the object lives on the main thread; `start`, `clear` and the signals are main-thread
// only. The work runs on the object's own thread pool. Destruction cancels the work and waits
// for it, so no result ever reaches a destroyed object.

#include "platform/audio/PcmBuffer.h"
#include "ui/waveform/WaveformData.h"

#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace ostinel::ui {

class WaveformLoader : public QObject {
    Q_OBJECT

public:
    struct Source {
        std::filesystem::path url;
        SharedPcmBuffer buffer;  // none: decode the file
    };
    /// Runs on the worker; throws to report a failure.
    using Compute = std::function<WaveformData(const Source&, const std::atomic<bool>& cancel)>;
    using CurrentFile = std::function<std::optional<std::filesystem::path>()>;

    explicit WaveformLoader(CurrentFile currentFile, QObject* parent = nullptr);
    ~WaveformLoader() override;

    /// Starts a load (superseding any other); returns its generation.
    std::uint64_t start(Source source);
    /// Supersedes any load without starting one; `isLoading` becomes false.
    void clear();

    bool isLoading() const { return loading_; }
    std::uint64_t generation() const { return generation_; }

    /// Replaces the computation (tests make it slow or failing).
    void setComputeForTesting(Compute compute) { compute_ = std::move(compute); }
    /// Waits until no work runs (tests; and destruction). Results still arrive as events.
    bool waitForWorkers(int milliseconds = -1);

    /// The default computation: the buffer's peaks, else the file's, 200 bins per second.
    static WaveformData computePeaks(const Source& source, const std::atomic<bool>& cancel);

signals:
    void loadingChanged(bool loading);
    void loaded(std::shared_ptr<const WaveformData> data, std::filesystem::path url);
    void failed(QString message, std::filesystem::path url);

private:
    void deliver(std::uint64_t generation, const std::filesystem::path& url,
                 std::shared_ptr<const WaveformData> data, std::optional<QString> error);
    void setLoading(bool loading);

    CurrentFile currentFile_;
    Compute compute_;
    QThreadPool pool_;
    std::uint64_t generation_ = 0;
    bool loading_ = false;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

}  // namespace ostinel::ui
