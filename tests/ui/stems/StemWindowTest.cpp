// The stem mixer inside the real main window: a song's saved stems loading in the background,
// and a song deleted while it is being split. Real services on the null output device, real
// files in the private data folder, real splits through a small random network.

#include "StemTestSupport.h"

#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "platform/audio/NullOutputDevice.h"
#include "separation/stems/StemFiles.h"
#include "separation/stems/StemJobs.h"
#include "transcription/PatternStore.h"
#include "ui/common/DialogService.h"
#include "ui/stems/StemChannelStrip.h"
#include "ui/stems/StemMixerPanel.h"
#include "ui/stems/StemMixerStatusLine.h"
#include "ui/stems/StemModelChoiceButton.h"
#include "ui/stems/StemParts.h"
#include "ui/window/ContentView.h"
#include "window/WindowTestSupport.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

namespace ostinel::ui {
namespace {

using ostinel::testing::installRandomStemModel;
using ostinel::testing::writeTestSong;

const QChar ellipsis(0x2026);

QStringList stemFolders() {
    return QDir(AppPaths::stemsRootDirectory()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

// The mixer column shows while the user setting says so. The settings file is this process's
// own, so that tests running beside it cannot hide the column.
void useOwnSettingsFile() {
    static QTemporaryDir folder;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
}

class StemWindowTest : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        QDir(AppPaths::appDirectory()).removeRecursively();
        useOwnSettingsFile();
        installRandomStemModel(DemucsStemSeparationModel::htdemucs);
        installedModels = &StemJobs::installedModels;
        WindowTest::SetUp();
        QSettings().setValue(QStringLiteral("stemMixerVisible"), true);
        makeView();
        view->resize(1200, 800);
        view->show();
        mixer_ = view->findChild<StemMixerPanel*>();
        ASSERT_NE(mixer_, nullptr);
    }

    void TearDown() override {
        WindowTest::TearDown();
        QSettings().remove(QStringLiteral("stemMixerVisible"));
    }

    /// A song of `seconds` added to the library (not selected).
    QUuid addSong(const QString& title, double seconds) {
        const std::filesystem::path path = toFilesystemPath(files.path()) / (title.toStdString() + ".wav");
        writeTestSong(path, seconds);
        return *library->addSong(fromFilesystemPath(path), seconds);
    }

    /// Selects the song as a click does and waits until its file and saved stems are in.
    void selectAndWait(const QUuid& id) {
        view->selectSong(id);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->loadedSongId() == id && !view->isLoadingSavedStems(); },
                                    30000));
        mixer_->refreshNow();
    }

    /// A saved split of one second in its own folder of the stems root.
    SongStemReference savedSplit(const QString& folder, DemucsStemSeparationModel model,
                                 const std::vector<QString>& stems) const {
        SongStemReference reference;
        reference.modelName = QString::fromUtf8(rawValue(model).data());
        reference.modelWeightsVersion = QStringLiteral("v1");
        reference.sampleRate = 44100;
        reference.channelCount = 2;
        reference.frameCount = 44100;
        const std::filesystem::path dir = toFilesystemPath(AppPaths::stemsRootDirectory()) / folder.toStdString();
        for (const QString& stem : stems) {
            writeTestSong(dir / (stem.toStdString() + ".wav"), 1.0);
            reference.stems.push_back({stem, folder + "/" + stem + ".wav", 0.8f});
        }
        return reference;
    }

    void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

    StemModelChoiceButton* baseButton() const { return mixer_->modelButton(DemucsStemSeparationModel::htdemucs); }

    StemMixerPanel* mixer_ = nullptr;
};

// --- Saved stems load in the background ----------------------------------------------------------

struct SavedStemsCase {
    const char* name;
    bool stemFileGone;  // the chosen split cannot be played
};

void PrintTo(const SavedStemsCase& c, std::ostream* os) { *os << c.name; }

class SavedStemsWhileTheyLoad : public StemWindowTest, public ::testing::WithParamInterface<SavedStemsCase> {};

// From the moment the song plays until its saved stems are attached (or have failed), the mixer
// says they load and offers no split: a click on a model button then changes nothing. Afterwards
// the chosen split plays, or the failure is named and the buttons are back.
TEST_P(SavedStemsWhileTheyLoad, TheMixerSaysSoAndNoSplitStarts) {
    const SavedStemsCase& c = GetParam();
    const QUuid id = addSong(QStringLiteral("Song"), 1.0);
    const QUuid other = addSong(QStringLiteral("Other"), 1.0);
    // The chosen split is the six-stem one; a base-model split is saved as well, and a click on
    // the base model's button would play it instead.
    const SongStemReference base = savedSplit(QStringLiteral("base"), DemucsStemSeparationModel::htdemucs,
                                              {QStringLiteral("bass"), QStringLiteral("drums")});
    const SongStemReference chosen = savedSplit(QStringLiteral("six"), DemucsStemSeparationModel::htdemucs6s,
                                                {QStringLiteral("guitar"), QStringLiteral("piano")});
    library->setActiveStemReference(id, base);
    library->setActiveStemReference(id, chosen);
    if (c.stemFileGone) {
        ASSERT_TRUE(QFile::remove(QDir(AppPaths::stemsRootDirectory()).filePath("six/piano.wav")));
        ASSERT_TRUE(QFile::remove(QDir(AppPaths::stemsRootDirectory()).filePath("base/drums.wav")));
    }
    selectAndWait(other);
    const QStringList folders = stemFolders();

    bool sawLoading = false;
    QMetaObject::Connection once =
        QObject::connect(view.get(), &ContentView::songLoadFinished, view.get(), [&](const QUuid& loaded, bool ok) {
            if (loaded != id || !ok) return;
            sawLoading = view->isLoadingSavedStems();
            mixer_->refreshNow();
            EXPECT_EQ(mixer_->emptyTitleLabel()->text(), QStringLiteral("Loading saved stems") + ellipsis);
            EXPECT_FALSE(mixer_->emptyCaptionLabel()->isVisible());
            EXPECT_TRUE(baseButton()->isVisible());
            EXPECT_FALSE(baseButton()->isEnabled());
            // Through the button and through the action every path calls.
            click(baseButton());
            mixer_->splitStems(DemucsStemSeparationModel::htdemucs);
            EXPECT_FALSE(stemJobs->isSplitting());
            EXPECT_FALSE(mixer_->actions().isSplitInFlight());
            EXPECT_TRUE(engine->stemMixerChannels().empty());
        });
    selectAndWait(id);
    QObject::disconnect(once);
    ASSERT_TRUE(sawLoading) << "the saved stems were already in when the song was";
    ui::testing::settle();  // whatever a click could have set off is posted work
    mixer_->refreshNow();

    EXPECT_FALSE(stemJobs->isSplitting());
    EXPECT_EQ(stemFolders(), folders);
    ASSERT_TRUE(song(id)->stemReference);
    EXPECT_EQ(*song(id)->stemReference, chosen);
    if (c.stemFileGone) {
        EXPECT_TRUE(engine->stemMixerChannels().empty());
        EXPECT_EQ(mixer_->emptyTitleLabel()->text(), "No stems yet");
        EXPECT_TRUE(mixer_->emptyCaptionLabel()->isVisible());
        EXPECT_TRUE(baseButton()->isEnabled());
        ASSERT_TRUE(mixer_->statusLine()->isVisible());
        EXPECT_EQ(mixer_->state().statusLine.message,
                  QStringLiteral("The saved \u201CStandard 4-stem\u201D split could not be loaded: Saved stem file is "
                                 "missing: drums.wav"));
        EXPECT_TRUE(mixer_->statusLine()->messageLabel()->isRed());
    } else {
        ASSERT_EQ(mixer_->strips().size(), 2);
        EXPECT_TRUE(mixer_->strip("guitar"));
        EXPECT_TRUE(mixer_->strip("piano"));
        EXPECT_FALSE(mixer_->emptyState()->isVisible());
    }
}

INSTANTIATE_TEST_SUITE_P(Loads, SavedStemsWhileTheyLoad,
                         ::testing::Values(SavedStemsCase{"played", false}, SavedStemsCase{"failed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// From the click on a song with saved stems, before its file is decoded, until its stems are in
// or have failed, the mixer says they load with its buttons disabled: never "No stems yet", on
// the first selection in a fresh window as after another song. A file that cannot be decoded
// ends the loading state as well.
struct FromTheClickCase {
    const char* name;
    bool afterAnotherSong;
    bool stemFileGone;
    bool songUnreadable;
};

void PrintTo(const FromTheClickCase& c, std::ostream* os) { *os << c.name; }

class SavedStemsFromTheClick : public StemWindowTest, public ::testing::WithParamInterface<FromTheClickCase> {};

TEST_P(SavedStemsFromTheClick, TheMixerSaysTheyLoadUntilTheyAreInOrHaveFailed) {
    const FromTheClickCase& c = GetParam();
    const QUuid id = addSong(QStringLiteral("Song"), 1.0);
    const QUuid other = addSong(QStringLiteral("Other"), 1.0);
    library->setActiveStemReference(
        id, savedSplit(QStringLiteral("base"), DemucsStemSeparationModel::htdemucs,
                       {QStringLiteral("bass"), QStringLiteral("drums")}));
    if (c.stemFileGone) {
        ASSERT_TRUE(QFile::remove(QDir(AppPaths::stemsRootDirectory()).filePath("base/drums.wav")));
    }
    if (c.songUnreadable) {
        QFile file(QDir(files.path()).filePath("Song.wav"));  // same file, now holding text
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("not a sound");
    }
    if (c.afterAnotherSong) selectAndWait(other);

    // What the mixer says at the click and at every turn of the event loop after it, until the
    // stems are in, or the load has ended.
    QStringList said;
    bool enabledWhileLoading = false;
    const auto look = [&] {
        mixer_->refreshNow();
        if (!mixer_->emptyState()->isVisible()) return;
        const QString title = mixer_->emptyTitleLabel()->text();
        if (said.isEmpty() || said.back() != title) said.append(title);
        if (title != QStringLiteral("No stems yet") && baseButton()->isEnabled()) enabledWhileLoading = true;
    };
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, look);
    view->selectSong(id);
    look();
    watch.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoadingSong() && !view->isLoadingSavedStems(); }, 30000));
    look();
    watch.stop();

    // From the click on, in order.
    const std::string shown = said.join(" | ").toStdString();
    EXPECT_FALSE(enabledWhileLoading);
    if (c.stemFileGone) {
        EXPECT_EQ(shown, "Loading saved stems… | No stems yet");
        EXPECT_TRUE(baseButton()->isEnabled());
    } else if (c.songUnreadable) {
        EXPECT_EQ(shown, "Loading saved stems…");
        EXPECT_TRUE(view->isShowingLoadFailure());
        EXPECT_FALSE(mixer_->actions().isLoadingSavedStems());
    } else {
        EXPECT_EQ(shown, "Loading saved stems…") << "then the strips";
        EXPECT_EQ(mixer_->strips().size(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Selections, SavedStemsFromTheClick,
    ::testing::Values(FromTheClickCase{"firstSelection", false, false, false},
                      FromTheClickCase{"afterAnotherSong", true, false, false},
                      FromTheClickCase{"stemFileGone", true, true, false},
                      FromTheClickCase{"songUnreadable", true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A song whose file was replaced by another recording ---------------------------------------

// Split, then the song's file replaced by a longer recording of the same name: its saved split is
// not played, the mixer says why, and asking for that model again splits the file that is loaded
// (it does not hand back the old recording's stems, nor the old length).
TEST_F(StemWindowTest, AskingForTheModelAgainSplitsTheReplacedFile) {
    const QUuid id = addSong(QStringLiteral("Song"), 1.0);
    const QUuid other = addSong(QStringLiteral("Other"), 1.0);
    selectAndWait(id);
    click(baseButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return song(id)->stemReference && !mixer_->actions().isSplitInFlight(); }, 60000));
    const SongStemReference old = *song(id)->stemReference;
    ASSERT_EQ(old.frameCount, 44100);

    selectAndWait(other);
    writeTestSong(toFilesystemPath(files.path()) / "Song.wav", 3.0, 330.0);
    selectAndWait(id);
    ASSERT_EQ(view->loadedSongId(), id);
    EXPECT_DOUBLE_EQ(engine->duration(), 3.0);
    EXPECT_TRUE(engine->stemMixerChannels().empty());
    EXPECT_FALSE(mixer_->emptyState()->isHidden());
    ASSERT_TRUE(mixer_->statusLine()->isVisible());
    EXPECT_EQ(mixer_->state().statusLine.message,
              QStringLiteral("The saved \u201CStandard 4-stem\u201D split was not used: the song\u2019s file has "
                             "changed since it was made."));
    EXPECT_EQ(baseButton()->state().badge, QStringLiteral("Ready")) << "not offered as saved";

    click(baseButton());
    EXPECT_TRUE(mixer_->actions().isSplitInFlight()) << "the old stems were handed back";
    EXPECT_TRUE(engine->stemMixerChannels().empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mixer_->actions().isSplitInFlight(); }, 60000));
    mixer_->refreshNow();
    ASSERT_TRUE(song(id)->stemReference);
    EXPECT_EQ(song(id)->stemReference->frameCount, 3 * 44100);
    EXPECT_EQ(mixer_->strips().size(), 4);
    EXPECT_NEAR(engine->duration(), 3.0, 0.01);
    EXPECT_FALSE(mixer_->statusLine()->isVisible()) << mixer_->state().statusLine.message.value_or("").toStdString();
    EXPECT_EQ(song(id)->stemReferenceCandidates().size(), 1u) << "the new split takes the old one's place";
}

// The file replaced on disk after the song was loaded, then split: the new recording's stems are
// not played over the loaded one; they are saved with the song, the mixer says so, and they
// play once the song is opened again.
TEST_F(StemWindowTest, ASplitOfAFileReplacedAfterLoadingPlaysFromTheNextLoad) {
    const QUuid id = addSong(QStringLiteral("Song"), 1.0);
    const QUuid other = addSong(QStringLiteral("Other"), 1.0);
    selectAndWait(id);
    writeTestSong(toFilesystemPath(files.path()) / "Song.wav", 2.0, 330.0);
    click(baseButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mixer_->actions().isSplitInFlight(); }, 60000));
    mixer_->refreshNow();
    EXPECT_TRUE(engine->stemMixerChannels().empty());
    EXPECT_DOUBLE_EQ(engine->duration(), 1.0);
    EXPECT_EQ(mixer_->state().statusLine.message,
              QStringLiteral("The song\u2019s file has changed since it was loaded. Its new stems are saved with it "
                             "and play when the song is opened again."));
    ASSERT_TRUE(song(id)->stemReference);
    EXPECT_EQ(song(id)->stemReference->frameCount, 2 * 44100);

    selectAndWait(other);
    selectAndWait(id);
    EXPECT_EQ(mixer_->strips().size(), 4);
    EXPECT_NEAR(engine->duration(), 2.0, 0.01);
}

// --- A song deleted while it is being split -----------------------------------------------------

struct DeletedCase {
    const char* name;
    bool otherSongShown;  // the musician moved on to another song before deleting the split one
};

void PrintTo(const DeletedCase& c, std::ostream* os) { *os << c.name; }

class SplitOfADeletedSong : public StemWindowTest, public ::testing::WithParamInterface<DeletedCase> {};

// The split stops as Cancel stops it, leaves no folder in the stems root, tells nothing about a
// song that is gone, and the next song's split starts from the very next click.
TEST_P(SplitOfADeletedSong, StopsLeavesNothingAndLetsTheNextSplitStart) {
    const DeletedCase& c = GetParam();
    const QUuid doomed = addSong(QStringLiteral("Doomed"), 20.0);
    const QUuid next = addSong(QStringLiteral("Next"), 0.4);
    selectAndWait(doomed);
    const QStringList before = stemFolders();
    // Played while it is split: its audio, held by the player too, goes with it.
    const std::weak_ptr<const PcmBuffer> doomedAudio = engine->filePlayer().audioBuffer;
    engine->play();

    QSignalSpy finished(&mixer_->actions(), &StemActions::splitFinished);
    click(baseButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->stemSeparationProgress().value_or(0.0) > 0.0; }, 30000));
    if (c.otherSongShown) {
        selectAndWait(next);
        ASSERT_FALSE(baseButton()->isEnabled()) << "another song's split runs";
    }

    // The next song's split is offered and starts at once: while the other song is shown, from
    // the very next turn of the event loop after the deletion, when the deleted song's split has
    // not wound down yet; otherwise as soon as the next song is in.
    bool clickedWhileTheOtherStopped = false;
    bool offered = false;
    bool statusLineShown = true;
    bool started = false;
    bool clicked = false;
    const auto clickNextSplit = [&] {
        clicked = true;
        mixer_->refreshNow();
        clickedWhileTheOtherStopped = stemJobs->isSplitting();
        offered = baseButton()->isVisible() && baseButton()->isEnabled();
        statusLineShown = mixer_->statusLine()->isVisible();
        click(baseButton());
        const auto& running = mixer_->actions().context().runningSplit;
        started = running && running->songId == next;
    };
    DialogService::instance().setResponderForTesting([&](const QString& title) {
        EXPECT_EQ(title, QStringLiteral("Delete \u201CDoomed\u201D?"));
        if (c.otherSongShown) QTimer::singleShot(0, view.get(), clickNextSplit);
        return QVariant(true);
    });
    view->requestDeleteSong(doomed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !song(doomed); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return doomedAudio.expired(); }, 5000)) << "the deleted song's audio is held";
    if (!c.otherSongShown) {
        selectAndWait(next);
        clickNextSplit();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return clicked; }, 5000));
    EXPECT_TRUE(offered);
    EXPECT_FALSE(statusLineShown) << mixer_->state().statusLine.message.value_or("").toStdString();
    ASSERT_TRUE(started);
    if (c.otherSongShown) {
        EXPECT_TRUE(clickedWhileTheOtherStopped);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return song(next)->stemReference.has_value(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mixer_->actions().isSplitInFlight(); }, 10000));
    mixer_->refreshNow();

    EXPECT_EQ(finished.count(), 2) << "the deleted song's split ended, then the next one";
    EXPECT_FALSE(stemJobs->isSplitting());
    EXPECT_EQ(mixer_->strips().size(), 4);
    const QString nextFolder = song(next)->stemReference->stems.front().relativePath.section('/', 0, 0);
    EXPECT_EQ(stemFolders(), before + QStringList{nextFolder}) << "nothing of the deleted song's split is left";
    EXPECT_FALSE(mixer_->statusLine()->isVisible()) << mixer_->state().statusLine.message.value_or("").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Deletes, SplitOfADeletedSong,
                         ::testing::Values(DeletedCase{"whileShown", false}, DeletedCase{"whileAnotherIsShown", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Asked while its split runs, the delete question says that the split stops and its unfinished
// stems are removed, and names no stem files the song does not have; Cancel lets the split go on.
TEST_F(StemWindowTest, TheDeleteQuestionOfASongBeingSplitSaysTheSplitStops) {
    const QUuid id = addSong(QStringLiteral("Long take"), 20.0);
    selectAndWait(id);
    click(baseButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->stemSeparationProgress().value_or(0.0) > 0.0; }, 30000));

    const Question question = readQuestion([&] { view->requestDeleteSong(id); });
    EXPECT_EQ(question.title, QStringLiteral("Delete \u201CLong take\u201D?"));
    EXPECT_EQ(question.text.toStdString(), "Its running stem split stops and its unfinished stems are removed.");
    EXPECT_TRUE(song(id));
    EXPECT_TRUE(mixer_->actions().isSplitInFlight());

    mixer_->actions().cancelSplit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mixer_->actions().isSplitInFlight(); }, 30000));
}

// Removing a split's folder never reaches beyond its own folder in the stems root.
TEST(StemFolderRemoval, OnlyTouchesASplitFolderInsideTheStemsRoot) {
    QTemporaryDir outside;
    const QString root = AppPaths::stemsRootDirectory();
    ASSERT_TRUE(QDir().mkpath(root + "/kept-1700000000-0badf00d"));
    const struct {
        const char* name;
        QString folder;
        bool removed;
    } cases[] = {
        {"a split folder", root + "/Song-1700000000-1a2b3c4d", true},
        {"a split folder named with a trailing slash", root + "/Song-1700000000-5e6f7a8b/", true},
        {"a folder outside the stems root", outside.path() + "/Song-1700000000-1a2b3c4d", false},
        {"the stems root itself", root, false},
        {"a way out of the stems root", root + "/../Elsewhere", false},
        {"a relative path", QStringLiteral("Song-1700000000-1a2b3c4d"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool cancelled : {true, false}) {
            ASSERT_TRUE(QDir().mkpath(c.folder));
            if (cancelled) writeTestSong(toFilesystemPath(c.folder) / "drums.wav", 0.1);
            if (cancelled) {
                discardCancelledStemFolder(toFilesystemPath(c.folder));
            } else {
                discardUnfinishedStemFolder(toFilesystemPath(c.folder));
            }
            EXPECT_EQ(!QFileInfo::exists(c.folder), c.removed) << (cancelled ? "cancelled" : "unfinished");
            if (c.folder == root) {
                QFile::remove(root + "/drums.wav");
            } else {
                QDir(c.folder).removeRecursively();
            }
        }
    }
    EXPECT_TRUE(QFileInfo::exists(root + "/kept-1700000000-0badf00d")) << "another split's folder";
    QDir(root).removeRecursively();
}

}  // namespace
}  // namespace ostinel::ui
