/*
 * Records drum takes as passes of tap times and instrument key presses, keeping the edits made to
 * their hits, an undo and redo history and a snapshot of what was last saved. Grid layout,
 * placement and playback come from free functions over `passes_`, `config_` and `edits_`, so
 * changes to them are followed by their signals and, while a pattern is open, mostly by the
 * auto-save hook. A take runs from `startRecording` through `recordTap` and `recordInstrumentHit`
 * to `finishTake`, which discards it or appends it as one history step. Note edits and clears push
 * their own steps.
 */
#include "transcription/TranscriptionEngine.h"

#include <algorithm>
#include <cmath>

namespace ostinel {

TranscriptionEngine::TranscriptionEngine(Uuid sessionID, std::optional<Uuid> songID, QObject* parent)
    : QObject(parent), sessionID_(sessionID), songID_(songID) {}

void TranscriptionEngine::setSongID(std::optional<Uuid> songID) {
    songID_ = songID;
    emit songIDChanged();
}

void TranscriptionEngine::setEditingPatternID(std::optional<Uuid> patternID) {
    editingPatternID_ = patternID;
    emit editingPatternIDChanged();
}

void TranscriptionEngine::setConfig(const InterpretationConfig& config) {
    // The selected note is a press, not a cell: on the new grid it is selected where it shows
    // now, so the toolbar never names a cell whose ring has gone elsewhere.
    std::optional<HitIdentifier> selectedHit;
    if (selectedNote_) {
        // Looked up under the old config, before `config_` changes: the hit under the selected
        // cell is what must be followed to the new grid.
        const auto hits = hitsAt(passes_, config_, edits_, selectedNote_->voice, selectedNote_->gridPosition);
        if (!hits.empty()) selectedHit = hits.front();
    }
    config_ = config;
    emit configChanged();
    if (!selectedNote_) return;
    const std::optional<NoteIdentifier> moved =
        selectedHit ? cellOfHit(passes_, config_, edits_, *selectedHit) : std::nullopt;
    // No hit under the old cell, or none on the new grid, clears the selection; a note that did
    // not move emits nothing.
    if (moved != selectedNote_) setSelectedNote(moved);
}

void TranscriptionEngine::setOnAutoSave(AutoSave callback) {
    onAutoSave_ = std::move(callback);
    emit onAutoSaveChanged();
}

void TranscriptionEngine::setRecordingMode(RecordingMode mode) {
    recordingMode_ = mode;
    emit recordingModeChanged();
}

void TranscriptionEngine::setSelectedNote(std::optional<NoteIdentifier> note) {
    selectedNote_ = note;
    emit selectedNoteChanged();
}

void TranscriptionEngine::setDerivedTempo(std::optional<double> bpm) {
    derivedTempoBPM_ = bpm;
    emit derivedTempoBPMChanged();
}

void TranscriptionEngine::setLastTapTime(std::optional<double> time) {
    lastTapTime_ = time;
    emit lastTapTimeChanged();
}

void TranscriptionEngine::setLastTakeNotice(std::optional<TakeNotice> notice) {
    if (lastTakeNotice_ == notice) return;
    const bool wasUnplaced = lastPassUnplaced();
    lastTakeNotice_ = notice;
    emit lastTakeNoticeChanged();
    // `lastPassUnplaced` is derived from the notice, so its signal fires only when that derived
    // value flips.
    if (wasUnplaced != lastPassUnplaced()) emit lastPassUnplacedChanged();
}

void TranscriptionEngine::setPlaybackSpeed(double speed) {
    // Zero, a negative speed, infinity or NaN fall back to 1.0, while 0.5 is kept. No signal is
    // emitted.
    playbackSpeed_ = std::isfinite(speed) && speed > 0.0 ? speed : 1.0;
}

void TranscriptionEngine::emitEditsChanged() {
    emit deletedNotesChanged();
    emit nudgesChanged();
    emit voiceNudgesChanged();
}

bool TranscriptionEngine::hasUnsavedWork() const {
    // With nothing saved yet, any pass counts as work, and so does an open pattern id even with no
    // pass.
    if (!saved_) return !passes_.empty() || editingPatternID_;
    // A cleared pattern still differs from what is saved, though it holds no pass.
    return !(passes_ == saved_->passes && config_ == saved_->config &&
             renderingDirectives_ == saved_->renderingDirectives && edits_ == saved_->edits);
}

void TranscriptionEngine::markSavedAs(const Uuid& patternID) {
    // A full copy of the four compared parts, so later edits never change the snapshot.
    saved_ = SavedContent{patternID, passes_, config_, renderingDirectives_, edits_};
}

std::optional<Uuid> TranscriptionEngine::savedPatternID() const {
    if (!saved_) return std::nullopt;
    return saved_->patternID;
}

void TranscriptionEngine::forgetSavedPattern(const Uuid& patternID) {
    // Only the snapshot of that same pattern is dropped; `hasUnsavedWork` then falls back to the
    // no-snapshot rule.
    if (saved_ && saved_->patternID == patternID) saved_.reset();
}

bool TranscriptionEngine::hasTakeInProgress() const {
    // A started take with no tap or hit yet does not count.
    return isRecording_ && currentPass_ &&
           (!currentPass_->tapEvents.empty() || !currentPass_->instrumentEvents.empty());
}

// ---- recording ---------------------------------------------------------------------------

void TranscriptionEngine::startRecording() {
    // A second start while recording keeps the take in progress.
    if (isRecording_) return;
    // The last take's word stays until this take records something: the "r" pressed to stop a
    // take that had already ended on a pause starts a new one, and must not hide why.
    currentPass_ = TranscriptionPass{Uuid::random(), secondsSinceReferenceDateNow(), {}, {}};
    emit currentPassChanged();
    // The last tap time is cleared so the first tap of this take is never read as ending a pause.
    setLastTapTime(std::nullopt);
    isRecording_ = true;
    emit isRecordingChanged();
    emit historyChanged();
}

bool TranscriptionEngine::handleKey(const QString& key, double time) {
    if (!isRecording_) return false;
    const std::string pressed = key.toStdString();
    // The tap key is checked first, so a key that is also assigned to a voice always taps; among
    // assignments the first match wins. A key that is neither returns false, leaving it unhandled
    // here.
    if (pressed == tapKey_) {
        recordTap(time);
        return true;
    }
    const auto assignment = std::find_if(keyAssignments_.begin(), keyAssignments_.end(),
                                         [&](const KeyAssignment& a) { return a.key == pressed; });
    if (assignment == keyAssignments_.end()) return false;
    recordInstrumentHit(assignment->voice, time);
    return true;
}

void TranscriptionEngine::recordTap(double time) {
    if (!isRecording_ || !currentPass_) return;
    // No timer: a pause ends the pass only when the next tap arrives, and that tap is not kept.
    // The pause is measured in song time, as the musician hears it: wall seconds times the speed.
    if (lastTapTime_ && (time - *lastTapTime_) * playbackSpeed_ > tapTimeoutInterval()) {
        // Example: last tap at 10.0 s, this one at 12.0 s, speed 0.5, giving one second of song
        // time to compare with `tapTimeoutInterval`. A longer gap ends the take as `onPause`.
        finishTake(TakeNotice::Stop::onPause);
        return;
    }
    const auto reference = referenceTaps();
    // Once the take holds as many taps as a reference of two or more, the next tap ends it at the
    // pattern's end. With eight reference taps, the ninth press finishes the take and is not
    // recorded.
    if (reference.size() >= 2 && currentPass_->tapEvents.size() >= reference.size()) {
        finishTake(TakeNotice::Stop::atPatternEnd);
        return;
    }
    currentPass_->tapEvents.push_back(time);
    emit currentPassChanged();
    // Each kept tap restarts the pause measurement and clears the previous take's notice.
    setLastTapTime(time);
    setLastTakeNotice(std::nullopt);
}

void TranscriptionEngine::recordInstrumentHit(DrumVoice voice, double time) {
    if (!isRecording_ || !currentPass_) return;
    // Hits never end a take and do not restart the pause measurement.
    currentPass_->instrumentEvents.push_back({time, voice});
    emit currentPassChanged();
    setLastTakeNotice(std::nullopt);
}

void TranscriptionEngine::finishRecording() { finishTake(TakeNotice::Stop::byUser); }

void TranscriptionEngine::finishTake(TakeNotice::Stop stop) {
    if (!isRecording_ || !currentPass_) return;
    // Copied because `resetRecordingState` clears `currentPass_` before the take is used.
    const TranscriptionPass finished = *currentPass_;
    // Measured before the take is appended, so the reference comes from earlier passes only.
    const std::size_t referenceCount = referenceTaps().size();
    const bool hasReference = referenceCount > 0;
    TakeNotice notice{stop, TakeNotice::Result::kept, finished.tapEvents.size(), finished.instrumentEvents.size(),
                      referenceCount};
    // A take without a tap or a hit holds nothing: keeping it would only add an empty pass,
    // auto-save it and take the tempo readout away.
    if (finished.tapEvents.empty() && finished.instrumentEvents.empty()) {
        // Discarded without a notice; a notice from an earlier take is left as it was.
        resetRecordingState();
        return;
    }
    // Without a reference the take must supply its own pulse, so too few taps discards it.
    if (!hasReference && finished.tapEvents.size() < minimumTapCountForPattern()) {
        resetRecordingState();
        notice.result = TakeNotice::Result::tooFewTaps;
        setLastTakeNotice(notice);
        return;
    }
    // A pass without a pulse of its own is placed on the reference's taps, but its keys were
    // pressed on the same clock after the reference had ended, so its hits fall beyond the grid:
    // keeping it would count a pass that can never show (and in Replace mode purge the older
    // hits for nothing). It is not kept, and the tool says why.
    if (hasReference && finished.tapEvents.size() < minimumTapCountForPattern() &&
        !finished.instrumentEvents.empty() && !placesAnyHit(finished)) {
        resetRecordingState();
        notice.result = TakeNotice::Result::unplaced;
        setLastTakeNotice(notice);
        return;
    }
    // The take is one step of the history, holding the grid from before and after it.
    HistoryStep step = stepFromContent(HistoryStep::Kind::take);
    // Replace mode needs at least one hit to know which voices to clear; a take of taps only
    // replaces nothing.
    if (recordingMode_ == RecordingMode::replace && !finished.instrumentEvents.empty()) {
        std::set<DrumVoice> voices;
        for (const auto& event : finished.instrumentEvents) voices.insert(event.voice);
        // The older presses of those voices go, and their edits with them; the edits of the
        // presses that stay follow them to their new places in their pass.
        HitEdits kept;
        const auto keep = [&](const HitIdentifier& from, const HitIdentifier& to) {
            if (edits_.deleted.contains(from)) kept.deleted.insert(to);
            if (const auto it = edits_.moves.find(from); it != edits_.moves.end()) kept.moves[to] = it->second;
            if (const auto it = edits_.voices.find(from); it != edits_.voices.end()) kept.voices[to] = it->second;
        };
        for (auto& pass : passes_) {
            std::vector<InstrumentEvent> remaining;
            for (std::size_t i = 0; i < pass.instrumentEvents.size(); ++i) {
                const InstrumentEvent& event = pass.instrumentEvents[i];
                if (voices.contains(event.voice)) continue;
                // Old indices map to new ones: in hits [kick, snare, kick] with kick replaced,
                // snare moves from index 1 to 0 and its deletion, move and voice edits follow it.
                // Edits of removed hits are not copied and vanish when `kept` replaces `edits_`.
                keep({pass.id, static_cast<std::int64_t>(i)}, {pass.id, static_cast<std::int64_t>(remaining.size())});
                remaining.push_back(event);
            }
            pass.instrumentEvents = std::move(remaining);
        }
        emit passesChanged();
        edits_ = std::move(kept);
        emitEditsChanged();
    }
    // Appended after the purge, so the new take's own hits are never removed by it.
    passes_.push_back(finished);
    emit passesChanged();
    // The tempo is derived from the new take alone.
    deriveTempo(finished);
    step.passesAfter = passes_;
    step.after = edits_;
    step.derivedTempoAfter = derivedTempoBPM_;
    pushHistoryStep(std::move(step));
    // The hook runs after the step is pushed and before the recording state is reset.
    autoSaveIfEditing();
    resetRecordingState();
    // A take that stopped by itself says so, though it was kept.
    if (stop != TakeNotice::Stop::byUser) setLastTakeNotice(notice);
}

namespace {

/// The passes at least one of whose hits lands on the grid.
std::set<Uuid> passesPlacingHits(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config) {
    const std::int64_t total = totalGridSteps(passes, config);
    std::set<Uuid> placing;
    for (const PlacedHit& hit : placedHits(passes, config)) {
        // Only steps in [0, total) count; a hit before the grid or past its end does not place its
        // pass.
        if (hit.step >= 0 && hit.step < total) placing.insert(hit.id.pass);
    }
    return placing;
}

}  // namespace

bool TranscriptionEngine::placesAnyHit(const TranscriptionPass& pass) const {
    std::vector<TranscriptionPass> withPass = passes_;
    // Tested on a copy with the pass appended, since placement depends on the whole set of passes,
    // not on the pass alone.
    withPass.push_back(pass);
    return passesPlacingHits(withPass, config_).contains(pass.id);
}

std::size_t TranscriptionEngine::unplacedPassCount() const {
    // With no grid at all, nothing counts as unplaced.
    if (totalSteps() <= 0) return 0;
    const std::set<Uuid> placing = passesPlacingHits(passes_, config_);
    return static_cast<std::size_t>(std::count_if(passes_.begin(), passes_.end(), [&](const TranscriptionPass& pass) {
        return pass.tapEvents.size() < minimumTapCountForPattern() && !pass.instrumentEvents.empty() &&
               !placing.contains(pass.id);
    }));
}

void TranscriptionEngine::resetRecordingState() {
    currentPass_.reset();
    emit currentPassChanged();
    setLastTapTime(std::nullopt);
    isRecording_ = false;
    emit isRecordingChanged();
    emit historyChanged();
}

void TranscriptionEngine::clear() {
    // With nothing to clear, no history step is pushed, but selection, tempo and notice are still
    // reset.
    if (passes_.empty() && edits_.empty() && renderingDirectives_.empty()) {
        clearContent();
        return;
    }
    HistoryStep step = stepFromContent(HistoryStep::Kind::clear);
    clearContent();
    // Clearing does not call the auto-save hook, and neither does undoing or redoing a clear.
    pushHistoryStep(std::move(step));
}

void TranscriptionEngine::clearContent() {
    // Resets content only: history, song, editing pattern id and the saved snapshot stay.
    passes_.clear();
    emit passesChanged();
    edits_ = HitEdits{};
    emitEditsChanged();
    renderingDirectives_.clear();
    emit renderingDirectivesChanged();
    setSelectedNote(std::nullopt);
    setDerivedTempo(std::nullopt);
    setLastTakeNotice(std::nullopt);
}

std::vector<double> TranscriptionEngine::referenceTaps() const { return ostinel::referenceTaps(passes_); }

// Uses the config current at the call; `setConfig` does not derive the tempo again.
void TranscriptionEngine::deriveTempo(const TranscriptionPass& pass) { setDerivedTempo(deriveTempoBPM(pass, config_)); }

void TranscriptionEngine::autoSaveIfEditing() {
    // Runs only while a pattern is open for editing and a hook is set.
    if (editingPatternID_ && onAutoSave_) onAutoSave_();
}

// ---- the grid ----------------------------------------------------------------------------

std::int64_t TranscriptionEngine::stepsPerTap() const { return ostinel::stepsPerTap(config_); }
std::int64_t TranscriptionEngine::stepsPerBar() const { return ostinel::stepsPerBar(config_); }
BeatLayout TranscriptionEngine::beatLayout() const { return ostinel::beatLayout(config_); }
std::int64_t TranscriptionEngine::totalSteps() const { return totalGridSteps(passes_, config_); }
std::vector<GridNote> TranscriptionEngine::gridNotes() const { return ostinel::gridNotes(passes_, config_, edits_); }
EditState TranscriptionEngine::editState() const { return editStateOf(passes_, config_, edits_); }

// ---- editing -----------------------------------------------------------------------------

namespace {

std::optional<HitIdentifier> firstHitAt(const std::vector<TranscriptionPass>& passes, const InterpretationConfig& config,
                                        const HitEdits& edits, DrumVoice voice, std::int64_t step) {
    const auto hits = hitsAt(passes, config, edits, voice, step);
    // The hit is found before an edit so the history can reselect the same press after undo or
    // redo.
    if (hits.empty()) return std::nullopt;
    return hits.front();
}

}  // namespace

void TranscriptionEngine::recordNoteEdit(HitEdits before, std::optional<HitIdentifier> note, bool selectAfterRedo) {
    // `before` holds the edits prior to the change and `after` the current `edits_`; the caller
    // has already applied the edit.
    HistoryStep step;
    step.before = std::move(before);
    step.after = edits_;
    step.note = note;
    step.selectAfterRedo = selectAfterRedo;
    pushHistoryStep(std::move(step));
}

void TranscriptionEngine::nudgeNote(DrumVoice voice, std::int64_t step, std::int64_t delta) {
    HitEdits before = edits_;
    const auto note = firstHitAt(passes_, config_, edits_, voice, step);
    // The free function returns false when nothing changed, and then nothing is recorded, emitted
    // or saved. On success it has updated `edits_` and `selectedNote_` in place.
    if (!ostinel::nudgeNote(passes_, config_, edits_, selectedNote_, voice, step, delta)) return;
    recordNoteEdit(std::move(before), note, true);
    emitEditsChanged();
    emit selectedNoteChanged();
    autoSaveIfEditing();
}

void TranscriptionEngine::changeNoteVoice(DrumVoice voice, std::int64_t step, std::int64_t delta) {
    HitEdits before = edits_;
    const auto note = firstHitAt(passes_, config_, edits_, voice, step);
    if (!ostinel::changeNoteVoice(passes_, config_, edits_, selectedNote_, voice, step, delta)) return;
    recordNoteEdit(std::move(before), note, true);
    emitEditsChanged();
    emit selectedNoteChanged();
    autoSaveIfEditing();
}

void TranscriptionEngine::deleteNote(DrumVoice voice, std::int64_t step) {
    const auto selectionBefore = selectedNote_;
    HitEdits before = edits_;
    const auto note = firstHitAt(passes_, config_, edits_, voice, step);
    // A delete that changes nothing still emits the edit signals and calls the auto-save hook.
    if (ostinel::deleteNote(passes_, config_, edits_, selectedNote_, voice, step)) {
        // false, so redoing a deletion leaves no note selected.
        recordNoteEdit(std::move(before), note, false);
    }
    emit deletedNotesChanged();
    emit nudgesChanged();
    // The selection signal fires only when deleting moved or cleared the selection.
    if (selectionBefore != selectedNote_) emit selectedNoteChanged();
    autoSaveIfEditing();
}

void TranscriptionEngine::reviveNote(DrumVoice voice, std::int64_t step) {
    HitEdits before = edits_;
    const auto note = firstHitAt(passes_, config_, edits_, voice, step);
    if (!ostinel::reviveNote(passes_, config_, edits_, selectedNote_, voice, step)) return;
    recordNoteEdit(std::move(before), note, true);
    emitEditsChanged();
    emit selectedNoteChanged();
    autoSaveIfEditing();
}

std::vector<GridNote> TranscriptionEngine::ghostNotes() const { return ostinel::ghostNotes(passes_, config_, edits_); }

bool TranscriptionEngine::showsDeletedNoteAt(DrumVoice voice, std::int64_t step) const {
    // Recomputes every ghost note on each call and scans them.
    const auto ghosts = ghostNotes();
    return std::any_of(ghosts.begin(), ghosts.end(),
                       [&](const GridNote& note) { return note.voice == voice && note.gridPosition == step; });
}

// ---- undo --------------------------------------------------------------------------------

std::optional<TranscriptionEngine::HistoryKind> TranscriptionEngine::nextUndo() const {
    if (!canUndo()) return std::nullopt;
    return undoSteps_.back().kind;
}

std::optional<TranscriptionEngine::HistoryKind> TranscriptionEngine::nextRedo() const {
    if (!canRedo()) return std::nullopt;
    return redoSteps_.back().kind;
}

void TranscriptionEngine::undo() {
    if (!canUndo()) return;
    HistoryStep step = std::move(undoSteps_.back());
    undoSteps_.pop_back();
    // Undoing a clear restores all captured content, undoing a take puts back the grid from before
    // it, and undoing a note edit restores only the edits.
    switch (step.kind) {
    case HistoryStep::Kind::clear:
        edits_ = step.before;
        passes_ = step.passes;
        emit passesChanged();
        emitEditsChanged();
        renderingDirectives_ = step.renderingDirectives;
        emit renderingDirectivesChanged();
        setDerivedTempo(step.derivedTempoBPM);
        setSelectedNote(step.selection);
        break;
    case HistoryStep::Kind::take:
        restoreTakeSide(step.passes, step.before, step.derivedTempoBPM, step.selection);
        break;
    case HistoryStep::Kind::noteEdit:
        edits_ = step.before;
        emitEditsChanged();
        // The note is selected where it shows again (live, or faintly when its revival was undone).
        setSelectedNote(step.note ? cellOfHit(passes_, config_, edits_, *step.note) : std::nullopt);
        break;
    }
    // Undoing a clear is not auto-saved, matching clear itself.
    const bool saves = step.kind != HistoryStep::Kind::clear;
    redoSteps_.push_back(std::move(step));
    emit historyChanged();
    if (saves) autoSaveIfEditing();
}

void TranscriptionEngine::redo() {
    if (!canRedo()) return;
    HistoryStep step = std::move(redoSteps_.back());
    redoSteps_.pop_back();
    switch (step.kind) {
    // Redoing a clear runs `clearContent` again; the popped step goes back on the undo stack, so
    // no new step is made.
    case HistoryStep::Kind::clear: clearContent(); break;
    case HistoryStep::Kind::take:
        restoreTakeSide(step.passesAfter, step.after, step.derivedTempoAfter, step.selection);
        break;
    case HistoryStep::Kind::noteEdit: {
        edits_ = step.after;
        emitEditsChanged();
        std::optional<NoteIdentifier> selection;
        // A redone deletion selects nothing; other note edits select the press where it now shows.
        if (step.selectAfterRedo && step.note) selection = cellOfHit(passes_, config_, edits_, *step.note);
        setSelectedNote(selection);
        break;
    }
    }
    const bool saves = step.kind != HistoryStep::Kind::clear;
    undoSteps_.push_back(std::move(step));
    emit historyChanged();
    if (saves) autoSaveIfEditing();
}

void TranscriptionEngine::restoreTakeSide(const std::vector<TranscriptionPass>& passes, const HitEdits& edits,
                                          std::optional<double> tempo, std::optional<NoteIdentifier> selection) {
    passes_ = passes;
    emit passesChanged();
    edits_ = edits;
    emitEditsChanged();
    // The tempo the take derived goes and comes with it; a later change of the tap value does not
    // re-derive it, as after the take itself.
    setDerivedTempo(tempo);
    // The selection captured before the take is used for both undo and redo.
    setSelectedNote(selection);
    // What the take's end said belongs to a take that is no longer there, or is back by a redo.
    setLastTakeNotice(std::nullopt);
}

// Captures the side before a change; a take fills in its after fields once the change is done.
TranscriptionEngine::HistoryStep TranscriptionEngine::stepFromContent(HistoryStep::Kind kind) const {
    HistoryStep step;
    step.kind = kind;
    step.before = edits_;
    step.passes = passes_;
    step.renderingDirectives = renderingDirectives_;
    step.derivedTempoBPM = derivedTempoBPM_;
    step.selection = selectedNote_;
    return step;
}

void TranscriptionEngine::pushHistoryStep(HistoryStep step) {
    undoSteps_.push_back(std::move(step));
    // A new step makes the redo branch unreachable, so it is dropped.
    redoSteps_.clear();
    emit historyChanged();
}

void TranscriptionEngine::clearHistory() {
    // Emits only when there was history to drop.
    if (undoSteps_.empty() && redoSteps_.empty()) return;
    undoSteps_.clear();
    redoSteps_.clear();
    emit historyChanged();
}

NoteIdentifier TranscriptionEngine::resolveSourceNote(DrumVoice voice, std::int64_t step) const {
    return ostinel::resolveSourceNote(passes_, config_, edits_, voice, step);
}

// ---- playback, patterns, directives -------------------------------------------------------

PlaybackLoop TranscriptionEngine::playbackEvents(double bpm) const { return playbackLoop(passes_, config_, edits_, bpm); }

std::vector<TranscriptionEngine::PlaybackEvent> TranscriptionEngine::timedEvents(const std::vector<GridNote>& notes,
                                                                                 double stepSeconds) const {
    return ostinel::timedEvents(notes, stepSeconds, config_.swing);
}

void TranscriptionEngine::loadPattern(const Pattern& pattern) {
    // Content and history go first, so undo cannot bring back what was shown before the load.
    clearContent();
    clearHistory();
    setSongID(pattern.songID);
    setEditingPatternID(pattern.id);
    passes_ = pattern.passes;
    emit passesChanged();
    // Runs after the passes are set and with no selection (cleared above), so it only updates
    // `config_` and emits.
    setConfig(pattern.interpretationConfig);
    renderingDirectives_ = pattern.renderingDirectives;
    emit renderingDirectivesChanged();
    // A pattern written before presses carried their edits keeps them on its own grid.
    edits_ = hitEditsOf(passes_, config_, pattern.editState);
    emitEditsChanged();
    const auto reference = std::find_if(passes_.begin(), passes_.end(), [](const TranscriptionPass& p) {
        return p.tapEvents.size() >= ostinel::minimumTapCountForPattern;
    });
    // The tempo comes from the first pass with enough taps; without one it stays cleared.
    if (reference != passes_.end()) deriveTempo(*reference);
    // The pattern holds exactly what was loaded.
    markSavedAs(pattern.id);
}

void TranscriptionEngine::removeRenderingDirective(const Uuid& id) {
    if (std::erase_if(renderingDirectives_, [&](const RenderingDirective& d) { return d.id == id; }) > 0) {
        }
    // Emitted and auto-saved whether or not a directive with this id existed.
    emit renderingDirectivesChanged();
    autoSaveIfEditing();
}

}  // namespace ostinel
