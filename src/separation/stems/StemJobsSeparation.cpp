// A separation run: the separator made on a pool worker, its progress on the engine, the stem
// writer (the sink the stems are written to as they are made), moving the finished stems into the
// split's folder and reading them back for playback, and the cancel points along the way.

#include "separation/stems/StemJobsInternal.h"

#include "library/SplitDescription.h"
#include "library/StemPaths.h"
#include "platform/Bookmark.h"
#include "platform/Console.h"
#include "separation/common/DemucsError.h"
#include "separation/runtime/SeparationClock.h"
#include "separation/stems/StemFiles.h"
#include "separation/stems/StemSplitStatus.h"

#include <QPointer>

#include <stdexcept>

namespace ostinel {

using namespace stemjobs;

void StemJobs::runStemSeparation(const std::filesystem::path& input, DemucsStemSeparationModel model,
                                 const std::filesystem::path& modelDirectory,
                                 const std::filesystem::path& outputDirectory, SeparationCompletion completion) {
    startSeparation(input, model, modelDirectory, outputDirectory, false, RecordingIdentity{},
                    [this, completion](const AsyncResult<StemSeparationResult>& result, PlaybackStems) {
                        clearSplitProgress();
                        if (completion) completion(result);
                    });
}

void StemJobs::advanceSplitProgress(double fraction) {
    const double kept = splitProgress_ && *splitProgress_ > fraction ? *splitProgress_ : fraction;
    splitProgress_ = kept;
    engine_.setStemSeparationProgress(kept);
    emit splitProgressChanged();
}

void StemJobs::clearSplitProgress() {
    if (!splitProgress_) return;
    splitProgress_.reset();
    emit splitProgressChanged();
}

void StemJobs::startSeparation(const std::filesystem::path& input, DemucsStemSeparationModel model,
                               const std::filesystem::path& modelDirectory,
                               const std::filesystem::path& outputDirectory, bool readBackForPlayback,
                               const RecordingIdentity& recording, SeparationEnd end) {
    const bool accessGranted = startAccessingSecurityScopedResource(fromFilesystemPath(input));
    engine_.setIsSeparatingStems(true);
    engine_.setStemSeparationError(std::nullopt);
    engine_.setStemSeparationStatus(QStringLiteral("Listening") + ellipsis);
    engine_.setStemSeparationProgress(std::nullopt);
    clearSplitProgress();

    const DemucsSeparationParameters parameters = DemucsSeparationParameters::stemSplit();
    const std::string digest = weightsSHA256(model);
    const std::string modelName(rawValue(model));

    // The stems are written as the separation makes them, into the split's staging folder.
    auto files = std::make_shared<StemFileWriter>(outputDirectory);
    QPointer<StemJobs> self(this);
    auto ended = [self, input, accessGranted, model, digest, outputDirectory, readBackForPlayback, recording, end,
                  files](DemucsSeparationOutcome outcome) {
        if (!self) {
            releaseOnWorker(std::move(outcome));
            return;
        }
        self->separationEnded(input, accessGranted, model, digest, outputDirectory, readBackForPlayback, recording,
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
            auto progress = [self, engine, startTime](const DemucsSeparationProgress& report) {
                consoleLine(QString::fromStdString(
                    stemSplitProgressLine(absoluteTimeSeconds() - startTime, report.stage, report.fraction)));
                // Reports arrive on the main thread already; applying them here keeps them in order
                // with the separation's end, which a further hop could overtake.
                if (!engine || !self) return;
                const double fraction = static_cast<double>(report.fraction);
                engine->setStemSeparationStatus(stemSeparationStatusText(fraction));
                self->advanceSplitProgress(separationShare * fraction);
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
                               const RecordingIdentity& recording, DemucsSeparationOutcome outcome,
                               const std::shared_ptr<StemFileWriter>& files, const SeparationEnd& end) {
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
    advanceSplitProgress(0.97);

    StemSeparationResult result;
    result.modelName = std::string(rawValue(model));
    result.modelWeightsVersion = std::string(stemModelWeightsVersion);
    if (!digest.empty()) result.modelWeightsSHA256 = digest;  // the catalog may list none
    result.sampleRate = static_cast<double>(separated->input.sampleRate);
    result.channelCount = separated->input.channels;
    result.frameCount = separated->input.frameCount();
    // What the folder says of itself, written into it before it appears: a folder that no song
    // names later (a restored library) is known by it as this recording's split.
    StemSeparationResult described = result;
    described.recording = recording;
    const auto describe = [described](const std::vector<StemSeparatedFile>& files) mutable {
        described.stems = files;
        return encodeSplitDescription(SongStemReference::fromSeparationResult(described));
    };

    // The worker owns the folder now; cancelSplit and the destructor still reach it through the token.
    std::shared_ptr<DemucsCancelToken> token = runningToken_ ? runningToken_ : std::make_shared<DemucsCancelToken>();
    runningToken_ = token;
    isWritingStems_ = true;
    QPointer<StemJobs> self(this);
    runOnWorker([self, separated, files, token, outputDirectory, readBackForPlayback, input, accessGranted, end,
                 result, describe]() mutable {
        const auto isCancelled = [&token] { return token->isCancelled(); };
        separated.reset();  // the separation's buffers are not needed any more
        auto written = std::make_shared<WrittenStems>();
        try {
            // Written and on the disk already: they only move into the split's folder.
            written->files = files->commit(isCancelled, describe);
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

}  // namespace ostinel
