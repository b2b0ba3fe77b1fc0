// The real main window in its main states (no song, a song loaded, the stem mixer open, the
// transcription tool open, Align mode, mixer and tool together), light and dark, at the sizes
// people use: every enabled control lies inside the window, on top where the pointer reaches
// it (inside a scroll area: once scrolled into view), and, with room enough, the tool leaves
// the transport row, "● Rec" and the pass line all in view at once. Align mode, with the mixer
// open or not, shows the waveform's marker band and the alignment panel together, says to zoom
// in where beats are too close to grab, and never changes the window's size.
//
// OSTINEL_LAYOUT_SHOTS=<folder> keeps a picture of each state there.

#include "AppTestSupport.h"

#include "app/MainWindow.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/Typography.h"

#include "separation/stems/OrphanStemFolders.h"
#include "transcription/TranscriptionEngine.h"
#include "ui/common/Theme.h"
#include "ui/player/AlignmentPanel.h"
#include "ui/player/LinkButton.h"
#include "ui/player/PlayerView.h"
#include "ui/player/TempoPanels.h"
#include "ui/transcription/TranscriptionView.h"
#include "ui/waveform/WaveformView.h"
#include "ui/window/ContentView.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QDir>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScreen>
#include <QSplitter>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <cstdlib>
#include <set>
#include <string>

namespace ostinel::ui {
namespace {

using ostinel::testing::settleLayout;
using ostinel::testing::ShellTest;

struct Size {
    int width, height;
};

struct LayoutCase {
    Size size;
    Appearance appearance;
    qreal fontPoints = 0;  // the platform font's size; 0: the toolkit's default
};

std::string describe(const QWidget* w) {
    QString name = w->objectName();
    if (name.isEmpty()) name = QString::fromLatin1(w->metaObject()->className());
    if (const auto* button = qobject_cast<const QAbstractButton*>(w); button && !button->text().isEmpty()) {
        name += QStringLiteral(" \"") + button->text() + QStringLiteral("\"");
    }
    return name.toStdString();
}

/// What the user acts on: buttons, fields, pickers, sliders and the custom controls that take
/// the pointer.
bool isControl(const QWidget* w) {
    static const std::set<std::string> custom = {"ostinel::ui::RotaryDial", "ostinel::ui::WaveformView",
                                                 "ostinel::ui::WaveformOverviewStrip",
                                                 "ostinel::ui::transcription::SequencerGridView", "ostinel::ui::StemVolumeSlider",
                                                 "ostinel::ui::SidebarRow"};
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
           qobject_cast<const QAbstractSpinBox*>(w) || custom.count(w->metaObject()->className()) > 0;
}

/// The part of `w` (in window coordinates) that its ancestors leave visible.
QRect visiblePart(QWidget* w, QWidget* window) {
    QRect visible(w->mapTo(window, QPoint()), w->size());
    for (QWidget* a = w->parentWidget(); a && a != window; a = a->parentWidget()) {
        visible &= QRect(a->mapTo(window, QPoint()), a->size());
    }
    return visible & window->rect();
}

/// The problems of one control: outside the window, cut off, or under another widget.
void checkControl(QWidget* control, QWidget* window, const std::string& state, std::vector<std::string>& problems,
                  bool pointerReaches = true) {
    // A control in a scroll area counts once the area has scrolled it into view.
    QWidget* innermostViewport = nullptr;
    for (QWidget* a = control->parentWidget(); a && a != window; a = a->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(a);
        if (area && area->widget() && area->widget()->isAncestorOf(control)) {
            if (!innermostViewport) innermostViewport = area->viewport();
            area->ensureWidgetVisible(control, 0, 0);
        }
    }
    settleLayout();
    const QRect full(control->mapTo(window, QPoint()), control->size());
    const std::string name = state + ": " + describe(control);
    if (!window->rect().contains(full)) {
        // Part of it may hang outside while the rest is in reach only when a scroll area holds it.
        if (!innermostViewport) {
            QString chain;
            for (QWidget* a = control->parentWidget(); a && a != window; a = a->parentWidget()) {
                chain += QString::fromStdString(describe(a)) + QStringLiteral(" < ");
            }
            problems.push_back(name + " lies outside the window: " + std::to_string(full.x()) + "," +
                               std::to_string(full.y()) + " " + std::to_string(full.width()) + "x" +
                               std::to_string(full.height()) + " in " + std::to_string(window->width()) + "x" +
                               std::to_string(window->height()) + ", in " + chain.toStdString());
            return;
        }
    }
    const QRect visible = visiblePart(control, window);
    if (visible.isEmpty()) {
        problems.push_back(name + " is cut off entirely");
        return;
    }
    const bool biggerThanItsView =
        innermostViewport && (control->width() > innermostViewport->width() || control->height() > innermostViewport->height());
    if (visible != full && !biggerThanItsView) {
        problems.push_back(name + " is cut off: " + std::to_string(visible.width()) + "x" +
                           std::to_string(visible.height()) + " of " + std::to_string(full.width()) + "x" +
                           std::to_string(full.height()) + " shows");
    }
    if (!pointerReaches) return;
    // The pointer reaches it: the centre and the inner corners of what shows are the control's.
    const QRect inner = visible.adjusted(2, 2, -2, -2);
    const QPoint probes[] = {visible.center(), inner.topLeft(), inner.topRight(), inner.bottomLeft(),
                             inner.bottomRight()};
    for (const QPoint& p : probes) {
        if (!inner.isValid() && p != visible.center()) continue;
        QWidget* hit = window->childAt(p);
        if (hit != control && !(hit && control->isAncestorOf(hit))) {
            problems.push_back(name + " lies under " + (hit ? describe(hit) : std::string("nothing")) + " at " +
                               std::to_string(p.x()) + "," + std::to_string(p.y()));
            return;
        }
    }
}

std::vector<std::string> checkWindow(QWidget* window, const std::string& state) {
    std::vector<std::string> problems;
    // Settling the layout between checks can rebuild widgets (a library save rebuilds the sidebar
    // rows): a deleted one is skipped, and its replacement is checked in the next round.
    std::set<const QWidget*> checked;
    for (int round = 0; round < 3; ++round) {
        std::vector<QPointer<QWidget>> widgets;
        for (QWidget* w : window->findChildren<QWidget*>()) {
            if (!checked.count(w)) widgets.emplace_back(w);
        }
        bool anyDeleted = false;
        for (const QPointer<QWidget>& w : widgets) {
            if (!w) {
                anyDeleted = true;
                continue;
            }
            checked.insert(w.data());
            if (w->isWindow() || !w->isVisible()) continue;
            // A text (a hint, a model's card, a heading) is read whole once scrolled to, as a
            // control is; it takes no pointer.
            if (const auto* label = qobject_cast<const QLabel*>(w); label && !label->text().isEmpty()) {
                checkControl(w, window, state, problems, false);
                continue;
            }
            if (!w->isEnabled() || !isControl(w)) continue;
            checkControl(w, window, state, problems);
        }
        if (!anyDeleted) break;
    }
    // Back to the top, as the state first shows.
    for (QScrollArea* area : window->findChildren<QScrollArea*>()) {
        area->verticalScrollBar()->setValue(0);
        area->horizontalScrollBar()->setValue(0);
    }
    return problems;
}

/// Scrolls every area that holds `w` to show it, innermost first, as a musician would.
void scrollIntoViewForTest(QWidget* w) {
    for (QWidget* up = w->parentWidget(); up && !up->isWindow(); up = up->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(up);
        if (area && area->widget() && area->widget()->isAncestorOf(w)) area->ensureWidgetVisible(w, 0, 8);
    }
    settleLayout();
}

std::string sizeText(QSize size) { return std::to_string(size.width()) + "x" + std::to_string(size.height()); }

/// Fully in view as the window shows it, with no scrolling.
bool inViewUnscrolled(QWidget* w, QWidget* window) {
    return w && w->isVisible() && visiblePart(w, window) == QRect(w->mapTo(window, QPoint()), w->size());
}

/// A case's name in the test list: its size, its appearance and a larger font where it has one.
[[maybe_unused]] std::string layoutCaseName(const ::testing::TestParamInfo<LayoutCase>& info) {
    return std::to_string(info.param.size.width) + "x" + std::to_string(info.param.size.height) +
           (info.param.appearance == Appearance::Dark ? "Dark" : "Light") +
           (info.param.fontPoints > 0 ? "LargerFont" : "");
}

class WindowLayout : public ShellTest, public ::testing::WithParamInterface<LayoutCase> {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        Theme::instance()->setAppearanceOverride(GetParam().appearance);
        defaultFont_ = QApplication::font();
        if (GetParam().fontPoints > 0) {
            QFont larger = defaultFont_;
            larger.setPointSizeF(GetParam().fontPoints);
            QApplication::setFont(larger);
        }
        // As the program does once it follows the desktop: Qt's own widgets in the same colours.
        QApplication::setPalette(Theme::palette(GetParam().appearance));
        app = std::make_unique<OstinelApp>(std::make_unique<OfflineOutputDevice>());
        window = &app->mainWindow();
        content = static_cast<ContentView*>(window->content());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        resizeTo(GetParam().size);
    }
    void TearDown() override {
        app.reset();
        Theme::instance()->setAppearanceOverride(std::nullopt);
        QApplication::setFont(defaultFont_);
        QApplication::setPalette(QPalette());
        ShellTest::TearDown();
    }

    void resizeTo(Size size) {
        window->resize(size.width, size.height);
        settleLayout();
    }

    std::string stateName(const char* state) const {
        const LayoutCase& c = GetParam();
        return std::string(state) + " at " + std::to_string(c.size.width) + "x" + std::to_string(c.size.height) +
               (c.appearance == Appearance::Dark ? " dark" : " light");
    }

    void waitUntilSettled() {
        EXPECT_TRUE(QTest::qWaitFor([this] { return !content->isLoadingSong() && !content->isLoadingSavedStems(); }, 20000));
        EXPECT_TRUE(QTest::qWaitFor([this] { return !content->playerView()->isMixerAnimating(); }, 5000));
        settleLayout();
    }

    void expectReachable(const char* state) {
        waitUntilSettled();
        const std::string name = stateName(state);
        // The window can be as small as 800 x 600 in every state, mixer shown or not: a smaller
        // screen would push its title bar off.
        if (GetParam().fontPoints == 0) {
            EXPECT_LE(window->minimumWidth(), 800) << name;
            EXPECT_LE(window->minimumHeight(), 600) << name;
        }
        keepShot(name);
        const std::vector<std::string> problems = checkWindow(window, name);
        for (const std::string& problem : problems) ADD_FAILURE() << problem;
    }

    /// A picture of the window as it is, when OSTINEL_LAYOUT_SHOTS names a folder.
    void keepShot(const std::string& name) {
        const QByteArray shots = qgetenv("OSTINEL_LAYOUT_SHOTS");
        if (shots.isEmpty()) return;
        QDir().mkpath(QString::fromLocal8Bit(shots));
        QString file = QString::fromStdString(name).replace(' ', '-') + QStringLiteral(".png");
        window->grab().save(QDir(QString::fromLocal8Bit(shots)).filePath(file));
    }

    void loadSong() {
        const auto path = ostinel::testing::writeSilentWav(root(), "layout.wav", 30.0);
        content->importFile(QString::fromStdString(path.string()));
        waitUntilSettled();
        ASSERT_TRUE(content->loadedSongId().has_value());
        app->engine().setLoopRegion(LoopRegion{4.0, 12.0});  // Notate shows
    }

    void openToolWithAPass() {
        content->requestNotate({4.0, 12.0});
        settleLayout();
        ASSERT_TRUE(content->isTranscriptionToolShown());
        TranscriptionEngine* session = content->currentSession();
        session->startRecording();
        for (int i = 0; i < 5; ++i) session->handleKey(QStringLiteral("j"), 100.0 + i * 0.5);
        session->handleKey(QStringLiteral("z"), 100.0);
        session->finishRecording();
        settleLayout();
    }

    /// Clicks the window at `at` (in its frame) as the pointer would, on what lies there.
    void clickInWindow(QPoint at, const std::string& name) {
        QWidget* under = window->childAt(at);
        ASSERT_NE(under, nullptr) << name;
        QTest::mouseClick(under, Qt::LeftButton, Qt::NoModifier, under->mapFrom(window, at));
        waitUntilSettled();
    }

    /// Align clicked twice in the same place turns Align mode on and off again: the panel that
    /// comes with the mode never brings another control (a nudge, Notate) under the pointer.
    /// Align is then clicked once more and left by "Done", after which it is in view again.
    void expectAlignClickedTwiceAndDone(const std::string& name) {
        PlayerView* player = content->playerView();
        QWidget* align = player->tempoPanel()->alignButton();
        scrollIntoViewForTest(align);
        ASSERT_TRUE(inViewUnscrolled(align, window)) << name;
        const QPoint at = align->mapTo(window, align->rect().center());
        clickInWindow(at, name);
        ASSERT_TRUE(player->alignmentMode()) << name;
        keepShot(name);
        QWidget* under = window->childAt(at);
        EXPECT_TRUE(under == align || (under && align->isAncestorOf(under)))
            << name << ": the second click would land on " << (under ? describe(under) : std::string("nothing"));
        clickInWindow(at, name);
        EXPECT_FALSE(player->alignmentMode()) << name << ": the second click did not leave Align mode";
        player->setAlignmentMode(false);
        waitUntilSettled();

        // Leaving by "Done": Align, where the keyboard goes back to, is in view again, not Play
        // and Notate in its place.
        scrollIntoViewForTest(align);
        clickInWindow(align->mapTo(window, align->rect().center()), name);
        ASSERT_TRUE(player->alignmentMode()) << name;
        QAbstractButton* done = player->alignmentPanel()->doneButton();
        ASSERT_NE(done, nullptr);
        scrollIntoViewForTest(done);
        ASSERT_TRUE(inViewUnscrolled(done, window)) << name << ": Done out of view";
        clickInWindow(done->mapTo(window, done->rect().center()), name);
        EXPECT_FALSE(player->alignmentMode()) << name << ": Done did not leave Align mode";
        EXPECT_TRUE(QTest::qWaitFor([&] { return inViewUnscrolled(align, window); }, 2000))
            << name << ": after Done, Align is out of view";
    }

    std::unique_ptr<OstinelApp> app;
    MainWindow* window = nullptr;
    ContentView* content = nullptr;
    QFont defaultFont_;

    void expectEveryStateReachable();
};

TEST_P(WindowLayout, EveryEnabledControlIsInReachInEveryMainState) { expectEveryStateReachable(); }

void WindowLayout::expectEveryStateReachable() {
    expectReachable("no song");
    loadSong();
    expectReachable("song loaded");

    content->setAlignmentMode(true);
    expectReachable("Align mode");
    content->setAlignmentMode(false);

    content->setStemMixerVisible(true);
    expectReachable("stem mixer open");

    content->setStemMixerVisible(false);
    waitUntilSettled();
    resizeTo(GetParam().size);
    openToolWithAPass();
    expectReachable("transcription tool open");

    content->setStemMixerVisible(true);
    expectReachable("stem mixer and tool open");
}

TEST_P(WindowLayout, AlignModeKeepsTheWaveformAndTheAlignmentPanelInViewTogether) {
    loadSong();
    PlayerView* player = content->playerView();
    auto* waveform = window->findChild<WaveformView*>();
    ASSERT_NE(waveform, nullptr);
    for (const bool mixer : {false, true}) {
        content->setStemMixerVisible(mixer);
        waitUntilSettled();
        resizeTo(GetParam().size);  // a size below the minimum stops at the minimum
        const std::string name = stateName(mixer ? "Align mode with the mixer open" : "Align mode");
        const std::string before = sizeText(window->size());
        content->setAlignmentMode(true);
        waitUntilSettled();
        EXPECT_EQ(sizeText(window->size()), before) << name << ": entering Align mode resized the window";
        // As the mode comes on, with no scrolling by the user: the waveform's area where the beat
        // markers are dragged and the panel (beats, nudges, Done) show together; the tempo panel
        // too, where the column has room for all three.
        const auto bandInView = [&] {
            const QRect band = waveform->mainAreaRect().toAlignedRect();
            const QRect full(waveform->mapTo(window, band.topLeft()), band.size());
            return waveform->isVisible() && (visiblePart(waveform, window) & full) == full;
        };
        // A window scaled down to a few hundred pixels (a doubled font on a small screen) has no
        // room for both: each is then a scroll away, as the reach test checks.
        const auto bothFit = [&] {
            const int bandTop = waveform->mapTo(window, waveform->mainAreaRect().topLeft().toPoint()).y();
            const int panelBottom =
                player->alignmentPanel()->mapTo(window, QPoint(0, player->alignmentPanel()->height())).y();
            return panelBottom - bandTop <= player->mainColumn()->viewport()->height();
        };
        EXPECT_TRUE(!bothFit() || QTest::qWaitFor([&] { return bandInView() && inViewUnscrolled(player->alignmentPanel(), window); },
                                    2000))
            << name << ": the waveform's marker band is " << (bandInView() ? "in view" : "out of view")
            << ", the alignment panel " << (inViewUnscrolled(player->alignmentPanel(), window) ? "in view" : "out of view");
        keepShot(name);
        const int needed = player->tempoPanel()->mapTo(window, QPoint(0, player->tempoPanel()->height())).y() -
                           waveform->mapTo(window, waveform->mainAreaRect().topLeft().toPoint()).y();
        if (needed <= player->mainColumn()->viewport()->height()) {
            EXPECT_TRUE(inViewUnscrolled(player->tempoPanel(), window)) << name << ": the tempo panel needs scrolling";
        }
        // Beats too close to grab (3 px apart): the panel says to zoom in, and stays in view
        // beside the waveform with that line; zoomed in, the hint is back.
        const double bpm = app->engine().tempo().bpm();
        app->engine().tempo().setBpm(60.0 * waveform->width() / (3.0 * app->engine().duration()));
        settleLayout();
        EXPECT_EQ(player->alignmentPanel()->hintText().toStdString(),
                  player->alignmentPanel()->isWide() ? "Zoom in to drag beat markers (Ctrl+wheel on the waveform)."
                                                     : "Zoom in to drag beat markers.")
            << name;
        EXPECT_TRUE(!bothFit() ||
                    QTest::qWaitFor([&] { return bandInView() && inViewUnscrolled(player->alignmentPanel(), window); }, 2000))
            << name << ": with the zoom-in line";
        keepShot(name + " zoom-in hint");
        EXPECT_EQ(sizeText(window->size()), before) << name << ": the zoom-in line resized the window";
        const QPoint centre = waveform->mainAreaRect().center().toPoint();
        for (int notch = 0; notch < 4; ++notch) {
            QWheelEvent wheel(centre, waveform->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton,
                              Qt::ControlModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(waveform, &wheel);
        }
        settleLayout();
        EXPECT_EQ(player->alignmentPanel()->hintText().toStdString(),
                  player->alignmentPanel()->isWide() ? "Drag beat markers on the waveform. Ctrl-drag stretches BPM." : "")
            << name << " zoomed in";
        waveform->setZoom(WaveformZoom{});
        app->engine().tempo().setBpm(bpm);
        content->setAlignmentMode(false);
        waitUntilSettled();
        EXPECT_EQ(sizeText(window->size()), before) << name << ": leaving Align mode resized the window";
    }
}

#ifdef OSTINEL_LAYOUT_ON_A_SCALED_SCREEN
// A 1366 x 768 screen scaled twice over (QT_FONT_DPI=192): the window has 683 x 384 at most, and
// with the stem mixer and the tool open every control is still in view or a scroll away.
INSTANTIATE_TEST_SUITE_P(ScaledScreen, WindowLayout,
                         ::testing::Values(LayoutCase{{683, 384}, Appearance::Light},
                                           LayoutCase{{683, 384}, Appearance::Dark}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return info.param.appearance == Appearance::Dark ? std::string("Dark") : std::string("Light");
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LargerFontLayout);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ToolNotice);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RoomyWindow);
#elif defined(OSTINEL_LAYOUT_LARGE_FONT_UNSCALED)
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WindowLayout);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LargerFontLayout);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ToolNotice);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RoomyWindow);
#else
INSTANTIATE_TEST_SUITE_P(Sizes, WindowLayout,
                         ::testing::Values(LayoutCase{{800, 600}, Appearance::Light},
                                           LayoutCase{{800, 600}, Appearance::Dark},
                                           LayoutCase{{1000, 700}, Appearance::Light},
                                           LayoutCase{{1000, 700}, Appearance::Dark},
                                           LayoutCase{{1100, 720}, Appearance::Light},
                                           LayoutCase{{1100, 720}, Appearance::Dark},
                                           LayoutCase{{1366, 768}, Appearance::Light},
                                           LayoutCase{{1366, 768}, Appearance::Dark},
                                           LayoutCase{{1600, 1000}, Appearance::Light},
                                           LayoutCase{{1600, 1000}, Appearance::Dark}),
                         layoutCaseName);

#endif

// A platform font half as large again (QT_FONT_DPI=144) or twice as large (192, where the desktop
// does not scale the whole window): the texts grow, and at the window's
// minimum (which may grow with them) nothing lies under anything or out of reach.
class LargerFontLayout : public WindowLayout {};

TEST_P(LargerFontLayout, EveryEnabledControlIsInReachInEveryMainState) {
    const qreal before = Typography::font(TextStyle::Body).pixelSize();
    EXPECT_NEAR(Typography::scale(), GetParam().fontPoints / 9.0, 1e-9);
    EXPECT_EQ(before, qRound(13 * GetParam().fontPoints / 9.0))
        << "the body text follows the platform font: 13 px at 9 pt, 20 at 13.5, 26 at 18";
    expectEveryStateReachable();
}

TEST_P(LargerFontLayout, TheValueFieldsShowTheirWholeValue) {
    loadSong();
    waitUntilSettled();
    for (const char* name : {"speedTextField", "bpmTextField", "countInBeatsField"}) {
        auto* field = window->findChild<QLineEdit*>(QString::fromLatin1(name));
        ASSERT_NE(field, nullptr) << name;
        ASSERT_FALSE(field->text().isEmpty()) << name;
        // The text, the field's padding of 4 px and the line edit's own margin of 2 px a side.
        const int needed = field->fontMetrics().horizontalAdvance(field->text()) + 2 * (4 + 2);
        EXPECT_LE(needed, field->width()) << name << " cuts \"" << field->text().toStdString() << "\"";
    }
}

#if !defined(OSTINEL_LAYOUT_ON_A_SCALED_SCREEN) && !defined(OSTINEL_LAYOUT_LARGE_FONT_UNSCALED)
INSTANTIATE_TEST_SUITE_P(Fonts, LargerFontLayout,
                         ::testing::Values(LayoutCase{{800, 600}, Appearance::Light, 13.5},
                                           LayoutCase{{1366, 768}, Appearance::Dark, 13.5},
                                           LayoutCase{{1366, 768}, Appearance::Light, 18}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return std::to_string(info.param.size.width) + "x" + std::to_string(info.param.size.height) +
                                    (info.param.appearance == Appearance::Dark ? "Dark" : "Light") +
                                    (info.param.fontPoints == 18 ? "Twice" : "");
                         });
#endif

// A take that is not kept says so at once, whole and in view, at every size from the minimum up,
// and "● Rec" stays under the pointer that stopped the take.
class ToolNotice : public WindowLayout {};

TEST_P(ToolNotice, ANoticeOfTheToolIsInViewAndRecStaysPut) {
    loadSong();
    openToolWithAPass();
    resizeTo(GetParam().size);  // opening the tool may have grown the window
    waitUntilSettled();
    const std::string name = stateName("transcription tool open");
    auto* rec = window->findChild<QWidget*>(QStringLiteral("transcriptionRecordButton"));
    ASSERT_NE(rec, nullptr);
    const QPoint at = rec->mapTo(window, rec->rect().center());
    ASSERT_TRUE(window->rect().contains(at)) << name;
    QTest::mouseClick(rec, Qt::LeftButton);
    settleLayout();
    ASSERT_TRUE(content->currentSession()->isRecording()) << name;
    // Drum keys long after the reference, without J: the take cannot be placed on the grid.
    content->currentSession()->handleKey(QStringLiteral("z"), 300.0);
    content->currentSession()->handleKey(QStringLiteral("x"), 300.5);
    settleLayout();
    EXPECT_EQ(rec->mapTo(window, rec->rect().center()), at) << name << ": \u25CF Rec moved when the take started";
    QWidget* under = window->childAt(at);
    ASSERT_NE(under, nullptr) << name;
    QTest::mouseClick(under, Qt::LeftButton, Qt::NoModifier, under->mapFrom(window, at));
    waitUntilSettled();
    EXPECT_FALSE(content->currentSession()->isRecording()) << name << ": the second click missed \u25CF Rec";
    EXPECT_EQ(rec->mapTo(window, rec->rect().center()), at) << name << ": \u25CF Rec moved when the take ended";
    keepShot(name + " take not kept");

    QLabel* notice = nullptr;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text().startsWith(QStringLiteral("That pass was not kept"))) notice = label;
    }
    ASSERT_NE(notice, nullptr) << name << ": no notice";
    const QRect full(notice->mapTo(window, QPoint()), notice->size());
    EXPECT_EQ(visiblePart(notice, window), full) << name << ": " << visiblePart(notice, window).height() << " of "
                                                 << full.height() << " px of the notice show";
    EXPECT_GE(notice->height(), notice->heightForWidth(notice->width())) << name << ": the notice is cut short";
    EXPECT_EQ(window->childAt(full.center()), notice) << name << ": the notice lies under another widget";
}

#if !defined(OSTINEL_LAYOUT_ON_A_SCALED_SCREEN) && !defined(OSTINEL_LAYOUT_LARGE_FONT_UNSCALED)
INSTANTIATE_TEST_SUITE_P(Sizes, ToolNotice,
                         ::testing::Values(LayoutCase{{800, 600}, Appearance::Light},
                                           LayoutCase{{1000, 700}, Appearance::Dark},
                                           LayoutCase{{1100, 720}, Appearance::Light},
                                           LayoutCase{{1100, 881}, Appearance::Light},
                                           LayoutCase{{1366, 768}, Appearance::Light},
                                           LayoutCase{{1600, 1000}, Appearance::Light}),
                         layoutCaseName);
#endif

class RoomyWindow : public WindowLayout {};

TEST_P(RoomyWindow, TheToolLeavesTransportRecordAndPassLineInView) {
    loadSong();
    openToolWithAPass();
    waitUntilSettled();
    const std::string name = stateName("transcription tool open");
    for (const char* id : {"playPauseButton", "loopToggleButton", "currentTimestampLabel", "transcriptionRecordButton",
                           "transcriptionPassCount", "transcriptionClearButton"}) {
        QWidget* w = window->findChild<QWidget*>(QString::fromLatin1(id));
        ASSERT_NE(w, nullptr) << id;
        EXPECT_TRUE(inViewUnscrolled(w, window)) << name << ": " << id << " needs scrolling";
    }
}

#if !defined(OSTINEL_LAYOUT_ON_A_SCALED_SCREEN) && !defined(OSTINEL_LAYOUT_LARGE_FONT_UNSCALED)
INSTANTIATE_TEST_SUITE_P(Screen1600x1000, RoomyWindow,
                         ::testing::Values(LayoutCase{{1600, 1000}, Appearance::Light}),
                         [](const ::testing::TestParamInfo<LayoutCase>&) { return std::string("Light"); });
#endif

// With the stem mixer open, the tool opened from the loop shows what a take needs at once, with no
// scrolling: Play and Notate above, "● Rec", its mode and the pass line in the tool.
class MixerAndTool : public WindowLayout {};

TEST_P(MixerAndTool, TheTransportNotateRecAndModeShowWithoutScrolling) {
    loadSong();
    content->setStemMixerVisible(true);
    waitUntilSettled();
    openToolWithAPass();
    waitUntilSettled();
    const std::string name = stateName("stem mixer and tool open");
    ASSERT_EQ(sizeText(window->size()), sizeText(QSize(GetParam().size.width, GetParam().size.height))) << name;
    keepShot(name);
    for (const char* id : {"playPauseButton", "notateButton", "transcriptionRecordButton", "transcriptionModeAdd",
                           "transcriptionModeReplace", "transcriptionPassCount", "transcriptionClearButton"}) {
        QWidget* w = window->findChild<QWidget*>(QString::fromLatin1(id));
        ASSERT_NE(w, nullptr) << id;
        EXPECT_TRUE(QTest::qWaitFor([&] { return inViewUnscrolled(w, window); }, 2000))
            << name << ": " << id << " needs scrolling (" << visiblePart(w, window).height() << " of " << w->height()
            << " px show)";
    }
}

// The divider between the player and the tool shows its grip under the player's column, which
// it resizes, not under the stem mixer beside it.
TEST_P(MixerAndTool, TheDividersGripLiesUnderThePlayersColumn) {
    loadSong();
    content->setStemMixerVisible(true);
    waitUntilSettled();
    openToolWithAPass();
    waitUntilSettled();
    const std::string name = stateName("stem mixer and tool open");
    auto* split = window->findChild<QSplitter*>(QStringLiteral("workspaceSplit"));
    ASSERT_NE(split, nullptr);
    ASSERT_GE(split->count(), 2);
    QSplitterHandle* handle = split->handle(1);
    const QImage image = handle->grab().toImage();
    // The grip: what differs from the handle's own left end along each row.
    int first = -1;
    int last = -1;
    for (int y = 0; y < image.height(); ++y) {
        const QColor left = image.pixelColor(0, y);
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - left.red()) + std::abs(c.green() - left.green()) + std::abs(c.blue() - left.blue()) > 30) {
                first = first < 0 ? x : std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    ASSERT_GE(first, 0) << name << ": no grip on the divider";
    QWidget* column = content->playerView()->mainColumn();
    const int columnLeft = column->mapToGlobal(QPoint()).x() - handle->mapToGlobal(QPoint()).x();
    const int columnRight = columnLeft + column->width();
    EXPECT_TRUE(first >= columnLeft && last < columnRight)
        << name << ": the grip (" << first << "-" << last << ") lies outside the player's column (" << columnLeft << "-"
        << columnRight << ")";
}

#if !defined(OSTINEL_LAYOUT_ON_A_SCALED_SCREEN) && !defined(OSTINEL_LAYOUT_LARGE_FONT_UNSCALED)
INSTANTIATE_TEST_SUITE_P(Sizes, MixerAndTool,
                         ::testing::Values(LayoutCase{{800, 600}, Appearance::Light},
                                           LayoutCase{{1000, 700}, Appearance::Dark}),
                         layoutCaseName);
#else
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(MixerAndTool);
#endif

// The transport (Play, the time, Loop and Speed) is in view as each view shows, with no
// scrolling, at every window size from the minimum up and with larger fonts: what does not fit
// (the waveform's height first) gives way before it. Over the tool, whose own minimum takes
// the rest of a short window, Play, the time, Loop and Notate are what a take needs at hand.
class TransportInView : public WindowLayout {};

TEST_P(TransportInView, PlayTheTimeLoopAndSpeedShowWithoutScrolling) {
    loadSong();
    const auto expectTransport = [&](const char* view) {
        waitUntilSettled();
        const std::string name = stateName(view) + (GetParam().fontPoints > 0 ? " larger font" : "");
        EXPECT_EQ(sizeText(window->size()), sizeText(QSize(GetParam().size.width, GetParam().size.height))) << name;
        keepShot(name);
        const bool withTool = content->isTranscriptionToolShown();
        for (const char* id : {"playPauseButton", "currentTimestampLabel", "loopToggleButton", withTool ? "notateButton" : "speedPanel"}) {
            QWidget* w = window->findChild<QWidget*>(QString::fromLatin1(id));
            ASSERT_NE(w, nullptr) << id;
            EXPECT_TRUE(QTest::qWaitFor([&] { return inViewUnscrolled(w, window); }, 2000))
                << name << ": " << id << " needs scrolling (" << visiblePart(w, window).height() << " of " << w->height()
                << " px show)";
        }
        auto* waveform = window->findChild<QWidget*>(QStringLiteral("waveformSlot"));
        ASSERT_NE(waveform, nullptr);
        EXPECT_GE(waveform->height(), 150) << name;
        // One scroll bar for the player's pane, the mixer's strips with it.
        QStringList bars;
        for (QScrollArea* area : content->playerView()->findChildren<QScrollArea*>()) {
            if (area->isVisible() && area->verticalScrollBar()->isVisible()) bars << QString::fromStdString(describe(area));
        }
        EXPECT_LE(bars.size(), 1) << name << ": the player's pane scrolls in " << bars.join(QStringLiteral(", ")).toStdString();
        // The tool's settings, scrolled to "● Rec", show each setting whole or not at all: a
        // picker half under the divider is neither read nor safely clicked.
        if (withTool) {
            for (const char* id : {"transcriptionTapMenu", "transcriptionQuantMenu", "transcriptionMaxMenu",
                                   "transcriptionTimeMenu", "transcriptionSwingSlider", "transcriptionBpmField",
                                   "transcriptionRecordButton", "transcriptionModeAdd"}) {
                QWidget* w = window->findChild<QWidget*>(QString::fromLatin1(id));
                ASSERT_NE(w, nullptr) << id;
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] {
                        const QRect shown = visiblePart(w, window);
                        return shown.isEmpty() || shown.size() == w->size();
                    },
                    2000))
                    << name << ": " << id << " is cut (" << visiblePart(w, window).height() << " of " << w->height()
                    << " px show)";
            }
        }
        // Over the tool, Speed and Tempo show whole or not at all at the divider.
        if (withTool) {
            for (QWidget* panel : {static_cast<QWidget*>(content->playerView()->speedPanel()),
                                   static_cast<QWidget*>(content->playerView()->tempoPanel())}) {
                const QRect shown = visiblePart(panel, window);
                EXPECT_TRUE(shown.isEmpty() || shown.size() == panel->size())
                    << name << ": " << describe(panel) << " is cut (" << shown.height() << " of " << panel->height()
                    << " px show)";
            }
        }
        // Nothing scrolls sideways where the player and the mixer can give way: a pane too
        // narrow for the mixer beside the player takes it under the player.
        if (!withTool) {
            for (QScrollArea* area : window->findChildren<QScrollArea*>()) {
                if (!area->isVisible() || area->objectName() == QLatin1String("sequencerGridScroll")) continue;
                EXPECT_FALSE(area->horizontalScrollBar()->isVisible()) << name << ": " << describe(area) << " scrolls sideways";
            }
            auto* mixer = window->findChild<QWidget*>(QStringLiteral("stemMixerPanel"));
            ASSERT_NE(mixer, nullptr);
            if (content->playerView()->stemMixerVisible()) {
                EXPECT_TRUE(window->rect().contains(QRect(mixer->mapTo(window, QPoint()), QSize(mixer->width(), 1))))
                    << name << ": the mixer reaches past the window's side";
            }
            // Under the player the mixer (and the accent rule beside it) ends with its last part:
            // no stretch of empty mixer is left to scroll through below it.
            if (content->playerView()->stemMixerVisible() && content->playerView()->isMixerBelow()) {
                auto* inner = window->findChild<QWidget*>(QStringLiteral("stemMixerContent"));
                ASSERT_NE(inner, nullptr);
                int lowest = 0;
                for (QWidget* part : inner->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                    if (part->isVisible()) lowest = std::max(lowest, part->geometry().bottom() + 1);
                }
                const int host = content->playerView()->mixerColumn()->height();
                EXPECT_LE(host - lowest, inner->layout()->contentsMargins().bottom())
                    << name << ": the mixer under the player runs " << host - lowest << " px past its last part";
            }
        }
    };
    expectTransport("song loaded");
    content->setStemMixerVisible(true);
    expectTransport("stem mixer open");
    content->setStemMixerVisible(false);
    waitUntilSettled();
    resizeTo(GetParam().size);
    openToolWithAPass();
    expectTransport("transcription tool open");
    content->setStemMixerVisible(true);
    expectTransport("stem mixer and tool open");
    // A long notice above it all neither widens the window nor pushes the transport away.
    content->setStemMixerVisible(false);
    app->library().addFileNotice(adoptedStemFolderNotice(QString(246, QLatin1Char('L'))));
    expectTransport("tool open under a long notice");
}

#if !defined(OSTINEL_LAYOUT_ON_A_SCALED_SCREEN) && !defined(OSTINEL_LAYOUT_LARGE_FONT_UNSCALED)
INSTANTIATE_TEST_SUITE_P(Sizes, TransportInView,
                         ::testing::Values(LayoutCase{{800, 600}, Appearance::Light},
                                           LayoutCase{{800, 600}, Appearance::Light, 13.5},
                                           LayoutCase{{1024, 600}, Appearance::Light, 13.5},
                                           LayoutCase{{1024, 600}, Appearance::Dark, 18},
                                           LayoutCase{{1366, 768}, Appearance::Light, 13.5},
                                           LayoutCase{{1366, 768}, Appearance::Light, 18},
                                           LayoutCase{{1600, 1000}, Appearance::Dark}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return std::to_string(info.param.size.width) + "x" + std::to_string(info.param.size.height) +
                                    (info.param.fontPoints == 18 ? "Twice" : info.param.fontPoints > 0 ? "Larger" : "");
                         });
#else
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TransportInView);
#endif

// Align clicked twice in the same place, alone and with the mixer open.
class AlignByPointer : public WindowLayout {};

TEST_P(AlignByPointer, ASecondClickLandsOnAlignAndDoneShowsAlignAgain) {
    loadSong();
    for (const bool mixer : {false, true}) {
        content->setStemMixerVisible(mixer);
        waitUntilSettled();
        resizeTo(GetParam().size);
        expectAlignClickedTwiceAndDone(stateName(mixer ? "Align clicked with the mixer open" : "Align clicked"));
    }
}

// Nothing moves when a panel opens: "Align" stays exactly where it was clicked as its panel
// comes, also where the panel brings the column's scroll bar.
TEST_P(AlignByPointer, AlignStaysExactlyWhereItWasClicked) {
    loadSong();
    PlayerView* player = content->playerView();
    QWidget* align = player->tempoPanel()->alignButton();
    for (const bool mixer : {false, true}) {
        content->setStemMixerVisible(mixer);
        waitUntilSettled();
        resizeTo(GetParam().size);
        const std::string name = stateName(mixer ? "Align opened with the mixer open" : "Align opened");
        scrollIntoViewForTest(align);
        ASSERT_TRUE(inViewUnscrolled(align, window)) << name;
        const QPoint before = align->mapTo(window, QPoint());
        clickInWindow(align->mapTo(window, align->rect().center()), name);
        ASSERT_TRUE(player->alignmentMode()) << name;
        EXPECT_EQ(align->mapTo(window, QPoint()), before) << name << ": Align moved";
        content->setAlignmentMode(false);
        waitUntilSettled();
    }
}

#if !defined(OSTINEL_LAYOUT_ON_A_SCALED_SCREEN) && !defined(OSTINEL_LAYOUT_LARGE_FONT_UNSCALED)
INSTANTIATE_TEST_SUITE_P(Sizes, AlignByPointer,
                         ::testing::Values(LayoutCase{{800, 600}, Appearance::Light},
                                           LayoutCase{{1000, 700}, Appearance::Light},
                                           LayoutCase{{1366, 768}, Appearance::Dark},
                                           LayoutCase{{1366, 768}, Appearance::Light, 13.5}),
                         layoutCaseName);
#else
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AlignByPointer);
#endif

// A desktop that makes its fonts twice as large without scaling the window (QT_FONT_DPI=192 and
// no scaling, on a 1366 x 768 screen): the window's minimum stays the usual one, so a smaller
// window is still the musician's to choose; the player and the tool scroll together in one area,
// no column scrolls or cuts its content sideways, and "● Rec" is reached by the keyboard (the
// focus scrolls it into view) and then by the pointer.
class UnscaledLargeFont : public WindowLayout {
protected:
    void expectUnscaledLargeFont() {
        ASSERT_EQ(window->screen()->size(), QSize(1366, 768)) << "the screen is not scaled";
        EXPECT_NEAR(Typography::scale(), 2.0, 1e-9) << "the texts are twice the size";
    }
};

TEST_P(UnscaledLargeFont, EveryEnabledControlIsInReachInEveryMainState) {
    expectUnscaledLargeFont();
    expectEveryStateReachable();
}

TEST_P(UnscaledLargeFont, TheWindowKeepsItsSizeAndRecIsReachedByKeysAndPointer) {
    expectUnscaledLargeFont();
    loadSong();
    content->setStemMixerVisible(true);
    openToolWithAPass();
    waitUntilSettled();
    resizeTo(GetParam().size);
    waitUntilSettled();
    const std::string name = stateName("stem mixer and tool open");
    EXPECT_LE(window->minimumWidth(), 800) << name;
    EXPECT_LE(window->minimumHeight(), 600) << name;
    EXPECT_EQ(sizeText(window->size()), sizeText(QSize(GetParam().size.width, GetParam().size.height))) << name;
    keepShot(name);
    // Sideways, only the area that holds the player and the tool together scrolls (and the
    // step grid, along its bars): a column that scrolled on its own would hide the time or Notate
    // behind a second, nested bar.
    for (QScrollArea* area : window->findChildren<QScrollArea*>()) {
        if (!area->isVisible() || area->objectName() == QLatin1String("workspaceScroll") ||
            area->objectName() == QLatin1String("sequencerGridScroll")) {
            continue;
        }
        EXPECT_FALSE(area->horizontalScrollBar()->isVisible()) << name << ": " << describe(area) << " scrolls sideways";
        EXPECT_LE(area->widget()->minimumSizeHint().width(), area->viewport()->width())
            << name << ": " << describe(area) << " cuts its content sideways";
    }
    auto* rec = window->findChild<QWidget*>(QStringLiteral("transcriptionRecordButton"));
    ASSERT_NE(rec, nullptr);
    rec->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(QTest::qWaitFor([&] { return inViewUnscrolled(rec, window); }, 2000))
        << name << ": the focus on \u25CF Rec left it out of view";
    const QPoint at = rec->mapTo(window, rec->rect().center());
    QWidget* under = window->childAt(at);
    ASSERT_NE(under, nullptr) << name;
    EXPECT_TRUE(under == rec || rec->isAncestorOf(under)) << name << ": \u25CF Rec lies under " << describe(under);
    keepShot(name + " Rec focused");
    QTest::mouseClick(under, Qt::LeftButton, Qt::NoModifier, under->mapFrom(window, at));
    settleLayout();
    EXPECT_TRUE(content->currentSession()->isRecording()) << name << ": the click missed \u25CF Rec";
}

// The library column is as wide as its heading needs: "Library" and "Add Song" show whole.
TEST_P(UnscaledLargeFont, TheLibraryHeadingShowsWhole) {
    expectUnscaledLargeFont();
    loadSong();
    waitUntilSettled();
    resizeTo(GetParam().size);
    waitUntilSettled();
    const std::string name = stateName("a song open");
    auto* title = window->findChild<QLabel*>(QStringLiteral("libraryTitle"));
    auto* add = window->findChild<SymbolButton*>(QStringLiteral("addSongButton"));
    ASSERT_NE(title, nullptr);
    ASSERT_NE(add, nullptr);
    auto* columns = window->findChild<QSplitter*>(QStringLiteral("mainSplit"));
    ASSERT_NE(columns, nullptr);
    // As it opens, and with its divider dragged as far left as it goes.
    for (const bool narrowest : {false, true}) {
        if (narrowest) {
            const QList<int> sizes = columns->sizes();
            columns->setSizes({0, sizes.value(0) + sizes.value(1)});
            waitUntilSettled();
        }
        const std::string at = name + (narrowest ? ", the column at its narrowest" : ", as it opens");
        EXPECT_GE(title->width(), title->sizeHint().width()) << at << ": \"Library\" is cut";
        EXPECT_EQ(add->shownText(), QStringLiteral("Add Song")) << at;
        EXPECT_TRUE(add->geometry().intersected(title->geometry()).isEmpty()) << at << ": they overlap";
        keepShot(at + " library heading");
    }
}

// With the mixer and the tool open, the alignment panel widens the player's column as it comes:
// Align still stays under the pointer, so the second click leaves Align mode instead of pressing
// Notate, which the column scrolled back under it.
TEST_P(UnscaledLargeFont, ASecondClickOnAlignLandsOnAlignWithTheMixerAndToolOpen) {
    expectUnscaledLargeFont();
    loadSong();
    content->setStemMixerVisible(true);
    openToolWithAPass();
    waitUntilSettled();
    resizeTo(GetParam().size);
    waitUntilSettled();
    expectAlignClickedTwiceAndDone(stateName("Align clicked with the mixer and tool open"));
}

#if !defined(OSTINEL_LAYOUT_ON_A_SCALED_SCREEN) && !defined(OSTINEL_LAYOUT_LARGE_FONT_UNSCALED)
// The mixer's cards print the models folder, whose path wraps their text by its length: in the
// width with a scroll bar a card can take a line more than in the width without. A pane whose
// height lies between the two heights once sent the mixer under the player and back in one
// layout pass and freed the column's layout while it was being built. The mixer finds one place
// there and keeps it.
class MixerPlacement : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // A larger font makes the mixer taller than the pane of the smallest window.
        defaultFont_ = QApplication::font();
        QFont larger = defaultFont_;
        larger.setPointSizeF(15);
        QApplication::setFont(larger);
    }
    void TearDown() override {
        app.reset();
        QApplication::setFont(defaultFont_);
        ShellTest::TearDown();
    }

    /// Starts the program on data under root/<padding>, with a song and the mixer open.
    void start(const QString& padding) {
        app.reset();
        const QString data = root() + QLatin1Char('/') + padding;
        QDir().mkpath(data);
        AppPaths::setRootForTesting(data);
        app = std::make_unique<OstinelApp>(std::make_unique<OfflineOutputDevice>());
        window = &app->mainWindow();
        content = static_cast<ContentView*>(window->content());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->resize(1366, 900);
        const auto path = ostinel::testing::writeSilentWav(data, "placement.wav", 10.0);
        content->importFile(QString::fromStdString(path.string()));
        ASSERT_TRUE(QTest::qWaitFor([this] { return !content->isLoadingSong() && content->loadedSongId(); }, 20000));
        content->setStemMixerVisible(true);
        ASSERT_TRUE(QTest::qWaitFor([this] { return !content->playerView()->isMixerAnimating(); }, 5000));
        settleLayout();
    }

    /// The mixer's whole height in its column's width with and without a scroll bar beside.
    std::pair<int, int> mixerHeights() const {
        auto* panel = window->findChild<QWidget*>(QStringLiteral("stemMixerPanel"));
        auto* area = panel ? panel->findChild<QScrollArea*>() : nullptr;
        QWidget* inner = area ? area->widget() : nullptr;
        if (!inner) return {0, 0};
        const int width = panel->width() - 2 * area->frameWidth();
        const int bar = area->verticalScrollBar()->sizeHint().width();
        return {inner->heightForWidth(width), inner->heightForWidth(width - bar - 1)};
    }

    std::unique_ptr<OstinelApp> app;
    MainWindow* window = nullptr;
    ContentView* content = nullptr;
    QFont defaultFont_;
};

TEST_F(MixerPlacement, APaneAsTallAsTheMixerWithOrWithoutABarKeepsItInOnePlace) {
    // A models folder whose path wraps a card by a line more beside a bar.
    std::pair<int, int> heights;
    QString padding = QStringLiteral("p");
    for (; padding.size() < 80; padding += QLatin1Char(padding.size() % 3 ? 'i' : 'W')) {
        start(padding);
        heights = mixerHeights();
        if (heights.first > 0 && heights.first < heights.second) break;
    }
    ASSERT_LT(heights.first, heights.second) << "no folder path wrapped a card differently beside a bar";
    PlayerView* player = content->playerView();
    auto* body = player->findChild<QWidget*>(QStringLiteral("playerBody"));
    ASSERT_NE(body, nullptr);
    for (int target = heights.first - 2; target <= heights.second + 2; ++target) {
        const std::string name = "pane " + std::to_string(target) + " px (the mixer " + std::to_string(heights.first) +
                                 " or " + std::to_string(heights.second) + " px tall)";
        window->resize(1366, window->height() + target - body->height());
        settleLayout();
        const bool below = player->isMixerBelow();
        settleLayout();
        EXPECT_EQ(player->isMixerBelow(), below) << name << ": the mixer keeps moving";
        // Under the player, the column ends with the mixer's last card in reach.
        if (below) {
            QWidget* mixer = player->mixerColumn();
            EXPECT_TRUE(mixer->isVisible()) << name;
            EXPECT_GE(mixer->height(), heights.first) << name << ": the mixer under the player is cut";
        }
    }
}
#endif

#ifdef OSTINEL_LAYOUT_LARGE_FONT_UNSCALED
INSTANTIATE_TEST_SUITE_P(TwiceTheFont, UnscaledLargeFont,
                         ::testing::Values(LayoutCase{{1366, 768}, Appearance::Light},
                                           LayoutCase{{1000, 700}, Appearance::Dark}),
                         layoutCaseName);
#else
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(UnscaledLargeFont);
#endif

}  // namespace
}  // namespace ostinel::ui
