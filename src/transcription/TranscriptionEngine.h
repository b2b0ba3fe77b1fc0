#pragma once
// The model of the drum-transcription tool for one song: recorded passes, interpretation
// settings, the user's note edits and the rendering directives.
//
// The user taps a pulse key ("j") to lay down a pulse and presses one key per drum voice to
// mark hits; one start and one finish of recording make a pass. The first kept pass with two or
// more taps is the reference whose taps define the grid; later passes (overdubs) add hits to
// the same grid, and in Replace mode an overdub replaces the older hits of the voices it plays.
// Tap times come from the caller (seconds of system uptime); the engine reads no clock but the
// wall-clock date stamped into each pass.
//
// Main thread only: the transcription view forwards keys here, the main window owns one engine
// per song, the pattern store copies its contents and the pattern player renders its playback
// loop. Every observable field has a change signal emitted on every assignment. Nothing here
// throws, blocks or touches files; while a saved pattern is edited, the auto-save callback runs
// synchronously after each kept pass and each note edit.
//
// The engine also knows whether it holds work that no saved pattern holds: the pattern store
// marks it saved once it has copied it, and from then on it is unsaved exactly while what a
// pattern stores (passes, settings, directives, edits) differs from that copy, so a change made
// and undone again leaves nothing to lose. A take still being recorded is not in it yet
// (hasTakeInProgress), so every question about discarding a transcription asks both.

#include "transcription/Interpretation.h"
#include "transcription/NoteEditing.h"
#include "transcription/Pattern.h"
#include "transcription/TranscriptionTypes.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace ostinel {

/// What the tool tells the musician about the take that just ended, when it stopped by itself or
/// was not kept: no tap or hit goes without a word.
struct TakeNotice {
    enum class Stop {
        byUser,        // Stop or "r"
        onPause,       // a J after a pause longer than the timeout (in song time)
        atPatternEnd,  // a J after an overdub already held as many taps as the reference
    };
    enum class Result {
        kept,
        tooFewTaps,  // no reference yet, and fewer taps than a reference needs
        unplaced,    // an overdub none of whose hits lands on the grid
    };
    Stop stop = Stop::byUser;
    Result result = Result::kept;
    std::size_t taps = 0;           // taps the take held
    std::size_t hits = 0;           // drum hits the take held
    std::size_t referenceTaps = 0;  // taps of the reference when the take ended
    bool operator==(const TakeNotice&) const = default;
};

class TranscriptionEngine : public QObject {
    Q_OBJECT

public:
    using PlaybackEvent = ostinel::PlaybackEvent;
    using AutoSave = std::function<void()>;

    explicit TranscriptionEngine(Uuid sessionID, std::optional<Uuid> songID = std::nullopt, QObject* parent = nullptr);

    // ---- fields ----
    Uuid sessionID() const { return sessionID_; }
    const std::optional<Uuid>& songID() const { return songID_; }
    void setSongID(std::optional<Uuid> songID);
    const std::optional<Uuid>& editingPatternID() const { return editingPatternID_; }
    void setEditingPatternID(std::optional<Uuid> patternID);
    const std::vector<TranscriptionPass>& passes() const { return passes_; }
    const InterpretationConfig& config() const { return config_; }
    void setConfig(const InterpretationConfig& config);
    bool hasOnAutoSave() const { return static_cast<bool>(onAutoSave_); }
    /// An empty function removes the callback.
    void setOnAutoSave(AutoSave callback);
    const std::vector<KeyAssignment>& keyAssignments() const { return keyAssignments_; }
    const std::string& tapKey() const { return tapKey_; }
    bool isRecording() const { return isRecording_; }
    const std::optional<TranscriptionPass>& currentPass() const { return currentPass_; }
    const std::optional<double>& derivedTempoBPM() const { return derivedTempoBPM_; }
    RecordingMode recordingMode() const { return recordingMode_; }
    void setRecordingMode(RecordingMode mode);
    /// The edits keyed by the notes' unedited identifiers on the current grid.
    std::set<NoteIdentifier> deletedNotes() const { return editState().deletedNotes; }
    std::map<NoteIdentifier, std::int64_t> nudges() const { return editState().nudges; }
    std::map<NoteIdentifier, DrumVoice> voiceNudges() const { return editState().voiceNudges; }
    /// The edits as made on the recorded presses; they hold at every grid.
    const HitEdits& hitEdits() const { return edits_; }
    /// The edits as a pattern stores them.
    EditState editState() const;
    const std::optional<NoteIdentifier>& selectedNote() const { return selectedNote_; }
    void setSelectedNote(std::optional<NoteIdentifier> note);
    const std::vector<RenderingDirective>& renderingDirectives() const { return renderingDirectives_; }
    const std::optional<double>& lastTapTime() const { return lastTapTime_; }
    /// The last pass was not kept because none of its hits could be placed: it had no pulse of
    /// its own to place them by (see finishRecording). Cleared when the next pass starts.
    bool lastPassUnplaced() const {
        return lastTakeNotice_ && lastTakeNotice_->result == TakeNotice::Result::unplaced;
    }
    /// How the last take ended, when it stopped by itself or was not kept; none after a take the
    /// musician stopped and that was kept (or held nothing). Cleared when the next take starts.
    const std::optional<TakeNotice>& lastTakeNotice() const { return lastTakeNotice_; }
    /// Kept passes (from a pattern saved before such passes were refused) that have hits but no
    /// pulse of their own, none of whose hits lands on the grid.
    std::size_t unplacedPassCount() const;
    /// Seconds of the song without a J after which the next J ends the take.
    double tapTimeoutInterval() const { return 1.8; }
    /// The speed the song plays at while keys come in (1 = as recorded). Tap times are wall-clock
    /// seconds, so the pause that ends a take lasts tapTimeoutInterval() / speed of them. A speed
    /// that is not a positive finite number counts as 1.
    double playbackSpeed() const { return playbackSpeed_; }
    void setPlaybackSpeed(double speed);
    std::size_t minimumTapCountForPattern() const { return ostinel::minimumTapCountForPattern; }

    // ---- recording ----
    void startRecording();
    void finishRecording();
    /// The view's entry point for key presses it does not use itself (`key` lower-cased, one
    /// character); true when the engine used the key. Keys are ignored while not recording.
    bool handleKey(const QString& key, double time);
    void recordTap(double time);
    void recordInstrumentHit(DrumVoice voice, double time);
    void resetRecordingState();
    /// Empties passes, edits and directives; leaves recording, settings and identities alone.
    /// It can be undone.
    void clear();
    std::vector<double> referenceTaps() const;
    void deriveTempo(const TranscriptionPass& pass);
    void autoSaveIfEditing();

    // ---- unsaved work ----
    /// True when the engine holds something that no saved pattern holds: its passes, edits,
    /// settings or directives differ from those it was loaded from or last copied into a pattern.
    /// An engine without passes that edits no pattern has nothing to lose.
    bool hasUnsavedWork() const;
    /// The pattern store has copied the transcription, as it is now, into this pattern.
    void markSavedAs(const Uuid& patternID);
    /// The pattern that last took the transcription (loaded from it or saved into it), if any:
    /// unsaved work is then changes not yet in that pattern.
    std::optional<Uuid> savedPatternID() const;
    /// The pattern was deleted: what the engine held only through it is unsaved again.
    void forgetSavedPattern(const Uuid& patternID);
    /// A pass is being recorded and already holds a tap or a hit: work that no pass holds yet,
    /// lost if the session is replaced or the program ends before the pass is finished.
    bool hasTakeInProgress() const;

    // ---- the grid ----
    std::int64_t stepsPerTap() const;
    std::int64_t stepsPerBar() const;
    BeatLayout beatLayout() const;
    /// T: the grid's number of steps, 0 without a reference.
    std::int64_t totalSteps() const;
    std::vector<GridNote> gridNotes() const;

    // ---- editing (cells as displayed) ----
    void nudgeNote(DrumVoice voice, std::int64_t step, std::int64_t delta);
    void changeNoteVoice(DrumVoice voice, std::int64_t step, std::int64_t delta);
    void deleteNote(DrumVoice voice, std::int64_t step);
    /// Brings back the deleted note shown faintly at (voice, step) and selects it; auto-saves.
    /// Nothing happens where no deleted note shows.
    void reviveNote(DrumVoice voice, std::int64_t step);
    NoteIdentifier resolveSourceNote(DrumVoice voice, std::int64_t step) const;
    /// Deleted notes as the grid shows them, faintly, in cells no live note covers.
    std::vector<GridNote> ghostNotes() const;
    /// True when the cell shows a deleted note (and no live one).
    bool showsDeletedNoteAt(DrumVoice voice, std::int64_t step) const;

    // ---- undo ----
    // Every change of the grid (delete, revive, move, voice change, Clear, and each kept take)
    // can be taken back and done again, for as long as the engine lives, one step at a time, last
    // first. Undoing or redoing a note edit or a take auto-saves as the step did; Clear, which
    // does not save, does not either. A take's step holds the passes and edits from before and
    // after it (a Replace take removes older hits and their edits), so both come back exactly.
    // A take stands on the grid it started with: nothing is undone or redone under it.
    bool canUndo() const { return !isRecording_ && !undoSteps_.empty(); }
    bool canRedo() const { return !isRecording_ && !redoSteps_.empty(); }
    void undo();
    void redo();
    /// What a step of the history is, so that taking it back can be told.
    enum class HistoryKind { noteEdit, clear, take };
    /// What Undo (or Redo) would take back (or do again) now, or none.
    std::optional<HistoryKind> nextUndo() const;
    std::optional<HistoryKind> nextRedo() const;

    // ---- playback, patterns, directives ----
    PlaybackLoop playbackEvents(double bpm) const;
    std::vector<PlaybackEvent> timedEvents(const std::vector<GridNote>& notes, double stepSeconds) const;
    void loadPattern(const Pattern& pattern);
    void removeRenderingDirective(const Uuid& id);

signals:
    void songIDChanged();
    void editingPatternIDChanged();
    void passesChanged();
    void configChanged();
    void onAutoSaveChanged();
    void keyAssignmentsChanged();
    void tapKeyChanged();
    void isRecordingChanged();
    void currentPassChanged();
    void derivedTempoBPMChanged();
    void recordingModeChanged();
    void deletedNotesChanged();
    void nudgesChanged();
    void voiceNudgesChanged();
    void selectedNoteChanged();
    void renderingDirectivesChanged();
    void lastTapTimeChanged();
    void lastPassUnplacedChanged();
    void lastTakeNoticeChanged();
    /// What can be undone or redone changed.
    void historyChanged();

private:
    void setDerivedTempo(std::optional<double> bpm);
    void setLastTapTime(std::optional<double> time);
    void setLastTakeNotice(std::optional<TakeNotice> notice);
    void finishTake(TakeNotice::Stop stop);
    /// Whether any hit of `pass`, finished after the kept passes, lands on the grid.
    bool placesAnyHit(const TranscriptionPass& pass) const;
    void emitEditsChanged();
    /// One step of the undo history: a note edit (the presses' edits before and after, and the
    /// first press of the note, selected where it shows after an undo or redo), a Clear (what it
    /// emptied), or a kept take (the passes, edits and tempo before and after it).
    struct HistoryStep {
        using Kind = HistoryKind;
        Kind kind = Kind::noteEdit;
        HitEdits before;
        HitEdits after;
        std::optional<HitIdentifier> note;
        bool selectAfterRedo = true;
        std::vector<TranscriptionPass> passes;  // before a Clear or a take
        std::vector<TranscriptionPass> passesAfter;  // after a take
        std::vector<RenderingDirective> renderingDirectives;
        std::optional<double> derivedTempoBPM;  // before a Clear or a take
        std::optional<double> derivedTempoAfter;  // after a take
        std::optional<NoteIdentifier> selection;
    };
    /// Records a note edit that changed the edits from `before`, made on the note at (voice, step).
    void recordNoteEdit(HitEdits before, std::optional<HitIdentifier> note, bool selectAfterRedo);
    void clearContent();
    void clearHistory();
    /// A step of `kind` holding the content as it is now, as its "before" side.
    HistoryStep stepFromContent(HistoryStep::Kind kind) const;
    /// A new step: what could be redone is gone.
    void pushHistoryStep(HistoryStep step);
    /// Puts back the passes, edits and tempo of one side of a take's step.
    void restoreTakeSide(const std::vector<TranscriptionPass>& passes, const HitEdits& edits,
                         std::optional<double> tempo, std::optional<NoteIdentifier> selection);

    Uuid sessionID_;
    std::optional<Uuid> songID_;
    std::optional<Uuid> editingPatternID_;
    std::vector<TranscriptionPass> passes_;
    InterpretationConfig config_;
    AutoSave onAutoSave_;
    std::vector<KeyAssignment> keyAssignments_ = defaultKeyAssignments();
    std::string tapKey_ = "j";
    bool isRecording_ = false;
    std::optional<TranscriptionPass> currentPass_;
    std::optional<double> derivedTempoBPM_;
    RecordingMode recordingMode_ = RecordingMode::add;
    HitEdits edits_;
    std::optional<NoteIdentifier> selectedNote_;
    std::vector<RenderingDirective> renderingDirectives_;
    std::optional<double> lastTapTime_;
    std::optional<TakeNotice> lastTakeNotice_;
    double playbackSpeed_ = 1.0;
    /// What a pattern stores, as the pattern last loaded or saved holds it.
    struct SavedContent {
        Uuid patternID;
        std::vector<TranscriptionPass> passes;
        InterpretationConfig config;
        std::vector<RenderingDirective> renderingDirectives;
        HitEdits edits;
    };
    std::optional<SavedContent> saved_;
    std::vector<HistoryStep> undoSteps_;
    std::vector<HistoryStep> redoSteps_;
};

}  // namespace ostinel
