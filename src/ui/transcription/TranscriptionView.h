#pragma once
// The drum transcription tool shown under the player pane: a left column with the
// configuration, the recording controls, the voice legend and the pattern's tags, and a right
// pane with the header (tempo, pattern playback, Update, Save As…, close) above the note grid.
//
// The view owns no persistence: saving, updating and tagging go out as signals that the main
// window turns into pattern-store calls. It owns no audio either: it starts and stops the
// window's one PatternPlayer. The tool's keys are one stage of the main window's key dispatcher
// (`handleKey`); the view installs no event filter of its own, and reads the session bound at
// the moment of each event. Only text fields take the keyboard focus.

#include "transcription/Pattern.h"
#include "transcription/Uuid.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QKeyEvent;

namespace ostinel {
class PatternPlayer;
class TranscriptionEngine;
}  // namespace ostinel

namespace ostinel::ui::transcription {
class ConfigSection;
class GridPane;
class RecordingControls;
class SaveDialog;
class TagSection;
}  // namespace ostinel::ui::transcription

namespace ostinel::ui {

class TranscriptionView : public QWidget {
    Q_OBJECT

public:
    /// Seconds on a monotonic clock (like the system's uptime); taps and hits are stamped with it.
    using Clock = std::function<double()>;

    explicit TranscriptionView(PatternPlayer& patternPlayer, QWidget* parent = nullptr);
    ~TranscriptionView() override;

    /// Binds the session the tool shows and edits; nullptr unbinds. The window unbinds a session
    /// before deleting it. Handing over another session stops the pattern player.
    void setSession(TranscriptionEngine* engine);
    TranscriptionEngine* session() const;
    /// The saved pattern the session edits, if any; its tags feed the tag list.
    void setLoadedPattern(std::optional<Pattern> pattern);
    const std::optional<Pattern>& loadedPattern() const;
    /// The song position in seconds, read when a tag is added and while the tag button is drawn.
    void setCurrentSongTime(std::function<double()> currentSongTime);
    /// The tool's height that shows its settings, "● Rec", the mode and the pass line unscrolled.
    int heightShowingRecordingControls() const;
    /// The tool's height that shows its whole settings column (the voices and tags too) unscrolled.
    int heightShowingSettings() const;
    /// The tool's narrowest: its settings under the grid.
    QSize minimumSizeHint() const override;
    /// Scrolls the left column, as little as it can, to show "● Rec", the mode and the pass line.
    void revealRecordingControls();
    /// The speed the song plays at, read with each key that reaches the session (a pause that
    /// ends a take is measured in song time).
    void setPlaybackSpeed(std::function<double()> playbackSpeed);

    /// The tool's stage of the window's key dispatcher: true when the key was used.
    bool handleKey(QKeyEvent* event);

    // ---- actions (buttons and keys) ----
    /// Play when stopped, stop when playing.
    void togglePatternPlayback();
    /// Finishes the pass being recorded, or stops the pattern and starts a new pass.
    void toggleRecording();
    /// Asks "Clear N passes?" and, when confirmed, stops the pattern and clears the session.
    void requestClear();
    /// Undo and Redo of the grid's edits (Ctrl+Z, Ctrl+Shift+Z and the Edit menu): they act on
    /// the shown session while the tool is shown; with nothing to undo or redo, the header says so.
    void undo();
    void redo();
    bool canUndo() const;
    bool canRedo() const;
    /// Opens the save dialog (on the next turn of the event loop).
    void presentSaveSheet();
    bool isSaveSheetShown() const;

    /// The message of the last playback failure shown in the header; empty when none is shown.
    QString playbackErrorText() const;
    /// What the tool tells about the last take or the passes it keeps (stopped by itself, not
    /// kept, hits that cannot be placed); empty when nothing is shown.
    QString noticeText() const;

    // ---- parts, for tests ----
    transcription::ConfigSection* configSection() const;
    transcription::RecordingControls* recordingControls() const;
    transcription::TagSection* tagSection() const;
    transcription::GridPane* gridPane() const;
    /// The height from the view's top that shows the recording controls ("● Rec", the mode
    /// and the pass line) whole.
    int recordingControlsHeight() const;
    transcription::SaveDialog* saveDialog() const;
    /// Applies pending changes of the session to the widgets now (they follow on the next turn
    /// of the event loop otherwise).
    void refreshNow();
    /// Tests: the clock that stamps taps and hits.
    void setClockForTesting(Clock clock);

signals:
    void savePatternRequested(const QString& name);
    void updatePatternRequested();
    void addTagRequested(double time);
    void removeTagRequested(const ostinel::Uuid& tagID);
    void renameTagRequested(const ostinel::PatternTag& tag, const QString& label);
    void closeRequested();
    /// What canUndo() and canRedo() answer may have changed.
    void undoAvailabilityChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Private;
    void scheduleRefresh();
    void arrange(bool narrow);
    void wrapHeader(bool wrap);
    void placeSettingsUnderTheGrid();
    bool handleCommandShortcut(QKeyEvent* event);
    bool handlePlainShortcut(QKeyEvent* event);
    void showPlaybackError(const QString& message);
    std::unique_ptr<Private> d;
};

}  // namespace ostinel::ui
