// The window keeps the size the musician gave it. On a 1920 x 1080 screen, where there is room to
// grow, opening the transcription tool leaves the window's size and place as they were (the tool
// makes its room inside: the player pane above it scrolls), and so does closing it; at the
// window's minimum size the tool fits too, with the transport row and "● Rec" in reach.

#include "AppTestSupport.h"

#include "app/MainWindow.h"
#include "ui/player/PlayerView.h"
#include "ui/stems/StemMixerPanel.h"
#include "ui/window/ContentView.h"

#include <QApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include "ui/transcription/TranscriptionView.h"

#include <string>

namespace ostinel::ui {
namespace {

using ostinel::testing::settleLayout;
using ostinel::testing::ShellTest;

std::string text(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
           std::to_string(r.y());
}

/// The part of `w` that its ancestors leave visible, in window coordinates.
QRect visiblePart(QWidget* w, QWidget* window) {
    QRect visible(w->mapTo(window, QPoint()), w->size());
    for (QWidget* a = w->parentWidget(); a && a != window; a = a->parentWidget()) {
        visible &= QRect(a->mapTo(window, QPoint()), a->size());
    }
    return visible & window->rect();
}

class WindowSize : public ShellTest, public ::testing::WithParamInterface<QSize> {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        app = std::make_unique<OstinelApp>(std::make_unique<OfflineOutputDevice>());
        window = &app->mainWindow();
        content = static_cast<ContentView*>(window->content());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    void TearDown() override {
        app.reset();
        ShellTest::TearDown();
    }

    void waitUntilSettled() {
        EXPECT_TRUE(QTest::qWaitFor([this] { return !content->isLoadingSong(); }, 20000));
        settleLayout();
    }

    std::unique_ptr<OstinelApp> app;
    MainWindow* window = nullptr;
    ContentView* content = nullptr;
};

TEST_P(WindowSize, TheToolOpensAndClosesInsideTheWindow) {
    ASSERT_GE(window->screen()->availableGeometry().height(), 1000) << "a screen with room to grow";
    const auto path = ostinel::testing::writeSilentWav(root(), "roomy.wav", 30.0);
    content->importFile(QString::fromStdString(path.string()));
    waitUntilSettled();
    ASSERT_TRUE(content->loadedSongId().has_value());
    app->engine().setLoopRegion(LoopRegion{4.0, 12.0});

    window->setGeometry(QRect(QPoint(200, 150), GetParam()));
    settleLayout();
    const QRect given = window->geometry();
    ASSERT_EQ(given.size(), GetParam());

    for (int round = 0; round < 2; ++round) {
        content->requestNotate({4.0, 12.0});
        settleLayout();
        ASSERT_TRUE(content->isTranscriptionToolShown());
        EXPECT_EQ(text(window->geometry()), text(given)) << "opening the tool moved or resized the window";
        EXPECT_LE(window->minimumHeight(), given.height()) << "the tool's room comes out of the window";

        // Where the pane above the tool must scroll, it shows the transport row as the tool opens.
        for (const char* id : {"playPauseButton", "loopToggleButton"}) {
            auto* w = window->findChild<QWidget*>(QString::fromLatin1(id));
            ASSERT_NE(w, nullptr) << id;
            EXPECT_EQ(visiblePart(w, window), QRect(w->mapTo(window, QPoint()), w->size()))
                << id << " is scrolled out of view as the tool opens";
        }

        // What is in use now is in reach: the transport row above and "● Rec" below.
        for (const char* id : {"playPauseButton", "loopToggleButton", "transcriptionRecordButton"}) {
            auto* w = window->findChild<QWidget*>(QString::fromLatin1(id));
            ASSERT_NE(w, nullptr) << id;
            for (QWidget* a = w->parentWidget(); a; a = a->parentWidget()) {
                if (auto* area = qobject_cast<QScrollArea*>(a); area && area->widget() && area->widget()->isAncestorOf(w)) {
                    area->ensureWidgetVisible(w, 0, 0);
                }
            }
            settleLayout();
            EXPECT_EQ(visiblePart(w, window), QRect(w->mapTo(window, QPoint()), w->size())) << id << " is cut off";
        }

        content->requestCloseTool();
        settleLayout();
        ASSERT_FALSE(content->isTranscriptionToolShown());
        EXPECT_EQ(text(window->geometry()), text(given)) << "after the tool closed";
    }
}

TEST_P(WindowSize, ThePlayerIsAsItWasAfterTheToolCloses) {
    // Two songs, the mixer shown: the pane is tall enough to scroll at the smaller sizes.
    for (const char* name : {"first.wav", "second.wav"}) {
        const auto path = ostinel::testing::writeSilentWav(root(), name, 30.0);
        content->importFile(QString::fromStdString(path.string()));
        waitUntilSettled();
    }
    ASSERT_EQ(app->library().songs().size(), 2u);
    content->setStemMixerVisible(true);
    window->setGeometry(QRect(QPoint(100, 60), GetParam()));
    settleLayout();
    QScrollBar* bar = content->playerView()->mainColumn()->verticalScrollBar();
    auto* waveform = window->findChild<QWidget*>(QStringLiteral("waveformView"));
    ASSERT_NE(waveform, nullptr);
    const int before = bar->value();

    enum class Close { Button, Escape, SongSwitch };
    for (const Close how : {Close::Button, Close::Escape, Close::SongSwitch}) {
        const std::string name = how == Close::Button ? "closed" : how == Close::Escape ? "Escape" : "a song switch";
        app->engine().setLoopRegion(LoopRegion{4.0, 12.0});
        content->requestNotate({4.0, 12.0});
        settleLayout();
        ASSERT_TRUE(content->isTranscriptionToolShown()) << name;
        switch (how) {
        case Close::Button: content->requestCloseTool(); break;
        case Close::Escape: {
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
            QTest::keyClick(target, Qt::Key_Escape);
            break;
        }
        case Close::SongSwitch: {
            const QUuid other = app->library().songs().front().id == *content->loadedSongId()
                                    ? app->library().songs().back().id
                                    : app->library().songs().front().id;
            content->selectSong(other);
            waitUntilSettled();
            if (content->isTranscriptionToolShown()) content->requestCloseTool();
            break;
        }
        }
        settleLayout();
        ASSERT_FALSE(content->isTranscriptionToolShown()) << name;
        EXPECT_TRUE(QTest::qWaitFor([&] { return bar->value() == before; }, 2000))
            << "after " << name << " the pane stays scrolled to " << bar->value() << ", was " << before;
        EXPECT_EQ(visiblePart(waveform, window).top(), waveform->mapTo(window, QPoint()).y())
            << "the waveform's top is out of view after " << name;
    }
}

// A tall window gives the waveform its spare room, up to its largest height, and the transport
// row stays right under it; a window of usual size keeps the waveform at its usual height, and
// the smallest window shrinks it before its controls leave the view.
TEST_P(WindowSize, TheWaveformTakesTheRoomOfATallWindow) {
    const auto path = ostinel::testing::writeSilentWav(root(), "tall.wav", 30.0);
    content->importFile(QString::fromStdString(path.string()));
    waitUntilSettled();
    window->setGeometry(QRect(QPoint(0, 40), GetParam()));
    settleLayout();
    auto* waveform = window->findChild<QWidget*>(QStringLiteral("waveformSlot"));
    auto* play = window->findChild<QWidget*>(QStringLiteral("playPauseButton"));
    ASSERT_NE(waveform, nullptr);
    ASSERT_NE(play, nullptr);
    const int height = waveform->height();
    // At the window's smallest the waveform gives up height (down to its minimum) so that the
    // controls under it show whole; from a usual height up it has its usual height.
    EXPECT_GE(height, GetParam().height() >= 720 ? 260 : 150);
    EXPECT_LE(height, 560);
    if (GetParam().height() >= 1000) {
        EXPECT_GT(height, 400) << "a tall window leaves the waveform at " << height;
    }
    // The controls keep their place under the waveform, not pushed to the window's foot.
    const int gap = play->mapTo(window, QPoint()).y() - (waveform->mapTo(window, QPoint()).y() + height);
    EXPECT_GE(gap, 0);
    EXPECT_LE(gap, 120) << "the transport row is " << gap << " px under the waveform";
}

// With the tool open, the player, the mixer and the tool share the window's height by rule: the
// waveform keeps at least its minimum; the tool gets what shows "● Rec" and the pass line, and
// the player the rest, its waveform growing up to its largest and the mixer beside it showing
// every strip; only then does the tool take more. Play stays in view throughout.
TEST_P(WindowSize, WithTheToolTheHeightIsSharedByRule) {
    const auto path = ostinel::testing::writeSilentWav(root(), "share.wav", 30.0);
    content->importFile(QString::fromStdString(path.string()));
    waitUntilSettled();
    window->setGeometry(QRect(QPoint(0, 40), GetParam()));
    settleLayout();
    content->requestNotate({4.0, 12.0});
    ASSERT_TRUE(content->isTranscriptionToolShown());
    auto* waveform = window->findChild<QWidget*>(QStringLiteral("waveformSlot"));
    auto* play = window->findChild<QWidget*>(QStringLiteral("playPauseButton"));
    auto* tool = content->transcriptionView();
    auto* mixer = window->findChild<QWidget*>(QStringLiteral("stemMixerPanel"));
    ASSERT_TRUE(waveform && play && tool && mixer);
    for (const bool mixerShown : {false, true}) {
        content->setStemMixerVisible(mixerShown);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !content->playerView()->isMixerAnimating(); }, 5000));
        settleLayout();
        QApplication::processEvents();
        settleLayout();
        const std::string name = std::to_string(GetParam().width()) + "x" + std::to_string(GetParam().height()) +
                                 (mixerShown ? " with the mixer" : "");
        EXPECT_EQ(window->size(), GetParam()) << name;
        EXPECT_GE(waveform->height(), 150) << name;
        EXPECT_EQ(visiblePart(play, window), QRect(play->mapTo(window, QPoint()), play->size()))
            << name << ": Play needs scrolling";
        // The tool takes what shows "● Rec" and, once the waveform has its usual height and the
        // mixer every strip, its whole settings column; more only once the player is at its largest.
        const int needs = std::max(320, tool->heightShowingRecordingControls());
        const bool mixerWhole = !mixerShown || mixer->findChild<QScrollArea*>()->verticalScrollBar()->maximum() == 0;
        const bool playerAtItsMost = waveform->height() >= waveform->maximumHeight() && mixerWhole;
        const bool playerAtItsUsual = waveform->height() >= 260 && mixerWhole;
        EXPECT_TRUE(tool->height() <= needs + 2 || (playerAtItsUsual && tool->height() <= tool->heightShowingSettings() + 2) ||
                    playerAtItsMost)
            << name << ": the tool takes " << tool->height() << " px, it needs " << needs << "; the waveform has "
            << waveform->height() << " of its largest " << waveform->maximumHeight();
        // The player past its usual height (the waveform's 260, the mixer's every strip) leaves the
        // tool's settings whole.
        auto* settings = tool->findChild<QScrollArea*>(QStringLiteral("transcriptionLeftColumn"));
        ASSERT_NE(settings, nullptr);
        PlayerView* player = content->playerView();
        int usual = player->height() - std::max(0, waveform->height() - 260);
        if (mixerShown) usual = std::max(usual, player->barHeight() + static_cast<StemMixerPanel*>(mixer)->wholeHeight());
        EXPECT_TRUE(player->height() <= usual + 2 || settings->verticalScrollBar()->maximum() == 0)
            << name << ": the tool's settings scroll while the player has " << player->height() << " px, its usual "
            << usual << "; the waveform " << waveform->height();
        if (GetParam().height() >= 1000) {
            EXPECT_GE(waveform->height(), 260) << name << ": a tall window leaves the waveform at " << waveform->height();
        }
        if (GetParam().height() >= 1300) {
            EXPECT_EQ(settings->verticalScrollBar()->maximum(), 0) << name << ": the tool's settings scroll";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowSize,
                         ::testing::Values(QSize(800, 600), QSize(1024, 768), QSize(1100, 720), QSize(1366, 768), QSize(1920, 1000),
                                           QSize(2400, 1350)),
                         [](const ::testing::TestParamInfo<QSize>& info) {
                             return std::to_string(info.param.width()) + "x" + std::to_string(info.param.height());
                         });

}  // namespace
}  // namespace ostinel::ui
