#include "transcription/TranscriptionEngine.h"

#include <algorithm>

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
    // The views write the settings again unchanged: that changes nothing a pattern holds.
    if (!(config == config_)) contentChanged();
    config_ = config;
    emit configChanged();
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

void TranscriptionEngine::emitEditsChanged() {
    emit deletedNotesChanged();
    emit nudgesChanged();
    emit voiceNudgesChanged();
}

void TranscriptionEngine::contentChanged() { savedAs_.reset(); }

bool TranscriptionEngine::hasUnsavedWork() const {
    // A cleared or re-set pattern still differs from what is saved, though it holds no pass.
    return !savedAs_ && (!passes_.empty() || editingPatternID_);
}

void TranscriptionEngine::markSavedAs(const Uuid& patternID) { savedAs_ = patternID; }

void TranscriptionEngine::forgetSavedPattern(const Uuid& patternID) {
    if (savedAs_ == patternID) savedAs_.reset();
}

bool TranscriptionEngine::hasTakeInProgress() const {
    return isRecording_ && currentPass_ &&
           (!currentPass_->tapEvents.empty() || !currentPass_->instrumentEvents.empty());
}

// ---- recording ---------------------------------------------------------------------------

void TranscriptionEngine::startRecording() {
    if (isRecording_) return;
    currentPass_ = TranscriptionPass{Uuid::random(), secondsSinceReferenceDateNow(), {}, {}};
    emit currentPassChanged();
    setLastTapTime(std::nullopt);
    isRecording_ = true;
    emit isRecordingChanged();
}

bool TranscriptionEngine::handleKey(const QString& key, double time) {
    if (!isRecording_) return false;
    const std::string pressed = key.toStdString();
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
    if (lastTapTime_ && time - *lastTapTime_ > tapTimeoutInterval()) {
        finishRecording();
        return;
    }
    const auto reference = referenceTaps();
    if (reference.size() >= 2 && currentPass_->tapEvents.size() >= reference.size()) {
        finishRecording();
        return;
    }
    currentPass_->tapEvents.push_back(time);
    emit currentPassChanged();
    setLastTapTime(time);
}

void TranscriptionEngine::recordInstrumentHit(DrumVoice voice, double time) {
    if (!isRecording_ || !currentPass_) return;
    currentPass_->instrumentEvents.push_back({time, voice});
    emit currentPassChanged();
}

void TranscriptionEngine::finishRecording() {
    if (!isRecording_ || !currentPass_) return;
    const TranscriptionPass finished = *currentPass_;
    if (referenceTaps().empty() && finished.tapEvents.size() < minimumTapCountForPattern()) {
        resetRecordingState();
        return;
    }
    if (recordingMode_ == RecordingMode::replace && !finished.instrumentEvents.empty()) {
        std::set<DrumVoice> voices;
        for (const auto& event : finished.instrumentEvents) voices.insert(event.voice);
        const auto played = [&](DrumVoice v) { return voices.contains(v); };
        for (auto& pass : passes_) {
            std::erase_if(pass.instrumentEvents, [&](const InstrumentEvent& e) { return played(e.voice); });
        }
        emit passesChanged();
        std::erase_if(edits_.deletedNotes, [&](const NoteIdentifier& id) { return played(id.voice); });
        std::erase_if(edits_.nudges, [&](const auto& entry) { return played(entry.first.voice); });
        // Keyed by the note's unedited voice, not the voice it was moved to.
        std::erase_if(edits_.voiceNudges, [&](const auto& entry) { return played(entry.first.voice); });
        emitEditsChanged();
    }
    passes_.push_back(finished);
    contentChanged();
    emit passesChanged();
    deriveTempo(finished);
    autoSaveIfEditing();
    resetRecordingState();
}

void TranscriptionEngine::resetRecordingState() {
    currentPass_.reset();
    emit currentPassChanged();
    setLastTapTime(std::nullopt);
    isRecording_ = false;
    emit isRecordingChanged();
}

void TranscriptionEngine::clear() {
    if (!passes_.empty() || !(edits_ == EditState{}) || !renderingDirectives_.empty()) contentChanged();
    passes_.clear();
    emit passesChanged();
    edits_ = EditState{};
    emitEditsChanged();
    renderingDirectives_.clear();
    emit renderingDirectivesChanged();
    setSelectedNote(std::nullopt);
    setDerivedTempo(std::nullopt);
}

std::vector<double> TranscriptionEngine::referenceTaps() const { return ostinel::referenceTaps(passes_); }

void TranscriptionEngine::deriveTempo(const TranscriptionPass& pass) { setDerivedTempo(deriveTempoBPM(pass, config_)); }

void TranscriptionEngine::autoSaveIfEditing() {
    if (editingPatternID_ && onAutoSave_) onAutoSave_();
}

// ---- the grid ----------------------------------------------------------------------------

std::int64_t TranscriptionEngine::stepsPerTap() const { return ostinel::stepsPerTap(config_); }
std::int64_t TranscriptionEngine::stepsPerBar() const { return ostinel::stepsPerBar(config_); }
std::int64_t TranscriptionEngine::totalSteps() const { return totalGridSteps(passes_, config_); }
std::vector<GridNote> TranscriptionEngine::gridNotes() const { return ostinel::gridNotes(passes_, config_, edits_); }

// ---- editing -----------------------------------------------------------------------------

void TranscriptionEngine::nudgeNote(DrumVoice voice, std::int64_t step, std::int64_t delta) {
    if (!ostinel::nudgeNote(edits_, selectedNote_, voice, step, delta, totalSteps())) return;
    contentChanged();
    emitEditsChanged();
    emit selectedNoteChanged();
    autoSaveIfEditing();
}

void TranscriptionEngine::changeNoteVoice(DrumVoice voice, std::int64_t step, std::int64_t delta) {
    if (!ostinel::changeNoteVoice(edits_, selectedNote_, voice, step, delta)) return;
    contentChanged();
    emitEditsChanged();
    emit selectedNoteChanged();
    autoSaveIfEditing();
}

void TranscriptionEngine::deleteNote(DrumVoice voice, std::int64_t step) {
    const auto selectionBefore = selectedNote_;
    if (ostinel::deleteNote(edits_, selectedNote_, voice, step)) contentChanged();
    emit deletedNotesChanged();
    emit nudgesChanged();
    if (selectionBefore != selectedNote_) emit selectedNoteChanged();
    autoSaveIfEditing();
}

NoteIdentifier TranscriptionEngine::resolveSourceNote(DrumVoice voice, std::int64_t step) const {
    return ostinel::resolveSourceNote(edits_, voice, step);
}

// ---- playback, patterns, directives -------------------------------------------------------

PlaybackLoop TranscriptionEngine::playbackEvents(double bpm) const { return playbackLoop(passes_, config_, edits_, bpm); }

std::vector<TranscriptionEngine::PlaybackEvent> TranscriptionEngine::timedEvents(const std::vector<GridNote>& notes,
                                                                                 double stepSeconds) const {
    return ostinel::timedEvents(notes, stepSeconds, config_.swing);
}

void TranscriptionEngine::loadPattern(const Pattern& pattern) {
    clear();
    setSongID(pattern.songID);
    setEditingPatternID(pattern.id);
    passes_ = pattern.passes;
    emit passesChanged();
    setConfig(pattern.interpretationConfig);
    renderingDirectives_ = pattern.renderingDirectives;
    emit renderingDirectivesChanged();
    edits_ = pattern.editState;
    emitEditsChanged();
    const auto reference = std::find_if(passes_.begin(), passes_.end(), [](const TranscriptionPass& p) {
        return p.tapEvents.size() >= ostinel::minimumTapCountForPattern;
    });
    if (reference != passes_.end()) deriveTempo(*reference);
    // The pattern holds exactly what was loaded.
    markSavedAs(pattern.id);
}

void TranscriptionEngine::removeRenderingDirective(const Uuid& id) {
    if (std::erase_if(renderingDirectives_, [&](const RenderingDirective& d) { return d.id == id; }) > 0) {
        contentChanged();
    }
    emit renderingDirectivesChanged();
    autoSaveIfEditing();
}

}  // namespace ostinel
