// The stem mixer column with real services: a real engine on the offline device, the song
// library, and real splits of generated songs through a small random network installed here.

#include "StemTestSupport.h"

#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "platform/audio/OfflineOutputDevice.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/ModelLookup.h"
#include "separation/stems/StemJobs.h"
#include "transcription/PatternStore.h"
#include "ui/common/DialogService.h"
#include "ui/common/SymbolButton.h"
#include "ui/stems/StemChannelStrip.h"
#include "ui/stems/StemMixerPanel.h"
#include "ui/stems/StemMixerStatusLine.h"
#include "ui/stems/StemModelChangeCard.h"
#include "ui/stems/StemModelChoiceButton.h"
#include "ui/stems/StemParts.h"
#include "ui/stems/StemTrackModeButton.h"
#include "ui/stems/StemVolumeSlider.h"

#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QTimer>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSet>

#include <gtest/gtest.h>

#include <functional>

namespace ostinel::ui {
namespace {

using testing::installRandomStemModel;
using testing::writeTestSong;

// The single horizontal-ellipsis character, not three dots. Statuses that are still in progress
// end with it, so tests build expected texts with it and check the end of the text for it.
const QChar ellipsis(0x2026);

// Runs the event loop until `done` holds or `ms` pass; returns whether it held.
bool waitUntil(const std::function<bool()>& done, int ms = 60000) {
    // The timeout is checked before each round of event processing, so a condition that already
    // holds returns true at once, even with ms at zero. Each round handles pending events for at
    // most 20 ms, so the split's queued signals and any timers still reach their slots while the
    // test waits.
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Names one subfolder per saved split under the stems root, leaving out "." and "..", so an empty
// root gives an empty list. Tests take this list before a split and compare it after, to prove a
// split added a folder or left none.
QStringList stemFolders() {
    return QDir(AppPaths::stemsRootDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// Receives the file manager requests instead of a desktop.
class FolderOpener : public QObject {
    Q_OBJECT
public:
    // Every URL handed to the handler, in order. Tests check its size to tell whether the panel
    // actually asked the desktop to open a folder.
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this through the slot name "open" given at registration, so the
    // slot's name and its single QUrl parameter must stay as they are.
    void open(const QUrl& url) { opened.append(url); }
};

// Each test gets a fresh data folder, two short generated songs in a temporary folder, and real
// engine, library, pattern store, jobs and panel objects. The members are declared in dependency
// order, so they are destroyed in reverse: the panel first, then the services it uses, then the
// songs folder.
class StemMixerPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears everything a previous test may have saved (stems, models, library). Only then is
        // the base model installed, so htdemucs is the only model the panel can offer as ready.
        QDir(AppPaths::appDirectory()).removeRecursively();
        installRandomStemModel(DemucsStemSeparationModel::htdemucs);
        songs_ = toFilesystemPath(songsDir_.path());
        writeTestSong(songs_ / "A.wav", 0.3, 220.0);
        writeTestSong(songs_ / "B.wav", 0.4, 330.0);
        // Playback goes to the offline device, so no sound hardware is needed. The engine also
        // gets the function that lists installed models. StemJobs and AppServices are built
        // afterwards because both are given the engine, and AppServices also the library and
        // pattern store.
        engine_ = std::make_unique<AudioEngine>(&StemJobs::installedModels, std::make_unique<OfflineOutputDevice>());
        library_ = std::make_unique<Library>();
        patterns_ = std::make_unique<PatternStore>();
        jobs_ = std::make_unique<StemJobs>(*engine_);
        services_ = std::make_unique<AppServices>(AppServices{*engine_, *library_, *patterns_, *jobs_});
        // The durations given to the library, 0.3 and 0.4 seconds, match the lengths just written
        // to the two files.
        songA_ = *library_->addSong(fromFilesystemPath(songs_ / "A.wav"), 0.3);
        songB_ = *library_->addSong(fromFilesystemPath(songs_ / "B.wav"), 0.4);
        panel_ = std::make_unique<StemMixerPanel>(*services_);
        // Sized to the panel's own column width, so later layout checks compare against the width
        // a window would give the column.
        panel_->resize(StemMixerPanel::columnWidth, 900);
        panel_->show();
    }

    void TearDown() override {
        // The panel is destroyed while the services it uses still exist. The dialog responder is
        // then cleared so that one test's scripted answer cannot answer a question in the next
        // test.
        panel_.reset();
        DialogService::instance().setResponderForTesting({});
    }

    // What the window does when a song is selected.
    void show(const QUuid& song, const char* file) {
        // Follows the same order as the window: the engine loads the audio, the panel learns the
        // song id, and saved stems are loaded only when the library has a stem reference for that
        // song. refreshNow then redraws at once, so the checks that follow see the new state.
        engine_->loadFile(songs_ / file);
        panel_->setSongId(song);
        const Song* entry = songOf(song);
        if (entry && entry->stemReference) jobs_->loadSavedStems(*entry->stemReference);
        panel_->refreshNow();
    }

    // Linear search of the library's songs by id; returns null when no song has that id. Tests
    // call it again after each change rather than keeping the pointer.
    const Song* songOf(const QUuid& id) const {
        for (const Song& song : library_->songs()) {
            if (song.id == id) return &song;
        }
        return nullptr;
    }

    // Waits up to the default 60 seconds for at least one splitFinished. Tests clear the spy
    // between splits, or count past the earlier emissions, so the count always refers to the split
    // they just started.
    bool splitEnded(QSignalSpy& finished) {
        return waitUntil([&] { return finished.count() > 0; });
    }

    // Clicks at the centre of the widget's own rectangle, so the press lands on that widget rather
    // than on a neighbour near its edge.
    void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

    // Folder for the generated songs; it is removed together with the fixture.
    QTemporaryDir songsDir_;
    std::filesystem::path songs_;
    std::unique_ptr<AudioEngine> engine_;
    std::unique_ptr<Library> library_;
    std::unique_ptr<PatternStore> patterns_;
    std::unique_ptr<StemJobs> jobs_;
    std::unique_ptr<AppServices> services_;
    std::unique_ptr<StemMixerPanel> panel_;
    QUuid songA_;
    QUuid songB_;
};

// Follows one split end to end: which buttons can be used before and after a song is loaded, what
// the column shows while the split runs, the strips and saved reference afterwards, the change
// card's popover, and the keyboard focus rules.
TEST_F(StemMixerPanelTest, ARealSplitFromTheClickToTheStrips) {
    StemModelChoiceButton* base = panel_->modelButton(DemucsStemSeparationModel::htdemucs);
    StemModelChoiceButton* six = panel_->modelButton(DemucsStemSeparationModel::htdemucs6s);
    // Without a loaded song the base button is disabled even though its model is installed, and
    // the stem folder button is hidden.
    EXPECT_FALSE(base->isEnabled()) << "nothing loaded yet";
    EXPECT_EQ(panel_->emptyCaptionLabel()->text(), "Load a song, then split it into stems to unlock the mixer.");
    EXPECT_FALSE(panel_->folderButton()->isVisible());

    show(songA_, "A.wav");
    EXPECT_TRUE(base->isEnabled());
    EXPECT_EQ(base->badgeText(), "Ready");
    EXPECT_EQ(base->badgeColor(), Theme::color(ThemeToken::Accent));
    EXPECT_FALSE(six->isEnabled()) << "no verified source in a test build";
    EXPECT_EQ(six->badgeText(), "Not available in this build");
    EXPECT_EQ(panel_->subtitleLabel()->text(), "Split a track to shape the parts");

    // The spy is attached before the click so that the finish signal cannot be missed, even if the
    // split ends quickly.
    QSignalSpy finished(&panel_->actions(), &StemActions::splitFinished);
    QStringList seenStatuses;
    bool sawProgressBar = false;
    bool buttonsHiddenWhileBusy = true;
    // While the split runs there is no model to choose: the caption says to wait for it.
    const QString waitForTheSplit = QStringLiteral("Wait for the split to finish: its stems unlock the mixer.");
    QStringList captionsWhileBusy;
    // Runs on each progress signal from the engine; using the panel as context ties the
    // connection's lifetime to the panel. After a refresh, it records what the column shows while
    // separation is running: any empty-state caption other than the waiting text, whether the
    // progress bar appeared, each visible message, and whether the base button stayed hidden.
    QObject::connect(engine_.get(), &AudioEngine::stemSeparationProgressChanged, panel_.get(), [&] {
        panel_->refreshNow();
        if (!engine_->isSeparatingStems()) return;
        if (panel_->emptyState()->isVisible() && panel_->emptyCaptionLabel()->text() != waitForTheSplit) {
            captionsWhileBusy << panel_->emptyCaptionLabel()->text();
        }
        StemMixerStatusLine* line = panel_->statusLine();
        if (line->progressBar()->isVisible()) sawProgressBar = true;
        if (line->messageLabel()->isVisible()) seenStatuses << line->messageLabel()->text();
        // Stays true only if the base button was hidden in every sample taken during the split.
        buttonsHiddenWhileBusy = buttonsHiddenWhileBusy && !base->isVisible();
    });
    EXPECT_EQ(panel_->emptyCaptionLabel()->text(), "Choose a model to split this track and unlock the mixer.");
    click(base);
    // The split counts as in flight as soon as the click returns, before any events are processed.
    // That is why the caption can already say to wait.
    EXPECT_TRUE(panel_->actions().isSplitInFlight());
    panel_->refreshNow();
    EXPECT_EQ(panel_->emptyCaptionLabel()->text(), waitForTheSplit) << "from the click on";
    ASSERT_TRUE(splitEnded(finished));
    panel_->refreshNow();

    EXPECT_TRUE(captionsWhileBusy.isEmpty()) << captionsWhileBusy.join(" | ").toStdString();
    EXPECT_TRUE(sawProgressBar);
    EXPECT_TRUE(buttonsHiddenWhileBusy);
    ASSERT_FALSE(seenStatuses.isEmpty());
    // The first status the line showed ends with the ellipsis, which marks it as a message about
    // work still running.
    EXPECT_TRUE(seenStatuses.front().endsWith(ellipsis)) << seenStatuses.front().toStdString();

    // The strips, in display order, and the song's recorded reference.
    QStringList strips;
    // Each strip's object name holds its stem name, so comparing the names checks both which four
    // stems exist and the order they are drawn in: bass, drums, vocals, other.
    for (StemChannelStrip* strip : panel_->strips()) strips << strip->objectName();
    EXPECT_EQ(strips, (QStringList{"stemChannelStrip_bass", "stemChannelStrip_drums", "stemChannelStrip_vocals",
                                   "stemChannelStrip_other"}));
    EXPECT_FALSE(panel_->emptyState()->isVisible());
    EXPECT_EQ(panel_->subtitleLabel()->text(), "Shape the separated tracks");
    EXPECT_TRUE(panel_->folderButton()->isVisible());
    // The folder button counts the song's stems, four for the base model.
    EXPECT_EQ(panel_->folderButton()->text(), "4 stems");
    ASSERT_TRUE(songOf(songA_)->stemReference);
    EXPECT_EQ(songOf(songA_)->stemReference->stems.size(), 4u);
    EXPECT_FALSE(panel_->statusLine()->isVisible()) << "idle after the stems loaded";

    // The model change card offers the six-stem model, which this build cannot fetch.
    StemModelChangeCard* card = panel_->changeCard();
    ASSERT_TRUE(card->isVisible());
    // Once the base split exists, the card proposes the six-stem split. Its main button stays
    // disabled because that model cannot be fetched in this build.
    EXPECT_EQ(card->state().action, StemMixerModelAction::splitWithSixStemModel);
    EXPECT_EQ(card->badgeText(), "Not available in this build");
    EXPECT_FALSE(card->mainButton()->isEnabled());
    EXPECT_EQ(card->infoButton()->toolTip(), "Need more stems?");
    click(card->infoButton());
    EXPECT_TRUE(card->isInfoPopoverPresented());
    ASSERT_TRUE(card->popover());
    EXPECT_TRUE(card->popover()->isVisible());
    // The popover stays inside the window that holds the column, which ends at its right.
    const QRect popoverOnScreen(card->popover()->mapToGlobal(QPoint()), card->popover()->size());
    EXPECT_TRUE(card->window()->geometry().contains(popoverOnScreen))
        << popoverOnScreen.x() << "+" << popoverOnScreen.width() << " in " << card->window()->geometry().x() << "+"
        << card->window()->width();
    // A screen reader finds it in the window's own tree, with its question and explanation.
    const std::function<bool(QAccessibleInterface*)> holdsPopover = [&](QAccessibleInterface* node) {
        if (!node) return false;
        if (node->object() == card->popover()) return node->text(QAccessible::Name) == "Need more stems?";
        for (int i = 0; i < node->childCount(); ++i) {
            if (holdsPopover(node->child(i))) return true;
        }
        return false;
    };
    EXPECT_TRUE(holdsPopover(QAccessible::queryAccessibleInterface(card->window())));
    // The info button's description and the popover's explanation come from the same function of
    // the card's action, so the two cannot drift apart.
    EXPECT_EQ(card->infoButton()->accessibleDescription(), StemModelChangeCard::explanation(card->state().action));
    card->setInfoPopoverPresented(false);
    EXPECT_FALSE(card->popover()->isVisible());
    // Escape closes it too, whatever has the focus in the window.
    click(card->infoButton());
    ASSERT_TRUE(card->popover()->isVisible());
    // Escape is sent to the window, not to the popover, to show that the popover closes wherever
    // the keyboard focus is.
    QTest::keyClick(card->window(), Qt::Key_Escape);
    EXPECT_FALSE(card->popover()->isVisible());
    EXPECT_FALSE(card->isInfoPopoverPresented());

    // Asking again loads the saved split: no new folder.
    const QStringList folders = stemFolders();
    // Asking to split again with a model already used for this song loads the saved result during
    // the call. No split is in flight right after it, and the engine already has four channels.
    panel_->splitStems(DemucsStemSeparationModel::htdemucs);
    EXPECT_FALSE(panel_->actions().isSplitInFlight());
    EXPECT_EQ(stemFolders(), folders);
    EXPECT_EQ(engine_->stemMixerChannels().size(), 4u);

    // Tab reaches every control of the column; a click takes the keys from the shortcuts nowhere.
    for (QWidget* widget : panel_->findChildren<QWidget*>()) {
        // No widget in the column may take focus from a mouse click, so clicking it leaves
        // keyboard focus, and the shortcuts that depend on it, where they were. Buttons and volume
        // sliders must take focus from Tab only.
        EXPECT_FALSE(widget->focusPolicy() & Qt::ClickFocus) << widget->metaObject()->className() << " "
                                                             << widget->objectName().toStdString();
        const bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<StemVolumeSlider*>(widget);
        if (control) {
            EXPECT_EQ(widget->focusPolicy(), Qt::TabFocus) << widget->objectName().toStdString();
        }
    }
}

// A's split is started and B is loaded while it runs. The result must be recorded for the song the
// split began on, and B must be left unchanged.
TEST_F(StemMixerPanelTest, ASongChangeDuringTheSplitRecordsTheResultForItsOwnSong) {
    show(songA_, "A.wav");
    QSignalSpy finished(&panel_->actions(), &StemActions::splitFinished);
    click(panel_->modelButton(DemucsStemSeparationModel::htdemucs));
    show(songB_, "B.wav");

    // B's column tells of A's split and offers nothing meanwhile.
    const QString splittingA = QStringLiteral("Splitting \u201CA\u201D") + ellipsis;
    EXPECT_TRUE(panel_->statusLine()->messageLabel()->isVisible());
    EXPECT_EQ(panel_->statusLine()->messageLabel()->text(), splittingA);
    EXPECT_TRUE(panel_->modelButton(DemucsStemSeparationModel::htdemucs)->isVisible());
    EXPECT_FALSE(panel_->modelButton(DemucsStemSeparationModel::htdemucs)->isEnabled());
    // While another song's split runs, the base button stays visible but disabled, drawn at 0.48
    // opacity.
    EXPECT_NEAR(stemWidgetOpacity(panel_->modelButton(DemucsStemSeparationModel::htdemucs)), 0.48, 1e-9);
    bool percentSeen = false;
    // Checks only while separation runs and the percent label is visible. In that state the
    // message must keep naming A, not the song now loaded.
    QObject::connect(engine_.get(), &AudioEngine::stemSeparationProgressChanged, panel_.get(), [&] {
        panel_->refreshNow();
        const auto* line = panel_->statusLine();
        if (engine_->isSeparatingStems() && line->percentLabel()->isVisible()) {
            percentSeen = true;
            EXPECT_EQ(line->messageLabel()->text(), splittingA);
        }
    });
    ASSERT_TRUE(splitEnded(finished));
    panel_->refreshNow();
    EXPECT_TRUE(percentSeen);

    // Recorded for A, not for B; B shows no stems and no folder of A's.
    ASSERT_TRUE(songOf(songA_)->stemReference);
    EXPECT_FALSE(songOf(songB_)->stemReference);
    // B is loaded, so none of A's new stems reach the engine's mixer.
    EXPECT_TRUE(engine_->stemMixerChannels().empty());
    EXPECT_TRUE(panel_->emptyState()->isVisible());
    EXPECT_FALSE(panel_->folderButton()->isVisible());
    EXPECT_FALSE(panel_->state().stemFolder);
    EXPECT_TRUE(panel_->modelButton(DemucsStemSeparationModel::htdemucs)->isEnabled());
    ASSERT_TRUE(panel_->statusLine()->messageLabel()->isVisible());
    EXPECT_EQ(panel_->statusLine()->messageLabel()->text(),
              QStringLiteral("The loaded track changed before stem separation finished. The stems were saved "
                             "with \u201CA\u201D."));
    // The notice that the track changed is shown as information, not as an error.
    EXPECT_FALSE(panel_->statusLine()->messageLabel()->isRed());

    // Opening A again plays its new stems.
    show(songA_, "A.wav");
    EXPECT_EQ(panel_->strips().size(), 4);
    EXPECT_EQ(panel_->folderButton()->text(), "4 stems");
    // After A is reopened, the notice about the changed track is gone, so the status line is
    // hidden.
    EXPECT_FALSE(panel_->statusLine()->isVisible()) << panel_->statusLine()->messageLabel()->text().toStdString()
        << " cancel " << panel_->statusLine()->cancelButton()->isVisible();
}

TEST_F(StemMixerPanelTest, CancelDuringASplitLeavesNothingAndTheNextSplitWorks) {
    // A 20-second song gives a split long enough to still be running when Cancel is pressed; the
    // fixture's short songs might finish first.
    writeTestSong(songs_ / "long.wav", 20.0, 260.0);
    const QUuid longSong = *library_->addSong(fromFilesystemPath(songs_ / "long.wav"), 20.0);
    show(longSong, "long.wav");
    const QStringList folders = stemFolders();

    QSignalSpy finished(&panel_->actions(), &StemActions::splitFinished);
    click(panel_->modelButton(DemucsStemSeparationModel::htdemucs));
    // Waits for progress above zero, so the cancel reaches a split that has really started and the
    // status line already shows its Cancel button.
    ASSERT_TRUE(waitUntil([&] { return engine_->stemSeparationProgress().value_or(0.0) > 0.0; }));
    panel_->refreshNow();
    SymbolButton* cancel = panel_->statusLine()->cancelButton();
    ASSERT_TRUE(cancel->isVisible());
    click(cancel);
    // A cancelled split still emits splitFinished; the wait is bounded at 10 seconds instead of
    // the default.
    ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, 10000));
    panel_->refreshNow();

    // Cancelling removes any partial output, so the folder list equals the one taken before the
    // split.
    EXPECT_EQ(stemFolders(), folders) << "no partial stem folder";
    EXPECT_FALSE(songOf(longSong)->stemReference);
    EXPECT_TRUE(engine_->stemMixerChannels().empty());
    EXPECT_FALSE(engine_->isSeparatingStems());
    EXPECT_EQ(panel_->statusLine()->messageLabel()->text(), "Stem split cancelled.");
    EXPECT_TRUE(panel_->modelButton(DemucsStemSeparationModel::htdemucs)->isEnabled());

    // The next split runs to its end.
    show(songA_, "A.wav");
    click(panel_->modelButton(DemucsStemSeparationModel::htdemucs));
    // The spy was not cleared, so the cancelled split's emission is the first; a count above one
    // means the new split finished.
    ASSERT_TRUE(waitUntil([&] { return finished.count() > 1; }));
    EXPECT_EQ(engine_->stemMixerChannels().size(), 4u);
    EXPECT_TRUE(songOf(songA_)->stemReference);
}

TEST_F(StemMixerPanelTest, AModelPlacedWhileRunningIsOfferedWhenTheMixerIsShownAgain) {
    StemModelChoiceButton* six = panel_->modelButton(DemucsStemSeparationModel::htdemucs6s);
    show(songA_, "A.wav");
    // Where the six-stem files would have to be placed. While the model is unavailable, the row's
    // detail and tooltip name this folder and the two file names.
    const QString folder = modelInstallDirectory(DemucsStemSeparationModel::htdemucs6s);
    EXPECT_EQ(six->badgeText(), "Not available in this build");
    EXPECT_EQ(six->state().detail, stemModelPlacementText(DemucsStemSeparationModel::htdemucs6s, folder));
    EXPECT_TRUE(six->toolTip().contains("htdemucs_6s_config.json and htdemucs_6s.safetensors")) << six->toolTip().toStdString();

    // Placed by hand, without the marker a download leaves. From the moment the mixer is shown
    // again until the loader has judged the files, the row says they are being checked: they are
    // neither missing nor refused.
    const QString checking = QStringLiteral("Checking") + ellipsis;
    const QString sixDetail = QStringLiteral("Adds piano and guitar. Experimental separation quality.");
    // Installs the six-stem files and then deletes their .verified marker, so they look like files
    // the user placed by hand.
    testing::installRandomStemModel(DemucsStemSeparationModel::htdemucs6s);
    QFile::remove(folder + "/.verified");
    // Hiding and showing the panel makes it look at the installed models again. The refresh that
    // follows shows the interim "Checking…" row before the loader has judged the files.
    panel_->hide();
    panel_->show();
    panel_->refreshNow();
    EXPECT_EQ(six->badgeText(), checking);
    EXPECT_EQ(six->state().detail, sixDetail);
    EXPECT_FALSE(six->isEnabled());
    // The test reads the second entry of modelChoices as the six-stem model. It waits up to 20
    // seconds for the loader to accept the files.
    ASSERT_TRUE(waitUntil([&] { return panel_->state().modelChoices[1].isAvailable; }, 20000));
    panel_->refreshNow();
    EXPECT_EQ(six->badgeText(), "Ready");
    EXPECT_TRUE(six->isEnabled());

    // Broken meanwhile: the next look names it and withdraws it.
    QFile config(folder + "/htdemucs_6s_config.json");
    // Overwrites the config with an unknown model class. The loader's own error text, naming that
    // class, is expected to appear in the row's detail after the next look.
    ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write("{\"model_class\": \"Transformer9000\"}");
    config.close();
    panel_->hide();
    panel_->show();
    ASSERT_TRUE(waitUntil([&] { return !panel_->state().modelChoices[1].isAvailable; }, 20000));
    panel_->refreshNow();
    EXPECT_EQ(six->badgeText(), "Cannot be used");
    EXPECT_FALSE(six->isEnabled());
    EXPECT_TRUE(six->state().detail.startsWith("The 6-stem model in " + folder + " cannot be used: "))
        << six->state().detail.toStdString();
    EXPECT_TRUE(six->state().detail.contains("Unknown model class 'Transformer9000'"));
}

// In each case the request fails before the engine records anything, so the message exists only in
// the panel's status line.
TEST_F(StemMixerPanelTest, FailuresThatSetNoEngineFieldShowInTheStatusLine) {
    show(songA_, "A.wav");
    QSignalSpy finished(&panel_->actions(), &StemActions::splitFinished);

    // A second request while one runs.
    panel_->splitStems(DemucsStemSeparationModel::htdemucs);
    // The first call starts a split. The second, made while that split runs, is refused with a red
    // message, and the first split still runs to its end.
    panel_->splitStems(DemucsStemSeparationModel::htdemucs);
    panel_->refreshNow();
    EXPECT_EQ(panel_->statusLine()->messageLabel()->text(), "A stem split is already running.");
    EXPECT_TRUE(panel_->statusLine()->messageLabel()->isRed());
    ASSERT_TRUE(splitEnded(finished));

    // A model that this build has no verified source for.
    show(songB_, "B.wav");
    // Cleared so that the count reflects only the six-stem request, which is refused but still
    // emits splitFinished.
    finished.clear();
    panel_->splitStems(DemucsStemSeparationModel::htdemucs6s);
    ASSERT_TRUE(splitEnded(finished));
    panel_->refreshNow();
    // Neither the download error nor the separation error is set; the refusal is shown only by the
    // panel.
    EXPECT_EQ(engine_->stemModelDownloadError(), std::nullopt);
    EXPECT_EQ(engine_->stemSeparationError(), std::nullopt);
    EXPECT_EQ(panel_->statusLine()->messageLabel()->text(),
              "No verified download source is configured for the 6-stem model.");
    EXPECT_TRUE(panel_->statusLine()->messageLabel()->isRed());

    // A model without a catalog entry.
    StemJobs noCatalog(*engine_, ModelDownloadSource{QUrl("https://models.example/veskit"), {}, {}, 1000});
    AppServices services{*engine_, *library_, *patterns_, noCatalog};
    // A separate panel built on these services and never shown; the fixture's panel is left as it
    // was.
    StemMixerPanel panel(services);
    panel.setSongId(songB_);
    QSignalSpy ended(&panel.actions(), &StemActions::splitFinished);
    panel.splitStems(DemucsStemSeparationModel::htdemucs6s);
    ASSERT_TRUE(splitEnded(ended));
    panel.refreshNow();
    EXPECT_EQ(panel.statusLine()->messageLabel()->text(), "No remote catalog entry for htdemucs_6s.");
    EXPECT_TRUE(panel.statusLine()->messageLabel()->isRed());

    // A new song drops the old song's notice.
    show(songA_, "A.wav");
    // Passes when the label is hidden or shows some other text, as long as the six-stem refusal
    // from B is no longer shown.
    EXPECT_FALSE(panel_->statusLine()->messageLabel()->isVisible() &&
                 panel_->statusLine()->messageLabel()->text().startsWith("No verified"));
}

// The Stems folder's file system as having `bytes` free; the machine's memory as it is.
SplitResources freeDiskOf(std::uint64_t bytes) {
    // Starts from the machine's real resources and replaces only the disk query. The lambda
    // ignores the path it is given and always reports the same byte count.
    SplitResources resources = SplitResources::system();
    resources.freeDiskBytes = [bytes](const std::filesystem::path&) { return std::optional<std::uint64_t>(bytes); };
    return resources;
}

TEST_F(StemMixerPanelTest, ASplitThatCannotFitIsRefusedInTheStatusLineAndNothingStarts) {
    show(songA_, "A.wav");
    // 100,000 bytes free is less than the split needs; the expected message rounds it to 0 MB,
    // against about 1 MB needed.
    jobs_->setSplitResources(freeDiskOf(100'000));
    QSignalSpy finished(&panel_->actions(), &StemActions::splitFinished);
    bool started = false;
    // Any change of the separating flag would mean a split started, which the refusal must
    // prevent.
    QObject::connect(engine_.get(), &AudioEngine::isSeparatingStemsChanged, panel_.get(), [&] { started = true; });

    click(panel_->modelButton(DemucsStemSeparationModel::htdemucs));
    ASSERT_TRUE(splitEnded(finished));
    panel_->refreshNow();

    StemMixerStatusLine* line = panel_->statusLine();
    EXPECT_TRUE(line->isVisible());
    // The expected path is built with folderForPeople from the stems root. The zero-width spaces
    // inserted for wrapping are removed before the texts are compared.
    EXPECT_EQ(line->messageLabel()->text().remove(QChar(0x200B)).toStdString(),  // without its path-wrapping marks
              ("Not enough disk space to split this song: it needs about 1 MB of disk space; 0 MB is free in the "
               "Stems folder (" + folderForPeople(AppPaths::stemsRootDirectory()) + ").")
                  .toStdString());
    EXPECT_TRUE(line->messageLabel()->isRed());
    EXPECT_FALSE(line->progressBar()->isVisible());
    EXPECT_FALSE(line->cancelButton()->isVisible());
    EXPECT_FALSE(started) << "no split ran";
    EXPECT_EQ(engine_->stemSeparationError(), std::nullopt);
    EXPECT_TRUE(stemFolders().isEmpty());
    EXPECT_TRUE(engine_->stemMixerChannels().empty());
    EXPECT_FALSE(songOf(songA_)->stemReference);
    // The buttons stay: with room made, the user asks again.
    EXPECT_TRUE(panel_->modelButton(DemucsStemSeparationModel::htdemucs)->isVisible());
    EXPECT_TRUE(panel_->modelButton(DemucsStemSeparationModel::htdemucs)->isEnabled());

    // A billion free bytes lift the refusal, and the same button, still enabled, now completes a
    // split.
    jobs_->setSplitResources(freeDiskOf(1'000'000'000));
    finished.clear();
    click(panel_->modelButton(DemucsStemSeparationModel::htdemucs));
    ASSERT_TRUE(splitEnded(finished));
    panel_->refreshNow();
    EXPECT_EQ(panel_->strips().size(), 4);
    EXPECT_FALSE(line->isVisible()) << line->messageLabel()->text().toStdString();
}

// A message naming a split folder of a long title (120 Cyrillic letters, no space, no "/" inside)
// wraps inside the mixer column rather than widening it.
TEST(StemStatusLine, ALongMessageWrapsInsideItsColumn) {
    // The status line is tested alone, with no panel around it.
    StemMixerStatusLine line;
    StemStatusLineState state;
    // A folder name of 120 letters with no space or slash gives the label no natural place to
    // break. Unless break marks are inserted, its minimum width would be the width of the whole
    // path.
    state.message = QStringLiteral("The folder \"/home/me/.local/share/Ostinel/Stems/") + QString(120, QChar(0x0416)) +
                    QStringLiteral("-1797343327-ee38d873\" could not be created: File name too long");
    state.isError = true;
    line.setState(state);
    // heightForWidth gives the height the wrapped text needs at 260 pixels, so the line is shown
    // at its full height.
    line.resize(260, line.heightForWidth(260));
    line.show();
    EXPECT_LE(line.messageLabel()->minimumSizeHint().width(), 200);
    EXPECT_LE(line.minimumSizeHint().width(), 260);
    // After the zero-width spaces are removed, the text equals the state's message, so the label
    // added nothing else.
    EXPECT_EQ(line.messageLabel()->text().remove(QChar(0x200B)), *state.message) << "only break marks were added";
}

TEST_F(StemMixerPanelTest, VolumeMuteAndSoloReachTheEngineAndVolumeIsStoredOncePerGesture) {
    show(songA_, "A.wav");
    QSignalSpy finished(&panel_->actions(), &StemActions::splitFinished);
    panel_->splitStems(DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(splitEnded(finished));
    panel_->refreshNow();

    // The tests read engine channel index 1 as drums, 3 as vocals and 0 as bass; this engine order
    // differs from the order the strips are drawn in.
    StemChannelStrip* drums = panel_->strip("drums");
    ASSERT_TRUE(drums);
    StemVolumeSlider* slider = drums->slider();
    const int w = slider->width();
    const int y = slider->height() / 2;
    QSignalSpy saves(library_.get(), &Library::songsChanged);
    // The press alone already sets the engine's volume, computed with valueAt and a third argument
    // of false. The moves below are computed with true.
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(w / 2, y));
    const float atPress = engine_->stemMixerChannels()[1].volume;
    EXPECT_NEAR(atPress, StemVolumeSlider::valueAt(w / 2, w, false), 1e-6);
    for (int x : {w / 3, w / 4, w / 5}) {
        // Sent as move events with the left button listed as held, the way a drag delivers them,
        // so the slider treats each one as part of the gesture.
        QMouseEvent move(QEvent::MouseMove, QPointF(x, y), slider->mapToGlobal(QPointF(x, y)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(slider, &move);
        EXPECT_NEAR(engine_->stemMixerChannels()[1].volume, StemVolumeSlider::valueAt(x, w, true), 1e-6)
            << "the engine follows every move";
    }
    // Library::songsChanged counts as a store. It must not fire during the drag, only once when
    // the button is released.
    EXPECT_EQ(saves.count(), 0) << "nothing stored while dragging";
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(w / 5, y));
    EXPECT_EQ(saves.count(), 1) << "stored once, on release";
    const float stored = songOf(songA_)->stemReference->stems[1].volume;
    EXPECT_EQ(songOf(songA_)->stemReference->stems[1].name, "drums");
    EXPECT_NEAR(stored, StemVolumeSlider::valueAt(w / 5, w, true), 1e-6);
    // After the release, the drum player's volume equals the stored value.
    EXPECT_NEAR(engine_->filePlayer().stemPlaybacks[1]->playerNode->volume(), stored, 1e-6);
    panel_->refreshNow();
    // The strip's percent text is derived from the stored volume with stemVolumePercent.
    EXPECT_EQ(drums->percentText(), QString::number(stemVolumePercent(stored)) + "%");

    // Mute dims the strip and silences its player; solo silences the others.
    click(drums->muteButton());
    panel_->refreshNow();
    EXPECT_TRUE(engine_->stemMixerChannels()[1].isMuted);
    EXPECT_TRUE(drums->muteButton()->isActive());
    EXPECT_EQ(drums->muteButton()->toolTip(), "Turn off mute drums");
    EXPECT_TRUE(drums->isDimmed());
    // A muted channel's player is set to zero volume whatever the slider shows.
    EXPECT_EQ(engine_->filePlayer().stemPlaybacks[1]->playerNode->volume(), 0.0f);
    StemChannelStrip* vocals = panel_->strip("vocals");
    click(vocals->soloButton());
    panel_->refreshNow();
    EXPECT_TRUE(engine_->stemMixerChannels()[3].isSoloed);
    EXPECT_TRUE(panel_->strip("bass")->isDimmed());
    EXPECT_FALSE(vocals->isDimmed());
    // Strips silenced by another strip's solo are dimmed and drawn at 0.66 opacity, while the
    // soloed vocals keep full volume.
    EXPECT_NEAR(stemWidgetOpacity(panel_->strip("bass")), 0.66, 1e-9);
    EXPECT_EQ(engine_->filePlayer().stemPlaybacks[0]->playerNode->volume(), 0.0f);
    EXPECT_EQ(engine_->filePlayer().stemPlaybacks[3]->playerNode->volume(), 1.0f);

    // The stored volume comes back with the saved stems.
    show(songB_, "B.wav");
    // Leaving A and coming back reloads its saved stems from the library's reference, and the
    // stored drum volume comes back with them.
    show(songA_, "A.wav");
    ASSERT_TRUE(panel_->strip("drums"));
    EXPECT_NEAR(engine_->stemMixerChannels()[1].volume, stored, 1e-6);

    // A drag cut short by a song change is stored with the song it began on, not the new one.
    show(songB_, "B.wav");
    finished.clear();
    // Gives B its own split, so that returning to B later loads stems with default volumes.
    panel_->splitStems(DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(splitEnded(finished));
    show(songA_, "A.wav");
    slider = panel_->strip("drums")->slider();
    // Pressing 9 pixels inside the right end starts a drag on A. The song change that follows must
    // store that volume with A before B's stems take over.
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(slider->width() - 9, y));
    show(songB_, "B.wav");
    QCoreApplication::processEvents();
    EXPECT_NEAR(songOf(songA_)->stemReference->stems[1].volume,
                StemVolumeSlider::valueAt(slider->width() - 9, slider->width(), false), 1e-6);
    // B's drums keep the default volume of 1.0, so the cut-short drag did not touch B.
    EXPECT_EQ(songOf(songB_)->stemReference->stems[1].volume, 1.0f);
    EXPECT_FALSE(slider->isDragging());
}

TEST_F(StemMixerPanelTest, TabGoesDownTheColumnAsItIsDrawn) {
    show(songA_, "A.wav");
    QSignalSpy finished(&panel_->actions(), &StemActions::splitFinished);
    panel_->splitStems(DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(splitEnded(finished));
    panel_->refreshNow();
    ASSERT_EQ(panel_->strips().size(), 4);

    // The folder in the header, each strip's Solo, Mute and volume from the top, then the card
    // under the strips.
    QList<QWidget*> expected{panel_->folderButton()};
    for (StemChannelStrip* strip : panel_->strips()) expected << strip->soloButton() << strip->muteButton() << strip->slider();
    // A card button is expected in the Tab order only if it is visible within the panel and
    // enabled, since a disabled button takes no focus.
    for (QWidget* button : {static_cast<QWidget*>(panel_->changeCard()->mainButton()),
                            static_cast<QWidget*>(panel_->changeCard()->infoButton())}) {
        if (button->isVisibleTo(panel_.get()) && button->isEnabled()) expected << button;
    }

    // Key presses only move focus in the active window, so the test waits until the panel is
    // active.
    QApplication::setActiveWindow(panel_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel_.get()));
    panel_->folderButton()->setFocus(Qt::TabFocusReason);
    QList<QWidget*> order{QApplication::focusWidget()};
    // Presses Tab until as many widgets have been visited as expected. It stops early if focus is
    // lost or comes back to a widget already visited, so a missing widget shows up as a shorter
    // list, not an endless loop.
    while (order.size() < expected.size()) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        if (!focus || order.contains(focus)) break;
        order << focus;
    }
    // Compared through object names, so a failure prints readable widget names instead of
    // pointers.
    const auto names = [](const QList<QWidget*>& widgets) {
        QStringList out;
        for (QWidget* w : widgets) out << w->objectName();
        return out.join(QLatin1Char(' ')).toStdString();
    };
    EXPECT_EQ(names(order), names(expected));
}

TEST_F(StemMixerPanelTest, TheStemFolderOpensInTheFileManager) {
    FolderOpener opener;
    // file: URLs go to the FolderOpener instead of the desktop; the handler is removed at the end
    // of the test.
    QDesktopServices::setUrlHandler("file", &opener, "open");
    show(songA_, "A.wav");
    // Before any split the song has no stem folder: nothing is opened and the status line says so.
    panel_->openStemFolder();
    panel_->refreshNow();
    EXPECT_TRUE(opener.opened.isEmpty());
    EXPECT_EQ(panel_->statusLine()->messageLabel()->text(), "No stem output folder is available yet.");

    QSignalSpy finished(&panel_->actions(), &StemActions::splitFinished);
    panel_->splitStems(DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(splitEnded(finished));
    panel_->refreshNow();
    click(panel_->folderButton());
    ASSERT_EQ(opener.opened.size(), 1);
    const QString folder = opener.opened.front().toLocalFile();
    // The opened folder holds drums.wav, and its parent is the stems root.
    EXPECT_TRUE(QFileInfo(folder + "/drums.wav").exists()) << folder.toStdString();
    EXPECT_EQ(QFileInfo(folder).absolutePath(), QFileInfo(AppPaths::stemsRootDirectory()).absoluteFilePath());

    // A folder that cannot be shown is named, so the musician can still find the stems: its full
    // path, with the home folder written as "~".
    QDir(folder).removeRecursively();
    const QByteArray home = qgetenv("HOME");
    const QString dataHome = QDir::cleanPath(AppPaths::dataHome());
    const QString name = QFileInfo(folder).fileName();
    // In the first case HOME does not lead to the folder, so the full cleaned path is shown. In
    // the second case HOME is the data home, so the path is shortened with "~".
    const struct {
        const char* home;
        QString shown;
    } cases[] = {
        {"/nonexistent-home", QDir::cleanPath(folder)},
        {nullptr, "~/Ostinel/Stems/" + name},  // the data folder is the home folder here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        // HOME is replaced for each case and set back to its first value after the loop.
        qputenv("HOME", c.home ? QByteArray(c.home) : dataHome.toLocal8Bit());
        click(panel_->folderButton());
        // The count stays at one: the panel did not pass the missing folder to the handler.
        EXPECT_EQ(opener.opened.size(), 1);
        panel_->refreshNow();
        StemLabel* message = panel_->statusLine()->messageLabel();
        EXPECT_EQ(panel_->state().statusLine.message, "Could not open stem folder in the file manager: " + c.shown);
        EXPECT_EQ(message->text().remove(QChar(0x200B)), *panel_->state().statusLine.message);
        EXPECT_TRUE(message->isRed());
        // The path wraps inside the column rather than running out of it.
        EXPECT_LE(message->mapTo(panel_.get(), QPoint(message->width(), 0)).x(), panel_->width());
        EXPECT_LE(message->minimumSizeHint().width(), message->width());
        // Pictures are saved only when OSTINEL_STEMS_SHOTS names a folder.
        if (const QString shots = qEnvironmentVariable("OSTINEL_STEMS_SHOTS"); !shots.isEmpty()) {
            QDir().mkpath(shots);
            panel_->grab().save(shots + "/folder-not-opened" + (c.home ? "" : "-home") + ".png");
        }
    }
    qputenv("HOME", home);
    QDesktopServices::unsetUrlHandler("file");
}

TEST_F(StemMixerPanelTest, ClosingTheWindowDuringASplitAsksAndCancels) {
    // With no split running, confirmQuitDuringSplit returns true without asking anything.
    EXPECT_TRUE(confirmQuitDuringSplit(panel_.get(), *jobs_, [] {})) << "nothing runs: quit at once";

    writeTestSong(songs_ / "long.wav", 20.0, 260.0);
    const QUuid longSong = *library_->addSong(fromFilesystemPath(songs_ / "long.wav"), 20.0);
    show(longSong, "long.wav");
    const QStringList folders = stemFolders();
    QWidget window;
    // The column is a child of the window and is deleted with it. Closing the window is what
    // brings up the column's question.
    auto* column = new StemMixerPanel(*services_, &window);
    column->setSongId(longSong);
    window.show();
    QStringList asked;
    bool answer = false;
    // Replaces the real dialog: each question's title is recorded, and the answer is the current
    // value of answer, which starts as false.
    DialogService::instance().setResponderForTesting([&](const QString& title) {
        asked << title;
        return QVariant(answer);
    });
    QSignalSpy finished(&column->actions(), &StemActions::splitFinished);
    column->splitStems(DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(jobs_->isSplitting());

    window.close();
    // The question arrives through the event loop, not during close(), so the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return !asked.isEmpty(); }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, QStringList{"A stem split is running. Quit and discard it?"});
    EXPECT_TRUE(window.isVisible()) << "kept open when the user said no";
    EXPECT_TRUE(jobs_->isSplitting());

    answer = true;
    // This time the answer is yes: the window hides, the split is cancelled and emits
    // splitFinished, and it leaves no folder and no reference.
    window.close();
    ASSERT_TRUE(waitUntil([&] { return !window.isVisible(); }, 5000));
    EXPECT_EQ(asked.size(), 2) << "asked once per close";
    ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, 10000));
    EXPECT_FALSE(jobs_->isSplitting());
    EXPECT_EQ(stemFolders(), folders) << "the discarded split left no folder";
    EXPECT_FALSE(songOf(longSong)->stemReference);
}

// The mixer's own quit question, left open while the split ends behind it: it goes, and the
// close it held up goes ahead, since nothing is left to discard.
TEST_F(StemMixerPanelTest, TheQuitQuestionGoesWhenTheSplitEndsBehindIt) {
    // A 4-second song gives a split that is still running when the question opens, but short
    // enough to end while the question is still open.
    writeTestSong(songs_ / "take.wav", 4.0, 260.0);
    const QUuid take = *library_->addSong(fromFilesystemPath(songs_ / "take.wav"), 4.0);
    show(take, "take.wav");
    QSignalSpy finished(&panel_->actions(), &StemActions::splitFinished);
    panel_->splitStems(DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(jobs_->isSplitting());

    // An empty responder puts back the real message box, which stays open until answered or
    // removed.
    DialogService::instance().setResponderForTesting({});  // the real question, left open
    QString asked;
    QTimer look;
    // Polls every 5 ms for the modal message box and records its text the first time it appears.
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && asked.isEmpty()) {
            asked = box->text();
        }
    });
    // Never held forever by a question that stays: answered Cancel long after the split.
    bool answeredByTest = false;
    QTimer lastResort;
    lastResort.setSingleShot(true);
    // The safety timer fires once, after 60 seconds. If the box is still open, it clicks the
    // button named dialog-cancel and sets answeredByTest, so the test fails instead of hanging.
    QObject::connect(&lastResort, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            answeredByTest = true;
            if (auto* cancel = box->findChild<QAbstractButton*>(QStringLiteral("dialog-cancel"))) cancel->click();
        }
    });
    look.start();
    lastResort.start(60000);
    int quits = 0;
    // Returns false at once because a split is running. The quit callback runs later, once the
    // split has ended and the question has gone.
    EXPECT_FALSE(confirmQuitDuringSplit(panel_.get(), *jobs_, [&] { ++quits; }));
    // The 120-second bound is longer than the safety timer's 60 seconds, so one of the two always
    // ends the wait.
    ASSERT_TRUE(waitUntil([&] { return quits > 0 || answeredByTest; }, 120000));
    look.stop();
    EXPECT_EQ(asked, QStringLiteral("A stem split is running. Quit and discard it?"));
    EXPECT_FALSE(answeredByTest) << "the question outlived the split";
    // The deferred quit runs exactly once.
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(songOf(take)->stemReference) << "the split's stems are kept";
    EXPECT_TRUE(confirmQuitDuringSplit(panel_.get(), *jobs_, [] {})) << "nothing runs now: no question";
}

// Each state draws a full column in both appearances (OSTINEL_STEMS_SHOTS=<folder> keeps the
// pictures for a person to look at).
// Whatever the status line above it says, the model change card stays where it is: a second
// click lands where the first did, never on a card that slid into the place of "Cancel".
TEST_F(StemMixerPanelTest, TheModelChangeCardStaysPutWhateverTheStatusLineSays) {
    show(songA_, "A.wav");
    QSignalSpy finished(&panel_->actions(), &StemActions::splitFinished);
    panel_->splitStems(DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(splitEnded(finished));
    StemModelChangeCard* card = panel_->changeCard();
    // Several rounds of event processing and posted layout requests, so nested layouts settle
    // before any position is read.
    const auto settle = [&] {
        panel_->refreshNow();
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        }
    };
    // The card's main button as a rectangle in panel coordinates, compared against its position
    // when idle.
    const auto cardRect = [&] {
        return QRect(card->mainButton()->mapTo(panel_.get(), QPoint()), card->mainButton()->size());
    };
    settle();
    ASSERT_TRUE(card->isVisible());
    const QRect idle = cardRect();

    struct State {
        const char* name;
        bool separating;
        std::optional<QString> status, error;
        std::optional<double> progress;
    };
    // Four engine states set directly through the engine's setters, with no real split running.
    const State states[] = {
        {"a split runs, with its bar and Cancel", true, QStringLiteral("Drumming") + ellipsis, std::nullopt, 0.42},
        {"a status of one line", false, QStringLiteral("Stem split cancelled."), std::nullopt, std::nullopt},
        {"an error of three lines", false, std::nullopt,
         QStringLiteral("Audio I/O error: the disk that holds the stems is full, so the split of this song could "
                        "not be written there. Make room on it and split again."),
         std::nullopt},
        {"idle again", false, std::nullopt, std::nullopt, std::nullopt},
    };
    QPoint cancelSpot;
    for (const State& state : states) {
        engine_->setIsSeparatingStems(state.separating);
        engine_->setStemSeparationStatus(state.status);
        engine_->setStemSeparationError(state.error);
        engine_->setStemSeparationProgress(state.progress);
        settle();
        EXPECT_EQ(cardRect(), idle) << state.name;
        if (const QString shots = qEnvironmentVariable("OSTINEL_STEMS_SHOTS"); !shots.isEmpty()) {
            QDir().mkpath(shots);
            // The pointer difference gives the state's index, 0 to 3, for the picture's file name.
            panel_->grab().save(shots + "/card-" + QString::number(&state - states) + ".png");
        }
        StemMixerStatusLine* line = panel_->statusLine();
        // The Cancel position is taken in the separating state. Each later state checks that the
        // card has not moved under that spot.
        if (state.separating) {
            ASSERT_TRUE(line->cancelButton()->isVisible());
            cancelSpot = line->cancelButton()->mapTo(panel_.get(), line->cancelButton()->rect().center());
        } else if (!cancelSpot.isNull()) {
            // Where "Cancel" was clicked, a second click finds no card.
            EXPECT_FALSE(cardRect().contains(cancelSpot)) << state.name;
        }
        if (state.error) {
            // Shown whole, on three lines.
            StemLabel* message = line->messageLabel();
            // The message is at least as tall as its wrapped text needs at its width, and at least
            // three lines tall.
            EXPECT_GE(message->height(), message->heightForWidth(message->width()));
            EXPECT_GE(message->height(), 3 * message->fontMetrics().lineSpacing());
        }
    }
}

TEST_F(StemMixerPanelTest, EveryStateDrawsAFullColumn) {
    const QString shots = qEnvironmentVariable("OSTINEL_STEMS_SHOTS");
    const auto grab = [&](const char* name) {
        panel_->refreshNow();
        QCoreApplication::processEvents();
        // Every state is drawn in the light and the dark appearance, and the override is reset
        // after each grab.
        for (const Appearance appearance : {Appearance::Light, Appearance::Dark}) {
            Theme::instance()->setAppearanceOverride(appearance);
            const QImage image = panel_->grab().toImage();
            QSet<QRgb> colours;
            // Samples every second pixel in both directions. More than 40 distinct colours rules
            // out a blank or nearly single-colour picture.
            for (int y = 0; y < image.height(); y += 2) {
                for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
            }
            EXPECT_GT(colours.size(), 40) << name;
            if (!shots.isEmpty()) {
                QDir().mkpath(shots);
                image.save(shots + "/" + name + (appearance == Appearance::Dark ? "-dark" : "") + ".png");
            }
        }
        Theme::instance()->setAppearanceOverride(std::nullopt);
    };
    grab("nothing-loaded");
    show(songA_, "A.wav");
    grab("no-stems");
    // Marks song A as loading saved stems for one picture, then clears the mark.
    panel_->actions().setLoadingSavedStems(songA_);
    grab("loading-saved-stems");
    panel_->actions().setLoadingSavedStems(std::nullopt);
    engine_->setIsSeparatingStems(true);
    engine_->setStemSeparationStatus(QStringLiteral("Drumming") + ellipsis);
    engine_->setStemSeparationProgress(0.42);
    grab("splitting");
    engine_->setIsSeparatingStems(false);
    engine_->setStemSeparationStatus(std::nullopt);
    engine_->setStemSeparationError(QStringLiteral("Audio I/O error: the disk is full"));
    grab("failed");
    engine_->setStemSeparationError(std::nullopt);
    QSignalSpy finished(&panel_->actions(), &StemActions::splitFinished);
    // A refused split for the "refused" picture, then enough room for the real split shown in
    // "stems".
    jobs_->setSplitResources(freeDiskOf(100'000));
    panel_->splitStems(DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(splitEnded(finished));
    grab("refused");
    jobs_->setSplitResources(freeDiskOf(1'000'000'000));
    finished.clear();
    panel_->splitStems(DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(splitEnded(finished));
    // Mixer settings are set directly on the engine, so the last picture shows a changed volume, a
    // mute and two solos.
    engine_->setStemVolume("bass", 0.35f);
    engine_->toggleStemMute("other");
    engine_->toggleStemSolo("drums");
    engine_->toggleStemSolo("vocals");
    grab("stems");
    click(panel_->changeCard()->infoButton());
    if (!shots.isEmpty()) panel_->changeCard()->popover()->grab().save(shots + "/info-popover.png");
    panel_->changeCard()->setInfoPopoverPresented(false);
}

// At a larger desktop font the heading ("Stem Mixer" and its subtitle beside "4 stems") wraps
// rather than widening the column past what its strips and cards need: a wider mixer pushed the
// player's pane sideways out of a netbook's window, a sideways scroll bar under both.
TEST_F(StemMixerPanelTest, TheHeadingWrapsBeforeItWidensTheColumn) {
    // The application font is changed for each size and set back after the loop.
    const QFont usual = QApplication::font();
    for (const qreal points : {9.0, 13.5, 18.0}) {
        SCOPED_TRACE(points);
        QFont font = usual;
        font.setPointSizeF(points);
        QApplication::setFont(font);
        // A new panel for each size, so it is built under the new application font.
        panel_ = std::make_unique<StemMixerPanel>(*services_);
        panel_->show();
        show(songA_, "A.wav");
        // Only the first size needs a real split; later sizes load A's saved stems through show().
        if (!songOf(songA_)->stemReference) {
            QSignalSpy finished(&panel_->actions(), &StemActions::splitFinished);
            panel_->splitStems(DemucsStemSeparationModel::htdemucs);
            ASSERT_TRUE(splitEnded(finished));
        }
        panel_->refreshNow();
        QCoreApplication::processEvents();
        ASSERT_NE(panel_->strip("drums"), nullptr);
        auto* content = panel_->findChild<QWidget*>(QStringLiteral("stemMixerContent"));
        ASSERT_NE(content, nullptr);
        // What the column's parts under the heading need, beside the column's margins and its bar.
        int rest = 0;
        QLayout* column = content->layout();
        // The widest minimum width among the column's layout items from the second onward; the
        // test treats the first item as the heading. The panel may be no wider than the larger of
        // its column width and that need plus margins and the scroll bar.
        for (int i = 1; i < column->count(); ++i) rest = std::max(rest, column->itemAt(i)->minimumSize().width());
        const int margins = column->contentsMargins().left() + column->contentsMargins().right();
        const int bar = panel_->findChild<QScrollArea*>()->verticalScrollBar()->sizeHint().width() + 1;
        EXPECT_LE(panel_->width(), std::max(StemMixerPanel::columnWidth, rest + margins + bar));
        // And the heading still shows whole in the column it has.
        for (const char* name : {"stemMixerTitle", "stemMixerSubtitle"}) {
            auto* label = panel_->findChild<QLabel*>(QString::fromLatin1(name));
            ASSERT_NE(label, nullptr);
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name << " is cut short";
            // It wraps only where it must: a text the row has room for stays on one line.
            const int room = panel_->width() - margins - bar - panel_->findChild<QWidget*>("stemFolderButton")->width() - 16;
            if (label->fontMetrics().horizontalAdvance(label->text()) < room) {
                EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing()) << name << " wraps with room to spare";
            }
        }
    }
    panel_.reset();
    QApplication::setFont(usual);
}

TEST(StemMixerToggle, KeepsItsStateInTheSettings) {
    QTemporaryDir settings;
    // Settings go to a temporary folder under test names, so the stored key never touches the
    // user's own settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QCoreApplication::setOrganizationName("OstinelTests");
    QCoreApplication::setApplicationName("ostinel_ui_stems_test");
    // The key is removed first, so the test starts from the default unchecked state.
    QSettings().remove("stemMixerVisible");
    QWidget host;
    SymbolButton* toggle = makeStemMixerToggle(&host);
    EXPECT_EQ(toggle->objectName(), "stemMixerToggleButton");
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(toggle->accessibleName(), "Show Stem Mixer");
    EXPECT_EQ(toggle->toolTip(), "Show the stem mixer");
    EXPECT_EQ(toggle->focusPolicy(), Qt::TabFocus);
    toggle->click();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(QSettings().value("stemMixerVisible").toBool());
    EXPECT_EQ(toggle->accessibleName(), "Hide Stem Mixer");
    EXPECT_EQ(toggle->toolTip(), "Hide the stem mixer");
    // A second button built on the same host reads the stored value and starts checked.
    EXPECT_TRUE(makeStemMixerToggle(&host)->isChecked()) << "a new button reads the stored state";
    toggle->click();
    EXPECT_FALSE(QSettings().value("stemMixerVisible").toBool());
}

}  // namespace
}  // namespace ostinel::ui

#include "StemMixerPanelTest.moc"
