// On a screen whose free area is smaller than the window's usual minimum (a 1920 x 1080 screen at
// twice the size, as a large desktop font gives it), the first window fits that area, title bar
// and all, and its content scrolls instead: nothing of the window lies off the screen.

#include "AppTestSupport.h"

#include "app/AboutWindow.h"
#include "app/MainWindow.h"
#include "ui/player/PlayerView.h"
#include "ui/window/ContentView.h"

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <string>

namespace ostinel::ui {
namespace {

using ostinel::testing::ShellTest;

std::string text(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
           std::to_string(r.y());
}

class LargeScale : public ShellTest {};

TEST_F(LargeScale, TheFirstWindowFitsTheScreensFreeArea) {
    OstinelApp app(std::make_unique<OfflineOutputDevice>());
    MainWindow& window = app.mainWindow();
    const QRect area = window.screen()->availableGeometry();
    ASSERT_LT(area.height(), MainWindow::smallestHeight) << "a screen smaller than the usual minimum";
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(QTest::qWaitFor([&] { return area.contains(window.frameGeometry()); }, 5000))
        << text(window.frameGeometry()) << " on " << text(area);
    EXPECT_LE(window.minimumHeight(), area.height());
    EXPECT_LE(window.minimumWidth(), area.width());

    // A song and the stem mixer raise what the content asks for; the window stays on the screen.
    const auto path = ostinel::testing::writeSilentWav(root(), "song.wav", 20.0);
    auto* content = static_cast<ContentView*>(window.content());
    content->importFile(QString::fromStdString(path.string()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->loadedSongId().has_value() && !content->isLoadingSong(); }, 20000));
    content->setStemMixerVisible(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !content->playerView()->isMixerAnimating(); }, 5000));
    QApplication::processEvents();
    EXPECT_TRUE(area.contains(window.frameGeometry())) << text(window.frameGeometry()) << " on " << text(area);
    EXPECT_LE(window.minimumHeight(), area.height());
}

// The About window, taller by its nature than such a screen, opens on it title bar and all; its
// text scrolls.
TEST_F(LargeScale, TheAboutWindowFitsTheScreensFreeArea) {
    OstinelApp app(std::make_unique<OfflineOutputDevice>());
    AboutWindow* about = AboutWindow::present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
    const QRect area = about->screen()->availableGeometry();
    EXPECT_TRUE(QTest::qWaitFor([&] { return area.contains(about->frameGeometry()); }, 5000))
        << text(about->frameGeometry()) << " on " << text(area);
    EXPECT_LE(about->minimumHeight(), area.height());
    delete about;
}

}  // namespace
}  // namespace ostinel::ui
