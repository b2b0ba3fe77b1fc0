// The window comes back as it was left: closed at a size and place (or maximised, with the
// library column widened), the next start opens it so; a size kept from a larger screen is fitted
// to the 1920 x 1080 screen it opens on.

#include "AppTestSupport.h"

#include "app/MainWindow.h"
#include "ui/window/ContentView.h"
#include "audio/AudioEngine.h"

#include <QApplication>
#include <QDataStream>
#include <QScreen>
#include <QSplitter>
#include <QTest>

#include <string>

namespace ostinel::ui {
namespace {

using ostinel::testing::settleLayout;
using ostinel::testing::ShellTest;

struct Placement {
    const char* name;
    QRect given;
    bool maximised;
    int sidebarWidth;
};

void PrintTo(const Placement& p, std::ostream* os) { *os << p.name; }

class StartedApp : public ShellTest {
protected:
    void TearDown() override {
        app.reset();
        ShellTest::TearDown();
    }
    MainWindow& start() {
        app = std::make_unique<OstinelApp>(std::make_unique<OfflineOutputDevice>());
        app->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
        settleLayout();
        return app->mainWindow();
    }
    QSplitter& columns() { return *app->mainWindow().findChild<QSplitter*>(QStringLiteral("mainSplit")); }
    std::unique_ptr<OstinelApp> app;
};

class WindowPlacement : public StartedApp, public ::testing::WithParamInterface<Placement> {};

TEST_P(WindowPlacement, TheNextStartOpensTheWindowAsItWasLeft) {
    const Placement& p = GetParam();
    MainWindow& first = start();
    ASSERT_GE(first.screen()->availableGeometry().width(), 1920) << "the 1920 x 1080 screen";
    first.setGeometry(p.given);
    if (p.maximised) first.showMaximized();
    QList<int> sizes = columns().sizes();
    ASSERT_EQ(sizes.size(), 2);
    const int total = sizes[0] + sizes[1];
    columns().setSizes({p.sidebarWidth, total - p.sidebarWidth});
    // As a drag of the divider ends.
    emit columns().splitterMoved(p.sidebarWidth, 1);
    settleLayout();
    ASSERT_TRUE(first.close());
    app.reset();

    MainWindow& again = start();
    const QRect area = again.screen()->availableGeometry();
    EXPECT_EQ(again.isMaximized(), p.maximised);
    if (!p.maximised) {
        const QRect expected = p.given & area;
        if (area.contains(p.given)) {
            EXPECT_EQ(again.geometry(), p.given);
        } else {
            EXPECT_TRUE(area.contains(again.frameGeometry())) << "the window is not fitted to the screen";
            EXPECT_GE(again.width(), expected.width() - 40);
            EXPECT_GE(again.height(), expected.height() - 60);
        }
    } else {
        again.showNormal();
        settleLayout();
        EXPECT_EQ(again.size(), p.given.size()) << "the size it had before it was maximised";
    }
    EXPECT_EQ(columns().sizes().value(0), p.sidebarWidth);
}

// A place kept with the window manager's frame around the window (a border, a title bar): left
// partly below the screen, or taller than it, the next start fits the window with its frame on the
// screen before it is shown, moving it no further than it must and keeping its left edge.
struct FramedPlacement {
    const char* name;
    int fromBottom;  // the content's bottom edge, above the screen's bottom edge
    int height;
    int expectedTop;  // from the screen's top edge (negative: from its bottom edge)
    int expectedHeight;  // 0: the screen's height less the frame's
};

void PrintTo(const FramedPlacement& p, std::ostream* os) { *os << p.name; }

class FramedWindowPlacement : public StartedApp, public ::testing::WithParamInterface<FramedPlacement> {};

TEST_P(FramedWindowPlacement, TheKeptPlaceIsFittedWithItsFrame) {
    const FramedPlacement& p = GetParam();
    const QMargins frame(1, 20, 1, 5);
    const QRect area = QApplication::primaryScreen()->availableGeometry();
    const QRect content(area.left() + 301, area.bottom() + 1 - p.fromBottom - p.height, 1000, p.height);
    // As Qt keeps a framed window's placement.
    QByteArray kept;
    QDataStream out(&kept, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_0);
    out << quint32(0x1D9D0CB) << quint16(3) << quint16(0) << content.marginsAdded(frame) << content << qint32(0)
        << quint8(0) << quint8(0) << qint32(area.width()) << content;
    QSettings().setValue(QLatin1String(MainWindow::geometryKey), kept);

    MainWindow& window = start();
    const int top = p.expectedTop >= 0 ? area.top() + p.expectedTop : area.bottom() + 1 + p.expectedTop;
    const int height = p.expectedHeight > 0 ? p.expectedHeight : area.height() - frame.top() - frame.bottom();
    EXPECT_EQ(window.geometry(), QRect(content.left(), top, 1000, height));
}

// The divider between the player and the drum tool, once dragged, is where the musician left it
// when the tool opens in the next run.
TEST_F(WindowPlacement, TheNextStartOpensTheToolWhereItsDividerWasLeft) {
    const auto song = ostinel::testing::writeSilentWav(root(), "split.wav", 30.0);
    auto openTool = [this](bool add, const std::filesystem::path& file) -> QSplitter* {
        MainWindow& window = start();
        window.resize(1200, 900);
        auto* content = static_cast<ContentView*>(window.content());
        if (add) content->importFile(QString::fromStdString(file.string()));
        else content->selectSong(app->library().songs().front().id);
        EXPECT_TRUE(QTest::qWaitFor([&] { return content->loadedSongId().has_value(); }, 20000));
        app->engine().setLoopRegion(LoopRegion{4.0, 12.0});
        content->requestNotate({4.0, 12.0});
        settleLayout();
        EXPECT_TRUE(content->isTranscriptionToolShown());
        return window.findChild<QSplitter*>(QStringLiteral("workspaceSplit"));
    };
    QSplitter* split = openTool(true, song);
    ASSERT_NE(split, nullptr);
    const QList<int> sizes = split->sizes();
    ASSERT_EQ(sizes.size(), 2);
    const int dragged = sizes[0] + 37 <= sizes[0] + sizes[1] - ContentView::toolMinimumHeight ? sizes[0] + 37 : sizes[0] - 37;
    split->setSizes({dragged, sizes[0] + sizes[1] - dragged});
    emit split->splitterMoved(dragged, 1);
    ASSERT_TRUE(app->mainWindow().close());
    app.reset();

    split = openTool(false, song);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->sizes().value(0), dragged);
}

INSTANTIATE_TEST_SUITE_P(Placements, FramedWindowPlacement,
                         ::testing::Values(FramedPlacement{"Inside", 200, 640, -840, 640},
                                           FramedPlacement{"FrameBelowTheScreen", 0, 640, -645, 640},
                                           FramedPlacement{"PartlyBelowTheScreen", -40, 640, -645, 640},
                                           FramedPlacement{"TallerThanTheScreen", -30, 1100, 20, 0}),
                         [](const ::testing::TestParamInfo<FramedPlacement>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Placements, WindowPlacement,
                         ::testing::Values(Placement{"Laptop", QRect(200, 120, 1366, 768), false, 300},
                                           Placement{"Maximised", QRect(150, 100, 1100, 720), true, 240},
                                           Placement{"FromALargerScreen", QRect(0, 0, 2560, 1440), false, 260}),
                         [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostinel::ui
