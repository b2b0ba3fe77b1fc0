// The transcription sessions and the tool: one session per song, the discard question, the
// pattern callbacks and the markers.

#include "platform/Console.h"
#include "transcription/PatternPlayer.h"
#include "transcription/PatternStore.h"
#include "transcription/TranscriptionEngine.h"
#include "ui/common/Announce.h"
#include "ui/common/DialogService.h"
#include "ui/common/TimeFormat.h"
#include "ui/player/NotateButton.h"
#include "ui/player/PlayerView.h"
#include "ui/player/TransportRow.h"
#include "ui/stems/StemMixerPanel.h"
#include "ui/transcription/TranscriptionView.h"
#include "ui/waveform/WaveformSection.h"
#include "ui/window/ContentView.h"
#include "ui/window/LibrarySidebar.h"
#include "ui/window/SongLoading.h"

#include <QApplication>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>

namespace ostinel::ui {

ContentView::SessionPtr ContentView::makeSession(std::optional<QUuid> songID) const {
    std::optional<Uuid> song;
    if (songID) song = toUuid(*songID);
    return SessionPtr(new TranscriptionEngine(Uuid::random(), song));
}

TranscriptionEngine* ContentView::sessionOf(const QUuid& songID) const {
    const auto entry = sessions_.find(songID);
    return entry == sessions_.end() ? nullptr : entry->second.get();
}

TranscriptionEngine* ContentView::transcriptionSession(const QUuid& songID) {
    if (TranscriptionEngine* existing = sessionOf(songID)) return existing;
    SessionPtr session = makeSession(songID);
    TranscriptionEngine* raw = session.get();
    sessions_[songID] = std::move(session);
    return raw;
}

void ContentView::installSession(SessionPtr session, std::optional<QUuid> songID) {
    // The view lets go of the old session before it is deleted.
    current_ = session.get();
    bindCurrentSession();
    if (songID) {
        keptRegions_.erase(*songID);
        sessions_[*songID] = std::move(session);
    } else {
        songlessSession_ = std::move(session);
    }
}

void ContentView::bindCurrentSession() {
    // Nothing from the mixer interrupts a take: what it has to say waits for the take's end.
    disconnect(recordingHold_);
    if (current_ && mixer_) {
        recordingHold_ = connect(current_, &TranscriptionEngine::isRecordingChanged, mixer_,
                                 [this] { mixer_->setHeld(current_ && current_->isRecording()); });
    }
    if (mixer_) mixer_->setHeld(current_ && current_->isRecording());
    if (!transcriptionView_) return;
    transcriptionView_->setSession(current_);
    transcriptionView_->setLoadedPattern(loadedPattern());
}

std::optional<Pattern> ContentView::loadedPattern() const {
    const std::optional<Uuid>& editing = current_->editingPatternID();
    if (!editing) return std::nullopt;
    for (const Pattern& pattern : services_.patternStore.patterns()) {
        if (pattern.id == *editing) return pattern;
    }
    return std::nullopt;
}

std::vector<TranscriptionEngine*> ContentView::allSessions() const {
    std::vector<TranscriptionEngine*> all;
    if (songlessSession_) all.push_back(songlessSession_.get());
    for (const auto& entry : sessions_) {
        if (entry.second) all.push_back(entry.second.get());
    }
    return all;
}

bool ContentView::holdsUnsavedWork(const TranscriptionEngine* session) {
    // A take being recorded joins the passes only when it ends: until then it is work of its own.
    return session && (session->hasUnsavedWork() || session->hasTakeInProgress());
}

bool ContentView::hasUnsavedTranscription() const { return holdsUnsavedWork(current_); }

bool ContentView::hasAnyUnsavedTranscription() const {
    const std::vector<TranscriptionEngine*> all = allSessions();
    return std::any_of(all.begin(), all.end(), &ContentView::holdsUnsavedWork);
}

void ContentView::confirmDiscardThen(const TranscriptionEngine* replaced, std::function<void()> proceed) {
    if (!holdsUnsavedWork(replaced)) {
        proceed();
        return;
    }
    ConfirmRequest request;
    request.title = QStringLiteral("Discard unsaved transcription?");
    // A pattern being edited is saved; what is asked about is its change not yet written.
    request.text = replaced->editingPatternID()
                       ? QStringLiteral("The current transcription has changes that are not saved in its pattern. If "
                                        "you continue, they will be discarded.")
                       : QStringLiteral("The current transcription has not been saved as a pattern. If you continue, "
                                        "it will be discarded.");
    request.confirmLabel = QStringLiteral("Discard");
    request.subject = QStringLiteral("Unsaved transcription");
    request.cancelLabel = QStringLiteral("Cancel");
    request.destructive = true;
    // The answer comes later: act only when the session asked about still exists and the
    // window still shows the session and the song it showed.
    QPointer<const TranscriptionEngine> asked = replaced;
    QPointer<TranscriptionEngine> shown = current_;
    const std::optional<QUuid> song = selectedSongId_;
    DialogService::instance().confirm(
        this, request,
        [guard = QPointer<ContentView>(this), asked, shown, song, proceed = std::move(proceed)](bool discard) {
            if (!guard || !discard || !asked || !shown) return;
            if (guard->current_ != shown.data() || guard->selectedSongId_ != song) return;
            proceed();
        });
}

void ContentView::setToolShown(bool shown) {
    if (showTool_ == shown && transcriptionView_->isVisible() == shown) return;
    QWidget* focused = QApplication::focusWidget();
    const bool focusInTool = focused && (focused == transcriptionView_ || transcriptionView_->isAncestorOf(focused));
    showTool_ = shown;
    player_->setEmbeddedWorkspace(shown);
    if (shown) {
        quietenRebuild();
        // The player over the tool keeps the waves in sight beside Play: the waveform gives up
        // height before the pane must scroll it away.
        setWaveformPreferredHeight(WaveformSection::heightBesideTheTool);
        player_->setMinimumHeight(playerMinimumHeightWithTool);
        transcriptionView_->show();
        sayToolOpened();
        toolSplitSizedByUser_ = false;
        // The tool makes its room inside the window, whatever the screen: the window keeps the
        // size the musician gave it, and the player pane above the tool scrolls where it must.
        sizeToolSplit();
        // The workspace may not have its final size yet (a song still loading, another page
        // shown): size the split again once it has.
        QTimer::singleShot(0, this, &ContentView::sizeToolSplit);
    } else {
        const bool wasShown = transcriptionView_->isVisible();
        transcriptionView_->hide();
        player_->setMinimumHeight(0);
        // Alone, the waveform asks for its usual height, and gives it up (down to the same
        // minimum) before Play, the time, Loop and Speed leave the view.
        setWaveformPreferredHeight(WaveformSection::sectionHeight);
        if (wasShown) announce(this, transcriptionView_->accessibleName() + QStringLiteral(" closed"));
        // The focus goes back to "Notate", which opens the tool, not to the window's first control.
        if (focusInTool) {
            QWidget* notate = player_->notateButton();
            if (notate->isVisible() && notate->isEnabled()) {
                notate->setFocus(Qt::OtherFocusReason);
            } else {
                setFocus(Qt::OtherFocusReason);
            }
        }
    }
}

// The keyboard stays in the window, so a screen reader hears the tool open only if told: each
// time it opens on something, also when it was shown already for another span or pattern.
void ContentView::sayToolOpened() {
    QString opened = transcriptionView_->accessibleName();
    const Pattern* pattern = selectedPatternId_ ? services_.patternStore.pattern(*selectedPatternId_) : nullptr;
    if (pattern) {
        opened += QStringLiteral(", pattern “%1”").arg(QString::fromStdString(pattern->name));
    } else if (notatingRegion_) {
        opened += QStringLiteral(", %1 to %2").arg(spokenTime(notatingRegion_->first), spokenTime(notatingRegion_->second));
    }
    announce(this, opened);
}

int ContentView::playerHeightWithTool() const {
    return std::max(playerMinimumHeightWithTool, player_->contentHeight());
}

int ContentView::playerHeightUsingTheRoom() const {
    // The waveform at its largest, and the mixer's whole column where it is shown.
    const int slotHint =
        std::clamp(waveformSlot_->sizeHint().height(), waveformSlot_->minimumHeight(), waveformSlot_->maximumHeight());
    int most = player_->contentHeight() + std::max(0, waveformSlot_->maximumHeight() - slotHint);
    if (stemMixerVisible_) most = std::max(most, player_->barHeight() + mixer_->wholeHeight());
    return most;
}

void ContentView::sizeToolSplit() {
    // The player pane gets its content's height, so the transport row shows beside the tool;
    // the tool gets the rest. Once the user drags the divider, the split is theirs, also in
    // later runs.
    if (!showTool_ || toolSplitSizedByUser_ || !workspaceSplit_->isVisible()) return;
    // The tool asks for the room that shows "● Rec", its mode and the pass line below its
    // settings; the player pane keeps at least its own minimum.
    const int total = workspaceSplit_->height() - workspaceSplit_->handleWidth();
    // Where the two do not fit whole, the tool gives up its settings' room first (its column
    // scrolls to "● Rec"), so the player keeps the waves beside Play.
    const int playerBeside =
        std::max(playerHeightBesideTheTool, player_->heightShowingTransport(WaveformSection::heightBesideTheTool));
    const int tool = std::max(toolMinimumHeight, std::min(transcriptionView_->heightShowingRecordingControls(),
                                                          total - playerBeside));
    // The mixer beside the player needs its every strip in the room the tool leaves; else it goes
    // under the player, where the one column scrolls to it.
    player_->setMixerFitsBesideTheTool(total - tool >= player_->barHeight() + mixer_->wholeHeight());
    // A tall window's room beyond what the tool needs goes to the player until the waveform has
    // its usual height and the mixer beside it shows all its strips; then to the tool until its
    // whole settings column (the voices' keys) shows; then to the waveform, up to its largest.
    const int playerMost = playerHeightUsingTheRoom();
    const int playerLeast = std::min(playerHeightWithTool(), playerMost);
    int playerUsual = playerHeightWithTool() + WaveformSection::sectionHeight - WaveformSection::heightBesideTheTool;
    if (stemMixerVisible_) playerUsual = std::max(playerUsual, player_->barHeight() + mixer_->wholeHeight());
    playerUsual = std::clamp(playerUsual, playerLeast, playerMost);
    const int base = std::clamp(total - tool, playerLeast, playerUsual);
    const int wanted = std::clamp(total - transcriptionView_->heightShowingSettings(), base, playerMost);
    // A height the musician dragged to before is theirs, as far as the tool keeps its minimum.
    const int player = keptPlayerHeightWithTool_
                           ? std::max(playerMinimumHeightWithTool, std::min(*keptPlayerHeightWithTool_, total - toolMinimumHeight))
                           : std::max(playerMinimumHeightWithTool, std::min(wanted, total - tool));
    workspaceSplit_->setSizes({player, std::max(toolMinimumHeight, total - player)});
    // Where the panes must scroll, each shows what a take needs: transcribing needs Play, the
    // loop and Notate at hand more than the top of the waveform, and "● Rec" with its mode more
    // than the first settings, each a scroll away.
    QTimer::singleShot(0, this, [this] {
        if (!showTool_) return;
        player_->revealTransport();
        transcriptionView_->revealRecordingControls();
    });
}

void ContentView::openTranscriptionTool(const QUuid& songID, std::optional<Region> region) {
    patternPlayer_->stop();
    selectedPatternId_ = std::nullopt;
    notatingRegion_ = region;
    installSession(makeSession(songID), songID);
    const bool wasShown = showTool_ && transcriptionView_->isVisible();
    setToolShown(true);
    if (wasShown) sayToolOpened();
    updateSidebarSelection();
}

void ContentView::requestNotate(const Region& region) {
    if (!selectedSongId_) return;
    const QUuid song = *selectedSongId_;
    // Work kept in the song's session while the tool was hidden is shown, not asked about: it
    // can be saved only from the tool. Replacing it, once shown, asks.
    if (!showTool_ && holdsUnsavedWork(current_) && current_->songID() == toUuid(song)) {
        showKeptSession(region);
        return;
    }
    confirmDiscardThen(current_, [this, song, region] {
        if (selectedSongId_ == song) openTranscriptionTool(song, region);
    });
}

void ContentView::showKeptSession(const Region& requested) {
    patternPlayer_->stop();
    selectedPatternId_ = current_->editingPatternID();
    const auto kept = selectedSongId_ ? keptRegions_.find(*selectedSongId_) : keptRegions_.end();
    notatingRegion_ = kept != keptRegions_.end() ? kept->second : requested;
    transcriptionView_->setLoadedPattern(loadedPattern());
    const bool wasShown = showTool_ && transcriptionView_->isVisible();
    setToolShown(true);
    if (wasShown) sayToolOpened();
    updateSidebarSelection();
}

void ContentView::requestCloseTool() {
    if (!showTool_) return;
    confirmDiscardThen(current_, [this] {
        if (showTool_) closeTranscriptionTool();
    });
}

void ContentView::closeTranscriptionTool() {
    patternPlayer_->stop();
    const std::optional<Uuid> song = current_->songID();
    std::optional<QUuid> songID;
    if (song) songID = toQUuid(*song);
    if (hasUnsavedTranscription()) {
        // The user chose to discard: the song keeps a fresh, empty session.
        installSession(makeSession(songID), songID);
    }
    if (songID) keptRegions_.erase(*songID);
    selectedPatternId_ = std::nullopt;
    notatingRegion_ = std::nullopt;
    setToolShown(false);
    updateSidebarSelection();
}

void ContentView::openPattern(const Pattern& pattern) {
    quietenRebuild();
    const QUuid songID = toQUuid(pattern.songID);
    SessionPtr session = makeSession(songID);
    session->loadPattern(pattern);
    // The hook belongs to its own session: it saves that session, whatever is current later.
    TranscriptionEngine* own = session.get();
    QPointer<PatternStore> store = &services_.patternStore;
    const Uuid patternID = pattern.id;
    session->setOnAutoSave([store, own, patternID] {
        if (store) store->updatePattern(patternID, *own);
    });
    installSession(std::move(session), songID);
    selectedPatternId_ = pattern.id;
    setSelectedSong(songID);
    updateSidebarSelection();
}

void ContentView::requestDeletePattern(const Uuid& patternID) {
    const Pattern* pattern = services_.patternStore.pattern(patternID);
    if (!pattern) return;
    ConfirmRequest request;
    request.title = QStringLiteral("Delete “%1”?").arg(QString::fromStdString(pattern->name));
    request.text = QStringLiteral("The pattern and its tags are deleted.");
    request.confirmLabel = QStringLiteral("Delete");
    request.subject = QStringLiteral("Delete pattern");
    request.destructive = true;
    DialogService::instance().confirm(this, request, [guard = QPointer<ContentView>(this), patternID](bool ok) {
        if (guard && ok) guard->deletePattern(patternID);
    });
}

void ContentView::deletePattern(const Uuid& patternID) {
    services_.patternStore.deletePattern(patternID);
    if (selectedPatternId_ == patternID) {
        selectedPatternId_ = std::nullopt;
        current_->setEditingPatternID(std::nullopt);
        current_->setOnAutoSave({});
    }
    // Every session that edited the pattern, or whose work only it held, keeps its passes as
    // unsaved work.
    for (TranscriptionEngine* session : allSessions()) {
        if (session->editingPatternID() == patternID) {
            session->setEditingPatternID(std::nullopt);
            session->setOnAutoSave({});
        }
        session->forgetSavedPattern(patternID);
    }
    transcriptionView_->setLoadedPattern(loadedPattern());
    updateSidebarSelection();
}

void ContentView::savePattern(const QString& name) {
    if (!current_->songID()) return;
    TranscriptionEngine* session = current_;
    const Uuid songID = *session->songID();
    const Pattern created = services_.patternStore.createPattern(*session, name, songID);
    // A pattern the disk did not take is still made: listed as unsaved (the window's notice says
    // why) and written by the next save that works.
    if (!services_.patternStore.contains(created.id)) return;
    // The dialog closes with the keyboard back in the tool: the save is told (a failed one is
    // told by the window's notice).
    if (!services_.patternStore.isUnsaved(created.id)) announce(this, QStringLiteral("Pattern “%1” saved").arg(name));
    selectedPatternId_ = created.id;
    session->setEditingPatternID(created.id);
    if (notatingRegion_) {
        services_.patternStore.addTag(created.id, notatingRegion_->first, notatingRegion_->second, name);
    }
    QPointer<PatternStore> store = &services_.patternStore;
    const Uuid patternID = created.id;
    session->setOnAutoSave([store, session, patternID] {
        if (store) store->updatePattern(patternID, *session);
    });
    transcriptionView_->setLoadedPattern(loadedPattern());
    updateSidebarSelection();
}

void ContentView::updateLoadedPattern() {
    if (const std::optional<Uuid>& editing = current_->editingPatternID()) {
        services_.patternStore.updatePattern(*editing, *current_);
    }
}

void ContentView::addTag(double time) {
    if (const std::optional<Uuid>& editing = current_->editingPatternID()) {
        services_.patternStore.addTag(*editing, time, std::nullopt, std::nullopt);
    }
}

void ContentView::removeTag(const Uuid& tagID) {
    if (const std::optional<Uuid>& editing = current_->editingPatternID()) {
        services_.patternStore.removeTag(*editing, tagID);
    }
}

void ContentView::renameTag(const PatternTag& tag, const QString& label) {
    if (const std::optional<Uuid>& editing = current_->editingPatternID()) {
        PatternTag renamed = tag;
        renamed.label = label.isEmpty() ? std::nullopt : std::optional<std::string>(label.toStdString());
        services_.patternStore.updateTag(*editing, renamed);
    }
}

void ContentView::markerTapped(const WaveformTagMarker& marker) {
    // Opening the marker's pattern replaces its song's session: unsaved taps are asked about.
    const Pattern* pattern = services_.patternStore.pattern(toUuid(marker.patternID));
    if (!pattern) {
        applyMarkerTap(marker);
        return;
    }
    confirmDiscardThen(sessionOf(toQUuid(pattern->songID)), [this, marker] { applyMarkerTap(marker); });
}

void ContentView::applyMarkerTap(const WaveformTagMarker& marker) {
    const Uuid patternID = toUuid(marker.patternID);
    selectedPatternId_ = patternID;
    if (marker.endTimestamp && *marker.endTimestamp > marker.timestamp) {
        services_.engine.setLoopRegion(LoopRegion{marker.timestamp, *marker.endTimestamp});
        if (services_.engine.isPlaying()) services_.engine.play();
        notatingRegion_ = Region{marker.timestamp, *marker.endTimestamp};
    } else {
        notatingRegion_ = std::nullopt;
    }
    if (const Pattern* pattern = services_.patternStore.pattern(patternID)) {
        openPattern(*pattern);
        setToolShown(true);
    }
    updateSidebarSelection();
}

}  // namespace ostinel::ui
