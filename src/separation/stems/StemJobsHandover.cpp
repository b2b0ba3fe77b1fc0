// Attaching a split's result: its stems staged one per turn of the event loop and then switched to
// in one step, or recorded for the song they were made from when another one plays now.

#include "separation/stems/StemJobsInternal.h"

#include "separation/common/DemucsError.h"
#include "separation/common/StemSeparationError.h"
#include "separation/stems/StemFiles.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace ostinel {

using namespace stemjobs;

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
        playSplitStems(handover->result, useStaged);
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
    advanceSplitProgress(1.0);
    engine_.setIsSeparatingStems(false);
}

void StemJobs::playSplitStems(const StemSeparationResult& result, bool useStaged) {
    // What plays when the stems come in goes on with them, whatever it was at the request: a
    // song started during the split plays on from where it is heard, and a count-in under way
    // goes on whole, the stems starting on its planned beat. The output keeps running, so not a
    // click of a count-in is cut or given twice, and the stems take over from the song where
    // the output's queue is rewritten, crossing from it (stopping the output there left a hole
    // of tens of milliseconds). A song paused during the split stays paused.
    const bool wasPlaying = engine_.isPlaying();
    const double position = clampedSavedPosition(engine_.currentPosition());
    if (!wasPlaying) engine_.setCurrentPosition(std::min(engine_.duration(), position));
    engine_.setStemSeparationStatus(QStringLiteral("Polishing") + ellipsis);
    advanceSplitProgress(0.99);
    if (!wasPlaying && engine_.engine().isRunning()) engine_.engine().stop();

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
        if (!engine_.engine().isRunning()) engine_.restartEngine();
    } catch (...) {
        recoverFromStemLoadFailure(engine_, QStringLiteral("Failed to restart engine after stem load failure: "));
        if (wasPlaying) engine_.continueOnNewPlayers();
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
    if (!wasPlaying) engine_.setCurrentPosition(std::min(engine_.duration(), position));
    engine_.setStemSeparationStatus(std::nullopt);
    engine_.setStemSeparationProgress(1.0);
    if (wasPlaying) engine_.continueOnNewPlayers();
}

}  // namespace ostinel
