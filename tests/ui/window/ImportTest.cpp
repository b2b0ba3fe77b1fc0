#include "WindowTestSupport.h"

#include "Mp3File.h"
#include "ReaderLog.h"

#include "transcription/TranscriptionEngine.h"
#include "ui/window/DetailViews.h"
#include "ui/window/LibrarySidebar.h"
#include "ui/window/SongLoading.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QRegularExpression>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>

#include <QDropEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>

namespace ostinel::ui::testing {
namespace {

using ImportTest = WindowTest;

TEST_F(ImportTest, AnImportedFileIsAddedSelectedAndLoaded) {
    ContentView& window = makeView();
    const QString first = writeTone(folder(), "First.wav", 1.0);
    const QString second = writeTone(folder(), "Second Song.wav", 2.5);
    import(first);
    import(second);

    ASSERT_EQ(library->songs().size(), 2);
    const Song& added = library->songs().front();
    EXPECT_EQ(added.title, "Second Song");
    EXPECT_EQ(added.duration, 110250.0 / 44100.0);  // frames over rate, no rounding
    EXPECT_EQ(window.selectedSongId(), added.id);
    EXPECT_EQ(window.loadedSongId(), added.id);
    EXPECT_EQ(engine->duration(), 2.5);
    EXPECT_EQ(window.currentDetail()->objectName(), "workspace");
    EXPECT_EQ(window.windowTitleText(), "Second Song — Ostinel");
    EXPECT_TRUE(asked.isEmpty());
}

// A file cut short (a download that stopped) still has the header of the whole file. The song's
// length is what decodes, in the library and in its file, not what the header claims.
TEST_F(ImportTest, ACutFileIsStoredWithTheLengthThatDecodes) {
    makeView();
    const auto cut = [this](const QString& whole, const QString& name) {
        QFile in(whole);
        EXPECT_TRUE(in.open(QIODevice::ReadOnly));
        const QString path = QDir(folder()).filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(in.read(20000));  // as `head -c 20000`
        return path;
    };
    const QString mp3 = QDir(folder()).filePath(QStringLiteral("whole.mp3"));
    writeMp3Tone(mp3, 8.0);
    const QString flac = QDir(folder()).filePath(QStringLiteral("whole.flac"));
    AudioIO::write(AudioIO::read(writeTone(folder(), QStringLiteral("whole.wav"), 8.0).toStdString()),
                   flac.toStdString(), AudioOutputFormat::flac());
    for (const QString& whole : {mp3, flac}) {
        SCOPED_TRACE(whole.toStdString());
        const QString path = cut(whole, QStringLiteral("Cut.") + QFileInfo(whole).suffix());
        ASSERT_GT(AudioIO::readInfo(path.toStdString()).frameCount, 7 * 44100) << "the header claims the whole";
        import(path);
        const QUuid id = view->selectedSongId().value();
        ASSERT_EQ(view->loadedSongId(), id);
        const double decoded = engine->loadedFileDuration().value_or(0.0);
        EXPECT_GT(decoded, 0.0);
        EXPECT_LT(decoded, 4.0);
        EXPECT_DOUBLE_EQ(song(id)->duration, decoded);
        bool stored = false;
        const Library reread;
        for (const Song& s : reread.songs()) stored = stored || (s.id == id && s.duration == decoded);
        EXPECT_TRUE(stored) << "library.json holds the decoded length";
    }
}

TEST_F(ImportTest, AFileThatCannotBeImportedChangesNothing) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Kept.wav", 1.0));
    const QUuid kept = library->songs().front().id;
    const QByteArray libraryBytes = [] {
        QFile f(AppPaths::libraryFile());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();

    QFile text(QDir(folder()).filePath("notes.wav"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("these are my practice notes, not audio\n");
    text.close();
    QFile empty(QDir(folder()).filePath("empty.wav"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    QDir(folder()).mkdir("folder.wav");

    const struct {
        const char* file;
        const char* title;
    } cases[] = {
        {"notes.wav", "Couldn't import “notes.wav”"},
        {"missing.wav", "Couldn't import “missing.wav”"},
        {"empty.wav", "Couldn't import “empty.wav”"},
        {"folder.wav", "Couldn't import “folder.wav”"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        asked.clear();
        import(QDir(folder()).filePath(c.file));
        EXPECT_EQ(asked, QStringList{QString::fromUtf8(c.title)});
        ASSERT_EQ(library->songs().size(), 1);
        EXPECT_EQ(library->songs().front().id, kept);
        EXPECT_EQ(window.selectedSongId(), kept);
        EXPECT_EQ(window.loadedSongId(), kept);
    }
    QFile after(AppPaths::libraryFile());
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), libraryBytes);
}

// Several files chosen in "Add Song": each is added as one add would be, the last one added is
// selected, and one message names each file that could not be added, with why. A dropped set
// of files is taken the same way.
TEST_F(ImportTest, SeveralFilesChosenOrDroppedAreEachAdded) {
    ContentView& window = makeView();
    const QString a = writeTone(folder(), "Alpha.wav", 1.0);
    const QString b = writeTone(folder(), "Bravo.wav", 1.5);
    const QString c = writeTone(folder(), "Charlie.wav", 2.0);
    const QString notes = QDir(folder()).filePath("notes.wav");
    QFile text(notes);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not audio\n");
    text.close();
    const QString missing = QDir(folder()).filePath("missing.wav");

    answers[QStringLiteral("Add Song")] = QStringList{a, notes, b, missing};
    window.requestOpenPanel();
    settle();
    waitForLoad();
    QStringList titles;
    for (const Song& s : library->songs()) titles << s.title;
    ASSERT_EQ(titles, (QStringList{"Bravo", "Alpha"}));
    EXPECT_EQ(window.selectedSongId(), library->songs().front().id);
    EXPECT_EQ(window.loadedSongId(), library->songs().front().id);
    EXPECT_EQ(asked, (QStringList{"Add Song", "Couldn't import 2 of 4 files"}));

    // What the message says, read from the real dialog.
    QString said;
    DialogService::instance().setResponderForTesting({});
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            said = box->text() + QLatin1Char('\n') + box->informativeText();
            box->done(0);
        }
    });
    poll.start();
    window.importFiles({notes, missing});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !said.isEmpty(); }, 10000));
    poll.stop();
    answerFromTable();
    EXPECT_TRUE(said.startsWith(QStringLiteral("Couldn't import 2 of 2 files\n"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("“notes.wav”: It is not an audio file"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("“missing.wav”: The file does not exist."))) << said.toStdString();

    // A set dropped on the empty state.
    for (const char* title : {"Bravo", "Alpha"}) {
        answers[deleteSongTitle(QString::fromUtf8(title))] = true;
        window.requestDeleteSong(library->songs().front().id);
        settle();
    }
    ASSERT_TRUE(library->songs().isEmpty());
    ASSERT_EQ(window.currentDetail(), static_cast<QWidget*>(window.emptyStateView()));
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(c), QUrl::fromLocalFile(a)});
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Straight to the view's handler: the application delivers a drop only inside a real drag.
    static_cast<QObject*>(window.emptyStateView())->event(&drop);
    EXPECT_TRUE(drop.isAccepted());
    settle();
    waitForLoad();
    titles.clear();
    for (const Song& s : library->songs()) titles << s.title;
    ASSERT_EQ(titles, (QStringList{"Alpha", "Charlie"}));
    EXPECT_EQ(window.selectedSongId(), library->songs().front().id);
}

// Many files at once: the window takes them in the background and goes on answering, says how
// far the add is, and the library ends with every song once, saved once per batch.
class ManyFiles : public WindowTest {
protected:
    void SetUp() override {
        // The dialog's folder is remembered in the settings: this process's own, so that tests
        // running beside it do not find the folder of these files.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder_.path());
        WindowTest::SetUp();
    }
    /// `count` short tones "Take 000.wav"... in their own folder.
    QStringList writeTakes(int count, const QString& prefix = QStringLiteral("Take")) {
        const QString tone = writeTone(folder(), QStringLiteral("tone-source.wav"), 0.05);
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            const QString path = QDir(folder()).filePath(QStringLiteral("%1 %2.wav").arg(prefix).arg(i, 4, 10, QLatin1Char('0')));
            EXPECT_TRUE(QFile::copy(tone, path));
            paths << path;
        }
        return paths;
    }
    LibrarySidebar& sidebar() { return *view->sidebar(); }
    QString progressText() {
        return sidebar().importProgress()->findChild<QLabel*>(QStringLiteral("importProgressLabel"))->text();
    }
    /// The songs library.json holds, as a fresh start reads them.
    QList<QUuid> savedSongs() {
        // The batches are written by the library's writer thread: once it is through.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !library->hasUnsavedChanges(); }, 20000));
        Library reread;
        EXPECT_TRUE(reread.wasReadWhole());
        QList<QUuid> ids;
        for (const Song& s : reread.songs()) ids << s.id;
        return ids;
    }
    QList<QUuid> songsInMemory() {
        QList<QUuid> ids;
        for (const Song& s : library->songs()) ids << s.id;
        return ids;
    }
    QTemporaryDir settingsFolder_;
};

TEST_F(ManyFiles, AreAddedInTheBackgroundWithTheirProgressShown) {
    ContentView& window = shownWindow();
    const QStringList paths = writeTakes(200);
    answers[QStringLiteral("Add Song")] = paths;
    window.requestOpenPanel();
    QCoreApplication::processEvents();

    // The dialog's answer returns before the files are read: the window shows how far it is.
    ASSERT_TRUE(window.isImporting());
    EXPECT_EQ(window.importTotal(), 200);
    EXPECT_TRUE(sidebar().importProgress()->isVisible());
    EXPECT_TRUE(progressText().startsWith(QStringLiteral("Adding "))) << progressText().toStdString();
    EXPECT_TRUE(progressText().endsWith(QStringLiteral(" of 200…"))) << progressText().toStdString();

    // The list fills while the add runs, and the window answers meanwhile.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !library->songs().isEmpty() || !window.isImporting(); }, 20000));
    waitForLoad();
    EXPECT_FALSE(sidebar().importProgress()->isVisible());
    ASSERT_EQ(library->songs().size(), 200);
    EXPECT_EQ(library->songs().front().title, QStringLiteral("Take 0199"));  // the last file, first
    EXPECT_EQ(library->songs().back().title, QStringLiteral("Take 0000"));
    EXPECT_EQ(window.selectedSongId(), library->songs().front().id);
    EXPECT_EQ(window.loadedSongId(), library->songs().front().id);
    EXPECT_EQ(savedSongs(), songsInMemory());
    EXPECT_EQ(asked, QStringList{QStringLiteral("Add Song")});

    // The same files again: each is already a song, nothing is added twice.
    window.importFiles(paths);
    waitForLoad();
    EXPECT_EQ(library->songs().size(), 200);
    EXPECT_EQ(window.selectedSongId(), library->songs().front().id);
}

// The end of an add of several files is said with how many came in, and how many were songs
// already: the eye sees the list grow, a reader heard only the song chosen.
TEST_F(ManyFiles, TheEndOfAnAddSaysHowManySongsCameIn) {
    ContentView& window = shownWindow();
    ReaderLog reader;
    const QStringList first = writeTakes(3);
    window.importFiles(first);
    waitForLoad();
    ASSERT_EQ(library->songs().size(), 3);
    EXPECT_EQ(reader.count(QStringLiteral("3 songs added")), 1) << reader.all().toStdString();

    reader.told.clear();
    window.importFiles(first + writeTakes(1, QStringLiteral("Verse")));
    waitForLoad();
    EXPECT_EQ(reader.count(QStringLiteral("1 song added, 3 already in the library")), 1)
        << reader.all().toStdString();
}

// A file that fails among many is named, and the others go on.
TEST_F(ManyFiles, AFileThatFailsAmongThemIsNamedAndTheOthersAreAdded) {
    ContentView& window = makeView();
    QStringList paths = writeTakes(120);
    const QString notes = QDir(folder()).filePath(QStringLiteral("notes.wav"));
    QFile text(notes);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not audio\n");
    text.close();
    paths.insert(40, notes);
    paths.insert(80, QDir(folder()).filePath(QStringLiteral("gone.wav")));
    window.importFiles(paths);
    waitForLoad();
    EXPECT_EQ(library->songs().size(), 120);
    EXPECT_EQ(asked, QStringList{QStringLiteral("Couldn't import 2 of 122 files")});
    EXPECT_EQ(savedSongs(), songsInMemory());
}

// Stop ends the add at once: the songs in the list at the click are those kept and saved, none
// comes after it, and the window says how many were added and how many not.
TEST_F(ManyFiles, StopEndsTheAddAtOnceAndSaysHowManyWereAdded) {
    ContentView& window = shownWindow();
    const QStringList paths = writeTakes(1000);
    window.importFiles(paths);
    ASSERT_TRUE(window.isImporting());
    auto* stop = sidebar().importProgress()->findChild<QPushButton*>(QStringLiteral("importStopButton"));
    ASSERT_NE(stop, nullptr);
    ASSERT_TRUE(stop->isVisible());
    // Halfway, as far as the list shows: once the first songs are in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !library->songs().isEmpty() || !window.isImporting(); }, 20000));
    const qsizetype shownAtTheClick = library->songs().size();
    stop->click();
    EXPECT_FALSE(window.isImporting());
    EXPECT_EQ(library->songs().size(), shownAtTheClick) << "songs joined after Stop";
    waitForLoad();
    settle();
    const qsizetype kept = library->songs().size();
    EXPECT_EQ(kept, shownAtTheClick) << "songs joined after Stop";
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 1000);
    EXPECT_EQ(savedSongs(), songsInMemory());
    EXPECT_TRUE(asked.isEmpty()) << asked.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(window.selectedSongId(), library->songs().front().id);
    EXPECT_FALSE(sidebar().importProgress()->isVisible());
    const QLocale locale;
    EXPECT_EQ(sidebar().importResult()->text(), QStringLiteral("Stopped: %1 songs added, %2 not added.")
                                                    .arg(locale.toString(kept), locale.toString(1000 - kept)));
    EXPECT_TRUE(sidebar().importResult()->isVisible());

    // The rest, handed over again, comes in beside them.
    window.importFiles(paths);
    EXPECT_FALSE(sidebar().importResult()->isVisible());
    waitForLoad();
    EXPECT_EQ(library->songs().size(), 1000);
}

// An add runs beside the musician's work: whether it ends by itself or by Stop, the song they had
// open stays chosen and loaded, the filter keeps what they typed, and the line Stop leaves says
// the files that already were songs apart from those not added (read or not by then). Files
// given to the program (a later start hands them over) are opened: the last one at the end.
enum class AddEnd { ByItself, ByStop, HandedOver };
class AnAddBesideTheWork : public ManyFiles, public ::testing::WithParamInterface<AddEnd> {};

TEST_P(AnAddBesideTheWork, LeavesTheOpenSongAndTheFilterAlone) {
    const bool stopped = GetParam() == AddEnd::ByStop;
    const bool handedOver = GetParam() == AddEnd::HandedOver;
    ContentView& window = shownWindow();
    const QString tune = writeTone(folder(), QStringLiteral("tune.wav"), 1.0);
    import(tune);
    const QUuid open = library->songs().front().id;
    ASSERT_EQ(window.loadedSongId(), open);
    const QStringList old = writeTakes(20, QStringLiteral("Old"));
    window.importFiles(old);
    waitForLoad();
    ASSERT_EQ(library->songs().size(), 21);
    EXPECT_EQ(window.selectedSongId(), open);

    sidebar().focusFilter();
    QTest::keyClicks(sidebar().filterField(), QStringLiteral("tun"));
    // Files already in the library first and last, the new ones between.
    const QStringList paths = old + writeTakes(1000) + QStringList{tune};
    if (handedOver) {
        const QStringList late = writeTakes(3, QStringLiteral("Late"));
        window.importFiles(paths);
        window.openFiles(late);
    } else {
        window.importFiles(paths);
    }
    ASSERT_TRUE(window.isImporting());
    if (stopped) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return library->songs().size() > 21 || !window.isImporting(); }, 20000));
        ASSERT_TRUE(window.isImporting()) << "the add ended before Stop";
        sidebar().importProgress()->findChild<QPushButton*>(QStringLiteral("importStopButton"))->click();
    }
    waitForLoad();
    if (handedOver) {
        ASSERT_TRUE(window.selectedSongId().has_value());
        EXPECT_EQ(song(*window.selectedSongId())->title, QStringLiteral("Late 0002"));
        EXPECT_EQ(window.loadedSongId(), window.selectedSongId());
        EXPECT_TRUE(sidebar().filterField()->text().isEmpty()) << "the song opened is hidden";
        return;
    }
    EXPECT_EQ(window.selectedSongId(), open);
    EXPECT_EQ(window.loadedSongId(), open);
    EXPECT_EQ(sidebar().filterField()->text(), QStringLiteral("tun"));
    if (!stopped) {
        EXPECT_EQ(library->songs().size(), 1021);
        return;
    }
    const qsizetype added = library->songs().size() - 21;
    const QLocale locale;
    EXPECT_EQ(sidebar().importResult()->text(),
              QStringLiteral("Stopped: %1 songs added, 21 already in the library, %2 not added.")
                  .arg(locale.toString(added), locale.toString(1000 - added)));
}

INSTANTIATE_TEST_SUITE_P(Ends, AnAddBesideTheWork, ::testing::Values(AddEnd::ByItself, AddEnd::ByStop, AddEnd::HandedOver),
                         [](const ::testing::TestParamInfo<AddEnd>& info) {
                             return info.param == AddEnd::ByItself ? "ByItself"
                                    : info.param == AddEnd::ByStop ? "ByStop"
                                                                   : "HandedOver";
                         });

// Files handed over (a second start) while an add runs join it.
TEST_F(ManyFiles, FilesHandedOverDuringAnAddJoinIt) {
    ContentView& window = makeView();
    const QStringList first = writeTakes(150);
    const QStringList second = writeTakes(60, QStringLiteral("Late"));
    window.importFiles(first);
    window.importFiles(second);
    EXPECT_EQ(window.importTotal(), 210);
    waitForLoad();
    EXPECT_EQ(library->songs().size(), 210);
    EXPECT_EQ(library->songs().front().title, QStringLiteral("Late 0059"));
    EXPECT_EQ(window.selectedSongId(), library->songs().front().id);
    EXPECT_EQ(savedSongs(), songsInMemory());
}

// Quit during an add asks first, naming how many songs are not added yet. Quit keeps the songs
// read so far, in library.json, whole, and leaves no worker; Cancel lets the add go on to its end.
class QuitDuringAnAdd : public ManyFiles, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitDuringAnAdd, AsksAndKeepsTheSongsAlreadyAdded) {
    const bool agree = GetParam();
    ContentView& window = makeView();
    window.importFiles(writeTakes(1000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !library->songs().isEmpty() || !window.isImporting(); }, 20000));
    ASSERT_TRUE(window.isImporting()) << "the add ended before the quit";
    const QString question = QStringLiteral("Stop adding and quit?");
    answers[question] = agree;
    bool quitCalled = false;
    EXPECT_FALSE(window.confirmQuit([&] { quitCalled = true; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked.contains(question); }, 5000));
    if (agree) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return quitCalled; }, 5000));
        EXPECT_FALSE(window.isImporting());
        const QList<QUuid> inMemory = songsInMemory();
        EXPECT_FALSE(inMemory.isEmpty());
        EXPECT_EQ(savedSongs(), inMemory);
        settle();
        EXPECT_EQ(songsInMemory(), inMemory);  // nothing arrives after the quit
    } else {
        waitForLoad();
        EXPECT_FALSE(quitCalled);
        EXPECT_EQ(library->songs().size(), 1000);
    }
    EXPECT_EQ(asked, QStringList{question});
}

INSTANTIATE_TEST_SUITE_P(Answers, QuitDuringAnAdd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Quit" : "Cancel"; });

/// Every text a screen reader is given of `widget` and what it holds.
QStringList accessibleTexts(QWidget* widget) {
    QStringList texts;
    const std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* node, int depth) {
        if (!node || depth > 8) return;
        for (const QAccessible::Text kind : {QAccessible::Name, QAccessible::Description, QAccessible::Help, QAccessible::Value})
            texts << node->text(kind);
        for (int i = 0; i < node->childCount(); ++i) walk(node->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(widget), 0);
    return texts;
}

// Left open while the add goes on, the quit question says how many songs are still not added,
// to a screen reader too; when the add ends behind it, nothing waits any more: it goes, the quit
// goes ahead, and every song is in library.json.
TEST_F(ManyFiles, TheQuitQuestionCountsDownAndGoesWhenTheAddEnds) {
    ContentView& window = makeView();
    window.importFiles(writeTakes(2000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !library->songs().isEmpty() || !window.isImporting(); }, 20000));
    ASSERT_TRUE(window.isImporting()) << "the add ended before the quit";

    DialogService::instance().setResponderForTesting({});  // the real question, left open
    QStringList shown;  // each text the question showed, in turn
    QStringList stale;  // texts a reader was given that the box no longer showed
    bool readerTold = false;  // a reader was given the count the box showed
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        const QString text = box->informativeText();
        if (shown.isEmpty() || shown.back() != text) shown << text;
        for (const QString& read : accessibleTexts(box)) {
            if (!read.contains(QStringLiteral("not added yet"))) continue;
            if (read.contains(text)) {
                readerTold = true;
            } else {
                stale << read;
            }
        }
    });
    bool answeredByTest = false;
    QTimer lastResort;
    lastResort.setSingleShot(true);
    QObject::connect(&lastResort, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            answeredByTest = true;
            if (auto* cancel = box->findChild<QAbstractButton*>(QStringLiteral("dialog-cancel"))) cancel->click();
        }
    });
    look.start();
    lastResort.start(90000);
    int quits = 0;
    EXPECT_FALSE(window.confirmQuit([&] { ++quits; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits > 0 || answeredByTest; }, 120000));
    look.stop();
    answerFromTable();

    EXPECT_FALSE(answeredByTest) << "the question outlived the add";
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_GE(shown.size(), 2) << "the count never changed: " << shown.join(" | ").toStdString();
    int before = 2001;
    static const QRegularExpression count(QStringLiteral("^([\\d,]+) songs? (is|are) not added yet\\."));
    for (const QString& text : shown) {
        const QRegularExpressionMatch match = count.match(text);
        ASSERT_TRUE(match.hasMatch()) << text.toStdString();
        const int waiting = QLocale().toInt(match.captured(1));
        EXPECT_LT(waiting, before) << text.toStdString();
        before = waiting;
    }
    EXPECT_TRUE(readerTold);
    EXPECT_TRUE(stale.isEmpty()) << stale.join(" | ").toStdString();
    EXPECT_EQ(library->songs().size(), 2000);
    EXPECT_EQ(savedSongs().size(), 2000);
}

// A song is its file: the same file again, by any spelling of its path and under any title the
// song has been given since, only selects its song.
TEST_F(ImportTest, TheSameFileAgainOnlySelectsItsSong) {
    ContentView& window = makeView();
    const QString path = writeTone(folder(), "Groove.wav", 1.0);
    import(path);
    const QUuid id = library->songs().front().id;
    import(writeTone(folder(), "Other.wav", 1.0));
    ASSERT_NE(window.selectedSongId(), id);

    import(path);
    EXPECT_TRUE(asked.isEmpty());
    ASSERT_EQ(library->songs().size(), 2);
    EXPECT_EQ(window.selectedSongId(), id);
    EXPECT_EQ(window.loadedSongId(), id);

    library->renameSong(id, "Groove in A");
    selectAndWait(library->songs().front().id == id ? library->songs()[1].id : library->songs().front().id);
    import(QDir(folder()).filePath("../") + QDir(folder()).dirName() + "/Groove.wav");
    EXPECT_TRUE(asked.isEmpty());
    ASSERT_EQ(library->songs().size(), 2);
    EXPECT_EQ(window.selectedSongId(), id);
    EXPECT_EQ(song(id)->title, "Groove in A");
}

// Another file of the same name never removes or replaces the first file's song: it is added
// beside it, named after its folder too, with nothing asked, and the first song keeps its
// settings and patterns.
TEST_F(ImportTest, ASameNamedOtherFileIsAddedBesideTheFirst) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Groove.wav", 1.0));
    const QUuid old = library->songs().front().id;
    library->updateSongSettings(old, 0.75, LoopRegion{0.2, 0.8}, 96.0, 0.1, 3, true, true, 2);
    TranscriptionEngine session(Uuid::random(), toUuid(old));
    patterns->createPattern(session, "Verse beat", toUuid(old));

    QDir(folder()).mkdir("take2");
    import(writeTone(QDir(folder()).filePath("take2"), "Groove.wav", 2.0));
    EXPECT_TRUE(asked.isEmpty()) << asked.join(", ").toStdString();
    ASSERT_EQ(library->songs().size(), 2);
    const Song& added = library->songs().front();
    EXPECT_NE(added.id, old);
    EXPECT_EQ(added.title, "Groove (take2)");
    EXPECT_EQ(window.selectedSongId(), added.id);
    EXPECT_EQ(window.loadedSongId(), added.id);
    EXPECT_EQ(engine->duration(), 2.0);

    ASSERT_TRUE(song(old));
    EXPECT_EQ(song(old)->title, "Groove");
    EXPECT_EQ(song(old)->playbackSpeed, 0.75);
    EXPECT_EQ(song(old)->bpm, 96.0);
    EXPECT_EQ(patterns->patternsForSong(toUuid(old)).size(), 1u);
    selectAndWait(old);
    EXPECT_EQ(window.loadedSongId(), old);
    EXPECT_EQ(engine->duration(), 1.0);
    EXPECT_EQ(engine->playbackSpeed(), 0.75);
}

// With a library longer than the sidebar, the selected song's row is brought into view: after an
// add (the new song goes first, above a list scrolled down a little) as after a rename.
TEST_F(ImportTest, TheSelectedSongsRowIsScrolledIntoView) {
    ContentView& window = makeView();
    window.resize(1000, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(library->addSong(writeTone(folder(), QStringLiteral("Song %1.wav").arg(i), 0.1), 0.1));
    }
    settle();
    auto* sidebar = window.findChild<LibrarySidebar*>();
    auto* list = window.findChild<QScrollArea*>(QStringLiteral("songList"));
    ASSERT_TRUE(sidebar && list);
    QScrollBar* bar = list->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 300) << "the list is longer than the sidebar";
    const auto inView = [&](const QUuid& id) {
        settle();
        const SidebarRow* row = sidebar->songRow(id);
        if (!row) return false;
        const QRect shown(row->mapTo(list->viewport(), QPoint()), row->size());
        return list->viewport()->rect().contains(shown);
    };

    bar->setValue(120);
    import(writeTone(folder(), "Just added.wav", 1.0));
    const QUuid added = library->songs().front().id;
    ASSERT_EQ(window.selectedSongId(), added);
    EXPECT_TRUE(inView(added)) << "scrolled to " << bar->value();

    bar->setValue(bar->maximum());
    ASSERT_FALSE(inView(added));
    library->renameSong(added, "Just added, renamed");
    EXPECT_TRUE(inView(added)) << "scrolled to " << bar->value();
}

// The selected song far down a long list, the list scrolled back to the top: a rename of it, or
// the delete of another song, brings its row into view again, wherever the keyboard was.
TEST_F(ImportTest, TheSelectedRowFarDownComesBackIntoViewAfterARenameOrADelete) {
    ContentView& window = makeView();
    window.resize(1000, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(library->addSong(writeTone(folder(), QStringLiteral("Song %1.wav").arg(i), 0.1), 0.1));
    }
    settle();
    auto* sidebar = window.findChild<LibrarySidebar*>();
    auto* list = window.findChild<QScrollArea*>(QStringLiteral("songList"));
    ASSERT_TRUE(sidebar && list);
    QScrollBar* bar = list->verticalScrollBar();
    const auto inView = [&](const QUuid& id) {
        settle();
        const SidebarRow* row = sidebar->songRow(id);
        if (!row || !row->isVisible()) return false;
        const QRect shown(row->mapTo(list->viewport(), QPoint()), row->size());
        return list->viewport()->rect().contains(shown);
    };

    const QUuid last = library->songs().back().id;
    selectAndWait(last);
    ASSERT_TRUE(inView(last));
    // The list has the keyboard, its highlight on the selected song, and is scrolled away (the
    // arrows would choose the song they land on: only the wheel leaves the selection out of view).
    list->setFocus(Qt::OtherFocusReason);
    settle();
    ASSERT_EQ(window.selectedSongId(), last);

    bar->setValue(0);
    ASSERT_FALSE(inView(last));
    library->renameSong(last, "Last, renamed");
    EXPECT_TRUE(inView(last)) << "after the rename, scrolled to " << bar->value() << " of " << bar->maximum();

    bar->setValue(0);
    ASSERT_FALSE(inView(last));
    answers[QStringLiteral("Delete “Song 29”?")] = true;
    window.requestDeleteSong(library->songs().front().id);
    settle();
    ASSERT_EQ(library->songs().size(), 29u);
    EXPECT_TRUE(inView(last)) << "after the delete, scrolled to " << bar->value() << " of " << bar->maximum();
}

// A drop is taken when one of its local files is audio; every local file of it goes to the import,
// which says why the others were not added.
TEST(DropRules, ADropWithAnAudioFileGivesAllItsLocalFiles) {
    QTemporaryDir dir;
    const QString wav = writeTone(dir.path(), "a.wav", 0.1);
    const QString flacName = QDir(dir.path()).filePath("b.flac");
    AudioIO::write(DecodedAudio::make(std::vector<float>(4410 * 2, 0.1f), 2, 44100),
                   std::filesystem::path(flacName.toStdString()), AudioOutputFormat::flac());
    QFile text(QDir(dir.path()).filePath("c.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("hello\n");
    text.close();
    const QString remote = QStringLiteral("https://example.org/a.wav");

    auto drop = [](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        return droppedAudioFiles(&data);
    };
    EXPECT_EQ(drop({QUrl::fromLocalFile(wav)}), QStringList{wav});
    EXPECT_EQ(drop({QUrl::fromLocalFile(flacName)}), QStringList{flacName});
    EXPECT_EQ(drop({QUrl::fromLocalFile(wav), QUrl::fromLocalFile(flacName)}), (QStringList{wav, flacName}));
    EXPECT_EQ(drop({QUrl::fromLocalFile(text.fileName()), QUrl(remote), QUrl::fromLocalFile(wav)}),
              (QStringList{text.fileName(), wav}));
    EXPECT_TRUE(drop({QUrl::fromLocalFile(text.fileName())}).isEmpty());
    EXPECT_TRUE(drop({QUrl::fromLocalFile(QDir(dir.path()).filePath("gone.wav"))}).isEmpty());
    EXPECT_TRUE(drop({QUrl(remote)}).isEmpty());
    EXPECT_TRUE(drop({}).isEmpty());
    EXPECT_TRUE(droppedAudioFiles(nullptr).isEmpty());

    // The open dialog names every format the decoder reads here.
    const QString filters = audioFileNameFilters().join(' ');
    for (const char* extension : {"*.mp3", "*.wav", "*.aiff", "*.flac", "*.m4a", "*.aac", "*.ogg", "*.opus", "*.caf"}) {
        EXPECT_TRUE(filters.contains(QLatin1String(extension))) << extension;
    }
}

// Add Song's "Audio files" shows, in the real dialog, the files the program plays, whatever
// the case of their names: tracker modules and containers too, and nothing else.
TEST(DropRules, TheAudioFilterShowsEveryFileThePlayerOpens) {
    QTemporaryDir dir;
    const QStringList audio = {"a.mp3", "b.WAV", "c.flac", "d.m4a", "e.ogg", "f.opus", "g.aiff", "h.it", "i.S3M",
                               "j.xm",  "k.mod", "l.wv",   "m.mka", "n.webm", "o.mp4", "p.ape", "q.wma", "r.caf"};
    const QStringList other = {"notes.txt", "cover.jpg", "song.pdf"};
    for (const QString& name : audio + other) {
        QFile file(QDir(dir.path()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QFileDialog dialog(nullptr, QStringLiteral("Add Song"), dir.path());
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setNameFilters(audioFileNameFilters());
    ASSERT_TRUE(dialog.selectedNameFilter().startsWith(QStringLiteral("Audio files")));
    auto* model = dialog.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    const auto shown = [&] {
        QStringList names;
        const QModelIndex folder = model->index(dir.path());
        for (int row = 0; row < model->rowCount(folder); ++row) names << model->index(row, 0, folder).data().toString();
        names.sort(Qt::CaseInsensitive);
        return names;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == audio; }, 5000))
        << "shown: " << shown().join(' ').toStdString();
}

// "Add Song" opens where the files were last chosen in it, also in a window made afresh (the
// next run); a drop does not move it; a folder that is gone gives way to one that exists.
TEST_F(ImportTest, AddSongOpensWhereTheLastFilesWereChosen) {
    QSettings().remove(QStringLiteral("addSongFolder"));
    const QString practice = QDir(folder()).filePath(QStringLiteral("Practice Folder"));
    const QString downloads = QDir(folder()).filePath(QStringLiteral("Downloads"));
    ASSERT_TRUE(QDir().mkpath(practice) && QDir().mkpath(downloads));
    const QString a = writeTone(practice, "Alpha.wav", 1.0);
    const QString b = writeTone(downloads, "Bravo.wav", 1.0);
    const QString c = writeTone(practice, "Charlie.wav", 1.0);
    auto add = [&](ContentView& window, const QStringList& chosen) {
        answers[QStringLiteral("Add Song")] = chosen;
        window.requestOpenPanel();
        settle();
        waitForLoad();
        return DialogService::instance().openDialogFolder();
    };

    {
        ContentView& window = makeView();
        const QString first = add(window, {a});
        EXPECT_NE(first, practice);
        EXPECT_TRUE(QFileInfo(first).isDir()) << first.toStdString();
        EXPECT_EQ(add(window, {}), practice);  // cancelled: nothing chosen, nothing moves
        window.emptyStateView()->filesDropped({b});
        settle();
        waitForLoad();
        EXPECT_EQ(library->songs().size(), 2);
    }
    view.reset();
    ContentView& again = makeView();
    EXPECT_EQ(add(again, {c}), practice);

    // The real dialog shows that folder.
    QString shown;
    DialogService::instance().setResponderForTesting({});
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            shown = dialog->directory().absolutePath();
            dialog->reject();
        }
    });
    poll.start();
    again.requestOpenPanel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isEmpty(); }, 10000));
    poll.stop();
    answerFromTable();
    EXPECT_EQ(shown, practice);

    ASSERT_TRUE(QDir(practice).removeRecursively());
    const QString fallback = add(again, {});
    EXPECT_NE(fallback, practice);
    EXPECT_TRUE(QFileInfo(fallback).isDir()) << fallback.toStdString();
}

}  // namespace
}  // namespace ostinel::ui::testing
