// Selecting, loading, importing and deleting songs.

#include "platform/Bookmark.h"
#include "library/StemPaths.h"
#include "separation/stems/OrphanStemFolders.h"
#include "platform/Console.h"
#include "platform/audio/AudioIO.h"
#include "transcription/PatternPlayer.h"
#include "transcription/TranscriptionEngine.h"
#include "ui/common/Announce.h"
#include "ui/common/DialogService.h"
#include "ui/common/TimeFormat.h"
#include "ui/player/PlayerView.h"
#include "ui/player/TransportRow.h"
#include "ui/stems/StemMixerPanel.h"
#include "ui/transcription/TranscriptionView.h"
#include "ui/waveform/WaveformSection.h"
#include "ui/window/ContentView.h"
#include "ui/window/DetailViews.h"
#include "ui/window/LibrarySidebar.h"
#include "ui/window/SongImport.h"
#include "ui/window/SongLoading.h"

#include <QCoreApplication>
#include <QLocale>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPointer>
#include <QPromise>
#include <QStackedWidget>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

namespace ostinel::ui {

namespace {

const Song* findSong(const Library& library, const QUuid& id) {
    for (const Song& song : library.songs()) {
        if (song.id == id) return &song;
    }
    return nullptr;
}

std::filesystem::path toPath(const QString& path) {
    return std::filesystem::path(path.toStdString());
}

/// What a decoding worker hands back: the song's audio, or why it could not be read.
struct DecodedSong {
    SharedPcmBuffer buffer;
    QString error;
};

// Songs are decoded here, two at a time at most: quick selections through the library queue
// up instead of decoding many songs at once, and a queued load that a later selection replaced
// is skipped when its turn comes. The pool lives as long as the application.
QThreadPool* songDecodingPool() {
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(2);
    }
    return pool;
}

}  // namespace

// --- Selection --------------------------------------------------------------------------------

void ContentView::selectSong(const QUuid& songID) {
    selectedPatternId_ = std::nullopt;
    // The session stops being linked to the pattern it edited; what that pattern holds stays
    // saved, and later changes are unsaved work.
    current_->setEditingPatternID(std::nullopt);
    if (transcriptionView_) transcriptionView_->setLoadedPattern(std::nullopt);
    setSelectedSong(songID);
    updateSidebarSelection();
}

void ContentView::selectPattern(const QUuid& songID, const Uuid& patternID) {
    // Opening the pattern replaces its song's session (another song's stays as it is): unsaved
    // taps in it are asked about first. The row's pattern is looked up again when the answer
    // comes.
    confirmDiscardThen(sessionOf(songID), [this, songID, patternID] { openPatternRow(songID, patternID); });
}

void ContentView::openPatternRow(const QUuid& songID, const Uuid& patternID) {
    selectedPatternId_ = patternID;
    const Pattern* pattern = services_.patternStore.pattern(patternID);
    if (!pattern) {
        setSelectedSong(songID);
        updateSidebarSelection();
        return;
    }
    openPattern(*pattern);
    setToolShown(true);
}

void ContentView::setSelectedSong(std::optional<QUuid> songID) {
    if (songID == selectedSongId_) {
        updateDetail();
        return;
    }
    selectedSongId_ = songID;
    if (songID) {
        selectedSongChanged(*songID);
    } else {
        updateDetail();
        updateWindowTitle();
    }
}

void ContentView::selectedSongChanged(const QUuid& songID) {
    // A pattern of this song opened just before the selection changed keeps the tool open on it.
    std::optional<Uuid> remembered;
    if (current_->songID() == toUuid(songID)) remembered = current_->editingPatternID();
    // The song left keeps its session as it is, a take being recorded included; the region it
    // was notated for goes with it, for when the tool shows it again.
    if (const std::optional<Uuid> left = current_->songID(); left && showTool_ && notatingRegion_) {
        keptRegions_[toQUuid(*left)] = *notatingRegion_;
    }

    const bool finished = loadSong(songID);
    setAlignmentMode(false);
    setRenamePresented(false);

    TranscriptionEngine* session = transcriptionSession(songID);
    if (session != current_) {
        current_ = session;
        bindCurrentSession();
    }
    if (!remembered) {
        selectedPatternId_ = std::nullopt;
        notatingRegion_ = std::nullopt;
        setToolShown(false);
    } else {
        selectedPatternId_ = remembered;
        setToolShown(true);
    }
    updateDetail();
    updateWindowTitle();
    if (finished) emit songLoadFinished(songID, loadedSongId_ == songID);
}

// --- Loading ----------------------------------------------------------------------------------

void ContentView::quietenRebuild() {
    if (!quietRebuild_) quietRebuild_ = std::make_unique<QuietRebuild>(detail_);
    const std::uint64_t turn = ++quietTurn_;
    QTimer::singleShot(0, this, [this, turn] {
        if (turn == quietTurn_) quietRebuild_.reset();
    });
}

bool ContentView::loadSong(const QUuid& songID) {
    // The pane changes song, shows the spinner and then the song: a reader is told the row and
    // "… loaded", not every control shown and hidden on the way.
    quietenRebuild();
    // Nothing from here on may reach the song that was loaded before, nor the new one until its
    // file is in the engine: the pane's writes go to the old song now, then stop until the new
    // song has landed.
    player_->suspendWriteBack();
    player_->setSongId(std::nullopt);
    mixer_->setSongId(std::nullopt);
    loadedSongId_ = std::nullopt;
    loadFailure_ = std::nullopt;
    // Play pressed for the song left does not carry over to this one.
    setPlayPending(false);
    keysWhileLoading_.clear();
    const std::uint64_t generation = ++loadGeneration_;
    // Saved stems of the song loaded before that are still on their way are dropped.
    ++savedStemsRun_;
    setLoadingSavedStems(std::nullopt);

    const Song* found = findSong(services_.library, songID);
    if (!found) {
        loadingSongId_ = std::nullopt;
        setLoadingShown(false);
        player_->resumeWriteBack();
        return true;
    }
    const Song song = *found;

    ResolvedBookmark resolved;
    try {
        resolved = resolveBookmark(song.bookmarkData);
    } catch (const std::exception& error) {
        consoleLine(QStringLiteral("Failed to load song: ") + QString::fromUtf8(error.what()));
        loadingSongId_ = std::nullopt;
        setLoadingShown(false);
        failLoad(song, {}, QString::fromUtf8(error.what()));
        return true;
    }
    if (resolved.isStale) consoleLine(QStringLiteral("⚠️ Bookmark for ") + song.title + QStringLiteral(" is stale"));

    // The previous song stops and goes at once; the pane shows the new one's title (its
    // write-back stays suspended) and the spinner until the decoded file lands.
    services_.engine.unload();
    loadingSongId_ = songID;
    player_->setSongId(songID);
    // The mixer is the new song's from the click on: one with saved stems says at once that
    // they load (and offers no split), instead of "No stems yet" while the file decodes.
    mixer_->setSongId(songID);
    if (!song.stemReferenceCandidates().empty()) setLoadingSavedStems(songID);
    setLoadingShown(true);
    quietLoad_ = std::make_unique<QuietRebuild>(detail_);

    const auto newest = newestLoad_;
    newest->store(generation);
    const bool accessing = startAccessingSecurityScopedResource(resolved.path);
    auto* watcher = new QFutureWatcher<DecodedSong>(this);
    connect(watcher, &QFutureWatcher<DecodedSong>::finished, this,
            [this, watcher, generation, songID, resolved, accessing] {
                watcher->deleteLater();
                --readsInFlight_;
                const DecodedSong decoded = watcher->future().isResultReadyAt(0) ? watcher->result() : DecodedSong{};
                if (accessing) stopAccessingSecurityScopedResource(resolved.path);
                // A later selection, or the song's deletion, replaced this load.
                if (generation != loadGeneration_) return;
                songDecoded(songID, resolved, decoded.buffer, decoded.error);
            });
    auto promise = std::make_shared<QPromise<DecodedSong>>();
    watcher->setFuture(promise->future());
    ++readsInFlight_;
    const std::filesystem::path path = toPath(resolved.path);
    const auto fraction = std::make_shared<std::atomic<double>>(0.0);
    loadingView_->follow(fraction);
    songDecodingPool()->start([promise, path, generation, newest, fraction] {
        promise->start();
        DecodedSong decoded;
        if (newest->load() == generation) {  // else replaced while it waited: not worth reading
            try {
                decoded.buffer = FilePlayer::decodeFile(
                    path, [&fraction](double f) { fraction->store(f, std::memory_order_relaxed); });
            } catch (const std::exception& error) {
                decoded.error = QString::fromUtf8(error.what());
            }
        }
        promise->addResult(std::move(decoded));
        promise->finish();
    });
    return false;
}

void ContentView::songDecoded(const QUuid& songID, const ResolvedBookmark& resolved, SharedPcmBuffer buffer,
                              const QString& error) {
    const Song* found = findSong(services_.library, songID);
    if (!found) {
        // Removed from the library behind the window's back while it was read.
        loadingSongId_ = std::nullopt;
        setPlayPending(false);
        bindPanesToNoSong();
        player_->resumeWriteBack();
        finishLoading(songID);
        return;
    }
    const Song song = *found;  // the library may change under us while loading

    QString failure = error;
    if (failure.isEmpty()) {
        try {
            services_.engine.loadDecoded(toPath(resolved.path), std::move(buffer));
        } catch (const std::exception& thrown) {
            failure = QString::fromUtf8(thrown.what());
        }
    }
    loadingSongId_ = std::nullopt;
    if (!failure.isEmpty()) {
        consoleLine(QStringLiteral("Failed to load song: ") + failure);
        failLoad(song, resolved.path, failure);
        finishLoading(songID);
        return;
    }

    loadedSongId_ = songID;
    if (resolved.isStale) {
        // The file at the path is the one the user plays now: bookmark it as it is.
        try {
            const QByteArray renewed = createBookmark(resolved.path, resolved.options);
            services_.library.updateSong(songID, [&renewed](Song& s) { s.bookmarkData = renewed; });
        } catch (const std::exception& thrown) {
            consoleLine(QStringLiteral("Failed to renew bookmark: ") + QString::fromUtf8(thrown.what()));
        }
    }
    // The length stored at the add is what the file's header claims; a cut or damaged file
    // decodes to less (or more). What decodes is the song's length from now on.
    if (const std::optional<double> decoded = services_.engine.loadedFileDuration();
        decoded && std::isfinite(*decoded) && std::abs(*decoded - song.duration) > 0.001) {
        services_.library.updateSong(songID, [length = *decoded](Song& s) { s.duration = length; });
    }
    mixer_->setSongId(songID);  // before its saved stems, which may leave it a notice
    loadSavedStems(song);
    applySettings(song);

    player_->setSongId(songID);
    player_->resumeWriteBack();
    updateMarkers();
    // The window's title changes where a reader does not look: the song is told with its length.
    if (const Song* loaded = findSong(services_.library, songID)) {
        announce(this, loaded->title + QStringLiteral(" loaded, ") +
                           spokenTime(services_.engine.loadedFileDuration().value_or(loaded->duration)));
    }
    if (playPending_) {
        // Play was pressed while the file was read: it starts now, as the Play button would.
        setPlayPending(false);
        services_.engine.play();
    }
    finishLoading(songID);
    replayKeysWhileLoading();
}

bool ContentView::takePlayPressWhileLoading() {
    if (!loadingSongId_) {
        setPlayPending(false);
        return false;
    }
    setPlayPending(!playPending_);
    return true;
}

void ContentView::setPlayPending(bool pending) {
    if (pending == playPending_) return;
    playPending_ = pending;
    if (player_) player_->transportRow()->playPauseButton()->setPending(pending);
    if (pending) consoleLine(QStringLiteral("Play waits for the song to load"));
}

void ContentView::togglePlayPause() {
    if (takePlayPressWhileLoading()) return;
    services_.engine.togglePlayPause();
}

void ContentView::finishLoading(const QUuid& songID) {
    quietenRebuild();
    quietLoad_.reset();
    setLoadingShown(false);
    updateDetail();
    emit songLoadFinished(songID, loadedSongId_ == songID);
}

void ContentView::setLoadingShown(bool shown) {
    waveformSlot_->setCurrentWidget(shown ? static_cast<QWidget*>(loadingView_) : static_cast<QWidget*>(waveform_));
}

// One load's walk through a song's saved splits, newest reference first.
struct ContentView::SavedStemsAttempt {
    QUuid songID;
    std::uint64_t run = 0;
    std::uint64_t trackRevision = 0;
    double duration = 0.0;
    RecordingIdentity recording;
    std::vector<SongStemReference> candidates;
    std::size_t next = 0;
    bool earlierFailed = false;
    /// The song's file name without extension, and from which candidate on they were found on
    /// disk rather than named by the song (none before the stems root was looked at).
    QString fileBaseName;
    std::optional<std::size_t> firstFoundOnDisk;
};

void ContentView::loadSavedStems(const Song& song) {
    auto attempt = std::make_shared<SavedStemsAttempt>();
    attempt->songID = song.id;
    attempt->run = ++savedStemsRun_;
    attempt->trackRevision = services_.engine.loadedTrackRevision();
    attempt->duration = services_.engine.loadedFileDuration().value_or(0.0);
    attempt->recording = services_.stemJobs.loadedRecording();
    attempt->candidates = song.stemReferenceCandidates();
    if (const auto& file = services_.engine.audioFileURL()) attempt->fileBaseName = QFileInfo(fromFilesystemPath(*file)).completeBaseName();
    setLoadingSavedStems(song.id);
    tryNextSavedStems(attempt);
}

void ContentView::setLoadingSavedStems(std::optional<QUuid> songID) {
    isLoadingSavedStems_ = songID.has_value();
    // The mixer's strips for saved stems are part of the load: they show for a reader as the
    // load's end, not one control at a time.
    if (songID) {
        if (!quietStems_) quietStems_ = std::make_unique<QuietRebuild>(detail_);
    } else if (quietStems_) {
        quietenRebuild();
        quietStems_.reset();
    }
    // Until they are attached or have failed, the mixer offers no split of the song.
    mixer_->actions().setLoadingSavedStems(songID);
}

void ContentView::tryNextSavedStems(const std::shared_ptr<SavedStemsAttempt>& attempt) {
    const auto current = [this, attempt] {
        return attempt->run == savedStemsRun_ && loadedSongId_ == attempt->songID &&
               services_.engine.loadedTrackRevision() == attempt->trackRevision;
    };
    if (!current()) {
        // Another song (or none) is loaded now: its own load decides about its stems.
        if (attempt->run == savedStemsRun_) setLoadingSavedStems(std::nullopt);
        return;
    }
    while (attempt->next < attempt->candidates.size()) {
        const SongStemReference& reference = attempt->candidates[attempt->next];
        // The song's file may have been replaced by another recording (or a stale bookmark
        // points at one): its splits must never play over it. The mixer says why they do not.
        if (reference.fitsRecording(attempt->duration, attempt->recording)) break;
        consoleLine(QStringLiteral("Saved stems do not match the loaded file; skipped: ") + reference.modelName);
        mixer_->actions().reportSavedSplitOfAnotherFile(reference);
        attempt->earlierFailed = true;
        ++attempt->next;
        if (attempt->next >= attempt->candidates.size()) lookForSplitsOnDisk(*attempt);
    }
    if (attempt->next >= attempt->candidates.size()) lookForSplitsOnDisk(*attempt);
    if (attempt->next >= attempt->candidates.size()) {
        setLoadingSavedStems(std::nullopt);
        return;
    }
    const SongStemReference reference = attempt->candidates[attempt->next++];
    QPointer<ContentView> guard(this);
    ++readsInFlight_;
    services_.stemJobs.loadSavedStemsAsync(reference, [guard, attempt, current, reference](std::exception_ptr error) {
        if (!guard) return;
        ContentView& self = *guard;
        --self.readsInFlight_;
        if (!current()) {
            if (attempt->run == self.savedStemsRun_) self.setLoadingSavedStems(std::nullopt);
            return;
        }
        if (error) {
            // Kept in the library: a missing drive or folder may come back. The mixer offers to
            // forget it; here the next candidate plays for this session.
            QString reason = QStringLiteral("unknown error");
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& thrown) {
                reason = QString::fromUtf8(thrown.what());
            } catch (...) {
            }
            consoleLine(QStringLiteral("Failed to load saved stems: ") + reason);
            // The mixer says which split did not load and why, where the musician looks for it.
            self.mixer_->actions().reportSavedSplitFailure(reference, reason);
            attempt->earlierFailed = true;
            self.tryNextSavedStems(attempt);
            return;
        }
        self.setLoadingSavedStems(std::nullopt);
        const bool foundOnDisk = attempt->firstFoundOnDisk && attempt->next > *attempt->firstFoundOnDisk;
        if (foundOnDisk) {
            // The song's own splits are of another recording, or it has none: a split of this
            // very recording is its own, with the volumes it had.
            self.mixer_->actions().clearNotice();
            SongStemReference taken = reference;
            taken.sourceFileSize = attempt->recording.fileSize;
            taken.sourceFileModificationDate = attempt->recording.fileModificationDate;
            self.services_.library.setActiveStemReference(attempt->songID, taken);
            // The splits of its other models found beside it (not tried yet: older) are its own
            // too, each with its volumes: the newest of each model, as the list is newest first.
            std::vector<SongStemReference> beside;
            for (std::size_t i = attempt->next; i < attempt->candidates.size(); ++i) {
                SongStemReference other = attempt->candidates[i];
                other.sourceFileSize = attempt->recording.fileSize;
                other.sourceFileModificationDate = attempt->recording.fileModificationDate;
                beside.push_back(std::move(other));
            }
            self.services_.library.keepStemReferences(attempt->songID, beside);
            for (const Song& song : self.services_.library.songs()) {
                if (song.id == attempt->songID) self.services_.library.addFileNotice(adoptedStemFolderNotice(song.title));
            }
        } else if (!attempt->earlierFailed) {
            // A fallback plays for now but does not push aside the reference the user had.
            self.services_.library.setActiveStemReference(attempt->songID, reference);
        }
    });
}

void ContentView::lookForSplitsOnDisk(SavedStemsAttempt& attempt) {
    if (attempt.firstFoundOnDisk || attempt.fileBaseName.isEmpty() || !attempt.recording.audioFingerprint) return;
    attempt.firstFoundOnDisk = attempt.candidates.size();
    const auto sameFolder = [](const SongStemReference& a, const SongStemReference& b) {
        return !a.stems.empty() && !b.stems.empty() &&
               a.stems.front().relativePath.section(QLatin1Char('/'), 0, 0) == b.stems.front().relativePath.section(QLatin1Char('/'), 0, 0);
    };
    const std::vector<SongStemReference> named = attempt.candidates;
    for (const SongStemReference& split :
         splitsOfRecording(services_.library, attempt.songID, attempt.fileBaseName,
                           QString::fromStdString(*attempt.recording.audioFingerprint))) {
        // A split the song names was tried already, with the song's own values.
        const bool tried = std::any_of(named.begin(), named.end(), [&](const SongStemReference& r) { return sameFolder(r, split); });
        if (!tried) attempt.candidates.push_back(split);
    }
}

void ContentView::applySettings(const Song& song) {
    AudioEngine& engine = services_.engine;
    const PracticeSettings settings = trustedSettings(song, engine.duration());
    engine.setPlaybackSpeed(settings.playbackSpeed);
    engine.setLoopRegion(settings.loopRegion);
    if (engine.isPlaying()) engine.play();
    engine.tempo().setBpm(settings.bpm);
    engine.tempo().setOffset(settings.beatOffset);
    engine.tempo().setTimeSignatureNumerator(settings.beatsPerBar);
    engine.metronome().setEnabled(settings.isMetronomeEnabled);
    engine.setIsCountInEnabled(settings.isCountInEnabled);
    engine.setCountInBeats(settings.countInBeats);
    engine.syncMetronomeTempo();
}

void ContentView::bindPanesToNoSong() {
    player_->setSongId(std::nullopt);
    mixer_->setSongId(std::nullopt);
    setLoadingSavedStems(std::nullopt);
}

void ContentView::failLoad(const Song& song, const QString& path, const QString& reason) {
    setPlayPending(false);
    // Whatever played before must not go on as if it were this song.
    services_.engine.unload();
    bindPanesToNoSong();
    loadedSongId_ = std::nullopt;
    loadFailure_ = LoadFailure{song.id, song.title, path, reason};
    failureView_->setFailure(song.title, path, reason);
    player_->resumeWriteBack();  // bound to no song: nothing is written
    updateMarkers();
}

void ContentView::locateFailedSong() {
    if (!loadFailure_) return;
    const QUuid songID = loadFailure_->songID;
    DialogService::instance().chooseOpenFile(
        this, QStringLiteral("Locate “%1”").arg(loadFailure_->title), audioFileNameFilters(),
        [this, guard = QPointer<ContentView>(this), songID](std::optional<QString> path) {
            if (!guard || !path || path->isEmpty()) return;
            if (!loadFailure_ || loadFailure_->songID != songID || selectedSongId_ != songID) return;
            // A song is its file: another song's file is not this song's new place.
            if (const std::optional<QUuid> owner = services_.library.songOfFile(*path); owner && *owner != songID) {
                const Song* other = findSong(services_.library, *owner);
                failureView_->setFailure(
                    loadFailure_->title, *path,
                    QStringLiteral("This file is already the song “%1” in the library.").arg(other ? other->title : QString()));
                return;
            }
            QByteArray bookmark;
            try {
                bookmark = createBookmark(QFileInfo(*path).absoluteFilePath(),
                                          bookmarkWithSecurityScope | bookmarkSecurityScopeAllowOnlyReadAccess);
            } catch (const std::exception& error) {
                failureView_->setFailure(loadFailure_->title, *path, QString::fromUtf8(error.what()));
                return;
            }
            services_.library.updateSong(songID, [&bookmark](Song& s) { s.bookmarkData = bookmark; });
            const bool finished = loadSong(songID);
            updateDetail();
            if (finished) emit songLoadFinished(songID, loadedSongId_ == songID);
        });
}

// --- Import -----------------------------------------------------------------------------------

void ContentView::requestOpenPanel() {
    DialogService::instance().chooseOpenFiles(
        this, QStringLiteral("Add Song"), audioFileNameFilters(),
        [guard = QPointer<ContentView>(this)](const QStringList& paths) {
            rememberAddSongFolder(paths);
            if (guard && !paths.isEmpty()) guard->importFiles(paths);
        },
        addSongStartFolder());
}

void ContentView::importFile(const QString& path) { importFiles({path}); }

void ContentView::openFiles(const QStringList& paths) {
    importFiles(paths);
    if (import_->isRunning()) importOpensChosen_ = true;
}

void ContentView::importFiles(const QStringList& paths) {
    if (paths.isEmpty()) return;
    if (import_->isRunning()) {
        import_->append(paths);
        importGiven_ += static_cast<int>(paths.size());
        showImportProgress();
        return;
    }
    importChosen_.reset();
    importFailedNames_.clear();
    importFailedLines_.clear();
    importLastReason_.clear();
    importGiven_ = static_cast<int>(paths.size());
    importTaken_ = 0;
    importAdded_ = 0;
    importExisting_ = 0;
    importInBackground_ = paths.size() > 1;
    importOpensChosen_ = false;
    importStopped_ = false;
    if (paths.size() == 1) {
        // One file is quick to read: it is added and selected at once.
        QString reason;
        if (const std::optional<QUuid> id = addFileToLibrary(paths.front(), reason)) {
            importChosen_ = id;
        } else {
            importFailedNames_ << QFileInfo(paths.front()).fileName();
            importLastReason_ = reason;
        }
        finishImport();
        return;
    }
    import_->start(paths, SongImport::knownFilesOf(services_.library));
    importTimer_->start();
    showImportProgress();
}

bool ContentView::isImporting() const { return import_->isRunning(); }
int ContentView::importTotal() const { return import_->isRunning() ? import_->total() : 0; }
int ContentView::importDone() const { return import_->isRunning() ? import_->done() : 0; }

void ContentView::stopImport() {
    if (!import_->isRunning()) return;
    // Stops at once: the songs in the list are those added, and no song joins after the click
    // (files the worker read meanwhile are left, as the rest).
    // Files that already were songs are said apart: they are in the library, added or not.
    int alreadySongs = 0;
    import_->stopAndWait(&alreadySongs);
    for (const SongImport::Result& left : import_->takeResults()) {
        if (left.existing) ++alreadySongs;
    }
    alreadySongs += importExisting_;
    const int added = importAdded_;
    const int notAdded = std::max(0, importGiven_ - importTaken_ - (alreadySongs - importExisting_));
    importStopped_ = true;
    finishImport();
    const QLocale locale;
    const QString songs = added == 1 ? QStringLiteral("1 song") : locale.toString(added) + QStringLiteral(" songs");
    const QString text =
        alreadySongs > 0
            ? QStringLiteral("Stopped: %1 added, %2 already in the library, %3 not added.")
                  .arg(songs, locale.toString(alreadySongs), locale.toString(notAdded))
            : QStringLiteral("Stopped: %1 added, %2 not added.").arg(songs, locale.toString(notAdded));
    sidebar_->showImportResult(text);
    announce(this, text);
}

void ContentView::showImportProgress() {
    if (import_->isRunning()) {
        sidebar_->showImportProgress(import_->done(), import_->total());
    } else {
        sidebar_->hideImportProgress();
    }
}

void ContentView::takeImportResults() {
    std::vector<Library::PreparedSong> prepared;
    for (SongImport::Result& result : import_->takeResults()) {
        ++importTaken_;
        if (result.prepared) {
            ++importAdded_;
            importChosen_ = result.prepared->id;
            prepared.push_back(std::move(*result.prepared));
            continue;
        }
        if (result.existing && findSong(services_.library, *result.existing)) {
            ++importExisting_;
            importChosen_ = result.existing;
            continue;
        }
        if (result.existing) {
            // Its song was deleted while the add ran: the file is added again, as a new song.
            if (const std::optional<QUuid> id = addFileToLibrary(result.path, result.reason)) {
                ++importAdded_;
                importChosen_ = id;
                continue;
            }
        }
        const QString name = QFileInfo(result.path).fileName();
        importFailedNames_ << name;
        importFailedLines_ << QStringLiteral("“%1”: %2").arg(name, result.reason);
        importLastReason_ = result.reason;
    }
    // One change and one save for the whole batch, written off the main thread: a busy disk's
    // flush would otherwise hold the window for as long as it takes.
    services_.library.addPreparedSongs(prepared, true);
    updateImportQuitQuestion();
}

void ContentView::endImportForQuit() {
    importQuitApproved_ = false;
    if (!import_->isRunning()) return;
    import_->stopAndWait();
    importTimer_->stop();
    takeImportResults();
    sidebar_->hideImportProgress();
}

void ContentView::finishImport() {
    importTimer_->stop();
    takeImportResults();
    sidebar_->hideImportProgress();
    // One file chosen, and files given to the program, are opened. An add of many chosen in the
    // window runs beside the musician's work: it, and Stop, open a song only when none is open,
    // and leave the filter as typed.
    const bool songOpen = selectedSongId_ && findSong(services_.library, *selectedSongId_);
    const bool keepOpenSong = importInBackground_ && songOpen && (importStopped_ || !importOpensChosen_);
    // The end of an add of several files is told with what came in: the eye sees the list grow,
    // a reader heard only the song chosen, or nothing. Stop tells its own count.
    if (!importStopped_ && importGiven_ > 1 && (importAdded_ > 0 || importExisting_ > 0)) {
        const QLocale locale;
        QString told = importAdded_ == 1 ? QStringLiteral("1 song added")
                                         : locale.toString(importAdded_) + QStringLiteral(" songs added");
        if (importExisting_ > 0) told += QStringLiteral(", %1 already in the library").arg(locale.toString(importExisting_));
        announce(this, told);
    }
    if (importChosen_ && findSong(services_.library, *importChosen_) && !keepOpenSong) {
        const QUuid added = *importChosen_;
        selectSong(added);
        if (!importInBackground_ || importOpensChosen_ ||
            sidebar_->passesFilter(findSong(services_.library, added)->title)) {
            sidebar_->showSong(added);
        }
        // The list's current row is spoken only when it has the focus: the new song is told here.
        if (const Song* song = findSong(services_.library, added)) announce(this, song->title);
    }
    if (importFailedNames_.size() == 1) {
        DialogService::instance().warn(this, QStringLiteral("Couldn't import “%1”").arg(importFailedNames_.front()),
                                       importLastReason_);
    } else if (importFailedNames_.size() > 1) {
        DialogService::instance().warn(
            this, QStringLiteral("Couldn't import %1 of %2 files").arg(importFailedNames_.size()).arg(importGiven_),
            importFailedLines_.join(QLatin1Char('\n')));
    }
    importFailedNames_.clear();
    importFailedLines_.clear();
    importChosen_.reset();
    importOpensChosen_ = false;
    importStopped_ = false;
}

std::optional<QUuid> ContentView::addFileToLibrary(const QString& chosen, QString& reason) {
    const QString path = QFileInfo(chosen).absoluteFilePath();
    const std::optional<double> duration = inspectAudioFile(path, reason);
    if (!duration) return std::nullopt;
    // A file already in the library gives its own song; any other file a song of its own, beside
    // every other (no import removes or replaces another file's song).
    const std::optional<QUuid> id = services_.library.addSong(path, *duration);
    if (!id) reason = QStringLiteral("The file could not be bookmarked.");
    return id;
}

// --- Deletion ---------------------------------------------------------------------------------

void ContentView::requestDeleteSong(const QUuid& songID) {
    const Song* song = findSong(services_.library, songID);
    if (!song) return;
    // The song asked about is in the list while the question is asked (File > Delete Song… on a
    // selection the filter hides).
    sidebar_->showSong(songID);
    ConfirmRequest request;
    request.title = deleteSongTitle(song->title);
    request.text = deleteSongText(services_.patternStore.patternsForSong(toUuid(songID)).size(),
                                  !song->stemReferenceCandidates().empty(), mixer_->actions().isSplittingSong(songID),
                                  holdsUnsavedWork(sessionOf(songID)));
    request.confirmLabel = QStringLiteral("Delete");
    request.subject = QStringLiteral("Delete song");
    request.destructive = true;
    DialogService::instance().confirm(this, request, [this, guard = QPointer<ContentView>(this), songID](bool ok) {
        if (!guard || !ok) return;
        if (findSong(services_.library, songID)) removeSongData(songID);
    });
}

void ContentView::removeSongData(const QUuid& songID) {
    services_.library.removeSong(songID);
    dropSongData(songID);
}

void ContentView::dropSongData(const QUuid& songID) {
    // Its split would run on for nothing and leave stems that nothing shows or removes.
    mixer_->actions().songRemoved(songID);
    if (loadingSongId_ == songID) {
        // Its file is still being read: that load is dropped when it ends.
        newestLoad_->store(++loadGeneration_);
        loadingSongId_ = std::nullopt;
        setPlayPending(false);
        setLoadingShown(false);
        bindPanesToNoSong();
        player_->resumeWriteBack();  // bound to no song: nothing is written
    }
    if (loadedSongId_ == songID) {
        // A deleted song neither plays on nor receives a last settings write.
        player_->setSongId(std::nullopt);
        mixer_->setSongId(std::nullopt);
        services_.engine.unload();
        loadedSongId_ = std::nullopt;
    }
    services_.patternStore.deletePatternsOfSong(toUuid(songID));

    const bool wasSelected = selectedSongId_ == songID;
    if (wasSelected) {
        selectedSongId_ = std::nullopt;
        selectedPatternId_ = std::nullopt;
        patternPlayer_->stop();
        installSession(makeSession(std::nullopt), std::nullopt);
        notatingRegion_ = std::nullopt;
        setToolShown(false);
    }
    keptRegions_.erase(songID);
    const auto entry = sessions_.find(songID);
    if (entry != sessions_.end()) {
        if (entry->second.get() == current_) {
            installSession(makeSession(std::nullopt), std::nullopt);
        }
        sessions_.erase(entry);
    }
    if (loadFailure_ && loadFailure_->songID == songID) loadFailure_ = std::nullopt;
    updateMarkers();
    updateDetail();
    updateWindowTitle();
}

}  // namespace ostinel::ui
