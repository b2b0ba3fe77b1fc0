#include "ViewFixture.h"

#include "platform/audio/AudioOutputDevice.h"
#include "ui/common/NumberInput.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/Theme.h"
#include "ui/transcription/ConfigSection.h"
#include "ui/transcription/RecordingSection.h"
#include "ui/transcription/ToolWidgets.h"
#include "ui/transcription/TranscriptionText.h"

#include <QAbstractSpinBox>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>

#include <string_view>

namespace ostinel::ui {
namespace {

using testing::ViewFixture;
using namespace ostinel::ui::transcription;

class TranscriptionViewTest : public ViewFixture {};

std::vector<std::pair<DrumVoice, std::int64_t>> notesOf(const SequencerGridModel& model) {
    std::vector<std::pair<DrumVoice, std::int64_t>> notes;
    for (const GridNote& note : model.gridNotes) notes.emplace_back(note.voice, note.gridPosition);
    return notes;
}

TEST_F(TranscriptionViewTest, AFreshSessionShowsThePromptAndOnlyTheCloseButton) {
    EXPECT_TRUE(child<QWidget>("transcriptionEmptyPrompt")->isVisible());
    EXPECT_FALSE(child<QWidget>("transcriptionPlayButton")->isVisible());
    EXPECT_FALSE(child<QWidget>("transcriptionSaveAsButton")->isVisible());
    EXPECT_FALSE(child<QWidget>("transcriptionUpdateButton")->isVisible());
    EXPECT_TRUE(child<QWidget>("transcriptionCloseButton")->isVisible());
    EXPECT_FALSE(child<QWidget>("transcriptionTagSection")->isVisible());
    EXPECT_FALSE(child<QWidget>("transcriptionPassCount")->isVisible());
    const QWidget* left = child<QWidget>("transcriptionLeftColumn");
    EXPECT_GE(left->width(), 180);
    EXPECT_LE(left->width(), 240);
    EXPECT_GE(child<QWidget>("transcriptionRightPane")->width(), 300);
}

TEST_F(TranscriptionViewTest, RecordingAPassByKeysPutsTheNotesOnTheirSteps) {
    recordGroove();
    ASSERT_EQ(engine.passes().size(), 1u);
    EXPECT_EQ(grid().totalPositions, 16);
    const std::vector<std::pair<DrumVoice, std::int64_t>> expected{
        {DrumVoice::kick, 0}, {DrumVoice::snare, 4}, {DrumVoice::closedHiHat, 10}};
    EXPECT_EQ(notesOf(grid()), expected);
    EXPECT_EQ(child<QLabel>("transcriptionPassCount")->text(), "1 pass recorded");
    EXPECT_EQ(child<QLabel>("transcriptionPositionCount")->text(), "16 positions");
    EXPECT_EQ(child<QLabel>("transcriptionTempo")->text(), QStringLiteral("\u2669\u2248 60"));
    EXPECT_FALSE(child<QWidget>("transcriptionEmptyPrompt")->isVisible());
    EXPECT_TRUE(child<QWidget>("transcriptionPlayButton")->isVisible());
    EXPECT_TRUE(child<QWidget>("transcriptionPlayButton")->isEnabled());
    EXPECT_TRUE(child<QWidget>("transcriptionSaveAsButton")->isVisible());
    EXPECT_FALSE(child<QWidget>("transcriptionUpdateButton")->isVisible());

    // The rows follow the grid order; the dots sit on the cells of the notes.
    ASSERT_EQ(grid().voices.size(), 9u);
    EXPECT_EQ(grid().voices.front(), DrumVoice::crash);
    EXPECT_EQ(grid().voices.back(), DrumVoice::kick);
    const QImage image = view.gridPane()->grid()->canvas()->grab().toImage();
    auto dotAt = [&](DrumVoice voice, int step) {
        const auto row = std::find(grid().voices.begin(), grid().voices.end(), voice) - grid().voices.begin();
        return image.pixelColor(step * 22 + 11, static_cast<int>(row) * 24 + 12).rgb() ==
               Theme::color(ThemeToken::Accent).rgb();
    };
    EXPECT_TRUE(dotAt(DrumVoice::kick, 0));
    EXPECT_TRUE(dotAt(DrumVoice::snare, 4));
    EXPECT_TRUE(dotAt(DrumVoice::closedHiHat, 10));
    EXPECT_FALSE(dotAt(DrumVoice::snare, 5));
    EXPECT_FALSE(dotAt(DrumVoice::kick, 4));
}

/// The part of `w` (in the view's coordinates) that its ancestors leave visible.
QRect visiblePart(const QWidget* w, const QWidget* top) {
    QRect visible(w->mapTo(top, QPoint()), w->size());
    for (const QWidget* a = w->parentWidget(); a && a != top; a = a->parentWidget()) {
        visible &= QRect(a->mapTo(top, QPoint()), a->size());
    }
    return visible & top->rect();
}

/// Shown, and whole in view without scrolling.
bool wholeInView(const QWidget* w, const QWidget* top) {
    return w->isVisible() && visiblePart(w, top) == QRect(w->mapTo(top, QPoint()), w->size());
}

TEST_F(TranscriptionViewTest, AnOverdubWithoutTapsSaysAtOnceWhyItWasNotKept) {
    recordGroove();
    QLabel* notice = child<QLabel>("transcriptionNotice");
    ASSERT_TRUE(notice);
    EXPECT_FALSE(notice->isVisibleTo(&view));
    // Keys pressed after the reference ended, without J: nowhere on the grid to put them.
    recordPass({{'z', 20.0}, {'x', 20.5}});
    EXPECT_EQ(engine.passes().size(), 1u);
    EXPECT_TRUE(notice->isVisibleTo(&view));
    EXPECT_EQ(notice->text(), "That pass was not kept: it had no J taps, so its hits could not be placed on the grid. "
                              "To overdub, tap J along from the pattern's first beat while you play.");
    EXPECT_EQ(view.noticeText(), notice->text());
    EXPECT_EQ(child<QLabel>("transcriptionPassCount")->text(), "1 pass recorded");
    EXPECT_TRUE(child<QLabel>("transcriptionGridTempo")->isVisibleTo(&view));
    // The whole notice shows, every line of it.
    EXPECT_TRUE(wholeInView(notice, &view));
    EXPECT_GE(notice->height(), notice->heightForWidth(notice->width()));

    // The next pass clears it; an overdub with its own taps is kept.
    recordPass({{'j', 30.0}, {'c', 30.25}, {'j', 30.5}});
    EXPECT_FALSE(notice->isVisibleTo(&view));
    EXPECT_EQ(engine.passes().size(), 2u);
}

// At every size of the tool, from the smallest the window gives it, a take ended by a click on
// "● Rec" says what became of it in view at once, and "● Rec" stays under the pointer.
TEST_F(TranscriptionViewTest, ANoticeIsInViewAtEverySizeAndRecStaysUnderThePointer) {
    struct Case {
        QSize size;
        bool reference;  // a reference first: the take is a tapless overdub
    };
    const Case cases[] = {{{480, 320}, true},  {{480, 320}, false}, {{580, 320}, true}, {{760, 377}, true},
                          {{760, 377}, false}, {{900, 460}, true},  {{1300, 700}, false}};
    QWidget* rec = view.recordingControls()->recordButton();
    QLabel* notice = child<QLabel>("transcriptionNotice");
    ASSERT_TRUE(notice);
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()) +
                                 (c.reference ? ", overdub" : ", first take");
        engine.clear();
        if (c.reference) recordGroove();
        view.resize(c.size);
        settle();
        ASSERT_TRUE(wholeInView(rec, &view)) << what;
        const QPoint at = rec->mapTo(&view, rec->rect().center());
        QTest::mouseClick(rec, Qt::LeftButton);
        now = 50.0;
        type('j');
        now = 50.5;
        type('z');
        now = 51.0;
        type('x');
        settle();
        ASSERT_EQ(rec->mapTo(&view, rec->rect().center()), at) << what;
        // The second click where the first was, on whatever lies there now.
        QWidget* under = view.childAt(at);
        ASSERT_TRUE(under) << what;
        QTest::mouseClick(under, Qt::LeftButton, Qt::NoModifier, under->mapFrom(&view, at));
        settle();
        EXPECT_FALSE(engine.isRecording()) << what;
        EXPECT_EQ(engine.passes().size(), c.reference ? 1u : 0u) << what;
        EXPECT_EQ(rec->mapTo(&view, rec->rect().center()), at) << what << ": \u25CF Rec moved";
        EXPECT_TRUE(wholeInView(notice, &view)) << what << ": the notice is out of view";
        EXPECT_GE(notice->height(), notice->heightForWidth(notice->width())) << what;
        EXPECT_TRUE(notice->text().startsWith(c.reference ? "That pass was not kept" : "That take was not kept"))
            << what << ": " << notice->text().toStdString();
        // It covers nothing: the grid or the prompt above it ends where it begins.
        const QWidget* content = c.reference ? static_cast<QWidget*>(child<QWidget>("transcriptionGridScroll"))
                                             : child<QWidget>("transcriptionEmptyPrompt");
        EXPECT_LE(content->mapTo(&view, QPoint(0, content->height())).y(), notice->mapTo(&view, QPoint()).y()) << what;
    }
}

// A tool narrower than its settings column beside the grid (a small screen, a font twice the
// size) asks for no more width than it has and scrolls nothing sideways: the settings go under
// the grid, side by side, the header's buttons onto a line of their own. Every setting and button
// lies whole across the tool, none over another, "● Rec" shows, and the grid keeps its rows above
// the settings. Wide enough, the column stays beside the grid.
TEST_F(TranscriptionViewTest, ANarrowToolPutsItsSettingsUnderTheGridAndScrollsNothingSideways) {
    struct Case {
        qreal points;
        QSize size;
        bool under;
    };
    const QFont usual = QApplication::font();
    const qreal base = usual.pointSizeF() > 0 ? usual.pointSizeF() : 9.0;
    const Case cases[] = {{base, {900, 460}, false},     {base, {480, 320}, true},      {base, {300, 320}, true},
                          {base * 2, {1300, 700}, false}, {base * 2, {700, 460}, true}, {base * 2, {560, 400}, true}};
    const char* controls[] = {"transcriptionRecordButton", "transcriptionTapMenu",     "transcriptionQuantMenu",
                              "transcriptionMaxMenu",      "transcriptionTimeMenu",    "transcriptionSwingSlider",
                              "transcriptionBpmField",     "transcriptionPlayButton",  "transcriptionSaveAsButton",
                              "transcriptionCloseButton",  "transcriptionTempo"};
    recordGroove();
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.points) + " pt, " + std::to_string(c.size.width()) + "x" +
                                 std::to_string(c.size.height());
        QFont font = usual;
        font.setPointSizeF(c.points);
        QApplication::setFont(font);
        TranscriptionView tool(player);
        tool.setSession(&engine);
        tool.resize(c.size);
        tool.show();
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        tool.refreshNow();
        QApplication::processEvents();
        EXPECT_LE(tool.minimumSizeHint().width(), c.size.width()) << what;
        ASSERT_EQ(tool.size(), c.size) << what;

        auto* column = tool.findChild<QScrollArea*>(QStringLiteral("transcriptionLeftColumn"));
        auto* grid = tool.findChild<QWidget*>(QStringLiteral("transcriptionGridScroll"));
        ASSERT_TRUE(column && grid) << what;
        // Nothing wider than the room it is shown in: the settings' content fits its viewport.
        EXPECT_LE(column->widget()->width(), column->viewport()->width()) << what;
        const QRect columnRect(column->mapTo(&tool, QPoint()), column->size());
        const QRect gridRect(grid->mapTo(&tool, QPoint()), grid->size());
        if (c.under) {
            EXPECT_GE(columnRect.top(), gridRect.bottom()) << what << ": the settings are not under the grid";
            // Four of the grid's nine rows at least.
            EXPECT_GE(gridRect.height(), 4 * 24) << what;
        } else {
            EXPECT_LE(columnRect.right(), gridRect.left()) << what << ": the settings are not beside the grid";
        }
        std::vector<std::pair<std::string, QRect>> shown;
        for (const char* name : controls) {
            auto* control = tool.findChild<QWidget*>(QString::fromLatin1(name));
            ASSERT_TRUE(control) << what << ": " << name;
            ASSERT_TRUE(control->isVisible()) << what << ": " << name;
            const QRect rect(control->mapTo(&tool, QPoint()), control->size());
            // Whole across: no side of the tool or of a scroll area around it cuts it (above and
            // below, the settings may lie a scroll away).
            int left = rect.left();
            int right = rect.right();
            for (const QWidget* a = control->parentWidget(); a; a = a->parentWidget()) {
                left = std::max(left, a->mapTo(&tool, QPoint()).x());
                right = std::min(right, a->mapTo(&tool, QPoint(a->width() - 1, 0)).x());
                if (a == &tool) break;
            }
            EXPECT_EQ(right - left + 1, rect.width()) << what << ": " << name << " is cut at the side";
            for (const auto& [other, otherRect] : shown) {
                EXPECT_FALSE(rect.intersects(otherRect)) << what << ": " << name << " lies over " << other;
            }
            shown.emplace_back(name, rect);
        }
        EXPECT_TRUE(wholeInView(tool.recordingControls()->recordButton(), &tool)) << what;
    }
    QApplication::setFont(usual);
}

// A first take with too few taps, stopped by "r", is not kept and the tool says why.
TEST_F(TranscriptionViewTest, AFirstTakeThatIsNotKeptSaysWhy) {
    recordPass({{'j', 0.0}, {'z', 0.1}, {'x', 0.6}});
    EXPECT_TRUE(engine.passes().empty());
    EXPECT_EQ(child<QLabel>("transcriptionNotice")->text(),
              "That take was not kept: a first pass needs at least 2 J taps to lay down the grid, and it had 1 (its "
              "2 drum hits went with it). Press \u25CF Rec and tap J on the beat while you play.");
    EXPECT_TRUE(child<QWidget>("transcriptionEmptyPrompt")->isVisible());
    // An empty take leaves the word in view; the next take's first key clears it.
    recordPass({});
    EXPECT_TRUE(child<QLabel>("transcriptionNotice")->isVisibleTo(&view));
    recordPass({{'j', 2.0}, {'j', 2.5}});
    EXPECT_EQ(engine.passes().size(), 1u);
    EXPECT_FALSE(child<QLabel>("transcriptionNotice")->isVisibleTo(&view));
}

// A saved pattern: Rec and Stop twice without playing add no pass and keep the tempo readout.
TEST_F(TranscriptionViewTest, EmptyTakesOnASavedPatternChangeNothing) {
    Pattern pattern;
    pattern.id = Uuid::random();
    pattern.passes = {{Uuid::random(), 0.0, {0.0, 0.6, 1.2, 1.8}, {{0.0, DrumVoice::kick}}}};
    engine.loadPattern(pattern);
    int saves = 0;
    engine.setOnAutoSave([&saves] { ++saves; });
    settle();
    ASSERT_EQ(child<QLabel>("transcriptionPassCount")->text(), "1 pass recorded");
    ASSERT_EQ(child<QLabel>("transcriptionTempo")->text(), QStringLiteral("\u2669\u2248 100"));
    for (int i = 0; i < 2; ++i) {
        QTest::mouseClick(view.recordingControls()->recordButton(), Qt::LeftButton);
        ASSERT_TRUE(engine.isRecording());
        QTest::mouseClick(view.recordingControls()->recordButton(), Qt::LeftButton);
        settle();
    }
    EXPECT_EQ(child<QLabel>("transcriptionPassCount")->text(), "1 pass recorded");
    EXPECT_TRUE(child<QLabel>("transcriptionTempo")->isVisibleTo(&view));
    EXPECT_EQ(child<QLabel>("transcriptionTempo")->text(), QStringLiteral("\u2669\u2248 100"));
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(engine.hasUnsavedWork());
}

TEST_F(TranscriptionViewTest, ASavedPassWhoseHitsCannotShowIsNamed) {
    // As patterns were saved before such passes were refused: a reference, then an overdub
    // without taps whose keys came after it.
    Pattern pattern;
    pattern.id = Uuid::random();
    pattern.passes = {{Uuid::random(), 0.0, {0.0, 1.0, 2.0, 3.0, 4.0}, {{0.0, DrumVoice::kick}}},
                      {Uuid::random(), 0.0, {}, {{20.0, DrumVoice::snare}, {20.5, DrumVoice::snare}}}};
    engine.loadPattern(pattern);
    settle();
    EXPECT_EQ(child<QLabel>("transcriptionPassCount")->text(), "2 passes recorded");
    QLabel* notice = child<QLabel>("transcriptionNotice");
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->isVisibleTo(&view));
    EXPECT_EQ(notice->text(), "1 pass has no J taps, so its hits could not be placed on the grid. "
                              "To overdub, tap J along from the pattern's first beat while you play.");
    engine.clear();
    settle();
    EXPECT_FALSE(notice->isVisibleTo(&view));
}

TEST_F(TranscriptionViewTest, AGridOfOneStepSaysSoInTheSingular) {
    InterpretationConfig config = engine.config();
    config.tapSubdivision = NoteValue::eighth;
    config.quantizeResolution = NoteValue::eighth;
    engine.setConfig(config);
    recordPass({{'j', 0.0}, {'z', 0.0}, {'j', 0.5}});
    ASSERT_EQ(grid().totalPositions, 1);
    EXPECT_EQ(child<QLabel>("transcriptionPositionCount")->text(), "1 position");
}

TEST_F(TranscriptionViewTest, KeysReachTheSessionOnlyWhileRecordingAndNeverByAutoRepeat) {
    EXPECT_FALSE(type('z'));  // not recording: the key goes on
    EXPECT_TRUE(type('r'));
    EXPECT_TRUE(engine.isRecording());
    now = 1.0;
    EXPECT_TRUE(type('j'));
    EXPECT_FALSE(press(Qt::Key_J, "j", Qt::NoModifier, /*autoRepeat*/ true));
    now = 1.5;
    EXPECT_TRUE(type('z'));
    EXPECT_FALSE(press(Qt::Key_Z, "z", Qt::NoModifier, true));
    EXPECT_TRUE(press(Qt::Key_Z, "z", Qt::AltModifier));  // modifiers do not hide a drum key
    EXPECT_FALSE(type('q'));                               // no voice on q
    ASSERT_TRUE(engine.currentPass());
    EXPECT_EQ(engine.currentPass()->tapEvents, std::vector<double>{1.0});
    EXPECT_EQ(engine.currentPass()->instrumentEvents.size(), 2u);
    EXPECT_EQ(engine.currentPass()->instrumentEvents[0].timestamp, 1.5);
    EXPECT_TRUE(type('2'));
    EXPECT_EQ(engine.recordingMode(), RecordingMode::replace);
    EXPECT_TRUE(type('1'));
    EXPECT_EQ(engine.recordingMode(), RecordingMode::add);
    EXPECT_TRUE(type('r'));
    EXPECT_FALSE(engine.isRecording());
    // Space belongs to the window; the view leaves it alone.
    EXPECT_FALSE(press(Qt::Key_Space, " "));
}

TEST_F(TranscriptionViewTest, SelectedNoteIsNudgedRevoicedAndDeletedByKeys) {
    recordGroove();
    clickCell(DrumVoice::snare, 4);
    ASSERT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::snare, 4}));
    EXPECT_TRUE(child<QWidget>("transcriptionNoteControls")->isVisible());
    EXPECT_EQ(child<QLabel>("transcriptionSelectedNote")->text(), "SN@4");

    EXPECT_TRUE(press(Qt::Key_Right));
    EXPECT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::snare, 5}));
    EXPECT_FALSE(press(Qt::Key_Right, {}, Qt::NoModifier, /*autoRepeat*/ true));  // held: moves once
    EXPECT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::snare, 5}));
    EXPECT_TRUE(press(Qt::Key_Up));
    EXPECT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::midTom, 5}));
    EXPECT_TRUE(press(Qt::Key_Down));
    EXPECT_TRUE(press(Qt::Key_Down));
    EXPECT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::floorTom, 5}));
    EXPECT_TRUE(press(Qt::Key_Left, {}, Qt::ShiftModifier));
    EXPECT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::floorTom, 4}));
    settle();
    EXPECT_EQ(child<QLabel>("transcriptionSelectedNote")->text(), "FT@4");
    EXPECT_TRUE(std::any_of(grid().gridNotes.begin(), grid().gridNotes.end(), [](const GridNote& n) {
        return n.voice == DrumVoice::floorTom && n.gridPosition == 4;
    }));

    // At the edges the keys are used but nothing moves.
    clickCell(DrumVoice::kick, 0);
    ASSERT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::kick, 0}));
    EXPECT_TRUE(press(Qt::Key_Left));
    EXPECT_TRUE(press(Qt::Key_Down));
    EXPECT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::kick, 0}));

    EXPECT_TRUE(press(Qt::Key_Backspace));
    EXPECT_EQ(engine.selectedNote(), std::nullopt);
    settle();
    EXPECT_FALSE(child<QWidget>("transcriptionNoteControls")->isVisible());
    EXPECT_TRUE(std::none_of(grid().gridNotes.begin(), grid().gridNotes.end(),
                             [](const GridNote& n) { return n.voice == DrumVoice::kick; }));

    // Escape clears a selection; without one it is the window's (it closes the tool).
    clickCell(DrumVoice::closedHiHat, 10);
    ASSERT_TRUE(engine.selectedNote());
    EXPECT_TRUE(press(Qt::Key_Escape));
    EXPECT_EQ(engine.selectedNote(), std::nullopt);
    EXPECT_FALSE(press(Qt::Key_Escape));
    // Clicking the selected note again, or an empty cell, deselects.
    clickCell(DrumVoice::closedHiHat, 10);
    clickCell(DrumVoice::closedHiHat, 10);
    EXPECT_EQ(engine.selectedNote(), std::nullopt);
}

TEST_F(TranscriptionViewTest, EditButtonsActOnTheSelectedNote) {
    recordGroove();
    clickCell(DrumVoice::snare, 4);
    const std::pair<const char*, NoteIdentifier> steps[] = {
        {"transcriptionNudgeRight", {DrumVoice::snare, 5}},
        {"transcriptionNudgeLeft", {DrumVoice::snare, 4}},
        {"transcriptionVoiceDown", {DrumVoice::floorTom, 4}},
        {"transcriptionVoiceUp", {DrumVoice::snare, 4}},
    };
    for (const auto& [button, selection] : steps) {
        QTest::mouseClick(child<QWidget>(QString::fromLatin1(button)), Qt::LeftButton);
        settle();
        EXPECT_EQ(engine.selectedNote(), selection) << button;
    }
    QTest::mouseClick(child<QWidget>("transcriptionDeleteNote"), Qt::LeftButton);
    settle();
    EXPECT_EQ(engine.selectedNote(), std::nullopt);
    EXPECT_EQ(grid().gridNotes.size(), 2u);
}

// "● Rec" shows one dot: the red indicator, then the word. While recording, the indicator and
// "■ Stop". The button keeps its name "● Rec", which the hints use.
TEST_F(TranscriptionViewTest, TheRecordButtonDrawsOneDot) {
    RecordButton* rec = view.recordingControls()->recordButton();
    const QFontMetrics metrics(rec->font());
    // Columns right of the indicator holding ink: anything far from the button's fill.
    const auto inkWidth = [rec] {
        const QImage image = rec->grab().toImage();
        const QColor fill = image.pixelColor(image.width() - 6, 4);
        int first = -1;
        int last = -1;
        for (int x = 16 + 20 + 2; x < image.width() - 3; ++x) {
            for (int y = 3; y < image.height() - 3; ++y) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) + std::abs(c.blue() - fill.blue()) > 120) {
                    if (first < 0) first = x;
                    last = x;
                    break;
                }
            }
        }
        return first < 0 ? 0 : last - first + 1;
    };
    EXPECT_EQ(rec->text(), QStringLiteral("\u25CF Rec"));
    EXPECT_EQ(rec->paintedText(), QStringLiteral("Rec"));
    EXPECT_NEAR(inkWidth(), metrics.boundingRect(QStringLiteral("Rec")).width(), 3);
    const QColor indicator = rec->grab().toImage().pixelColor(16 + 10, rec->height() / 2);
    EXPECT_GT(indicator.red(), indicator.green() + 60) << "the red dot is drawn";

    EXPECT_TRUE(type('r'));
    settle();
    ASSERT_TRUE(rec->isRecording());
    EXPECT_EQ(rec->paintedText(), QStringLiteral("\u25A0 Stop"));
    EXPECT_NEAR(inkWidth(), metrics.boundingRect(QStringLiteral("\u25A0 Stop")).width(), 3);
    EXPECT_TRUE(type('r'));
}

// A new Quant moves the notes to other cells: the selection goes with its note, so the toolbar
// names the cell whose ring is drawn, through every change and back.
TEST_F(TranscriptionViewTest, TheSelectionFollowsItsNoteToItsCellOnANewGrid) {
    recordGroove();
    ConfigSection* config = view.configSection();
    const struct {
        DrumVoice voice;
        std::int64_t cell;         // on the sixteenth grid
        std::int64_t eighthCell;   // the same press on the eighth grid
    } cases[] = {{DrumVoice::snare, 4, 2}, {DrumVoice::closedHiHat, 10, 5}, {DrumVoice::kick, 0, 0}};
    for (const auto& c : cases) {
        clickCell(c.voice, c.cell);
        for (const auto& [quant, cell] : {std::pair{3, c.eighthCell}, std::pair{4, c.cell}}) {
            emit config->quantMenu()->itemChosen(quant);
            settle();
            const NoteIdentifier expected{c.voice, cell};
            EXPECT_EQ(engine.selectedNote(), expected) << drumVoiceDisplayName(c.voice).toStdString() << " " << quant;
            EXPECT_EQ(child<QLabel>("transcriptionSelectedNote")->text(), selectedNoteText(expected));
            // The ring is drawn where a note is.
            EXPECT_TRUE(std::any_of(grid().gridNotes.begin(), grid().gridNotes.end(),
                                    [&](const GridNote& note) { return note.identifier() == expected; }));
        }
    }
}

// A deleted note stays in its cell, drawn faintly: a click selects it there, and Delete (or the
// button that takes the trash's place) brings it back.
TEST_F(TranscriptionViewTest, ADeletedNoteStaysSelectableAndIsBroughtBack) {
    recordGroove();
    const auto pixelAt = [&](DrumVoice voice, std::int64_t step) {
        const auto& voices = grid().voices;
        const auto row = std::find(voices.begin(), voices.end(), voice) - voices.begin();
        return view.gridPane()->grid()->canvas()->grab().toImage().pixelColor(
            static_cast<int>(step) * 22 + 11, static_cast<int>(row) * 24 + 12);
    };
    const QColor live = pixelAt(DrumVoice::snare, 4);
    const QColor empty = pixelAt(DrumVoice::snare, 5);
    clickCell(DrumVoice::snare, 4);
    EXPECT_TRUE(press(Qt::Key_Delete));
    settle();
    EXPECT_EQ(engine.selectedNote(), std::nullopt);
    EXPECT_EQ(notesOf(grid()), (std::vector<std::pair<DrumVoice, std::int64_t>>{{DrumVoice::kick, 0},
                                                                                {DrumVoice::closedHiHat, 10}}));
    ASSERT_EQ(grid().ghostNotes.size(), 1u);
    const QColor ghost = pixelAt(DrumVoice::snare, 4);
    EXPECT_NE(ghost, empty);  // drawn, faintly
    EXPECT_NE(ghost, live);

    clickCell(DrumVoice::snare, 4);
    ASSERT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::snare, 4}));
    EXPECT_EQ(child<QLabel>("transcriptionSelectedNote")->text(), "SN@4 deleted");
    EXPECT_TRUE(child<QWidget>("transcriptionReviveNote")->isVisible());
    EXPECT_FALSE(child<QWidget>("transcriptionDeleteNote")->isVisible());
    EXPECT_TRUE(press(Qt::Key_Backspace));
    settle();
    EXPECT_EQ(engine.selectedNote(), (NoteIdentifier{DrumVoice::snare, 4}));
    EXPECT_EQ(notesOf(grid()).size(), 3u);
    EXPECT_TRUE(grid().ghostNotes.empty());
    EXPECT_TRUE(child<QWidget>("transcriptionDeleteNote")->isVisible());
    EXPECT_FALSE(child<QWidget>("transcriptionReviveNote")->isVisible());

    // The buttons do the same.
    QTest::mouseClick(child<QWidget>("transcriptionDeleteNote"), Qt::LeftButton);
    clickCell(DrumVoice::snare, 4);
    QTest::mouseClick(child<QWidget>("transcriptionReviveNote"), Qt::LeftButton);
    settle();
    EXPECT_EQ(notesOf(grid()).size(), 3u);
}

// Ctrl+Z undoes the grid's edits one by one, the takes and Clear included, and Ctrl+Shift+Z
// redoes them; a key with nothing to undo or redo says so in the header.
TEST_F(TranscriptionViewTest, CtrlZUndoesAndCtrlShiftZRedoesTheGridEdits) {
    const auto undoKey = [&] { return press(Qt::Key_Z, {}, Qt::ControlModifier); };
    const auto redoKey = [&] { return press(Qt::Key_Z, {}, Qt::ControlModifier | Qt::ShiftModifier); };
    EXPECT_TRUE(undoKey());
    EXPECT_EQ(view.playbackErrorText(), "Nothing to undo.");
    recordGroove();
    const auto original = notesOf(grid());
    const QLabel* tempo = child<QLabel>("transcriptionTempo");
    const QLabel* passCount = child<QLabel>("transcriptionPassCount");
    EXPECT_EQ(view.playbackErrorText(), QString());  // no longer true
    ASSERT_TRUE(view.canUndo()) << "the take cannot be taken back";

    // The take goes with its tempo, and comes back as it was.
    EXPECT_TRUE(undoKey());
    settle();
    EXPECT_TRUE(engine.passes().empty());
    EXPECT_FALSE(tempo->isVisibleTo(&view));
    EXPECT_TRUE(child<QWidget>("transcriptionEmptyPrompt")->isVisible());
    EXPECT_TRUE(redoKey());
    settle();
    EXPECT_EQ(notesOf(grid()), original);
    EXPECT_EQ(passCount->text(), "1 pass recorded");
    EXPECT_EQ(tempo->text(), QStringLiteral("\u2669\u2248 60"));

    // An overdub right after an edit: Ctrl+Z takes the overdub away and leaves the edit.
    clickCell(DrumVoice::kick, 0);
    EXPECT_TRUE(press(Qt::Key_Right));
    settle();
    const auto nudged = notesOf(grid());
    recordPass({{'j', 10.0}, {'j', 10.5}, {'d', 10.5}, {'j', 11.0}});
    EXPECT_EQ(passCount->text(), "2 passes recorded");
    EXPECT_EQ(tempo->text(), QStringLiteral("\u2669\u2248 120"));
    EXPECT_TRUE(undoKey());
    settle();
    EXPECT_EQ(passCount->text(), "1 pass recorded");
    EXPECT_EQ(notesOf(grid()), nudged);
    EXPECT_EQ(tempo->text(), QStringLiteral("\u2669\u2248 60"));
    EXPECT_TRUE(undoKey());
    settle();
    EXPECT_EQ(notesOf(grid()), original);

    clickCell(DrumVoice::snare, 4);
    EXPECT_TRUE(press(Qt::Key_Delete));
    EXPECT_EQ(view.playbackErrorText(), QString());  // no longer true
    clickCell(DrumVoice::kick, 0);
    EXPECT_TRUE(press(Qt::Key_Right));
    EXPECT_TRUE(press(Qt::Key_Up));
    settle();
    const auto edited = notesOf(grid());
    DialogService::instance().setResponderForTesting([](const QString&) { return QVariant(true); });
    view.requestClear();
    settle();
    ASSERT_TRUE(engine.passes().empty());
    EXPECT_TRUE(view.canUndo());

    EXPECT_TRUE(undoKey());
    settle();
    EXPECT_EQ(engine.passes().size(), 1u);
    EXPECT_EQ(notesOf(grid()), edited);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(undoKey());
    settle();
    EXPECT_EQ(notesOf(grid()), original);
    EXPECT_TRUE(undoKey());  // the groove's take
    EXPECT_TRUE(engine.passes().empty());
    EXPECT_FALSE(view.canUndo());
    EXPECT_TRUE(view.canRedo());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(redoKey());
    settle();
    EXPECT_EQ(notesOf(grid()), edited);
    EXPECT_TRUE(redoKey());  // Clear again
    EXPECT_TRUE(engine.passes().empty());
    EXPECT_TRUE(redoKey());
    EXPECT_EQ(view.playbackErrorText(), "Nothing to redo.");

    // Only while the tool is shown.
    view.undo();
    view.hide();
    EXPECT_FALSE(view.canRedo());
    EXPECT_FALSE(press(Qt::Key_Z, {}, Qt::ControlModifier | Qt::ShiftModifier));
}

// During a take Undo and Redo are off: Ctrl+Z changes nothing under the take and says nothing
// untrue ("Nothing to undo." while there is), and the menu is told as the take starts and ends.
TEST_F(TranscriptionViewTest, CtrlZDoesNothingDuringATake) {
    recordGroove();
    clickCell(DrumVoice::snare, 4);
    EXPECT_TRUE(press(Qt::Key_Delete));
    settle();
    const auto edited = notesOf(grid());
    ASSERT_TRUE(view.canUndo());
    QSignalSpy availability(&view, &TranscriptionView::undoAvailabilityChanged);

    engine.startRecording();
    EXPECT_GE(availability.count(), 1);
    EXPECT_FALSE(view.canUndo());
    EXPECT_TRUE(press(Qt::Key_Z, {}, Qt::ControlModifier));
    EXPECT_TRUE(press(Qt::Key_Z, {}, Qt::ControlModifier | Qt::ShiftModifier));
    settle();
    EXPECT_EQ(notesOf(grid()), edited);
    EXPECT_EQ(view.playbackErrorText(), QString());
    availability.clear();
    engine.finishRecording();
    EXPECT_GE(availability.count(), 1);
    EXPECT_TRUE(view.canUndo());
}

TEST_F(TranscriptionViewTest, ConfigurationRowsShowAndChangeTheSession) {
    ConfigSection* config = view.configSection();
    EXPECT_EQ(config->tapMenu()->text(), "Quarter");
    EXPECT_EQ(config->quantMenu()->text(), "Sixteenth");
    EXPECT_EQ(config->maxMenu()->text(), "Sixteenth");
    EXPECT_EQ(config->timeMenu()->text(), "4/4");
    EXPECT_EQ(child<QLabel>("transcriptionSwingText")->text(), "0%");
    EXPECT_EQ(config->bpmField()->text(), "120");
    EXPECT_FALSE(config->detectedTempoButton()->isVisibleTo(&view));

    recordGroove();
    EXPECT_EQ(grid().totalPositions, 16);
    emit config->quantMenu()->itemChosen(3);  // Eighth
    settle();
    EXPECT_EQ(engine.config().quantizeResolution, NoteValue::eighth);
    EXPECT_EQ(config->quantMenu()->text(), "Eighth");
    EXPECT_EQ(grid().totalPositions, 8);
    emit config->maxMenu()->itemChosen(7);  // only the stored value changes
    settle();
    EXPECT_EQ(engine.config().maxGranularity, NoteValue::tripletSixteenth);
    EXPECT_EQ(grid().totalPositions, 8);
    emit config->timeMenu()->itemChosen(1);
    settle();
    EXPECT_EQ(engine.config().timeSignature, (TimeSignature{3, 4}));
    EXPECT_EQ(config->timeMenu()->text(), "3/4");
    config->swingSlider()->setValue(290);
    settle();
    EXPECT_DOUBLE_EQ(engine.config().swing, 0.29);
    EXPECT_EQ(child<QLabel>("transcriptionSwingText")->text(), "28%");
}

TEST_F(TranscriptionViewTest, BeatLinesFollowTheTimeSignature) {
    recordGroove();  // 16 sixteenth steps
    ConfigSection* config = view.configSection();
    // The colour of the vertical line on column edge i, away from the dots and row lines.
    auto line = [&](std::int64_t i) {
        return view.gridPane()->grid()->canvas()->grab().toImage().pixelColor(static_cast<int>(i) * 22, 5).rgb();
    };

    emit config->timeMenu()->itemChosen(1);  // 3/4: three beats of four steps
    settle();
    ASSERT_EQ(grid().positionsPerBar, 12);
    const QRgb bar = line(12);
    const QRgb beat = line(4);
    const QRgb step = line(3);
    EXPECT_NE(beat, bar);
    EXPECT_NE(beat, step);
    EXPECT_EQ(line(8), beat);
    for (const std::int64_t i : {1, 2, 3, 5, 6, 7, 9}) EXPECT_EQ(line(i), step) << i;

    emit config->timeMenu()->itemChosen(2);  // 6/8: two dotted quarters, their eighths lighter
    settle();
    ASSERT_EQ(grid().positionsPerBar, 12);
    EXPECT_EQ(line(6), beat);
    const QRgb eighth = line(2);
    EXPECT_NE(eighth, beat);
    EXPECT_NE(eighth, step);
    for (const std::int64_t i : {4, 8, 10}) EXPECT_EQ(line(i), eighth) << i;
    for (const std::int64_t i : {1, 3, 5, 7}) EXPECT_EQ(line(i), step) << i;

    emit config->quantMenu()->itemChosen(3);  // Eighth: 6/8 is two groups of three eighths
    settle();
    ASSERT_EQ(grid().positionsPerBar, 6);
    EXPECT_EQ(line(3), beat);
    EXPECT_EQ(line(1), eighth);
    EXPECT_EQ(line(6), bar);
}

// The Quant menu offers only what the grid can draw as its step, and says why of the rest; a
// resolution longer than the tap that a saved pattern still holds draws its steps as the taps
// they are, with a bar line only where a bar starts.
TEST_F(TranscriptionViewTest, TheQuantMenuOffersOnlyWhatTheGridCanDraw) {
    recordGroove();  // five quarter taps
    MenuPill* quant = view.configSection()->quantMenu();
    QTest::mouseClick(quant, Qt::LeftButton);
    auto* menu = quant->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    QStringList offered;
    QStringList refused;
    for (QAction* action : menu->actions()) (action->isEnabled() ? offered : refused) << action->text();
    menu->close();
    EXPECT_EQ(offered, (QStringList{"Quarter", "Eighth", "Sixteenth", "Triplet Eighth", "Triplet Sixteenth"}));
    EXPECT_EQ(refused, (QStringList{"Whole — longer than a Quarter tap", "Half — longer than a Quarter tap",
                                    "Triplet Quarter — does not divide a Quarter tap"}));

    auto line = [&](std::int64_t i) {
        return view.gridPane()->grid()->canvas()->grab().toImage().pixelColor(static_cast<int>(i) * 22, 5).rgb();
    };
    const QRgb bar = line(0);
    InterpretationConfig config = engine.config();
    for (const NoteValue resolution : {NoteValue::whole, NoteValue::half}) {
        config.quantizeResolution = resolution;
        engine.setConfig(config);
        settle();
        EXPECT_EQ(grid().totalPositions, 4) << rawValue(resolution);
        EXPECT_EQ(grid().positionsPerBar, 4) << rawValue(resolution);  // one 4/4 bar of quarter taps
        for (const std::int64_t i : {1, 2, 3}) EXPECT_NE(line(i), bar) << rawValue(resolution) << " at " << i;
        EXPECT_FALSE(quant->toolTip().isEmpty());
    }
    config.quantizeResolution = NoteValue::tripletQuarter;  // two steps a tap: eighths
    engine.setConfig(config);
    settle();
    EXPECT_EQ(grid().positionsPerBar, 8);
    for (const std::int64_t i : {2, 3, 6}) EXPECT_NE(line(i), bar) << i;
}

TEST_F(TranscriptionViewTest, SettingsChangedAndSetBackLeaveASavedPatternSaved) {
    recordGroove();
    Pattern pattern;
    pattern.id = Uuid::random();
    pattern.passes = engine.passes();
    pattern.interpretationConfig = engine.config();
    engine.loadPattern(pattern);
    ASSERT_FALSE(engine.hasUnsavedWork());
    ConfigSection* config = view.configSection();
    emit config->quantMenu()->itemChosen(3);  // Eighth
    settle();
    EXPECT_TRUE(engine.hasUnsavedWork());
    emit config->quantMenu()->itemChosen(4);  // Sixteenth again
    emit config->timeMenu()->itemChosen(2);
    emit config->timeMenu()->itemChosen(0);
    settle();
    EXPECT_FALSE(engine.hasUnsavedWork());
}

TEST_F(TranscriptionViewTest, BpmFieldIsClampedAndEmptyMeansTheDetectedTempo) {
    QLineEdit* field = view.configSection()->bpmField();
    struct Case {
        const char* typed;
        double bpm;
        const char* shown;
    };
    const Case cases[] = {
        {"90", 90.0, "90"},   {"1000", 400.0, "400"}, {"5", 20.0, "20"},     {"-7", 20.0, "20"},
        {"abc", 20.0, "20"},  {"", 0.0, ""},          {"92.6", 92.6, "93"},  {"88,4", 88.4, "88"},
    };
    FieldNotice* notice = view.configSection()->bpmNotice();
    for (const auto& c : cases) {
        field->setText(QString::fromUtf8(c.typed));
        view.configSection()->commitBpmField();
        EXPECT_DOUBLE_EQ(player.bpm(), c.bpm) << c.typed;
        EXPECT_EQ(field->text(), QString::fromUtf8(c.shown)) << c.typed;
        // Text that is not a number is refused with a word beside the field.
        EXPECT_EQ(notice->isVisibleTo(&view), c.typed == std::string_view("abc")) << c.typed;
    }
    // A German locale: either mark is read, and the tempo is shown in the locale's notation.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    for (const char* typed : {"97,5", "97.5"}) {
        field->setText(QString::fromUtf8(typed));
        view.configSection()->commitBpmField();
        EXPECT_DOUBLE_EQ(player.bpm(), 97.5) << typed;
        EXPECT_FALSE(notice->isVisibleTo(&view)) << typed;
    }
    field->setText(QStringLiteral("1.234,5"));
    view.configSection()->commitBpmField();
    EXPECT_DOUBLE_EQ(player.bpm(), 97.5);
    EXPECT_TRUE(notice->isVisibleTo(&view));
    QLocale::setDefault(QLocale::c());
    // The detected tempo button hands the derived tempo over, kept in range.
    recordGroove();
    ASSERT_EQ(engine.derivedTempoBPM(), 60.0);
    SymbolButton* detected = view.configSection()->detectedTempoButton();
    EXPECT_TRUE(detected->isVisibleTo(&view));
    EXPECT_EQ(detected->toolTip(), "Use detected tempo (60 BPM)");
    QTest::mouseClick(detected, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(player.bpm(), 60.0);
}

TEST_F(TranscriptionViewTest, PlayStopsAndTheRecordKeyAndButtonStopThePattern) {
    recordGroove();
    EXPECT_TRUE(type('p'));
    EXPECT_TRUE(player.isPlaying());
    settle();
    EXPECT_EQ(child<QAbstractButton>("transcriptionPlayButton")->text(), "Stop");
    EXPECT_TRUE(type('p'));
    EXPECT_FALSE(player.isPlaying());
    settle();
    EXPECT_EQ(child<QAbstractButton>("transcriptionPlayButton")->text(), "Play");

    // "r" stops the pattern before the new pass; so does the record button.
    QTest::mouseClick(child<QWidget>("transcriptionPlayButton"), Qt::LeftButton);
    ASSERT_TRUE(player.isPlaying());
    EXPECT_TRUE(type('r'));
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(engine.isRecording());
    EXPECT_TRUE(type('r'));
    EXPECT_TRUE(type('p'));
    ASSERT_TRUE(player.isPlaying());
    QTest::mouseClick(view.recordingControls()->recordButton(), Qt::LeftButton);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(engine.isRecording());
    QTest::mouseClick(view.recordingControls()->recordButton(), Qt::LeftButton);
    EXPECT_FALSE(engine.isRecording());
}

TEST_F(TranscriptionViewTest, PlayNeedsAGrid) {
    recordPass({{'j', 0.0}, {'z', 0.0}});  // one tap: no reference, no grid
    ASSERT_EQ(engine.passes().size(), 0u);  // a first pass needs two taps to be kept
    recordPass({{'j', 0.0}, {'j', 1.0}, {'z', 0.5}});
    ASSERT_EQ(engine.passes().size(), 1u);
    EXPECT_TRUE(child<QWidget>("transcriptionPlayButton")->isEnabled());
    engine.clear();
    settle();
    EXPECT_TRUE(type('p'));  // used, but nothing to play
    EXPECT_FALSE(player.isPlaying());
}

TEST_F(TranscriptionViewTest, ClearAsksFirstThenStopsThePattern) {
    recordGroove();
    recordPass({{'j', 10.0}, {'j', 11.0}, {'x', 10.5}});
    ASSERT_EQ(engine.passes().size(), 2u);
    QStringList asked;
    bool answer = false;
    DialogService::instance().setResponderForTesting([&](const QString& title) {
        asked << title;
        return QVariant(answer);
    });

    // Declined: nothing changes.
    QTest::mouseClick(view.recordingControls()->clearButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(asked, QStringList{"Clear 2 passes?"});
    EXPECT_EQ(engine.passes().size(), 2u);

    // Ctrl+Backspace asks the same; confirmed, the pattern stops and the passes go.
    ASSERT_TRUE(type('p'));
    ASSERT_TRUE(player.isPlaying());
    answer = true;
    EXPECT_TRUE(press(Qt::Key_Backspace, {}, Qt::ControlModifier));
    EXPECT_EQ(engine.passes().size(), 2u);  // not before the answer
    settle();
    EXPECT_EQ(asked.size(), 2);
    EXPECT_EQ(asked.last(), "Clear 2 passes?");
    EXPECT_TRUE(engine.passes().empty());
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(child<QWidget>("transcriptionEmptyPrompt")->isVisible());

    // Nothing to clear: used, not asked. Ctrl+Shift+Backspace is no clear command.
    EXPECT_TRUE(press(Qt::Key_Backspace, {}, Qt::ControlModifier));
    EXPECT_FALSE(press(Qt::Key_Backspace, {}, Qt::ControlModifier | Qt::ShiftModifier));
    settle();
    EXPECT_EQ(asked.size(), 2);
}

TEST_F(TranscriptionViewTest, AnAnswerForAReplacedSessionClearsNothing) {
    recordGroove();
    DialogService::instance().setResponderForTesting([](const QString&) { return QVariant(true); });
    EXPECT_TRUE(press(Qt::Key_Delete, {}, Qt::ControlModifier));
    TranscriptionEngine other(Uuid::random());
    view.setSession(&other);  // before the answer arrives
    settle();
    EXPECT_EQ(engine.passes().size(), 1u);
    view.setSession(&engine);
}

/// An output that will not open, like a second stream on bare ALSA.
class RefusingOutputDevice : public AudioOutputDevice {
public:
    std::string name() const override { return "Refusing output"; }
    AudioFormat format() const override { return AudioFormat(48000.0, 2); }
    std::uint32_t maximumBlockFrames() const override { return 256; }
    void start(AudioRenderer&) override { throw AudioGraphError("Device unavailable"); }
    void stop() noexcept override {}
    bool isRunning() const noexcept override { return false; }
};

TEST(TranscriptionViewPlayback, APatternThatCannotPlayIsReportedInTheHeader) {
    PatternPlayer player{std::make_unique<RefusingOutputDevice>()};
    TranscriptionEngine engine(Uuid::random());
    TranscriptionView view(player);
    view.setSession(&engine);
    view.resize(900, 460);
    view.show();
    engine.startRecording();
    for (double t : {0.0, 1.0, 2.0}) engine.handleKey("j", t);
    engine.handleKey("z", 0.0);
    engine.finishRecording();
    view.refreshNow();
    view.togglePatternPlayback();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(view.playbackErrorText(), "Could not start the audio output: Device unavailable");
    auto* label = view.findChild<QLabel*>("transcriptionPlaybackError");
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->isVisible());
    // Another session starts clean.
    TranscriptionEngine other(Uuid::random());
    view.setSession(&other);
    EXPECT_EQ(view.playbackErrorText(), "");
    view.setSession(nullptr);
}

TEST_F(TranscriptionViewTest, AnotherSessionStopsThePatternAndTakesTheKeys) {
    recordGroove();
    ASSERT_TRUE(type('p'));
    ASSERT_TRUE(player.isPlaying());
    // The refusal of a tempo typed for this session is not the next session's.
    FieldNotice* notice = view.configSection()->bpmNotice();
    view.configSection()->bpmField()->setText(QStringLiteral("fast"));
    view.configSection()->commitBpmField();
    ASSERT_TRUE(notice->isVisibleTo(&view));
    TranscriptionEngine other(Uuid::random());
    view.setSession(&other);
    EXPECT_FALSE(notice->isVisibleTo(&view));
    EXPECT_TRUE(notice->text().isEmpty());
    EXPECT_FALSE(player.isPlaying());
    settle();
    EXPECT_TRUE(child<QWidget>("transcriptionEmptyPrompt")->isVisible());
    EXPECT_TRUE(type('r'));
    EXPECT_TRUE(other.isRecording());
    EXPECT_FALSE(engine.isRecording());
    view.setSession(nullptr);
    EXPECT_FALSE(type('r'));
    view.setSession(&engine);
}

// In a tool too short for the whole left column, a record button in view stays where it is when
// a pass starts, so a second click at the same place stops it; a button out of view is brought
// into view.
TEST_F(TranscriptionViewTest, TheRecordButtonStaysInPlaceAndIsBroughtIntoViewOnlyWhenHidden) {
    auto* column = child<QScrollArea>("transcriptionLeftColumn");
    RecordButton* button = view.recordingControls()->recordButton();
    QWidget* viewport = column->viewport();
    const auto inViewport = [&] { return QRect(button->mapTo(viewport, QPoint(0, 0)), button->size()); };
    // The button whole in view, the mode row below it not.
    view.resize(900, button->mapTo(column->widget(), QPoint(0, button->height())).y() + 4);
    settle();
    ASSERT_TRUE(viewport->rect().contains(inViewport()));
    const QRect before = inViewport();
    const QPoint clickAt = before.center();

    QTest::mouseClick(viewport->childAt(clickAt), Qt::LeftButton, Qt::NoModifier,
                      viewport->childAt(clickAt)->mapFrom(viewport, clickAt));
    settle();
    ASSERT_TRUE(engine.isRecording());
    EXPECT_EQ(inViewport(), before);
    QWidget* under = viewport->childAt(clickAt);
    ASSERT_EQ(under, button);
    QTest::mouseClick(under, Qt::LeftButton, Qt::NoModifier, under->mapFrom(viewport, clickAt));
    settle();
    EXPECT_FALSE(engine.isRecording());
    EXPECT_EQ(inViewport(), before);

    // Scrolled away from the button, "r" brings it back whole.
    column->verticalScrollBar()->setValue(column->verticalScrollBar()->maximum());
    settle();
    ASSERT_FALSE(viewport->rect().contains(inViewport()));
    ASSERT_TRUE(type('r'));
    settle();
    EXPECT_TRUE(engine.isRecording());
    EXPECT_TRUE(viewport->rect().contains(inViewport()));
}

TEST_F(TranscriptionViewTest, AHiddenToolTakesNoKeysAndStopsThePattern) {
    recordGroove();
    ASSERT_TRUE(type('p'));
    view.hide();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(type('r'));
    view.show();
    EXPECT_TRUE(type('r'));
}

TEST_F(TranscriptionViewTest, AClickFocusesOnlyTextFields) {
    recordGroove();
    for (QWidget* widget : view.findChildren<QWidget*>()) {
        if (widget->isWindow()) continue;  // the save dialog's own widgets are its business
        const bool text = qobject_cast<QLineEdit*>(widget) || qobject_cast<QAbstractSpinBox*>(widget);
        if (text) continue;
        if (widget->window() != &view) continue;
        // Tab may reach it; a click never takes the keys from the tool.
        EXPECT_FALSE(widget->focusPolicy() & Qt::ClickFocus) << widget->metaObject()->className() << " "
                                                             << widget->objectName().toStdString();
    }
}

TEST_F(TranscriptionViewTest, TypingInATextFieldSendsNothingToTheSession) {
    QLineEdit* field = view.configSection()->bpmField();
    view.activateWindow();
    field->setFocus();
    QApplication::processEvents();
    if (QApplication::focusWidget() != field) GTEST_SKIP() << "no focus on this platform";
    EXPECT_FALSE(type('r'));
    EXPECT_FALSE(engine.isRecording());
    field->clearFocus();
}

TEST_F(TranscriptionViewTest, ANoteIsSelectedAndMovedWithoutAMouse) {
    recordGroove();
    SequencerGridView* gridView = view.gridPane()->grid();
    ASSERT_EQ(gridView->focusPolicy(), Qt::TabFocus);
    gridView->setFocus(Qt::TabFocusReason);
    const NoteIdentifier kick{DrumVoice::kick, 0};
    ASSERT_FALSE(engine.selectedNote());

    // An arrow on the focused grid walks to the first note and Return selects it; the tool's
    // note keys then move it.
    QTest::keyClick(gridView, Qt::Key_Right);
    settle();
    ASSERT_FALSE(engine.selectedNote()) << "walking selects nothing";
    EXPECT_EQ(gridView->currentNote(), kick);
    QTest::keyClick(gridView, Qt::Key_Return);
    settle();
    ASSERT_EQ(engine.selectedNote(), kick);
    EXPECT_TRUE(press(Qt::Key_Right));
    settle();
    EXPECT_EQ(engine.selectedNote(), (NoteIdentifier{kick.voice, 1}));
    const QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    EXPECT_FALSE(gridView->takesKey(&right)) << "with a note selected the arrows are the tool's";

    // Escape lets it go; the next arrow walks on from it.
    EXPECT_TRUE(press(Qt::Key_Escape));
    settle();
    ASSERT_FALSE(engine.selectedNote());
    QTest::keyClick(gridView, Qt::Key_Right);
    settle();
    ASSERT_FALSE(engine.selectedNote());
    ASSERT_TRUE(gridView->currentNote());
    EXPECT_EQ(gridView->currentNote()->gridPosition, 4) << "the snare after the moved kick";
}

}  // namespace
}  // namespace ostinel::ui
