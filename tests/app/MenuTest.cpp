// The menus of the main window: names, order, separators, shortcuts, enabled states, and the
// Playback commands acting on a real engine.

#include "AppTestSupport.h"

#include "app/PlaybackCommands.h"
#include "ui/common/DialogService.h"
#if OSTINEL_HAVE_CONTENT_VIEW
#include "transcription/TranscriptionEngine.h"
#include "ui/waveform/WaveformSection.h"
#include "ui/waveform/WaveformView.h"
#include "ui/window/ContentView.h"
#endif

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QSet>
#include <QTest>
#include <QWheelEvent>

#include <cmath>

namespace ostinel::ui {
namespace {

using ostinel::testing::ShellTest;

/// The text as shown, without its access-key mark.
QString plain(QString text) {
    // Replacing "&&" with a placeholder first keeps an escaped ampersand through the removal of
    // the single marks: "Save && &Quit" becomes "Save \x01 &Quit", then "Save \x01 Quit", then
    // "Save & Quit".
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    return text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
}

// Separators come out as "---", so one list comparison checks the names, their order and where
// each separator lies.
QStringList itemTexts(const QMenu* menu) {
    QStringList texts;
    for (const QAction* action : menu->actions()) texts << (action->isSeparator() ? QStringLiteral("---") : plain(action->text()));
    return texts;
}

// Compares shown text, so "&Playback" matches "Playback". The first match wins; the result is
// nullptr when no title matches, or when the matching action carries no menu.
QMenu* menuTitled(QMenuBar* bar, const QString& title) {
    for (QAction* action : bar->actions()) {
        if (plain(action->text()) == title) return action->menu();
    }
    return nullptr;
}

// Returns the first entry whose shown text equals the given text, or nullptr when none does.
QAction* item(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (plain(action->text()) == text) return action;
    }
    return nullptr;
}

// Each test gets a fresh OstinelApp on an OfflineOutputDevice, so menu states, engine position,
// speed and loop never carry over from one test to the next.
class MenuTest : public ShellTest {
protected:
    // The base set-up runs first, so the app is built only once ShellTest's own preparation is
    // done.
    void SetUp() override {
        ShellTest::SetUp();
        app = std::make_unique<OstinelApp>(std::make_unique<OfflineOutputDevice>());
    }
    void TearDown() override {
        // The app is destroyed before the base tear-down, while everything ShellTest set up still
        // exists.
        app.reset();
        ShellTest::TearDown();
    }
    QMenuBar* bar() { return app->mainWindow().menuBar(); }
    QMenu* playback() { return menuTitled(bar(), QStringLiteral("Playback")); }
    // Triggers a Playback entry by its shown text. A failed ASSERT here returns only from this
    // helper; the calling test goes on.
    void choose(const char* text) {
        QAction* action = item(playback(), QString::fromUtf8(text));
        ASSERT_NE(action, nullptr) << text;
        action->trigger();
    }
    void loadSong(double seconds) {
        // The silent file is loaded at once, and its duration must match the requested length to
        // within 0.01 s before any seek or loop step is measured against it.
        app->engine().loadFile(ostinel::testing::writeSilentWav(root(), "song.wav", seconds));
        ASSERT_NEAR(app->engine().duration(), seconds, 0.01);
    }

    std::unique_ptr<OstinelApp> app;
};

TEST_F(MenuTest, MenusItemsSeparatorsAndShortcuts) {
    QStringList titles;
    for (const QAction* action : bar()->actions()) titles << plain(action->text());
    // The menu bar's titles, in order; nothing else may sit in the bar.
    EXPECT_EQ(titles, (QStringList{QStringLiteral("File"), QStringLiteral("Edit"), QStringLiteral("View"),
                                   QStringLiteral("Playback"),
                                   QStringLiteral("Help")}));

    QMenu* file = menuTitled(bar(), QStringLiteral("File"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(itemTexts(file), (QStringList{QStringLiteral("Add Song…"), QStringLiteral("Delete Song…"),
                                            QStringLiteral("---"), QStringLiteral("Quit")}));
    EXPECT_EQ(item(file, QStringLiteral("Add Song…"))->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
    EXPECT_EQ(item(file, QStringLiteral("Quit"))->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));

    QMenu* edit = menuTitled(bar(), QStringLiteral("Edit"));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(itemTexts(edit), (QStringList{QStringLiteral("Undo"), QStringLiteral("Redo")}));
    EXPECT_EQ(item(edit, QStringLiteral("Undo"))->shortcut(), QKeySequence(QStringLiteral("Ctrl+Z")));
    EXPECT_EQ(item(edit, QStringLiteral("Redo"))->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+Z")));
    for (const QAction* action : edit->actions()) EXPECT_FALSE(action->isEnabled());  // nothing to undo yet

    ASSERT_NE(playback(), nullptr);
    EXPECT_EQ(itemTexts(playback()),
              (QStringList{"Play/Pause", "Stop", "Reset to Beginning", "---", "Seek Backward", "Seek Forward", "---",
                           "Toggle Loop", "Shift Loop Backward", "Shift Loop Forward", "---", "Speed Up",
                           "Speed Down", "Speed Up (Alt)", "Speed Down (Alt)", "Reset Speed"}));
    // The Playback entries have no shortcuts of their own and stay enabled even with no song
    // loaded.
    for (const QAction* action : playback()->actions()) {
        EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();  // even without a song
    }

    // The waveform's zoom, with the usual keys; access keys of their own within the menu.
    QMenu* view = menuTitled(bar(), QStringLiteral("View"));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(itemTexts(view), (QStringList{"Zoom In", "Zoom Out", "Zoom to Fit"}));
    EXPECT_EQ(item(view, "Zoom In")->shortcuts(),
              (QList<QKeySequence>{QKeySequence(QStringLiteral("Ctrl++")), QKeySequence(QStringLiteral("Ctrl+="))}));
    EXPECT_EQ(item(view, "Zoom Out")->shortcut(), QKeySequence(QStringLiteral("Ctrl+-")));
    EXPECT_EQ(item(view, "Zoom to Fit")->shortcut(), QKeySequence(QStringLiteral("Ctrl+0")));

    QMenu* help = menuTitled(bar(), QStringLiteral("Help"));
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(itemTexts(help), (QStringList{"About Ostinel", "---", "Check for Updates…"}));
    EXPECT_TRUE(item(help, QStringLiteral("About Ostinel"))->isEnabled());
    EXPECT_TRUE(item(help, QStringLiteral("About Ostinel"))->shortcut().isEmpty());
    // This build carries no update configuration.
    EXPECT_FALSE(app->isUpdaterConfigured());
    // With no updater configured, the entry is listed but disabled.
    EXPECT_FALSE(app->mainWindow().checkForUpdatesAction()->isEnabled());
}

// Every menu title and entry has an access key, none twice in one menu; no title's Alt+key is a
// key of the window (those would be taken by the menu bar first). Alt+<key> opens its menu, and
// F10 the first one.
TEST_F(MenuTest, EveryTitleAndEntryHasAnAccessKeyAndTheKeyboardOpensTheMenus) {
    MainWindow& window = app->mainWindow();
    // Shown and active, so the key clicks below reach the window and its menu bar.
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QSet<QKeySequence> titleKeys;
    for (QAction* title : bar()->actions()) {
        // QKeySequence::mnemonic yields Alt plus the letter after the single "&", or an empty
        // sequence when the text has no access key.
        const QKeySequence key = QKeySequence::mnemonic(title->text());
        ASSERT_FALSE(key.isEmpty()) << title->text().toStdString();
        EXPECT_FALSE(titleKeys.contains(key)) << title->text().toStdString();
        titleKeys.insert(key);
#if OSTINEL_HAVE_CONTENT_VIEW
        auto* content = static_cast<ContentView*>(window.content());
        // A mnemonic holds one combination, so its first element is the whole Alt+letter press.
        const QKeyCombination combination = key[0];
        QKeyEvent press(QEvent::KeyPress, combination.key(), combination.keyboardModifiers());
        // The content's own key handling must pass each title's Alt+key on; if it used one, that
        // menu could not be opened from the keyboard.
        EXPECT_EQ(content->handleKeyPress(&press), KeyAction::PassedOn) << title->text().toStdString();
#endif
        // Filled anew for each menu, so an access key may repeat across menus but not within one.
        QSet<QKeySequence> entryKeys;
        for (const QAction* entry : title->menu()->actions()) {
            if (entry->isSeparator()) continue;
            const QKeySequence entryKey = QKeySequence::mnemonic(entry->text());
            EXPECT_FALSE(entryKey.isEmpty()) << entry->text().toStdString();
            EXPECT_FALSE(entryKeys.contains(entryKey)) << entry->text().toStdString();
            entryKeys.insert(entryKey);
        }
    }

    QMenu* file = menuTitled(bar(), QStringLiteral("File"));
    QMenu* playbackMenu = playback();
    QTest::keyClick(&window, Qt::Key_P, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return playbackMenu->isVisible(); }, 3000));
    // Clearing the active action takes the bar out of its menu state, so the F10 press below
    // starts with no menu open.
    playbackMenu->close();
    bar()->setActiveAction(nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !playbackMenu->isVisible(); }, 3000));
    QTest::keyClick(&window, Qt::Key_F10);
    // F10 opens the first menu in the bar, File.
    EXPECT_TRUE(QTest::qWaitFor([&] { return file->isVisible(); }, 3000));
    file->close();
}

TEST_F(MenuTest, DeleteSongAsksAboutTheSelectedSongAndIsOffWithoutOne) {
    QAction* remove = item(menuTitled(bar(), QStringLiteral("File")), QStringLiteral("Delete Song…"));
    ASSERT_NE(remove, nullptr);
    // Without a selected song there is nothing to delete.
    EXPECT_FALSE(remove->isEnabled());
#if OSTINEL_HAVE_CONTENT_VIEW
    auto* content = static_cast<ContentView*>(app->mainWindow().content());
    content->importFile(QString::fromStdString(ostinel::testing::writeSilentWav(root(), "Doomed.wav", 2.0).string()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->selectedSongId().has_value(); }, 10000));
    EXPECT_TRUE(remove->isEnabled());
    remove->trigger();
    // asked_ records each question a dialog would have put; the song's name is the file name
    // without its extension.
    EXPECT_TRUE(QTest::qWaitFor([&] { return asked_.contains(QStringLiteral("Delete “Doomed”?")); }, 5000)) << asked_.join(", ").toStdString();
    EXPECT_EQ(app->library().songs().size(), 1u);  // the question was answered "no"
#endif
}

// Undo and Redo of the Edit menu take back and do again the edits of the tool's grid, and are
// offered only while the tool is shown with something to take back.
TEST_F(MenuTest, UndoAndRedoActOnTheToolsGrid) {
#if OSTINEL_HAVE_CONTENT_VIEW
    MainWindow& window = app->mainWindow();
    window.show();
    auto* content = static_cast<ContentView*>(window.content());
    content->importFile(QString::fromStdString(ostinel::testing::writeSilentWav(root(), "Groove.wav", 8.0).string()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->selectedSongId().has_value(); }, 10000));
    // Opening the notation tool for a range of the song gives the tool a session whose grid the
    // Edit menu acts on.
    content->requestNotate({1.0, 3.0});
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->isTranscriptionToolShown(); }, 5000));
    TranscriptionEngine& session = *content->currentSession();
    session.startRecording();
    // Three taps at 10, 11 and 12 s and one snare hit at 11 s make a single take with exactly one
    // grid note.
    for (int i = 0; i < 3; ++i) session.recordTap(10.0 + i);
    session.recordInstrumentHit(DrumVoice::snare, 11.0);
    session.finishRecording();
    ASSERT_EQ(session.gridNotes().size(), 1u);
    QAction* undo = window.undoAction();
    QAction* redo = window.redoAction();
    EXPECT_TRUE(undo->isEnabled()) << "the take cannot be taken back";
    EXPECT_FALSE(redo->isEnabled());

    // Deleting that note is a second step to take back, after the take itself.
    session.deleteNote(DrumVoice::snare, 4);
    EXPECT_TRUE(undo->isEnabled());
    EXPECT_FALSE(redo->isEnabled());
    // Undo steps back one edit at a time: the first undo restores the deleted note, the second
    // removes the take, leaving no passes and nothing further to undo.
    undo->trigger();
    EXPECT_EQ(session.gridNotes().size(), 1u);
    EXPECT_TRUE(redo->isEnabled());
    undo->trigger();  // the take
    EXPECT_TRUE(session.passes().empty());
    EXPECT_FALSE(undo->isEnabled());
    // Two redos replay both steps in order, the take and then the deletion, so one pass remains
    // and the grid is empty.
    redo->trigger();
    redo->trigger();
    EXPECT_TRUE(session.gridNotes().empty());
    EXPECT_EQ(session.passes().size(), 1u);

    // The tool closed: nothing of it is offered.
    ui::DialogService::instance().setResponderForTesting([](const QString&) { return QVariant(true); });
    content->requestCloseTool();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !content->isTranscriptionToolShown(); }, 5000));
    // With the tool closed, Undo turns off even though the session's history had steps in it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !undo->isEnabled(); }, 5000));
#endif
}

TEST_F(MenuTest, WindowHasItsMinimumSizeAndTitle) {
    MainWindow& window = app->mainWindow();
    EXPECT_EQ(window.minimumSize(), QSize(800, 600));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Ostinel"));
    // Resizing below the 800 x 600 minimum is clamped, so both sides stay at or above it.
    window.resize(500, 400);
    EXPECT_GE(window.width(), 800);
    EXPECT_GE(window.height(), 600);
}

TEST_F(MenuTest, CommandsWithoutASongChangeNothingHarmful) {
    // Each command runs with duration 0; none may start playback, move the position or set a loop.
    for (const char* text : {"Play/Pause", "Stop", "Reset to Beginning", "Seek Backward", "Seek Forward",
                             "Toggle Loop", "Shift Loop Backward", "Shift Loop Forward"}) {
        choose(text);
    }
    AudioEngine& engine = app->engine();
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(engine.currentPosition(), 0.0);
    EXPECT_FALSE(engine.loopRegion().has_value());  // Toggle Loop does nothing at duration 0
}

TEST_F(MenuTest, SeekStepsClampAtBothEnds) {
    loadSong(10.0);
    AudioEngine& engine = app->engine();
    // The steps trace a one-second seek: from 0.4 back clamps at 0, from 9.5 forward clamps at the
    // 10 s duration, and from 5.0 back lands on 4.0.
    engine.seek(0.4);
    choose("Seek Backward");
    EXPECT_DOUBLE_EQ(engine.currentPosition(), 0.0);
    engine.seek(9.5);
    choose("Seek Forward");
    EXPECT_DOUBLE_EQ(engine.currentPosition(), engine.duration());
    engine.seek(5.0);
    choose("Seek Backward");
    EXPECT_DOUBLE_EQ(engine.currentPosition(), 4.0);
    // Reset to Beginning goes to 0 from any position.
    choose("Reset to Beginning");
    EXPECT_DOUBLE_EQ(engine.currentPosition(), 0.0);
}

TEST_F(MenuTest, SpeedStepsClampAndAltItemsAreDuplicates) {
    AudioEngine& engine = app->engine();
    // Each row sets a start speed, triggers one entry and expects the result. 1.37 goes up to 1.42
    // and down to 1.32, a step of 0.05; steps clamp to the range 0.5 to 2.0; the Alt entries give
    // the same results as the plain ones.
    const struct {
        double start;
        const char* item;
        double expected;
    } rows[] = {{1.98, "Speed Up", 2.0},         {2.0, "Speed Up", 2.0},         {1.98, "Speed Up (Alt)", 2.0},
                {0.52, "Speed Down", 0.5},       {0.5, "Speed Down", 0.5},       {0.52, "Speed Down (Alt)", 0.5},
                {1.37, "Speed Up", 1.42},        {1.37, "Speed Down (Alt)", 1.32}, {0.7, "Reset Speed", 1.0}};
    for (const auto& row : rows) {
        engine.setPlaybackSpeed(row.start);
        choose(row.item);
        EXPECT_NEAR(engine.playbackSpeed(), row.expected, 1e-12) << row.item << " from " << row.start;
    }
}

TEST_F(MenuTest, ToggleLoopSetsTheMiddleHalfThenClearsIt) {
    // On a 200 s song the loop covers the middle half, 50 to 150 s. Shifting moves it by 1 s
    // either way.
    loadSong(200.0);
    AudioEngine& engine = app->engine();
    choose("Toggle Loop");
    ASSERT_TRUE(engine.loopRegion().has_value());
    EXPECT_DOUBLE_EQ(engine.loopRegion()->lowerBound, 50.0);
    EXPECT_DOUBLE_EQ(engine.loopRegion()->upperBound, 150.0);
    choose("Shift Loop Forward");
    EXPECT_DOUBLE_EQ(engine.loopRegion()->lowerBound, 51.0);
    choose("Shift Loop Backward");
    EXPECT_DOUBLE_EQ(engine.loopRegion()->lowerBound, 50.0);
    choose("Toggle Loop");
    EXPECT_FALSE(engine.loopRegion().has_value());
}

#if OSTINEL_HAVE_CONTENT_VIEW
// Ctrl++ and Ctrl+- zoom the waveform about the playhead as Ctrl+wheel does (the playhead keeps
// its place on screen), one step being a factor of 2; Ctrl+0 shows the whole song again. The
// keys reach the menu's entries wherever the focus is in the window, the BPM field included.
TEST_F(MenuTest, ZoomKeysZoomTheWaveformAboutThePlayhead) {
    MainWindow& window = app->mainWindow();
    // A window this size gives the waveform enough width for screen positions to be measured.
    window.resize(1100, 720);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* content = static_cast<ContentView*>(window.content());
    content->importFile(QString::fromStdString(ostinel::testing::writeSilentWav(root(), "Zoomed.wav", 60.0).string()));
    auto* section = window.findChild<WaveformSection*>();
    ASSERT_NE(section, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return section->state() == WaveformSection::State::ready; }, 20000));
    WaveformView* view = section->view();
    app->engine().seek(42.0);
    // The view learns the position through its transport, so the test waits for it before
    // measuring where 42 s is drawn.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->transport().currentPosition == 42.0; }, 5000));
    const double x = view->geometry().xPosition(42.0);
    ASSERT_EQ(view->geometry().effectiveZoom(), 1.0);

    // Ctrl++ doubles the zoom while 42 s keeps its x, so the zoom is anchored at the playhead and
    // not at the view's start or centre.
    QTest::keyClick(&window, Qt::Key_Plus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(view->geometry().effectiveZoom(), 2.0);
    EXPECT_NEAR(view->geometry().xPosition(42.0), x, 1e-6);
    // Ctrl+= is the second shortcut of Zoom In, reachable without Shift.
    QTest::keyClick(&window, Qt::Key_Equal, Qt::ControlModifier);  // "+" without Shift
    EXPECT_DOUBLE_EQ(view->geometry().effectiveZoom(), 4.0);
    EXPECT_NEAR(view->geometry().xPosition(42.0), x, 1e-6);
    QTest::keyClick(&window, Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(view->geometry().effectiveZoom(), 2.0);
    EXPECT_NEAR(view->geometry().xPosition(42.0), x, 1e-6);

    // Ctrl+wheel lands where the same zoom from the menu does.
    const WaveformZoom byKeys = view->zoom();
    view->zoomToFit();
    for (int notch = 0; notch < 3; ++notch) {
        // Three wheel notches of 120 each at the centre of the main area must anchor at the
        // playhead, not at the pointer, and give zoomPerWheelNotch cubed.
        const QPointF at = view->mainAreaRect().center();
        QWheelEvent wheel(at, view->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &wheel);
    }
    EXPECT_NEAR(view->geometry().xPosition(42.0), x, 1e-6);
    EXPECT_NEAR(view->geometry().effectiveZoom(), std::pow(WaveformView::zoomPerWheelNotch, 3), 1e-9);
    // Restores the keyboard zoom, so Ctrl+0 below starts from a zoomed view.
    view->setZoom(byKeys);

    // From the BPM field too; Ctrl+0 shows the whole song.
    QWidget* bpm = window.findChild<QWidget*>(QStringLiteral("bpmTextField"));
    ASSERT_NE(bpm, nullptr);
    // With a text field focused, Ctrl+0 must still reach the menu's entry rather than being taken
    // as typing.
    bpm->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(view->geometry().effectiveZoom(), 1.0);
    // Fit shows the whole 60 s song again, starting from 0.
    EXPECT_DOUBLE_EQ(view->geometry().visibleStart(), 0.0);
    EXPECT_DOUBLE_EQ(view->geometry().visibleDuration(), 60.0);
}
#endif

}  // namespace
}  // namespace ostinel::ui
