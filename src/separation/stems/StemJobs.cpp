#include "separation/stems/StemJobs.h"

#include "library/StemPaths.h"
#include "platform/Bookmark.h"
#include "platform/CheckedConversion.h"
#include "platform/Console.h"
#include "separation/common/DemucsError.h"
#include "separation/common/StemSeparationError.h"
#include "separation/network/CheckpointLoader.h"
#include "separation/runtime/DemucsModelRegistry.h"
#include "separation/runtime/SeparationClock.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/ModelLookup.h"
#include "separation/stems/StemPlatformError.h"
#include "separation/stems/StemFiles.h"
#include "separation/stems/StemSplitStatus.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>

namespace ostinel {

namespace {

const QChar ellipsis(0x2026);

QString describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

std::filesystem::path standardized(const std::filesystem::path& path) {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    return (absolute.empty() ? path : absolute).lexically_normal();
}

// A saved position that is not a number counts as 0, a negative one as 0.
double clampedSavedPosition(double position) { return std::isnan(position) ? 0.0 : std::max(position, 0.0); }

bool isReadableFile(const std::filesystem::path& path) {
    if (path.empty()) return false;
    const QFileInfo info(fromFilesystemPath(path));
    return info.isFile() && info.isReadable();
}

// The share of a split's percentage that the separation itself fills; writing the stems (97 %)
// and attaching them (99 %) come after it. The separation's own reports reach 1.0 before those
// steps, and shown as they are they would make the percentage go back.
constexpr double separationShare = 0.96;

// A split's percentage only goes forward.
void advanceSplitProgress(AudioEngine& engine, double fraction) {
    const std::optional<double> shown = engine.stemSeparationProgress();
    engine.setStemSeparationProgress(shown && *shown > fraction ? *shown : fraction);
}

// Called from the handler of a failed stem load: shows the error, clears the split status and
// brings a stopped engine back, saying so on the console when that fails too.
void recoverFromStemLoadFailure(AudioEngine& engine, const QString& restartFailure) {
    engine.setStemSeparationError(describe(std::current_exception()));
    engine.setStemSeparationStatus(std::nullopt);
    engine.setStemSeparationProgress(std::nullopt);
    if (!engine.engine().isRunning()) {
        try {
            engine.restartEngine();
        } catch (const std::exception& second) {
            consoleLine(restartFailure + QString::fromStdString(second.what()));
        }
    }
}

// Runs `work` on a pool worker. The pool is Qt's global one: the application waits for its
// workers when it goes away, so a job never outlives the objects it touches at exit.
void runOnWorker(std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); }

// Hands `work` to the main thread's event loop. Without an application there is no main thread
// to hand it to, and the work is dropped.
void runOnMainThread(std::function<void()> work) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }
}

// Large buffers are freed on a worker: giving back hundreds of megabytes takes long enough to
// be felt on the main thread.
template <typename T>
void releaseOnWorker(T&& value) {
    auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    runOnWorker([held]() mutable { held.reset(); });
}

}  // namespace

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
    bool wasPlaying = false;
    double savedPosition = 0.0;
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

StemJobs::SeparatorFactory StemJobs::networkSeparators() {
    return [](const std::string& modelName, const DemucsSeparationParameters& parameters,
              const std::filesystem::path& modelDirectory) {
        const DemucsSeparator::ModelLoader loader = [](const DemucsModelDescriptor& descriptor,
                                                       const DemucsSeparator::ModelDirectory& directory) {
            return std::shared_ptr<StemSeparationModel>(loadDemucsModel(descriptor, directory));
        };
        return DemucsSeparator::make(modelName, parameters, modelDirectory, loader);
    };
}

std::vector<DemucsStemSeparationModel> StemJobs::installedModels(const std::vector<DemucsStemSeparationModel>& models) {
    return ostinel::installedModels(models);
}

StemJobs::StemJobs(AudioEngine& engine, ModelDownloadSource source, SeparatorFactory separators, QObject* parent)
    : QObject(parent),
      engine_(engine),
      separators_(std::move(separators)),
      modelFields_(std::make_unique<EngineModelFields>(engine, availabilityWrites_)),
      modelStore_(std::make_unique<ModelStore>(*modelFields_, std::move(source))) {
    removeInterruptedStemWrites();
    connect(&engine_, &AudioEngine::loadedTrackRevisionChanged, this, [this] { loadedRecording(); });
    // Start-up only read the install folders' markers; a model placed by hand is judged now.
    recheckModels();
}

StemJobs::~StemJobs() {
    // Quitting during a split: stop the worker at its next check instead of waiting for the end.
    // A stem writer that is running removes what it wrote itself.
    if (runningToken_) runningToken_->cancel();
    if (isStagingStems_) {
        // Written but not handed out: no reference will ever name them.
        engine_.filePlayer().discardStagedStems();
        discardCancelledStemFolder(runningOutputDirectory_);
    } else if (!runningOutputDirectory_.empty() && !isWritingStems_) {
        discardUnfinishedStemFolder(runningOutputDirectory_);
    }
    // A saved split half attached: the song plays on without it.
    if (stagingOwner_ != 0) engine_.filePlayer().discardStagedStems();
}

std::uint64_t StemJobs::takeStaging() {
    engine_.filePlayer().discardStagedStems();
    stagingOwner_ = ++lastStagingTicket_;
    if (stagingOwner_ == 0) stagingOwner_ = ++lastStagingTicket_;  // 0 means "nobody"
    return stagingOwner_;
}

void StemJobs::cancelSplit() {
    if (!isSplitting_ || cancelRequested_) return;
    cancelRequested_ = true;
    if (installingModel_) modelStore_->cancel(*installingModel_);
    if (runningToken_) runningToken_->cancel();
}

void StemJobs::ensureModelInstalled(DemucsStemSeparationModel model, ModelStore::InstallCompletion completion) {
    modelStore_->ensureModelInstalled(model, std::move(completion));
}

void StemJobs::downloadModel(DemucsStemSeparationModel model, const QString& installFolder,
                             ModelStore::InstallCompletion completion) {
    modelStore_->downloadModel(model, installFolder, std::move(completion));
}

void StemJobs::refreshModelAvailability(DemucsStemSeparationModel model) {
    modelStore_->refreshModelAvailability(model);
}

void StemJobs::noteModelsToCheck() {
    std::set<DemucsStemSeparationModel> checking = checkingModels_;
    for (const DemucsStemSeparationModel model : allDemucsStemSeparationModels()) {
        try {
            // A few stat calls: files found whose judgement is not remembered are to be checked.
            if (!rememberedModelVerdict(model, modelInstallDirectory(model), modelStore_->source().catalog)) {
                checking.insert(model);
            }
        } catch (const StemPlatformError&) {
            // No data folder: nothing to check.
        }
    }
    if (checking == checkingModels_) return;
    checkingModels_ = std::move(checking);
    emit modelsCheckingChanged();
}

void StemJobs::recheckModels() {
    noteModelsToCheck();
    if (isRecheckingModels_) {
        recheckAgain_ = true;
        return;
    }
    isRecheckingModels_ = true;
    recheckAgain_ = false;
    QPointer<StemJobs> self(this);
    // The worker holds its own copy of the catalog: it may outlive this object at exit.
    const std::uint64_t writesBefore = availabilityWrites_;
    runOnWorker([self, writesBefore, catalog = modelStore_->source().catalog] {
        std::map<DemucsStemSeparationModel, ModelFolderVerdict> verdicts;
        for (const DemucsStemSeparationModel model : allDemucsStemSeparationModels()) {
            try {
                verdicts[model] = judgeModelFolder(model, modelInstallDirectory(model), catalog);
            } catch (const StemPlatformError&) {
                verdicts[model] = ModelFolderVerdict{};  // no data folder: nothing to offer
            }
        }
        runOnMainThread([self, writesBefore, verdicts] {
            if (self) self->modelsJudged(verdicts, writesBefore);
        });
    });
}

void StemJobs::modelsJudged(const std::map<DemucsStemSeparationModel, ModelFolderVerdict>& verdicts,
                            std::uint64_t availabilityWritesBefore) {
    isRecheckingModels_ = false;
    if (availabilityWrites_ != availabilityWritesBefore) {
        // A download or refresh changed the set while the look ran: its answer may be older.
        recheckModels();
        return;
    }
    modelVerdicts_ = verdicts;
    const bool wasChecking = !checkingModels_.empty();
    checkingModels_.clear();
    std::set<DemucsStemSeparationModel> available = engine_.availableStemSeparationModels();
    for (const auto& [model, verdict] : verdicts) {
        // A model being downloaded is the download's to announce.
        if (modelStore_->isDownloading(model)) continue;
        if (verdict.state == ModelFolderVerdict::State::usable) {
            available.insert(model);
        } else {
            available.erase(model);
        }
    }
    if (available != engine_.availableStemSeparationModels()) engine_.setAvailableStemSeparationModels(available);
    emit modelsRechecked();
    if (wasChecking) emit modelsCheckingChanged();
    if (recheckAgain_) recheckModels();
}

std::optional<ModelFolderVerdict> StemJobs::modelVerdict(DemucsStemSeparationModel model) const {
    const auto found = modelVerdicts_.find(model);
    if (found == modelVerdicts_.end()) return std::nullopt;
    return found->second;
}

SongAudioShape StemJobs::loadedSongShape() const {
    const FilePlayer& player = engine_.filePlayer();
    if (player.audioBuffer && player.audioFileURL == engine_.audioFileURL()) {
        const AudioFormat& format = player.audioBuffer->format();
        return SongAudioShape{player.audioBuffer->frameLength(), format.sampleRate, format.channelCount};
    }
    // Not decoded by the player (never the case after a load): its length as a stereo 44.1 kHz song.
    return SongAudioShape{checkedIntegerOr<std::int64_t>(std::ceil(engine_.duration() * 44100.0), 0), 44100.0, 2};
}

RecordingIdentity StemJobs::loadedRecording() const {
    const std::uint64_t revision = engine_.loadedTrackRevision();
    if (loadedRecordingRevision_ != revision) {
        const FilePlayer& player = engine_.filePlayer();
        const auto& url = engine_.audioFileURL();
        loadedRecording_ = url ? identifyRecording(*url, player.audioFileURL == url ? player.audioBuffer.get() : nullptr)
                               : RecordingIdentity{};
        loadedRecordingRevision_ = revision;
    }
    return loadedRecording_;
}

bool StemJobs::fitsLoadedRecording(const SongStemReference& reference) const {
    const std::optional<double> fileLength = engine_.loadedFileDuration();
    return !fileLength || reference.fitsRecording(*fileLength, loadedRecording());
}

bool StemJobs::isSameTrack(const std::filesystem::path& standardizedPath, std::uint64_t revision) const {
    if (engine_.loadedTrackRevision() != revision) return false;
    const auto& url = engine_.audioFileURL();
    return url.has_value() && standardized(*url) == standardizedPath;
}

void StemJobs::splitStems(DemucsStemSeparationModel model, SplitCompletion completion) {
    const auto fail = [this, &completion](std::exception_ptr error) {
        QTimer::singleShot(0, this, [completion, error] { completion(AsyncResult<SongStemReference>::failure(error)); });
    };
    if (!engine_.audioFileURL()) {
        fail(std::make_exception_ptr(StemSeparationError::noTrackLoaded()));
        return;
    }
    if (isSplitting_) {
        // Two splits would race for the player and the status fields; the second one waits for nothing.
        fail(std::make_exception_ptr(StemSeparationError::invalidConfiguration("A stem split is already running.")));
        return;
    }
    try {
        // Refused before anything starts: a split that cannot finish would run for minutes and
        // then fail, or take the machine's memory with it.
        const DemucsModelDescriptor& descriptor = DemucsModelRegistry::descriptor(std::string(rawValue(model)));
        checkSplitFits(estimateSplitNeeds(loadedSongShape(), descriptor), resources_, stemsRootDirectory());
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    isSplitting_ = true;
    cancelRequested_ = false;
    installingModel_ = model;
    // From the click on the mixer shows this run: the last run's error goes, and the model's
    // files are looked at and read while "Listening…" shows.
    engine_.setStemSeparationError(std::nullopt);
    engine_.setStemSeparationStatus(QStringLiteral("Listening") + ellipsis);
    engine_.setStemSeparationProgress(std::nullopt);
    emit splittingChanged(true);

    SplitRequest request;
    request.model = model;
    request.fileURL = *engine_.audioFileURL();
    request.standardizedURL = standardized(request.fileURL);
    request.revision = engine_.loadedTrackRevision();
    request.wasPlaying = engine_.isPlaying();
    request.savedPosition = engine_.currentPosition();
    // The separator reads the file as it is now: when it is no longer the recording that was
    // loaded, the split is of that other recording and is stamped so.
    request.recording = loadedRecording();
    const RecordingIdentity onDisk = fileStamp(request.fileURL);
    if (!onDisk.agreesWith(request.recording)) {
        request.recording = onDisk;
        request.fileChangedSinceLoad = true;
    }

    QPointer<StemJobs> self(this);
    modelStore_->ensureModelInstalled(model, [self, request, completion](const AsyncResult<QString>& installed) {
        if (!self) return;
        self->installingModel_.reset();
        const bool runsOn = !self->cancelRequested_ && installed.ok();
        if (!runsOn && self->isSameTrack(request.standardizedURL, request.revision)) {
            // The "Listening…" of the click: no separation follows it.
            self->engine_.setStemSeparationStatus(std::nullopt);
            self->engine_.setStemSeparationProgress(std::nullopt);
        }
        if (self->cancelRequested_) {
            self->finishSplit(completion, AsyncResult<SongStemReference>::failure(
                                              std::make_exception_ptr(DemucsError::cancelled())));
            return;
        }
        if (!installed.ok()) {
            self->finishSplit(completion, AsyncResult<SongStemReference>::failure(installed.error()));
            return;
        }
        std::filesystem::path outputDirectory;
        try {
            outputDirectory = makeStemOutputDirectory(request.fileURL);
        } catch (...) {
            self->engine_.setStemSeparationStatus(std::nullopt);
            self->finishSplit(completion, AsyncResult<SongStemReference>::failure(std::current_exception()));
            return;
        }
        self->runningOutputDirectory_ = outputDirectory;
        self->startSeparation(
            request.fileURL, request.model, toFilesystemPath(installed.get()), outputDirectory, true,
            [self, request, completion, outputDirectory](const AsyncResult<StemSeparationResult>& separated,
                                                         PlaybackStems playback) {
                if (!self) {
                    releaseOnWorker(std::move(playback));
                    return;
                }
                if (!separated.ok()) {
                    self->finishSplit(completion, AsyncResult<SongStemReference>::failure(separated.error()));
                    return;
                }
                auto handover = std::make_shared<StemHandover>();
                handover->request = request;
                handover->completion = completion;
                handover->result = separated.get();
                handover->result.recording = request.recording;
                handover->outputDirectory = outputDirectory;
                handover->readError = playback.error;
                for (auto& stem : playback.decoded) handover->pending.push_back(std::move(stem));
                self->isStagingStems_ = true;
                handover->stagingTicket = self->takeStaging();
                self->stageNextStem(handover);
            });
    });
}

void StemJobs::stageNextStem(const std::shared_ptr<StemHandover>& handover) {
    FilePlayer& player = engine_.filePlayer();
    const bool ownsStaging = stagingOwner_ == handover->stagingTicket;
    const auto dropPending = [&] {
        if (stagingOwner_ == handover->stagingTicket) {
            player.discardStagedStems();
            stagingOwner_ = 0;
        }
        releaseOnWorker(std::move(handover->pending));
        handover->pending.clear();
    };
    if (cancelRequested_) {
        // The stems are complete, but no reference names them yet: nothing is kept.
        dropPending();
        discardCancelledStemFolder(handover->outputDirectory);
        engine_.setStemSeparationError(std::nullopt);
        engine_.setStemSeparationStatus(std::nullopt);
        engine_.setStemSeparationProgress(std::nullopt);
        engine_.setIsSeparatingStems(false);
        finishSplit(handover->completion,
                    AsyncResult<SongStemReference>::failure(std::make_exception_ptr(DemucsError::cancelled())));
        return;
    }
    // The file at the path may have been replaced after it was loaded: then the split is of a
    // recording of another length than the one that plays, and is not played over it either.
    const bool fitsLoadedFile = !handover->request.fileChangedSinceLoad &&
                                fitsLoadedRecording(SongStemReference::fromSeparationResult(handover->result));
    if (!isSameTrack(handover->request.standardizedURL, handover->request.revision) || !fitsLoadedFile) {
        // Recorded for the song it was made from (the caller does that), never played here.
        dropPending();
        publishSeparationResult(handover->result);
        engine_.setStemSeparationStatus(std::nullopt);
        engine_.setStemSeparationProgress(std::nullopt);
        finishSplit(handover->completion, AsyncResult<SongStemReference>::failure(
                                              std::make_exception_ptr(StemSeparationError::trackChanged())));
        return;
    }
    if (!ownsStaging && !handover->pending.empty()) {
        // Another stem load took the player's staging area: load these the plain way at the end.
        dropPending();
    }
    if (!handover->pending.empty() && !handover->readError) {
        // One stem per turn of the event loop: building a chain's render units is the costly
        // part of a graph change.
        try {
            player.stageStem(std::move(handover->pending.front()));
            handover->pending.pop_front();
        } catch (...) {
            // Loaded the plain way at the end, which fails the same way and recovers.
            handover->readError = std::current_exception();
            dropPending();
        }
        // A timer rather than a posted call, so that input, painting and other timers are
        // served between the steps.
        QPointer<StemJobs> self(this);
        QTimer::singleShot(1, Qt::PreciseTimer, this, [self, handover] {
            if (self) self->stageNextStem(handover);
        });
        return;
    }

    publishSeparationResult(handover->result);
    const bool useStaged =
        stagingOwner_ == handover->stagingTicket && player.stagedStemCount() == handover->result.stems.size();
    stagingOwner_ = 0;  // attached now, or replaced by a plain load
    try {
        playSplitStems(handover->result, handover->request, useStaged);
    } catch (...) {
        finishSplit(handover->completion, AsyncResult<SongStemReference>::failure(std::current_exception()));
        return;
    }
    finishSplit(handover->completion,
                AsyncResult<SongStemReference>::success(SongStemReference::fromSeparationResult(handover->result)));
}

void StemJobs::publishSeparationResult(const StemSeparationResult& result) {
    engine_.setLastStemSeparationResult(result);
    engine_.setStemSeparationStatus(QStringLiteral("Stem separation complete"));
    engine_.setStemSeparationProgress(1.0);
    engine_.setIsSeparatingStems(false);
}

void StemJobs::finishSplit(const SplitCompletion& completion, const AsyncResult<SongStemReference>& result) {
    isSplitting_ = false;
    isStagingStems_ = false;
    cancelRequested_ = false;
    installingModel_.reset();
    runningOutputDirectory_.clear();
    if (completion) completion(result);
    // After the completion, so that whoever listens finds the split's result recorded.
    if (!isSplitting_) emit splittingChanged(false);
}

void StemJobs::runStemSeparation(const std::filesystem::path& input, DemucsStemSeparationModel model,
                                 const std::filesystem::path& modelDirectory,
                                 const std::filesystem::path& outputDirectory, SeparationCompletion completion) {
    startSeparation(input, model, modelDirectory, outputDirectory, false,
                    [completion](const AsyncResult<StemSeparationResult>& result, PlaybackStems) {
                        if (completion) completion(result);
                    });
}

void StemJobs::startSeparation(const std::filesystem::path& input, DemucsStemSeparationModel model,
                               const std::filesystem::path& modelDirectory,
                               const std::filesystem::path& outputDirectory, bool readBackForPlayback,
                               SeparationEnd end) {
    const bool accessGranted = startAccessingSecurityScopedResource(fromFilesystemPath(input));
    engine_.setIsSeparatingStems(true);
    engine_.setStemSeparationError(std::nullopt);
    engine_.setStemSeparationStatus(QStringLiteral("Listening") + ellipsis);
    engine_.setStemSeparationProgress(std::nullopt);

    const DemucsSeparationParameters parameters = DemucsSeparationParameters::stemSplit();
    const std::string digest = weightsSHA256(model);
    const std::string modelName(rawValue(model));

    // The stems are written as the separation makes them, into the split's staging folder.
    auto files = std::make_shared<StemFileWriter>(outputDirectory);
    QPointer<StemJobs> self(this);
    auto ended = [self, input, accessGranted, model, digest, outputDirectory, readBackForPlayback, end,
                  files](DemucsSeparationOutcome outcome) {
        if (!self) {
            releaseOnWorker(std::move(outcome));
            return;
        }
        self->separationEnded(input, accessGranted, model, digest, outputDirectory, readBackForPlayback,
                              std::move(outcome), files, end);
    };

    // cancelSplit and the destructor cancel it; the separator checks it between segments.
    auto token = std::make_shared<DemucsCancelToken>();
    runningToken_ = token;
    if (cancelRequested_) token->cancel();

    // Reading and building a full-size model takes a second or more: a worker does it, and the
    // separation starts when it is ready. Nothing of it runs on the main thread.
    QPointer<AudioEngine> engine(&engine_);
    runOnWorker([self, factory = separators_, modelName, parameters, modelDirectory, input, token, ended, files,
                 engine] {
        std::shared_ptr<DemucsSeparator> separator;
        std::exception_ptr failure;
        try {
            separator = factory(modelName, parameters, modelDirectory);
        } catch (...) {
            failure = std::current_exception();
        }
        runOnMainThread([self, separator, failure, input, token, ended, files, engine]() mutable {
            if (!self || !separator || token->isCancelled()) {
                // Gone (quitting), failed, or stopped while the model was read.
                DemucsSeparationOutcome outcome;
                outcome.error = failure ? failure : std::make_exception_ptr(DemucsError::cancelled());
                releaseOnWorker(std::move(separator));
                if (self) ended(std::move(outcome));
                return;
            }
            const double startTime = absoluteTimeSeconds();
            auto progress = [engine, startTime](const DemucsSeparationProgress& report) {
                consoleLine(QString::fromStdString(
                    stemSplitProgressLine(absoluteTimeSeconds() - startTime, report.stage, report.fraction)));
                // Reports arrive on the main thread already; applying them here keeps them in order
                // with the separation's end, which a further hop could overtake.
                if (!engine) return;
                const double fraction = static_cast<double>(report.fraction);
                engine->setStemSeparationStatus(stemSeparationStatusText(fraction));
                advanceSplitProgress(*engine, separationShare * fraction);
            };
            separator->separateFileAsync(input, token, true, progress, ended, files);
            // The last reference may be the queue's: it goes there, with the model.
            releaseOnWorker(std::move(separator));
        });
    });
}

void StemJobs::separationEnded(const std::filesystem::path& input, bool accessGranted,
                               DemucsStemSeparationModel model, const std::string& digest,
                               const std::filesystem::path& outputDirectory, bool readBackForPlayback,
                               DemucsSeparationOutcome outcome, const std::shared_ptr<StemFileWriter>& files,
                               const SeparationEnd& end) {
    const bool cancelled = (runningToken_ && runningToken_->isCancelled()) || cancelRequested_;
    if (cancelled || !outcome.succeeded()) {
        WrittenStems nothing;
        if (cancelled) {
            nothing.error = std::make_exception_ptr(DemucsError::cancelled());
        } else {
            nothing.error = outcome.error ? outcome.error : std::make_exception_ptr(std::runtime_error("Unknown error"));
        }
        releaseOnWorker(std::move(outcome));
        stemsWritten(input, accessGranted, outputDirectory, readBackForPlayback, StemSeparationResult{},
                     std::move(nothing), end);
        return;
    }

    auto separated = std::make_shared<DemucsSeparationResult>(outcome.takeResult());
    engine_.setStemSeparationStatus(QStringLiteral("Polishing") + ellipsis);
    advanceSplitProgress(engine_, 0.97);

    StemSeparationResult result;
    result.modelName = std::string(rawValue(model));
    result.modelWeightsVersion = std::string(stemModelWeightsVersion);
    if (!digest.empty()) result.modelWeightsSHA256 = digest;  // the catalog may list none
    result.sampleRate = static_cast<double>(separated->input.sampleRate);
    result.channelCount = separated->input.channels;
    result.frameCount = separated->input.frameCount();

    // The worker owns the folder now; cancelSplit and the destructor still reach it through the token.
    std::shared_ptr<DemucsCancelToken> token = runningToken_ ? runningToken_ : std::make_shared<DemucsCancelToken>();
    runningToken_ = token;
    isWritingStems_ = true;
    QPointer<StemJobs> self(this);
    runOnWorker([self, separated, files, token, outputDirectory, readBackForPlayback, input, accessGranted, end,
                 result]() mutable {
        const auto isCancelled = [&token] { return token->isCancelled(); };
        separated.reset();  // the separation's buffers are not needed any more
        auto written = std::make_shared<WrittenStems>();
        try {
            // Written and on the disk already: they only move into the split's folder.
            written->files = files->commit(isCancelled);
        } catch (...) {
            written->error = std::current_exception();
        }
        if (!written->error && readBackForPlayback) {
            try {
                for (const StemSeparatedFile& file : written->files) {
                    if (isCancelled()) break;
                    written->playback.decoded.push_back(FilePlayer::decodeStem(file));
                }
            } catch (...) {
                written->playback.decoded.clear();
                written->playback.error = std::current_exception();
            }
        }
        if (isCancelled()) {
            // Cancelled, or the jobs are gone (quitting): nothing of this run is kept, also when
            // its stems were complete, since nothing references them yet.
            discardCancelledStemFolder(outputDirectory);
            written->playback = {};
            written->error = std::make_exception_ptr(DemucsError::cancelled());
        }
        runOnMainThread([self, input, accessGranted, outputDirectory, readBackForPlayback, result, written,
                         end]() mutable {
            if (!self) {
                // Gone meanwhile (quitting): nobody will reference these stems.
                discardCancelledStemFolder(outputDirectory);
                releaseOnWorker(std::move(written));
                return;
            }
            self->stemsWritten(input, accessGranted, outputDirectory, readBackForPlayback, std::move(result),
                               std::move(*written), end);
        });
    });
}

void StemJobs::stemsWritten(const std::filesystem::path& input, bool accessGranted,
                            const std::filesystem::path& outputDirectory, bool readBackForPlayback,
                            StemSeparationResult result, WrittenStems written, const SeparationEnd& end) {
    const bool cancelled = (runningToken_ && runningToken_->isCancelled()) || cancelRequested_;
    runningToken_.reset();
    isWritingStems_ = false;
    if (accessGranted) stopAccessingSecurityScopedResource(fromFilesystemPath(input));
    const auto fail = [&](std::exception_ptr error) {
        releaseOnWorker(std::move(written.playback));
        if (end) end(AsyncResult<StemSeparationResult>::failure(error), PlaybackStems{});
    };

    if (cancelled) {
        // Asked for by the user (also when the separation or the writing had just finished):
        // nothing is kept.
        engine_.setStemSeparationError(std::nullopt);
        engine_.setStemSeparationStatus(std::nullopt);
        engine_.setStemSeparationProgress(std::nullopt);
        engine_.setIsSeparatingStems(false);
        if (written.error) {
            discardUnfinishedStemFolder(outputDirectory);
        } else {
            discardCancelledStemFolder(outputDirectory);
        }
        fail(std::make_exception_ptr(DemucsError::cancelled()));
        return;
    }
    if (written.error) {
        // A split folder without all its stems is never kept.
        discardUnfinishedStemFolder(outputDirectory);
        engine_.setStemSeparationError(describe(written.error));
        engine_.setStemSeparationStatus(std::nullopt);
        engine_.setStemSeparationProgress(std::nullopt);
        engine_.setIsSeparatingStems(false);
        fail(written.error);
        return;
    }

    result.stems = std::move(written.files);
    // A split publishes the result once its stems are ready to play (or the track changed), so
    // the engine never shows a finished split that is still being attached.
    if (!readBackForPlayback) publishSeparationResult(result);
    if (end) end(AsyncResult<StemSeparationResult>::success(std::move(result)), std::move(written.playback));
}

void StemJobs::playSplitStems(const StemSeparationResult& result, const SplitRequest& request, bool useStaged) {
    engine_.pause();
    const double position = clampedSavedPosition(request.savedPosition);
    engine_.setCurrentPosition(std::min(engine_.duration(), position));
    engine_.setStemSeparationStatus(QStringLiteral("Polishing") + ellipsis);
    advanceSplitProgress(engine_, 0.99);
    if (engine_.engine().isRunning()) engine_.engine().stop();

    try {
        FilePlayer& player = engine_.filePlayer();
        if (useStaged) {
            player.attachStagedStems();
        } else {
            // Reading or staging them failed: load them here, which fails the same way and
            // leaves the player as a failed load does (or succeeds if the cause has passed).
            player.discardStagedStems();
            player.loadStems(result.stems);
        }
        engine_.restartEngine();
    } catch (...) {
        recoverFromStemLoadFailure(engine_, QStringLiteral("Failed to restart engine after stem load failure: "));
        if (request.wasPlaying) {
            engine_.setCurrentPosition(std::min(engine_.duration(), position));
            engine_.resume(false);
        }
        throw;
    }

    std::vector<StemMixerChannel> channels;
    channels.reserve(result.stems.size());
    for (const StemSeparatedFile& stem : result.stems) {
        const QString name = QString::fromStdString(stem.name);
        channels.push_back(StemMixerChannel{name, name, 1.0f, false, false});
    }
    engine_.setStemMixerChannels(std::move(channels));
    engine_.setDuration(engine_.filePlayer().duration);
    engine_.setCurrentPosition(std::min(engine_.duration(), position));
    engine_.setStemSeparationStatus(std::nullopt);
    engine_.setStemSeparationProgress(1.0);
    if (request.wasPlaying) engine_.resume(false);
}

namespace {

// The saved split's stems as files, after checking that there are some, that each is there and
// that they were made from the loaded recording (`fitsLoadedFile`). A stored path that leads
// outside the stems folder names no file: it counts as missing.
StemSeparationResult checkedSavedStems(const SongStemReference& reference, bool fitsLoadedFile) {
    if (reference.stems.empty()) throw StemSeparationError::savedReferenceHasNoStems();
    StemSeparationResult saved = reference.toSeparationResult();
    for (std::size_t i = 0; i < saved.stems.size(); ++i) {
        if (!isReadableFile(saved.stems[i].fileURL)) {
            const QString stored = reference.stems[i].relativePath;
            const QString lastComponent = saved.stems[i].fileURL.empty()
                                              ? stored.section('/', -1)
                                              : fromFilesystemPath(saved.stems[i].fileURL.filename());
            throw StemSeparationError::savedStemFileMissing(lastComponent.toStdString());
        }
    }
    // Stems of another recording (the song's file was replaced) would play over the file, set
    // the song's length to theirs and run past its end.
    if (!fitsLoadedFile) throw StemSeparationError::savedStemsDoNotMatchFile();
    return saved;
}

}  // namespace

void StemJobs::loadSavedStems(const SongStemReference& reference) {
    const StemSeparationResult saved = checkedSavedStems(reference, fitsLoadedRecording(reference));
    stagingOwner_ = 0;  // the plain load below drops whatever another load staged
    applySavedStems(reference, saved, false);
}

void StemJobs::applySavedStems(const SongStemReference& reference, const StemSeparationResult& saved,
                               bool useStaged) {
    const bool wasPlaying = engine_.isPlaying();
    const double position = clampedSavedPosition(engine_.currentPosition());
    engine_.pause();
    if (engine_.engine().isRunning()) engine_.engine().stop();

    try {
        if (useStaged) {
            engine_.filePlayer().attachStagedStems();
        } else {
            engine_.filePlayer().loadStems(saved.stems);
        }
        for (const StemFile& stem : reference.stems) {
            for (const auto& playback : engine_.filePlayer().stemPlaybacks) {
                if (playback->name == stem.name) {
                    playback->playerNode->setVolume(clampStemVolume(stem.volume));
                    break;
                }
            }
        }
        engine_.restartEngine();
    } catch (...) {
        recoverFromStemLoadFailure(engine_, QStringLiteral("Failed to restart engine after saved stem load failure: "));
        if (useStaged && wasPlaying) {
            // Loaded in the background while the song played: it plays on.
            engine_.setCurrentPosition(std::min(engine_.duration(), position));
            engine_.resume(false);
        }
        throw;
    }

    engine_.setLastStemSeparationResult(saved);
    std::vector<StemMixerChannel> channels;
    channels.reserve(reference.stems.size());
    for (const StemFile& stem : reference.stems) {
        channels.push_back(StemMixerChannel{stem.name, stem.name, clampStemVolume(stem.volume), false, false});
    }
    engine_.setStemMixerChannels(std::move(channels));
    engine_.setDuration(engine_.filePlayer().duration);
    engine_.setCurrentPosition(std::min(engine_.duration(), position));
    engine_.setStemSeparationError(std::nullopt);
    engine_.setStemSeparationStatus(std::nullopt);
    engine_.setStemSeparationProgress(1.0);
    if (wasPlaying) engine_.resume(false);
}

void StemJobs::loadSavedStemsAsync(const SongStemReference& reference, SavedStemsCompletion completion) {
    auto load = std::make_shared<SavedStemsLoad>();
    load->reference = reference;
    load->completion = std::move(completion);
    try {
        if (!engine_.audioFileURL()) throw StemSeparationError::noTrackLoaded();
        load->saved = checkedSavedStems(reference, fitsLoadedRecording(reference));
    } catch (...) {
        QTimer::singleShot(0, this, [load, error = std::current_exception()] {
            if (load->completion) load->completion(error);
        });
        return;
    }
    load->standardizedURL = standardized(*engine_.audioFileURL());
    load->revision = engine_.loadedTrackRevision();

    QPointer<StemJobs> self(this);
    runOnWorker([self, load] {
        // The main thread does not look at `load` until it is posted back.
        try {
            for (const StemSeparatedFile& stem : load->saved.stems) load->pending.push_back(FilePlayer::decodeStem(stem));
        } catch (...) {
            load->pending.clear();
            load->readError = std::current_exception();
        }
        runOnMainThread([self, load] {
            if (!self) {
                releaseOnWorker(std::move(load->pending));
                return;
            }
            self->savedStemsDecoded(load);
        });
    });
}

void StemJobs::savedStemsDecoded(const std::shared_ptr<SavedStemsLoad>& load) {
    if (!isSameTrack(load->standardizedURL, load->revision)) {
        finishSavedStems(load, std::make_exception_ptr(StemSeparationError::trackChanged()));
        return;
    }
    if (load->readError) {
        // As a plain load would report it, but the song never stopped for it.
        engine_.setStemSeparationError(describe(load->readError));
        engine_.setStemSeparationStatus(std::nullopt);
        engine_.setStemSeparationProgress(std::nullopt);
        finishSavedStems(load, load->readError);
        return;
    }
    load->stagingTicket = takeStaging();
    stageNextSavedStem(load);
}

void StemJobs::stageNextSavedStem(const std::shared_ptr<SavedStemsLoad>& load) {
    if (!isSameTrack(load->standardizedURL, load->revision) || stagingOwner_ != load->stagingTicket) {
        finishSavedStems(load, std::make_exception_ptr(StemSeparationError::trackChanged()));
        return;
    }
    if (!load->pending.empty()) {
        // One stem per turn of the event loop, as for a split.
        try {
            engine_.filePlayer().stageStem(std::move(load->pending.front()));
            load->pending.pop_front();
        } catch (...) {
            engine_.setStemSeparationError(describe(std::current_exception()));
            finishSavedStems(load, std::current_exception());
            return;
        }
        QPointer<StemJobs> self(this);
        QTimer::singleShot(1, Qt::PreciseTimer, this, [self, load] {
            if (self) self->stageNextSavedStem(load);
        });
        return;
    }
    stagingOwner_ = 0;  // attached now
    try {
        applySavedStems(load->reference, load->saved, true);
    } catch (...) {
        finishSavedStems(load, std::current_exception());
        return;
    }
    finishSavedStems(load, nullptr);
}

void StemJobs::finishSavedStems(const std::shared_ptr<SavedStemsLoad>& load, std::exception_ptr error) {
    if (load->stagingTicket != 0 && stagingOwner_ == load->stagingTicket) {
        engine_.filePlayer().discardStagedStems();
        stagingOwner_ = 0;
    }
    releaseOnWorker(std::move(load->pending));
    load->pending.clear();
    if (load->completion) load->completion(error);
}

}  // namespace ostinel
