#include "Eventually.h"
#include "WindowTestSupport.h"

#include "library/StemPaths.h"
#include "platform/Bookmark.h"
#include "transcription/TranscriptionEngine.h"
#include "ui/player/PlayerView.h"
#include "ui/player/SongSettingsWriteBack.h"
#include "ui/player/TransportRow.h"
#include "ui/stems/StemActions.h"
#include "ui/stems/StemMixerPanel.h"
#include "ui/window/DetailViews.h"
#include "ui/window/SongLoading.h"

#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

namespace ostinel::ui::testing {
namespace {

using LoadingTest = WindowTest;

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void pressKey(ContentView& window, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
    window.handleKeyPress(&event);
}

/// Waits until the pane holds no settings write: one that was made has been written by then.
void waitForWriteBack(ContentView& window) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.playerView()->writeBack().isPending(); }, 10000));
    settle();
}

/// Waits until every read the window started has come back (replaced ones too) and has been
/// dealt with.
void waitForReads(ContentView& window) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.readsInFlight() == 0; }, 20000));
    settle();
}

enum class Damage { deleted, notAudio };

class FailedLoad : public WindowTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(FailedLoad, UnloadsTheEngineAndWritesToNoSong) {
    const Damage damage = GetParam();
    {
        ContentView& window = makeView();
        const QString brokenPath = writeTone(folder(), "Broken.wav", 1.0);
        import(brokenPath);
        const QUuid broken = window.selectedSongId().value();
        import(writeTone(folder(), "Good.wav", 2.0));
        const QUuid good = window.selectedSongId().value();

        if (damage == Damage::deleted) {
            ASSERT_TRUE(QFile::remove(brokenPath));
        } else {
            QFile file(brokenPath);  // same file, now holding text
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("not a sound");
        }

        // A change made to the good song is still written to it when the selection moves on.
        engine->play();
        engine->setPlaybackSpeed(0.8);
        const QList<Song> before = library->songs();
        window.selectSong(broken);
        waitForLoad();

        EXPECT_EQ(song(good)->playbackSpeed, 0.8);
        EXPECT_EQ(*song(broken), before[1]);  // not one field of the broken song changed
        EXPECT_EQ(window.selectedSongId(), broken);
        EXPECT_FALSE(window.loadedSongId());
        EXPECT_FALSE(engine->isPlaying());
        EXPECT_FALSE(engine->audioFileURL());
        EXPECT_EQ(engine->duration(), 0.0);
        EXPECT_TRUE(window.isShowingLoadFailure());
        EXPECT_EQ(window.loadFailureView()->headline(), "Can't open “Broken”");
        EXPECT_FALSE(window.loadFailureView()->reason().isEmpty());
        if (damage == Damage::notAudio) {
            EXPECT_EQ(window.loadFailureView()->path(), brokenPath);
        }

        // Keys still move the engine's values, but nothing reaches any song.
        const QByteArray saved = fileBytes(AppPaths::libraryFile());
        pressKey(window, Qt::Key_BracketRight, Qt::NoModifier, "]");
        pressKey(window, Qt::Key_L, Qt::NoModifier, "l");
        waitForWriteBack(window);
        EXPECT_EQ(fileBytes(AppPaths::libraryFile()), saved);

        // Another song's file is not offered as this song's new place.
        const QByteArray bookmark = song(broken)->bookmarkData;
        answers[QStringLiteral("Locate “Broken”")] = QDir(folder()).filePath("Good.wav");
        emit window.loadFailureView()->locateRequested();
        settle();
        EXPECT_TRUE(window.isShowingLoadFailure());
        EXPECT_EQ(window.loadFailureView()->reason(), "This file is already the song “Good” in the library.");
        EXPECT_EQ(song(broken)->bookmarkData, bookmark);
        EXPECT_EQ(library->songs().size(), 2);

        // "Locate…" with a good file loads it and keeps the new place.
        const QString moved = writeTone(folder(), "Broken again.wav", 1.5);
        answers[QStringLiteral("Locate “Broken”")] = moved;
        emit window.loadFailureView()->locateRequested();
        settle();
        waitForLoad();
        EXPECT_EQ(window.loadedSongId(), broken);
        EXPECT_EQ(engine->duration(), 1.5);
        EXPECT_FALSE(window.isShowingLoadFailure());
        EXPECT_EQ(resolveBookmark(song(broken)->bookmarkData).path, moved);
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, FailedLoad, ::testing::Values(Damage::deleted, Damage::notAudio),
                         [](const auto& info) { return info.param == Damage::deleted ? "deleted" : "notAudio"; });

// A refused Locate puts a shorter reason on the card, which narrows: what the screen shows is
// the new card alone, without the wider card's shadow and background around it.
TEST(LoadFailureCard, ANarrowerCardLeavesNothingOfTheWiderOneOnScreen) {
    LoadFailureView view;
    view.resize(900, 560);
    view.setFailure(QStringLiteral("Broken"),
                    QStringLiteral("/home/musician/Music/A folder with a rather long name/Another long folder "
                                   "name/Broken take of the song.wav"),
                    QStringLiteral("The file could not be decoded: the data after its header is not audio of any "
                                   "kind this program reads, and its length does not match the header."));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto* card = view.findChild<QLabel*>(QStringLiteral("loadFailureReason"))->parentWidget();
    ASSERT_EVENTUALLY(card->width() > 520, 5000);
    const int wide = card->width();
    const auto onScreen = [&] { return view.screen()->grabWindow(view.winId()).toImage(); };
    const auto fresh = [&] { return view.grab().toImage().convertToFormat(onScreen().format()); };
    ASSERT_EVENTUALLY_EQ(onScreen(), fresh(), 5000);

    view.setFailure(QStringLiteral("Broken"), QStringLiteral("/a.wav"),
                    QStringLiteral("This file is already the song “Good” in the library."));
    ASSERT_EVENTUALLY(card->width() < wide - 40, 5000);
    // Waits for the screen to show the narrow card as a fresh drawing does; fails when the old
    // card's shadow stays beside it.
    const bool same = QTest::qWaitFor([&] { return onScreen() == fresh(); }, 1500);
    EXPECT_TRUE(same);
}

// The window's empty state fits any pane: its card narrows and wraps its texts where the pane is
// narrow (a small screen at a large font), and scrolls to Add Song where it is short; a roomy
// pane shows the card whole, 420 wide, with no bar.
TEST(EmptyStateCard, FitsAnyPaneAndAddSongIsInReach) {
    struct Case {
        QSize pane;
        bool roomy;
    };
    for (const Case& c : {Case{{289, 270}, false}, Case{{240, 500}, false}, Case{{700, 500}, true}}) {
        const std::string name = std::to_string(c.pane.width()) + "x" + std::to_string(c.pane.height());
        EmptyStateView view;
        view.resize(c.pane);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view)) << name;
        auto* card = view.findChild<QWidget*>(QStringLiteral("emptyStateCard"));
        auto* add = view.findChild<QWidget*>(QStringLiteral("addSongEmptyButton"));
        ASSERT_TRUE(card && add) << name;
        QApplication::processEvents();
        EXPECT_LE(view.minimumSizeHint().width(), c.pane.width()) << name << ": the card asks for a wider pane";
        const QRect cardInView(card->mapTo(&view, QPoint()), card->size());
        EXPECT_GE(cardInView.left(), 0) << name;
        EXPECT_LE(cardInView.right(), view.width() - 1) << name << ": the card runs past the pane's side";
        for (auto* label : card->findChildren<QLabel*>()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name << ": a text is cut";
        }
        auto* scroll = view.findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr) << name << ": the card cannot scroll";
        // The keys bring Add Song into view.
        view.activateWindow();
        add->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        const QRect addInViewport(add->mapTo(scroll->viewport(), QPoint()), add->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(addInViewport)) << name << ": Add Song is out of reach";
        if (c.roomy) {
            EXPECT_EQ(card->width(), 420) << name;
            EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << name;
        }
    }
}

QString waveformSlotPage(const ContentView& window) {
    const auto* slot = window.findChild<QStackedWidget*>(QStringLiteral("waveformSlot"));
    return slot && slot->currentWidget() ? slot->currentWidget()->objectName() : QString();
}

// A load past its first second says how far it has got, and a screen reader hears it only
// every few seconds, not at every turn of the spinner.
TEST(SongLoadingViewTest, ALongLoadShowsHowFarItHasGot) {
    SongLoadingView view;
    view.resize(600, 200);
    view.show();
    const auto fraction = std::make_shared<std::atomic<double>>(0.0);
    view.follow(fraction);
    EXPECT_TRUE(view.progressText().isEmpty());
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Loading"));
    fraction->store(0.375);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view.progressText().isEmpty(); }, 5000));
    EXPECT_EQ(view.progressText(), QStringLiteral("Loading… 37 %"));
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Loading… 37 %"));
    if (const QString shot = qEnvironmentVariable("OSTINEL_SHOT"); !shot.isEmpty()) view.grab().save(shot);

    fraction->store(0.6);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.progressText() == QStringLiteral("Loading… 60 %"); }, 5000));
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Loading… 37 %"));

    // The next load starts bare again.
    view.follow(std::make_shared<std::atomic<double>>(0.0));
    EXPECT_TRUE(view.progressText().isEmpty());
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Loading"));
}

TEST_F(LoadingTest, ASelectedSongShowsAtOnceAndItsFileFollows) {
    ContentView& window = makeView();
    import(writeTone(folder(), "First.wav", 1.0));
    const QUuid first = window.selectedSongId().value();
    import(writeTone(folder(), "Second.wav", 3.0));
    const QUuid second = window.selectedSongId().value();
    library->updateSong(first, [](Song& s) { s.playbackSpeed = 0.75; });
    engine->play();
    ASSERT_TRUE(engine->isPlaying());
    const Song firstStored = *song(first);
    const Song secondStored = *song(second);

    QSignalSpy finished(&window, &ContentView::songLoadFinished);
    window.selectSong(first);

    // At once, before any decoding is done: the song is selected and shown with the spinner in
    // the waveform's place; the previous song no longer plays nor sits in the engine.
    EXPECT_EQ(window.selectedSongId(), first);
    EXPECT_EQ(window.loadingSongId(), first);
    EXPECT_FALSE(window.loadedSongId());
    EXPECT_EQ(window.currentDetail()->objectName(), "workspace");
    EXPECT_EQ(window.windowTitleText(), "First — Ostinel");
    EXPECT_EQ(waveformSlotPage(window), "songLoading");
    EXPECT_FALSE(engine->isPlaying());
    EXPECT_FALSE(engine->audioFileURL());
    EXPECT_EQ(finished.count(), 0);
    // A value pushed while it loads reaches neither song, and the song's own value wins.
    engine->setPlaybackSpeed(1.5);

    waitForLoad();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].value<QUuid>(), first);
    EXPECT_TRUE(finished[0][1].toBool());
    EXPECT_EQ(window.loadedSongId(), first);
    EXPECT_FALSE(window.isLoadingSong());
    EXPECT_EQ(engine->duration(), 1.0);
    EXPECT_EQ(engine->playbackSpeed(), 0.75);
    EXPECT_NE(waveformSlotPage(window), "songLoading");
    waitForWriteBack(window);
    EXPECT_EQ(*song(first), firstStored);
    EXPECT_EQ(*song(second), secondStored);
}

// Play pressed while the song's file is read is kept: the button shows the wait, and the song
// plays once it is in. Every way of pressing Play does it.
enum class PlayWay { SpaceKey, PlayButton, MenuItem };
class PlayWhileLoading : public WindowTest, public ::testing::WithParamInterface<PlayWay> {
protected:
    void pressPlay(ContentView& window) {
        switch (GetParam()) {
        case PlayWay::SpaceKey: {
            QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            EXPECT_EQ(window.handleKeyPress(&space), KeyAction::TogglePlayPause);
            break;
        }
        case PlayWay::PlayButton: playButton(window)->click(); break;
        case PlayWay::MenuItem: window.togglePlayPause(); break;  // what Playback > Play/Pause calls
        }
    }
    static PlayPauseButton* playButton(ContentView& window) {
        return window.playerView()->transportRow()->playPauseButton();
    }
};

TEST_P(PlayWhileLoading, IsKeptAndStartsTheSongOnceItHasLoaded) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Long.wav", 30.0));
    const QUuid longSong = window.selectedSongId().value();
    import(writeTone(folder(), "Other.wav", 2.0));
    const QUuid other = window.selectedSongId().value();

    window.selectSong(longSong);
    ASSERT_TRUE(window.isLoadingSong());
    pressPlay(window);
    EXPECT_TRUE(window.isPlayPending());
    EXPECT_TRUE(playButton(window)->isPendingShown());
    EXPECT_EQ(playButton(window)->accessibleName(), QStringLiteral("Pause, waiting for the song to load"));
    // A picture of the waiting button, when OSTINEL_WINDOW_SHOTS names a folder (for people to look at).
    if (const QString shots = qEnvironmentVariable("OSTINEL_WINDOW_SHOTS"); !shots.isEmpty()) {
        playButton(window)->grab().save(QDir(shots).filePath(QStringLiteral("play-waiting.png")));
    }
    EXPECT_FALSE(engine->isPlaying());
    waitForLoad();
    EXPECT_EQ(window.loadedSongId(), longSong);
    EXPECT_TRUE(engine->isPlaying());
    EXPECT_FALSE(window.isPlayPending());
    EXPECT_FALSE(playButton(window)->isPendingShown());
    EXPECT_TRUE(playButton(window)->isPlayingShown());
    engine->stop();

    // A second press before the song is in takes the first one back.
    window.selectSong(other);
    pressPlay(window);
    pressPlay(window);
    EXPECT_FALSE(window.isPlayPending());
    EXPECT_FALSE(playButton(window)->isPendingShown());
    waitForLoad();
    EXPECT_FALSE(engine->isPlaying());

    // Another song chosen before then: the press was for the song left, nothing plays.
    window.selectSong(longSong);
    pressPlay(window);
    window.selectSong(other);
    EXPECT_FALSE(window.isPlayPending());
    waitForLoad();
    EXPECT_EQ(window.loadedSongId(), other);
    EXPECT_FALSE(engine->isPlaying());

    // Stop forgets it too.
    window.selectSong(longSong);
    pressPlay(window);
    window.cancelPendingPlay();
    waitForLoad();
    EXPECT_FALSE(engine->isPlaying());

    // With the song in, a press plays at once, as before.
    pressPlay(window);
    EXPECT_FALSE(window.isPlayPending());
    EXPECT_TRUE(engine->isPlaying());
}

INSTANTIATE_TEST_SUITE_P(Ways, PlayWhileLoading,
                         ::testing::Values(PlayWay::SpaceKey, PlayWay::PlayButton, PlayWay::MenuItem));

// "l" and then "n" pressed as a song is chosen (a real song takes a moment to read) loop it and
// open the tool on the loop once it is in; keys for a song left are forgotten.
TEST_F(LoadingTest, LoopAndNotateKeysWhileASongLoadsActOnceItIsIn) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Long.wav", 30.0));
    const QUuid longSong = window.selectedSongId().value();
    import(writeTone(folder(), "Other.wav", 2.0));
    const QUuid other = window.selectedSongId().value();
    const auto press = [&window](const QString& letter) {
        QKeyEvent event(QEvent::KeyPress, Qt::Key_A + (letter.front().unicode() - 'a'), Qt::NoModifier, letter);
        window.handleKeyPress(&event);
    };

    window.selectSong(longSong);
    ASSERT_TRUE(window.isLoadingSong());
    press(QStringLiteral("l"));
    press(QStringLiteral("n"));
    waitForLoad();
    ASSERT_EQ(window.loadedSongId(), longSong);
    EXPECT_TRUE(engine->loopRegion().has_value());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isTranscriptionToolShown(); }, 5000));

    // Chosen, then left for another song before it was in: the keys were for the song left.
    window.selectSong(other);
    waitForLoad();
    window.selectSong(longSong);
    press(QStringLiteral("l"));
    window.selectSong(other);
    waitForLoad();
    ASSERT_EQ(window.loadedSongId(), other);
    EXPECT_FALSE(engine->loopRegion().has_value());
}

// A song that fails to load leaves no press waiting.
TEST_F(LoadingTest, PlayWaitingForASongThatFailsIsDropped) {
    ContentView& window = makeView();
    const QString path = writeTone(folder(), "Soon broken.wav", 1.0);
    import(path);
    const QUuid broken = window.selectedSongId().value();
    import(writeTone(folder(), "Other.wav", 1.0));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("not a sound");
    }
    window.selectSong(broken);
    window.togglePlayPause();
    ASSERT_TRUE(window.isPlayPending());
    waitForLoad();
    EXPECT_TRUE(window.isShowingLoadFailure());
    EXPECT_FALSE(window.isPlayPending());
    EXPECT_FALSE(window.playerView()->transportRow()->playPauseButton()->isPendingShown());
    EXPECT_FALSE(engine->isPlaying());
}

TEST_F(LoadingTest, OnlyTheNewestSelectionLands) {
    ContentView& window = makeView();
    const QString brokenPath = writeTone(folder(), "Broken.wav", 1.0);
    import(brokenPath);
    const QUuid broken = window.selectedSongId().value();
    import(writeTone(folder(), "One.wav", 1.0));
    const QUuid one = window.selectedSongId().value();
    import(writeTone(folder(), "Two.wav", 2.0));
    const QUuid two = window.selectedSongId().value();
    import(writeTone(folder(), "Three.wav", 3.0));
    library->updateSong(one, [](Song& s) { s.playbackSpeed = 0.6; });
    library->updateSong(two, [](Song& s) { s.playbackSpeed = 0.7; });
    {
        QFile file(brokenPath);  // same file, now holding text
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("not a sound");
    }

    const struct {
        const char* name;
        std::vector<QUuid> clicks;
    } cases[] = {
        {"two in a row", {one, two}},
        {"back and forth", {one, two, one, two}},
        {"a failing one first", {broken, two}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        selectAndWait(one == c.clicks.front() ? two : one);  // start from another song
        QSignalSpy finished(&window, &ContentView::songLoadFinished);
        for (const QUuid& id : c.clicks) window.selectSong(id);
        waitForLoad();
        waitForReads(window);  // the replaced loads end too

        EXPECT_EQ(window.loadedSongId(), two);
        EXPECT_EQ(engine->duration(), 2.0);
        EXPECT_EQ(engine->playbackSpeed(), 0.7);
        EXPECT_FALSE(window.isShowingLoadFailure());
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished[0][0].value<QUuid>(), two);
    }
}

TEST_F(LoadingTest, ASongRemovedWhileItLoadsNeverLands) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Drop.wav", 30.0));
    const QUuid drop = window.selectedSongId().value();
    import(writeTone(folder(), "Gone.wav", 1.0));
    const QUuid gone = window.selectedSongId().value();
    import(writeTone(folder(), "Keep.wav", 1.0));

    // Deleted through the window while its file is read.
    answers[QStringLiteral("Delete “Drop”?")] = true;
    window.selectSong(drop);
    ASSERT_TRUE(window.isLoadingSong());
    window.requestDeleteSong(drop);
    settle();
    EXPECT_FALSE(song(drop));
    EXPECT_FALSE(window.isLoadingSong());
    waitForReads(window);  // the decoding ends and is dropped
    EXPECT_FALSE(window.loadedSongId());
    EXPECT_FALSE(window.selectedSongId());
    EXPECT_FALSE(engine->audioFileURL());
    EXPECT_EQ(window.currentDetail(), static_cast<QWidget*>(window.emptyStateView()));

    // Removed from the library behind the window's back.
    QSignalSpy finished(&window, &ContentView::songLoadFinished);
    window.selectSong(gone);
    library->removeSong(gone);
    waitForLoad();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_FALSE(finished[0][1].toBool());
    EXPECT_FALSE(window.loadedSongId());
    EXPECT_FALSE(engine->audioFileURL());
    EXPECT_EQ(window.currentDetail(), static_cast<QWidget*>(window.emptyStateView()));
}

TEST_F(LoadingTest, RemoveFromLibraryAfterAFailureAsksFirst) {
    ContentView& window = makeView();
    const QString path = writeTone(folder(), "Gone.wav", 1.0);
    import(path);
    const QUuid id = window.selectedSongId().value();
    import(writeTone(folder(), "Other.wav", 1.0));
    QFile::remove(path);
    selectAndWait(id);
    ASSERT_TRUE(window.isShowingLoadFailure());

    const QString question = QStringLiteral("Delete “Gone”?");
    answers[question] = false;
    emit window.loadFailureView()->removeRequested();
    settle();
    EXPECT_EQ(asked, QStringList{question});
    EXPECT_TRUE(song(id));

    answers[question] = true;
    emit window.loadFailureView()->removeRequested();
    settle();
    EXPECT_FALSE(song(id));
    EXPECT_FALSE(window.selectedSongId());
    EXPECT_EQ(window.currentDetail(), static_cast<QWidget*>(window.emptyStateView()));
    EXPECT_EQ(window.windowTitleText(), "Ostinel");
}

TEST_F(LoadingTest, DeletingTheLoadedSongStopsAndUnloadsIt) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Keep.wav", 1.0));
    const QUuid keep = window.selectedSongId().value();
    import(writeTone(folder(), "Drop.wav", 2.0));
    const QUuid drop = window.selectedSongId().value();
    TranscriptionEngine session(Uuid::random(), toUuid(drop));
    patterns->createPattern(session, "Fill", toUuid(drop));
    patterns->createPattern(session, "Groove", toUuid(drop));
    engine->play();
    ASSERT_TRUE(engine->isPlaying());

    const QString question = QStringLiteral("Delete “Drop”?");
    answers[question] = false;
    window.requestDeleteSong(drop);
    settle();
    EXPECT_TRUE(song(drop));
    EXPECT_TRUE(engine->isPlaying());

    answers[question] = true;
    window.requestDeleteSong(drop);
    settle();
    EXPECT_FALSE(song(drop));
    EXPECT_TRUE(song(keep));
    EXPECT_TRUE(patterns->patternsForSong(toUuid(drop)).empty());
    EXPECT_EQ(window.sessionOf(drop), nullptr);
    EXPECT_FALSE(window.selectedSongId());
    EXPECT_FALSE(window.loadedSongId());
    EXPECT_FALSE(engine->isPlaying());
    EXPECT_FALSE(engine->audioFileURL());
    EXPECT_EQ(window.currentDetail(), static_cast<QWidget*>(window.emptyStateView()));
    EXPECT_FALSE(window.currentSession()->songID());
}

TEST_F(LoadingTest, TheDeleteQuestionNamesTheSongAndItsPatterns) {
    EXPECT_EQ(deleteSongTitle("Blue Bossa"), "Delete “Blue Bossa”?");
    EXPECT_EQ(deleteSongText(3, true, false), "Its 3 saved patterns are deleted too. Stem files stay in the Stems folder.");
    // Taps no pattern holds yet go with the song: the question says so.
    EXPECT_EQ(deleteSongText(1, true, false, true),
              "Its 1 saved pattern is deleted too. Its unsaved transcription is discarded too. Stem files stay in "
              "the Stems folder.");
    EXPECT_EQ(deleteSongText(0, false, false, true), "Its unsaved transcription is discarded too.");
}

// The delete question counts patterns in words that fit the count, and says of stems only what is
// true: stem files stay where the song has saved stems, and a split of it that is running stops.
TEST_F(LoadingTest, TheDeleteQuestionSaysOnlyWhatIsTrue) {
    const QString stay = QStringLiteral("Stem files stay in the Stems folder.");
    const QString stops = QStringLiteral("Its running stem split stops and its unfinished stems are removed.");
    const struct {
        std::size_t count;
        bool saved;
        bool running;
        QString text;
    } cases[] = {
        {0, false, false, ""},
        {0, true, false, stay},
        {1, false, false, "Its 1 saved pattern is deleted too."},
        {2, true, false, "Its 2 saved patterns are deleted too. " + stay},
        {0, false, true, stops},
        {1, true, true, "Its 1 saved pattern is deleted too. " + stops + " Its saved stem files stay in the Stems folder."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deleteSongText(c.count, c.saved, c.running).toStdString(), c.text.toStdString());
    }
}

class SavedStems : public WindowTest {
protected:
    /// A split of `name` with two stems; `writeFiles` false leaves the files missing.
    SongStemReference split(const QString& name, std::int64_t frameCount, bool writeFiles) {
        const QString dir = QDir(AppPaths::stemsRootDirectory()).filePath(name);
        QDir().mkpath(dir);
        SongStemReference reference;
        reference.modelName = "htdemucs";
        reference.modelWeightsVersion = QString("v1");
        reference.sampleRate = 44100;
        reference.channelCount = 2;
        reference.frameCount = frameCount;
        for (const char* stem : {"drums", "bass"}) {
            const QString file = QString("%1.wav").arg(stem);
            if (writeFiles) writeTone(dir, file, double(frameCount) / 44100.0);
            reference.stems.push_back({stem, name + "/" + file, 0.7f});
        }
        return reference;
    }
};

// The question the musician reads names the stem files only where the song has saved stems.
TEST_F(SavedStems, TheDeleteQuestionNamesStemFilesOnlyWhereTheSongHasThem) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Bare.wav", 1.0));
    const QUuid bare = window.selectedSongId().value();
    import(writeTone(folder(), "Split.wav", 1.0));
    const QUuid splitSong = window.selectedSongId().value();
    library->setActiveStemReference(splitSong, split("Split take", 44100, true));
    const struct {
        QUuid id;
        const char* title;
        const char* text;
    } cases[] = {
        {bare, "Delete “Bare”?", ""},
        {splitSong, "Delete “Split”?", "Stem files stay in the Stems folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const Question question = readQuestion([&] { window.requestDeleteSong(c.id); });
        EXPECT_EQ(question.title, QString::fromUtf8(c.title));
        EXPECT_EQ(question.text.toStdString(), c.text);
        EXPECT_TRUE(song(c.id));  // Cancel deletes nothing
    }
}

TEST_F(SavedStems, ABrokenReferenceIsKeptAndTheNextOnePlays) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Song.wav", 1.0));
    const QUuid id = window.selectedSongId().value();
    import(writeTone(folder(), "Other.wav", 1.0));
    const SongStemReference good = split("good", 44100, true);
    SongStemReference broken = split("broken", 44100, false);
    broken.modelName = "htdemucs_6s";
    library->setActiveStemReference(id, good);
    library->setActiveStemReference(id, broken);  // active: broken; history: broken, good

    selectAndWait(id);
    EXPECT_EQ(window.loadedSongId(), id);
    EXPECT_EQ(engine->filePlayer().stemPlaybacks.size(), 2u);
    ASSERT_TRUE(song(id)->stemReference);
    EXPECT_EQ(*song(id)->stemReference, broken);  // not pushed aside by the fallback
    EXPECT_EQ(song(id)->stemReferenceCandidates().size(), 2u);
}

// A saved split with a stem file gone is kept, not played, named in the mixer with the missing
// file, and no longer offered as "Saved".
TEST_F(SavedStems, AMissingStemFileIsNamedInTheMixerAndTheSplitIsNotOfferedAsSaved) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Song.wav", 1.0));
    const QUuid id = window.selectedSongId().value();
    import(writeTone(folder(), "Other.wav", 1.0));
    const SongStemReference saved = split("kept", 44100, true);
    library->setActiveStemReference(id, saved);
    auto* mixer = window.findChild<StemMixerPanel*>();
    ASSERT_NE(mixer, nullptr);

    selectAndWait(id);
    ASSERT_EQ(engine->filePlayer().stemPlaybacks.size(), 2u);
    EXPECT_EQ(mixer->actions().context().savedModels, std::set{DemucsStemSeparationModel::htdemucs});

    ASSERT_TRUE(QFile::remove(QDir(AppPaths::stemsRootDirectory()).filePath("kept/drums.wav")));
    import(writeTone(folder(), "Third.wav", 1.0));
    selectAndWait(id);
    EXPECT_EQ(engine->filePlayer().stemPlaybacks.size(), 0u);
    mixer->refreshNow();
    EXPECT_EQ(mixer->state().statusLine.message,
              QStringLiteral("The saved “Standard 4-stem” split could not be loaded: Saved stem file is missing: "
                             "drums.wav"));
    EXPECT_TRUE(mixer->state().statusLine.isError);
    EXPECT_TRUE(mixer->actions().context().savedModels.empty());
    ASSERT_TRUE(song(id)->stemReference);  // kept: the file may come back
    EXPECT_EQ(*song(id)->stemReference, saved);
}

TEST_F(SavedStems, AReferenceOfAnotherLengthNeverPlays) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Song.wav", 1.0));
    const QUuid id = window.selectedSongId().value();
    import(writeTone(folder(), "Other.wav", 1.0));
    const QUuid other = window.selectedSongId().value();

    const struct {
        std::int64_t frames;
        bool plays;
    } cases[] = {
        {44100 + 440, true},    // 9.98 ms longer
        {44100 - 300, true},    // 6.8 ms shorter
        {44100 + 662, false},   // 15 ms longer
        {2 * 44100, false},     // another recording
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        const SongStemReference reference = split(QString("split%1").arg(n++), c.frames, true);
        library->setActiveStemReference(id, reference);
        selectAndWait(other);
        selectAndWait(id);
        ASSERT_EQ(window.loadedSongId(), id);
        EXPECT_EQ(engine->filePlayer().stemPlaybacks.size(), c.plays ? 2u : 0u);
        ASSERT_TRUE(song(id)->stemReference);
        EXPECT_EQ(*song(id)->stemReference, reference);  // kept either way
        library->removeStemReference(id, reference);
    }
}

TEST_F(SavedStems, AreReadWhileTheSongPlaysAndDroppedWhenTheSongChanges) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Long.wav", 10.0));
    const QUuid longSong = window.selectedSongId().value();
    import(writeTone(folder(), "Short.wav", 1.0));
    const QUuid other = window.selectedSongId().value();
    const SongStemReference reference = split("long", 10 * 44100, true);
    library->setActiveStemReference(longSong, reference);

    // The load ends with the song playable and the stems still on their way; the event loop
    // serves other work before they are attached.
    bool pendingAtLoad = false;
    bool loopServedBeforeStems = false;
    QMetaObject::Connection once = QObject::connect(&window, &ContentView::songLoadFinished, [&](const QUuid&, bool loaded) {
        pendingAtLoad = loaded && window.isLoadingSavedStems() && engine->filePlayer().stemPlaybacks.empty();
        engine->play();
        QTimer::singleShot(0, [&] { loopServedBeforeStems = engine->filePlayer().stemPlaybacks.empty(); });
    });
    selectAndWait(longSong);
    QObject::disconnect(once);
    EXPECT_TRUE(pendingAtLoad);
    EXPECT_TRUE(loopServedBeforeStems);
    EXPECT_EQ(engine->filePlayer().stemPlaybacks.size(), 2u);
    EXPECT_EQ(engine->stemMixerChannels().size(), 2u);
    EXPECT_TRUE(engine->isPlaying());  // the switch to the stems does not stop the song

    // Another song is picked while the stems are read: they never reach it.
    selectAndWait(other);
    once = QObject::connect(&window, &ContentView::songLoadFinished, [&](const QUuid& id, bool) {
        if (id == longSong) QTimer::singleShot(0, &window, [&] { window.selectSong(other); });
    });
    window.selectSong(longSong);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.loadedSongId() == other && !window.isLoadingSavedStems(); }, 20000));
    QObject::disconnect(once);
    waitForReads(window);  // the stale read comes back meanwhile
    EXPECT_EQ(window.loadedSongId(), other);
    EXPECT_TRUE(engine->filePlayer().stemPlaybacks.empty());
    EXPECT_EQ(engine->filePlayer().stagedStemCount(), 0u);
    EXPECT_TRUE(engine->stemMixerChannels().empty());
    EXPECT_FALSE(song(other)->stemReference);
    ASSERT_TRUE(song(longSong)->stemReference);
    EXPECT_EQ(*song(longSong)->stemReference, reference);
}

// A deleted song's audio (and its stems) leave memory with it, whether it plays or not: the
// players keep nothing of what they were playing.
struct DeletedAudioCase {
    const char* name;
    bool withStems;
    bool playing;
};

void PrintTo(const DeletedAudioCase& c, std::ostream* os) { *os << c.name; }

class DeletedSongAudio : public SavedStems, public ::testing::WithParamInterface<DeletedAudioCase> {};

TEST_P(DeletedSongAudio, IsHandedBackAtOnce) {
    const DeletedAudioCase& c = GetParam();
    ContentView& window = makeView();
    import(writeTone(folder(), "Drop.wav", 4.0));
    const QUuid drop = window.selectedSongId().value();
    import(writeTone(folder(), "Keep.wav", 1.0));
    if (c.withStems) library->setActiveStemReference(drop, split("drop", 4 * 44100, true));
    selectAndWait(drop);
    ASSERT_EQ(engine->filePlayer().stemPlaybacks.size(), c.withStems ? 2u : 0u);
    std::vector<std::weak_ptr<const PcmBuffer>> audio{engine->filePlayer().audioBuffer};
    for (const auto& stem : engine->filePlayer().stemPlaybacks) audio.emplace_back(stem->audioBuffer);
    ASSERT_FALSE(audio.front().expired());

    // Played from a position (a slice of the song) and from the start, so that the players hold
    // what they were given; a paused song keeps it queued.
    engine->seek(1.0);
    engine->play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->currentPosition() > 0.05; }, 10000));
    if (!c.playing) engine->pause();

    answers[QStringLiteral("Delete “Drop”?")] = true;
    window.requestDeleteSong(drop);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !song(drop); }, 5000));
    // Nothing else is done with the engine here: no later load or graph change may be what
    // releases it.
    const auto released = [&] {
        return std::all_of(audio.begin(), audio.end(), [](const auto& buffer) { return buffer.expired(); });
    };
    EXPECT_TRUE(QTest::qWaitFor(released, 5000));
}

INSTANTIATE_TEST_SUITE_P(Deletes, DeletedSongAudio,
                         ::testing::Values(DeletedAudioCase{"playing", false, true},
                                           DeletedAudioCase{"paused", false, false},
                                           DeletedAudioCase{"stemsPlaying", true, true},
                                           DeletedAudioCase{"stemsPaused", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsTrust, StoredValuesAreClampedBeforeTheyReachTheEngine) {
    const double nan = std::nan("");
    const double inf = INFINITY;
    const struct Case {
        const char* name;
        std::function<void(Song&)> edit;
        std::function<void(const PracticeSettings&)> check;
    } cases[] = {
        {"defaults", [](Song&) {},
         [](const PracticeSettings& t) {
             EXPECT_EQ(t.playbackSpeed, 1.0);
             EXPECT_EQ(t.bpm, 120.0);
             EXPECT_EQ(t.beatsPerBar, 4);
             EXPECT_EQ(t.countInBeats, 4);
             EXPECT_FALSE(t.loopRegion);
         }},
        {"speed low", [](Song& s) { s.playbackSpeed = 0.1; }, [](const PracticeSettings& t) { EXPECT_EQ(t.playbackSpeed, 0.5); }},
        {"speed high", [](Song& s) { s.playbackSpeed = 9; }, [](const PracticeSettings& t) { EXPECT_EQ(t.playbackSpeed, 2.0); }},
        {"speed nan", [nan](Song& s) { s.playbackSpeed = nan; }, [](const PracticeSettings& t) { EXPECT_EQ(t.playbackSpeed, 1.0); }},
        {"speed kept", [](Song& s) { s.playbackSpeed = 0.75; }, [](const PracticeSettings& t) { EXPECT_EQ(t.playbackSpeed, 0.75); }},
        {"bpm 9", [](Song& s) { s.bpm = 9; }, [](const PracticeSettings& t) { EXPECT_EQ(t.bpm, 120.0); }},
        {"bpm 10", [](Song& s) { s.bpm = 10; }, [](const PracticeSettings& t) { EXPECT_EQ(t.bpm, 10.0); }},
        {"bpm 500", [](Song& s) { s.bpm = 500; }, [](const PracticeSettings& t) { EXPECT_EQ(t.bpm, 500.0); }},
        {"bpm 501", [](Song& s) { s.bpm = 501; }, [](const PracticeSettings& t) { EXPECT_EQ(t.bpm, 120.0); }},
        {"bpm inf", [inf](Song& s) { s.bpm = inf; }, [](const PracticeSettings& t) { EXPECT_EQ(t.bpm, 120.0); }},
        {"beats 0", [](Song& s) { s.timeSignatureNumerator = 0; }, [](const PracticeSettings& t) { EXPECT_EQ(t.beatsPerBar, 4); }},
        {"beats 33", [](Song& s) { s.timeSignatureNumerator = 33; }, [](const PracticeSettings& t) { EXPECT_EQ(t.beatsPerBar, 4); }},
        {"beats 32", [](Song& s) { s.timeSignatureNumerator = 32; }, [](const PracticeSettings& t) { EXPECT_EQ(t.beatsPerBar, 32); }},
        {"beats none", [](Song& s) { s.timeSignatureNumerator.reset(); }, [](const PracticeSettings& t) { EXPECT_EQ(t.beatsPerBar, 4); }},
        {"count-in -3", [](Song& s) { s.countInBeats = -3; }, [](const PracticeSettings& t) { EXPECT_EQ(t.countInBeats, 0); }},
        {"count-in 1e9", [](Song& s) { s.countInBeats = 1000000000; }, [](const PracticeSettings& t) { EXPECT_EQ(t.countInBeats, 32); }},
        {"offset nan", [nan](Song& s) { s.beatOffset = nan; }, [](const PracticeSettings& t) { EXPECT_EQ(t.beatOffset, 0.0); }},
        {"loop inside", [](Song& s) { s.loopStart = 2; s.loopEnd = 4; },
         [](const PracticeSettings& t) { EXPECT_EQ(t.loopRegion, (LoopRegion{2, 4})); }},
        {"loop past the end", [](Song& s) { s.loopStart = -5; s.loopEnd = 50; },
         [](const PracticeSettings& t) { EXPECT_EQ(t.loopRegion, (LoopRegion{0, 10})); }},
        {"loop reversed", [](Song& s) { s.loopStart = 6; s.loopEnd = 3; },
         [](const PracticeSettings& t) { EXPECT_EQ(t.loopRegion, (LoopRegion{3, 6})); }},
        {"loop 0.05 s", [](Song& s) { s.loopStart = 3; s.loopEnd = 3.05; }, [](const PracticeSettings& t) { EXPECT_FALSE(t.loopRegion); }},
        {"loop after the song", [](Song& s) { s.loopStart = 20; s.loopEnd = 30; }, [](const PracticeSettings& t) { EXPECT_FALSE(t.loopRegion); }},
        {"loop one bound", [](Song& s) { s.loopStart = 2; }, [](const PracticeSettings& t) { EXPECT_FALSE(t.loopRegion); }},
        {"loop nan", [nan](Song& s) { s.loopStart = nan; s.loopEnd = 4; }, [](const PracticeSettings& t) { EXPECT_FALSE(t.loopRegion); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Song song;
        c.edit(song);
        c.check(trustedSettings(song, 10.0));
    }
}

TEST_F(LoadingTest, AbsurdStoredSettingsAreClampedInTheEngineAndNotWrittenBack) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Odd.wav", 2.0));
    const QUuid id = window.selectedSongId().value();
    import(writeTone(folder(), "Other.wav", 1.0));
    library->updateSong(id, [](Song& s) {
        s.playbackSpeed = 40;
        s.bpm = 4000;
        s.timeSignatureNumerator = 0;
        s.countInBeats = 99999;
        s.loopStart = 1.5;
        s.loopEnd = 80;
        s.isMetronomeEnabled = true;
    });
    const Song stored = *song(id);

    selectAndWait(id);
    EXPECT_EQ(engine->playbackSpeed(), 2.0);
    EXPECT_EQ(engine->tempo().bpm(), 120.0);
    EXPECT_EQ(engine->tempo().timeSignatureNumerator(), 4);
    EXPECT_EQ(engine->countInBeats(), 32);
    EXPECT_EQ(engine->loopRegion(), (LoopRegion{1.5, 2.0}));
    EXPECT_TRUE(engine->metronome().isEnabled());
    waitForWriteBack(window);
    EXPECT_EQ(*song(id), stored);  // loading writes nothing back
}

}  // namespace
}  // namespace ostinel::ui::testing
