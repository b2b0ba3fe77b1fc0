#include "ReaderLog.h"
#include "TapTiming.h"
#include "WindowTestSupport.h"

#include "transcription/TranscriptionEngine.h"
#include "ui/transcription/TranscriptionView.h"
#include "ui/window/LibrarySidebar.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <chrono>
#include <set>
#include <thread>

namespace ostinel::ui::testing {
namespace {

enum Focus { noFocus, textFocus, listFocus, toolFocus };
enum Tool { toolHidden, toolShown, toolRecording, toolNoteSelected };
enum Alignment { aligned = 1, notAligned = 0 };

struct Row {
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* text;
    bool repeat;
    Focus focus;
    Tool tool;
    Alignment alignment;
    std::set<KeyAction> expected;  // more than one: the tool's own handling decides
};

constexpr auto none = Qt::NoModifier;
constexpr auto shift = Qt::ShiftModifier;
constexpr auto ctrl = Qt::ControlModifier;
constexpr auto alt = Qt::AltModifier;
constexpr auto meta = Qt::MetaModifier;

const std::set<KeyAction> toolTakes{KeyAction::LeftToTool, KeyAction::ToolHandled};

const Row rows[] = {
    // Space first of all, once per press.
    {Qt::Key_Space, none, " ", false, noFocus, toolHidden, notAligned, {KeyAction::TogglePlayPause}},
    {Qt::Key_Space, none, " ", true, noFocus, toolHidden, notAligned, {KeyAction::Swallowed}},
    {Qt::Key_Space, shift, " ", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_Space, alt, " ", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_Space, ctrl, " ", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_Space, none, " ", false, noFocus, toolRecording, notAligned, {KeyAction::TogglePlayPause}},
    {Qt::Key_Space, none, " ", false, noFocus, toolShown, aligned, {KeyAction::TogglePlayPause}},
    // A text field keeps every key.
    {Qt::Key_Space, none, " ", false, textFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_L, none, "l", false, textFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_Left, none, "", false, textFocus, toolShown, aligned, {KeyAction::PassedOn}},
    {Qt::Key_O, ctrl, "", false, textFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    // The tool's keys while it is shown.
    {Qt::Key_N, none, "n", false, noFocus, toolShown, notAligned, toolTakes},
    {Qt::Key_A, none, "a", false, noFocus, toolShown, notAligned, toolTakes},
    {Qt::Key_D, none, "d", false, noFocus, toolShown, aligned, toolTakes},
    {Qt::Key_J, none, "j", false, noFocus, toolRecording, notAligned, toolTakes},
    {Qt::Key_1, none, "1", false, noFocus, toolShown, notAligned, toolTakes},
    {Qt::Key_Left, none, "", false, noFocus, toolNoteSelected, notAligned, toolTakes},
    {Qt::Key_Left, shift, "", false, noFocus, toolNoteSelected, aligned, toolTakes},
    {Qt::Key_Backspace, none, "", false, noFocus, toolNoteSelected, notAligned, toolTakes},
    // The keys where the hand is: in the song list the arrows and Delete are the list's, and the
    // selected note stays as it was; on the tool's own controls they edit it.
    {Qt::Key_Down, none, "", false, listFocus, toolNoteSelected, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_Up, none, "", false, listFocus, toolNoteSelected, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_Delete, none, "", false, listFocus, toolNoteSelected, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_Right, none, "", false, listFocus, toolNoteSelected, notAligned, {KeyAction::SeekBy}},
    {Qt::Key_Right, none, "", false, toolFocus, toolNoteSelected, notAligned, toolTakes},
    {Qt::Key_Down, none, "", false, toolFocus, toolNoteSelected, notAligned, toolTakes},
    {Qt::Key_J, none, "j", false, listFocus, toolRecording, notAligned, toolTakes},
    {Qt::Key_Backspace, ctrl, "", false, listFocus, toolNoteSelected, notAligned, toolTakes},
    // A note left selected keeps only the plain keys: Alt+arrows still move the loop.
    {Qt::Key_Right, alt, "", false, noFocus, toolNoteSelected, notAligned, {KeyAction::ShiftLoop}},
    {Qt::Key_Left, ctrl, "", false, noFocus, toolNoteSelected, notAligned, {KeyAction::SeekToStart}},
    {Qt::Key_O, none, "o", false, noFocus, toolRecording, notAligned, {KeyAction::LoopOut}},
    {Qt::Key_Left, none, "", false, noFocus, toolShown, notAligned, {KeyAction::SeekBy}},
    {Qt::Key_Escape, none, "", false, noFocus, toolShown, notAligned, {KeyAction::CloseTool}},
    {Qt::Key_Escape, none, "", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_W, ctrl, "", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    // Alignment mode before the other stages.
    {Qt::Key_Right, none, "", false, noFocus, toolHidden, aligned, {KeyAction::ShiftBeatOffset}},
    {Qt::Key_Left, shift, "", true, noFocus, toolHidden, aligned, {KeyAction::ShiftBeatOffset}},
    {Qt::Key_Left, alt, "", false, noFocus, toolHidden, aligned, {KeyAction::ShiftLoop}},
    {Qt::Key_BracketLeft, none, "[", false, noFocus, toolHidden, aligned, {KeyAction::StepBeatsPerBar}},
    {Qt::Key_BracketRight, none, "]", true, noFocus, toolHidden, aligned, {KeyAction::PassedOn}},
    {Qt::Key_D, none, "d", false, noFocus, toolHidden, aligned, {KeyAction::SetDownbeat}},
    {Qt::Key_T, none, "t", false, noFocus, toolHidden, aligned, {KeyAction::TapTempo}},
    {Qt::Key_Return, none, "\r", false, noFocus, toolHidden, aligned, {KeyAction::ExitAlignmentMode}},
    {Qt::Key_Escape, none, "", true, noFocus, toolHidden, aligned, {KeyAction::ExitAlignmentMode}},
    {Qt::Key_M, none, "m", false, noFocus, toolHidden, aligned, {KeyAction::ToggleMetronome}},
    {Qt::Key_Return, none, "\r", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    // Ctrl keys.
    {Qt::Key_Left, ctrl, "", false, noFocus, toolHidden, notAligned, {KeyAction::SeekToStart}},
    {Qt::Key_M, ctrl | shift, "", false, noFocus, toolHidden, notAligned, {KeyAction::ToggleStemMixer}},
    {Qt::Key_K, ctrl | shift, "", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_Period, ctrl, "", false, noFocus, toolHidden, notAligned, {KeyAction::Stop}},
    {Qt::Key_O, ctrl, "", false, noFocus, toolHidden, notAligned, {KeyAction::OpenPanel}},
    {Qt::Key_F, ctrl, "", false, noFocus, toolShown, notAligned, {KeyAction::FindSong}},
    {Qt::Key_R, ctrl, "", false, noFocus, toolHidden, notAligned, {KeyAction::Rename}},
    {Qt::Key_R, ctrl | alt, "", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    // Alt keys.
    {Qt::Key_Right, alt, "", true, noFocus, toolHidden, notAligned, {KeyAction::ShiftLoop}},
    {Qt::Key_Left, alt | shift, "", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_L, alt, "l", false, noFocus, toolHidden, notAligned, {KeyAction::ClearLoop}},
    {Qt::Key_L, alt, "l", true, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_D, alt, "d", false, noFocus, toolHidden, notAligned, {KeyAction::SetDownbeat}},
    // Plain keys.
    {Qt::Key_Home, none, "", false, noFocus, toolHidden, notAligned, {KeyAction::SeekToStart}},
    {Qt::Key_End, shift, "", false, noFocus, toolHidden, notAligned, {KeyAction::SeekToEnd}},
    {Qt::Key_Right, shift, "", true, noFocus, toolHidden, notAligned, {KeyAction::SeekBy}},
    {Qt::Key_Right, meta, "", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_BracketLeft, none, "[", false, noFocus, toolHidden, notAligned, {KeyAction::AdjustSpeed}},
    {Qt::Key_BracketRight, none, "]", true, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_BraceLeft, shift, "{", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_Backslash, none, "\\", false, noFocus, toolHidden, notAligned, {KeyAction::ResetSpeed}},
    {Qt::Key_L, none, "l", false, noFocus, toolHidden, notAligned, {KeyAction::ToggleLoop}},
    {Qt::Key_L, shift, "L", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
    {Qt::Key_I, none, "i", false, noFocus, toolHidden, notAligned, {KeyAction::LoopIn}},
    {Qt::Key_O, none, "o", false, noFocus, toolHidden, notAligned, {KeyAction::LoopOut}},
    {Qt::Key_N, none, "n", false, noFocus, toolHidden, notAligned, {KeyAction::Swallowed}},
    {Qt::Key_M, none, "m", false, noFocus, toolHidden, notAligned, {KeyAction::ToggleMetronome}},
    {Qt::Key_T, none, "t", false, noFocus, toolHidden, notAligned, {KeyAction::TapTempo}},
    {Qt::Key_A, none, "a", false, noFocus, toolHidden, notAligned, {KeyAction::ToggleAlignmentMode}},
    {Qt::Key_Q, none, "q", false, noFocus, toolHidden, notAligned, {KeyAction::PassedOn}},
};

class KeyDispatch : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ContentView& window = makeView();
        field = new QLineEdit(&window);
        field->setGeometry(0, 0, 10, 10);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        import(writeTone(folder(), "Tune.wav", 10.0));
        ASSERT_TRUE(window.loadedSongId());
        field->clearFocus();  // the window gave it the focus when it became active
    }

    /// Puts the window in the row's state, from a clean one.
    void arrange(const Row& row) {
        ContentView& window = *view;
        engine->stop();
        engine->setLoopRegion(std::nullopt);
        engine->setPlaybackSpeed(1.0);
        window.setAlignmentMode(false);
        window.setRenamePresented(false);
        if (window.isTranscriptionToolShown()) {
            window.currentSession()->resetRecordingState();
            window.currentSession()->clear();
            window.requestCloseTool();
            settle();
        }
        ASSERT_FALSE(window.isTranscriptionToolShown());
        if (row.tool != toolHidden) {
            window.requestNotate({1.0, 3.0});
            settle();
            ASSERT_TRUE(window.isTranscriptionToolShown());
            if (row.tool == toolRecording) window.currentSession()->startRecording();
            if (row.tool == toolNoteSelected) window.currentSession()->setSelectedNote(NoteIdentifier{DrumVoice::kick, 0});
        }
        window.setAlignmentMode(row.alignment == aligned);
        if (row.focus == textFocus) {
            field->setFocus();
            ASSERT_EQ(QApplication::focusWidget(), field);
        } else if (row.focus == listFocus) {
            auto* list = window.sidebar()->findChild<QAbstractScrollArea*>(QStringLiteral("songList"));
            ASSERT_TRUE(list);
            list->setFocus();
            ASSERT_EQ(QApplication::focusWidget(), list);
        } else if (row.focus == toolFocus) {
            auto* close = window.transcriptionView()->findChild<QAbstractButton*>(QStringLiteral("transcriptionCloseButton"));
            ASSERT_TRUE(close);
            close->setFocus();
            ASSERT_EQ(QApplication::focusWidget(), close);
        } else if (QApplication::focusWidget()) {
            QApplication::focusWidget()->clearFocus();
        }
    }

    QLineEdit* field = nullptr;
};

TEST_F(KeyDispatch, EachKeyReachesItsStage) {
    for (const Row& row : rows) {
        const QKeySequence sequence(QKeyCombination(row.modifiers, Qt::Key(row.key)));
        SCOPED_TRACE(::testing::Message() << sequence.toString().toStdString() << (row.repeat ? " repeat" : "")
                                          << " focus=" << row.focus << " tool=" << row.tool
                                          << " aligned=" << row.alignment);
        arrange(row);
        QKeyEvent event(QEvent::KeyPress, row.key, row.modifiers, QString::fromUtf8(row.text), row.repeat);
        const KeyAction action = view->handleKeyPress(&event);
        EXPECT_TRUE(row.expected.count(action)) << "got " << keyActionName(action);
        settle();
    }
}

// Each change a key makes is said with its new value, as the eye sees the dial, the playhead and
// the loop move: a reader heard nothing of "[", "]", "\\" or a seek by key, and only "Loop on" of
// a new loop.
TEST_F(KeyDispatch, EachChangeAKeyMakesIsSaidWithItsValue) {
    arrange(Row{Qt::Key_Q, none, "", false, noFocus, toolHidden, notAligned, {}});
    ReaderLog reader;
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        const char* text;
        const char* said;
    } steps[] = {
        {Qt::Key_BracketRight, none, "]", "Speed 1.05"},
        {Qt::Key_BracketRight, none, "]", "Speed 1.10"},
        {Qt::Key_BracketLeft, none, "[", "Speed 1.05"},
        {Qt::Key_Backslash, none, "\\", "Speed 1.00"},
        {Qt::Key_Right, none, "", "1 second"},
        {Qt::Key_Right, shift, "", "6 seconds"},
        {Qt::Key_End, none, "", "10 seconds"},
        {Qt::Key_Home, none, "", "0 seconds"},
        {Qt::Key_L, none, "l", "Loop on, from 2.5 seconds to 7.5 seconds"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.said);
        reader.told.clear();
        QKeyEvent event(QEvent::KeyPress, step.key, step.modifiers, QString::fromUtf8(step.text));
        view->handleKeyPress(&event);
        settle();
        EXPECT_EQ(reader.told, QStringList{QString::fromUtf8(step.said)});
    }
}

// A held arrow repeats thirty times a second: the first press says its place at once, the
// repeats once they stop, with the place the last one reached. X sends a repeat as a release
// and a press; on a busy machine the press is not queued yet when the release is read, and the
// repeat arrives unmarked: it is still part of the run (one was heard every few repeats).
TEST_F(KeyDispatch, AHeldSeekSaysWhereItStoppedOnce) {
    const struct {
        const char* name;
        std::vector<bool> repeats;  // each press: marked as a repeat
    } runs[] = {
        {"every repeat marked", {false, true, true, true}},
        {"some repeats unmarked", {false, true, false, true, false, false}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        arrange(Row{Qt::Key_Q, none, "", false, noFocus, toolHidden, notAligned, {}});
        engine->seek(0.0);
        ReaderLog reader;
        for (const bool repeat : run.repeats) {
            QKeyEvent event(QEvent::KeyPress, Qt::Key_Right, none, QString(), repeat);
            view->handleKeyPress(&event);
        }
        EXPECT_EQ(reader.told, QStringList{QStringLiteral("1 second")}) << "the repeats were said one by one";
        ASSERT_TRUE(QTest::qWaitFor([&] { return reader.told.size() == 2; }, 5000)) << reader.all().toStdString();
        EXPECT_EQ(reader.told.back(), QString::number(run.repeats.size()) + QStringLiteral(" seconds"));
        // Let go, a fresh press is said at once again.
        reader.told.clear();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Left, none, QString(), false);
        view->handleKeyPress(&press);
        EXPECT_EQ(reader.told, QStringList{QString::number(run.repeats.size() - 1) + QStringLiteral(" seconds")});
    }
}

// The tool says its name and span each time it opens on one, also when it was open already.
TEST_F(KeyDispatch, TheToolSaysItsSpanEachTimeItOpens) {
    arrange(Row{Qt::Key_Q, none, "", false, noFocus, toolHidden, notAligned, {}});
    ReaderLog reader;
    view->requestNotate({1.0, 3.0});
    settle();
    view->requestNotate({2.0, 4.5});
    settle();
    EXPECT_EQ(reader.count(QStringLiteral("Transcription tool, 1 second to 3 seconds")), 1) << reader.all().toStdString();
    EXPECT_EQ(reader.count(QStringLiteral("Transcription tool, 2 seconds to 4.5 seconds")), 1) << reader.all().toStdString();
}

// A reader says the names of the panels around each control it comes to: the view around the
// whole window is named only while it holds the keys itself ("Ostinel library panel" was heard
// in the mixer, after a save, after Clear).
TEST_F(KeyDispatch, TheOuterPanelIsNamedOnlyWhileItHoldsTheKeys) {
    view->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), view.get());
    EXPECT_FALSE(view->accessibleName().isEmpty());
    EXPECT_NE(view->accessibleName(), QStringLiteral("Ostinel library"));
    auto* list = view->sidebar()->findChild<QAbstractScrollArea*>(QStringLiteral("songList"));
    ASSERT_TRUE(list);
    list->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), list);
    EXPECT_EQ(view->accessibleName(), QString());
}

TEST_F(KeyDispatch, TheActionsKeepTheirBounds) {
    ContentView& window = *view;
    auto press = [&](int key, Qt::KeyboardModifiers modifiers, const char* text) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, QString::fromUtf8(text));
        return window.handleKeyPress(&event);
    };
    // Speed steps of 0.05 within 0.5...2.0; backslash is exactly 1.
    engine->setPlaybackSpeed(0.5);
    press(Qt::Key_BracketLeft, none, "[");
    EXPECT_EQ(engine->playbackSpeed(), 0.5);
    engine->setPlaybackSpeed(2.0);
    press(Qt::Key_BracketRight, none, "]");
    EXPECT_EQ(engine->playbackSpeed(), 2.0);
    press(Qt::Key_Backslash, none, "\\");
    EXPECT_EQ(engine->playbackSpeed(), 1.0);

    // Seeking stays inside the song.
    engine->seek(7.0);
    press(Qt::Key_Right, shift, "");
    EXPECT_EQ(engine->currentPosition(), 10.0);
    engine->seek(0.4);
    press(Qt::Key_Left, none, "");
    EXPECT_EQ(engine->currentPosition(), 0.0);

    // Loop in and out.
    const struct {
        double position;
        std::optional<LoopRegion> before;
        int key;
        LoopRegion after;
    } loops[] = {
        {5.0, std::nullopt, Qt::Key_I, {5.0, 9.0}},
        {5.0, LoopRegion{2.0, 8.0}, Qt::Key_I, {5.0, 8.0}},
        {5.0, LoopRegion{2.0, 5.03}, Qt::Key_I, {5.0, 9.0}},
        {2.0, LoopRegion{1.98, 6.0}, Qt::Key_O, {0.0, 2.0}},
        {6.0, LoopRegion{1.0, 3.0}, Qt::Key_O, {1.0, 6.0}},
    };
    for (const auto& c : loops) {
        SCOPED_TRACE(c.position);
        engine->setLoopRegion(c.before);
        engine->seek(c.position);
        press(c.key, none, c.key == Qt::Key_I ? "i" : "o");
        EXPECT_EQ(engine->loopRegion(), c.after);
    }
    press(Qt::Key_L, none, "l");
    EXPECT_FALSE(engine->loopRegion());
    press(Qt::Key_L, none, "l");
    EXPECT_EQ(engine->loopRegion(), (LoopRegion{2.5, 7.5}));

    // Beats per bar walk 2 3 4 5 6 7 9 12; a value off the list counts as 4.
    window.setAlignmentMode(true);
    const struct {
        std::int64_t from;
        int key;
        std::int64_t to;
    } steps[] = {{2, Qt::Key_BracketLeft, 2}, {12, Qt::Key_BracketRight, 12}, {8, Qt::Key_BracketRight, 5},
                 {8, Qt::Key_BracketLeft, 3}, {7, Qt::Key_BracketRight, 9}};
    for (const auto& s : steps) {
        engine->tempo().setTimeSignatureNumerator(s.from);
        press(s.key, none, s.key == Qt::Key_BracketLeft ? "[" : "]");
        EXPECT_EQ(engine->tempo().timeSignatureNumerator(), s.to);
    }
    engine->tempo().setOffset(0.2);
    press(Qt::Key_Right, shift, "");
    press(Qt::Key_Left, none, "");
    EXPECT_NEAR(engine->tempo().offset(), 0.209, 1e-12);
}

// A held "[" or "]" steps once, however its repeats come: marked as repeats, or as X gives them
// where Qt did not see the press queued behind the release (a release and a press with one time
// stamp, neither marked). A press after the key was let go is a step of its own.
TEST_F(KeyDispatch, AHeldSpeedOrBeatsKeyStepsOnce) {
    ContentView& window = *view;
    if (QApplication::focusWidget()) QApplication::focusWidget()->clearFocus();
    QWidget* target = window.window();
    const auto send = [&](QEvent::Type type, int key, const char* text, bool repeat, quint64 time) {
        QKeyEvent event(type, key, Qt::NoModifier, QString::fromUtf8(text), repeat);
        event.setTimestamp(time);
        QApplication::sendEvent(target, &event);
    };
    const struct {
        int key;
        const char* text;
        Alignment alignment;
        double oneStep, twoSteps;  // the speed, or the beats per bar from 4
    } cases[] = {{Qt::Key_BracketRight, "]", notAligned, 1.05, 1.10},
                 {Qt::Key_BracketLeft, "[", notAligned, 0.95, 0.90},
                 {Qt::Key_BracketRight, "]", aligned, 5, 6},
                 {Qt::Key_BracketLeft, "[", aligned, 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.alignment == aligned ? " aligning" : ""));
        engine->setPlaybackSpeed(1.0);
        engine->tempo().setTimeSignatureNumerator(4);
        window.setAlignmentMode(c.alignment == aligned);
        const auto value = [&] {
            return c.alignment == aligned ? double(engine->tempo().timeSignatureNumerator()) : engine->playbackSpeed();
        };
        quint64 t = 100'000;
        send(QEvent::KeyPress, c.key, c.text, false, t);
        for (int i = 0; i < 12; ++i) {
            t += 40;
            const bool marked = i % 2 == 0;
            send(QEvent::KeyRelease, c.key, c.text, marked, t);
            send(QEvent::KeyPress, c.key, c.text, marked, t);
        }
        send(QEvent::KeyRelease, c.key, c.text, false, t += 40);
        settle();
        EXPECT_NEAR(value(), c.oneStep, 1e-9);
        // Pressed again a moment after it was let go: a second step.
        send(QEvent::KeyPress, c.key, c.text, false, t += 1);
        send(QEvent::KeyRelease, c.key, c.text, false, t += 30);
        settle();
        EXPECT_NEAR(value(), c.twoSteps, 1e-9);
    }
    window.setAlignmentMode(false);
}

// A held arrow's repeats that waited in the queue while the window was busy (a seek waits for the
// one before it to be in the sound) are dropped, not taken one after another long after the key
// was let go; the press itself and the repeats that come in time are taken. In a text field every
// repeat still moves the cursor.
TEST_F(KeyDispatch, AHeldKeysRepeatsLeftBehindAreDropped) {
    ContentView& window = *view;
    const auto nowMs = [] {
        return quint64(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    };
    const auto send = [&](QWidget* target, QEvent::Type type, int key, const char* text, bool repeat, quint64 time) {
        QKeyEvent event(type, key, Qt::NoModifier, QString::fromUtf8(text), repeat);
        event.setTimestamp(time);
        QApplication::sendEvent(target, &event);
    };
    for (const Focus focus : {noFocus, textFocus}) {
        SCOPED_TRACE(focus == textFocus ? "in a text field" : "in the window");
        engine->stop();
        engine->seek(0.0);
        field->setText(QStringLiteral("01234567890123456789"));
        if (focus == textFocus) {
            field->setFocus();
            field->setCursorPosition(0);
        } else if (QApplication::focusWidget()) {
            QApplication::focusWidget()->clearFocus();
        }
        QWidget* target = focus == textFocus ? static_cast<QWidget*>(field) : window.window();
        // A key taken at once tells how long the way from the X server is with nothing queued.
        const quint64 now = nowMs();
        send(target, QEvent::KeyPress, Qt::Key_Shift, "", false, now);
        send(target, QEvent::KeyRelease, Qt::Key_Shift, "", false, now);
        // Right held from 0.6 s ago: its press and the repeats of the first half second waited.
        quint64 t = now - 600;
        send(target, QEvent::KeyPress, Qt::Key_Right, "", false, t);
        for (int i = 0; i < 14; ++i) {
            t += 40;
            send(target, QEvent::KeyRelease, Qt::Key_Right, "", true, t);
            send(target, QEvent::KeyPress, Qt::Key_Right, "", true, t);
        }
        send(target, QEvent::KeyRelease, Qt::Key_Right, "", false, t += 40);
        settle();
        if (focus == textFocus) {
            EXPECT_EQ(field->cursorPosition(), 15);
        } else {
            // The press and the last two repeats (40 and 80 ms old) seek a second each.
            EXPECT_NEAR(engine->currentPosition(), 3.0, 1e-6);
        }
    }
}

// The keys that act at the playhead place their change by the position heard when they are
// pressed, not by the position timer's last tick (up to one tick behind): here the timer cannot
// tick at all, as the test does not run the event loop while the song plays on.
TEST_F(KeyDispatch, KeysAtThePlayheadTakeThePositionHeardAtThePress) {
    ContentView& window = *view;
    struct Case {
        int key;
        const char* text;
    };
    const Case cases[] = {{Qt::Key_Left, ""}, {Qt::Key_Right, ""}, {Qt::Key_I, "i"}, {Qt::Key_O, "o"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text[0] ? c.text : (c.key == Qt::Key_Left ? "Left" : "Right"));
        engine->stop();
        engine->setLoopRegion(std::nullopt);
        engine->seek(3.0);
        engine->play();
        ASSERT_TRUE(engine->isPlaying());
        const double timerReading = engine->currentPosition();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (engine->heardPosition() < timerReading + 0.5) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the song does not move on";
            std::this_thread::yield();
        }
        const double heard = engine->heardPosition();
        QKeyEvent event(QEvent::KeyPress, c.key, Qt::NoModifier, QString::fromUtf8(c.text));
        window.handleKeyPress(&event);
        switch (c.key) {
        case Qt::Key_Left: EXPECT_NEAR(engine->currentPosition(), heard - 1.0, 0.2); break;
        case Qt::Key_Right: EXPECT_NEAR(engine->currentPosition(), heard + 1.0, 0.2); break;
        case Qt::Key_I:
            ASSERT_TRUE(engine->loopRegion());
            EXPECT_NEAR(engine->loopRegion()->lowerBound, heard, 0.2);
            break;
        case Qt::Key_O:
            ASSERT_TRUE(engine->loopRegion());
            EXPECT_NEAR(engine->loopRegion()->upperBound, heard, 0.2);
            break;
        }
        engine->stop();
        settle();
    }
}

// The tap-tempo key, in normal use as in the alignment mode, takes the song's tempo at a speed
// other than 1: the beats heard at half speed give the song's own BPM.
TEST_F(KeyDispatch, TheTapKeyTakesTheSongsTempoAtHalfSpeed) {
    ContentView& window = *view;
    for (const bool aligning : {false, true}) {
        SCOPED_TRACE(aligning ? "aligning" : "normal");
        window.setAlignmentMode(aligning);
        engine->setPlaybackSpeed(0.5);
        QTest::qWait(2100);  // a new series of taps
        const auto bounds = ostinel::testing::tapSteadily(4, 600, 0.5, [&] {
            QKeyEvent event(QEvent::KeyPress, Qt::Key_T, Qt::NoModifier, QStringLiteral("t"));
            EXPECT_EQ(window.handleKeyPress(&event), KeyAction::TapTempo);
        });
        EXPECT_GE(engine->tempo().bpm(), bounds.lowestBpm);
        EXPECT_LE(engine->tempo().bpm(), bounds.highestBpm);
        EXPECT_EQ(engine->metronome().stateSnapshot().bpm, engine->tempo().bpm());
    }
}

// A 60-BPM ballad at 0.5x: J on every beat, 2 s of the wall apart, a drum key between, then "r":
// the take is one pass with every tap and hit, and nothing is said. At 2.0x one second without
// J is two of the song: the next J stops the take, and the tool says so beside "● Rec".
TEST_F(KeyDispatch, TapsOnTheBeatsOfASlowedSongStayOneTake) {
    ContentView& window = *view;
    engine->setPlaybackSpeed(0.5);
    window.requestNotate({1.0, 9.0});
    settle();
    ASSERT_TRUE(window.isTranscriptionToolShown());
    double now = 100.0;
    window.transcriptionView()->setClockForTesting([&now] { return now; });
    const auto press = [&](int key, const char* text) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, QString::fromLatin1(text));
        window.handleKeyPress(&event);
    };
    press(Qt::Key_R, "r");
    TranscriptionEngine* session = window.currentSession();
    ASSERT_TRUE(session->isRecording());
    for (int beat = 0; beat < 5; ++beat) {
        now = 100.0 + 2.0 * beat;
        press(Qt::Key_J, "j");
        now += 1.0;
        press(Qt::Key_Z, "z");
    }
    EXPECT_TRUE(session->isRecording());
    press(Qt::Key_R, "r");
    settle();
    ASSERT_EQ(session->passes().size(), 1u);
    EXPECT_EQ(session->passes()[0].tapEvents.size(), 5u);
    EXPECT_EQ(session->passes()[0].instrumentEvents.size(), 5u);
    auto* notice = window.transcriptionView()->findChild<QLabel*>(QStringLiteral("transcriptionNotice"));
    ASSERT_TRUE(notice);
    EXPECT_FALSE(notice->isVisible());

    engine->setPlaybackSpeed(2.0);
    press(Qt::Key_R, "r");
    for (const double t : {200.0, 200.5, 201.5}) {
        now = t;
        press(Qt::Key_J, "j");
    }
    settle();
    EXPECT_FALSE(session->isRecording());
    ASSERT_EQ(session->passes().size(), 2u);
    EXPECT_EQ(session->passes()[1].tapEvents, (std::vector<double>{200.0, 200.5}));
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(notice->text().startsWith(QStringLiteral("Recording stopped: no J tap for 1.8 s of the song.")))
        << notice->text().toStdString();
}

TEST_F(KeyDispatch, TheFilterActsForThisWindowOnlyAndNotUnderADialog) {
    ContentView& window = *view;
    ASSERT_FALSE(engine->isPlaying());
    QTest::keyClick(&window, Qt::Key_Space);
    EXPECT_TRUE(engine->isPlaying());
    QTest::keyClick(&window, Qt::Key_Space);
    EXPECT_FALSE(engine->isPlaying());

    // Another window of the program does not drive the player.
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    QTest::keyClick(&other, Qt::Key_Space);
    EXPECT_FALSE(engine->isPlaying());
    other.hide();
    QApplication::setActiveWindow(&window);

    // A press outside the text field hands the keys back to the window.
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Space);
    EXPECT_FALSE(engine->isPlaying());
    EXPECT_EQ(field->text(), " ");
    QTest::mouseClick(static_cast<QWidget*>(window.sidebar()), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_FALSE(field->hasFocus());
    QTest::keyClick(&window, Qt::Key_Space);
    EXPECT_TRUE(engine->isPlaying());
}

}  // namespace
}  // namespace ostinel::ui::testing
