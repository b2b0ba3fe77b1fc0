// The settings write-back: changes of the engine reach the loaded song, coalesced into one save,
// and never the wrong song.

#include "Eventually.h"
#include "PlayerTestSupport.h"
#include "ui/player/PlayerView.h"
#include "ui/player/RotaryDial.h"
#include "ui/player/SongSettingsWriteBack.h"
#include "ui/player/TempoPanels.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

namespace ostinel::ui {
namespace {

using testing::PlayerServices;

/// The stored speed of a song as library.json holds it.
std::optional<double> storedSpeed(const Library& library, const QUuid& id) {
    QFile file(library.savePath());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    for (const QJsonValue& song : QJsonDocument::fromJson(file.readAll()).array()) {
        if (QUuid(song["id"].toString()) == id) return song["playbackSpeed"].toDouble();
    }
    return std::nullopt;
}

TEST(SettingsWriteBack, ATwoSecondDialDragIsSavedAsItGoesInFewSaves) {
    PlayerServices s;
    const QUuid id = s.addSong("drag.wav", 4.0);
    s.load("drag.wav");
    PlayerView pane(*s.services);
    pane.setSongId(id);
    pane.resize(1000, 700);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));

    QSignalSpy saves(s.library.get(), &Library::songsChanged);
    RotaryDial* dial = pane.speedPanel()->dial();
    const QPoint centre = dial->rect().center();
    QElapsedTimer dragging;
    dragging.start();
    QTest::mousePress(dial, Qt::LeftButton, {}, centre);
    // 60 movements, one every 33 ms: as a hand moves the dial for two seconds.
    for (int i = 1; i <= 60; ++i) {
        QTest::mouseMove(dial, centre + QPoint(i, 0));
        QTest::qWait(33);
    }
    QTest::mouseRelease(dial, Qt::LeftButton, {}, centre + QPoint(60, 0));
    // Written as it goes (no change waits longer than the writer's longest wait), but coalesced:
    // one save per longest wait at most, not one per movement.
    const qsizetype duringDrag = saves.count();
    EXPECT_GE(duringDrag, 1) << "a long drag reaches the disk while it goes on";
    EXPECT_LE(duringDrag, dragging.elapsed() / 400 + 1);
    EXPECT_NEAR(s.engine->playbackSpeed(), 1.0 + 1.5 / 200 * 60, 1e-9);

    ASSERT_EVENTUALLY(std::abs(storedSpeed(*s.library, id).value_or(0) - s.engine->playbackSpeed()) < 1e-9, 2000);
    ASSERT_EVENTUALLY(!pane.writeBack().isPending(), 2000);  // nothing more can come
    EXPECT_LE(saves.count(), duringDrag + 1) << "the drag's end is one more save at most";
}

TEST(SettingsWriteBack, UnchangedValuesAreNotWritten) {
    PlayerServices s;
    const QUuid id = s.addSong("same.wav", 4.0);
    SongSettingsWriteBack writeBack(*s.engine, *s.library, 20);
    writeBack.setSongId(id);
    QSignalSpy saves(s.library.get(), &Library::songsChanged);
    // The engine signals every write, also when the value stays the same.
    for (int i = 0; i < 5; ++i) {
        s.engine->setPlaybackSpeed(1.0);
        s.engine->tempo().setBpm(120.0);
        s.engine->setCountInBeats(4);
        s.engine->metronome().setEnabled(false);
    }
    // A write, had one been made, lands when nothing is pending any more.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !writeBack.isPending(); }, 10000));
    EXPECT_EQ(saves.count(), 0);
}

TEST(SettingsWriteBack, EveryWatchedValueReachesTheSong) {
    PlayerServices s;
    const QUuid id = s.addSong("all.wav", 8.0);
    s.load("all.wav");
    SongSettingsWriteBack writeBack(*s.engine, *s.library, 20);
    writeBack.setSongId(id);
    s.engine->setPlaybackSpeed(0.75);
    s.engine->setLoopRegion(LoopRegion{2.0, 6.0});
    s.engine->tempo().setBpm(96.5);
    s.engine->tempo().setOffset(0.25);
    s.engine->tempo().setTimeSignatureNumerator(3);
    s.engine->metronome().setEnabled(true);
    s.engine->setIsCountInEnabled(true);
    s.engine->setCountInBeats(2);
    writeBack.flush();
    const Song* song = s.song(id);
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(song->playbackSpeed, 0.75);
    EXPECT_EQ(song->loopStart, 2.0);
    EXPECT_EQ(song->loopEnd, 6.0);
    EXPECT_EQ(song->bpm, 96.5);
    EXPECT_EQ(song->beatOffset, 0.25);
    EXPECT_EQ(song->timeSignatureNumerator, 3);
    EXPECT_TRUE(song->isMetronomeEnabled);
    EXPECT_TRUE(song->isCountInEnabled);
    EXPECT_EQ(song->countInBeats, 2);
    // A changed bar length reaches the click at once.
    EXPECT_EQ(s.engine->metronome().stateSnapshot().beatsPerBar, 3);

    s.engine->setLoopRegion(std::nullopt);
    writeBack.flush();
    EXPECT_FALSE(s.song(id)->loopStart.has_value());
    EXPECT_FALSE(s.song(id)->loopEnd.has_value());
}

TEST(SettingsWriteBack, ASongSwitchFlushesToTheSongThatWasLoaded) {
    PlayerServices s;
    const QUuid a = s.addSong("a.wav", 4.0);
    const QUuid b = s.addSong("b.wav", 4.0);
    s.load("a.wav");
    PlayerView pane(*s.services);
    pane.setSongId(a);

    s.engine->setPlaybackSpeed(1.5);  // pending for a
    EXPECT_TRUE(pane.writeBack().isPending());
    pane.setSongId(b);  // the window switches before it loads b
    EXPECT_FALSE(pane.writeBack().isPending());
    EXPECT_EQ(s.song(a)->playbackSpeed, 1.5);

    // The window restores b's settings without writing them back.
    pane.suspendWriteBack();
    s.load("b.wav");
    s.engine->setPlaybackSpeed(s.song(b)->playbackSpeed);
    pane.resumeWriteBack();
    EXPECT_FALSE(pane.writeBack().isPending());
    EXPECT_EQ(s.song(a)->playbackSpeed, 1.5);
    EXPECT_EQ(s.song(b)->playbackSpeed, 1.0);

    s.engine->setPlaybackSpeed(0.8);
    ASSERT_EVENTUALLY_EQ(s.song(b)->playbackSpeed, 0.8, 2000);
    EXPECT_EQ(s.song(a)->playbackSpeed, 1.5);
}

TEST(SettingsWriteBack, ANewFileFlushesWhatWasPendingForTheOldSong) {
    PlayerServices s;
    const QUuid a = s.addSong("old.wav", 4.0);
    s.addSong("new.wav", 4.0);
    s.load("old.wav");
    SongSettingsWriteBack writeBack(*s.engine, *s.library, 10000);
    writeBack.setSongId(a);
    s.engine->tempo().setBpm(90);
    ASSERT_TRUE(writeBack.isPending());
    s.load("new.wav");
    EXPECT_FALSE(writeBack.isPending());
    EXPECT_EQ(s.song(a)->bpm, 90);
}

TEST(SettingsWriteBack, PendingChangesAreWrittenWhenThePaneGoes) {
    PlayerServices s;
    const QUuid id = s.addSong("close.wav", 4.0);
    {
        PlayerView pane(*s.services);
        pane.setSongId(id);
        s.engine->setIsCountInEnabled(true);
        s.engine->metronome().setEnabled(true);
        EXPECT_TRUE(pane.writeBack().isPending());
    }
    EXPECT_TRUE(s.song(id)->isCountInEnabled);
    EXPECT_TRUE(s.song(id)->isMetronomeEnabled);
}

TEST(SettingsWriteBack, NoSongNoWrite) {
    PlayerServices s;
    s.addSong("none.wav", 4.0);
    SongSettingsWriteBack writeBack(*s.engine, *s.library, 10);
    QSignalSpy saves(s.library.get(), &Library::songsChanged);
    s.engine->setPlaybackSpeed(1.25);
    writeBack.flush();
    writeBack.setSongId(QUuid::createUuid());  // a song the library does not hold
    s.engine->setPlaybackSpeed(1.5);
    writeBack.flush();
    EXPECT_EQ(saves.count(), 0);
}

}  // namespace
}  // namespace ostinel::ui
