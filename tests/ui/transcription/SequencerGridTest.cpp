#include "ui/transcription/SequencerGridView.h"
#include "ui/transcription/TranscriptionText.h"

#include "ui/common/KeyboardAccess.h"
#include "ui/common/Theme.h"

#include <QAccessible>

#include <QImage>
#include <QScrollArea>
#include <QTest>
#include <gtest/gtest.h>

namespace ostinel::ui::transcription {
namespace {

SequencerGridModel twoRows() {
    SequencerGridModel model;
    model.voices = {DrumVoice::snare, DrumVoice::kick};
    model.totalPositions = 8;
    model.positionsPerBar = 4;
    model.gridNotes = {{DrumVoice::kick, 0, 0.0}, {DrumVoice::snare, 2, 0.0}, {DrumVoice::snare, 2, 0.1},
                       {DrumVoice::kick, 8, 0.0}, {DrumVoice::crash, 1, 0.0}};
    model.selectedNote = NoteIdentifier{DrumVoice::snare, 2};
    return model;
}

TEST(SequencerGrid, HitTest) {
    const SequencerGridModel model = twoRows();
    struct Case {
        const char* what;
        QPointF point;
        std::optional<NoteIdentifier> result;
    };
    const Case cases[] = {
        {"a note", {11, 36}, NoteIdentifier{DrumVoice::kick, 0}},
        {"a note's far corner", {21.9, 47.9}, NoteIdentifier{DrumVoice::kick, 0}},
        {"the selected note again", {2 * 22 + 5, 5}, std::nullopt},
        {"an empty cell", {3 * 22 + 5, 5}, std::nullopt},
        {"right edge", {8 * 22, 30}, std::nullopt},
        {"bottom edge", {11, 48}, std::nullopt},
        {"left of the grid", {-1, 30}, std::nullopt},
        {"above the grid", {11, -0.5}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sequencerHitTest(model, c.point), c.result) << c.what;

    SequencerGridModel unselected = model;
    unselected.selectedNote.reset();
    EXPECT_EQ(sequencerHitTest(unselected, {2 * 22 + 5, 5}), (NoteIdentifier{DrumVoice::snare, 2}));
    SequencerGridModel empty = model;
    empty.voices.clear();
    EXPECT_EQ(sequencerHitTest(empty, {11, 5}), std::nullopt);
    SequencerGridModel noPositions = model;
    noPositions.totalPositions = 0;
    EXPECT_EQ(sequencerHitTest(noPositions, {11, 5}), std::nullopt);
}

TEST(SequencerGrid, BarBeatAndStepLines) {
    struct Case {
        std::int64_t perBar;
        std::int64_t total;
        std::vector<std::int64_t> beatLines;  // within the first bar, bar lines excluded
    };
    const Case cases[] = {
        {16, 16, {4, 8, 12}}, {12, 12, {3, 6, 9}}, {6, 6, {2, 4}}, {10, 10, {5}}, {9, 9, {3, 6}},
        {2, 2, {1}},          {5, 5, {}},         {7, 7, {}},     {0, 8, {2, 4, 6}},
    };
    for (const auto& c : cases) {
        const std::int64_t bar = c.perBar >= 1 ? c.perBar : c.total;
        for (std::int64_t i = 0; i <= bar; ++i) {
            GridLineKind expected = GridLineKind::step;
            if (i % bar == 0) {
                expected = GridLineKind::bar;
            } else if (std::find(c.beatLines.begin(), c.beatLines.end(), i) != c.beatLines.end()) {
                expected = GridLineKind::beat;
            }
            EXPECT_EQ(gridLineKind(i, c.total, c.perBar), expected) << c.perBar << " at " << i;
        }
    }
    // One step per bar: every line is a bar line.
    for (std::int64_t i = 0; i <= 4; ++i) EXPECT_EQ(gridLineKind(i, 4, 1), GridLineKind::bar);
}

TEST(SequencerGrid, GivenBeatsAreCountedFromEachBarLine) {
    // 3/4 at sixteenth: beats every 4 steps; 6/8: dotted quarters of 6 steps, eighths lighter.
    for (std::int64_t i = 0; i <= 24; ++i) {
        GridLineKind expected = i % 4 == 0 ? GridLineKind::beat : GridLineKind::step;
        if (i % 12 == 0) expected = GridLineKind::bar;
        EXPECT_EQ(gridLineKind(i, 24, 12, 4), expected) << "3/4 at " << i;
    }
    for (std::int64_t i = 0; i <= 24; ++i) {
        GridLineKind expected = i % 2 == 0 ? GridLineKind::subBeat : GridLineKind::step;
        if (i % 6 == 0) expected = GridLineKind::beat;
        if (i % 12 == 0) expected = GridLineKind::bar;
        EXPECT_EQ(gridLineKind(i, 24, 12, 6, 2), expected) << "6/8 at " << i;
    }
    // No beat fits: only bar and step lines. A bar that is not a whole number of beats counts
    // them afresh from its own bar line.
    EXPECT_EQ(gridLineKind(2, 6, 3, 0), GridLineKind::step);
    for (const std::int64_t i : {4, 8, 14, 18}) EXPECT_EQ(gridLineKind(i, 20, 10, 4), GridLineKind::beat) << i;
    for (const std::int64_t i : {12, 16}) EXPECT_EQ(gridLineKind(i, 20, 10, 4), GridLineKind::step) << i;
}

TEST(SequencerGrid, DrawsOneDotPerNoteInsideTheGrid) {
    SequencerGridCanvas canvas;
    canvas.setModel(twoRows());
    EXPECT_EQ(canvas.size(), QSize(8 * 22, 2 * 24));
    // The duplicate collapses; the note past the end and the note of a voice without a row go.
    const std::vector<std::pair<std::int64_t, int>> expected{{0, 1}, {2, 0}};
    EXPECT_EQ(canvas.notesInColumns(0, 100), expected);

    const QImage image = canvas.grab().toImage();
    auto pixel = [&](int column, int row) { return image.pixelColor(column * 22 + 11, row * 24 + 12).rgb(); };
    EXPECT_EQ(pixel(0, 1), Theme::color(ThemeToken::Accent).rgb());
    EXPECT_EQ(pixel(2, 0), Theme::color(ThemeToken::Highlight).rgb());  // the selected note
    EXPECT_NE(pixel(3, 0), Theme::color(ThemeToken::Accent).rgb());
    EXPECT_NE(pixel(7, 1), Theme::color(ThemeToken::Accent).rgb());
}

TEST(SequencerGrid, PaintsOnlyTheExposedColumnsOfAWideGrid) {
    SequencerGridModel model;
    model.voices = {DrumVoice::kick};
    model.totalPositions = 4000;
    model.positionsPerBar = 16;
    for (std::int64_t i = 0; i < 4000; i += 2) model.gridNotes.push_back({DrumVoice::kick, i, 0.0});
    SequencerGridCanvas canvas;
    canvas.setModel(model);
    EXPECT_EQ(canvas.width(), 4000 * 22);
    EXPECT_EQ(canvas.notesInColumns(100, 109).size(), 5u);

    // Drawing a window far to the right gives the same pixels as drawing that part alone.
    const QRect window(2000 * 22, 0, 300, 24);
    QImage part(window.size(), QImage::Format_ARGB32_Premultiplied);
    part.fill(Qt::transparent);
    canvas.render(&part, QPoint(), QRegion(window));
    EXPECT_EQ(part.pixelColor(11, 12).rgb(), Theme::color(ThemeToken::Accent).rgb());       // step 2000
    EXPECT_NE(part.pixelColor(22 + 11, 12).rgb(), Theme::color(ThemeToken::Accent).rgb());  // step 2001
}

TEST(SequencerGrid, ShowsThePlaceholderWithoutRowsOrPositions) {
    SequencerGridView view;
    SequencerGridModel model = twoRows();
    view.setModel(model);
    EXPECT_TRUE(view.scrollArea()->isVisibleTo(&view));
    model.totalPositions = 0;
    view.setModel(model);
    EXPECT_FALSE(view.scrollArea()->isVisibleTo(&view));
    EXPECT_EQ(view.height(), 100);
}

TEST(SequencerGrid, ClickReportsTheCell) {
    SequencerGridView view;
    view.setModel(twoRows());
    view.resize(400, 100);
    view.show();
    std::vector<std::optional<NoteIdentifier>> reports;
    QObject::connect(&view, &SequencerGridView::noteSelected,
                     [&](std::optional<NoteIdentifier> note) { reports.push_back(note); });
    QTest::mouseClick(view.canvas(), Qt::LeftButton, Qt::NoModifier, QPoint(11, 36));
    QTest::mouseClick(view.canvas(), Qt::LeftButton, Qt::NoModifier, QPoint(2 * 22 + 11, 12));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (NoteIdentifier{DrumVoice::kick, 0}));
    EXPECT_EQ(reports[1], std::nullopt);  // the selected note again
}

TEST(SequencerGrid, ArrowsPickTheNextNoteInReadingOrder) {
    SequencerGridModel model = twoRows();  // kick 0 (row 1), snare 2 (row 0); kick 8 and crash are off the grid
    model.ghostNotes = {{DrumVoice::snare, 5, 0.0}};
    const NoteIdentifier kick0{DrumVoice::kick, 0}, snare2{DrumVoice::snare, 2}, ghost5{DrumVoice::snare, 5};
    struct Case {
        std::optional<NoteIdentifier> after;
        bool forward;
        NoteIdentifier expected;
    };
    // A deleted note, drawn faintly, is passed by: the keys stand only on notes that play.
    const Case cases[] = {
        {std::nullopt, true, kick0},  {std::nullopt, false, snare2},  // none yet: the first or the last
        {kick0, true, snare2},        {snare2, true, snare2},         // the ends stay
        {ghost5, false, snare2},      {kick0, false, kick0},
        {snare2, false, kick0},       {NoteIdentifier{DrumVoice::kick, 1}, true, snare2},  // a cell left empty
    };
    for (const Case& c : cases) EXPECT_EQ(sequencerKeyTarget(model, c.after, c.forward), c.expected);
    EXPECT_EQ(sequencerKeyTarget(SequencerGridModel{}, std::nullopt, true), std::nullopt);

    SequencerGridView view;
    model.selectedNote.reset();
    view.setModel(model);
    std::vector<std::optional<NoteIdentifier>> reports;
    QObject::connect(&view, &SequencerGridView::noteSelected, [&](std::optional<NoteIdentifier> note) { reports.push_back(note); });
    // The arrows walk without selecting, Home and End go to the first and the last note; Return
    // selects where they stand.
    QTest::keyClick(&view, Qt::Key_Left);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(view.currentNote(), snare2);
    QTest::keyClick(&view, Qt::Key_Home);
    EXPECT_EQ(view.currentNote(), kick0);
    QTest::keyClick(&view, Qt::Key_End);
    EXPECT_EQ(view.currentNote(), snare2);
    QTest::keyClick(&view, Qt::Key_Home);
    QTest::keyClick(&view, Qt::Key_Return);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], kick0);
}

TEST(SequencerGrid, AReaderHearsTheNotesAndWalksThemWithoutChangingAny) {
    installKeyboardAccess();
    // As with a reader listening: what the grid tells and forgets is what one would be told.
    QAccessible::setActive(true);
    struct Inactive {
        ~Inactive() { QAccessible::setActive(false); }
    } inactive;
    SequencerGridModel model = twoRows();  // kick 0 and snare 2 on the grid
    model.selectedNote.reset();
    model.ghostNotes = {{DrumVoice::snare, 5, 0.0}};
    SequencerGridView view;
    view.setModel(model);
    view.resize(400, 100);
    view.show();
    std::vector<std::optional<NoteIdentifier>> reports;
    QObject::connect(&view, &SequencerGridView::noteSelected, [&](std::optional<NoteIdentifier> note) { reports.push_back(note); });

    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_EQ(list->text(QAccessible::Name), QStringLiteral("Notes"));
    // The notes that play, by bar and beat (four beats of one step in a bar of 4); the deleted one, drawn faintly, is not in the list.
    EXPECT_TRUE(list->text(QAccessible::Description).startsWith(QStringLiteral("2 notes")));
    ASSERT_EQ(list->childCount(), 2);
    const QStringList expected = {QStringLiteral("Kick, bar 1, beat 1"), QStringLiteral("Snare, bar 1, beat 3")};
    for (int i = 0; i < 2; ++i) {
        QAccessibleInterface* item = list->child(i);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->role(), QAccessible::ListItem);
        EXPECT_EQ(item->text(QAccessible::Name), expected[i]);
        EXPECT_EQ(item->text(QAccessible::Description), QStringLiteral("%1 of 2").arg(i + 1));
        EXPECT_EQ(item->parent(), list);
        EXPECT_EQ(list->indexOfChild(item), i);
        EXPECT_EQ(list->child(i), item) << "one object for one note";
        EXPECT_FALSE(item->state().selected);
    }

    // Walks forward and back, then End: the keys stand on the snare at 2, nothing was selected.
    view.setFocus(Qt::TabFocusReason);
    for (const auto key : {Qt::Key_Right, Qt::Key_Right, Qt::Key_Left, Qt::Key_End}) QTest::keyClick(&view, key);
    EXPECT_TRUE(reports.empty()) << "walking selects nothing";
    EXPECT_EQ(view.currentNote(), (NoteIdentifier{DrumVoice::snare, 2}));
    QAccessibleInterface* snare = list->child(1);
    if (view.hasFocus()) {
        EXPECT_EQ(view.canvas()->keyboardNote(), view.currentNote()) << "where the keys stand is drawn";
        EXPECT_TRUE(snare->state().focused);
        EXPECT_EQ(list->focusChild(), snare);
    }
    EXPECT_TRUE(list->child(1)->rect().intersects(QRect(view.canvas()->mapToGlobal(QPoint()), view.canvas()->size())));

    // Return selects it; the list reads it selected.
    QTest::keyClick(&view, Qt::Key_Return);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (NoteIdentifier{DrumVoice::snare, 2}));
    model.selectedNote = reports[0];
    view.setModel(model);
    EXPECT_TRUE(snare->state().selected);
    EXPECT_EQ(list->child(1), snare) << "the note keeps its object while it stays";

    // The note moved: it keeps its item; a note gone is forgotten.
    model.gridNotes = {{DrumVoice::kick, 0, 0.0}, {DrumVoice::snare, 3, 0.0}};
    model.selectedNote = NoteIdentifier{DrumVoice::snare, 3};
    view.setModel(model);
    ASSERT_EQ(list->childCount(), 2);
    EXPECT_EQ(list->child(1)->text(QAccessible::Name), QStringLiteral("Snare, bar 1, beat 4"));
    EXPECT_TRUE(list->child(1)->state().selected);
    const QAccessible::Id kickId = QAccessible::uniqueId(list->child(0));
    model.gridNotes = {{DrumVoice::snare, 3, 0.0}};
    view.setModel(model);
    EXPECT_EQ(QAccessible::accessibleInterface(kickId), nullptr) << "a note gone is forgotten";
    EXPECT_EQ(list->childCount(), 1);
}


// A reader (Orca through Qt's bridge) holds the focused and the selected note by their object and
// later tells it the focus left: a note nudged or moved to another voice keeps its object, or
// that object is gone when it is told.
TEST(SequencerGrid, ANoteThatMovesKeepsItsObjectForAReader) {
    installKeyboardAccess();
    QAccessible::setActive(true);
    struct Inactive {
        ~Inactive() { QAccessible::setActive(false); }
    } inactive;
    struct Case {
        const char* what;
        std::vector<GridNote> after;
        std::optional<NoteIdentifier> selectedAfter;
        NoteIdentifier moved;
    };
    const std::vector<GridNote> kickAndSnare = {{DrumVoice::kick, 0, 0.0}, {DrumVoice::snare, 2, 0.0},
                                                {DrumVoice::snare, 6, 0.0}};
    const Case cases[] = {
        {"a nudge later", {{DrumVoice::kick, 0, 0.0}, {DrumVoice::snare, 3, 0.0}, {DrumVoice::snare, 6, 0.0}},
         NoteIdentifier{DrumVoice::snare, 3}, {DrumVoice::snare, 3}},
        {"a voice change", {{DrumVoice::kick, 0, 0.0}, {DrumVoice::kick, 2, 0.0}, {DrumVoice::snare, 6, 0.0}},
         NoteIdentifier{DrumVoice::kick, 2}, {DrumVoice::kick, 2}},
        {"a move with nothing selected (an undo)", {{DrumVoice::kick, 0, 0.0}, {DrumVoice::snare, 1, 0.0}, {DrumVoice::snare, 6, 0.0}},
         std::nullopt, {DrumVoice::snare, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SequencerGridModel model = twoRows();
        model.gridNotes = kickAndSnare;
        model.totalPositions = 8;
        model.selectedNote = c.selectedAfter ? std::optional<NoteIdentifier>(NoteIdentifier{DrumVoice::snare, 2}) : std::nullopt;
        SequencerGridView view;
        view.setModel(model);
        view.resize(400, 100);
        view.show();
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->childCount(), 3);
        QAccessibleInterface* snare = list->child(1);
        const QAccessible::Id snareId = QAccessible::uniqueId(snare);
        const QAccessible::Id kickId = QAccessible::uniqueId(list->child(0));
        model.gridNotes = c.after;
        model.selectedNote = c.selectedAfter;
        view.setModel(model);
        ASSERT_EQ(list->childCount(), 3);
        EXPECT_EQ(QAccessible::accessibleInterface(snareId), snare) << "the moved note's object was deleted";
        EXPECT_EQ(QAccessible::uniqueId(list->child(0)), kickId) << "a note that stayed keeps its object";
        const int index = list->indexOfChild(snare);
        ASSERT_GE(index, 0);
        EXPECT_EQ(snare->text(QAccessible::Name), view.spokenNote(c.moved));
        EXPECT_EQ(snare->state().selected, c.selectedAfter.has_value());
    }
}

}  // namespace
}  // namespace ostinel::ui::transcription
