// Loading a song's saved stems back into playback: checking that they are there and were made from
// the loaded recording, reading them (at once, or on a pool worker) and attaching them the way a
// split's are.

#include "separation/stems/StemJobsInternal.h"

#include "library/StemPaths.h"
#include "separation/common/StemSeparationError.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace ostinel {

using namespace stemjobs;

namespace {

bool isReadableFile(const std::filesystem::path& path) {
    if (path.empty()) return false;
    const QFileInfo info(fromFilesystemPath(path));
    return info.isFile() && info.isReadable();
}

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
    // Stems read in the background while the song plays or counts in (Play pressed as soon as
    // the song was selected) come in under it: the output keeps running, a count-in is heard
    // whole once with the stems on its planned beat, and the stems take over from the song where
    // the output's queue is rewritten, crossing from it (stopping the output there left a hole
    // of tens of milliseconds). A plain load, which reads every stem here, stops the song for it
    // and plays on after.
    const bool wasPlaying = engine_.isPlaying();
    const bool goesOn = engine_.isCountingIn() || (useStaged && wasPlaying);
    if (!goesOn) engine_.pause();
    const double position = clampedSavedPosition(engine_.currentPosition());
    if (!goesOn && engine_.engine().isRunning()) engine_.engine().stop();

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
        if (!engine_.engine().isRunning()) engine_.restartEngine();
    } catch (...) {
        recoverFromStemLoadFailure(engine_, QStringLiteral("Failed to restart engine after saved stem load failure: "));
        if (goesOn) engine_.continueOnNewPlayers();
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
    if (!goesOn) engine_.setCurrentPosition(std::min(engine_.duration(), position));
    engine_.setStemSeparationError(std::nullopt);
    engine_.setStemSeparationStatus(std::nullopt);
    engine_.setStemSeparationProgress(1.0);
    if (goesOn) {
        engine_.continueOnNewPlayers();
    } else if (wasPlaying) {
        engine_.resume(false);
    }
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
