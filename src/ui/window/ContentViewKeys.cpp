// The window's one key dispatcher and the actions its keys share.

#include "audio/AudioEngine.h"
#include "transcription/TranscriptionEngine.h"
#include "ui/common/Announce.h"
#include "ui/common/DialogService.h"
#include "ui/common/Focus.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/TimeFormat.h"
#include "ui/player/PlayerView.h"
#include "ui/player/TempoPanels.h"
#include "ui/transcription/TranscriptionView.h"
#include "ui/window/ContentView.h"
#include "ui/window/LibrarySidebar.h"
#include "ui/window/SongLoading.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

namespace ostinel::ui {

namespace {

struct Modifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;

    explicit Modifiers(const QKeyEvent* event) {
        const Qt::KeyboardModifiers m = event->modifiers();
        ctrl = m.testFlag(Qt::ControlModifier);
        alt = m.testFlag(Qt::AltModifier);
        shift = m.testFlag(Qt::ShiftModifier);
        meta = m.testFlag(Qt::MetaModifier);
    }
    bool none() const { return !ctrl && !alt && !shift && !meta; }
    bool exactly(bool c, bool a, bool s, bool m) const { return ctrl == c && alt == a && shift == s && meta == m; }
};

/// The key as the character it gives with at most Shift, lower-cased; empty when it gives none.
/// Shift still counts: Shift+[ gives "{", Shift+M gives "m".
QString keyCharacter(const QKeyEvent* event) {
    const int key = event->key();
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return QString(QChar('a' + (key - Qt::Key_A)));
    if (key >= 0x20 && key < 0x7f) return QString(QChar(key)).toLower();
    const QString text = event->text();
    if (!text.isEmpty() && text.front().isPrint()) return text.left(1).toLower();
    return {};
}

constexpr std::array<std::int64_t, 8> beatsPerBarSteps{2, 3, 4, 5, 6, 7, 9, 12};

/// Tells a screen reader the state a key just toggled, "Loop on". Not while the control that
/// shows it has the focus: the reader speaks a focused control's own state, once is enough.
bool focusIs(QLatin1String control) {
    const QWidget* focus = QApplication::focusWidget();
    return focus && focus->objectName() == control;
}

void announceToggle(QWidget* from, const QString& what, bool on, QLatin1String control = {}) {
    const QWidget* focus = QApplication::focusWidget();
    if (!control.isEmpty() && focus && focus->objectName() == control) return;
    announce(from, what + (on ? QStringLiteral(" on") : QStringLiteral(" off")));
}

const QString alignTitle = QStringLiteral("Align metronome");
const QString noSongToLoop = QStringLiteral("No loop: no song is loaded");

}  // namespace

const char* keyActionName(KeyAction action) {
    switch (action) {
    case KeyAction::PassedOn: return "PassedOn";
    case KeyAction::LeftToTool: return "LeftToTool";
    case KeyAction::ToolHandled: return "ToolHandled";
    case KeyAction::Swallowed: return "Swallowed";
    case KeyAction::ForControl: return "ForControl";
    case KeyAction::PressedButton: return "PressedButton";
    case KeyAction::TogglePlayPause: return "TogglePlayPause";
    case KeyAction::ExitAlignmentMode: return "ExitAlignmentMode";
    case KeyAction::ShiftBeatOffset: return "ShiftBeatOffset";
    case KeyAction::StepBeatsPerBar: return "StepBeatsPerBar";
    case KeyAction::SetDownbeat: return "SetDownbeat";
    case KeyAction::TapTempo: return "TapTempo";
    case KeyAction::SayPosition: return "SayPosition";
    case KeyAction::SeekToStart: return "SeekToStart";
    case KeyAction::SeekToEnd: return "SeekToEnd";
    case KeyAction::SeekBy: return "SeekBy";
    case KeyAction::ToggleStemMixer: return "ToggleStemMixer";
    case KeyAction::Stop: return "Stop";
    case KeyAction::OpenPanel: return "OpenPanel";
    case KeyAction::FindSong: return "FindSong";
    case KeyAction::Rename: return "Rename";
    case KeyAction::CloseTool: return "CloseTool";
    case KeyAction::ShiftLoop: return "ShiftLoop";
    case KeyAction::ClearLoop: return "ClearLoop";
    case KeyAction::AdjustSpeed: return "AdjustSpeed";
    case KeyAction::ResetSpeed: return "ResetSpeed";
    case KeyAction::ToggleLoop: return "ToggleLoop";
    case KeyAction::LoopIn: return "LoopIn";
    case KeyAction::LoopOut: return "LoopOut";
    case KeyAction::Notate: return "Notate";
    case KeyAction::ToggleMetronome: return "ToggleMetronome";
    case KeyAction::ToggleAlignmentMode: return "ToggleAlignmentMode";
    case KeyAction::MoveToPart: return "MoveToPart";
    }
    return "?";
}

// --- The filter -------------------------------------------------------------------------------

namespace {
// A held key's repeat taken later than this after it came is dropped (X repeats 25 times a second).
constexpr qint64 heldRepeatLateMs = 100;
}  // namespace

bool ContentView::acceptsKeysFrom(QObject* receiver) const {
    if (!receiver || !receiver->isWidgetType()) return false;  // the QWindow's copy of the event
    auto* widget = static_cast<QWidget*>(receiver);
    QWidget* top = window();
    if (!top || widget->window() != top) return false;
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return false;
    if (DialogService::instance().isShowingDialog()) return false;
    // A key press travels up the parents while nobody takes it; only its first stop counts.
    QWidget* focus = QApplication::focusWidget();
    if (focus && focus->window() == top) return widget == focus;
    return widget == top;
}

qint64 ContentView::keyEventBehind(const QKeyEvent* key) {
    if (key->timestamp() == 0) return 0;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    const qint64 lag = qint64(now.count()) - qint64(key->timestamp());
    // (Ten seconds behind is a clock that wrapped or a new X server, not a queue: started afresh.)
    if (lag < keyLagFloor_ || lag - keyLagFloor_ > 10'000) keyLagFloor_ = lag;
    return lag - keyLagFloor_;
}

bool ContentView::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::WindowActivate:
        // Seen before Qt picks a focus for the window: with none, it would give the first control
        // the keys (Return would press "Add Song"). The window keeps them until Tab or a click.
        if (watched == window() && !window()->focusWidget()) setFocus(Qt::ActiveWindowFocusReason);
        break;
    case QEvent::Close:
        // Seen here, before the window's own handlers, so one question covers every concern.
        if (guardWindowClose(watched, event)) return true;
        break;
    case QEvent::KeyRelease:
        if (acceptsKeysFrom(watched)) {
            const auto* key = static_cast<const QKeyEvent*>(event);
            keyEventBehind(key);
            lastReleasedKey_ = key->key();
            lastReleaseTime_ = key->isAutoRepeat() ? 0 : key->timestamp();
        }
        break;
    case QEvent::KeyPress:
        if (acceptsKeysFrom(watched)) {
            auto* key = static_cast<QKeyEvent*>(event);
            // X repeats a held key as a release and a press with one time stamp. Qt marks them a
            // repeat only when it finds the press already queued behind the release; often it is
            // not yet (half the repeats of a 2-s hold in a trial), and a held "]" stepped the
            // speed at each of those.
            const bool heldDown = !key->isAutoRepeat() && key->timestamp() != 0 &&
                                  key->key() == lastReleasedKey_ && key->timestamp() == lastReleaseTime_;
            // A held key's repeats that waited while the window was busy (a seek waits for the one
            // before it to be in the queue, over a hundred milliseconds on a busy machine) are
            // dropped: taken one by one, a held Right went on seeking for seconds after it was let
            // go, and every key pressed after it waited as long. A text field takes them all.
            const bool behind = keyEventBehind(key) > heldRepeatLateMs;
            if ((key->isAutoRepeat() || heldDown) && behind) {
                QWidget* focus = QApplication::focusWidget();
                if (!(focus && takesTextInput(focus))) {
                    event->accept();
                    return true;
                }
            }
            QKeyEvent repeat(QEvent::KeyPress, key->key(), key->modifiers(), key->nativeScanCode(), key->nativeVirtualKey(),
                             key->nativeModifiers(), key->text(), true, key->count());
            const KeyAction action = handleKeyPress(heldDown ? &repeat : key);
            if (action != KeyAction::PassedOn && action != KeyAction::LeftToTool && action != KeyAction::ForControl) {
                event->accept();
                return true;
            }
        }
        break;
    case QEvent::MouseButtonPress:
        // A press outside a text field takes the text focus away, so the shortcuts come back.
        if (watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == window()) {
            QWidget* focus = QApplication::focusWidget();
            if (focus && takesTextInput(focus)) {
                bool insideText = false;
                for (auto* w = static_cast<QWidget*>(watched); w; w = w->parentWidget()) {
                    if (w == focus || takesTextInput(w)) {
                        insideText = true;
                        break;
                    }
                }
                if (!insideText) focus->clearFocus();
            }
        }
        break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

// A reader says the names of the panels around each control it comes to: the view holds the
// whole window, and a name on it was heard before every control ("Ostinel library panel" in the
// mixer). Named only while it holds the keys itself, where a reader must hear something.
QString ContentView::ownKeysName() { return QStringLiteral("Player keys"); }

void ContentView::focusInEvent(QFocusEvent* event) {
    setAccessibleName(ownKeysName());  // before the focus is told: a reader asks the name then
    QWidget::focusInEvent(event);
}

void ContentView::focusOutEvent(QFocusEvent* event) {
    setAccessibleName(QString());
    QWidget::focusOutEvent(event);
}

// --- Stages -----------------------------------------------------------------------------------

KeyAction ContentView::handleKeyPress(QKeyEvent* event) {
    const Modifiers mods(event);
    // F6 moves between the parts of the window from anywhere, a text field included, as on
    // every desktop; a part that is the only one shown keeps the key.
    if (event->key() == Qt::Key_F6 && (mods.none() || mods.exactly(false, false, true, false))) {
        return moveFocusToPart(mods.shift ? -1 : +1) ? KeyAction::MoveToPart : KeyAction::PassedOn;
    }
    if (isTextInputFocused()) return KeyAction::PassedOn;

    if (event->key() == Qt::Key_Space && mods.none()) {
        if (event->isAutoRepeat()) return KeyAction::Swallowed;
        const bool wasPlaying = services_.engine.isPlaying();
        togglePlayPause();
        // The Play button's name says it where the button has the focus; elsewhere a reader heard
        // nothing of Space.
        if (services_.engine.isPlaying() != wasPlaying && !focusIs(QLatin1String("playPauseButton"))) {
            announce(this, services_.engine.isPlaying() ? QStringLiteral("Playing") : QStringLiteral("Paused"));
        }
        return KeyAction::TogglePlayPause;
    }
    // Return and Escape leave the alignment mode wherever the focus is (a text field aside):
    // they never press the focused button. A note selected in the tool keeps its Escape.
    if (alignmentMode_ && isAlignmentExitKey(event) && !(showTool_ && transcriptionOwnsKey(event))) {
        return alignmentModeKey(event);
    }
    // Space above stays play/pause on a focused button too, as every player has it and a hand
    // on an instrument expects; the button acts on Return. A focused dial, slider or grid keeps
    // its arrows.
    if (pressFocusedButton(event)) return KeyAction::PressedButton;
    if (focusedControlTakesKey(event)) return KeyAction::ForControl;

    // A note left selected is edited where the hand is on the tool or the player; with the keys
    // in the song list or the mixer, the arrows and Delete are that place's (Up and Down choose a
    // song), and the note is not changed out of sight.
    if (showTool_ && !(isNoteEditKey(event) && keysAreElsewhere())) {
        if (transcriptionView_->handleKey(event)) return KeyAction::ToolHandled;
        if (transcriptionOwnsKey(event)) return KeyAction::LeftToTool;
    }

    if (alignmentMode_) {
        const KeyAction action = alignmentModeKey(event);
        if (action != KeyAction::PassedOn) return action;
    }
    if (const KeyAction action = controlKey(event); action != KeyAction::PassedOn) return action;
    if (const KeyAction action = altKey(event); action != KeyAction::PassedOn) return action;
    return plainKey(event);
}

bool ContentView::transcriptionOwnsKey(const QKeyEvent* event) const {
    const TranscriptionEngine& session = *current_;
    if (!session.isRecording() && session.selectedNote()) {
        const bool plainEscape = event->key() == Qt::Key_Escape
                                 && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        if (isNoteEditKey(event) || plainEscape) return true;
    }
    if (!Modifiers(event).none()) return false;
    const QString character = keyCharacter(event);
    if (character.isEmpty()) return false;
    const std::string key = character.toStdString();
    if (key == session.tapKey() || key == "r") return true;
    for (const KeyAssignment& assignment : session.keyAssignments()) {
        if (assignment.key == key) return true;
    }
    return !session.isRecording() && (key == "p" || key == "1" || key == "2");
}

bool ContentView::isNoteEditKey(const QKeyEvent* event) {
    // Only as the tool edits a note with them: Ctrl+Backspace is the tool's Clear from anywhere.
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Down:
    case Qt::Key_Up:
    case Qt::Key_Backspace:
    case Qt::Key_Delete: return true;
    default: return false;
    }
}

bool ContentView::keysAreElsewhere() const {
    const std::optional<Part> part = partOf(QApplication::focusWidget());
    return part == Part::Library || part == Part::Mixer;
}

bool ContentView::isAlignmentExitKey(const QKeyEvent* event) {
    const int key = event->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

KeyAction ContentView::alignmentModeKey(const QKeyEvent* event) {
    const Modifiers mods(event);
    const int key = event->key();
    if (isAlignmentExitKey(event)) {
        if (!event->isAutoRepeat()) {
            setAlignmentMode(false);
            announceToggle(this, alignTitle, false);
        }
        return KeyAction::ExitAlignmentMode;
    }
    if ((key == Qt::Key_Right || key == Qt::Key_Left) && !mods.ctrl && !mods.alt && !mods.meta) {
        const double step = mods.shift ? 0.01 : 0.001;
        shiftBeatOffset(key == Qt::Key_Right ? step : -step);
        return KeyAction::ShiftBeatOffset;
    }
    if (!mods.none() || event->isAutoRepeat()) return KeyAction::PassedOn;
    const QString character = keyCharacter(event);
    if (character == QLatin1String("[")) {
        stepBeatsPerBar(-1);
        return KeyAction::StepBeatsPerBar;
    }
    if (character == QLatin1String("]")) {
        stepBeatsPerBar(+1);
        return KeyAction::StepBeatsPerBar;
    }
    if (character == QLatin1String("d")) {
        setDownbeatAtPlayhead();
        return KeyAction::SetDownbeat;
    }
    if (character == QLatin1String("t")) {
        tapTempo();
        return KeyAction::TapTempo;
    }
    return KeyAction::PassedOn;
}

KeyAction ContentView::controlKey(const QKeyEvent* event) {
    const Modifiers mods(event);
    if (!mods.ctrl || mods.alt || mods.meta) return KeyAction::PassedOn;
    const int key = event->key();
    const QString character = keyCharacter(event);
    if (key == Qt::Key_Left && !mods.shift) {
        services_.engine.seek(0);
        sayWhereSeekWent();
        return KeyAction::SeekToStart;
    }
    if (mods.shift) {
        if (character == QLatin1String("m")) {
            setStemMixerVisible(!stemMixerVisible_);
            // The eye sees the mixer come or go; a reader hears it, unless the focused toggle's
            // own new name ("Hide Stem Mixer") already says it.
            if (!focusIs(QLatin1String("stemMixerToggleButton"))) {
                announce(this, stemMixerVisible_ ? QStringLiteral("Stem Mixer shown") : QStringLiteral("Stem Mixer hidden"));
            }
            return KeyAction::ToggleStemMixer;
        }
        return KeyAction::PassedOn;
    }
    if (character == QLatin1String(".")) {
        services_.engine.stop();
        return KeyAction::Stop;
    }
    if (character == QLatin1String("o")) {
        requestOpenPanel();  // the dialog opens on a later turn of the event loop
        return KeyAction::OpenPanel;
    }
    if (character == QLatin1String("f")) {
        sidebar_->focusFilter();
        return KeyAction::FindSong;
    }
    if (character == QLatin1String("r")) {
        if (!selectedSongId_ || !loadedSongId_) return KeyAction::PassedOn;
        setRenamePresented(true);
        return KeyAction::Rename;
    }
    if (character == QLatin1String("w")) {
        if (!selectedSongId_ || !showTool_) return KeyAction::PassedOn;
        requestCloseTool();
        return KeyAction::CloseTool;
    }
    return KeyAction::PassedOn;
}

KeyAction ContentView::altKey(const QKeyEvent* event) {
    const Modifiers mods(event);
    if (!mods.exactly(false, true, false, false)) return KeyAction::PassedOn;
    const int key = event->key();
    if (key == Qt::Key_Right || key == Qt::Key_Left) {
        const auto before = services_.engine.loopRegion();
        services_.engine.shiftLoop(key == Qt::Key_Right ? 1.0 : -1.0);
        if (services_.engine.loopRegion() != before) sayLoop();
        return KeyAction::ShiftLoop;
    }
    if (event->isAutoRepeat()) return KeyAction::PassedOn;
    const QString character = keyCharacter(event);
    if (character == QLatin1String("l")) {
        const bool wasOn = services_.engine.loopRegion().has_value();
        services_.engine.setLoopRegion(std::nullopt);
        replayIfPlaying();
        if (wasOn) announceToggle(this, QStringLiteral("Loop"), false, QLatin1String("loopToggleButton"));
        return KeyAction::ClearLoop;
    }
    if (character == QLatin1String("d")) {
        setDownbeatAtPlayhead();
        return KeyAction::SetDownbeat;
    }
    if (character == QLatin1String("t")) {
        sayPosition();
        return KeyAction::SayPosition;
    }
    return KeyAction::PassedOn;
}

KeyAction ContentView::plainKey(const QKeyEvent* event) {
    const Modifiers mods(event);
    if (mods.ctrl || mods.alt || mods.meta) return KeyAction::PassedOn;
    AudioEngine& engine = services_.engine;
    switch (event->key()) {
    case Qt::Key_Escape:
        if (!showTool_ || !selectedSongId_) return KeyAction::PassedOn;
        requestCloseTool();
        return KeyAction::CloseTool;
    case Qt::Key_Home:
        engine.seek(0);
        sayWhereSeekWent();
        return KeyAction::SeekToStart;
    case Qt::Key_End:
        engine.seek(engine.duration());
        sayWhereSeekWent();
        return KeyAction::SeekToEnd;
    case Qt::Key_Right:
    case Qt::Key_Left: {
        const double step = mods.shift ? 5.0 : 1.0;
        // X sends a repeat as a release and a press, and marks it only when the press is
        // already queued as the release is read: under load some arrive unmarked. A press
        // while a held run's place waits to be said belongs to that run.
        seekKeyHeld_ = event->isAutoRepeat() || (seekSaidWhenLetGo_ && seekSaidWhenLetGo_->isActive());
        seekBy(event->key() == Qt::Key_Right ? step : -step);
        seekKeyHeld_ = false;
        return KeyAction::SeekBy;
    }
    default: break;
    }
    if (!mods.none() || event->isAutoRepeat()) return KeyAction::PassedOn;
    const QString character = keyCharacter(event);
    if (character.size() != 1) return KeyAction::PassedOn;
    switch (character.front().unicode()) {
    case '[': adjustSpeed(-0.05); return KeyAction::AdjustSpeed;
    case ']': adjustSpeed(+0.05); return KeyAction::AdjustSpeed;
    case '\\':
        engine.setPlaybackSpeed(1.0);
        saySpeed();
        return KeyAction::ResetSpeed;
    case 'l':
    case 'n':
        if (loadingSongId_ && loadingSongId_ == selectedSongId_) {
            // A real song takes a moment to read: the key acts once it is in, not never.
            keysWhileLoading_ += character.front();
            return KeyAction::Swallowed;
        }
        if (character.front() == QLatin1Char('l')) {
            toggleLoop();
            return KeyAction::ToggleLoop;
        }
        {
            const bool opens = selectedSongId_ && loadedSongId_ == selectedSongId_ && engine.loopRegion();
            notateLoop();
            return opens ? KeyAction::Notate : KeyAction::Swallowed;
        }
    case 'i': setLoopIn(); return KeyAction::LoopIn;
    case 'o': setLoopOut(); return KeyAction::LoopOut;
    case 'm':
        engine.metronome().setEnabled(!engine.metronome().isEnabled());
        announceToggle(this, QStringLiteral("Metronome"), engine.metronome().isEnabled(),
                       QLatin1String("metronomeToggleButton"));
        return KeyAction::ToggleMetronome;
    case 't': tapTempo(); return KeyAction::TapTempo;
    case 'a':
        setAlignmentMode(!alignmentMode_);
        announceToggle(this, alignTitle, alignmentMode_);
        return KeyAction::ToggleAlignmentMode;
    default: return KeyAction::PassedOn;
    }
}

// --- Parts of the window ----------------------------------------------------------------------

std::optional<ContentView::Part> ContentView::partOf(const QWidget* widget) const {
    if (!widget || !isAncestorOf(widget)) return std::nullopt;
    const auto holds = [widget](const QWidget* root) { return root && (root == widget || root->isAncestorOf(widget)); };
    // The tool and the mixer lie inside the detail area: asked first.
    if (holds(transcriptionView_)) return Part::Tool;
    if (holds(player_->mixerColumn())) return Part::Mixer;
    if (holds(sidebar_)) return Part::Library;
    if (holds(detail_)) return Part::Player;
    return std::nullopt;
}

bool ContentView::moveFocusToPart(int step) {
    const auto reachable = [](const QWidget* w) {
        return w && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && !w->isWindow();
    };
    // Each shown part's target: the control last focused there, else its first one in Tab order.
    std::map<Part, QWidget*> targets;
    for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
        const std::optional<Part> part = partOf(w);
        if (part && reachable(w) && !targets.count(*part)) targets[*part] = w;
    }
    for (auto& [part, target] : targets) {
        QWidget* last = lastFocusInPart_[part];
        if (reachable(last) && partOf(last) == part) target = last;
    }
    if (targets.empty()) return false;
    constexpr int partCount = 4;
    QWidget* focused = QApplication::focusWidget();
    const std::optional<Part> current = partOf(focused);
    const std::optional<Part> from = current ? current : (focused ? std::nullopt : lastPart_);
    int index = from ? static_cast<int>(*from) : (step > 0 ? -1 : partCount);
    for (int i = 0; i < partCount; ++i) {
        index = (index + step + partCount) % partCount;
        const auto found = targets.find(static_cast<Part>(index));
        if (found == targets.end()) continue;
        if (current && found->first == *current) return false;  // the only part shown
        found->second->setFocus(Qt::TabFocusReason);
        return true;
    }
    return false;
}

// --- Shared actions ---------------------------------------------------------------------------

void ContentView::replayIfPlaying() {
    if (services_.engine.isPlaying()) services_.engine.play();
}

void ContentView::seekBy(double delta) {
    AudioEngine& engine = services_.engine;
    // From the position heard now: the timer's last tick lags by up to one of its ticks.
    const double target = std::min(std::max(engine.heardPosition() + delta, 0.0), engine.duration());
    engine.seek(target);
    sayWhereSeekWent();
}

void ContentView::adjustSpeed(double delta) {
    AudioEngine& engine = services_.engine;
    const double speed = std::isfinite(engine.playbackSpeed()) ? engine.playbackSpeed() : 1.0;
    engine.setPlaybackSpeed(std::min(std::max(speed + delta, minimumPlaybackSpeed), maximumPlaybackSpeed));
    saySpeed();
}

// The eye sees the dial turn; a reader heard nothing of "[", "]" or "\\". Also at a bound, where
// the key changed nothing: the number says why. The focused dial says its own value.
void ContentView::saySpeed() {
    if (focusIs(QLatin1String("speedDial"))) return;
    const double speed = services_.engine.playbackSpeed();
    announce(this, QStringLiteral("Speed ") + QString::number(std::isfinite(speed) ? speed : 1.0, 'f', 2));
}

// A seek by key is told as Alt+T tells the playhead, so the ear follows the hand. A held arrow
// repeats thirty times a second: its place is said once, when the repeats stop.
void ContentView::sayWhereSeekWent() {
    if (!loadedSongId_) return;
    if (!seekSaidWhenLetGo_) {
        seekSaidWhenLetGo_ = new QTimer(this);
        seekSaidWhenLetGo_->setSingleShot(true);
        seekSaidWhenLetGo_->setInterval(300);
        connect(seekSaidWhenLetGo_, &QTimer::timeout, this, [this] {
            if (loadedSongId_) announce(this, spokenTime(services_.engine.currentPosition()));
        });
    }
    if (seekKeyHeld_) {
        seekSaidWhenLetGo_->start();
        return;
    }
    seekSaidWhenLetGo_->stop();
    announce(this, spokenTime(services_.engine.currentPosition()));
}

void ContentView::toggleLoop() {
    AudioEngine& engine = services_.engine;
    const bool wasOn = engine.loopRegion().has_value();
    if (wasOn) {
        engine.setLoopRegion(std::nullopt);
    } else if (engine.duration() > 0) {
        // With nothing loaded there is no song to loop: an empty region would only confuse.
        engine.setLoopRegion(LoopRegion{0.25 * engine.duration(), 0.75 * engine.duration()});
    } else {
        // The eye sees the empty view; a reader heard nothing at all.
        announce(this, noSongToLoop);
        return;
    }
    replayIfPlaying();
    const bool on = engine.loopRegion().has_value();
    if (on == wasOn) return;
    if (!on) {
        announceToggle(this, QStringLiteral("Loop"), false, QLatin1String("loopToggleButton"));
    } else {
        // A new loop is told with its ends: the eye sees where it lies, a reader heard only "on".
        // The focused Loop button says "on" itself.
        const LoopRegion loop = *engine.loopRegion();
        const QString ends = QStringLiteral("from ") + spokenTime(loop.lowerBound) + QStringLiteral(" to ") +
                             spokenTime(loop.upperBound);
        announce(this, focusIs(QLatin1String("loopToggleButton")) ? QStringLiteral("Loop ") + ends
                                                                  : QStringLiteral("Loop on, ") + ends);
    }
}

void ContentView::notateLoop() {
    const AudioEngine& engine = services_.engine;
    if (selectedSongId_ && loadedSongId_ == selectedSongId_ && engine.loopRegion()) {
        requestNotate({engine.loopRegion()->lowerBound, engine.loopRegion()->upperBound});
        return;
    }
    // The tool notates a loop: a reader hears why nothing opened (no song open at all says so too).
    announce(this, QStringLiteral("No loop to notate"));
}

void ContentView::replayKeysWhileLoading() {
    const QString keys = std::exchange(keysWhileLoading_, QString());
    if (!loadedSongId_ || loadedSongId_ != selectedSongId_) return;
    for (const QChar key : keys) {
        if (key == QLatin1Char('l')) {
            toggleLoop();
        } else {
            notateLoop();
        }
    }
}

void ContentView::setLoopIn() {
    AudioEngine& engine = services_.engine;
    const double duration = engine.duration();
    if (!(duration > 0)) {
        announce(this, noSongToLoop);
        return;
    }
    const double start = std::min(std::max(engine.heardPosition(), 0.0), duration - shortestLoop);
    double end = std::min(start + 4.0, duration);
    if (engine.loopRegion() && engine.loopRegion()->upperBound > start + shortestLoop) {
        end = engine.loopRegion()->upperBound;
    }
    if (end > start + shortestLoop) {
        engine.setLoopRegion(LoopRegion{start, end});
        replayIfPlaying();
        sayLoop();
    } else {
        // The eye sees nothing happen either; a reader is told why.
        announce(this, QStringLiteral("No loop: too close to the end for its start"));
    }
}

void ContentView::setLoopOut() {
    AudioEngine& engine = services_.engine;
    const double duration = engine.duration();
    if (!(duration > 0)) {
        announce(this, noSongToLoop);
        return;
    }
    const double end = std::min(std::max(engine.heardPosition(), shortestLoop), duration);
    double start = std::max(end - 4.0, 0.0);
    if (engine.loopRegion() && engine.loopRegion()->lowerBound < end - shortestLoop) {
        start = engine.loopRegion()->lowerBound;
    }
    if (end > start + shortestLoop) {
        engine.setLoopRegion(LoopRegion{start, end});
        replayIfPlaying();
        sayLoop();
    } else {
        announce(this, QStringLiteral("No loop: too close to the start for its end"));
    }
}

void ContentView::shiftBeatOffset(double delta) {
    AudioEngine& engine = services_.engine;
    engine.tempo().setOffset(engine.tempo().offset() + delta);
    engine.syncMetronomeTempo();
}

void ContentView::stepBeatsPerBar(int step) {
    AudioEngine& engine = services_.engine;
    const auto found = std::find(beatsPerBarSteps.begin(), beatsPerBarSteps.end(), engine.tempo().timeSignatureNumerator());
    const auto index = found != beatsPerBarSteps.end() ? std::distance(beatsPerBarSteps.begin(), found) : 2;
    const auto next = std::clamp<std::ptrdiff_t>(index + step, 0, static_cast<std::ptrdiff_t>(beatsPerBarSteps.size()) - 1);
    engine.tempo().setTimeSignatureNumerator(beatsPerBarSteps[static_cast<std::size_t>(next)]);
    engine.syncMetronomeTempo();
}

void ContentView::setDownbeatAtPlayhead() {
    AudioEngine& engine = services_.engine;
    const double at = engine.heardPosition();
    engine.tempo().setOffset(at);
    engine.syncMetronomeTempo();
    announce(this, QStringLiteral("Downbeat at ") + formatTime(at));
}

void ContentView::tapTempo() { announce(this, ui::tapTempo(services_.engine)); }

// A loop set by ear ("i", "o", Alt+arrows) is told with both its ends: the eye sees them on the
// waveform, a reader would otherwise hear nothing, not even that the loop is now on.
void ContentView::sayLoop() {
    const auto loop = services_.engine.loopRegion();
    if (!loop) return;
    announce(this, QStringLiteral("Loop from ") + spokenTime(loop->lowerBound) + QStringLiteral(" to ") +
                       spokenTime(loop->upperBound));
}

void ContentView::sayPosition() {
    if (!loadedSongId_) return;
    const AudioEngine& engine = services_.engine;
    QString said = spokenTime(engine.currentPosition()) + QStringLiteral(" of ") + spokenTime(engine.duration());
    if (const auto loop = engine.loopRegion()) {
        said += QStringLiteral(", loop from ") + spokenTime(loop->lowerBound) + QStringLiteral(" to ") +
                spokenTime(loop->upperBound);
    }
    announce(this, said);
}

}  // namespace ostinel::ui
