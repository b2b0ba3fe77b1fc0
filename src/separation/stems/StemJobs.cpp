#include "separation/stems/StemJobs.h"

#include "library/StemPaths.h"
#include "platform/Bookmark.h"
#include "platform/Console.h"
#include "separation/common/DemucsError.h"
#include "separation/common/StemSeparationError.h"
#include "separation/network/CheckpointLoader.h"
#include "separation/runtime/SeparationClock.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/StemFiles.h"
#include "separation/stems/StemSplitStatus.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>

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

}  // namespace

// The engine's download fields, as the model store writes them.
class StemJobs::EngineModelFields : public StemModelFields {
public:
    explicit EngineModelFields(AudioEngine& engine) : engine_(engine) {}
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
};

// What a split captures when it is asked for; read again only to detect a changed track.
struct StemJobs::SplitRequest {
    DemucsStemSeparationModel model{};
    std::filesystem::path fileURL;
    std::filesystem::path standardizedURL;
    std::uint64_t revision = 0;
    bool wasPlaying = false;
    double savedPosition = 0.0;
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
      modelFields_(std::make_unique<EngineModelFields>(engine)),
      modelStore_(std::make_unique<ModelStore>(*modelFields_, std::move(source))) {
    removeInterruptedStemWrites();
}

StemJobs::~StemJobs() {
    // Quitting during a split: stop the worker at its next check instead of waiting for the end.
    if (runningToken_) runningToken_->cancel();
    if (!runningOutputDirectory_.empty()) discardUnfinishedStemFolder(runningOutputDirectory_);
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
    isSplitting_ = true;
    cancelRequested_ = false;
    installingModel_ = model;

    SplitRequest request;
    request.model = model;
    request.fileURL = *engine_.audioFileURL();
    request.standardizedURL = standardized(request.fileURL);
    request.revision = engine_.loadedTrackRevision();
    request.wasPlaying = engine_.isPlaying();
    request.savedPosition = engine_.currentPosition();

    QPointer<StemJobs> self(this);
    modelStore_->ensureModelInstalled(model, [self, request, completion](const AsyncResult<QString>& installed) {
        if (!self) return;
        self->installingModel_.reset();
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
            self->finishSplit(completion, AsyncResult<SongStemReference>::failure(std::current_exception()));
            return;
        }
        self->runningOutputDirectory_ = outputDirectory;
        self->runStemSeparation(
            request.fileURL, request.model, toFilesystemPath(installed.get()), outputDirectory,
            [self, request, completion](const AsyncResult<StemSeparationResult>& separated) {
                if (!self) return;
                if (!separated.ok()) {
                    self->finishSplit(completion, AsyncResult<SongStemReference>::failure(separated.error()));
                    return;
                }
                if (!self->isSameTrack(request.standardizedURL, request.revision)) {
                    self->engine_.setStemSeparationStatus(std::nullopt);
                    self->engine_.setStemSeparationProgress(std::nullopt);
                    self->finishSplit(completion, AsyncResult<SongStemReference>::failure(
                                                      std::make_exception_ptr(StemSeparationError::trackChanged())));
                    return;
                }
                try {
                    self->playSplitStems(separated.get(), request);
                } catch (...) {
                    self->finishSplit(completion, AsyncResult<SongStemReference>::failure(std::current_exception()));
                    return;
                }
                self->finishSplit(completion, AsyncResult<SongStemReference>::success(
                                                  SongStemReference::fromSeparationResult(separated.get())));
            });
    });
}

void StemJobs::finishSplit(const SplitCompletion& completion, const AsyncResult<SongStemReference>& result) {
    isSplitting_ = false;
    cancelRequested_ = false;
    installingModel_.reset();
    runningOutputDirectory_.clear();
    if (completion) completion(result);
}

void StemJobs::runStemSeparation(const std::filesystem::path& input, DemucsStemSeparationModel model,
                                 const std::filesystem::path& modelDirectory,
                                 const std::filesystem::path& outputDirectory, SeparationCompletion completion) {
    const bool accessGranted = startAccessingSecurityScopedResource(fromFilesystemPath(input));
    engine_.setIsSeparatingStems(true);
    engine_.setStemSeparationError(std::nullopt);
    engine_.setStemSeparationStatus(QStringLiteral("Listening") + ellipsis);
    engine_.setStemSeparationProgress(std::nullopt);

    const DemucsSeparationParameters parameters = DemucsSeparationParameters::stemSplit();
    const std::string digest = weightsSHA256(model);
    const std::string modelName(rawValue(model));

    QPointer<StemJobs> self(this);
    auto ended = [self, input, accessGranted, model, digest, outputDirectory,
                  completion](DemucsSeparationOutcome outcome) {
        if (!self) return;
        self->separationEnded(input, accessGranted, model, digest, outputDirectory, std::move(outcome), completion);
    };

    std::shared_ptr<DemucsSeparator> separator;
    try {
        separator = separators_(modelName, parameters, modelDirectory);
    } catch (...) {
        DemucsSeparationOutcome failed;
        failed.error = std::current_exception();
        QTimer::singleShot(0, this, [ended, failed]() mutable { ended(std::move(failed)); });
        return;
    }

    // cancelSplit and the destructor cancel it; the separator checks it between segments.
    auto token = std::make_shared<DemucsCancelToken>();
    runningToken_ = token;
    if (cancelRequested_) token->cancel();
    const double startTime = absoluteTimeSeconds();
    QPointer<AudioEngine> engine(&engine_);
    auto progress = [engine, startTime](const DemucsSeparationProgress& report) {
        consoleLine(QString::fromStdString(
            stemSplitProgressLine(absoluteTimeSeconds() - startTime, report.stage, report.fraction)));
        // Reports arrive on the main thread already; applying them here keeps them in order
        // with the separation's end, which a further hop could overtake.
        if (!engine) return;
        const double fraction = static_cast<double>(report.fraction);
        engine->setStemSeparationStatus(stemSeparationStatusText(fraction));
        engine->setStemSeparationProgress(fraction);
    };
    separator->separateFileAsync(input, token, true, progress, ended);
}

void StemJobs::separationEnded(const std::filesystem::path& input, bool accessGranted,
                               DemucsStemSeparationModel model, const std::string& digest,
                               const std::filesystem::path& outputDirectory, DemucsSeparationOutcome outcome,
                               const SeparationCompletion& completion) {
    const auto endAccess = [&] {
        if (accessGranted) stopAccessingSecurityScopedResource(fromFilesystemPath(input));
    };
    const bool cancelled = (runningToken_ && runningToken_->isCancelled()) || cancelRequested_;
    runningToken_.reset();
    if (cancelled) {
        // Asked for by the user (also when the separation had just finished): nothing is written.
        engine_.setStemSeparationError(std::nullopt);
        engine_.setStemSeparationStatus(std::nullopt);
        engine_.setStemSeparationProgress(std::nullopt);
        engine_.setIsSeparatingStems(false);
        discardUnfinishedStemFolder(outputDirectory);
        endAccess();
        if (completion) {
            completion(AsyncResult<StemSeparationResult>::failure(std::make_exception_ptr(DemucsError::cancelled())));
        }
        return;
    }
    try {
        DemucsSeparationResult separated = outcome.takeResult();
        engine_.setStemSeparationStatus(QStringLiteral("Polishing") + ellipsis);
        engine_.setStemSeparationProgress(0.97);

        StemSeparationResult result;
        result.stems = writeStemFiles(separated.stems, outputDirectory);
        result.modelName = std::string(rawValue(model));
        result.modelWeightsVersion = std::string(stemModelWeightsVersion);
        result.modelWeightsSHA256 = digest;
        result.sampleRate = static_cast<double>(separated.input.sampleRate);
        result.channelCount = separated.input.channels;
        result.frameCount = separated.input.frameCount();

        engine_.setLastStemSeparationResult(result);
        engine_.setStemSeparationStatus(QStringLiteral("Stem separation complete"));
        engine_.setStemSeparationProgress(1.0);
        engine_.setIsSeparatingStems(false);
        endAccess();
        if (completion) completion(AsyncResult<StemSeparationResult>::success(std::move(result)));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // A split folder without all its stems is never kept.
        discardUnfinishedStemFolder(outputDirectory);
        engine_.setStemSeparationError(describe(error));
        engine_.setStemSeparationStatus(std::nullopt);
        engine_.setStemSeparationProgress(std::nullopt);
        engine_.setIsSeparatingStems(false);
        endAccess();
        if (completion) completion(AsyncResult<StemSeparationResult>::failure(error));
    }
}

void StemJobs::playSplitStems(const StemSeparationResult& result, const SplitRequest& request) {
    engine_.pause();
    const double position = clampedSavedPosition(request.savedPosition);
    engine_.setCurrentPosition(std::min(engine_.duration(), position));
    engine_.setStemSeparationStatus(QStringLiteral("Polishing") + ellipsis);
    engine_.setStemSeparationProgress(0.99);
    if (engine_.engine().isRunning()) engine_.engine().stop();

    try {
        engine_.filePlayer().loadStems(result.stems);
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

void StemJobs::loadSavedStems(const SongStemReference& reference) {
    if (reference.stems.empty()) throw StemSeparationError::savedReferenceHasNoStems();

    // A stored path that leads outside the stems folder names no file: it counts as missing.
    const StemSeparationResult saved = reference.toSeparationResult();
    for (std::size_t i = 0; i < saved.stems.size(); ++i) {
        if (!isReadableFile(saved.stems[i].fileURL)) {
            const QString stored = reference.stems[i].relativePath;
            const QString lastComponent = saved.stems[i].fileURL.empty()
                                              ? stored.section('/', -1)
                                              : fromFilesystemPath(saved.stems[i].fileURL.filename());
            throw StemSeparationError::savedStemFileMissing(lastComponent.toStdString());
        }
    }

    const bool wasPlaying = engine_.isPlaying();
    const double position = clampedSavedPosition(engine_.currentPosition());
    engine_.pause();
    if (engine_.engine().isRunning()) engine_.engine().stop();

    try {
        engine_.filePlayer().loadStems(saved.stems);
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

}  // namespace ostinel
