// The window without a mouse: Tab reaches every control of each view and a ring shows which;
// Return acts on a focused button, the arrows move a focused dial or slider; and a screen
// reader's view of the same controls reads names a person would use, with values for dials.

#include "WindowTestSupport.h"

#include "transcription/TranscriptionEngine.h"
#include "ui/common/Focus.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/transcription/TranscriptionView.h"
#include "ui/window/LibrarySidebar.h"

#include <QAbstractSlider>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>

#include <functional>

namespace ostinel::ui::testing {
namespace {

/// What a person can press, turn or type into.
bool isControl(const QWidget* widget) {
    if (qobject_cast<const QScrollBar*>(widget)) return false;  // the wheel and the pointer's
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QLineEdit*>(widget) ||
           qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractSlider*>(widget) ||
           dynamic_cast<const KeyboardControl*>(widget);
}

/// The controls a person sees and can use now under `root`.
QList<QWidget*> usableControls(QWidget* root) {
    QList<QWidget*> found;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (isControl(widget) && widget->isVisibleTo(root->window()) && widget->isEnabled()) found << widget;
    }
    return found;
}

class KeyboardAccessTest : public WindowTest {
protected:
    /// Tabs once round the window from its first control: the focus widgets in order.
    QList<QWidget*> tabRound() {
        QList<QWidget*> order;
        view->setFocus(Qt::OtherFocusReason);
        for (int i = 0; i < 200; ++i) {
            press(Qt::Key_Tab);
            QWidget* focus = QApplication::focusWidget();
            if (!focus || order.contains(focus)) break;
            order << focus;
        }
        return order;
    }

    /// Tabs until the control named `name` has the focus.
    QWidget* tabTo(const QString& name) {
        for (QWidget* widget : tabRound()) {
            if (widget->objectName() == name) {
                widget->setFocus(Qt::TabFocusReason);
                settle();
                return widget;
            }
        }
        ADD_FAILURE() << "Tab never reaches " << name.toStdString();
        return nullptr;
    }

    /// Reaches every usable control of the window by Tab, each with the ring around it when it
    /// is not a framed text field.
    void expectTabReachesEverything(const char* where) {
        SCOPED_TRACE(where);
        const QList<QWidget*> order = tabRound();
        for (QWidget* control : usableControls(view.get())) {
            EXPECT_TRUE(order.contains(control)) << "Tab misses " << control->objectName().toStdString() << " ("
                                                 << readableName(control).toStdString() << ")";
        }
        for (QWidget* focus : order) {
            focus->setFocus(Qt::TabFocusReason);
            settle();
            const auto* field = qobject_cast<QLineEdit*>(focus);
            const bool ringed = !field || !field->hasFrame();
            if (ringed) {
                EXPECT_EQ(focusRingTarget(), focus) << "no ring around " << focus->objectName().toStdString();
            }
        }
    }

    /// Reads every widget of the window as a screen reader does.
    void expectReadableNames(const char* where) {
        SCOPED_TRACE(where);
        QHash<QString, QString> controlNamed;  // name -> identifier: no two controls share one
        for (QWidget* widget : view->findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(view.get())) continue;
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
            ASSERT_NE(node, nullptr);
            const QString name = node->text(QAccessible::Name);
            const bool control = isControl(widget) || widget->focusPolicy() != Qt::NoFocus;
            // No part of the window, control or container, reads its identifier aloud.
            if (!widget->objectName().isEmpty()) {
                EXPECT_NE(name, widget->objectName()) << "reads its identifier: " << name.toStdString();
            }
            if (control) {
                EXPECT_FALSE(name.trimmed().isEmpty()) << "no name: " << widget->objectName().toStdString() << " "
                                                       << widget->metaObject()->className();
                EXPECT_NE(node->role(), QAccessible::Client) << "a plain client: " << widget->objectName().toStdString();
                if (!qobject_cast<QScrollBar*>(widget) && !name.trimmed().isEmpty()) {
                    const QString other = controlNamed.value(name);
                    EXPECT_TRUE(other.isNull()) << "two controls read '" << name.toStdString() << "': "
                                                << other.toStdString() << " and " << widget->objectName().toStdString();
                    controlNamed.insert(name, widget->objectName());
                }
            }
            if (dynamic_cast<ValueControl*>(widget)) {
                EXPECT_TRUE(node->role() == QAccessible::Dial || node->role() == QAccessible::Slider);
                QAccessibleValueInterface* value = node->valueInterface();
                ASSERT_NE(value, nullptr) << widget->objectName().toStdString();
                EXPECT_LT(value->minimumValue().toDouble(), value->maximumValue().toDouble());
                EXPECT_FALSE(node->text(QAccessible::Value).isEmpty());
            }
        }
    }
};

TEST_F(KeyboardAccessTest, TabReachesEveryControlOfEachViewWithARing) {
    shownWindow();
    expectTabReachesEverything("empty library");
    loadTone();
    expectTabReachesEverything("player");
    view->setStemMixerVisible(true);
    settle();
    expectTabReachesEverything("player with the mixer");
    view->setAlignmentMode(true);
    settle();
    expectTabReachesEverything("alignment");
    view->setAlignmentMode(false);
    view->requestNotate({1.0, 5.0});
    settle();
    ASSERT_TRUE(view->isTranscriptionToolShown());
    expectTabReachesEverything("transcription tool");
}

TEST_F(KeyboardAccessTest, EveryControlReadsItsNameAndDialsTheirValue) {
    shownWindow();
    expectReadableNames("empty library");
    loadTone();
    view->setStemMixerVisible(true);
    settle();
    expectReadableNames("player with the mixer");
    view->requestNotate({1.0, 5.0});
    settle();
    expectReadableNames("transcription tool");

    // The names the issue heard read as identifiers, now as a person says them.
    const std::pair<const char*, const char*> expected[] = {
        {"tapTempoButton", "Tap"},           {"speedResetButton", "Reset"},   {"speedTextField", "Speed"},
        {"bpmTextField", "BPM"},             {"addSongButton", "Add Song"},   {"stemMixerToggleButton", "Hide Stem Mixer"},
        {"speedDial", "Playback speed"},     {"bpmDial", "Tempo"},
    };
    for (const auto& [id, name] : expected) {
        auto* widget = view->findChild<QWidget*>(QString::fromLatin1(id));
        ASSERT_NE(widget, nullptr) << id;
        EXPECT_EQ(QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name), QString::fromLatin1(name)) << id;
    }
    // The position reads as what it is, in whole seconds (its hundredths would be a new name with
    // every frame); the song list is a list of rows.
    auto* position = view->findChild<QLabel*>(QStringLiteral("currentTimestampLabel"));
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(position->text(), QStringLiteral("0:00.00"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(position)->text(QAccessible::Name), QStringLiteral("Playhead position, 0:00"));
    auto* row = view->findChild<SidebarRow*>(QStringLiteral("songRow-0"));
    ASSERT_NE(row, nullptr);
    QAccessibleInterface* rowNode = QAccessible::queryAccessibleInterface(row);
    EXPECT_EQ(rowNode->role(), QAccessible::ListItem);
    EXPECT_EQ(rowNode->text(QAccessible::Name), QStringLiteral("tone"));
    bool inList = false;
    for (QAccessibleInterface* up = rowNode->parent(); up && !inList; up = up->parent()) inList = up->role() == QAccessible::List;
    EXPECT_TRUE(inList);
}

TEST_F(KeyboardAccessTest, DialsAreSetThroughTheirAccessibleValue) {
    shownWindow();
    loadTone();
    auto* speed = view->findChild<QWidget*>(QStringLiteral("speedDial"));
    ASSERT_NE(speed, nullptr);
    QAccessibleValueInterface* value = QAccessible::queryAccessibleInterface(speed)->valueInterface();
    ASSERT_NE(value, nullptr);
    value->setCurrentValue(1.5);
    EXPECT_DOUBLE_EQ(engine->playbackSpeed(), 1.5);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(speed)->text(QAccessible::Value), QStringLiteral("1.50"));
    value->setCurrentValue(9.0);  // out of range: the end, never beyond
    EXPECT_DOUBLE_EQ(engine->playbackSpeed(), 2.0);
}

TEST_F(KeyboardAccessTest, ScreenReaderSeesTheListsRowsTogglesPickersAndShownValues) {
    shownWindow();
    import(writeTone(folder(), QStringLiteral("one.wav"), 4.0));
    import(writeTone(folder(), QStringLiteral("two.wav"), 4.0));
    import(writeTone(folder(), QStringLiteral("three.wav"), 4.0));
    ASSERT_EQ(library->songs().size(), 3u);
    settle();

    // On/off buttons read as checkable, with their state (on the song loaded last).
    for (const char* id : {"loopToggleButton", "metronomeToggleButton", "countInToggleButton", "stemMixerToggleButton"}) {
        auto* button = view->findChild<QAbstractButton*>(QString::fromLatin1(id));
        ASSERT_NE(button, nullptr) << id;
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(button);
        EXPECT_EQ(node->role(), QAccessible::CheckBox) << id;
        EXPECT_TRUE(node->state().checkable) << id;
        EXPECT_EQ(bool(node->state().checked), button->isChecked()) << id;
        button->click();
        settle();
        EXPECT_EQ(bool(node->state().checked), button->isChecked()) << id;
        EXPECT_TRUE(button->isChecked() || std::string(id) == "stemMixerToggleButton") << id;
    }

    // The list holds exactly its rows, each selectable, the selected one so; the current row
    // is focused while the list has the keyboard.
    auto* list = view->findChild<QWidget*>(QStringLiteral("songList"));
    ASSERT_NE(list, nullptr);
    QAccessibleInterface* listNode = QAccessible::queryAccessibleInterface(list);
    ASSERT_EQ(listNode->role(), QAccessible::List);
    EXPECT_EQ(listNode->text(QAccessible::Name), QStringLiteral("Songs"));
    ASSERT_EQ(listNode->childCount(), 3);
    auto* sidebar = view->findChild<LibrarySidebar*>();
    ASSERT_NE(sidebar, nullptr);
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface* row = listNode->child(i);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->role(), QAccessible::ListItem);
        EXPECT_EQ(row->object(), sidebar->row(i));
        EXPECT_EQ(listNode->indexOfChild(row), i);
        EXPECT_EQ(row->parent()->object(), list);
        EXPECT_TRUE(row->state().selectable);
        EXPECT_EQ(row->state().selected, sidebar->row(i)->selected) << i;
    }
    sidebar->filterField()->setFocus();
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    EXPECT_TRUE(listNode->child(1)->state().focused);
    EXPECT_FALSE(listNode->child(0)->state().focused);
    press(Qt::Key_Return);
    settle();
    EXPECT_TRUE(listNode->child(1)->state().selected);
    EXPECT_FALSE(listNode->child(0)->state().selected);

    // A save that changes no title keeps every row: none is made again, none renamed.
    QList<QPointer<QWidget>> rows;
    for (int i = 0; i < sidebar->rowCount(); ++i) rows << sidebar->row(i);
    library->updateSong(library->songs()[1].id, [](Song& s) { s.playbackSpeed = 0.8; });
    settle();
    for (int i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].data(), sidebar->row(i)) << "row " << i << " was made again by a save";
    }

    // The drum tool's pickers read their label and the value they show; Swing its percentage.
    // The song chosen above loads first: the tool opens on a loaded song.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            view->requestNotate({0.5, 3.5});
            settle();
            return view->isTranscriptionToolShown();
        },
        20000));
    for (const auto& [id, label] : {std::pair{"transcriptionTapMenu", "Tap"}, std::pair{"transcriptionQuantMenu", "Quant"},
                                    std::pair{"transcriptionMaxMenu", "Max"}, std::pair{"transcriptionTimeMenu", "Time"}}) {
        auto* picker = view->findChild<QAbstractButton*>(QString::fromLatin1(id));
        ASSERT_NE(picker, nullptr) << id;
        EXPECT_EQ(QAccessible::queryAccessibleInterface(picker)->text(QAccessible::Name),
                  QString::fromLatin1(label) + QStringLiteral(": ") + picker->text())
            << id;
    }
    auto* swing = view->findChild<QAbstractSlider*>(QStringLiteral("transcriptionSwingSlider"));
    ASSERT_NE(swing, nullptr);
    swing->setValue(12);  // 1.2 %, shown as "1%"
    QAccessibleValueInterface* swingValue = QAccessible::queryAccessibleInterface(swing)->valueInterface();
    ASSERT_NE(swingValue, nullptr);
    EXPECT_DOUBLE_EQ(swingValue->currentValue().toDouble(), 1.0);
    EXPECT_DOUBLE_EQ(swingValue->maximumValue().toDouble(), 100.0);
    swing->setValue(1000);
    EXPECT_DOUBLE_EQ(swingValue->currentValue().toDouble(), 100.0);
}

struct Act {
    const char* control;
    int key;
    const char* what;
    std::function<bool(AudioEngine&)> before;
    std::function<bool(AudioEngine&)> after;
};

class KeyboardActTest : public KeyboardAccessTest, public ::testing::WithParamInterface<Act> {};

TEST_P(KeyboardActTest, AFocusedControlActsOnItsKey) {
    const Act& act = GetParam();
    shownWindow();
    loadTone();
    ASSERT_TRUE(act.before(*engine));
    QWidget* control = tabTo(QString::fromLatin1(act.control));
    ASSERT_NE(control, nullptr);
    press(act.key);
    EXPECT_TRUE(act.after(*engine)) << act.what;
    EXPECT_EQ(QApplication::focusWidget(), control) << "the focus stays where it was";
}

const Act acts[] = {
    {"loopToggleButton", Qt::Key_Return, "Return on Loop makes a loop",
     [](AudioEngine& e) { return !e.loopRegion(); }, [](AudioEngine& e) { return e.loopRegion().has_value(); }},
    {"metronomeToggleButton", Qt::Key_Enter, "Enter on the metronome switches it on",
     [](AudioEngine& e) { return !e.metronome().isEnabled(); }, [](AudioEngine& e) { return e.metronome().isEnabled(); }},
    {"countInToggleButton", Qt::Key_Return, "Return on Count-in switches it on",
     [](AudioEngine& e) { return !e.isCountInEnabled(); }, [](AudioEngine& e) { return e.isCountInEnabled(); }},
    {"speedDial", Qt::Key_Up, "Up on the speed dial raises the speed a step",
     [](AudioEngine& e) { return e.playbackSpeed() == 1.0; }, [](AudioEngine& e) { return std::abs(e.playbackSpeed() - 1.05) < 1e-9; }},
    {"speedDial", Qt::Key_PageDown, "Page Down on the speed dial lowers it a page",
     [](AudioEngine& e) { return e.playbackSpeed() == 1.0; }, [](AudioEngine& e) { return std::abs(e.playbackSpeed() - 0.5) < 1e-9; }},
    {"speedDial", Qt::Key_Left, "Left on the speed dial turns it, it does not seek",
     [](AudioEngine& e) { return e.currentPosition() == 0.0; },
     [](AudioEngine& e) { return std::abs(e.playbackSpeed() - 0.95) < 1e-9 && e.currentPosition() == 0.0; }},
    {"bpmDial", Qt::Key_Right, "Right on the tempo dial adds one BPM",
     [](AudioEngine& e) { return e.tempo().bpm() == 120.0; }, [](AudioEngine& e) { return e.tempo().bpm() == 121.0; }},
    {"bpmDial", Qt::Key_PageUp, "Page Up on the tempo dial adds ten",
     [](AudioEngine& e) { return e.tempo().bpm() == 120.0; }, [](AudioEngine& e) { return e.tempo().bpm() == 130.0; }},
    // Space stays play/pause on a focused button; the shortcuts keep working beside it.
    {"loopToggleButton", Qt::Key_Space, "Space on a focused button plays, the button stays as it was",
     [](AudioEngine& e) { return !e.isPlaying(); }, [](AudioEngine& e) { return e.isPlaying() && !e.loopRegion(); }},
    {"metronomeToggleButton", Qt::Key_L, "l on a focused button still toggles the loop",
     [](AudioEngine& e) { return !e.loopRegion(); }, [](AudioEngine& e) { return e.loopRegion().has_value() && !e.metronome().isEnabled(); }},
    {"loopToggleButton", Qt::Key_Right, "Right on a focused button still seeks",
     [](AudioEngine& e) { return e.currentPosition() == 0.0; }, [](AudioEngine& e) { return e.currentPosition() > 0.5; }},
};

INSTANTIATE_TEST_SUITE_P(Keys, KeyboardActTest, ::testing::ValuesIn(acts));

}  // namespace
}  // namespace ostinel::ui::testing
