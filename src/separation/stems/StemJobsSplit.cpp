// A split's request: what refuses it before anything starts (no song, a split already running, not
// enough disk space or memory), what it captures of the loaded song, the model's install, the
// split's output folder, and how a split ends (finishSplit).

#include "separation/stems/StemJobsInternal.h"

#include "library/StemPaths.h"
#include "separation/common/DemucsError.h"
#include "separation/common/StemSeparationError.h"
#include "separation/runtime/DemucsModelRegistry.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/StemFiles.h"

#include <QPointer>
#include <QTimer>

namespace ostinel {

using namespace stemjobs;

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
            request.recording,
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

void StemJobs::finishSplit(const SplitCompletion& completion, const AsyncResult<SongStemReference>& result) {
    isSplitting_ = false;
    clearSplitProgress();
    isStagingStems_ = false;
    cancelRequested_ = false;
    installingModel_.reset();
    runningOutputDirectory_.clear();
    if (completion) completion(result);
    // After the completion, so that whoever listens finds the split's result recorded.
    if (!isSplitting_) emit splittingChanged(false);
}

}  // namespace ostinel
