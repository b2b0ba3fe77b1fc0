#include "WindowTestSupport.h"

#include "transcription/TranscriptionEngine.h"
#include "ui/transcription/TranscriptionView.h"
#include "ui/window/SongLoading.h"

#include <QPointer>

namespace ostinel::ui::testing {
namespace {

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
    selectAndWait(song);
    EXPECT_EQ(window.currentSession(), session);
    window.selectPattern(song, patternID);
    EXPECT_TRUE(window.isTranscriptionToolShown());
    EXPECT_EQ(window.selectedPatternId(), patternID);
    EXPECT_EQ(window.currentSession()->editingPatternID(), patternID);
    EXPECT_TRUE(asked.isEmpty());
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

}  // namespace
}  // namespace ostinel::ui::testing
