/*
 * Tests of the transcription view's save dialog and tag section, built on ViewFixture, which
 * provides the view, the engine, key presses, typing and settle(). SavingTest reaches the dialog,
 * its name field and its Save button through the view. TagsTest records a groove, gives the view a
 * song-time callback the test can change, and loads a pattern whose tags it sets. Each test acts
 * as a user would, with clicks, keys and typed text, then checks the signals the view emits
 * through QSignalSpy and which widgets are visible. settle() follows the steps whose effect only
 * shows on a later event-loop turn, such as the dialog opening.
 */
#include "ViewFixture.h"

#include "ui/transcription/SaveDialog.h"
#include "ui/transcription/TagSection.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <cmath>
#include <limits>

namespace ostinel::ui {
namespace {

using testing::ViewFixture;
using namespace ostinel::ui::transcription;

class SavingTest : public ViewFixture {
protected:
    // These accessors ask the view on every call, so they reach whatever dialog the view holds at
    // that moment.
    SaveDialog* dialog() { return view.saveDialog(); }
    QLineEdit* name() { return dialog()->nameField(); }
    QPushButton* save() { return dialog()->saveButton(); }
};

TEST_F(SavingTest, CtrlSOpensTheDialogUntilAPatternIsEdited) {
    // With no pass recorded, press still returns true, meaning the view took the key, but there is
    // nothing to save and the dialog stays hidden.
    EXPECT_TRUE(press(Qt::Key_S, "\x13", Qt::ControlModifier));  // no pass yet: used, nothing opens
    settle();
    EXPECT_FALSE(dialog()->isVisible());

    // The spy is created after the groove is recorded, so its count covers only the later Ctrl+S
    // presses and the Update button click.
    recordGroove();
    QSignalSpy updates(&view, &TranscriptionView::updatePatternRequested);
    EXPECT_TRUE(press(Qt::Key_S, "\x13", Qt::ControlModifier));
    // The dialog is opened on a later turn, so it is only visible after settle().
    EXPECT_FALSE(dialog()->isVisible());  // opened on the next turn, not inside the key handler
    settle();
    EXPECT_TRUE(dialog()->isVisible());
    EXPECT_TRUE(view.isSaveSheetShown());
    // While it is open the tool takes no keys.
    EXPECT_FALSE(type('r'));
    // The typed 'r' was refused and did not start a recording behind the open sheet.
    EXPECT_FALSE(engine.isRecording());
    // Closing the sheet and settling lets the following Ctrl+S presses reach the view again.
    dialog()->cancelSheet();
    settle();

    // Editing a saved pattern: Ctrl+S updates it, Ctrl+Shift+S still opens the dialog.
    engine.setEditingPatternID(Uuid::random());
    // Giving the engine an editing pattern ID puts the view in update mode; settle() lets the
    // Update button appear.
    settle();
    EXPECT_TRUE(child<QWidget>("transcriptionUpdateButton")->isVisible());
    // In update mode, plain Ctrl+S emits updatePatternRequested once and opens no dialog.
    EXPECT_TRUE(press(Qt::Key_S, "\x13", Qt::ControlModifier));
    settle();
    EXPECT_EQ(updates.count(), 1);
    EXPECT_FALSE(dialog()->isVisible());
    // The Update button emits the same signal, so the count goes from 1 to 2.
    QTest::mouseClick(child<QWidget>("transcriptionUpdateButton"), Qt::LeftButton);
    EXPECT_EQ(updates.count(), 2);
    // Adding Shift still opens the save dialog while a pattern is being edited.
    EXPECT_TRUE(press(Qt::Key_S, "\x13", Qt::ControlModifier | Qt::ShiftModifier));
    settle();
    EXPECT_TRUE(dialog()->isVisible());
    dialog()->cancelSheet();
}

TEST_F(SavingTest, SaveNeedsANameAndPassesItAsTyped) {
    recordGroove();
    QSignalSpy saves(&view, &TranscriptionView::savePatternRequested);
    QTest::mouseClick(child<QWidget>("transcriptionSaveAsButton"), Qt::LeftButton);
    settle();
    ASSERT_TRUE(dialog()->isVisible());
    EXPECT_TRUE(name()->text().isEmpty());
    EXPECT_EQ(name()->placeholderText(), "Pattern name");

    struct Case {
        const char* text;
        bool enabled;
    };
    // Names of only spaces or a tab keep Save disabled; a name with spaces around real text
    // enables it.
    const Case cases[] = {{"", false}, {"   ", false}, {"\t", false}, {"  Groove  ", true}};
    for (const auto& c : cases) {
        name()->setText(QString::fromUtf8(c.text));
        EXPECT_EQ(save()->isEnabled(), c.enabled) << c.text;
    }
    // Return does nothing while Save is disabled.
    name()->setText("  ");
    // Return in a field holding only spaces neither saves nor closes the dialog.
    QTest::keyClick(name(), Qt::Key_Return);
    EXPECT_TRUE(dialog()->isVisible());
    EXPECT_EQ(saves.count(), 0);

    name()->setText("  Groove  ");
    QTest::keyClick(name(), Qt::Key_Return);
    ASSERT_EQ(saves.count(), 1);
    // The name reaches savePatternRequested untrimmed, spaces included.
    EXPECT_EQ(saves.at(0).at(0).toString(), "  Groove  ");
    EXPECT_FALSE(dialog()->isVisible());
    settle();
    // The dialog is hidden at once, but isSaveSheetShown() only clears after settle().
    EXPECT_FALSE(view.isSaveSheetShown());
    // Both presses are taken by the tool again once the sheet is gone.
    EXPECT_TRUE(type('r'));  // keys come back to the tool
    EXPECT_TRUE(type('r'));
}

TEST_F(SavingTest, CancelAndEscapeEmptyTheName) {
    recordGroove();
    QSignalSpy saves(&view, &TranscriptionView::savePatternRequested);
    // The first round closes with the Cancel button and the second with Escape. Each reopening
    // checks that the text typed in the round before was cleared.
    for (const bool escape : {false, true}) {
        // presentSaveSheet opens the sheet without a key and also needs settle() before it is
        // visible.
        view.presentSaveSheet();
        settle();
        ASSERT_TRUE(dialog()->isVisible());
        EXPECT_TRUE(name()->text().isEmpty());
        name()->setText("Verse");
        if (escape) {
            QTest::keyClick(name(), Qt::Key_Escape);
        } else {
            QTest::mouseClick(dialog()->cancelButton(), Qt::LeftButton);
        }
        EXPECT_FALSE(dialog()->isVisible()) << escape;
        EXPECT_TRUE(name()->text().isEmpty()) << escape;
        settle();
    }
    // Neither way of closing emits a save.
    EXPECT_EQ(saves.count(), 0);
}

class TagsTest : public ViewFixture {
protected:
    // 65.437 has more digits than the display shows: the label reads 1:05.43, while the signal
    // must carry 65.437.
    double songTime = 65.437;
    Pattern pattern;

    void SetUp() override {
        ViewFixture::SetUp();
        // The view reads the song time through this callback on each use, so changing songTime
        // affects the next click or key.
        view.setCurrentSongTime([this] { return songTime; });
        recordGroove();
        // The pattern gets a fresh id, and the engine is set to edit that id before any load.
        pattern.id = Uuid::random();
        pattern.name = "Verse";
        engine.setEditingPatternID(pattern.id);
    }

    // load replaces the tags, hands the pattern to the view, and settles so the section reflects
    // it.
    void load(std::vector<PatternTag> tags) {
        pattern.tags = std::move(tags);
        view.setLoadedPattern(pattern);
        settle();
    }

    TagSection* tags() { return view.tagSection(); }
};

TEST_F(TagsTest, TheSectionShowsWhileAPatternIsLoaded) {
    // A recorded groove alone does not show the section; it needs a loaded pattern.
    EXPECT_FALSE(tags()->isVisible());
    load({});
    EXPECT_TRUE(tags()->isVisible());
    EXPECT_TRUE(child<QWidget>("transcriptionNoTags")->isVisible());
    // The label truncates to hundredths: 65.437 reads as 1:05.43.
    EXPECT_EQ(tags()->tagButton()->labelText(), "Tag at 1:05.43");
    // Clearing the loaded pattern hides the section again.
    view.setLoadedPattern(std::nullopt);
    settle();
    EXPECT_FALSE(tags()->isVisible());
}

TEST_F(TagsTest, AddingTagsTheSongTimeAndRefusesATimeThatIsNotFinite) {
    load({});
    QSignalSpy adds(&view, &TranscriptionView::addTagRequested);
    QTest::mouseClick(tags()->tagButton(), Qt::LeftButton);
    ASSERT_EQ(adds.count(), 1);
    // The signal carries the exact song time, not the truncated label.
    EXPECT_EQ(adds.at(0).at(0).toDouble(), 65.437);  // not the truncated display
    songTime = 3.0;
    EXPECT_TRUE(press(Qt::Key_T, "\x14", Qt::ControlModifier));
    ASSERT_EQ(adds.count(), 2);
    EXPECT_EQ(adds.at(1).at(0).toDouble(), 3.0);

    // NaN, both infinities and a negative time are all refused: no signal from the button or from
    // Ctrl+T, the label shows 0:00.00, and an error text is set.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), -1.0}) {
        songTime = bad;
        QTest::mouseClick(tags()->tagButton(), Qt::LeftButton);
        EXPECT_TRUE(press(Qt::Key_T, "\x14", Qt::ControlModifier));
        EXPECT_EQ(adds.count(), 2) << bad;
        EXPECT_EQ(tags()->tagButton()->labelText(), "Tag at 0:00.00") << bad;
    }
    EXPECT_EQ(view.playbackErrorText(), "Can't add a tag: the song position is unknown.");

    // Without a loaded pattern Ctrl+T is used and does nothing.
    songTime = 4.0;
    // Without a loaded pattern, Ctrl+T is still reported as taken but emits nothing.
    view.setLoadedPattern(std::nullopt);
    settle();
    EXPECT_TRUE(press(Qt::Key_T, "\x14", Qt::ControlModifier));
    EXPECT_EQ(adds.count(), 2);
}

TEST_F(TagsTest, RowsShowTimesAndLabelsAndRemoveTheirTag) {
    // Each tag is built from an id, a start, an optional end and an optional label; the row texts
    // below show which value lands where.
    const PatternTag point{Uuid::random(), 10.0, std::nullopt, std::string("Intro")};
    const PatternTag span{Uuid::random(), 20.0, 22.5, std::nullopt};
    // A tag whose end equals its start reads as a single time, like a point tag.
    const PatternTag flat{Uuid::random(), 30.0, 30.0, std::nullopt};
    load({point, span, flat});
    // Each row is found by an object name ending in its tag's id.
    auto text = [&](const PatternTag& tag) {
        return child<QAbstractButton>("transcriptionTagText_" + QString::fromStdString(tag.id.toString()))->text();
    };
    EXPECT_EQ(text(point), "0:10.00 Intro");
    EXPECT_EQ(text(span), QStringLiteral("0:20.00\u20130:22.50"));
    EXPECT_EQ(text(flat), "0:30.00");

    QSignalSpy removes(&view, &TranscriptionView::removeTagRequested);
    QTest::mouseClick(child<QWidget>("transcriptionRemoveTag_" + QString::fromStdString(span.id.toString())),
                      Qt::LeftButton);
    ASSERT_EQ(removes.count(), 1);
    // The remove signal carries the id of the row whose button was clicked.
    EXPECT_EQ(removes.at(0).at(0).value<Uuid>(), span.id);
}

TEST_F(TagsTest, RenameCommitsWithReturnAndCancelsWithEscapeOrFocusLoss) {
    const PatternTag tag{Uuid::random(), 10.0, std::nullopt, std::string("Intro")};
    const PatternTag other{Uuid::random(), 20.0, std::nullopt, std::nullopt};
    load({tag, other});
    QSignalSpy renames(&view, &TranscriptionView::renameTagRequested);
    const QString tagText = "transcriptionTagText_" + QString::fromStdString(tag.id.toString());

    // Return commits the text exactly as typed.
    QTest::mouseClick(child<QWidget>(tagText), Qt::LeftButton);
    // Clicking a tag's text opens labelField, filled with the tag's current label.
    ASSERT_TRUE(tags()->labelField());
    EXPECT_EQ(tags()->labelField()->text(), "Intro");
    EXPECT_EQ(tags()->labelField()->placeholderText(), "Label");
    tags()->labelField()->setText("  Chorus ");
    QTest::keyClick(tags()->labelField(), Qt::Key_Return);
    ASSERT_EQ(renames.count(), 1);
    // The rename signal carries the tag as loaded together with the text exactly as typed.
    // renamingTagID() is then empty, so the field has closed.
    EXPECT_EQ(renames.at(0).at(0).value<PatternTag>(), tag);
    EXPECT_EQ(renames.at(0).at(1).toString(), "  Chorus ");
    EXPECT_FALSE(tags()->renamingTagID());

    // An empty text is passed on too (it removes the label).
    QTest::mouseClick(child<QWidget>(tagText), Qt::LeftButton);
    tags()->labelField()->clear();
    // An empty text is emitted too, as a rename to "".
    QTest::keyClick(tags()->labelField(), Qt::Key_Return);
    ASSERT_EQ(renames.count(), 2);
    EXPECT_EQ(renames.at(1).at(1).toString(), "");

    // Escape cancels.
    QTest::mouseClick(child<QWidget>(tagText), Qt::LeftButton);
    tags()->labelField()->setText("Bridge");
    QTest::keyClick(tags()->labelField(), Qt::Key_Escape);
    EXPECT_FALSE(tags()->renamingTagID());
    EXPECT_EQ(renames.count(), 2);

    // Losing the focus cancels.
    QTest::mouseClick(child<QWidget>(tagText), Qt::LeftButton);
    QLineEdit* field = tags()->labelField();
    ASSERT_TRUE(field);
    field->setText("Bridge");
    // The focus-out is sent straight to the field, so the test does not depend on which window has
    // focus.
    QFocusEvent focusOut(QEvent::FocusOut, Qt::MouseFocusReason);
    QApplication::sendEvent(field, &focusOut);
    EXPECT_FALSE(tags()->renamingTagID());
    EXPECT_EQ(renames.count(), 2);

    // Clicking another tag moves the field there and drops the typed text.
    QTest::mouseClick(child<QWidget>(tagText), Qt::LeftButton);
    tags()->labelField()->setText("dropped");
    QTest::mouseClick(child<QWidget>("transcriptionTagText_" + QString::fromStdString(other.id.toString())),
                      Qt::LeftButton);
    EXPECT_EQ(tags()->renamingTagID(), other.id);
    EXPECT_EQ(tags()->labelField()->text(), "");
    QTest::keyClick(tags()->labelField(), Qt::Key_Escape);
    EXPECT_EQ(renames.count(), 2);
}

}  // namespace
}  // namespace ostinel::ui
