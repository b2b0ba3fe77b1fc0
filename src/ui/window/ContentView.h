#pragma once
// The main window's content and controller: the library sidebar beside the detail area, which
// shows the empty state, a song that could not be opened, or the workspace (the player pane
// alone, or above the transcription tool). It owns the window's state: the selected song and
// pattern, the song actually loaded in the engine, the transcription sessions (one per song),
// the pattern player, the flags the player pane shares, and the one key dispatcher.
//
//     ContentView content(services);          // AppServices: engine, library, patterns, stem jobs
//     window.setCentralWidget(&content);
//     connect(&content, &ContentView::windowTitleTextChanged, &window, &QWidget::setWindowTitle);
//
// Loading: selecting a song shows it at once, with a spinner in place of the waveform, while a
// worker decodes its file; a short step on the main thread then hands the decoded audio to the
// engine and restores the song's settings. Each load has a generation number, so the result of
// a load that a later selection (or a deletion) replaced is dropped. The id of the loaded song
// is set only after the engine took its file. A failed load leaves the engine stopped and
// empty, and nothing (settings, stems, volumes, patterns) is ever written to a song that is not
// the loaded one: the pane's write-back is suspended from the selection until the load has
// landed, and the mixer is bound to the loaded song only.
//
// Keys: one application event filter, for this window only, when no modal dialog or popup is
// open. Order: text focus passes everything; Space plays and pauses (repeats swallowed); the
// transcription tool's own keys while it is shown; the alignment-mode keys; then the Ctrl, Alt
// and plain keys. Dialogs a key opens are posted, and the state is checked again when answered.
//
// Quit: the same application filter holds back the close of the window (its close button,
// Ctrl+Q) while something would be lost: unsaved taps of any song and a running split are named
// in one question, and changes a failed save kept in memory are saved once more and, if that
// fails too, asked about.
//
// Main thread only.

#include "platform/Bookmark.h"
#include "platform/audio/PcmBuffer.h"
#include "transcription/Pattern.h"
#include "transcription/Uuid.h"
#include "ui/common/Announce.h"
#include "ui/common/AppServices.h"
#include "ui/waveform/WaveformTagMarker.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QUuid>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QKeyEvent;
class QSplitter;
class QStackedWidget;
class QTimer;

namespace ostinel {
class PatternPlayer;
class TranscriptionEngine;
}  // namespace ostinel

namespace ostinel::ui {

class EmptyStateView;
class LibrarySidebar;
class LoadFailureView;
class PlayerView;
class SongImport;
class SongLoadingView;
class StemMixerPanel;
class TranscriptionView;
class WaveformSection;
class WaveformView;

/// What the key dispatcher did with one key press.
enum class KeyAction {
    PassedOn,     // no stage took it: it goes on to the focused widget
    LeftToTool,   // a key the transcription tool owns, unused by it now: goes on, no shortcut runs
    ToolHandled,  // the transcription tool used it
    Swallowed,    // taken with no effect (a held Space, "n" without a loop, ...)
    ForControl,   // the focused dial, slider or grid takes it (arrows, Page Up/Down): goes on
    PressedButton,  // Return on a focused button clicked it
    TogglePlayPause,
    ExitAlignmentMode,
    ShiftBeatOffset,
    StepBeatsPerBar,
    SetDownbeat,
    TapTempo,
    SeekToStart,
    SeekToEnd,
    SeekBy,
    ToggleStemMixer,
    Stop,
    OpenPanel,
    FindSong,
    Rename,
    CloseTool,
    ShiftLoop,
    ClearLoop,
    AdjustSpeed,
    ResetSpeed,
    ToggleLoop,
    LoopIn,
    LoopOut,
    Notate,
    ToggleMetronome,
    ToggleAlignmentMode,
    MoveToPart,  // F6 or Shift+F6: the focus to the next or previous part of the window
    SayPosition,  // Alt+T: the playhead's time told to a screen reader
};
const char* keyActionName(KeyAction action);

class ContentView : public QWidget {
    Q_OBJECT

public:
    using Region = std::pair<double, double>;

    /// Low enough that the player and the tool fit a window of the minimum size (800 x 600)
    /// below the menu bar: opening the tool never makes the window grow.
    static constexpr int playerMinimumHeightWithTool = 240;
    /// The player's height over the tool that shows the waves, Play and the loop whole.
    static constexpr int playerHeightBesideTheTool = 300;
    static constexpr int toolMinimumHeight = 320;

    explicit ContentView(AppServices& services, QWidget* parent = nullptr);
    ~ContentView() override;

    /// Shows the open dialog and imports the chosen files ("Add Song", Ctrl+O, the File menu).
    void requestOpenPanel();

    // --- State ----------------------------------------------------------------------------------
    const std::optional<QUuid>& selectedSongId() const { return selectedSongId_; }
    /// The song whose file is in the engine; none while a song loads and after a failed load.
    const std::optional<QUuid>& loadedSongId() const { return loadedSongId_; }
    /// The song whose file is being decoded; none when no load is under way.
    const std::optional<QUuid>& loadingSongId() const { return loadingSongId_; }
    bool isLoadingSong() const { return loadingSongId_.has_value(); }
    /// True from the selection of a song with saved stems, while its file is decoded and its
    /// stems are read and attached, until they are in or have failed; the song plays as soon as
    /// its file is in.
    bool isLoadingSavedStems() const { return isLoadingSavedStems_; }
    /// Reads this window started that have not come back yet (song files being decoded, saved
    /// stems being read), those a later selection or a deletion replaced included.
    int readsInFlight() const { return readsInFlight_; }
    const std::optional<Uuid>& selectedPatternId() const { return selectedPatternId_; }
    bool isTranscriptionToolShown() const { return showTool_; }
    bool isAlignmentMode() const { return alignmentMode_; }
    bool isRenamePresented() const { return renamePresented_; }
    bool isStemMixerVisible() const { return stemMixerVisible_; }
    const std::optional<Region>& notatingRegion() const { return notatingRegion_; }
    /// The session the tool shows; never null.
    TranscriptionEngine* currentSession() const { return current_; }
    /// A song's session, if it has one.
    TranscriptionEngine* sessionOf(const QUuid& songID) const;
    /// True when the current session holds work that no saved pattern holds, a take being
    /// recorded included.
    bool hasUnsavedTranscription() const;
    /// True when any song's session (or the songless one) holds such work: quit loses it.
    bool hasAnyUnsavedTranscription() const;
    /// Writes the pane's pending practice settings to the library now (quit calls it first).
    void flushPendingWrites();
    /// The guard of the window's close and quit paths. Writes pending settings and retries a
    /// failed save; returns true when nothing would be lost, and the caller closes at once.
    /// Otherwise asks (on a later turn of the event loop) one question naming unsaved taps and a
    /// running split, and then, if saving still fails, whether to quit without the changes;
    /// returns false, and calls `quitNow` when the user agreed (after a running split wound
    /// down). Cancel, the default, changes nothing. The window's Close event runs it.
    bool confirmQuit(std::function<void()> quitNow);
    /// Reason of the last failed load, while the detail area shows it.
    bool isShowingLoadFailure() const;
    QString windowTitleText() const;
    /// The markers of the loaded song's tagged patterns, as handed to the waveform.
    QList<WaveformTagMarker> patternMarkers() const;

    // --- Parts (tests and the shell) -------------------------------------------------------------
    LibrarySidebar* sidebar() const { return sidebar_; }
    PlayerView* playerView() const { return player_; }
    TranscriptionView* transcriptionView() const { return transcriptionView_; }
    LoadFailureView* loadFailureView() const { return failureView_; }
    EmptyStateView* emptyStateView() const { return emptyState_; }
    PatternPlayer& patternPlayer() const { return *patternPlayer_; }
    /// The song's waveform; one for the window's life (the View menu zooms it).
    WaveformView* waveformView() const;
    /// The page the detail area shows: the empty state, the load failure or the workspace.
    QWidget* currentDetail() const;

    // --- Actions ----------------------------------------------------------------------------------
    /// A click on a song row: selects it (loading it when it was not selected) and unlinks the
    /// current session from its saved pattern.
    void selectSong(const QUuid& songID);
    /// A click on a pattern row: after the discard question when the current session holds
    /// unsaved taps, selects its song and opens the pattern in the tool.
    void selectPattern(const QUuid& songID, const Uuid& patternID);
    /// Imports one audio file: checks it, handles a song of the same title, adds it, selects it.
    void importFile(const QString& path);
    /// Imports each file as importFile would, selects the last one added, and names in one
    /// message every file that could not be added, with why. Several files are read off the
    /// main thread and join the library in batches, the list showing "Adding N of M…" with a
    /// Stop button meanwhile; files given while an add runs join it.
    void importFiles(const QStringList& paths);
    /// Files given to the program (its command line, a later start handing them over): added as
    /// importFiles adds them, and the last one opened at the add's end, also when the add runs
    /// beside a song already open. An add of several files chosen in the window leaves the song
    /// open as it is, and Stop never opens one in its place.
    void openFiles(const QStringList& paths);
    /// True while an add of several files runs.
    bool isImporting() const;
    /// Files of the running add, and those read so far (0 and 0 when none runs).
    int importTotal() const;
    int importDone() const;
    /// Ends the running add after the file being read; what was read is added, and the add's
    /// end is reported as usual. Nothing when none runs.
    void stopImport();
    /// Asks, then deletes the song with its patterns and session.
    void requestDeleteSong(const QUuid& songID);
    /// Asks, then deletes the saved pattern.
    void requestDeletePattern(const Uuid& patternID);
    /// Opens the tool for a region of the selected song. A hidden tool whose session holds
    /// unsaved work (kept while another song was selected) is shown again with that work;
    /// otherwise a fresh session replaces the current one, after the discard question when that
    /// one holds unsaved work.
    void requestNotate(const Region& region);
    /// Closes the tool, after the discard question when needed.
    void requestCloseTool();
    /// A tap on a pattern marker of the waveform; asks before it replaces unsaved taps.
    void markerTapped(const WaveformTagMarker& marker);

    void setAlignmentMode(bool on);
    void setRenamePresented(bool on);
    void setStemMixerVisible(bool on);

    /// Play/Pause from a key or the menu: while a song loads, a press is kept and the song plays
    /// once it has loaded (the Play button shows the wait); a second press, Stop or another song
    /// cancels it. Otherwise the engine's play/pause.
    void togglePlayPause();
    /// True while a press of Play waits for the loading song.
    bool isPlayPending() const { return playPending_; }
    /// Forgets a press of Play that waits for the loading song (Stop).
    void cancelPendingPlay() { setPlayPending(false); }

    /// The dispatcher for one key press of this window (the event filter calls it).
    KeyAction handleKeyPress(QKeyEvent* event);

    /// The parts of the window F6 moves between, in its order: the library, the player, the stem
    /// mixer, the transcription tool.
    enum class Part { Library, Player, Mixer, Tool };
    /// The part that holds `widget`, or none.
    std::optional<Part> partOf(const QWidget* widget) const;
    /// Gives the focus to the next shown part (`step` +1) or the previous one (-1), to the
    /// control last focused there, else its first control; false when no other part is shown.
    bool moveFocusToPart(int step);

    /// The view's own name while it holds the keys itself (a reader's word for it then).
    static QString ownKeysName();

signals:
    /// "Ostinel", or "<song title> — Ostinel" while a song is selected.
    void windowTitleTextChanged(const QString& text);
    /// After each selection change has been handled (loaded or failed); for a song whose file
    /// is decoded, when the load has landed.
    void songLoadFinished(const QUuid& songID, bool loaded);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    /// How long after it would have been taken with nothing queued in front a key event is taken (ms).
    qint64 keyEventBehind(const QKeyEvent* key);

private:
    struct SessionDeleter {
        void operator()(TranscriptionEngine* session) const;
    };
    using SessionPtr = std::unique_ptr<TranscriptionEngine, SessionDeleter>;
    struct LoadFailure {
        QUuid songID;
        QString title;
        QString path;
        QString reason;
    };

    void buildLayout();
    void buildWorkspace();
    void updateDetail();
    void updateSidebarSelection();
    void updateWindowTitle();
    void updateMarkers();

    // Selection and loading.
    void setSelectedSong(std::optional<QUuid> songID);
    void selectedSongChanged(const QUuid& songID);
    /// Starts loading; true when the outcome is already known (no such song, a bookmark that
    /// does not resolve), false while the file is being decoded.
    bool loadSong(const QUuid& songID);
    /// The main-thread end of a load whose decoding finished (`error` empty on success).
    void songDecoded(const QUuid& songID, const ResolvedBookmark& resolved, SharedPcmBuffer buffer,
                     const QString& error);
    /// Ends the loading state and reports the outcome.
    void finishLoading(const QUuid& songID);
    void setLoadingShown(bool shown);
    struct SavedStemsAttempt;
    /// Plays the first saved split that fits the loaded file, read in the background.
    void loadSavedStems(const Song& song);
    void tryNextSavedStems(const std::shared_ptr<SavedStemsAttempt>& attempt);
    /// Once the song's own splits are used up: the splits of its recording found in the stems
    /// root join the candidates.
    void lookForSplitsOnDisk(SavedStemsAttempt& attempt);
    /// Marks the song whose saved stems load (none: no load); the mixer follows it.
    void setLoadingSavedStems(std::optional<QUuid> songID);
    /// The player and the mixer belong to no song, and no saved stems are said to load.
    void bindPanesToNoSong();
    void applySettings(const Song& song);
    /// A press of Play while a song loads: kept, or cancelled when one was kept. False when no
    /// song loads (the press is the engine's).
    bool takePlayPressWhileLoading();
    void setPlayPending(bool pending);
    void failLoad(const Song& song, const QString& path, const QString& reason);
    void locateFailedSong();
    /// Removes the song from the library, then drops what the window and the patterns hold of it.
    void removeSongData(const QUuid& songID);
    /// The window's and the pattern store's part of removing a song the library no longer has:
    /// its load, its place in the engine, its patterns and its session.
    void dropSongData(const QUuid& songID);
    /// Checks the file and adds it (or finds the song it already is); none, with why, when it
    /// cannot be added.
    std::optional<QUuid> addFileToLibrary(const QString& path, QString& reason);
    /// Hands what the add's worker has read to the library (one save for the batch).
    void takeImportResults();
    void showImportProgress();
    /// The add is through: its last song is selected and the files that failed are named.
    void finishImport();
    /// A quit during an add: the worker stops, what it read is added and saved.
    void endImportForQuit();
    /// "Stop adding and quit?"'s count of the songs not added yet.
    QString importQuitText() const;
    /// The open "Stop adding and quit?" says the count as the add goes on, and goes when it ends.
    void updateImportQuitQuestion();

    // Sessions and the tool.
    TranscriptionEngine* transcriptionSession(const QUuid& songID);
    /// Makes `session` current (rebinding the view first) and, with a song, that song's session.
    void installSession(SessionPtr session, std::optional<QUuid> songID);
    SessionPtr makeSession(std::optional<QUuid> songID) const;
    /// The songless session and every song's; the current one is always among them.
    std::vector<TranscriptionEngine*> allSessions() const;
    void bindCurrentSession();
    /// The one test of every discard question: passes or edits no saved pattern holds, or a
    /// take being recorded.
    static bool holdsUnsavedWork(const TranscriptionEngine* session);
    /// Runs `proceed` at once when `replaced` (the session it would replace; may be null) holds
    /// no unsaved work, else after the discard question, when the answer is Discard and the
    /// window still shows what it showed when asked.
    void confirmDiscardThen(const TranscriptionEngine* replaced, std::function<void()> proceed);
    /// Shows the tool again on the current session, whose work was kept while the tool was hidden.
    void showKeptSession(const Region& requested);
    void openTranscriptionTool(const QUuid& songID, std::optional<Region> region);
    void closeTranscriptionTool();
    void openPattern(const Pattern& pattern);
    void openPatternRow(const QUuid& songID, const Uuid& patternID);
    void applyMarkerTap(const WaveformTagMarker& marker);

    // Quit.
    /// What the quit would discard of the transcriptions: one sentence per session that holds
    /// unsaved work, naming its song and the kind of work, the shown session first.
    QString unsavedTranscriptionText() const;
    void askAboutUnsavedFiles(bool discardSplit, std::function<void()> quitNow);
    void approveQuit(bool discardSplit, const std::function<void()>& quitNow);
    /// Runs confirmQuit for a Close event of the top-level window; true when it was held back.
    bool guardWindowClose(QObject* watched, QEvent* event);
    void deletePattern(const Uuid& patternID);
    void savePattern(const QString& name);
    void updateLoadedPattern();
    void addTag(double time);
    void removeTag(const Uuid& tagID);
    void renameTag(const PatternTag& tag, const QString& label);
    void setToolShown(bool shown);
    /// Gives the player pane its content's height above the tool, until the user drags the
    /// divider.
    void sizeToolSplit();
    int playerHeightWithTool() const;
    /// The player's height beside the tool where the window has room to spare: the waveform at
    /// its largest, the mixer's every strip in view.
    int playerHeightUsingTheRoom() const;
    /// The waveform's height when the pane has room for it (it gives way down to its minimum).
    void setWaveformPreferredHeight(int height);
    std::optional<Pattern> loadedPattern() const;

    // Keys.
    bool acceptsKeysFrom(QObject* receiver) const;
    bool transcriptionOwnsKey(const QKeyEvent* event) const;
    KeyAction alignmentModeKey(const QKeyEvent* event);
    static bool isAlignmentExitKey(const QKeyEvent* event);
    /// The keys that edit a selected note: the arrows, Delete and Backspace, without Ctrl or Alt.
    static bool isNoteEditKey(const QKeyEvent* event);
    /// The keyboard is in the song list, its filter or the mixer, not on the tool or the player.
    bool keysAreElsewhere() const;
    /// Tell a reader the speed and the playhead after a key changed them.
    void saySpeed();
    void sayWhereSeekWent();
    /// Tell a reader the tool opened, with what it holds (its span or its pattern).
    void sayToolOpened();
    KeyAction controlKey(const QKeyEvent* event);
    KeyAction altKey(const QKeyEvent* event);
    KeyAction plainKey(const QKeyEvent* event);
    void seekBy(double delta);
    void adjustSpeed(double delta);
    void toggleLoop();
    /// "n": the tool on the loop, or a word on why it did not open.
    void notateLoop();
    /// The loop and notate keys pressed while the selected song was read, played now it is in.
    void replayKeysWhileLoading();
    void setLoopIn();
    void setLoopOut();
    void replayIfPlaying();
    void shiftBeatOffset(double delta);
    void stepBeatsPerBar(int step);
    void setDownbeatAtPlayhead();
    /// A tap of the tempo, by key; the tempo it gives is told.
    void tapTempo();
    /// Tells a screen reader where the playhead is, and in how long a song.
    void sayPosition();
    /// The detail's controls shown and hidden from now until the event loop has laid them out
    /// are not told one by one (a song's load, the tool or a pattern opened).
    void quietenRebuild();
    void sayLoop();

    AppServices& services_;
    std::unique_ptr<PatternPlayer> patternPlayer_;

    LibrarySidebar* sidebar_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    EmptyStateView* emptyState_ = nullptr;
    LoadFailureView* failureView_ = nullptr;
    QWidget* workspace_ = nullptr;
    QSplitter* workspaceSplit_ = nullptr;
    PlayerView* player_ = nullptr;
    WaveformSection* waveform_ = nullptr;
    QStackedWidget* waveformSlot_ = nullptr;  // the waveform, or the spinner while a song loads
    SongLoadingView* loadingView_ = nullptr;
    StemMixerPanel* mixer_ = nullptr;
    QMetaObject::Connection recordingHold_;  // the current session's take holds the mixer
    TranscriptionView* transcriptionView_ = nullptr;

    std::unique_ptr<QuietRebuild> quietLoad_;     // from a load's start to its end
    std::unique_ptr<QuietRebuild> quietStems_;    // while a song's saved stems load
    std::unique_ptr<QuietRebuild> quietRebuild_;  // until the event loop's next turn
    std::uint64_t quietTurn_ = 0;

    std::optional<QUuid> selectedSongId_;
    std::optional<QUuid> loadedSongId_;
    std::optional<QUuid> loadingSongId_;
    bool isLoadingSavedStems_ = false;
    bool playPending_ = false;
    /// "l" and "n" pressed while the selected song is read, in order: kept, as Play is.
    QString keysWhileLoading_;
    bool seekKeyHeld_ = false;          // the seek being made is a held key's repeat
    QTimer* seekSaidWhenLetGo_ = nullptr;  // a held seek key's place, said once it stops
    /// The last key let go and when (the event's time stamp): a press of it at that very moment
    /// is the key held down (see eventFilter).
    int lastReleasedKey_ = 0;
    quint64 lastReleaseTime_ = 0;
    /// The least time seen between a key event's time stamp and its handling (ms, our clock less
    /// the X server's): the way there with nothing queued in front (see `keyEventBehind`).
    qint64 keyLagFloor_ = std::numeric_limits<qint64>::max();
    std::uint64_t savedStemsRun_ = 0;  // bumped by every saved-stems load; older answers are dropped
    std::uint64_t loadGeneration_ = 0;  // bumped by every load and by deleting the loading song
    int readsInFlight_ = 0;
    /// The newest generation, for the decoding workers: a queued load that is no longer the
    /// newest is skipped.
    std::shared_ptr<std::atomic<std::uint64_t>> newestLoad_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::optional<Uuid> selectedPatternId_;
    std::map<QUuid, SessionPtr> sessions_;
    SessionPtr songlessSession_;
    TranscriptionEngine* current_ = nullptr;
    bool showTool_ = false;
    bool toolSplitSizedByUser_ = false;
    std::optional<int> keptPlayerHeightWithTool_;  // the player's height over the tool, last dragged
    std::optional<Region> notatingRegion_;
    /// The region a song's session was notated for, kept while another song is selected, so
    /// that showing the session again tags a save with the region its passes were played on.
    std::map<QUuid, Region> keptRegions_;
    bool alignmentMode_ = false;
    bool renamePresented_ = false;
    bool stemMixerVisible_ = false;
    std::optional<LoadFailure> loadFailure_;
    SongImport* import_ = nullptr;
    QTimer* importTimer_ = nullptr;  // takes the worker's results in batches while it runs
    std::optional<QUuid> importChosen_;  // the last file of the add that is a song now
    QStringList importFailedNames_;
    QStringList importFailedLines_;
    QString importLastReason_;
    int importGiven_ = 0;
    int importTaken_ = 0;  // files of the add whose outcome the window took
    int importAdded_ = 0;  // songs the add brought into the library
    int importExisting_ = 0;  // files of the add that already were songs
    bool importInBackground_ = false;  // an add of several files, read beside the window
    bool importOpensChosen_ = false;   // files given to the program joined it: its end opens one
    bool importStopped_ = false;       // ended by Stop
    bool importQuitApproved_ = false;  // "Stop adding and quit?" was answered Quit
    int importQuitTicket_ = 0;  // "Stop adding and quit?" while it is open
    std::function<void()> importQuitNow_;  // what its Quit does
    bool quitQuestionOpen_ = false;
    bool quitApproved_ = false;
    QString lastWindowTitle_;
    /// The control last focused in each part, for F6 to return to.
    std::map<Part, QPointer<QWidget>> lastFocusInPart_;
    /// The part that had the focus last: a field that gives up its focus on Escape leaves none,
    /// and F6 either way goes on from there.
    std::optional<Part> lastPart_;
};

}  // namespace ostinel::ui
