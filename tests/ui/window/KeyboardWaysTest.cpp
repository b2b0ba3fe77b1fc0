// The ways around the window without a mouse: Return and Escape leave the alignment mode from
// any button, a focused control is always in view, Return keeps the focus in the speed and
// count-in fields, closing the tool gives the focus back to "Notate", F6 moves between the
// window's parts, and the Menu key opens a row's menu.

#include "WindowTestSupport.h"

#include "StemTestSupport.h"

#include "transcription/TranscriptionEngine.h"
#include "ui/player/AlignmentPanel.h"
#include "ui/player/NotateButton.h"
#include "ui/player/PlayerView.h"
#include "ui/transcription/TranscriptionView.h"
#include "ui/window/LibrarySidebar.h"

#include <QAbstractScrollArea>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>

namespace ostinel::ui::testing {
namespace {

using ostinel::testing::installRandomStemModel;

class KeyboardWays : public WindowTest {
protected:
    static void type(const QString& text) {
        QTest::keyClicks(QApplication::focusWidget(), text);
        settle();
    }

    /// The shown control of that name (the alignment panel's two forms share their names).
    QWidget* control(const char* name) const {
        QWidget* found = nullptr;
        for (QWidget* widget : view->findChildren<QWidget*>(QString::fromLatin1(name))) {
            if (!found || widget->isVisible()) found = widget;
        }
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    /// Gives `name` the focus as Tab would.
    QWidget* focus(const char* name) {
        QWidget* widget = control(name);
        if (widget) widget->setFocus(Qt::TabFocusReason);
        settle();
        return widget;
    }

    std::optional<ContentView::Part> focusedPart() const { return view->partOf(QApplication::focusWidget()); }
};

// --- Return and Escape in the alignment mode -----------------------------------------------------

struct AlignExit {
    const char* focused;
    int key;
};

class AlignmentExit : public KeyboardWays, public ::testing::WithParamInterface<AlignExit> {};

TEST_P(AlignmentExit, LeavesTheModeAndPressesNothing) {
    shownWindow();
    loadTone();
    engine->setPlaybackSpeed(1.5);
    const double offset = engine->tempo().offset();
    view->setAlignmentMode(true);
    settle();
    QWidget* button = focus(GetParam().focused);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->hasFocus());

    press(GetParam().key);
    EXPECT_FALSE(view->isAlignmentMode()) << "the mode stayed on";
    EXPECT_DOUBLE_EQ(engine->playbackSpeed(), 1.5) << "Reset was pressed";
    EXPECT_DOUBLE_EQ(engine->tempo().offset(), offset) << "a nudge was pressed";
    EXPECT_FALSE(asked.contains(QStringLiteral("Add Song"))) << "the file dialog opened";
    // The focus never falls out of the window: a button of the gone panel hands it to "Align".
    QWidget* now = QApplication::focusWidget();
    ASSERT_NE(now, nullptr);
    if (view->playerView()->alignmentPanel()->isAncestorOf(button)) {
        EXPECT_EQ(now->objectName(), QStringLiteral("alignMetronomeButton"));
    } else {
        EXPECT_EQ(now, button);
    }
    // Once out of the mode the same key on a button presses it again.
    if (GetParam().key == Qt::Key_Return && now->objectName() == QStringLiteral("speedResetButton")) {
        press(Qt::Key_Return);
        EXPECT_DOUBLE_EQ(engine->playbackSpeed(), 1.0);
    }
}

const AlignExit alignExits[] = {
    {"speedResetButton", Qt::Key_Return}, {"speedResetButton", Qt::Key_Enter}, {"addSongButton", Qt::Key_Return},
    {"addSongButton", Qt::Key_Escape},    {"tapTempoButton", Qt::Key_Return},
    {"nudgeBeatOffsetButton_minus10ms", Qt::Key_Return}, {"nudgeBeatOffsetButton_plus1ms", Qt::Key_Escape},
    {"doneAlignMetronomeButton", Qt::Key_Return},
};

INSTANTIATE_TEST_SUITE_P(Keys, AlignmentExit, ::testing::ValuesIn(alignExits));

TEST_F(KeyboardWays, ReturnOnAddSongOutsideTheAlignmentModeStillOpensTheDialog) {
    // The fixture's own check: the dialog the table above must not see is seen here.
    shownWindow();
    loadTone();
    focus("addSongButton");
    press(Qt::Key_Return);
    EXPECT_TRUE(asked.contains(QStringLiteral("Add Song")));
}

// --- A focused control is in view ----------------------------------------------------------------

/// The part of `w` its ancestors leave visible, in the window's coordinates.
QRect visiblePart(const QWidget* w) {
    const QWidget* top = w->window();
    QRect visible(w->mapTo(top, QPoint()), w->size());
    for (const QWidget* a = w->parentWidget(); a && a != top; a = a->parentWidget()) {
        visible &= QRect(a->mapTo(top, QPoint()), a->size());
    }
    return visible;
}

/// The smallest viewport of a scroll area around `w`, or none.
std::optional<QSize> viewportAround(const QWidget* w) {
    std::optional<QSize> smallest;
    for (const QWidget* a = w->parentWidget(); a; a = a->parentWidget()) {
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(a); area && area->viewport()->isAncestorOf(w)) {
            const QSize size = area->viewport()->size();
            smallest = smallest ? smallest->boundedTo(size) : size;
        }
    }
    return smallest;
}

TEST_F(KeyboardWays, EveryControlTabReachesIsScrolledIntoView) {
    // 800 x 600 with the tool and the mixer open: the player pane and the mixer scroll.
    shownWindow(QSize(800, 600));
    loadTone();
    view->setStemMixerVisible(true);
    view->requestNotate({1.0, 5.0});
    settle();
    ASSERT_TRUE(view->isTranscriptionToolShown());
    // The mixer slides in: sizes move until it is in place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->playerView()->isMixerAnimating(); }, 10000));
    // Every scrolling part scrolled to its end, as the wheel leaves it: Tab enters each from
    // outside, where its first control lies out of view.
    int scrolledAway = 0;
    for (QAbstractScrollArea* area : view->findChildren<QAbstractScrollArea*>()) {
        QScrollBar* bar = area->verticalScrollBar();
        if (area->isVisible() && bar->maximum() > 0) {
            bar->setValue(bar->maximum());
            ++scrolledAway;
        }
    }
    ASSERT_GE(scrolledAway, 2) << "the window is small enough for its parts to scroll";
    settle();
    view->setFocus(Qt::OtherFocusReason);
    QList<QWidget*> seen;
    int scrolled = 0;
    for (int i = 0; i < 200; ++i) {
        press(Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        if (!focused || seen.contains(focused)) break;
        seen << focused;
        const std::optional<QSize> viewport = viewportAround(focused);
        if (!viewport) continue;
        ++scrolled;
        const QRect whole(focused->mapTo(focused->window(), QPoint()), focused->size());
        const QRect shown = visiblePart(focused);
        const std::string what = focused->objectName().toStdString() + " (" + focused->metaObject()->className() + ")";
        if (focused->width() <= viewport->width() && focused->height() <= viewport->height()) {
            EXPECT_EQ(shown, whole) << what << " is not wholly in view";
        } else {
            EXPECT_FALSE(shown.isEmpty()) << what << " is out of view";
        }
    }
    EXPECT_GT(scrolled, 5) << "the walk reached the controls of the scrolling parts";
}

// --- Return in the speed and count-in fields ------------------------------------------------------

TEST_F(KeyboardWays, ReturnInTheSpeedAndCountInFieldsKeepsTheFocusThere) {
    shownWindow();
    loadTone();
    engine->setIsCountInEnabled(true);
    settle();
    struct Field {
        const char* name;
        const char* typed;
        std::function<bool(AudioEngine&)> taken;
    };
    const Field fields[] = {
        {"speedTextField", "1.5", [](AudioEngine& e) { return e.playbackSpeed() == 1.5; }},
        {"countInBeatsField", "3", [](AudioEngine& e) { return e.countInBeats() == 3; }},
        {"speedTextField", "fast", [](AudioEngine& e) { return e.playbackSpeed() == 1.5; }},  // refused
    };
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        auto* edit = qobject_cast<QLineEdit*>(focus(field.name));
        ASSERT_NE(edit, nullptr);
        edit->selectAll();
        type(QString::fromLatin1(field.typed));
        press(Qt::Key_Return);
        EXPECT_TRUE(field.taken(*engine)) << field.typed;
        EXPECT_EQ(QApplication::focusWidget(), edit) << "the focus left the field";
        EXPECT_EQ(edit->selectedText(), edit->text()) << "the value is selected for the next one";
        // The next Tab goes on from the field, not from the window's first control.
        QWidget* next = edit->nextInFocusChain();
        while (next && !(next->focusPolicy() & Qt::TabFocus && next->isVisible() && next->isEnabled())) {
            next = next->nextInFocusChain();
        }
        press(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next);
    }
    // The BPM field gives its focus up on Return, as before.
    auto* bpm = qobject_cast<QLineEdit*>(focus("bpmTextField"));
    ASSERT_NE(bpm, nullptr);
    bpm->selectAll();
    type(QStringLiteral("90"));
    press(Qt::Key_Return);
    EXPECT_EQ(engine->tempo().bpm(), 90.0);
    EXPECT_FALSE(bpm->hasFocus());
}

TEST_F(KeyboardWays, ClosingTheToolGivesTheFocusBackToNotate) {
    shownWindow();
    loadTone();
    engine->setLoopRegion(LoopRegion{1.0, 5.0});
    settle();
    QWidget* notate = control("notateButton");
    ASSERT_NE(notate, nullptr);
    ASSERT_TRUE(notate->isVisible());
    struct Closing {
        const char* how;
        int key;
        Qt::KeyboardModifiers modifiers;
    };
    for (const Closing& closing : {Closing{"Ctrl+W", Qt::Key_W, Qt::ControlModifier}, Closing{"Escape", Qt::Key_Escape, {}}}) {
        SCOPED_TRACE(closing.how);
        focus("notateButton");
        press(Qt::Key_Return);
        ASSERT_TRUE(view->isTranscriptionToolShown());
        // The focus on a control of the tool, as Tab leaves it there.
        QWidget* inTool = nullptr;
        for (QWidget* w : view->transcriptionView()->findChildren<QWidget*>()) {
            if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled() && !qobject_cast<QLineEdit*>(w)) {
                inTool = w;
                break;
            }
        }
        ASSERT_NE(inTool, nullptr);
        inTool->setFocus(Qt::TabFocusReason);
        settle();
        press(closing.key, closing.modifiers);
        ASSERT_FALSE(view->isTranscriptionToolShown());
        EXPECT_EQ(QApplication::focusWidget(), notate);
    }
}

// --- F6 ----------------------------------------------------------------------------------------

TEST_F(KeyboardWays, F6MovesBetweenThePartsOfTheWindowAndBack) {
    using Part = ContentView::Part;
    installRandomStemModel(DemucsStemSeparationModel::htdemucs);  // the mixer offers a split
    shownWindow();
    loadTone();
    view->setStemMixerVisible(true);
    view->requestNotate({1.0, 5.0});
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QWidget* split = control("stemModelButton_htdemucs");
        return split && split->isVisible() && split->isEnabled() && !view->playerView()->isMixerAnimating();
    }, 10000));
    focus("addSongButton");
    ASSERT_EQ(focusedPart(), Part::Library);

    const Part forward[] = {Part::Player, Part::Mixer, Part::Tool, Part::Library};
    for (const Part part : forward) {
        press(Qt::Key_F6);
        EXPECT_EQ(focusedPart(), part);
        EXPECT_TRUE(QApplication::focusWidget()->isVisible());
    }
    const Part back[] = {Part::Tool, Part::Mixer, Part::Player, Part::Library};
    for (const Part part : back) {
        press(Qt::Key_F6, Qt::ShiftModifier);
        EXPECT_EQ(focusedPart(), part);
    }

    // A part gets back the control last focused in it.
    focus("speedResetButton");
    press(Qt::Key_F6);
    ASSERT_EQ(focusedPart(), Part::Mixer);
    press(Qt::Key_F6, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), control("speedResetButton"));

    // From a text field too (the library's filter), and a hidden part is passed over.
    view->setStemMixerVisible(false);
    view->requestCloseTool();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->playerView()->isMixerAnimating(); }, 10000));
    settle();
    focus("libraryFilter");
    press(Qt::Key_F6);
    EXPECT_EQ(focusedPart(), Part::Player);
    press(Qt::Key_F6);
    EXPECT_EQ(focusedPart(), Part::Library);
}

// Escape in a value field gives up its focus; the keys then go on from the part it was in, both
// ways: Shift+F6 went back into the field while F6 went on.
TEST_F(KeyboardWays, F6AndShiftF6GoOnFromTheFieldEscapeLeft) {
    using Part = ContentView::Part;
    installRandomStemModel(DemucsStemSeparationModel::htdemucs);
    shownWindow();
    loadTone();
    view->setStemMixerVisible(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->playerView()->isMixerAnimating(); }, 10000));
    settle();
    const struct {
        Qt::KeyboardModifiers modifiers;
        Part expected;
    } ways[] = {{Qt::ShiftModifier, Part::Library}, {Qt::NoModifier, Part::Mixer}};
    for (const auto& way : ways) {
        QWidget* field = focus("speedTextField");
        ASSERT_TRUE(field && field->hasFocus());
        press(Qt::Key_Escape);
        ASSERT_FALSE(field->hasFocus());
        press(Qt::Key_F6, way.modifiers);
        EXPECT_EQ(focusedPart(), way.expected) << (way.modifiers ? "Shift+F6" : "F6");
    }
}

TEST_F(KeyboardWays, F6WithNoSongGoesBetweenTheLibraryAndTheEmptyView) {
    using Part = ContentView::Part;
    shownWindow();
    focus("addSongButton");
    press(Qt::Key_F6);
    EXPECT_EQ(focusedPart(), Part::Player);
    press(Qt::Key_F6);
    EXPECT_EQ(focusedPart(), Part::Library);
}

// --- The row's menu from the keyboard --------------------------------------------------------------

struct MenuKey {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
};

class RowMenu : public KeyboardWays, public ::testing::WithParamInterface<MenuKey> {};

TEST_P(RowMenu, OpensOnThePatternRowAndDeletes) {
    shownWindow();
    loadTone();
    const QUuid song = view->selectedSongId().value();
    view->requestNotate({1.0, 5.0});
    settle();
    TranscriptionEngine& session = *view->currentSession();
    session.startRecording();
    for (int i = 0; i < 4; ++i) {
        session.recordTap(2.0 + 0.5 * i);
        session.recordInstrumentHit(DrumVoice::kick, 2.0 + 0.5 * i);
    }
    session.finishRecording();
    emit view->transcriptionView()->savePatternRequested(QStringLiteral("Verse"));
    settle();
    ASSERT_EQ(patterns->patterns().size(), 1u);
    LibrarySidebar& sidebar = *view->sidebar();
    if (!sidebar.isExpanded(song)) sidebar.toggleExpanded(song);
    settle();

    // The list has the keys, its current row the pattern's.
    focus("songList");
    int patternRow = -1;
    for (int i = 0; i < sidebar.rowCount(); ++i) {
        if (sidebar.row(i)->kind() == SidebarRow::Kind::Pattern) patternRow = i;
    }
    ASSERT_GE(patternRow, 0);
    while (sidebar.highlightedRow() != patternRow) {
        const int before = sidebar.highlightedRow();
        press(before < patternRow ? Qt::Key_Down : Qt::Key_Up);
        ASSERT_NE(sidebar.highlightedRow(), before);
    }

    // The menu opens under the row; its "Delete" asks about the pattern.
    QStringList items;
    QPoint shownAt;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(QTest::qWaitFor([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; }, 5000));
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        shownAt = menu->pos();
        for (QAction* action : menu->actions()) items << action->text();
        menu->setActiveAction(menu->actions().value(0));
        QTest::keyClick(menu, Qt::Key_Return);
    });
    press(GetParam().key, GetParam().modifiers);
    EXPECT_EQ(items, QStringList{QStringLiteral("Delete")});
    const SidebarRow* row = sidebar.row(patternRow);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(QRect(row->mapToGlobal(QPoint()), row->size() + QSize(0, row->height())).contains(shownAt))
        << "the menu opened away from its row";
    EXPECT_EQ(asked.size(), 1) << asked.join(", ").toStdString();
}

const MenuKey menuKeys[] = {
    {"MenuKey", Qt::Key_Menu, Qt::NoModifier},
    {"ShiftF10", Qt::Key_F10, Qt::ShiftModifier},
};

INSTANTIATE_TEST_SUITE_P(Keys, RowMenu, ::testing::ValuesIn(menuKeys),
                         [](const ::testing::TestParamInfo<MenuKey>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostinel::ui::testing
