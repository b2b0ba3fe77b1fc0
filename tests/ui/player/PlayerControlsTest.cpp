// The pane's controls on real widgets: fields with good and bad text, the buttons, tap tempo,
// the alignment panel and the toolbar pieces.

#include "Eventually.h"
#include "PlayerTestSupport.h"
#include "TapTiming.h"
#include "ui/common/DialogService.h"
#include "ui/common/EditableTitleView.h"
#include "ui/common/NumberInput.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/Theme.h"
#include "ui/player/AlignmentPanel.h"
#include "ui/player/BottomRow.h"
#include "ui/player/LinkButton.h"
#include "ui/player/NotateButton.h"
#include "ui/player/PlayerInput.h"
#include "ui/player/PlayerView.h"
#include "ui/player/RotaryDial.h"
#include "ui/player/SongSettingsWriteBack.h"
#include "ui/player/TempoPanels.h"
#include "ui/player/TransportRow.h"
#include "ui/player/ValueField.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <string_view>
#include <utility>

namespace ostinel::ui {
namespace {

using testing::PlayerServices;

class PlayerControls : public ::testing::Test {
protected:
    void SetUp() override {
        QLocale::setDefault(QLocale::c());
        id = s.addSong("song.wav", 8.0);
        s.load("song.wav");
        pane = std::make_unique<PlayerView>(*s.services);
        pane->setSongId(id);
        pane->resize(1100, 760);
        pane->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
        pane->activateWindow();
    }

    /// Types `text` into an emptied field and ends with Return (or leaves it when `submit` is false).
    void type(QLineEdit* field, const QString& text, bool submit = true) {
        field->setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        if (submit) {
            QTest::keyClick(field, Qt::Key_Return);
        } else {
            field->clearFocus();
        }
        QApplication::processEvents();
    }

    PlayerServices s;
    QUuid id;
    std::unique_ptr<PlayerView> pane;
};

TEST_F(PlayerControls, BPMFieldTakesOnlyFiniteTemposAndRestoresBadText) {
    ValueField* field = pane->tempoPanel()->bpmField();
    EXPECT_EQ(field->text(), "120.0");
    type(field, "1.5e2");
    EXPECT_EQ(s.engine->tempo().bpm(), 150);
    EXPECT_EQ(s.engine->metronome().stateSnapshot().bpm, 150);
    EXPECT_EQ(field->text(), "150.0");
    EXPECT_FALSE(field->hasFocus());
    // Each refusal is said beside the field: a number out of range names the range.
    FieldNotice* notice = pane->tempoPanel()->bpmNotice();
    for (const auto& [bad, said] : {std::pair{"inf", "Not a number"}, std::pair{"nan", "Not a number"},
                                    std::pair{"0", "Use 10–500"}, std::pair{"1e300", "Use 10–500"},
                                    std::pair{"fast", "Not a number"}, std::pair{"9", "Use 10–500"},
                                    std::pair{"501", "Use 10–500"}, std::pair{"120,5,", "Not a number"}}) {
        type(field, bad);
        EXPECT_EQ(s.engine->tempo().bpm(), 150) << bad;
        EXPECT_EQ(field->text(), "150.0") << bad;
        EXPECT_FALSE(field->hasFocus()) << bad;
        EXPECT_TRUE(notice->isVisible()) << bad;
        EXPECT_EQ(notice->text(), QString::fromUtf8(said)) << bad;
    }
    // A decimal comma is a decimal mark too; the tempo taken clears the notice.
    type(field, "150,5");
    EXPECT_EQ(s.engine->tempo().bpm(), 150.5);
    EXPECT_FALSE(notice->isVisible());
    type(field, "150");
    // Leaving without Return applies nothing and puts the tempo back.
    type(field, "200", false);
    EXPECT_EQ(s.engine->tempo().bpm(), 150);
    EXPECT_EQ(field->text(), "150.0");
    // While the field is being edited, tempo changes from elsewhere leave the text alone.
    field->setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();
    QTest::keyClicks(field, "9");
    s.engine->tempo().setBpm(100);
    EXPECT_EQ(field->text(), "150.09");
    field->clearFocus();
    EXPECT_EQ(field->text(), "100.0");
}

TEST_F(PlayerControls, SpeedFieldClampsFiniteValuesAndRestoresBadText) {
    ValueField* field = pane->speedPanel()->field();
    EXPECT_EQ(field->text(), "1.00");
    struct Case {
        const char* text;
        double speed;
        const char* shown;
    };
    for (const Case& c : {Case{"1.5", 1.5, "1.50"}, Case{"3", 2.0, "2.00"}, Case{"inf", 2.0, "2.00"},
                          Case{"0", 0.5, "0.50"}, Case{"nan", 0.5, "0.50"}, Case{"1e300", 2.0, "2.00"},
                          Case{"slow", 2.0, "2.00"}, Case{"0,8", 0.8, "0.80"}}) {
        type(field, c.text);
        EXPECT_EQ(s.engine->playbackSpeed(), c.speed) << c.text;
        EXPECT_EQ(field->text(), c.shown) << c.text;
        // Text that does not read is named beside the field, not dropped in silence.
        const bool unread = c.text == std::string_view("inf") || c.text == std::string_view("nan") ||
                            c.text == std::string_view("slow");
        EXPECT_EQ(pane->speedPanel()->fieldNotice()->isVisible(), unread) << c.text;
    }
    // Leaving the field commits too.
    type(field, "0.75", false);
    EXPECT_EQ(s.engine->playbackSpeed(), 0.75);
    QTest::mouseClick(pane->speedPanel()->resetButton(), Qt::LeftButton);
    EXPECT_EQ(s.engine->playbackSpeed(), 1.0);
    EXPECT_EQ(field->text(), "1.00");
}

// In a German locale the speed and BPM fields show the decimal comma and take either mark; a
// text that does not read stays refused with a word beside the field. The song keeps plain
// numbers (library.json is written with dots whatever the locale).
TEST_F(PlayerControls, NumberFieldsFollowAGermanLocaleAndTakeEitherMark) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    pane = std::make_unique<PlayerView>(*s.services);
    pane->setSongId(id);
    pane->resize(1100, 760);
    pane->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
    ValueField* speed = pane->speedPanel()->field();
    ValueField* bpm = pane->tempoPanel()->bpmField();
    EXPECT_EQ(speed->text(), "1,00");
    EXPECT_EQ(bpm->text(), "120,0");

    struct Case {
        ValueField* field;
        const char* text;
        const char* shown;
        bool refused;
    };
    for (const Case& c : {Case{speed, "0,85", "0,85", false}, Case{speed, "0.9", "0,90", false},
                          Case{speed, "0,9.5", "0,90", true}, Case{bpm, "97,5", "97,5", false},
                          Case{bpm, "98.5", "98,5", false}, Case{bpm, "98,5.1", "98,5", true}}) {
        type(c.field, QString::fromUtf8(c.text));
        EXPECT_EQ(c.field->text(), QString::fromUtf8(c.shown)) << c.text;
        FieldNotice* notice = c.field == speed ? pane->speedPanel()->fieldNotice() : pane->tempoPanel()->bpmNotice();
        EXPECT_EQ(notice->isVisible(), c.refused) << c.text;
    }
    EXPECT_EQ(s.engine->playbackSpeed(), 0.9);
    EXPECT_EQ(s.engine->tempo().bpm(), 98.5);
    pane->writeBack().flush();
    QFile file(s.library->savePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    EXPECT_TRUE(saved.contains("0.9")) << saved.toStdString();
    EXPECT_FALSE(saved.contains("0,9")) << saved.toStdString();
    QLocale::setDefault(QLocale::c());
}

TEST_F(PlayerControls, CountInBeatsClampAndFollowTheToggle) {
    TempoPanel* tempo = pane->tempoPanel();
    EXPECT_FALSE(tempo->countInBeatsField()->isEnabled());
    QTest::mouseClick(tempo->countInToggle(), Qt::LeftButton);
    EXPECT_TRUE(s.engine->isCountInEnabled());
    EXPECT_TRUE(tempo->countInToggle()->isChecked());
    EXPECT_TRUE(tempo->countInBeatsField()->isEnabled());
    struct Case {
        const char* text;
        std::int64_t beats;
    };
    for (const Case& c : {Case{"8", 8}, Case{"40", 32}, Case{"1e300", 32}, Case{"0", 0}, Case{"inf", 0},
                          Case{"-3", 0}, Case{"nan", 0}, Case{"2", 2}}) {
        type(tempo->countInBeatsField(), c.text);
        EXPECT_EQ(s.engine->countInBeats(), c.beats) << c.text;
        EXPECT_EQ(tempo->countInBeatsField()->text(), QString::number(c.beats)) << c.text;
        // What is not a whole number is refused with a word under the controls.
        const bool refused = c.text == std::string_view("1e300") || c.text == std::string_view("inf") ||
                             c.text == std::string_view("nan");
        EXPECT_EQ(tempo->countInNotice()->isVisible(), refused) << c.text;
    }
    QTest::mouseClick(tempo->countInToggle(), Qt::LeftButton);
    EXPECT_FALSE(s.engine->isCountInEnabled());
    EXPECT_FALSE(tempo->countInBeatsField()->isEnabled());
}

// A refusal speaks of the text typed for the song on show: another song, whose fields show its
// own values, starts without the last song's "Not a number".
TEST_F(PlayerControls, AnotherSongStartsWithoutTheLastSongsRefusals) {
    TempoPanel* tempo = pane->tempoPanel();
    QTest::mouseClick(tempo->countInToggle(), Qt::LeftButton);
    const std::pair<QLineEdit*, FieldNotice*> fields[] = {{pane->speedPanel()->field(), pane->speedPanel()->fieldNotice()},
                                                          {tempo->bpmField(), tempo->bpmNotice()},
                                                          {tempo->countInBeatsField(), tempo->countInNotice()}};
    for (const auto& [field, notice] : fields) {
        type(field, "fast");
        EXPECT_TRUE(notice->isVisible()) << field->objectName().toStdString();
    }
    const QUuid other = s.addSong("other.wav", 4.0);
    pane->setSongId(other);
    for (const auto& [field, notice] : fields) {
        EXPECT_FALSE(notice->isVisible()) << field->objectName().toStdString();
        EXPECT_TRUE(notice->text().isEmpty()) << field->objectName().toStdString();
    }
    // The same song shown again keeps what was said about its text.
    type(tempo->bpmField(), "fast");
    pane->setSongId(other);
    EXPECT_TRUE(tempo->bpmNotice()->isVisible());
}

// The tapped tempo is the song's: at every speed, clicks with the beat as it is heard give the
// tempo the song has (the wall interval times the speed).
TEST_F(PlayerControls, TapTempoFromFourClicksIsTheSongsAtEverySpeed) {
    LinkButton* tap = pane->tempoPanel()->tapButton();
    for (const double speed : {1.0, 0.5, 1.5}) {
        SCOPED_TRACE(speed);
        s.engine->setPlaybackSpeed(speed);
        // A 200 BPM song as heard at this speed; a pause before each series starts a new one.
        if (speed != 1.0) QTest::qWait(2100);
        const auto bounds = ostinel::testing::tapSteadily(4, int(std::lround(300 / speed)), speed,
                                                          [&] { QTest::mouseClick(tap, Qt::LeftButton); });
        EXPECT_GE(s.engine->tempo().bpm(), bounds.lowestBpm);
        EXPECT_LE(s.engine->tempo().bpm(), bounds.highestBpm);
        EXPECT_EQ(s.engine->metronome().stateSnapshot().bpm, s.engine->tempo().bpm());
        EXPECT_EQ(pane->tempoPanel()->bpmField()->text(), formatBPMInput(s.engine->tempo().bpm()));
    }
}

TEST_F(PlayerControls, DownbeatAndNudgesMoveTheGrid) {
    s.engine->seek(1.25);
    QTest::mouseClick(pane->tempoPanel()->downbeatButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(s.engine->tempo().offset(), 1.25);
    EXPECT_DOUBLE_EQ(s.engine->metronome().stateSnapshot().offset, 1.25);

    QTest::mouseClick(pane->tempoPanel()->alignButton(), Qt::LeftButton);
    ASSERT_TRUE(pane->alignmentMode());
    AlignmentPanel* panel = pane->alignmentPanel();
    ASSERT_EVENTUALLY(panel->isVisible(), 5000);
    // Clicked once laid out: a form just switched to has no room for its buttons until then.
    ASSERT_EVENTUALLY(panel->nudgeButtons()[3]->height() >= panel->nudgeButtons()[3]->minimumSizeHint().height(), 5000);
    const auto nudges = panel->nudgeButtons();
    for (int i = 0; i < 3; ++i) QTest::mouseClick(nudges[3], Qt::LeftButton);
    QTest::mouseClick(nudges[1], Qt::LeftButton);
    EXPECT_NEAR(s.engine->tempo().offset(), 1.25 + 0.029, 1e-12);
    EXPECT_NEAR(s.engine->metronome().stateSnapshot().offset, 1.25 + 0.029, 1e-12);

    QSignalSpy mode(pane.get(), &PlayerView::alignmentModeChanged);
    QTest::mouseClick(panel->doneButton(), Qt::LeftButton);
    EXPECT_FALSE(pane->alignmentMode());
    ASSERT_EQ(mode.count(), 1);
    EXPECT_FALSE(mode.first().at(0).toBool());
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PlayerControls, BeatsPickerShowsAnUnlistedNumeratorAsADisabledEntry) {
    s.engine->tempo().setTimeSignatureNumerator(8);
    pane->setAlignmentMode(true);
    ASSERT_EVENTUALLY(pane->alignmentPanel()->isVisible(), 5000);
    QComboBox* picker = pane->alignmentPanel()->beatsPicker();
    ASSERT_EQ(picker->count(), 9);
    EXPECT_EQ(picker->currentText(), "8");
    auto* model = qobject_cast<QStandardItemModel*>(picker->model());
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(model->item(8)->isEnabled());
    EXPECT_TRUE(model->item(0)->isEnabled());
    EXPECT_EQ(AlignmentPanel::pickerEntries(4).size(), 8u);

    // Choosing 3 sets the bar and (through the write-back) re-syncs the click.
    picker->activated(1);
    EXPECT_EQ(s.engine->tempo().timeSignatureNumerator(), 3);
    EXPECT_EQ(s.engine->metronome().stateSnapshot().beatsPerBar, 3);
    EXPECT_EQ(picker->count(), 8);
    EXPECT_EQ(picker->currentText(), "3");
}

// The time label changes its text with every frame while playing and draws it without laying it
// out anew: what it shows must be what a plain QLabel with the same text shows, pixel for pixel,
// for every kind of time (one- and two-digit minutes, the first and last hundredths), in either
// colour scheme, and its text and spoken name must follow.
TEST_F(PlayerControls, ThePositionLabelShowsWhatAPlainLabelShows) {
    TransportRow* transport = pane->transportRow();
    QLabel* label = transport->positionLabel();
    const struct {
        double seconds;
        const char* text;
        const char* spoken;
    } cases[] = {{0.0, "0:00.00", "0:00"},       {0.999, "0:00.99", "0:00"},   {7.0, "0:07.00", "0:07"},
                 {75.5, "1:15.50", "1:15"},      {599.994, "9:59.99", "9:59"}, {600.0, "10:00.00", "10:00"},
                 {3599.5, "59:59.50", "59:59"}, {48.27, "0:48.27", "0:48"}};
    for (const Appearance appearance : {Appearance::Light, Appearance::Dark}) {
        Theme::instance()->setAppearanceOverride(appearance);
        for (const auto& c : cases) {
            s.engine->setCurrentPosition(c.seconds);
            EXPECT_EQ(label->text(), c.text);
            EXPECT_EQ(label->accessibleName(), QStringLiteral("Playhead position, ") + QLatin1String(c.spoken)) << c.text;
            QLabel plain;
            plain.setFont(label->font());
            plain.setPalette(label->palette());
            plain.setAlignment(label->alignment());
            plain.setFixedSize(label->size());
            plain.setText(label->text());
            plain.ensurePolished();
            const QImage shown = label->grab().toImage().convertToFormat(QImage::Format_ARGB32);
            const QImage expected = plain.grab().toImage().convertToFormat(QImage::Format_ARGB32);
            ASSERT_FALSE(expected.isNull());
            EXPECT_TRUE(shown == expected) << c.text << " differs from a plain label";
        }
    }
    Theme::instance()->setAppearanceOverride(std::nullopt);
}

TEST_F(PlayerControls, TransportPlaysPausesAndLoops) {
    TransportRow* transport = pane->transportRow();
    QTest::mouseClick(transport->playPauseButton(), Qt::LeftButton);
    EXPECT_TRUE(s.engine->isPlaying());
    EXPECT_EQ(transport->playPauseButton()->symbolName(), "pause.fill");
    QTest::mouseClick(transport->playPauseButton(), Qt::LeftButton);
    EXPECT_FALSE(s.engine->isPlaying());
    EXPECT_EQ(transport->playPauseButton()->symbolName(), "play.fill");

    s.engine->setCurrentPosition(75.5);
    EXPECT_EQ(transport->positionLabel()->text(), "1:15.50");

    EXPECT_FALSE(pane->notateButton()->isVisible());
    QTest::mouseClick(transport->loopToggle(), Qt::LeftButton);
    ASSERT_TRUE(s.engine->loopRegion().has_value());
    EXPECT_EQ(s.engine->loopRegion()->lowerBound, 2.0);
    EXPECT_EQ(s.engine->loopRegion()->upperBound, 6.0);
    EXPECT_TRUE(transport->loopToggle()->isChecked());
    ASSERT_EVENTUALLY(pane->notateButton()->isVisible(), 5000);
    EXPECT_EQ(pane->notateButton()->regionText(), QString("0:02.00") + QChar(0x2013) + "0:06.00");
    QSignalSpy notate(pane.get(), &PlayerView::notateSelectionRequested);
    QTest::mouseClick(pane->notateButton(), Qt::LeftButton);
    ASSERT_EQ(notate.count(), 1);
    EXPECT_EQ(notate.first().at(0).toDouble(), 2.0);
    EXPECT_EQ(notate.first().at(1).toDouble(), 6.0);

    QTest::mouseClick(transport->loopToggle(), Qt::LeftButton);
    EXPECT_FALSE(s.engine->loopRegion().has_value());
    EXPECT_FALSE(transport->loopToggle()->isChecked());
    EXPECT_FALSE(pane->notateButton()->isVisible());
}

TEST_F(PlayerControls, LoopToggleIsDisabledWithoutAFile) {
    s.engine->unload();
    EXPECT_FALSE(pane->transportRow()->loopToggle()->isEnabled());
    s.load("song.wav");
    EXPECT_TRUE(pane->transportRow()->loopToggle()->isEnabled());
}

TEST_F(PlayerControls, BPMDialMovesTheClickWhilePlaying) {
    QTest::mouseClick(pane->tempoPanel()->metronomeToggle(), Qt::LeftButton);
    EXPECT_TRUE(s.engine->metronome().isEnabled());
    EXPECT_TRUE(s.engine->metronome().stateSnapshot().isEnabled);
    s.engine->play();
    ASSERT_TRUE(s.engine->isPlaying());
    RotaryDial* dial = pane->tempoPanel()->dial();
    const QPoint centre = dial->rect().center();
    QTest::mousePress(dial, Qt::LeftButton, {}, centre);
    QTest::mouseMove(dial, centre + QPoint(0, -20));  // 20 px up: +21 bpm
    QTest::mouseRelease(dial, Qt::LeftButton, {}, centre + QPoint(0, -20));
    EXPECT_EQ(s.engine->tempo().bpm(), 141);
    EXPECT_EQ(s.engine->metronome().stateSnapshot().bpm, 141);
    EXPECT_EQ(pane->tempoPanel()->bpmField()->text(), "141.0");
    s.engine->pause();
}

TEST_F(PlayerControls, TabReachesEveryControlAndAClickFocusesOnlyTextFields) {
    pane->setAlignmentMode(true);
    QApplication::processEvents();
    int fields = 0;
    for (QWidget* widget : pane->findChildren<QWidget*>()) {
        if (qobject_cast<QLineEdit*>(widget)) {
            if (widget->parent() && qobject_cast<QComboBox*>(widget->parent())) continue;
            EXPECT_NE(widget->focusPolicy(), Qt::NoFocus) << widget->objectName().toStdString();
            ++fields;
            continue;
        }
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<RotaryDial*>(widget) ||
            qobject_cast<QComboBox*>(widget)) {
            EXPECT_EQ(widget->focusPolicy(), Qt::TabFocus) << widget->objectName().toStdString();
        }
    }
    EXPECT_GE(fields, 3);
}

TEST_F(PlayerControls, TitleRenamesTheSongAndMixToggleKeepsItsSetting) {
    EditableTitleView* title = pane->titleView();
    EXPECT_EQ(title->title(), s.song(id)->title);
    emit title->renameRequested("Practice take");
    EXPECT_EQ(s.song(id)->title, "Practice take");
    EXPECT_EQ(title->title(), "Practice take");

    QSignalSpy rename(pane.get(), &PlayerView::renamePresentedChanged);
    pane->setRenamePresented(true);
    EXPECT_TRUE(title->isPopoverPresented());
    EXPECT_EQ(rename.count(), 1);

    QSignalSpy mixer(pane.get(), &PlayerView::stemMixerVisibleChanged);
    const bool before = pane->stemMixerVisible();
    QTest::mouseClick(pane->stemMixerToggle(), Qt::LeftButton);
    EXPECT_EQ(pane->stemMixerVisible(), !before);
    EXPECT_EQ(QSettings().value("stemMixerVisible").toBool(), !before);
    EXPECT_EQ(pane->stemMixerToggle()->isChecked(), !before);
    EXPECT_EQ(mixer.count(), 1);
    pane->setStemMixerVisible(before);

    s.library->removeSong(id);
    EXPECT_FALSE(title->isVisible());
}

// A title another song has would leave two songs the musician cannot tell apart: the rename is
// refused, with the reason, and nothing is written.
TEST_F(PlayerControls, ARenameToAnotherSongsTitleIsRefusedWithItsReason) {
    const QUuid other = s.addSong("other.wav", 1.0);
    s.library->renameSong(other, "Northerners");
    QStringList warned;
    DialogService::instance().setResponderForTesting([&](const QString& title) {
        warned << title;
        return QVariant();
    });
    EditableTitleView* title = pane->titleView();
    pane->setRenamePresented(true);
    ASSERT_TRUE(title->nameField());
    title->nameField()->setText("Northerners");
    QTest::keyClick(title->nameField(), Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !warned.isEmpty(); }, 5000));
    EXPECT_EQ(warned, QStringList{QStringLiteral("Couldn't rename “song”")});
    DialogService::instance().setResponderForTesting({});
    EXPECT_EQ(s.song(id)->title, "song");
    EXPECT_EQ(title->title(), "song");
    EXPECT_EQ(s.song(other)->title, "Northerners");
}

}  // namespace
}  // namespace ostinel::ui
