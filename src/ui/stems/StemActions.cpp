#include "ui/stems/StemActions.h"

#include "library/StemPaths.h"
#include "platform/Console.h"
#include "platform/audio/AudioFileError.h"
#include "separation/common/DemucsError.h"
#include "separation/common/StemSeparationError.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/ModelLookup.h"
#include "separation/stems/ModelStore.h"
#include "ui/common/DialogService.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QTimer>
#include <QEvent>
#include <QWidget>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace ostinel::ui {

namespace {

QString qstr(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const Song* findSong(const Library& library, const std::optional<QUuid>& id) {
    if (!id) return nullptr;
    for (const Song& song : library.songs()) {
        if (song.id == *id) return &song;
    }
    return nullptr;
}

// A split the user stopped, whether it had started or was still waiting.
StemViewNotice cancelledNotice() { return StemViewNotice{QStringLiteral("Stem split cancelled."), false}; }

// The song's saved split of `model` when it was made from the loaded recording (without a file,
// its saved split as it is). A split of the recording the song's file held before it was
// replaced, by a file of another length or another take of the same, is never the one to play.
std::optional<SongStemReference> savedSplitOfLoadedFile(const Song& song, DemucsStemSeparationModel model,
                                                        const StemJobs& jobs) {
    std::optional<SongStemReference> saved = song.savedStemReference(model);
    if (saved && !jobs.fitsLoadedRecording(*saved)) return std::nullopt;
    return saved;
}

// "Standard 4-stem", or the stored name of a model this build does not know.
QString savedSplitName(const SongStemReference& reference) {
    const std::optional<DemucsStemSeparationModel> model =
        demucsStemSeparationModelFromRawValue(reference.modelName.toStdString());
    return model ? stemModelTitle(*model) : reference.modelName;
}

}  // namespace

void cancelRunningSplit(StemJobs& jobs) { jobs.cancelSplit(); }

StemActions::StemActions(AppServices& services, QObject* parent) : QObject(parent), services_(services) {
    // A new load resets the engine's split fields: whatever they say next is about the split
    // that runs now, not about a finished split of another song.
    connect(&services_.engine, &AudioEngine::loadedTrackRevisionChanged, this, [this] {
        if (!engineFieldsForeign_) return;
        engineFieldsForeign_ = false;
        emit changed();
    });
    connect(&services_.library, &Library::songsChanged, this, &StemActions::changed);
    connect(&services_.stemJobs, &StemJobs::splitProgressChanged, this, &StemActions::changed);
}

void StemActions::setSongId(std::optional<QUuid> songId) {
    if (songId == songId_) return;
    songId_ = songId;
    notice_.reset();
    emit changed();
}

QString StemActions::songTitle(const std::optional<QUuid>& id) const {
    if (const Song* song = findSong(services_.library, id)) return song->title;
    const auto& url = services_.engine.audioFileURL();
    return url ? QFileInfo(fromFilesystemPath(*url)).completeBaseName() : QString();
}

void StemActions::setNotice(std::optional<StemViewNotice> notice) {
    notice_ = std::move(notice);
    emit changed();
}

void StemActions::splitStems(DemucsStemSeparationModel model) {
    // The song's saved stems are on their way: they decide what plays, and a split now would
    // take the player from under them.
    if (isLoadingSavedStems()) return;
    if (runningSplit_) {
        setNotice(StemViewNotice{QStringLiteral("A stem split is already running."), true});
        return;
    }
    notice_.reset();
    engineFieldsForeign_ = false;
    const std::optional<QUuid> songId = songId_;
    carriedVolumes_.clear();

    // A split saved for this model is played instead of a new one, when it was made from the
    // file that is loaded and all its files are there; otherwise the loaded file is split anew.
    if (const Song* song = findSong(services_.library, songId)) {
        if (const std::optional<SongStemReference> saved = savedSplitOfLoadedFile(*song, model, services_.stemJobs)) {
            const std::optional<QString> missing = saved->firstMissingStemFile();
            if (!missing) {
                switchToSavedSplit(*songId, model, *saved);
                return;
            }
            // Made again (the card said so). The saved reference stays until the new split
            // takes its place, and the new stems keep the volumes the musician set.
            consoleLine(QStringLiteral("Saved ") + qstr(displayName(model)) +
                        QStringLiteral(" stems lack a file and are split again: ") + missing->section('/', -1));
            for (const StemFile& stem : saved->stems) carriedVolumes_[stem.name] = stem.volume;
        } else if (song->savedStemReference(model)) {
            // Kept until a new split of the model takes its place: the old file may come back.
            consoleLine(QStringLiteral("Saved stems do not match the loaded file; skipped: ") + qstr(rawValue(model)));
        }
    }

    beginSplit(songId, model);
}

void StemActions::beginSplit(const std::optional<QUuid>& songId, DemucsStemSeparationModel model) {
    const StemViewContext::RunningSplit split{songId, songTitle(songId), std::nullopt};
    runningSplit_ = split;
    emit changed();
    if (discardingSplit_) {
        // A removed song's split is still stopping (a moment): this one starts when it has.
        deferredModel_ = model;
        return;
    }
    startSplit(split, model);
}

void StemActions::switchToSavedSplit(const QUuid& songId, DemucsStemSeparationModel model,
                                     const SongStemReference& saved) {
    // Read and attached in the background as selecting the song does: the stems that play now
    // go on meanwhile, and the column says the saved ones load.
    switchingSavedSplitSong_ = songId;
    emit changed();
    QPointer<StemActions> self(this);
    services_.stemJobs.loadSavedStemsAsync(saved, [self, songId, model, saved](std::exception_ptr error) {
        if (!self) return;
        if (self->switchingSavedSplitSong_ == songId) self->switchingSavedSplitSong_.reset();
        if (!error) {
            self->services_.library.setActiveStemReference(songId, saved);
            emit self->changed();
            emit self->splitFinished();
            return;
        }
        QString reason = QStringLiteral("unknown error");
        bool trackChanged = false;
        try {
            std::rethrow_exception(error);
        } catch (const StemSeparationError& thrown) {
            trackChanged = thrown.kind() == StemSeparationError::Kind::trackChanged;
            reason = QString::fromUtf8(thrown.what());
        } catch (const std::exception& thrown) {
            reason = QString::fromUtf8(thrown.what());
        } catch (...) {
        }
        if (trackChanged || self->songId_ != songId || self->runningSplit_) {
            // Another song (or another load of its stems) took over: that load decides.
            emit self->changed();
            emit self->splitFinished();
            return;
        }
        consoleLine(QStringLiteral("Failed to load saved ") + qstr(displayName(model)) + QStringLiteral(" stems: ") +
                    reason);
        // Kept in the library (its files may come back); the loaded file is split anew, with
        // the saved volumes, and the mixer says why.
        for (const StemFile& stem : saved.stems) self->carriedVolumes_[stem.name] = stem.volume;
        self->beginSplit(songId, model);
        self->notice_ = StemViewNotice{
            QStringLiteral("The saved \u201C%1\u201D split could not be loaded (%2); splitting again.")
                .arg(savedSplitName(saved), reason),
            false};
        emit self->changed();
    });
}

void StemActions::startSplit(const StemViewContext::RunningSplit& split, DemucsStemSeparationModel model) {
    QPointer<StemActions> self(this);
    services_.stemJobs.splitStems(model, [self, split, model](const AsyncResult<SongStemReference>& outcome) {
        if (self) self->splitEnded(split, model, outcome);
    });
}

void StemActions::songRemoved(const QUuid& songId) {
    if (!runningSplit_ || runningSplit_->songId != songId) return;
    runningSplit_.reset();
    if (deferredModel_) {
        deferredModel_.reset();  // never started
    } else {
        // Nothing would ever show or remove what it writes; its stem folder goes with it.
        discardingSplit_ = true;
        cancelRunningSplit(services_.stemJobs);
    }
    emit changed();
}

void StemActions::setLoadingSavedStems(std::optional<QUuid> songId) {
    if (songId == loadingSavedStemsSong_) return;
    loadingSavedStemsSong_ = songId;
    emit changed();
}

void StemActions::splitEnded(const StemViewContext::RunningSplit& split, DemucsStemSeparationModel model,
                             const AsyncResult<SongStemReference>& outcome) {
    if (discardingSplit_) {
        // The cancelled split of a removed song: nothing of it is recorded or told.
        discardingSplit_ = false;
        if (deferredModel_) {
            const DemucsStemSeparationModel next = *deferredModel_;
            deferredModel_.reset();
            if (runningSplit_ && runningSplit_->songId == songId_) {
                startSplit(*runningSplit_, next);
            } else {
                runningSplit_.reset();  // asked for a song that is no longer shown
            }
        }
        emit changed();
        emit splitFinished();
        return;
    }
    runningSplit_.reset();
    std::map<QString, float> carried;
    carried.swap(carriedVolumes_);
    if (outcome.ok()) {
        SongStemReference reference = outcome.get();
        // Made again in place of a saved split that could not play: the musician's volumes stay.
        for (StemFile& stem : reference.stems) {
            const auto kept = carried.find(stem.name);
            if (kept == carried.end()) continue;
            stem.volume = clampStemVolume(kept->second);
            if (split.songId == songId_) services_.engine.setStemVolume(stem.name, stem.volume);
        }
        if (split.songId) services_.library.setActiveStemReference(*split.songId, reference);
        emit changed();
        emit splitFinished();
        return;
    }

    const QString message = QString::fromStdString(outcome.errorMessage());
    consoleLine(QStringLiteral("Stem split failed: ") + message);
    const bool songStillShown = split.songId == songId_;
    const auto failedNotice = [&] {
        return StemViewNotice{QStringLiteral("Splitting \u201C%1\u201D failed: %2").arg(split.songTitle, message), true};
    };
    try {
        std::rethrow_exception(outcome.error());
    } catch (const StemSeparationError& error) {
        if (error.kind() == StemSeparationError::Kind::trackChanged) {
            recordForeignResult(split, model, message);
        } else {
            notice_ = StemViewNotice{message, true};
        }
    } catch (const DemucsError& error) {
        if (error.kind() == DemucsError::Kind::cancelled) {
            notice_ = cancelledNotice();
        } else if (!songStillShown) {
            notice_ = failedNotice();
        }
    } catch (const AudioFileError&) {
        // A written stem that would not load: told as the split's own failure.
        if (!songStillShown) notice_ = failedNotice();
    } catch (...) {
        // Failures the engine shows itself stay there; the rest become the view's notice.
        const AudioEngine& engine = services_.engine;
        const bool engineShowsIt = engine.stemSeparationError() == message || engine.stemModelDownloadError() == message;
        if (!engineShowsIt || !songStillShown) notice_ = StemViewNotice{message, true};
    }
    // The engine's fields now tell of a split that is not the shown song's.
    if (!songStillShown) engineFieldsForeign_ = true;
    emit changed();
    emit splitFinished();
}

// The split finished after another load: its stems stay on disk and the engine holds its result
// (set when the stems were written, just before this completion). Record them for the song they
// were made from; show them only when that song is the one shown again.
void StemActions::recordForeignResult(const StemViewContext::RunningSplit& split, DemucsStemSeparationModel model,
                                      const QString& message) {
    const std::optional<StemSeparationResult>& result = services_.engine.lastStemSeparationResult();
    const bool usable = result && result->modelName == rawValue(model) && !result->stems.empty();
    const bool songExists = findSong(services_.library, split.songId) != nullptr;
    if (!usable || !songExists) {
        notice_ = StemViewNotice{message, true};
        return;
    }
    const SongStemReference reference = SongStemReference::fromSeparationResult(*result);
    services_.library.setActiveStemReference(*split.songId, reference);
    if (split.songId == songId_ && services_.engine.audioFileURL()) {
        if (!services_.stemJobs.fitsLoadedRecording(reference)) {
            // The file was replaced on disk after it was loaded: the stems are of the new
            // recording, which plays from the song's next load on.
            notice_ = StemViewNotice{QStringLiteral("The song\u2019s file has changed since it was loaded. Its new "
                                                    "stems are saved with it and play when the song is opened again."),
                                     false};
            return;
        }
        // The same song was opened again meanwhile: play the new stems.
        try {
            services_.stemJobs.loadSavedStems(reference);
            return;
        } catch (const std::exception& error) {
            notice_ = StemViewNotice{QString::fromUtf8(error.what()), true};
            return;
        }
    }
    foreignResult_ = *result;
    foreignResultSong_ = split.songId;
    notice_ = StemViewNotice{message + QStringLiteral(" The stems were saved with \u201C%1\u201D.").arg(split.songTitle),
                             false};
}

void StemActions::reportSavedSplitFailure(const SongStemReference& reference, const QString& reason) {
    StemViewNotice notice{
        QStringLiteral("The saved \u201C%1\u201D split could not be loaded: %2").arg(savedSplitName(reference), reason),
        true};
    if (reference.firstMissingStemFile()) notice.whileFilesMissingOf = reference;
    setNotice(std::move(notice));
}

void StemActions::dropNoticeOfFilesBack() {
    if (notice_ && notice_->whileFilesMissingOf && !notice_->whileFilesMissingOf->firstMissingStemFile()) {
        notice_.reset();
    }
}

void StemActions::reportSavedSplitOfAnotherFile(const SongStemReference& reference) {
    setNotice(StemViewNotice{QStringLiteral("The saved \u201C%1\u201D split was not used: the song\u2019s file has "
                                            "changed since it was made.")
                                 .arg(savedSplitName(reference)),
                             false});
}

void StemActions::cancelSplit() {
    if (deferredModel_) {
        // Asked for while a removed song's split stopped, and not started yet.
        deferredModel_.reset();
        runningSplit_.reset();
        notice_ = cancelledNotice();
        emit changed();
        emit splitFinished();
        return;
    }
    cancelRunningSplit(services_.stemJobs);
}

void StemActions::openStemFolder(const std::optional<QString>& folder) {
    if (!folder || folder->isEmpty()) {
        const QString text = QStringLiteral("No stem output folder is available yet.");
        consoleLine(text);
        setNotice(StemViewNotice{text, true});
        return;
    }
    if (!QFileInfo(*folder).isDir() || !QDesktopServices::openUrl(QUrl::fromLocalFile(*folder))) {
        // Without a file manager the stems are still the musician's files: say where they are.
        const QString text =
            QStringLiteral("Could not open stem folder in the file manager: ") + folderForPeople(*folder);
        consoleLine(text);
        setNotice(StemViewNotice{text, true});
    }
}

void StemActions::setStemVolume(const QString& name, float volume) { services_.engine.setStemVolume(name, volume); }

std::optional<SongStemReference> StemActions::playingSplit() const {
    const AudioEngine& engine = services_.engine;
    const std::optional<StemSeparationResult>& result = engine.lastStemSeparationResult();
    if (engine.stemMixerChannels().empty() || !result || (foreignResult_ && *result == *foreignResult_)) {
        return std::nullopt;
    }
    return SongStemReference::fromSeparationResult(*result);
}

void StemActions::beginStemVolumeGesture() {
    volumeGestureSong_ = songId_;
    volumeGestureSplit_ = playingSplit();
    savedSplitsInGesture_.reset();
}

void StemActions::storeStemVolume(const QString& name, float volume) {
    const bool inGesture = volumeGestureSong_.has_value();
    const std::optional<QUuid> song = inGesture ? volumeGestureSong_ : songId_;
    const std::optional<SongStemReference> split = inGesture ? volumeGestureSplit_ : playingSplit();
    volumeGestureSong_.reset();
    volumeGestureSplit_.reset();
    savedSplitsInGesture_.reset();
    if (!song) return;
    // The split that plays, which need not be the active one: a saved split that could not be
    // loaded stays active (its drive may come back) while the next one plays.
    if (split) {
        services_.library.updateStemVolume(*song, *split, name, volume);
    } else {
        services_.library.updateStemVolume(*song, name, volume);
    }
}

void StemActions::toggleStemSolo(const QString& name) { services_.engine.toggleStemSolo(name); }

void StemActions::toggleStemMute(const QString& name) { services_.engine.toggleStemMute(name); }

StemViewContext StemActions::context() const {
    StemViewContext context;
    context.songId = songId_;
    context.runningSplit = runningSplit_;
    if (context.runningSplit) context.runningSplit->progress = services_.stemJobs.splitProgress();
    context.engineFieldsForeign = engineFieldsForeign_ || discardingSplit_;
    context.isLoadingSavedStems = isLoadingSavedStems();
    if (foreignResult_ && foreignResultSong_ != songId_) {
        context.foreignResult = foreignResult_;
        if (const Song* song = findSong(services_.library, songId_); song && song->stemReference) {
            context.loadedSongResult = song->stemReference->toSeparationResult();
        }
    }
    if (songId_ && volumeGestureSong_ == songId_ && savedSplitsInGesture_ && savedSplitsInGesture_->song == *songId_) {
        context.savedModels = savedSplitsInGesture_->models;
        context.savedSplitMissingFiles = savedSplitsInGesture_->missingFiles;
    } else if (songId_) {
        // "Saved" promises a split that plays: one with a stem file gone, or one made from
        // another recording than the loaded file, is not offered as saved.
        context.savedModels = services_.library.savedStemModels(*songId_);
        if (const Song* song = findSong(services_.library, songId_)) {
            const StemJobs& jobs = services_.stemJobs;
            std::erase_if(context.savedModels, [song, &jobs, &context](DemucsStemSeparationModel model) {
                const std::optional<SongStemReference> saved = savedSplitOfLoadedFile(*song, model, jobs);
                if (!saved) return true;
                const std::optional<QString> missing = saved->firstMissingStemFile();
                if (missing && !missing->isEmpty()) {
                    context.savedSplitMissingFiles[model == DemucsStemSeparationModel::htdemucs ? 0 : 1] = *missing;
                }
                return missing.has_value();
            });
        }
        if (volumeGestureSong_ == songId_) {
            savedSplitsInGesture_ = SavedSplitsSeen{*songId_, context.savedModels, context.savedSplitMissingFiles};
        }
    }
    const ModelDownloadSource& source = services_.stemJobs.modelStore().source();
    for (const DemucsStemSeparationModel model : allDemucsStemSeparationModels()) {
        if (services_.stemJobs.modelStore().hasVerifiedSource(model)) context.downloadableModels.insert(model);
        const std::size_t index = model == DemucsStemSeparationModel::htdemucs ? 0 : 1;
        context.downloadBytes[index] = stemModelDownloadBytes(model, source.catalog);
        context.modelFolders[index] = modelVersionDirectory() + QLatin1Char('/') + QString::fromUtf8(rawValue(model).data());
        if (services_.stemJobs.isCheckingModel(model)) context.checkingModels.insert(model);
        if (const auto verdict = services_.stemJobs.modelVerdict(model);
            verdict && verdict->state == ModelFolderVerdict::State::unusable) {
            context.modelProblems[index] = unusableModelText(model, *verdict);
        }
    }
    context.notice = notice_;
    return context;
}

namespace {
// Once the user agreed to discard the split, every later close passes (the window's own close
// path and the mixer's guard may both ask; the user answers once).
bool quitConfirmed = false;
bool questionOpen = false;
constexpr qint64 quitWaitMilliseconds = 1500;
}  // namespace

bool confirmQuitDuringSplit(QWidget* parent, StemJobs& jobs, std::function<void()> quitNow) {
    if (quitConfirmed || !jobs.isSplitting()) return true;
    if (questionOpen) return false;
    questionOpen = true;
    QPointer<StemJobs> guardedJobs(&jobs);
    auto ended = std::make_shared<QMetaObject::Connection>();
    const int ticket = DialogService::instance().confirm(
        parent,
        ConfirmRequest{QStringLiteral("A stem split is running. Quit and discard it?"),
                       QStringLiteral("The split stops, and none of its stems are kept."), QStringLiteral("Quit"),
                       QStringLiteral("Cancel"), true},
        [guardedJobs, quitNow, ended](bool confirmed) {
            QObject::disconnect(*ended);
            questionOpen = false;
            if (!confirmed) return;
            if (!guardedJobs) {
                quitConfirmed = true;
                if (quitNow) quitNow();
                return;
            }
            discardSplitThenQuit(*guardedJobs, quitNow);
        });
    // The split ended behind the question (its stems are kept): there is nothing left to
    // discard, so the question goes and the quit it held up goes ahead.
    *ended = QObject::connect(&jobs, &StemJobs::splittingChanged, &jobs, [ticket, quitNow, ended](bool splitting) {
        if (splitting) return;
        QObject::disconnect(*ended);
        DialogService::instance().withdraw(ticket);
        questionOpen = false;
        if (quitNow) QTimer::singleShot(0, [quitNow] { quitNow(); });
    });
    return false;
}

void discardSplitThenQuit(StemJobs& jobs, std::function<void()> quitNow) {
    quitConfirmed = true;
    if (!jobs.isSplitting()) {
        if (quitNow) quitNow();
        return;
    }
    // Let the cancelled split wind down on the event loop (its worker stops at its next check
    // and its completion tidies up), then quit; never wait longer than 1.5 s.
    QPointer<StemJobs> guardedJobs(&jobs);
    cancelRunningSplit(jobs);
    auto* poll = new QTimer(&jobs);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(poll, &QTimer::timeout, poll, [poll, guardedJobs, clock, quitNow] {
        if (guardedJobs && guardedJobs->isSplitting() && clock->elapsed() < quitWaitMilliseconds) return;
        poll->stop();
        poll->deleteLater();
        QTimer::singleShot(0, [quitNow] {
            if (quitNow) quitNow();
        });
    });
    poll->start(20);
}

QuitDuringSplitGuard::QuitDuringSplitGuard(StemJobs& jobs, QObject* parent) : QObject(parent), jobs_(jobs) {}

void QuitDuringSplitGuard::watch(QWidget* window) {
    if (window == window_) return;
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    if (window_) window_->installEventFilter(this);
}

bool QuitDuringSplitGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Close || watched != window_.data()) return false;
    QPointer<QWidget> window = window_;
    if (confirmQuitDuringSplit(window, jobs_, [window] {
            if (window) window->close();
        })) {
        return false;
    }
    event->ignore();
    return true;
}

}  // namespace ostinel::ui
