// The library column from the keyboard, in a library longer than the column: the filter field,
// long titles, where the highlight goes after a delete and after scrolling, and the pattern list
// opened with Return.

#include "Eventually.h"
#include "WindowTestSupport.h"

#include <QAccessible>

#include "transcription/TranscriptionEngine.h"
#include "ui/window/LibrarySidebar.h"
#include "ui/window/SongLoading.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QElapsedTimer>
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
    /// The library set to `count` songs "Take 00000"... at once (no files: the list alone is judged).
    void setTakes(int count) {
        QList<Song> songs;
        for (int i = 0; i < count; ++i) {
            Song song;
            song.id = QUuid::createUuid();
            song.title = QStringLiteral("Take %1").arg(i, 5, 10, QLatin1Char('0'));
            song.duration = 60;
            song.dateAdded = Date::fromSecondsSince1970(1.7e9 + i);
            songs.push_back(song);
        }
        library->setSongs(songs);
        settle();
    }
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
    /// Adds songs with these titles (a copy of one short tone each).
    void addSongs(const QStringList& titles) {
        const QString tone = writeTone(folder(), QStringLiteral("tone.wav"), 0.1);
        for (const QString& title : titles) {
            const QString path = QDir(folder()).filePath(title + QStringLiteral(".wav"));
            QFile::copy(tone, path);
            EXPECT_TRUE(library->addSong(path, 0.1));
        }
        settle();
    }
    QStringList shownTitles() {
        QStringList titles;
        for (int i = 0; i < sidebar().rowCount(); ++i) titles << sidebar().row(i)->title;
        return titles;
    }
    QLineEdit* typeFilter(const QString& text) {
        press(Qt::Key_F, Qt::ControlModifier);
        auto* filter = sidebar().findChild<QLineEdit*>(QStringLiteral("libraryFilter"));
        EXPECT_TRUE(filter && filter->hasFocus());
        filter->selectAll();
        for (const QChar c : text) {
            // A letter the keyboard gives without a key code of its own (ñ on a Spanish layout).
            if (c.unicode() < 128) {
                QTest::keyClick(filter, c.toLatin1());
            } else {
                QTest::sendKeyEvent(QTest::Click, filter, Qt::Key_unknown, QString(c), Qt::NoModifier);
            }
        }
        settle();
        return filter;
    }
    /// Whole inside the list's viewport.
    bool wholeInView(const QWidget* widget) {
        const QRect shown(widget->mapTo(list().viewport(), QPoint()), widget->size());
        return widget->isVisible() && list().viewport()->rect().contains(shown);
    }
    /// A picture of the column, when OSTINEL_SIDEBAR_SHOTS names a folder (for people to look at).
    void keepShot(const QString& name) {
        const QString shots = qEnvironmentVariable("OSTINEL_SIDEBAR_SHOTS");
        if (!shots.isEmpty()) sidebar().grab().save(QDir(shots).filePath(name + QStringLiteral(".png")));
    }
};

// The filter finds titles as a music player does: whatever their case and accents, with the
// letters that have no accent to drop (ß, Æ...) matched by their plain spelling; what it found
// is what a screen reader is told once typing rests.
TEST_F(Sidebar, TheFilterIgnoresCaseAndAccents) {
    showWithSongs(0);
    const QString cafe = QStringLiteral("Café Déjà Vu – Señor Blues");
    const QString strasse = QStringLiteral("Über Straße");
    const QString aero = QStringLiteral("Ærøskøbing");
    addSongs({cafe, strasse, aero, QStringLiteral("Plain")});
    const struct {
        const char* typed;
        QStringList shown;
        const char* told;
    } cases[] = {
        {"cafe", {cafe}, "1 song matches “cafe”."},
        {"DEJA VU", {cafe}, "1 song matches “DEJA VU”."},
        {"señor", {cafe}, "1 song matches “señor”."},
        {"uber", {strasse}, "1 song matches “uber”."},
        {"strasse", {strasse}, "1 song matches “strasse”."},
        {"STRASSE", {strasse}, "1 song matches “STRASSE”."},
        {"aeroskobing", {aero}, "1 song matches “aeroskobing”."},
        {"plain", {QStringLiteral("Plain")}, "1 song matches “plain”."},
        {"e", {cafe, strasse, aero}, "3 songs match “e”."},
        {"cafes", {}, "No song matches “cafes”. Press Escape to clear the filter."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        typeFilter(QString::fromUtf8(c.typed));
        QStringList shown = shownTitles();
        QStringList expected = c.shown;
        shown.sort();
        expected.sort();
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(sidebar().filterResultText(), QString::fromUtf8(c.told));
    }
}

// A long library: only the rows in view are widgets, so a filter key, a page and a scroll cost
// the rows in view; what they show is the whole list as before.
TEST_F(Sidebar, ALongListMakesWidgetsOnlyOfTheRowsInView) {
    showWithSongs(0);
    setTakes(5000);
    ASSERT_EQ(sidebar().rowCount(), 5000);
    EXPECT_LT(sidebar().rowWidgetCount(), 60);
    list().verticalScrollBar()->setValue(list().verticalScrollBar()->maximum());
    settle();
    EXPECT_LT(sidebar().rowWidgetCount(), 120);
    const SidebarRow* last = sidebar().row(4999);
    ASSERT_TRUE(last);
    EXPECT_TRUE(wholeInView(last)) << "the last row is not at the end of the list";
    EXPECT_EQ(last->title, library->songs().back().title);

    typeFilter(QStringLiteral("take 0432"));
    EXPECT_EQ(sidebar().rowCount(), 10);
    EXPECT_EQ(sidebar().filterResultText(), QStringLiteral("10 songs match “take 0432”."));
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->selectedSongId().has_value(); }, 5000));
    const QUuid chosen = *view->selectedSongId();
    press(Qt::Key_Escape);
    ASSERT_EQ(sidebar().rowCount(), 5000);
    const SidebarRow* selected = sidebar().songRow(chosen);
    ASSERT_TRUE(selected);
    EXPECT_TRUE(QTest::qWaitFor([&] { return wholeInView(selected); }, 5000)) << "the selected row is out of view";
    EXPECT_TRUE(selected->selected);
    EXPECT_LT(sidebar().rowWidgetCount(), 400);
}

// While a screen reader listens, the list tells it how many rows there are and gives it the row
// it asks for, read as before ("Take 02500", "2501 of 5000"), without making every row a widget:
// a filter key stays as quick as with no reader.
TEST_F(Sidebar, AReaderIsToldEveryRowWithoutEveryRowMadeAWidget) {
    QAccessible::setActive(true);
    struct Inactive {
        ~Inactive() { QAccessible::setActive(false); }
    } inactive;
    showWithSongs(0);
    setTakes(5000);
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(&list());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->role(), QAccessible::List);
    EXPECT_EQ(reader->childCount(), 5000);
    QAccessibleInterface* middle = reader->child(2499);
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->text(QAccessible::Name), sidebar().row(2499)->title);
    EXPECT_EQ(middle->text(QAccessible::Description), QStringLiteral("2500 of 5000"));
    EXPECT_EQ(reader->indexOfChild(middle), 2499);
    EXPECT_LT(sidebar().rowWidgetCount(), 120);

    typeFilter(QStringLiteral("take 04"));
    EXPECT_EQ(reader->childCount(), 1000);
    QAccessibleInterface* first = reader->child(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text(QAccessible::Description), QStringLiteral("1 of 1000"));
    EXPECT_EQ(reader->childAt(first->rect().center().x(), first->rect().center().y()), first);
    EXPECT_LT(sidebar().rowWidgetCount(), 120);
}

// Songs that come in while the list is scrolled do not push the rows in view away: the row
// under the pointer stays under it (a right-click there acts on the song it shows).
TEST_F(Sidebar, TheRowsInViewStayPutWhileSongsComeIn) {
    showWithSongs(60);
    list().verticalScrollBar()->setValue(list().verticalScrollBar()->maximum() / 2);
    settle();
    QWidget* rows = list().widget();
    const QPoint pointer(60, list().viewport()->height() / 2);
    const auto rowUnderPointer = [&]() -> QString {
        QWidget* under = rows->childAt(rows->mapFrom(list().viewport(), pointer));
        while (under && !qobject_cast<SidebarRow*>(under)) under = under->parentWidget();
        return under ? static_cast<SidebarRow*>(under)->title : QString();
    };
    const QString before = rowUnderPointer();
    ASSERT_FALSE(before.isEmpty());
    addSongs({QStringLiteral("New 1"), QStringLiteral("New 2"), QStringLiteral("New 3")});
    addSongs({QStringLiteral("New 4"), QStringLiteral("New 5")});
    EXPECT_EQ(sidebar().rowCount(), 65);
    EXPECT_EQ(rowUnderPointer(), before);
}

// A filter that finds nothing says so, and how to clear it, in place of a blank list; Escape
// clears it from the list as from the field.
TEST_F(Sidebar, AFilterThatFindsNothingSaysSoAndEscapeClearsIt) {
    showWithSongs(40);
    auto* noMatch = sidebar().findChild<QLabel*>(QStringLiteral("libraryNoMatch"));
    ASSERT_TRUE(noMatch);
    EXPECT_FALSE(noMatch->isVisible());
    QLineEdit* filter = typeFilter(QStringLiteral("zzzz"));
    ASSERT_EQ(sidebar().rowCount(), 0);
    ASSERT_TRUE(noMatch->isVisible()) << "a blank list";
    EXPECT_EQ(noMatch->text(), QStringLiteral("No song matches “zzzz”.\nPress Escape to clear the filter."));
    EXPECT_TRUE(wholeInView(noMatch));
    EXPECT_GE(noMatch->height(), noMatch->heightForWidth(noMatch->width()));  // every line shows
    keepShot(QStringLiteral("no-match"));
    // A long word typed does not widen the list past the column.
    typeFilter(QString(80, QLatin1Char('x')));
    ASSERT_TRUE(noMatch->isVisible());
    EXPECT_TRUE(wholeInView(noMatch)) << noMatch->width() << " wide in " << list().viewport()->width();
    press(Qt::Key_Escape);
    EXPECT_TRUE(filter->text().isEmpty());
    EXPECT_FALSE(noMatch->isVisible());
    EXPECT_EQ(sidebar().rowCount(), 40);

    // From the list: a song found is clicked, then Escape brings every song back, the highlight
    // still on the song, in view.
    typeFilter(QStringLiteral("song 0"));
    ASSERT_EQ(sidebar().rowCount(), 10);
    QTest::mouseClick(sidebar().row(9), Qt::LeftButton, Qt::NoModifier, QPoint(120, 10));
    waitForLoad();
    ASSERT_EQ(view->selectedSongId(), idOf(QStringLiteral("Song 00")));
    ASSERT_TRUE(list().hasFocus());
    press(Qt::Key_Escape);
    EXPECT_TRUE(filter->text().isEmpty()) << "Escape in the list left the filter";
    EXPECT_EQ(sidebar().rowCount(), 40);
    EXPECT_EQ(highlightedTitle(), QStringLiteral("Song 00"));
    EXPECT_TRUE(wholeInView(sidebar().row(sidebar().highlightedRow())));
    EXPECT_TRUE(list().hasFocus());
}

// The selected song renamed out of the filter keeps its row (it is still the song that plays and
// that Delete Song names) until the filter changes or another song is chosen; Delete Song on a
// song the filter hides shows it before asking.
TEST_F(Sidebar, ASelectedSongRenamedOutOfTheFilterStaysInView) {
    ContentView& window = showWithSongs(5);
    typeFilter(QStringLiteral("song"));
    QTest::mouseClick(sidebar().row(1), Qt::LeftButton, Qt::NoModifier, QPoint(120, 10));
    waitForLoad();
    const QUuid renamed = idOf(QStringLiteral("Song 03"));
    ASSERT_EQ(window.selectedSongId(), renamed);

    ASSERT_TRUE(library->renameSong(renamed, QStringLiteral("Ballad")));
    settle();
    EXPECT_EQ(shownTitles(), (QStringList{"Song 04", "Ballad", "Song 02", "Song 01", "Song 00"}));
    ASSERT_TRUE(sidebar().songRow(renamed));
    EXPECT_TRUE(sidebar().songRow(renamed)->selectedAsSong);
    EXPECT_EQ(highlightedTitle(), QStringLiteral("Ballad"));
    patterns->deletePatternsOfSong(toUuid(renamed));  // any other change of the list keeps it too
    settle();
    EXPECT_TRUE(sidebar().songRow(renamed));

    // Another song chosen: the renamed one goes.
    selectAndWait(idOf(QStringLiteral("Song 01")));
    EXPECT_EQ(shownTitles(), (QStringList{"Song 04", "Song 02", "Song 01", "Song 00"}));
    selectAndWait(renamed);  // chosen again (as the window's keys may), hidden by the filter

    // The filter changes: the renamed song goes too, and Delete Song, asked about a song in no
    // list, brings its row back first.
    typeFilter(QStringLiteral("song 0"));
    ASSERT_FALSE(sidebar().songRow(renamed));
    auto* filter = sidebar().findChild<QLineEdit*>(QStringLiteral("libraryFilter"));
    const Question question = readQuestion([&] { window.requestDeleteSong(renamed); });
    EXPECT_EQ(question.title, deleteSongTitle(QStringLiteral("Ballad")));
    EXPECT_TRUE(filter->text().isEmpty());
    ASSERT_TRUE(sidebar().songRow(renamed)) << "a song in no list was asked about";
    EXPECT_TRUE(wholeInView(sidebar().songRow(renamed)));
    EXPECT_TRUE(song(renamed));  // Cancel deletes nothing
}

// A file already in the library added again under a filter that hides its song, far down a long
// list: the filter gives way and the song's row is scrolled into view.
TEST_F(Sidebar, ASongAddedAgainFarDownTheListIsScrolledIntoView) {
    ContentView& window = showWithSongs(40);
    typeFilter(QStringLiteral("song 39"));
    ASSERT_EQ(sidebar().rowCount(), 1);
    window.importFiles({QDir(folder()).filePath(QStringLiteral("Song 00.wav"))});
    ASSERT_EVENTUALLY_EQ(window.selectedSongId(), idOf(QStringLiteral("Song 00")), 5000);
    settle();
    EXPECT_EQ(sidebar().rowCount(), 40);
    ASSERT_TRUE(sidebar().songRow(idOf(QStringLiteral("Song 00"))));
    EXPECT_TRUE(wholeInView(sidebar().songRow(idOf(QStringLiteral("Song 00")))));
}

// Return on the last song in view opens its pattern rows in view: the list scrolls to them.
TEST_F(Sidebar, ReturnOnTheLastSongInViewShowsItsPatterns) {
    ContentView& window = showWithSongs(40);
    int last = 0;
    while (sidebar().row(last + 1) && wholeInView(sidebar().row(last + 1))) ++last;
    ASSERT_LT(last, 39);
    const QUuid id = sidebar().row(last)->songID;
    TranscriptionEngine session(Uuid::random(), toUuid(id));
    for (const char* name : {"Verse", "Chorus", "Bridge"}) patterns->createPattern(session, name, toUuid(id));
    settle();
    QTest::mouseClick(sidebar().row(last), Qt::LeftButton, Qt::NoModifier, QPoint(120, 10));
    waitForLoad();
    ASSERT_EQ(window.selectedSongId(), id);
    press(Qt::Key_Return);
    ASSERT_TRUE(sidebar().isExpanded(id));
    QStringList outOfView;
    for (int i = 0; i < sidebar().rowCount(); ++i) {
        if (sidebar().row(i)->songID == id && !wholeInView(sidebar().row(i))) outOfView << sidebar().row(i)->title;
    }
    EXPECT_TRUE(outOfView.isEmpty()) << outOfView.join(", ").toStdString();
    keepShot(QStringLiteral("patterns-opened"));
}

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
    ASSERT_EVENTUALLY(window.selectedSongId() == idOf(QStringLiteral("Fresh take")) && !idOf(QStringLiteral("Fresh take")).isNull(), 5000);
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
    ASSERT_EVENTUALLY(window.selectedSongId() == idOf(QStringLiteral("Second take")) && !idOf(QStringLiteral("Second take")).isNull(), 5000);
    settle();
    EXPECT_EQ(filter->text(), QStringLiteral("take"));
    EXPECT_EQ(sidebar().rowCount(), 2);

    // A file already in the library, added again, selects its song: shown as well.
    window.importFiles({QDir(folder()).filePath(QStringLiteral("Song 01.wav"))});
    ASSERT_EVENTUALLY_EQ(window.selectedSongId(), idOf(QStringLiteral("Song 01")), 5000);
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

// A pattern just saved is the selection while its song's row is closed: Return on that row shows
// and hides its patterns, as for the song alone, and the tool stays linked to the pattern.
TEST_F(Sidebar, ReturnOnASongWhosePatternIsSelectedShowsItsPatterns) {
    ContentView& window = showWithSongs(3);
    QTest::mouseClick(sidebar().row(1), Qt::LeftButton, Qt::NoModifier, QPoint(120, 10));
    waitForLoad();
    const QUuid song = idOf(QStringLiteral("Song 01"));
    ASSERT_EQ(window.selectedSongId(), song);
    TranscriptionEngine session(Uuid::random(), toUuid(song));
    const Uuid saved = patterns->createPattern(session, "Groove", toUuid(song)).id;
    settle();
    sidebar().setSelection(song, saved);
    window.selectPattern(song, saved);
    settle();
    if (sidebar().isExpanded(song)) sidebar().toggleExpanded(song);
    ASSERT_FALSE(sidebar().isExpanded(song));
    list().setFocus();
    settle();
    ASSERT_EQ(highlightedTitle(), QStringLiteral("Song 01"));

    for (const bool expanded : {true, false}) {
        press(Qt::Key_Return);
        EXPECT_EQ(sidebar().isExpanded(song), expanded);
        EXPECT_EQ(window.selectedPatternId(), std::optional<Uuid>(saved));
        EXPECT_EQ(window.selectedSongId(), song);
    }
}

// The arrows choose the song they land on, as a music player's list does: its row is selected at
// once, and the song opens when the keys rest, so running through the list loads no song on the
// way.
TEST_F(Sidebar, TheArrowsChooseASongThatOpensWhenTheKeysRest) {
    ContentView& window = showWithSongs(10);
    QTest::mouseClick(sidebar().row(0), Qt::LeftButton, Qt::NoModifier, QPoint(120, 10));
    waitForLoad();
    ASSERT_EQ(window.selectedSongId(), idOf(QStringLiteral("Song 09")));

    std::vector<QUuid> opened;
    QObject::connect(&window, &ContentView::songLoadFinished, &window,
                     [&](const QUuid& id, bool) { opened.push_back(id); });
    QElapsedTimer keys;
    keys.start();
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    const bool quickerThanTheRest = keys.elapsed() < LibrarySidebar::openDelayMs;
    const QUuid chosen = idOf(QStringLiteral("Song 06"));
    EXPECT_EQ(sidebar().highlightedRow(), 3);
    EXPECT_TRUE(sidebar().row(3)->selected);
    EXPECT_FALSE(sidebar().row(0)->selected);
    EXPECT_EQ(sidebar().songAboutToOpen(), chosen);

    ASSERT_TRUE(QTest::qWaitFor([&] { return window.selectedSongId() == chosen; }, 10000));
    waitForLoad();
    EXPECT_EQ(window.loadedSongId(), chosen);
    EXPECT_EQ(window.windowTitleText(), QStringLiteral("Song 06 — Ostinel"));
    if (quickerThanTheRest) {
        EXPECT_EQ(opened, std::vector<QUuid>{chosen});
    }

    // Return opens the chosen song at once; on the open song it shows its pattern list.
    press(Qt::Key_Up);
    EXPECT_EQ(sidebar().songAboutToOpen(), idOf(QStringLiteral("Song 07")));
    press(Qt::Key_Return);
    EXPECT_EQ(window.selectedSongId(), idOf(QStringLiteral("Song 07")));
    EXPECT_FALSE(sidebar().songAboutToOpen());
    waitForLoad();
    press(Qt::Key_Return);
    EXPECT_TRUE(sidebar().isExpanded(idOf(QStringLiteral("Song 07"))));
}

// Page Down and Page Up move a page of the list and choose the song there.
TEST_F(Sidebar, PageDownAndPageUpMoveAPage) {
    ContentView& window = showWithSongs(40);
    QTest::mouseClick(sidebar().row(0), Qt::LeftButton, Qt::NoModifier, QPoint(120, 10));
    waitForLoad();
    int shown = 0;
    while (sidebar().row(shown) && wholeInView(sidebar().row(shown))) ++shown;
    ASSERT_GT(shown, 3);

    press(Qt::Key_PageDown);
    const int page = sidebar().highlightedRow();
    EXPECT_GE(page, shown - 2);
    EXPECT_LE(page, shown);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.selectedSongId() == sidebar().row(page)->songID; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return wholeInView(sidebar().row(page)); }, 5000));
    press(Qt::Key_PageDown);
    EXPECT_EQ(sidebar().highlightedRow(), 2 * page);
    press(Qt::Key_PageUp);
    press(Qt::Key_PageUp);
    EXPECT_EQ(sidebar().highlightedRow(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.selectedSongId() == sidebar().row(0)->songID; }, 10000));
    waitForLoad();

    // At the end of the list it stops on the last song.
    for (int i = 0; i < 10; ++i) press(Qt::Key_PageDown);
    EXPECT_EQ(sidebar().highlightedRow(), sidebar().rowCount() - 1);
    waitForLoad();
}

// The list taking the keys for the first time has a current row: the song shown, else the first.
TEST_F(Sidebar, TheListHasACurrentRowFromTheStart) {
    ContentView& window = showWithSongs(6);
    list().setFocus(Qt::TabFocusReason);
    settle();
    ASSERT_TRUE(list().hasFocus());
    ASSERT_EQ(sidebar().highlightedRow(), 0);
    EXPECT_EQ(sidebar().currentRow(), sidebar().row(0));
    press(Qt::Key_Return);
    EXPECT_EQ(window.selectedSongId(), sidebar().row(0)->songID);
    waitForLoad();
}

// The Menu key opens the row's menu with its first item ready: one Return asks the question.
TEST_F(Sidebar, TheMenuKeyOpensTheRowMenuWithItsFirstItemReady) {
    ContentView& window = showWithSongs(4);
    QTest::mouseClick(sidebar().row(1), Qt::LeftButton, Qt::NoModifier, QPoint(120, 10));
    waitForLoad();
    const QUuid target = idOf(QStringLiteral("Song 02"));
    ASSERT_EQ(window.selectedSongId(), target);
    QString active;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible()) return;
        if (!menu->activeAction()) return;  // waits for it: it must come without a key
        active = menu->activeAction()->text();
        poll.stop();
        QTest::keyClick(menu, Qt::Key_Return);
    });
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) menu->close();
    });
    poll.start();
    giveUp.start(5000);
    QTest::keyClick(&list(), Qt::Key_Menu);
    settle();
    poll.stop();
    EXPECT_EQ(active, QStringLiteral("Delete"));
    EXPECT_EQ(asked, QStringList{deleteSongTitle(QStringLiteral("Song 02"))});
    EXPECT_FALSE(song(target));
}

}  // namespace
}  // namespace ostinel::ui::testing

namespace ostinel::ui::testing {
namespace {

// Songs added in batches and taken out: no row is hidden and then deleted. Each hide tells a
// listening reader the row no longer shows, the reader asks about it from the event loop, and by
// then it is gone (the bridge logs "Accessible invalid" for each). A row deleted at once tells
// only that it is destroyed. The hides are watched, as a reader's events need a real bus.
TEST_F(Sidebar, NoRowIsHiddenAndThenDeletedWhileAReaderCouldAskAboutIt) {
    showWithSongs(4);
    struct HideWatch : QObject {
        std::vector<QPointer<QObject>> hidden;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Hide && qobject_cast<SidebarRow*>(watched)) hidden.emplace_back(watched);
            return false;
        }
    } watch;
    qApp->installEventFilter(&watch);

    for (int batch = 0; batch < 4; ++batch) {
        QStringList titles;
        for (int i = 0; i < 4; ++i) titles << QStringLiteral("Batch %1 %2").arg(batch).arg(i);
        addSongs(titles);
    }
    // And some taken out, from the middle of the list.
    for (int i = 0; i < 3; ++i) {
        library->removeSong(idOf(QStringLiteral("Batch 1 %1").arg(i)));
        settle();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    settle();
    qApp->removeEventFilter(&watch);
    const auto gone = std::count_if(watch.hidden.begin(), watch.hidden.end(), [](const QPointer<QObject>& row) { return !row; });
    EXPECT_EQ(gone, 0) << "rows hidden, then deleted";
    EXPECT_EQ(sidebar().rowCount(), 17);
}

}  // namespace
}  // namespace ostinel::ui::testing
