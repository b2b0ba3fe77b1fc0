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
#include "transcription/TranscriptionEngine.h"
#include "ui/common/SymbolButton.h"
#include "ui/stems/StemTrackModeButton.h"
#include "ui/common/DialogService.h"
#include "ui/stems/StemChannelStrip.h"
#include "ui/stems/StemMixerPanel.h"
#include "ui/stems/StemMixerStatusLine.h"
#include "ui/stems/StemModelChoiceButton.h"
#include "ui/stems/StemModelChangeCard.h"
#include "ui/stems/StemParts.h"
#include "ui/stems/StemVolumeSlider.h"
#include "ui/window/ContentView.h"
#include "window/ReaderLog.h"
#include "window/WindowTestSupport.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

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

// A saved split that did not load for a missing stem file: when the file is back, the card says
// "Saved" and the red line that said it could not be loaded goes, both at the same check (the
// column looks again when its window is active again).
TEST_F(StemWindowTest, AStemFileBackMakesTheCardSavedAndTakesTheRedLineAway) {
    const QUuid id = addSong(QStringLiteral("Song"), 1.0);
    const SongStemReference six = savedSplit(QStringLiteral("six"), DemucsStemSeparationModel::htdemucs6s,
                                             {QStringLiteral("guitar"), QStringLiteral("piano")});
    const SongStemReference base = savedSplit(QStringLiteral("base"), DemucsStemSeparationModel::htdemucs,
                                              {QStringLiteral("bass"), QStringLiteral("drums")});
    library->setActiveStemReference(id, six);
    library->setActiveStemReference(id, base);
    const QString drums = QDir(AppPaths::stemsRootDirectory()).filePath("base/drums.wav");
    const QString away = QDir(files.path()).filePath("drums.wav");
    ASSERT_TRUE(QFile::rename(drums, away));
    selectAndWait(id);

    // The six-stem split plays instead; the card offers the base model again, not as saved.
    ASSERT_EQ(mixer_->strips().size(), 2);
    StemModelChangeCard* card = mixer_->changeCard();
    ASSERT_TRUE(card->isVisible());
    EXPECT_EQ(card->state().target, DemucsStemSeparationModel::htdemucs);
    EXPECT_NE(card->badgeText(), "Saved");
    EXPECT_EQ(mixer_->state().statusLine.message,
              QStringLiteral("The saved \u201CStandard 4-stem\u201D split could not be loaded: Saved stem file is "
                             "missing: drums.wav"));
    EXPECT_TRUE(mixer_->statusLine()->messageLabel()->isRed());

    ASSERT_TRUE(QFile::rename(away, drums));
    QEvent activated(QEvent::WindowActivate);
    QApplication::sendEvent(mixer_, &activated);
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->badgeText() == "Saved"; }, 5000));
    EXPECT_FALSE(mixer_->state().statusLine.message) << mixer_->state().statusLine.message->toStdString();
    EXPECT_FALSE(mixer_->statusLine()->messageLabel()->isVisible());

    // Gone again: the card no longer promises it; the line said its word and stays away.
    ASSERT_TRUE(QFile::remove(drums));
    QApplication::sendEvent(mixer_, &activated);
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->badgeText() != "Saved"; }, 5000));
    EXPECT_FALSE(mixer_->state().statusLine.message);
}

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

// --- What the empty mixer asks of the musician -------------------------------------------------

// From the click on a song without stems until its file is in, the mixer says to wait for the
// song (not to load one) and offers no model; then it asks for a model.
TEST_F(StemWindowTest, WhileASongLoadsTheMixerSaysToWaitForIt) {
    const QUuid id = addSong(QStringLiteral("Song"), 1.0);
    view->selectSong(id);
    ASSERT_TRUE(view->isLoadingSong());
    mixer_->refreshNow();
    EXPECT_EQ(mixer_->emptyTitleLabel()->text(), "No stems yet");
    EXPECT_EQ(mixer_->emptyCaptionLabel()->text(), "Wait for the song to load, then choose a model to split it.");
    EXPECT_FALSE(baseButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->loadedSongId() == id && !view->isLoadingSong(); }, 30000));
    mixer_->refreshNow();
    EXPECT_EQ(mixer_->emptyCaptionLabel()->text(), "Choose a model to split this track and unlock the mixer.");
    EXPECT_TRUE(baseButton()->isEnabled());
}

// --- A song whose file was replaced by another recording ---------------------------------------

// Split, then the song's file replaced by another recording of the same name, longer or of
// exactly the same length: its saved split is not played, the mixer says why, and asking for that
// model again splits the file that is loaded (it does not hand back the old recording's stems).
struct ReplacedTakeCase {
    const char* name;
    double seconds;
};

void PrintTo(const ReplacedTakeCase& c, std::ostream* os) { *os << c.name; }

class ReplacedSongFile : public StemWindowTest, public ::testing::WithParamInterface<ReplacedTakeCase> {};

TEST_P(ReplacedSongFile, AskingForTheModelAgainSplitsTheReplacedFile) {
    const ReplacedTakeCase& c = GetParam();
    const QUuid id = addSong(QStringLiteral("Song"), 1.0);
    const QUuid other = addSong(QStringLiteral("Other"), 1.0);
    selectAndWait(id);
    click(baseButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return song(id)->stemReference && !mixer_->actions().isSplitInFlight(); }, 60000));
    const SongStemReference old = *song(id)->stemReference;
    ASSERT_EQ(old.frameCount, 44100);

    selectAndWait(other);
    writeTestSong(toFilesystemPath(files.path()) / "Song.wav", c.seconds, 330.0);
    selectAndWait(id);
    ASSERT_EQ(view->loadedSongId(), id);
    EXPECT_DOUBLE_EQ(engine->duration(), c.seconds);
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
    EXPECT_EQ(song(id)->stemReference->frameCount, std::llround(c.seconds * 44100));
    EXPECT_NE(song(id)->stemReference->stems.front().relativePath, old.stems.front().relativePath);
    EXPECT_EQ(mixer_->strips().size(), 4);
    EXPECT_NEAR(engine->duration(), c.seconds, 0.01);
    EXPECT_FALSE(mixer_->statusLine()->isVisible()) << mixer_->state().statusLine.message.value_or("").toStdString();
    EXPECT_EQ(song(id)->stemReferenceCandidates().size(), 1u) << "the new split takes the old one's place";

    // The new split is the new take's: it plays when the song is opened again.
    selectAndWait(other);
    selectAndWait(id);
    EXPECT_EQ(mixer_->strips().size(), 4);
    EXPECT_FALSE(mixer_->statusLine()->isVisible()) << mixer_->state().statusLine.message.value_or("").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Takes, ReplacedSongFile,
                         ::testing::Values(ReplacedTakeCase{"aLongerRecording", 3.0},
                                           ReplacedTakeCase{"anotherTakeOfTheSameLength", 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

/// The volume of the mixer channel `name`, or -1 without one.
float channelVolume(const AudioEngine& engine, const QString& name) {
    for (const StemMixerChannel& channel : engine.stemMixerChannels()) {
        if (channel.name == name) return channel.volume;
    }
    return -1.0f;
}

// A split of a recording is found wherever it is: the song's original file given back after it was
// trimmed and split again plays the original's split (with its volumes), though the song names only
// the new one; and a song removed and added again plays its stems at once, not after a restart.
TEST_F(StemWindowTest, ASplitOfTheSongsRecordingIsFoundWhereverItIs) {
    const QUuid id = addSong(QStringLiteral("temple"), 1.0);
    const QUuid other = addSong(QStringLiteral("Other"), 1.0);
    selectAndWait(id);
    click(baseButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return song(id)->stemReference && !mixer_->actions().isSplitInFlight(); }, 60000));
    const SongStemReference original = *song(id)->stemReference;
    library->updateStemVolume(id, QStringLiteral("bass"), 0.49f);

    // Trimmed and split again: the song names only the new split.
    const std::filesystem::path file = toFilesystemPath(files.path()) / "temple.wav";
    const std::filesystem::path kept = toFilesystemPath(files.path()) / "temple-original.wav";
    std::filesystem::copy_file(file, kept);
    selectAndWait(other);
    writeTestSong(file, 2.0, 330.0);
    selectAndWait(id);
    click(baseButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mixer_->actions().isSplitInFlight(); }, 60000));
    ASSERT_EQ(song(id)->stemReferenceCandidates().size(), 1u);
    ASSERT_NE(song(id)->stemReference->stems.front().relativePath, original.stems.front().relativePath);

    // The original file given back.
    selectAndWait(other);
    std::filesystem::copy_file(kept, file, std::filesystem::copy_options::overwrite_existing);
    selectAndWait(id);
    EXPECT_EQ(mixer_->strips().size(), 4);
    EXPECT_NEAR(engine->duration(), 1.0, 0.01);
    EXPECT_FLOAT_EQ(channelVolume(*engine, QStringLiteral("bass")), 0.49f);
    EXPECT_FALSE(mixer_->statusLine()->isVisible()) << mixer_->state().statusLine.message.value_or("").toStdString();
    ASSERT_TRUE(song(id)->stemReference);
    EXPECT_EQ(song(id)->stemReference->stems.front().relativePath, original.stems.front().relativePath);

    // Removed from the library and added again: its stems at once.
    selectAndWait(other);
    library->removeSong(id);
    const QUuid again = *library->addSong(fromFilesystemPath(file), 1.0);
    selectAndWait(again);
    EXPECT_EQ(mixer_->strips().size(), 4);
    EXPECT_FLOAT_EQ(channelVolume(*engine, QStringLiteral("bass")), 0.49f);
    ASSERT_TRUE(song(again)->stemReference);
    EXPECT_EQ(song(again)->stemReference->stems.front().relativePath, original.stems.front().relativePath);
}

// A song deleted and added again takes back the split of every model of its recording, each with
// its volumes: after a four-stem split (bass at 20 %) and a six-stem one, the four-stem model
// plays its split again, and no split is made anew beside it.
TEST_F(StemWindowTest, ASongAddedAgainTakesBackTheSplitOfEveryModel) {
    installRandomStemModel(DemucsStemSeparationModel::htdemucs6s);
    stemJobs->recheckModels();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return engine->availableStemSeparationModels().count(DemucsStemSeparationModel::htdemucs6s) == 1; }, 20000));
    const QUuid id = addSong(QStringLiteral("Groove"), 1.0);
    const QUuid other = addSong(QStringLiteral("Other"), 1.0);
    selectAndWait(id);
    // A model's saved split switched to loads in the background, even the one that plays: until
    // it is in, the mixer takes no other model.
    const auto isLoadingSavedStems = [&] { return view->isLoadingSavedStems() || mixer_->actions().isLoadingSavedStems(); };
    const auto playing = [&](const char* model) {
        return song(id) && song(id)->stemReference && song(id)->stemReference->modelName == QLatin1String(model) &&
               !mixer_->actions().isSplitInFlight() && !isLoadingSavedStems();
    };
    click(baseButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return playing("htdemucs"); }, 60000));
    library->updateStemVolume(id, QStringLiteral("bass"), 0.2f);
    // The other model as the mixer's model menu asks for it, with the stems of the first playing.
    mixer_->splitStems(DemucsStemSeparationModel::htdemucs6s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return playing("htdemucs_6s"); }, 60000));
    mixer_->splitStems(DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return playing("htdemucs") && channelVolume(*engine, QStringLiteral("bass")) == 0.2f; }, 60000));
    const auto splitFolders = [] {
        return QDir(AppPaths::stemsRootDirectory())
            .entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)
            .join(QStringLiteral(", "))
            .toStdString();
    };
    const std::string before = splitFolders();
    ASSERT_EQ(QDir(AppPaths::stemsRootDirectory()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);

    selectAndWait(other);
    const QString file = QDir(files.path()).filePath(QStringLiteral("Groove.wav"));
    library->removeSong(id);
    const QUuid again = *library->addSong(file, 1.0);
    selectAndWait(again);
    ASSERT_TRUE(song(again));
    EXPECT_TRUE(song(again)->savedStemReference(DemucsStemSeparationModel::htdemucs));
    EXPECT_TRUE(song(again)->savedStemReference(DemucsStemSeparationModel::htdemucs6s));

    mixer_->splitStems(DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return song(again)->stemReference && song(again)->stemReference->modelName == QLatin1String("htdemucs") &&
                   !mixer_->actions().isSplitInFlight() && !isLoadingSavedStems() && engine->stemMixerChannels().size() == 4;
        },
        60000));
    EXPECT_FLOAT_EQ(channelVolume(*engine, QStringLiteral("bass")), 0.2f);
    EXPECT_EQ(splitFolders(), before) << "split anew";
    // The six-stem split comes back the same way.
    mixer_->splitStems(DemucsStemSeparationModel::htdemucs6s);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return song(again)->stemReference && song(again)->stemReference->modelName == QLatin1String("htdemucs_6s") &&
                   !mixer_->actions().isSplitInFlight() && !isLoadingSavedStems() && engine->stemMixerChannels().size() == 6;
        },
        60000));
    EXPECT_EQ(splitFolders(), before) << "split anew";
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

// --- A split that ends on its own, away from where the musician is -----------------------------

class SplitEndingElsewhere : public StemWindowTest {
protected:
    /// The window in front, the song in, a split started and the keys on its Cancel.
    void startSplitWithTheKeysOnCancel(const QUuid& id) {
        QApplication::setActiveWindow(view.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        selectAndWait(id);
        click(baseButton());
        cancel = mixer_->statusLine()->cancelButton();
        ASSERT_TRUE(QTest::qWaitFor([&] { return cancel->isVisible(); }, 30000));
        cancel->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), cancel);
    }
    void waitForTheSplitsEnd(const QUuid& id) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return song(id)->stemReference.has_value(); }, 60000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !mixer_->actions().isSplitInFlight(); }, 10000));
        mixer_->refreshNow();
        ui::testing::settle();
    }
    bool keysOnASolo() const {
        for (StemChannelStrip* strip : mixer_->strips()) {
            if (QApplication::focusWidget() == strip->soloButton()) return true;
        }
        return false;
    }
    ui::testing::ReaderLog reader;
    QWidget* cancel = nullptr;
};

// Under the title's open rename field the end of a split moves no focus: the typing and a reader
// both stay in the field (a reader was moved to Solo while "m2" went on into the field, unheard).
// The end is said; the keys go on to the new strips when the field closes.
TEST_F(SplitEndingElsewhere, UnderTheRenameFieldTheFocusStaysInTheField) {
    const QUuid id = addSong(QStringLiteral("Groove"), 1.0);
    startSplitWithTheKeysOnCancel(id);
    view->setRenamePresented(true);
    ASSERT_TRUE(QTest::qWaitFor([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); }, 5000));
    auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    waitForTheSplitsEnd(id);

    EXPECT_EQ(QApplication::focusWidget(), field) << "the focus left the open field";
    QTest::keyClicks(field, QStringLiteral("m2"));
    EXPECT_TRUE(field->text().endsWith(QStringLiteral("m2"))) << field->text().toStdString();
    EXPECT_EQ(reader.count(QStringLiteral("4 stems ready")), 1) << reader.all().toStdString();

    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return keysOnASolo(); }, 5000)) << "the keys were not handed on from the gone Cancel";
}

// During a take nothing of the split is said and no focus moves under the drummer; the end is
// said once when the take stops, and the keys then go on from the gone Cancel.
TEST_F(SplitEndingElsewhere, DuringATakeItIsHeldUntilTheTakeStops) {
    const QUuid id = addSong(QStringLiteral("Groove"), 1.0);
    startSplitWithTheKeysOnCancel(id);
    view->requestNotate({0.0, 1.0});
    ui::testing::settle();
    ASSERT_TRUE(view->isTranscriptionToolShown());
    view->currentSession()->startRecording();
    waitForTheSplitsEnd(id);

    EXPECT_EQ(reader.count(QStringLiteral("4 stems ready")), 0) << reader.all().toStdString();
    EXPECT_FALSE(keysOnASolo()) << "the focus moved during the take";
    EXPECT_EQ(QApplication::focusWidget(), cancel);

    view->currentSession()->finishRecording();
    ui::testing::settle();
    EXPECT_EQ(reader.count(QStringLiteral("4 stems ready")), 1) << reader.all().toStdString();
    EXPECT_TRUE(keysOnASolo());
}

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

// While a song is split and another song is shown (one with a saved split, whose load writes the
// engine's split fields as a finished split), the percentage shown is the running split's own,
// named by its song; so it is while the split's own song loads again.
TEST_F(StemWindowTest, TheProgressShownBesideAnotherSongIsTheSplitsOwn) {
    const QUuid split = addSong(QStringLiteral("Long take"), 20.0);
    const QUuid other = addSong(QStringLiteral("Other"), 1.0);
    library->setActiveStemReference(other, savedSplit(QStringLiteral("other"), DemucsStemSeparationModel::htdemucs,
                                                      {QStringLiteral("bass"), QStringLiteral("drums")}));
    selectAndWait(split);
    click(baseButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return stemJobs->splitProgress().value_or(0.0) > 0.0; }, 30000));
    selectAndWait(other);
    ASSERT_EQ(mixer_->strips().size(), 2) << "the other song's saved split plays";

    // Each time the shown line changes while the split runs, it tells the split's own percentage.
    int checks = 0;
    QStringList wrong;
    const auto check = [&] {
        if (!stemJobs->isSplitting() || !stemJobs->splitProgress()) return;
        mixer_->refreshNow();
        const StemStatusLineState& line = mixer_->state().statusLine;
        const int own = stemProgressPercent(*stemJobs->splitProgress());
        ++checks;
        // Named by its song wherever another song is shown.
        const bool named = view->selectedSongId() == split ||
                           line.message == QStringLiteral("Splitting \u201CLong take\u201D") + ellipsis;
        if (!named || line.percent != own ||
            !line.progress || std::abs(*line.progress - *stemJobs->splitProgress()) > 1e-9 ||
            mixer_->statusLine()->percentLabel()->text() != QStringLiteral("%1%").arg(own)) {
            wrong << QStringLiteral("%1 at %2%: %3 %4").arg(line.message.value_or(QString()))
                         .arg(own)
                         .arg(line.percent.value_or(-1))
                         .arg(mixer_->statusLine()->percentLabel()->text());
        }
    };
    check();
    // A picture of the line beside the other song, when OSTINEL_WINDOW_SHOTS names a folder.
    if (const QString shots = qEnvironmentVariable("OSTINEL_WINDOW_SHOTS"); !shots.isEmpty()) {
        mixer_->grab().save(QDir(shots).filePath(QStringLiteral("split-beside-another-song.png")));
    }
    QObject::connect(stemJobs.get(), &StemJobs::splitProgressChanged, mixer_, check);
    // The split's own song selected again: while it loads, and after, the line stays its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return checks >= 3 || !stemJobs->isSplitting(); }, 60000));
    view->selectSong(split);
    check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mixer_->actions().isSplitInFlight(); }, 120000));
    EXPECT_GT(checks, 1);
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join(QStringLiteral("; ")).toStdString();
    EXPECT_TRUE(song(split)->stemReference.has_value());
}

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

// --- The mixer's changes go to the split that plays ----------------------------------------------

float engineVolume(const AudioEngine& engine, const QString& name) {
    for (const StemMixerChannel& channel : engine.stemMixerChannels()) {
        if (channel.name == name) return channel.volume;
    }
    return -1.0f;
}

float storedVolume(const SongStemReference& reference, const QString& name) {
    for (const StemFile& stem : reference.stems) {
        if (stem.name == name) return stem.volume;
    }
    return -1.0f;
}

// The saved split of `model` among the song's references (active one or history).
std::optional<SongStemReference> splitOf(const Song& song, DemucsStemSeparationModel model) {
    for (const SongStemReference& reference : song.stemReferenceCandidates()) {
        if (reference.modelName == QString::fromUtf8(rawValue(model).data())) return reference;
    }
    return std::nullopt;
}

// The active split cannot be loaded (one of its files is gone) and the song's other split plays:
// every volume the musician sets goes to the split that plays, and is there after another song
// and back, and after a restart. The broken split stays the active one, for when its file is back.
TEST_F(StemWindowTest, VolumesGoToTheSplitThatPlaysWhenTheActiveOneCannotLoad) {
    const QUuid id = addSong(QStringLiteral("Song"), 1.0);
    const QUuid other = addSong(QStringLiteral("Other"), 1.0);
    const SongStemReference six =
        savedSplit(QStringLiteral("six"), DemucsStemSeparationModel::htdemucs6s,
                   {QStringLiteral("bass"), QStringLiteral("guitar"), QStringLiteral("other")});
    const SongStemReference base = savedSplit(QStringLiteral("base"), DemucsStemSeparationModel::htdemucs,
                                              {QStringLiteral("bass"), QStringLiteral("vocals")});
    library->setActiveStemReference(id, six);
    library->setActiveStemReference(id, base);
    ASSERT_TRUE(QFile::remove(QDir(AppPaths::stemsRootDirectory()).filePath("base/vocals.wav")));
    selectAndWait(id);
    ASSERT_EQ(mixer_->strips().size(), 3) << "the six-stem split plays";

    // Set as a musician does: a press and a release on the strip's slider.
    const auto setVolume = [&](const QString& name, double fraction) {
        StemVolumeSlider* slider = mixer_->strip(name)->slider();
        const QPoint at(static_cast<int>(fraction * slider->width()), slider->height() / 2);
        QTest::mousePress(slider, Qt::LeftButton, {}, at);
        QTest::mouseRelease(slider, Qt::LeftButton, {}, at);
        return engineVolume(*engine, name);
    };
    const float bass = setVolume(QStringLiteral("bass"), 0.4);
    const float guitar = setVolume(QStringLiteral("guitar"), 0.7);
    ASSERT_GT(std::abs(bass - 0.8f), 0.05f);
    ASSERT_GT(std::abs(guitar - 0.8f), 0.05f);

    const auto check = [&](const Song& stored, const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(stored.stemReference);
        EXPECT_TRUE(stored.stemReference->matchesIdentity(base)) << "the broken split stays active";
        const std::optional<SongStemReference> playing = splitOf(stored, DemucsStemSeparationModel::htdemucs6s);
        ASSERT_TRUE(playing);
        EXPECT_FLOAT_EQ(storedVolume(*playing, QStringLiteral("bass")), bass);
        EXPECT_FLOAT_EQ(storedVolume(*playing, QStringLiteral("guitar")), guitar);
        EXPECT_FLOAT_EQ(storedVolume(*playing, QStringLiteral("other")), 0.8f);
        const std::optional<SongStemReference> broken = splitOf(stored, DemucsStemSeparationModel::htdemucs);
        ASSERT_TRUE(broken);
        EXPECT_FLOAT_EQ(storedVolume(*broken, QStringLiteral("bass")), 0.8f) << "nothing went to the broken split";
    };
    check(*song(id), "as set");

    selectAndWait(other);
    selectAndWait(id);
    ASSERT_EQ(mixer_->strips().size(), 3);
    EXPECT_FLOAT_EQ(engineVolume(*engine, QStringLiteral("bass")), bass);
    EXPECT_FLOAT_EQ(engineVolume(*engine, QStringLiteral("guitar")), guitar);
    check(*song(id), "after another song and back");

    const Library restarted;  // reads library.json as the next start does
    const Song* reread = nullptr;
    for (const Song& candidate : restarted.songs()) {
        if (candidate.id == id) reread = &candidate;
    }
    ASSERT_TRUE(reread);
    check(*reread, "read back from library.json");
}

// --- A split from the click on ------------------------------------------------------------------

// After a failed split (here a full disk), the next click shows the new run at once: the red
// message goes, the model buttons go, and "Listening…" shows before the event loop turns again.
TEST_F(StemWindowTest, TheClickShowsTheNewRunAtOnce) {
    const QUuid id = addSong(QStringLiteral("Song"), 1.0);
    selectAndWait(id);
    engine->setStemSeparationError(QStringLiteral("Audio I/O error: No space left on device"));
    mixer_->refreshNow();
    ASSERT_TRUE(mixer_->statusLine()->messageLabel()->isRed());

    click(baseButton());
    mixer_->refreshNow();
    EXPECT_EQ(mixer_->state().statusLine.message, QStringLiteral("Listening") + ellipsis);
    EXPECT_FALSE(mixer_->state().statusLine.isError);
    EXPECT_FALSE(baseButton()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mixer_->actions().isSplitInFlight(); }, 60000));
    mixer_->refreshNow();
    EXPECT_EQ(mixer_->strips().size(), 4);
}

// --- The model change card ----------------------------------------------------------------------

// The card's switch to the other saved split reads it in the background, as selecting the song
// does: at the click the stems that play go on, the column says the saved ones load and offers
// nothing else meanwhile; then the saved split plays and becomes the active one.
TEST_F(StemWindowTest, TheCardSwitchesToASavedSplitInTheBackground) {
    const QUuid id = addSong(QStringLiteral("Song"), 1.0);
    const SongStemReference base = savedSplit(QStringLiteral("base"), DemucsStemSeparationModel::htdemucs,
                                              {QStringLiteral("bass"), QStringLiteral("drums")});
    const SongStemReference six = savedSplit(QStringLiteral("six"), DemucsStemSeparationModel::htdemucs6s,
                                             {QStringLiteral("guitar"), QStringLiteral("piano")});
    library->setActiveStemReference(id, base);
    library->setActiveStemReference(id, six);
    selectAndWait(id);
    ASSERT_TRUE(mixer_->strip("piano"));
    engine->setLoopRegion(LoopRegion{0.0, 1.0});
    engine->play();
    ASSERT_TRUE(mixer_->changeCard()->isVisible());
    ASSERT_EQ(mixer_->changeCard()->badgeText(), QStringLiteral("Saved"));

    click(mixer_->changeCard()->mainButton());
    mixer_->refreshNow();
    EXPECT_TRUE(engine->isPlaying());
    EXPECT_TRUE(mixer_->strip("piano")) << "switched on the main thread, within the click";
    EXPECT_EQ(mixer_->state().statusLine.message, QStringLiteral("Loading saved stems") + ellipsis);
    EXPECT_FALSE(mixer_->changeCard()->mainButton()->isEnabled());

    ASSERT_TRUE(QTest::qWaitFor([&] { return mixer_->strip("drums") != nullptr; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mixer_->actions().isLoadingSavedStems(); }, 30000));
    mixer_->refreshNow();
    EXPECT_TRUE(engine->isPlaying());
    EXPECT_EQ(mixer_->strips().size(), 2);
    ASSERT_TRUE(song(id)->stemReference);
    EXPECT_TRUE(song(id)->stemReference->matchesIdentity(base));
    EXPECT_FALSE(mixer_->statusLine()->isVisible()) << mixer_->state().statusLine.message.value_or("").toStdString();
    engine->pause();
}

// A file of the saved split the card offers goes while the window is in the background: when the
// window is active again the card no longer says "Saved" but why the split is made again, and
// the click makes it again, keeping the volumes the musician had set for it.
TEST_F(StemWindowTest, TheCardChecksItsSavedSplitWhenTheWindowIsActiveAgain) {
    const QUuid id = addSong(QStringLiteral("Song"), 1.0);
    SongStemReference base =
        savedSplit(QStringLiteral("base"), DemucsStemSeparationModel::htdemucs,
                   {QStringLiteral("bass"), QStringLiteral("drums"), QStringLiteral("other"), QStringLiteral("vocals")});
    base.stems[0].volume = 0.3f;  // bass
    const SongStemReference six = savedSplit(QStringLiteral("six"), DemucsStemSeparationModel::htdemucs6s,
                                             {QStringLiteral("guitar"), QStringLiteral("piano")});
    library->setActiveStemReference(id, base);
    library->setActiveStemReference(id, six);
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    selectAndWait(id);
    ASSERT_EQ(mixer_->changeCard()->badgeText(), QStringLiteral("Saved"));

    QWidget elsewhere;
    elsewhere.resize(200, 100);
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    ASSERT_TRUE(QFile::remove(QDir(AppPaths::stemsRootDirectory()).filePath("base/vocals.wav")));
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return mixer_->changeCard()->badgeText() == QStringLiteral("Saved split lacks vocals.wav: splits again"); },
        5000))
        << mixer_->changeCard()->badgeText().value_or("none").toStdString();

    click(mixer_->changeCard()->mainButton());
    EXPECT_TRUE(mixer_->actions().isSplitInFlight());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mixer_->actions().isSplitInFlight(); }, 60000));
    mixer_->refreshNow();
    ASSERT_EQ(mixer_->strips().size(), 4);
    EXPECT_FLOAT_EQ(engineVolume(*engine, QStringLiteral("bass")), 0.3f);
    EXPECT_FLOAT_EQ(engineVolume(*engine, QStringLiteral("vocals")), 0.8f);
    ASSERT_TRUE(song(id)->stemReference);
    EXPECT_NE(song(id)->stemReference->stems.front().relativePath.section('/', 0, 0), QStringLiteral("base"));
    EXPECT_FLOAT_EQ(storedVolume(*song(id)->stemReference, QStringLiteral("bass")), 0.3f);
}

// --- The quit question follows the split --------------------------------------------------------

// Asked while a split runs and left open, the quit question goes when the split ends behind it:
// its stems are recorded, nothing is left to discard, and the quit goes ahead.
TEST_F(StemWindowTest, TheQuitQuestionGoesWhenTheSplitEndsBehindIt) {
    const QUuid id = addSong(QStringLiteral("Take"), 6.0);
    selectAndWait(id);
    click(baseButton());
    ASSERT_TRUE(stemJobs->isSplitting());

    DialogService::instance().setResponderForTesting({});  // the real question, left open
    QString asked;
    bool askedWhileSplitting = false;
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && asked.isEmpty()) {
            asked = box->text();
            askedWhileSplitting = stemJobs->isSplitting();
        }
    });
    // Never held forever by a question that stays: it is answered Cancel long after the split.
    bool answeredByTest = false;
    QTimer lastResort;
    lastResort.setSingleShot(true);
    QObject::connect(&lastResort, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            answeredByTest = true;
            if (auto* cancel = box->findChild<QAbstractButton*>(QStringLiteral("dialog-cancel"))) cancel->click();
        }
    });
    look.start();
    lastResort.start(60000);
    int quits = 0;
    EXPECT_FALSE(view->confirmQuit([&] { ++quits; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits > 0 || answeredByTest; }, 120000));
    look.stop();

    EXPECT_EQ(asked, QStringLiteral("A stem split is running. Quit and discard it?"));
    EXPECT_TRUE(askedWhileSplitting);
    EXPECT_FALSE(answeredByTest) << "the question outlived the split";
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(song(id)->stemReference) << "the split's stems are kept";
    answerFromTable();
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
