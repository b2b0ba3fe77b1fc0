// The pane's layout at the window's minimum size and above, with and without the stem mixer:
// every visible control lies inside its parent and inside the pane, nothing overlaps in the
// bottom row, and the mixer always sits beside the column (the pane's minimum width grows).

#include "Eventually.h"
#include "PlayerTestSupport.h"
#include "ui/player/AlignmentPanel.h"
#include "ui/player/BottomRow.h"
#include "ui/player/LinkButton.h"
#include "ui/player/NotateButton.h"
#include "ui/player/PlayerView.h"
#include "ui/player/TempoPanels.h"
#include "ui/player/TransportRow.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <vector>

namespace ostinel::ui {
namespace {

using testing::PlayerServices;

/// Stand-ins for the slots the window fills: the waveform section (260 px view, 8 px gap,
/// 28 px overview) and the 320 px stem mixer panel with a few buttons.
QWidget* waveformStandIn() {
    auto* widget = new QWidget;
    widget->setObjectName("waveformStandIn");
    widget->setMinimumSize(200, 296);
    widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return widget;
}

QWidget* mixerStandIn() {
    auto* widget = new QWidget;
    widget->setObjectName("mixerStandIn");
    widget->setFixedWidth(PlayerView::mixerWidth);
    auto* layout = new QVBoxLayout(widget);
    for (const char* name : {"splitBaseButton", "splitSixButton"}) {
        auto* button = new QPushButton(name, widget);
        button->setObjectName(name);
        layout->addWidget(button);
    }
    layout->addStretch(1);
    return widget;
}

struct LayoutCase {
    const char* what;
    int width, height;
    bool mixer, embedded, alignment, loop;
};

class PaneLayout : public ::testing::TestWithParam<LayoutCase> {};

/// Every visible descendant lies inside its parent (a scroll area's content may be taller than
/// its viewport: that part scrolls, it is not cut off).
void expectNothingClipped(QWidget* root) {
    const QRect window = root->rect();
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root) || widget->objectName().startsWith("qt_")) continue;
        QWidget* parent = widget->parentWidget();
        // The column's content may be taller than its viewport: that part scrolls.
        if (widget == root->findChild<QScrollArea*>("playerMainColumn")->widget()) {
            EXPECT_LE(widget->width(), parent->width());
            continue;
        }
        const std::string name = widget->objectName().isEmpty() ? widget->metaObject()->className()
                                                                : widget->objectName().toStdString();
        EXPECT_TRUE(QRect(QPoint(), parent->size()).contains(widget->geometry()))
            << name << " " << widget->geometry().x() << "," << widget->geometry().y() << " "
            << widget->width() << "x" << widget->height() << " in " << parent->width() << "x" << parent->height();
        if (auto* field = qobject_cast<QLineEdit*>(widget)) {
            // A field shows its whole value (4 px of padding on each side).
            EXPECT_LE(field->fontMetrics().horizontalAdvance(field->text()) + 8, field->width()) << name;
        } else if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLabel*>(widget) ||
                   qobject_cast<QComboBox*>(widget)) {
            EXPECT_GE(widget->width(), widget->minimumSizeHint().width()) << name << " squeezed";
            EXPECT_GE(widget->height(), widget->minimumSizeHint().height()) << name << " squeezed";
        }
        // Outside the scrolled content, everything lies inside the pane.
        if (!qobject_cast<QScrollArea*>(root->findChild<QScrollArea*>())->widget()->isAncestorOf(widget)) {
            const QRect global(widget->mapTo(root, QPoint()), widget->size());
            EXPECT_TRUE(window.contains(global)) << name << " outside the pane";
        }
    }
}

TEST_P(PaneLayout, NoControlIsClipped) {
    const LayoutCase& c = GetParam();
    PlayerServices s;
    const QUuid id = s.addSong("layout.wav", 8.0);
    s.load("layout.wav");
    if (c.loop) s.engine->setLoopRegion(LoopRegion{2.0, 6.0});
    PlayerView pane(*s.services);
    pane.setSongId(id);
    pane.setEmbeddedWorkspace(c.embedded);
    pane.setWaveformWidget(waveformStandIn());
    pane.setMixerWidget(mixerStandIn());
    pane.setStemMixerVisible(c.mixer);
    pane.setAlignmentMode(c.alignment);
    pane.resize(c.width, c.height);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    ASSERT_EVENTUALLY(!pane.isMixerAnimating(), 5000);
    QApplication::processEvents();
    QApplication::processEvents();

    expectNothingClipped(&pane);

    // The column never scrolls sideways: its content fits its width.
    QScrollArea* column = pane.mainColumn();
    EXPECT_LE(column->widget()->minimumSizeHint().width(), column->viewport()->width()) << c.what;
    EXPECT_FALSE(column->horizontalScrollBar()->isVisible()) << c.what;
    // The content is never squeezed below the height its controls need.
    EXPECT_GE(column->widget()->height(), column->widget()->minimumSizeHint().height()) << c.what;

    // The bottom row's pieces do not overlap.
    QWidget* content = column->widget();
    std::vector<std::pair<const char*, QRect>> pieces;
    for (auto [name, widget] : {std::pair<const char*, QWidget*>{"transport", pane.transportRow()},
                                {"notate", pane.notateButton()},
                                {"speed", pane.speedPanel()},
                                {"tempo", pane.tempoPanel()},
                                {"alignment", pane.alignmentPanel()}}) {
        if (widget->isVisibleTo(&pane)) pieces.emplace_back(name, QRect(widget->mapTo(content, QPoint()), widget->size()));
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_TRUE(content->rect().contains(pieces[i].second)) << pieces[i].first << " " << c.what;
        for (std::size_t j = i + 1; j < pieces.size(); ++j) {
            EXPECT_FALSE(pieces[i].second.intersects(pieces[j].second))
                << pieces[i].first << " overlaps " << pieces[j].first << " " << c.what;
        }
    }

    if (c.mixer) {
        QWidget* mixer = pane.mixerColumn();
        EXPECT_TRUE(mixer->isVisible());
        EXPECT_EQ(mixer->width(), PlayerView::mixerWidth);
        const QRect mixerRect(mixer->mapTo(&pane, QPoint()), mixer->size());
        EXPECT_EQ(mixerRect.right(), pane.width() - 1) << "the mixer sits at the trailing edge";
        const QRect columnRect(column->mapTo(&pane, QPoint()), column->size());
        // Beside the column, never over it: a pane too narrow for both grows to hold them.
        EXPECT_EQ(column->width(), pane.width() - PlayerView::mixerWidth);
        EXPECT_FALSE(columnRect.intersects(mixerRect));
        EXPECT_GE(pane.width(), c.width);
    } else {
        EXPECT_FALSE(pane.mixerColumn()->isVisible());
        EXPECT_EQ(column->width(), pane.width());
    }
}

// 476 x 548 is the detail area of an 800 x 600 window beside the sidebar, below the toolbar.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PaneLayout,
    ::testing::Values(LayoutCase{"minimum", 476, 548, false, false, false, true},
                      LayoutCase{"minimum with mixer", 476, 548, true, false, false, true},
                      LayoutCase{"minimum aligning with mixer", 476, 548, true, false, true, true},
                      LayoutCase{"minimum embedded", 476, 300, false, true, true, false},
                      LayoutCase{"medium with mixer", 800, 600, true, false, true, true},
                      LayoutCase{"narrow with mixer", 900, 700, true, false, false, true},
                      LayoutCase{"wide", 1400, 800, false, false, true, true},
                      LayoutCase{"wide with mixer", 1400, 800, true, true, true, true}));

TEST(PaneLayoutForms, TheBottomRowWrapsAtTheMinimumAndNotWhenWide) {
    PlayerServices s;
    s.addSong("forms.wav", 8.0);
    s.load("forms.wav");
    s.engine->setLoopRegion(LoopRegion{1.0, 2.0});
    PlayerView pane(*s.services);
    pane.setStemMixerVisible(false);
    pane.resize(476, 548);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    ASSERT_EVENTUALLY(pane.bottomRow()->form() != BottomRow::Form::Wide, 5000);
    QWidget* content = pane.mainColumn()->widget();
    const auto top = [&](QWidget* w) { return w->mapTo(content, QPoint()).y(); };
    EXPECT_LT(top(pane.transportRow()) + pane.transportRow()->height(), top(pane.speedPanel()) + 1);

    pane.resize(1400, 800);
    ASSERT_EVENTUALLY_EQ(pane.bottomRow()->form(), BottomRow::Form::Wide, 5000);
    const int middle = pane.transportRow()->mapTo(content, pane.transportRow()->rect().center()).y();
    for (QWidget* piece : {static_cast<QWidget*>(pane.speedPanel()), static_cast<QWidget*>(pane.tempoPanel()),
                           static_cast<QWidget*>(pane.notateButton())}) {
        const QRect r(piece->mapTo(content, QPoint()), piece->size());
        EXPECT_TRUE(r.top() <= middle && middle <= r.bottom()) << "one row";
    }
}

// A song of 100 minutes or more: Notate's region ("100:00.25–102:03.50") is wider than that of a
// shorter song. Its place is kept for it from the song's load: at every width the region fits,
// and nothing moves when the loop and Notate come.
TEST(PaneLayoutForms, NotateKeepsAPlaceThatFitsTheRegionOfALongSong) {
    PlayerServices s;
    s.addSong("long.wav", 8.0);
    s.load("long.wav");
    PlayerView pane(*s.services);
    pane.setStemMixerVisible(false);
    pane.resize(476, 548);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    s.engine->setDuration(6300.0);  // what the load of a song of 105 minutes reports
    NotateButton* notate = pane.notateButton();
    QWidget* content = pane.mainColumn()->widget();
    const std::vector<QWidget*> pieces{pane.transportRow(), notate, pane.speedPanel(), pane.tempoPanel()};
    const char* const names[] = {"transport", "Notate", "speed", "tempo"};
    const auto places = [&] {
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        }
        std::vector<QRect> out;
        for (QWidget* w : pieces) out.emplace_back(w->mapTo(content, QPoint()), w->size());
        return out;
    };
    for (int width = 476; width <= 1400; width += 4) {
        s.engine->setLoopRegion(std::nullopt);
        pane.resize(width, 548);
        const std::vector<QRect> before = places();
        s.engine->setLoopRegion(LoopRegion{6000.25, 6123.5});
        const std::vector<QRect> after = places();
        ASSERT_TRUE(notate->isVisible());
        ASSERT_EQ(notate->regionText(), QString("100:00.25") + QChar(0x2013) + "102:03.50");
        EXPECT_GE(notate->width(), notate->sizeHint().width()) << "width " << width << ": the region is cut";
        EXPECT_TRUE(content->rect().contains(after[1])) << "width " << width;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(after[i], before[i]) << "width " << width << ": " << names[i] << " moved when Notate came";
            if (i != 1) {
                EXPECT_FALSE(after[1].intersects(after[i])) << "width " << width << ": Notate over " << names[i];
            }
        }
        if (HasFailure()) break;
    }
}

TEST(PaneLayoutForms, AlignmentPanelIsWideWhenItFitsAndNarrowOtherwise) {
    PlayerServices s;
    s.addSong("align.wav", 8.0);
    s.load("align.wav");
    PlayerView pane(*s.services);
    pane.setStemMixerVisible(false);
    pane.setAlignmentMode(true);
    pane.resize(1400, 800);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    ASSERT_EVENTUALLY(pane.alignmentPanel()->isWide(), 5000);
    EXPECT_EQ(pane.alignmentPanel()->nudgeButtons()[0]->text(), "-10 ms");
    pane.resize(476, 548);
    ASSERT_EVENTUALLY(!pane.alignmentPanel()->isWide(), 5000);
    EXPECT_EQ(pane.alignmentPanel()->nudgeButtons()[0]->text(), QChar(0x2212) + QString("10 ms"));
    for (QAbstractButton* tile : pane.alignmentPanel()->nudgeButtons()) EXPECT_GE(tile->height(), 44);
}

// "Align" pressed from the keyboard in a short pane: the column scrolls to the waveform and the
// panel, and the focused control stays in view (the keys go on into the panel).
TEST(PaneLayoutForms, AlignFromTheKeyboardLeavesTheFocusInView) {
    PlayerServices s;
    s.addSong("align.wav", 8.0);
    s.load("align.wav");
    for (const QSize size : {QSize(476, 360), QSize(476, 548), QSize(900, 420)}) {
        SCOPED_TRACE(::testing::Message() << size.width() << "x" << size.height());
        PlayerView pane(*s.services);
        pane.setStemMixerVisible(false);
        pane.setWaveformWidget(waveformStandIn());
        pane.resize(size);
        pane.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
        pane.activateWindow();
        QAbstractButton* align = pane.tempoPanel()->alignButton();
        align->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        if (QApplication::focusWidget() != align) GTEST_SKIP() << "no focus on this platform";
        align->click();  // as Return on it does through the window's keys
        ASSERT_EVENTUALLY(pane.alignmentPanel()->isVisible(), 5000);
        QScrollArea* column = pane.mainColumn();
        const auto focusInView = [&] {
            QApplication::processEvents();
            QWidget* focused = QApplication::focusWidget();
            if (!focused) return false;
            const QRect shown(column->viewport()->mapToGlobal(QPoint()), column->viewport()->size());
            return shown.contains(QRect(focused->mapToGlobal(QPoint()), focused->size()));
        };
        ASSERT_EVENTUALLY(focusInView(), 5000);
        pane.setAlignmentMode(false);
    }
}

// The zoom hint comes and goes as the musician zooms in Align mode; in the stand-alone layout,
// where the column is centred, that moves nothing else: not the waveform being aimed at, not the
// nudges, not the bottom row.
TEST(PaneLayoutForms, TheZoomHintComingAndGoingMovesNothingElse) {
    PlayerServices s;
    s.addSong("hint.wav", 8.0);
    s.load("hint.wav");
    for (const QSize size : {QSize(600, 900), QSize(476, 548)}) {
        SCOPED_TRACE(::testing::Message() << size.width() << "x" << size.height());
        PlayerView pane(*s.services);
        pane.setStemMixerVisible(false);
        pane.setWaveformWidget(waveformStandIn());
        pane.setAlignmentMode(true);
        pane.resize(size);
        pane.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
        AlignmentPanel* panel = pane.alignmentPanel();
        ASSERT_EVENTUALLY(panel->isVisible() && !panel->isWide(), 5000);
        QWidget* waveform = pane.findChild<QWidget*>("waveformStandIn");
        const auto places = [&] {
            QApplication::processEvents();
            QApplication::processEvents();
            std::vector<QPoint> out;
            for (QWidget* w : {waveform, static_cast<QWidget*>(panel), static_cast<QWidget*>(pane.bottomRow()),
                               static_cast<QWidget*>(panel->nudgeButtons().front())}) {
                out.push_back(w->mapTo(&pane, QPoint()));
            }
            return out;
        };
        const std::vector<QPoint> before = places();
        for (const bool needed : {true, false, true, false}) {
            panel->setZoomNeededToGrabBeats(needed);
            EXPECT_EQ(panel->hintText().isEmpty(), !needed);
            EXPECT_EQ(places(), before) << (needed ? "shown" : "hidden");
        }
    }
}


// The loop toggle clicked twice at one place turns the loop on and then off: Notate coming and
// going moves no control of the bottom row, at every width from the pane's narrowest up, alone
// and embedded above the tool. (Notate used to be centred between flexible spaces, so its coming
// pushed the transport row sideways and the second click pressed Notate.)
TEST(PaneLayoutForms, NotateComingAndGoingMovesNothingAtAnyWidth) {
    PlayerServices s;
    s.addSong("still.wav", 1.0);  // short: each click builds a loop buffer
    s.load("still.wav");
    for (const bool embedded : {false, true}) {
        SCOPED_TRACE(embedded ? "embedded" : "stand-alone");
        // The pane in a window that keeps its size: laid out as shown, but neither painted nor
        // given a new backing store at each of the many widths.
        QWidget host;
        host.setAttribute(Qt::WA_DontShowOnScreen);
        host.resize(1800, 700);
        PlayerView pane(*s.services, &host);
        pane.setStemMixerVisible(false);
        pane.setEmbeddedWorkspace(embedded);
        pane.setWaveformWidget(waveformStandIn());
        const int height = embedded ? 340 : 548;
        pane.resize(pane.minimumSizeHint().width(), height);
        host.show();
        TransportRow* transport = pane.transportRow();
        const std::vector<QWidget*> pieces{transport->playPauseButton(), transport->positionLabel(),
                                           transport->loopToggle(), pane.speedPanel(), pane.tempoPanel(),
                                           pane.findChild<QWidget*>("waveformStandIn")};
        const auto settle = [] {
            for (int i = 0; i < 3; ++i) {
                QApplication::processEvents();
                QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            }
        };
        const auto places = [&] {
            settle();
            std::vector<QRect> out;
            for (QWidget* w : pieces) out.emplace_back(w->mapTo(&pane, QPoint()), w->size());
            return out;
        };
        const int narrowest = pane.minimumSizeHint().width();
        ASSERT_LE(narrowest, 476) << "the pane fits beside the sidebar of an 800 px window";
        // Up to the pane of a 1920 px window beside the sidebar, and a little beyond.
        const int widest = embedded ? 1700 : 1700;
        for (int width = narrowest; width <= widest; width += embedded ? 5 : 1) {
            pane.resize(width, height);
            settle();
            QAbstractButton* loop = transport->loopToggle();
            // Embedded, the column scrolls: the loop toggle is clicked where the musician sees it.
            pane.mainColumn()->ensureWidgetVisible(loop, 0, 0);
            const std::vector<QRect> before = places();
            const QPoint click = loop->mapTo(&pane, loop->rect().center());
            for (const bool on : {true, false}) {
                ASSERT_EQ(pane.childAt(click), loop) << "width " << width << ": the click lands on "
                                                     << (pane.childAt(click) ? pane.childAt(click)->objectName().toStdString()
                                                                             : std::string("nothing"));
                QTest::mouseClick(loop, Qt::LeftButton, {}, loop->mapFrom(&pane, click));
                ASSERT_EQ(s.engine->loopRegion().has_value(), on) << "width " << width;
                ASSERT_EQ(pane.notateButton()->isVisibleTo(&pane), on) << "width " << width;
                const std::vector<QRect> after = places();
                for (std::size_t i = 0; i < pieces.size(); ++i) {
                    ASSERT_EQ(after[i], before[i])
                        << "width " << width << ": " << pieces[i]->objectName().toStdString() << " moved when Notate "
                        << (on ? "came" : "went");
                }
            }
        }
    }
}

}  // namespace
}  // namespace ostinel::ui
