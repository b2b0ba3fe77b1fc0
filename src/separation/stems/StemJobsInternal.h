#pragma once
// What the files of the stem jobs share, and nothing outside them includes: the hand-offs between
// the main thread and the pool, the split's forward-only percentage, the recovery after a failed
// stem load, and the records a split or a saved-stem load carries from one step to the next.

#include "separation/stems/StemJobs.h"

#include <QChar>
#include <QString>

#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace ostinel {

namespace stemjobs {

inline const QChar ellipsis(0x2026);

QString describe(std::exception_ptr error);

std::filesystem::path standardized(const std::filesystem::path& path);

// A saved position that is not a number counts as 0, a negative one as 0.
double clampedSavedPosition(double position);

// The share of a split's percentage that the separation itself fills; writing the stems (97 %)
// and attaching them (99 %) come after it. The separation's own reports reach 1.0 before those
// steps, and shown as they are they would make the percentage go back.
inline constexpr double separationShare = 0.96;

// Called from the handler of a failed stem load: shows the error, clears the split status and
// brings a stopped engine back, saying so on the console when that fails too.
void recoverFromStemLoadFailure(AudioEngine& engine, const QString& restartFailure);

// Runs `work` on a pool worker. The pool is Qt's global one: the application waits for its
// workers when it goes away, so a job never outlives the objects it touches at exit.
void runOnWorker(std::function<void()> work);

// Hands `work` to the main thread's event loop. Without an application there is no main thread
// to hand it to, and the work is dropped.
void runOnMainThread(std::function<void()> work);

// Large buffers are freed on a worker: giving back hundreds of megabytes takes long enough to
// be felt on the main thread.
template <typename T>
void releaseOnWorker(T&& value) {
    auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    runOnWorker([held]() mutable { held.reset(); });
}

}  // namespace stemjobs

// What the stem writer hands back to the main thread.
struct StemJobs::WrittenStems {
    std::vector<StemSeparatedFile> files;
    std::exception_ptr error;  // writing failed, or was cancelled (DemucsError::cancelled)
    PlaybackStems playback;    // filled only when asked to read the stems back
};

// The engine's download fields, as the model store writes them.
class StemJobs::EngineModelFields : public StemModelFields {
public:
    EngineModelFields(AudioEngine& engine, std::uint64_t& availabilityWrites)
        : engine_(engine), availabilityWrites_(availabilityWrites) {}
    void setIsDownloadingStemModel(bool value) override { engine_.setIsDownloadingStemModel(value); }
    void setStemModelDownloadStatus(const std::optional<QString>& value) override {
        engine_.setStemModelDownloadStatus(value);
    }
    void setStemModelDownloadProgress(std::optional<double> value) override {
        engine_.setStemModelDownloadProgress(value);
    }
    void setStemModelDownloadError(const std::optional<QString>& value) override {
        engine_.setStemModelDownloadError(value);
    }
    void setStemModelAvailable(DemucsStemSeparationModel model, bool available) override {
        ++availabilityWrites_;
        std::set<DemucsStemSeparationModel> models = engine_.availableStemSeparationModels();
        if (available) {
            models.insert(model);
        } else {
            models.erase(model);
        }
        engine_.setAvailableStemSeparationModels(std::move(models));
    }

private:
    AudioEngine& engine_;
    std::uint64_t& availabilityWrites_;
};

// What a split captures when it is asked for; read again only to detect a changed track.
struct StemJobs::SplitRequest {
    DemucsStemSeparationModel model{};
    std::filesystem::path fileURL;
    std::filesystem::path standardizedURL;
    std::uint64_t revision = 0;
    RecordingIdentity recording;       // of the file the separator reads
    bool fileChangedSinceLoad = false;  // that file is not the recording that plays
};

// A split's stems on their way into playback: read back on the worker, staged one per turn of
// the event loop, then switched to in one step.
struct StemJobs::StemHandover {
    SplitRequest request;
    SplitCompletion completion;
    StemSeparationResult result;
    std::filesystem::path outputDirectory;
    std::deque<FilePlayer::DecodedStem> pending;
    std::exception_ptr readError;
    std::uint64_t stagingTicket = 0;
};

// A saved split on its way into playback: checked on the main thread, read on a worker, staged
// one per turn of the event loop, then switched to in one step.
struct StemJobs::SavedStemsLoad {
    SongStemReference reference;
    StemSeparationResult saved;
    SavedStemsCompletion completion;
    std::filesystem::path standardizedURL;
    std::uint64_t revision = 0;
    std::uint64_t stagingTicket = 0;  // 0 until it stages
    std::deque<FilePlayer::DecodedStem> pending;
    std::exception_ptr readError;
};

}  // namespace ostinel
