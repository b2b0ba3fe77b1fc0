// The library column from the keyboard, in a library longer than the column: the filter field,
// long titles, where the highlight goes after a delete and after scrolling, and the pattern list
// opened with Return.

#include "WindowTestSupport.h"

#include "ui/window/LibrarySidebar.h"
#include "ui/window/SongLoading.h"

#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace ostinel::ui::testing {
namespace {

class Sidebar : public WindowTest {
protected:
    /// The window shown with `count` songs "Song 00"... (the last one added first in the list).
    ContentView& showWithSongs(int count) {
        ContentView& window = makeView();
        window.resize(1000, 600);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        const QString tone = writeTone(folder(), QStringLiteral("tone.wav"), 0.1);
        for (int i = 0; i < count; ++i) {
            const QString title = QStringLiteral("Song %1").arg(i, 2, 10, QLatin1Char('0'));
            const QString path = QDir(folder()).filePath(title + QStringLiteral(".wav"));
            QFile::copy(tone, path);
            EXPECT_TRUE(library->addSong(path, 0.1));
            answers[deleteSongTitle(title)] = true;
        }
        settle();
        return window;
    }
    LibrarySidebar& sidebar() { return *view->sidebar(); }
    QScrollArea& list() { return *view->findChild<QScrollArea*>(QStringLiteral("songList")); }
    /// A key as the keyboard gives it: to the widget that has the focus.
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : view.get(), static_cast<Qt::Key>(key), modifiers);
        settle();
    }
    QString highlightedTitle() {
        const SidebarRow* row = sidebar().row(sidebar().highlightedRow());
        return row ? row->title : QString();
    }
    bool inView(const SidebarRow* row) {
        const QRect shown(row->mapTo(list().viewport(), QPoint()), row->size());
        return list().viewport()->rect().intersects(shown);
    }
    QUuid idOf(const QString& title) {
        for (const Song& s : library->songs()) {
            if (s.title == title) return s.id;
        }
        return {};
    }
};

TEST_F(Sidebar, TheFilterFindsASongAndKeepsTheSelection) {
    ContentView& window = showWithSongs(40);
    selectAndWait(idOf(QStringLiteral("Song 05")));

    press(Qt::Key_F, Qt::ControlModifier);
    auto* filter = sidebar().findChild<QLineEdit*>(QStringLiteral("libraryFilter"));
    ASSERT_TRUE(filter && filter->hasFocus());
    QTest::keyClicks(filter, QStringLiteral("song 2"));
    settle();
    ASSERT_EQ(sidebar().rowCount(), 10);
    for (int i = 0; i < sidebar().rowCount(); ++i) EXPECT_TRUE(sidebar().row(i)->title.startsWith("Song 2"));
    EXPECT_EQ(window.selectedSongId(), idOf(QStringLiteral("Song 05")));  // hidden, still selected

    QTest::keyClick(filter, Qt::Key_7);
    settle();
    ASSERT_EQ(sidebar().rowCount(), 1);
    press(Qt::Key_Return);  // from the field: the song found is selected
    waitForLoad();
    EXPECT_EQ(window.selectedSongId(), idOf(QStringLiteral("Song 27")));
    EXPECT_EQ(window.loadedSongId(), idOf(QStringLiteral("Song 27")));

    press(Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(filter->hasFocus());
    QTest::keyClicks(filter, QStringLiteral("zz"));
    settle();
    EXPECT_EQ(sidebar().rowCount(), 0);
    press(Qt::Key_Escape);  // clears the filter and hands the keys back to the list
    EXPECT_TRUE(filter->text().isEmpty());
    EXPECT_EQ(sidebar().rowCount(), 40);
    EXPECT_FALSE(filter->hasFocus());
    EXPECT_EQ(highlightedTitle(), QStringLiteral("Song 27"));
    EXPECT_TRUE(inView(sidebar().row(sidebar().highlightedRow())));
    EXPECT_EQ(window.selectedSongId(), idOf(QStringLiteral("Song 27")));
    press(Qt::Key_Space);
    EXPECT_TRUE(engine->isPlaying());
}

// A song added while the filter hides it still shows, new or already listed: the filter gives
// way, so the song the add selected has its row in the list.
TEST_F(Sidebar, ASongAddedUnderAFilterThatHidesItIsShown) {
    ContentView& window = showWithSongs(3);
    press(Qt::Key_F, Qt::ControlModifier);
    auto* filter = sidebar().findChild<QLineEdit*>(QStringLiteral("libraryFilter"));
    ASSERT_TRUE(filter && filter->hasFocus());
    QTest::keyClicks(filter, QStringLiteral("song 01"));
    settle();
    ASSERT_EQ(sidebar().rowCount(), 1);

    window.importFiles({writeTone(folder(), QStringLiteral("Fresh take.wav"), 0.1)});
    QTRY_VERIFY(window.selectedSongId() == idOf(QStringLiteral("Fresh take")) && !idOf(QStringLiteral("Fresh take")).isNull());
    settle();
    EXPECT_TRUE(filter->text().isEmpty());
    EXPECT_EQ(sidebar().rowCount(), 4);
    const int shown = sidebar().highlightedRow();
    ASSERT_GE(shown, 0);
    EXPECT_EQ(highlightedTitle(), QStringLiteral("Fresh take"));
    EXPECT_TRUE(inView(sidebar().row(shown)));

    // A song that the filter shows leaves the filter as it stands.
    QTest::keyClicks(filter, QStringLiteral("take"));
    settle();
    window.importFiles({writeTone(folder(), QStringLiteral("Second take.wav"), 0.1)});
    QTRY_VERIFY(window.selectedSongId() == idOf(QStringLiteral("Second take")) && !idOf(QStringLiteral("Second take")).isNull());
    settle();
    EXPECT_EQ(filter->text(), QStringLiteral("take"));
    EXPECT_EQ(sidebar().rowCount(), 2);

    // A file already in the library, added again, selects its song: shown as well.
    window.importFiles({QDir(folder()).filePath(QStringLiteral("Song 01.wav"))});
    QTRY_COMPARE(window.selectedSongId(), idOf(QStringLiteral("Song 01")));
    settle();
    EXPECT_TRUE(filter->text().isEmpty());
    EXPECT_EQ(sidebar().rowCount(), 5);
    EXPECT_EQ(highlightedTitle(), QStringLiteral("Song 01"));
}

// Titles that differ only at their end are told apart in the column: they are cut in the middle,
// and the whole title is the tooltip. The chevron's tooltip names its key.
TEST_F(Sidebar, ALongTitleIsCutInTheMiddleWithTheWholeTitleAsTooltip) {
    showWithSongs(0);
    const QString tone = writeTone(folder(), QStringLiteral("tone.wav"), 0.1);
    const QString stem = QStringLiteral("Advanced Simulacra part of the longest suite ever written, movement ");
    for (const char* end : {"Overture", "Finale"}) {
        const QString path = QDir(folder()).filePath(stem + QLatin1String(end) + QStringLiteral(".wav"));
        QFile::copy(tone, path);
        ASSERT_TRUE(library->addSong(path, 0.1));
    }
    settle();
    const SidebarRow* finale = sidebar().row(0);
    const SidebarRow* overture = sidebar().row(1);
    EXPECT_TRUE(finale->shownTitle().contains(QStringLiteral("…")));
    EXPECT_TRUE(finale->shownTitle().startsWith(QStringLiteral("Adv")));
    EXPECT_TRUE(finale->shownTitle().endsWith(QStringLiteral("Finale"))) << finale->shownTitle().toStdString();
    EXPECT_NE(finale->shownTitle(), overture->shownTitle());
    EXPECT_EQ(finale->toolTip(), stem + QStringLiteral("Finale"));
    EXPECT_EQ(finale->toolTipAt(QPoint(finale->width() / 2, finale->height() / 2)), stem + QStringLiteral("Finale"));
    EXPECT_TRUE(finale->toolTipAt(finale->chevronRect().center()).contains(QStringLiteral("Return")));
}

// Delete on the highlighted row, four times: four songs side by side go, and the highlight stays
// where they were, in view. Scrolled away with the scroll bar, Down goes on from the rows in view.
TEST_F(Sidebar, TheHighlightKeepsItsPlaceAfterADeleteAndFollowsTheView) {
    ContentView& window = showWithSongs(40);
    QTest::mouseClick(sidebar().row(20), Qt::LeftButton, Qt::NoModifier, QPoint(120, 10));
    waitForLoad();
    ASSERT_EQ(window.selectedSongId(), idOf(QStringLiteral("Song 19")));
    ASSERT_EQ(sidebar().highlightedRow(), 20);

    QStringList titlesBefore;
    for (int i = 0; i < sidebar().rowCount(); ++i) titlesBefore << sidebar().row(i)->title;
    for (int i = 0; i < 4; ++i) {
        press(Qt::Key_Delete);
        settle();
        ASSERT_EQ(sidebar().highlightedRow(), 20) << "after delete " << i;
        EXPECT_EQ(highlightedTitle(), titlesBefore[21 + i]);
        EXPECT_TRUE(inView(sidebar().row(20)));
    }
    QStringList left;
    for (const Song& s : library->songs()) left << s.title;
    for (int i = 20; i < 24; ++i) EXPECT_FALSE(left.contains(titlesBefore[i])) << titlesBefore[i].toStdString();
    EXPECT_EQ(left.size(), 36);
    EXPECT_FALSE(window.selectedSongId().has_value());

    press(Qt::Key_Down);
    EXPECT_EQ(sidebar().highlightedRow(), 21);

    // The view moves away from the highlight (as with the wheel or PageDown): Down goes on from
    // the first row in view, Up from the last.
    list().verticalScrollBar()->setValue(list().verticalScrollBar()->maximum());
    settle();
    ASSERT_FALSE(inView(sidebar().row(21)));
    press(Qt::Key_Up);
    EXPECT_EQ(sidebar().highlightedRow(), sidebar().rowCount() - 1);
    list().verticalScrollBar()->setValue(0);
    settle();
    press(Qt::Key_Down);
    EXPECT_EQ(sidebar().highlightedRow(), 0);
    EXPECT_EQ(list().verticalScrollBar()->value(), 0);
}

// Return on the selected song opens its pattern list, and again closes it; on another song it
// selects that song first.
TEST_F(Sidebar, ReturnOnTheSelectedSongOpensAndClosesItsPatterns) {
    ContentView& window = showWithSongs(5);
    QTest::mouseClick(sidebar().row(1), Qt::LeftButton, Qt::NoModifier, QPoint(120, 10));
    waitForLoad();
    const QUuid selected = idOf(QStringLiteral("Song 03"));
    ASSERT_EQ(window.selectedSongId(), selected);

    press(Qt::Key_Return);
    EXPECT_TRUE(sidebar().isExpanded(selected));
    ASSERT_EQ(sidebar().rowCount(), 6);
    EXPECT_EQ(sidebar().row(2)->kind(), SidebarRow::Kind::NoPatterns);
    EXPECT_EQ(highlightedTitle(), QStringLiteral("Song 03"));
    press(Qt::Key_Return);
    EXPECT_FALSE(sidebar().isExpanded(selected));
    EXPECT_EQ(sidebar().rowCount(), 5);

    press(Qt::Key_Down);
    press(Qt::Key_Return);
    waitForLoad();
    EXPECT_EQ(window.selectedSongId(), idOf(QStringLiteral("Song 02")));
    EXPECT_FALSE(sidebar().isExpanded(idOf(QStringLiteral("Song 02"))));
    press(Qt::Key_Return);
    EXPECT_TRUE(sidebar().isExpanded(idOf(QStringLiteral("Song 02"))));
}

}  // namespace
}  // namespace ostinel::ui::testing
