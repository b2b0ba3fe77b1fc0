#include "WindowTestSupport.h"

#include "StemTestSupport.h"

#include "transcription/TranscriptionEngine.h"
#include "ui/stems/StemMixerPanel.h"
#include "ui/transcription/TranscriptionView.h"
#include "ui/window/LibrarySidebar.h"
#include "ui/window/SongLoading.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QTest>

namespace ostinel::ui::testing {
namespace {

using ostinel::testing::installRandomStemModel;

const QString discardQuestion = QStringLiteral("Discard unsaved transcription?");

class Sessions : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        makeView();
        import(writeTone(folder(), "Beat.wav", 8.0));
        song = view->selectedSongId().value();
    }

    /// Records one pass of four taps on the current session.
    void recordPass() {
        TranscriptionEngine& session = *view->currentSession();
        session.startRecording();
        for (int i = 0; i < 4; ++i) {
            session.recordTap(10.0 + 0.5 * i);
            session.recordInstrumentHit(DrumVoice::kick, 10.0 + 0.5 * i);
        }
        session.finishRecording();
        ASSERT_FALSE(session.passes().empty());
    }

    /// Starts a take on the current session and plays two drum keys into it, without the pulse
    /// key: a take that is not finished, and that no pass holds.
    TranscriptionEngine* startTake() {
        TranscriptionEngine* session = view->currentSession();
        session->startRecording();
        session->recordInstrumentHit(DrumVoice::kick, 20.0);
        session->recordInstrumentHit(DrumVoice::snare, 20.5);
        EXPECT_TRUE(session->hasTakeInProgress());
        return session;
    }

    /// The take of startTake() is still being recorded, whole, in the song's session.
    static void expectTakeRecording(const TranscriptionEngine* session) {
        ASSERT_NE(session, nullptr);
        EXPECT_TRUE(session->isRecording());
        ASSERT_TRUE(session->currentPass());
        EXPECT_EQ(session->currentPass()->instrumentEvents.size(), 2u);
    }

    /// "n" pressed in the window, on the loop set here.
    KeyAction pressNotateKey(double start, double end) {
        engine->setLoopRegion(LoopRegion{start, end});
        QKeyEvent event(QEvent::KeyPress, Qt::Key_N, Qt::NoModifier, QStringLiteral("n"));
        const KeyAction action = view->handleKeyPress(&event);
        settle();
        return action;
    }

    /// Notates 2-6 s, records a pass and saves it as "Verse"; returns the pattern and its marker.
    std::pair<Uuid, WaveformTagMarker> saveVerseWithItsMarker() {
        view->requestNotate({2.0, 6.0});
        settle();
        recordPass();
        emit view->transcriptionView()->savePatternRequested("Verse");
        const Uuid patternID = view->selectedPatternId().value();
        EXPECT_EQ(view->patternMarkers().size(), 1);
        return {patternID, view->patternMarkers().front()};
    }

    QUuid song;
};

TEST_F(Sessions, ANewNotationReplacesUnsavedTapsOnlyAfterTheAlert) {
    ContentView& window = *view;
    window.requestNotate({1.0, 2.0});
    settle();
    EXPECT_TRUE(asked.isEmpty());  // nothing to lose yet
    ASSERT_TRUE(window.isTranscriptionToolShown());
    QPointer<TranscriptionEngine> first = window.currentSession();
    recordPass();
    ASSERT_TRUE(window.hasUnsavedTranscription());

    answers[discardQuestion] = false;
    window.requestNotate({3.0, 4.0});
    settle();
    EXPECT_EQ(asked, QStringList{discardQuestion});
    EXPECT_EQ(window.currentSession(), first.data());
    EXPECT_EQ(window.notatingRegion(), (ContentView::Region{1.0, 2.0}));

    answers[discardQuestion] = true;
    window.requestNotate({3.0, 4.0});
    settle();
    ASSERT_TRUE(first.isNull());  // the old session is gone, and nothing points at it
    EXPECT_NE(window.currentSession(), nullptr);
    EXPECT_EQ(window.transcriptionView()->session(), window.currentSession());
    EXPECT_EQ(window.sessionOf(song), window.currentSession());
    EXPECT_TRUE(window.currentSession()->passes().empty());
    EXPECT_EQ(window.notatingRegion(), (ContentView::Region{3.0, 4.0}));
}

TEST_F(Sessions, ClosingAsksOnlyForUnsavedTaps) {
    ContentView& window = *view;
    window.requestNotate({1.0, 2.0});
    settle();
    window.requestCloseTool();
    settle();
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_FALSE(window.isTranscriptionToolShown());

    window.requestNotate({1.0, 2.0});
    settle();
    recordPass();
    answers[discardQuestion] = false;
    window.requestCloseTool();
    settle();
    EXPECT_EQ(asked, QStringList{discardQuestion});
    EXPECT_TRUE(window.isTranscriptionToolShown());
    EXPECT_FALSE(window.currentSession()->passes().empty());

    answers[discardQuestion] = true;
    window.requestCloseTool();
    settle();
    EXPECT_FALSE(window.isTranscriptionToolShown());
    EXPECT_FALSE(window.notatingRegion());
    EXPECT_TRUE(window.currentSession()->passes().empty());
    EXPECT_EQ(window.sessionOf(song), window.currentSession());
}

TEST_F(Sessions, ASavedPatternAutoSavesFromItsOwnSessionAndTagsTheRegion) {
    ContentView& window = *view;
    window.requestNotate({2.0, 6.0});
    settle();
    recordPass();
    TranscriptionEngine* session = window.currentSession();
    emit window.transcriptionView()->savePatternRequested("Verse");
    const std::vector<Pattern> saved = patterns->patternsForSong(toUuid(song));
    ASSERT_EQ(saved.size(), 1u);
    const Uuid patternID = saved.front().id;
    EXPECT_EQ(window.selectedPatternId(), patternID);
    EXPECT_EQ(session->editingPatternID(), patternID);
    ASSERT_EQ(saved.front().tags.size(), 1u);
    EXPECT_EQ(saved.front().tags.front().timestamp, 2.0);
    EXPECT_EQ(saved.front().tags.front().endTimestamp, 6.0);
    EXPECT_EQ(saved.front().tags.front().label, "Verse");
    EXPECT_FALSE(window.hasUnsavedTranscription());
    ASSERT_EQ(window.patternMarkers().size(), 1);
    EXPECT_EQ(window.patternMarkers().front().label, "Verse");

    // Another song becomes current; the first session's hook still saves the first session.
    recordPass();
    import(writeTone(folder(), "Other.wav", 3.0));
    ASSERT_NE(window.currentSession(), session);
    EXPECT_FALSE(window.isTranscriptionToolShown());
    session->autoSaveIfEditing();
    EXPECT_EQ(patterns->patternsForSong(toUuid(song)).front().passes.size(), session->passes().size());

    // Coming back shows the same session; opening the pattern from the sidebar reopens the tool.
    // The song-row click unlinked the session from its pattern, but the pattern holds all its
    // taps, so the row replaces it without asking.
    selectAndWait(song);
    EXPECT_EQ(window.currentSession(), session);
    window.selectPattern(song, patternID);
    settle();
    EXPECT_TRUE(window.isTranscriptionToolShown());
    EXPECT_EQ(window.selectedPatternId(), patternID);
    EXPECT_EQ(window.currentSession()->editingPatternID(), patternID);
    EXPECT_TRUE(asked.isEmpty());
}

// Every path that would replace or drop unsaved taps asks first, with Cancel changing nothing:
// a pattern row, a pattern marker on the waveform, and quitting (Ctrl+Q, the close button).
TEST_F(Sessions, PatternRowsMarkersAndQuitAskBeforeUnsavedTapsAreLost) {
    ContentView& window = *view;
    // A saved pattern with a range tag to open, then unsaved taps in a new notation.
    const auto [patternID, marker] = saveVerseWithItsMarker();

    int quits = 0;
    const struct {
        const char* what;
        std::function<void()> act;
        std::function<bool()> done;  // the action went ahead
    } paths[] = {
        {"pattern row", [&] { window.selectPattern(song, patternID); },
         [&] { return window.currentSession()->editingPatternID() == patternID; }},
        {"marker", [&] { window.markerTapped(marker); },
         [&] { return window.currentSession()->editingPatternID() == patternID; }},
        {"quit", [&] { EXPECT_FALSE(window.confirmQuit([&] { ++quits; })); }, [&] { return quits == 1; }},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.what);
        asked.clear();
        window.requestNotate({1.0, 2.0});
        settle();
        recordPass();
        ASSERT_TRUE(window.hasUnsavedTranscription());
        QPointer<TranscriptionEngine> taps = window.currentSession();
        asked.clear();

        answers[discardQuestion] = false;
        path.act();
        settle();
        EXPECT_EQ(asked, QStringList{discardQuestion});
        EXPECT_EQ(window.currentSession(), taps.data());
        EXPECT_FALSE(window.currentSession()->passes().empty());
        EXPECT_FALSE(path.done());

        asked.clear();
        answers[discardQuestion] = true;
        path.act();
        settle();
        EXPECT_EQ(asked, QStringList{discardQuestion});
        EXPECT_TRUE(path.done());
    }
}

// Quitting asks about unsaved taps of any song, not only the shown one, and a quit with nothing
// unsaved goes at once.
TEST_F(Sessions, QuitAsksAboutUnsavedTapsOfEverySongAndOnlyThen) {
    ContentView& window = *view;
    int quits = 0;
    EXPECT_TRUE(window.confirmQuit([&] { ++quits; }));
    EXPECT_TRUE(asked.isEmpty());

    window.requestNotate({1.0, 2.0});
    settle();
    recordPass();
    import(writeTone(folder(), "Other.wav", 3.0));
    ASSERT_FALSE(window.hasUnsavedTranscription());  // the shown song has none
    ASSERT_TRUE(window.hasAnyUnsavedTranscription());
    answers[discardQuestion] = false;
    EXPECT_FALSE(window.confirmQuit([&] { ++quits; }));
    settle();
    EXPECT_EQ(asked, QStringList{discardQuestion});
    EXPECT_EQ(quits, 0);
}

// The close button and Ctrl+Q close the window: the close is held back until the answer.
TEST_F(Sessions, ClosingTheWindowWithUnsavedTapsIsHeldUntilTheAnswer) {
    QWidget top;
    view->setParent(&top);
    top.show();
    view->requestNotate({1.0, 2.0});
    settle();
    recordPass();

    answers[discardQuestion] = false;
    EXPECT_FALSE(top.close());
    settle();
    EXPECT_EQ(asked, QStringList{discardQuestion});
    EXPECT_TRUE(top.isVisible());
    EXPECT_FALSE(view->currentSession()->passes().empty());

    answers[discardQuestion] = true;
    top.close();
    settle();
    EXPECT_FALSE(top.isVisible());
    view->setParent(nullptr);
}

// A quit that finds unsaved taps and a running split asks one question naming both; Cancel keeps
// both, and agreeing stops the split before the program goes.
TEST_F(Sessions, QuitWithUnsavedTapsAndARunningSplitAsksOneQuestion) {
    ContentView& window = *view;
    window.requestNotate({1.0, 2.0});
    settle();
    recordPass();
    installRandomStemModel(DemucsStemSeparationModel::htdemucs);
    auto* mixer = window.findChild<StemMixerPanel*>();
    ASSERT_NE(mixer, nullptr);
    mixer->splitStems(DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(QTest::qWaitFor([this] { return stemJobs->isSplitting(); }, 10000));

    const QString both = QStringLiteral("Discard the running stem split and the unsaved transcription?");
    int quits = 0;
    answers[both] = false;
    EXPECT_FALSE(window.confirmQuit([&] { ++quits; }));
    settle();
    EXPECT_EQ(asked, QStringList{both});
    EXPECT_TRUE(stemJobs->isSplitting());
    EXPECT_FALSE(window.currentSession()->passes().empty());

    asked.clear();
    answers[both] = true;
    EXPECT_FALSE(window.confirmQuit([&] { ++quits; }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 10000));
    EXPECT_EQ(asked, QStringList{both});
    EXPECT_FALSE(stemJobs->isSplitting());
}

// Settings that could not be saved are not dropped silently at quit: the quit saves once more,
// and when that fails too it asks first; once the file can be written the quit saves and goes.
TEST_F(Sessions, QuitRetriesAFailedSaveAndAsksWhenItStillFails) {
    ContentView& window = *view;
    const QString file = library->savePath();
    const QString parked = file + QStringLiteral(".parked");
    ASSERT_TRUE(QFile::rename(file, parked));
    ASSERT_TRUE(QDir().mkpath(file));  // a folder in the file's place: no save can replace it
    library->renameSong(song, QStringLiteral("Renamed"));
    ASSERT_TRUE(library->hasUnsavedChanges());

    const QString question = QStringLiteral("Quit without saving your changes?");
    int quits = 0;
    answers[question] = false;
    EXPECT_FALSE(window.confirmQuit([&] { ++quits; }));
    settle();
    EXPECT_EQ(asked, QStringList{question});
    EXPECT_EQ(quits, 0);

    ASSERT_TRUE(QDir(file).removeRecursively());
    ASSERT_TRUE(QFile::rename(parked, file));
    asked.clear();
    EXPECT_TRUE(window.confirmQuit([&] { ++quits; }));
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_FALSE(library->hasUnsavedChanges());
    EXPECT_EQ(Library().songs().front().title, QStringLiteral("Renamed"));
}

// A pattern whose save failed (a full disk) is listed under its song, marked as not saved, and
// quitting asks about it; the next change to anything, once the disk takes files again, writes it
// and the mark goes.
TEST_F(Sessions, APatternThatCouldNotBeSavedIsListedAsUnsavedAndWrittenAtTheNextChange) {
    ContentView& window = *view;
    window.requestNotate({2.0, 6.0});
    settle();
    recordPass();
    // A folder in the file's place: no save can replace it (also for root).
    ASSERT_TRUE(QDir().mkpath(patterns->fileName()));
    emit window.transcriptionView()->savePatternRequested("FullPat");
    settle();
    ASSERT_EQ(patterns->patterns().size(), 1u);
    const Uuid id = patterns->patterns()[0].id;
    EXPECT_EQ(window.selectedPatternId(), id);
    EXPECT_TRUE(patterns->isUnsaved(id));
    EXPECT_TRUE(patterns->saveFailure().has_value());
    EXPECT_TRUE(asked.isEmpty()) << "no dialog: the window's notice strip tells";
    const auto rowOf = [&]() -> SidebarRow* {
        LibrarySidebar& sidebar = *window.sidebar();
        for (int i = 0; i < sidebar.rowCount(); ++i) {
            if (sidebar.row(i)->kind() == SidebarRow::Kind::Pattern && sidebar.row(i)->patternID == id) {
                return sidebar.row(i);
            }
        }
        return nullptr;
    };
    if (!window.sidebar()->isExpanded(song)) window.sidebar()->toggleExpanded(song);  // its pattern list
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowOf() != nullptr; }, 5000)) << "listed under its song";
    EXPECT_TRUE(rowOf()->unsaved);
    EXPECT_EQ(rowOf()->accessibleName(), QStringLiteral("FullPat, not saved"));
    const QString question = QStringLiteral("Quit without saving your changes?");
    answers[question] = false;
    EXPECT_FALSE(window.confirmQuit([] {}));
    settle();
    EXPECT_EQ(asked, QStringList{question});

    // Room again: a change to the library writes the patterns too.
    ASSERT_TRUE(QDir(patterns->fileName()).removeRecursively());
    library->renameSong(song, QStringLiteral("Renamed"));
    settle();
    EXPECT_FALSE(patterns->saveFailure().has_value());
    EXPECT_FALSE(patterns->isUnsaved(id));
    const PatternStore reread(QFileInfo(patterns->fileName()).absolutePath());
    ASSERT_EQ(reread.patterns().size(), 1u);
    EXPECT_EQ(reread.patterns()[0].name, "FullPat");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowOf() && !rowOf()->unsaved; }, 5000));
    EXPECT_FALSE(window.hasAnyUnsavedTranscription());
}

// A saved pattern opened again: "● Rec" and Stop twice without playing add no pass, leave
// patterns.json as it was and keep the tempo readout.
TEST_F(Sessions, EmptyTakesOnASavedPatternAddAndSaveNothing) {
    ContentView& window = *view;
    const Uuid patternID = saveVerseWithItsMarker().first;
    window.selectPattern(song, patternID);
    settle();
    ASSERT_TRUE(window.isTranscriptionToolShown());
    QFile file(patterns->fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    TranscriptionView* tool = window.transcriptionView();
    auto* passCount = tool->findChild<QLabel*>(QStringLiteral("transcriptionPassCount"));
    auto* tempo = tool->findChild<QLabel*>(QStringLiteral("transcriptionTempo"));
    ASSERT_TRUE(passCount && tempo);
    tool->refreshNow();
    ASSERT_EQ(passCount->text(), "1 pass recorded");
    const QString readout = tempo->text();
    ASSERT_EQ(readout, QStringLiteral("\u2669\u2248 120"));
    for (int i = 0; i < 2; ++i) {
        tool->toggleRecording();
        ASSERT_TRUE(window.currentSession()->isRecording());
        tool->toggleRecording();
        settle();
    }
    tool->refreshNow();
    EXPECT_EQ(passCount->text(), "1 pass recorded");
    EXPECT_FALSE(tempo->isHidden());
    EXPECT_EQ(tempo->text(), readout);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before) << "patterns.json was written";
    EXPECT_EQ(patterns->patternsForSong(toUuid(song)).front().passes.size(), 1u);
    EXPECT_FALSE(window.hasUnsavedTranscription());
    EXPECT_TRUE(asked.isEmpty());
}

// Only what no saved pattern holds is asked about. A pattern opened and left as it was (even
// after another song was selected, which unlinks the session) asks on no path; a pass, an edit,
// a quantisation change or a clear that no pattern holds yet asks on every path.
TEST_F(Sessions, OnlyWorkNoSavedPatternHoldsIsAskedAbout) {
    ContentView& window = *view;
    const auto [patternID, marker] = saveVerseWithItsMarker();
    import(writeTone(folder(), "Other.wav", 3.0));
    const QUuid other = window.selectedSongId().value();

    // A fresh session loaded from the pattern, as its row opens it, whatever was current before.
    const auto openSaved = [&] {
        answers[discardQuestion] = true;
        window.selectPattern(song, patternID);
        settle();
        ASSERT_EQ(window.currentSession()->editingPatternID(), patternID);
    };
    const auto openedThenLeft = [&] {
        openSaved();
        selectAndWait(other);
        selectAndWait(song);
        ASSERT_FALSE(window.currentSession()->editingPatternID());
    };
    const auto changeQuantisation = [&] {
        InterpretationConfig config = window.currentSession()->config();
        config.quantizeResolution =
            config.quantizeResolution == NoteValue::eighth ? NoteValue::sixteenth : NoteValue::eighth;
        window.currentSession()->setConfig(config);
    };
    const struct {
        const char* what;
        std::function<void()> prepare;
        bool asks;
    } states[] = {
        {"opened, another song selected, back", openedThenLeft, false},
        {"opened, a pass auto-saved into it", [&] { openSaved(); recordPass(); }, false},
        {"opened, quantisation changed and updated",
         [&] {
             openSaved();
             changeQuantisation();
             emit window.transcriptionView()->updatePatternRequested();
         },
         false},
        {"a pass after leaving the pattern", [&] { openedThenLeft(); recordPass(); }, true},
        {"an edit after leaving the pattern",
         [&] {
             openedThenLeft();
             window.currentSession()->deleteNote(DrumVoice::kick, 0);
         },
         true},
        {"opened, quantisation changed", [&] { openSaved(); changeQuantisation(); }, true},
        {"opened, quantisation changed and set back",
         [&] {
             openSaved();
             changeQuantisation();
             changeQuantisation();
         },
         false},
        {"opened, cleared", [&] { openSaved(); window.currentSession()->clear(); }, true},
    };

    int quits = 0;
    const struct {
        const char* what;
        std::function<void()> act;
    } paths[] = {
        {"quit", [&] { quits += window.confirmQuit([&] { ++quits; }) ? 1 : 0; }},
        // A hidden tool shows the song's kept session again: only a Notate on the shown tool
        // would replace it.
        {"Notate on the shown tool",
         [&] {
             if (!window.isTranscriptionToolShown()) {
                 window.requestNotate({1.0, 2.0});
                 settle();
             }
             window.requestNotate({1.0, 2.0});
         }},
        {"pattern row", [&] { window.selectPattern(song, patternID); }},
        {"marker", [&] { window.markerTapped(marker); }},
    };
    for (const auto& state : states) {
        for (const auto& path : paths) {
            SCOPED_TRACE(std::string(state.what) + " / " + path.what);
            state.prepare();
            const QPointer<TranscriptionEngine> before = window.currentSession();
            quits = 0;
            asked.clear();
            answers[discardQuestion] = false;
            path.act();
            settle();
            const bool wentAhead = quits > 0 || window.currentSession() != before.data();
            if (state.asks) {
                EXPECT_EQ(asked, QStringList{discardQuestion});
                EXPECT_FALSE(wentAhead);
            } else {
                EXPECT_TRUE(asked.isEmpty());
                EXPECT_TRUE(wentAhead);
            }
        }
    }
}

// A take being recorded is unsaved work: every path in the window that would end or replace its
// session asks first, Cancel leaves the take recording with all its hits, and Discard goes ahead.
TEST_F(Sessions, ATakeBeingRecordedIsAskedAboutBeforeAnyPathDropsIt) {
    ContentView& window = *view;
    const auto [patternID, marker] = saveVerseWithItsMarker();
    const QString deleteQuestion = QStringLiteral("Delete “Beat”?");
    const struct {
        const char* what;
        QString question;
        std::function<void()> act;
        std::function<bool()> done;  // the action went ahead
    } paths[] = {
        {"the tool's close button", discardQuestion, [&] { emit window.transcriptionView()->closeRequested(); },
         [&] { return !window.isTranscriptionToolShown(); }},
        {"Escape", discardQuestion,
         [&] {
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             window.handleKeyPress(&escape);
         },
         [&] { return !window.isTranscriptionToolShown(); }},
        {"Notate", discardQuestion, [&] { window.requestNotate({3.0, 4.0}); },
         [&] { return !window.currentSession()->isRecording(); }},
        {"pattern row", discardQuestion, [&] { window.selectPattern(song, patternID); },
         [&] { return window.currentSession()->editingPatternID() == patternID; }},
        {"marker", discardQuestion, [&] { window.markerTapped(marker); },
         [&] { return window.currentSession()->editingPatternID() == patternID; }},
        // Last: the song goes.
        {"deleting the song", deleteQuestion, [&] { window.requestDeleteSong(song); },
         [&] { return window.sessionOf(song) == nullptr; }},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.what);
        window.requestNotate({1.0, 2.0});
        settle();
        ASSERT_TRUE(window.isTranscriptionToolShown());
        QPointer<TranscriptionEngine> take = startTake();
        ASSERT_TRUE(window.hasUnsavedTranscription());
        ASSERT_TRUE(window.hasAnyUnsavedTranscription());

        asked.clear();
        answers[path.question] = false;
        path.act();
        settle();
        EXPECT_EQ(asked, QStringList{path.question});
        EXPECT_FALSE(path.done());
        EXPECT_EQ(window.currentSession(), take.data());
        EXPECT_TRUE(window.isTranscriptionToolShown());
        expectTakeRecording(take);

        asked.clear();
        answers[path.question] = true;
        path.act();
        settle();
        EXPECT_EQ(asked, QStringList{path.question});
        EXPECT_TRUE(path.done());
        EXPECT_TRUE(take.isNull() || !take->hasTakeInProgress());
    }
}

// Ctrl+Q and the window's close button with a take being recorded: the question comes first, and
// Cancel leaves the program running and the take recording.
TEST_F(Sessions, QuittingWithATakeBeingRecordedAsksAndCancelKeepsRecording) {
    QWidget top;
    view->setParent(&top);
    top.show();
    view->requestNotate({1.0, 2.0});
    settle();
    const TranscriptionEngine* take = startTake();

    int quits = 0;
    answers[discardQuestion] = false;
    EXPECT_FALSE(view->confirmQuit([&] { ++quits; }));
    settle();
    EXPECT_FALSE(top.close());
    settle();
    EXPECT_EQ(asked, (QStringList{discardQuestion, discardQuestion}));
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(top.isVisible());
    expectTakeRecording(take);

    answers[discardQuestion] = true;
    top.close();
    settle();
    EXPECT_FALSE(top.isVisible());
    view->setParent(nullptr);
}

// Another song selected while a take is recorded: the take stays in its song's session, quitting
// asks about it, and back on the song "n" shows the tool with the take still recording, on the
// region it was notated for.
TEST_F(Sessions, ATakeLeftForAnotherSongIsKeptAskedAboutAndShownAgain) {
    ContentView& window = *view;
    window.requestNotate({2.0, 6.0});
    settle();
    const QPointer<TranscriptionEngine> take = startTake();
    import(writeTone(folder(), "Other.wav", 3.0));
    ASSERT_NE(window.selectedSongId(), song);
    EXPECT_FALSE(window.isTranscriptionToolShown());
    EXPECT_TRUE(window.hasAnyUnsavedTranscription());

    int quits = 0;
    answers[discardQuestion] = false;
    EXPECT_FALSE(window.confirmQuit([&] { ++quits; }));
    settle();
    EXPECT_EQ(asked, QStringList{discardQuestion});
    EXPECT_EQ(quits, 0);

    asked.clear();
    selectAndWait(song);
    EXPECT_EQ(window.currentSession(), take.data());
    EXPECT_FALSE(window.isTranscriptionToolShown());
    EXPECT_EQ(pressNotateKey(1.0, 2.0), KeyAction::Notate);
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_TRUE(window.isTranscriptionToolShown());
    EXPECT_EQ(window.currentSession(), take.data());
    EXPECT_EQ(window.transcriptionView()->session(), take.data());
    expectTakeRecording(take);
    EXPECT_EQ(window.notatingRegion(), (ContentView::Region{2.0, 6.0}));
}

// A pass kept in a song's session while another song was selected can be shown and saved: "n" and
// Notate show it with its passes and settings, Save As… saves it with the region it was played
// on, and only what would replace it asks, with Cancel leaving it shown. Opening a pattern of the
// song from another song asks too, since it would replace the kept session.
TEST_F(Sessions, APassKeptForAnotherSongIsShownAgainAndCanBeSaved) {
    ContentView& window = *view;
    const auto [verse, marker] = saveVerseWithItsMarker();
    window.requestNotate({2.0, 6.0});
    settle();
    recordPass();
    InterpretationConfig config = window.currentSession()->config();
    config.quantizeResolution = NoteValue::eighth;
    window.currentSession()->setConfig(config);
    const QPointer<TranscriptionEngine> kept = window.currentSession();
    import(writeTone(folder(), "Other.wav", 3.0));
    const QUuid other = window.selectedSongId().value();

    asked.clear();
    answers[discardQuestion] = false;
    window.selectPattern(song, verse);
    settle();
    EXPECT_EQ(asked, QStringList{discardQuestion});
    EXPECT_EQ(window.sessionOf(song), kept.data());
    EXPECT_EQ(window.selectedSongId(), other);

    const struct {
        const char* what;
        std::function<void()> show;
    } ways[] = {
        {"n", [&] { EXPECT_EQ(pressNotateKey(1.0, 2.0), KeyAction::Notate); }},
        {"Notate", [&] { window.requestNotate({1.0, 2.0}); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        selectAndWait(other);
        selectAndWait(song);
        ASSERT_FALSE(window.isTranscriptionToolShown());
        asked.clear();
        way.show();
        settle();
        EXPECT_TRUE(asked.isEmpty());
        ASSERT_TRUE(window.isTranscriptionToolShown());
        EXPECT_EQ(window.currentSession(), kept.data());
        EXPECT_EQ(window.transcriptionView()->session(), kept.data());
        EXPECT_EQ(kept->passes().size(), 1u);
        EXPECT_EQ(kept->config().quantizeResolution, NoteValue::eighth);
        EXPECT_EQ(window.notatingRegion(), (ContentView::Region{2.0, 6.0}));

        // Notating again would replace it: asked, and Cancel leaves it shown.
        window.requestNotate({3.0, 4.0});
        settle();
        EXPECT_EQ(asked, QStringList{discardQuestion});
        EXPECT_TRUE(window.isTranscriptionToolShown());
        EXPECT_EQ(window.currentSession(), kept.data());
    }

    emit window.transcriptionView()->savePatternRequested("Kept");
    const std::vector<Pattern> saved = patterns->patternsForSong(toUuid(song));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved.back().name, "Kept");
    EXPECT_EQ(saved.back().passes.size(), 1u);
    EXPECT_EQ(saved.back().interpretationConfig.quantizeResolution, NoteValue::eighth);
    ASSERT_EQ(saved.back().tags.size(), 1u);
    EXPECT_EQ(saved.back().tags.front().timestamp, 2.0);
    EXPECT_EQ(saved.back().tags.front().endTimestamp, 6.0);
    EXPECT_FALSE(window.hasAnyUnsavedTranscription());
}

TEST_F(Sessions, DeletingTheOpenPatternTurnsItsTapsIntoUnsavedWork) {
    ContentView& window = *view;
    window.requestNotate({2.0, 6.0});
    settle();
    recordPass();
    emit window.transcriptionView()->savePatternRequested("Fill");
    const Uuid patternID = window.selectedPatternId().value();

    const QString question = QStringLiteral("Delete “Fill”?");
    answers[question] = true;
    window.requestDeletePattern(patternID);
    settle();
    EXPECT_EQ(asked, QStringList{question});
    EXPECT_TRUE(patterns->patternsForSong(toUuid(song)).empty());
    EXPECT_FALSE(window.selectedPatternId());
    EXPECT_TRUE(window.hasUnsavedTranscription());
    EXPECT_TRUE(window.isTranscriptionToolShown());
}

// The quit question names the song that holds the unsaved work and says what it is: a saved
// pattern changed since its save, a pass never saved on a song other than the one shown, a take
// being recorded. Nothing it says is about "the current transcription" of a song that has none.
TEST_F(Sessions, TheQuitQuestionNamesTheSongAndWhatIsNotSaved) {
    ContentView& window = *view;
    const auto quitText = [&] {
        int quits = 0;
        const Question question = readQuestion([&] { EXPECT_FALSE(window.confirmQuit([&] { ++quits; })); });
        EXPECT_EQ(question.title, discardQuestion);
        EXPECT_EQ(quits, 0);
        return question.text;
    };

    // A saved pattern, changed after its save.
    saveVerseWithItsMarker();
    TranscriptionEngine& verse = *window.currentSession();
    InterpretationConfig config = verse.config();
    config.quantizeResolution = NoteValue::eighth;
    verse.setConfig(config);
    QString text = quitText();
    EXPECT_TRUE(text.contains(QStringLiteral("“Beat”"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("changes that are not saved in its pattern “Verse”"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("has not been saved as a pattern"))) << text.toStdString();

    // A pass never saved, on a song other than the one shown.
    answers[discardQuestion] = true;
    window.requestNotate({1.0, 2.0});
    settle();
    recordPass();
    import(writeTone(folder(), "Other.wav", 3.0));
    ASSERT_FALSE(window.hasUnsavedTranscription());
    text = quitText();
    EXPECT_TRUE(text.contains(QStringLiteral("“Beat”"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("has never been saved as a pattern"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("“Other”"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("current transcription"))) << text.toStdString();

    // A take being recorded on the song shown, beside the pass kept for the other song.
    window.requestNotate({0.5, 1.5});
    settle();
    startTake();
    text = quitText();
    EXPECT_TRUE(text.contains(QStringLiteral("A take is being recorded for “Other”"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("“Beat”"))) << text.toStdString();
}

}  // namespace
}  // namespace ostinel::ui::testing
