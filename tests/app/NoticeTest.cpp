// What the window tells about a silent start and about a library file that could not be read.

#include "AppTestSupport.h"

#include "app/MainWindow.h"
#include "app/OutputStatus.h"
#include "platform/audio/NullOutputDevice.h"
#include "library/SplitDescription.h"
#include "library/StemPaths.h"
#include "platform/Bookmark.h"
#include "separation/stems/OrphanStemFolders.h"
#include "separation/stems/StemFiles.h"
#include "transcription/TranscriptionEngine.h"
#include "ui/window/ContentView.h"

#include "platform/FullFileSystem.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QSettings>
#include <QTest>

#include <cerrno>
#include <cstring>

namespace ostinel::ui {
namespace {

using ostinel::testing::settleLayout;
using ostinel::testing::ShellTest;

TEST(OutputStatusNotice, SaysWhyThereIsNoSound) {
    const struct {
        std::optional<QString> error;
        const char* device;
        bool requested;
        std::optional<QString> expected;
    } rows[] = {
        {QStringLiteral("Device unavailable"), "PortAudio: default", false,
         QStringLiteral("No audio output: Device unavailable")},
        {QStringLiteral("Device unavailable"), "Null output", true, QStringLiteral("No audio output: Device unavailable")},
        {std::nullopt, "Null output", false, QStringLiteral("Playing silently (no output device)")},
        {std::nullopt, "Null output", true, std::nullopt},  // asked for on purpose
        {std::nullopt, "PortAudio: default", false, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outputStatusNotice(row.error, row.device, row.requested), row.expected) << row.device;
    }
    // An output that went while running says so until it is back.
    EXPECT_EQ(outputStatusNotice(std::nullopt, "PulseAudio: cap", false, QStringLiteral("Connection terminated")),
              QStringLiteral("Audio output lost: Connection terminated. Playback goes on when it is back."));
    EXPECT_EQ(outputStatusNotice(std::nullopt, "PulseAudio: cap", false, std::nullopt), std::nullopt);
}

QString shownNotice(OstinelApp& app) {
    QWidget* notice = app.mainWindow().outputNotice();
    if (!notice || notice->isHidden()) return {};
    auto* text = notice->findChild<QLabel*>(QStringLiteral("audio-output-notice-text"));
    return text ? text->text() : QString();
}

class OutputNoticeTest : public ShellTest {};

TEST_F(OutputNoticeTest, AnEngineThatDidNotStartShowsTheReasonInTheWindow) {
    OstinelApp app(std::make_unique<ostinel::testing::UnavailableOutputDevice>());
    EXPECT_EQ(app.engine().outputStartError(), QStringLiteral("Device unavailable (-9985)"));
    EXPECT_EQ(shownNotice(app), QStringLiteral("No audio output: Device unavailable (-9985)"));
}

TEST_F(OutputNoticeTest, TheNullDeviceWithoutASoundSystemPlaysSilently) {
    qunsetenv("OSTINEL_AUDIO_OUTPUT");
    OstinelApp app(std::make_unique<NullOutputDevice>());
    EXPECT_FALSE(app.engine().outputStartError().has_value());
    EXPECT_EQ(shownNotice(app), QStringLiteral("Playing silently (no output device)"));
}

TEST_F(OutputNoticeTest, AWorkingOutputShowsNothing) {
    OstinelApp app(std::make_unique<OfflineOutputDevice>());
    EXPECT_EQ(shownNotice(app), QString());
}

// The output's notice comes and goes with the sound server: it takes the menu bar's free end,
// so nothing of the window moves, and a text too long for it is cut there but read whole.
TEST_F(OutputNoticeTest, ALostOutputTakesNoRoomFromTheWindow) {
    OstinelApp app(std::make_unique<OfflineOutputDevice>());
    MainWindow& window = app.mainWindow();
    window.resize(MainWindow::smallestWidth, MainWindow::smallestHeight);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWidget* content = window.content();
    const QRect before(content->mapTo(&window, QPoint()), content->size());
    QMenuBar* bar = window.menuBar();
    const int barHeight = bar->height();

    const QString lost = QStringLiteral("Audio output lost: Connection terminated by the sound server after it was "
                                        "restarted by the system. Playback goes on when it is back.");
    window.showOutputNotice(lost);
    QWidget* notice = window.outputNotice();
    ASSERT_TRUE(QTest::qWaitFor([&] { return notice->isVisible() && notice->width() > 0; }, 5000));
    QApplication::processEvents();
    EXPECT_EQ(QRect(content->mapTo(&window, QPoint()), content->size()), before) << "the content moved";
    EXPECT_EQ(bar->height(), barHeight) << "the menu bar grew";
    // In the bar, after its last menu and inside its right edge.
    const QRect shown(notice->mapTo(bar, QPoint()), notice->size());
    EXPECT_TRUE(bar->rect().contains(shown));
    for (QAction* menu : bar->actions()) {
        EXPECT_FALSE(bar->actionGeometry(menu).intersects(shown)) << menu->text().toStdString();
    }
    // Cut to its room, read whole in the tooltip and by a screen reader.
    auto* text = notice->findChild<QLabel*>(QStringLiteral("audio-output-notice-text"));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->text().endsWith(QChar(0x2026))) << text->text().toStdString();
    EXPECT_LE(text->fontMetrics().horizontalAdvance(text->text()), text->width());
    EXPECT_EQ(text->toolTip(), lost);
    EXPECT_EQ(text->accessibleName(), lost);

    window.showOutputNotice(QString());
    QApplication::processEvents();
    EXPECT_FALSE(notice->isVisible());
    EXPECT_EQ(QRect(content->mapTo(&window, QPoint()), content->size()), before);
}

class FileNoticeTest : public ShellTest {};

QString bannerText(QWidget* banner) {
    if (!banner || banner->isHidden()) return {};
    auto* text = banner->findChild<QLabel*>(banner->objectName() + QStringLiteral("-text"));
    // As read: the places a long word may break at are not part of the text.
    return text ? text->text().remove(QChar(0x200B)) : QString();
}

// The damaged file is kept aside as the program starts, and the window says where at once,
// before anything could be saved, in its notice strip rather than a dialog.
TEST_F(FileNoticeTest, AnUnreadableLibraryIsMovedAsideAtStartAndShownInTheWindow) {
    const QString folder = root() + QStringLiteral("/data/Ostinel");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray damaged = "[{\"bpm\":\"fast\"";
    QFile library(folder + QStringLiteral("/library.json"));
    ASSERT_TRUE(library.open(QIODevice::WriteOnly));
    library.write(damaged);
    library.close();

    OstinelApp app(std::make_unique<OfflineOutputDevice>());
    app.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bannerText(app.mainWindow().fileNotice()).isEmpty(); }, 10000));
    const QStringList aside = QDir(folder).entryList({QStringLiteral("library.unreadable-*.json")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(folder + QStringLiteral("/") + aside.front());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);
    EXPECT_EQ(bannerText(app.mainWindow().fileNotice()),
              QStringLiteral("Moved the unreadable library file aside to: ") + folder + QStringLiteral("/") + aside.front());
    EXPECT_TRUE(asked_.isEmpty()) << asked_.join(QStringLiteral(", ")).toStdString();
}

// A file that cannot be saved is told once in the strip, however many changes fail, and the
// strip goes when a save works again.
TEST_F(FileNoticeTest, AFailingSaveIsToldOnceInTheStripUntilASaveWorks) {
    OstinelApp app(std::make_unique<OfflineOutputDevice>());
    app.show();
    const QString file = app.library().savePath();
    ASSERT_TRUE(QDir().mkpath(file));  // a folder in the file's place: no save can replace it
    for (int i = 0; i < 3; ++i) app.library().removeSong(QUuid::createUuid());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !bannerText(app.mainWindow().saveNotice()).isEmpty(); }, 10000));
    const QString text = bannerText(app.mainWindow().saveNotice());
    EXPECT_TRUE(text.startsWith(QStringLiteral("Could not save ") + file + QStringLiteral(": "))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral(" Changes are kept until it can be saved."))) << text.toStdString();
    EXPECT_TRUE(asked_.isEmpty()) << asked_.join(QStringLiteral(", ")).toStdString();

    ASSERT_TRUE(QDir(file).removeRecursively());
    app.library().removeSong(QUuid::createUuid());
    EXPECT_EQ(bannerText(app.mainWindow().saveNotice()), QString());
    EXPECT_TRUE(QFileInfo(file).isFile());
}

// Ostinel.conf that cannot be written (the window's size, the mixer's state) is said once in the
// save strip with the file and the cause, as library.json is: a folder in its place from the
// start, a full disk once a change cannot be written; the strip goes when it can be again.
TEST_F(FileNoticeTest, SettingsThatCannotBeWrittenAreSaidInTheStrip) {
    const QString conf = QSettings().fileName();
    const QString saying = QStringLiteral("Could not save ") + conf + QStringLiteral(": ");
    const QString kept = QStringLiteral(". The window's size and place and what it shows are not kept until it can be.");
    {
        SCOPED_TRACE("a folder in its place");
        ASSERT_TRUE(QDir().mkpath(conf));
        OstinelApp app(std::make_unique<OfflineOutputDevice>());
        app.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !bannerText(app.mainWindow().saveNotice()).isEmpty(); }, 10000));
        EXPECT_EQ(bannerText(app.mainWindow().saveNotice()), saying + QString::fromLocal8Bit(std::strerror(EISDIR)) + kept);
        EXPECT_TRUE(asked_.isEmpty()) << asked_.join(QStringLiteral(", ")).toStdString();
        ASSERT_TRUE(QDir(conf).removeRecursively());
        EXPECT_TRUE(QTest::qWaitFor([&] { return bannerText(app.mainWindow().saveNotice()).isEmpty(); }, 20000));
    }
    {
        SCOPED_TRACE("a full disk");
        QFile::remove(conf);
        ostinel::testing::FullFileSystem disk(QFileInfo(conf).absolutePath());
        if (!disk.isTmpfs()) GTEST_SKIP() << "no full disk here: " << disk.how();
        OstinelApp app(std::make_unique<OfflineOutputDevice>());
        app.show();
        QSettings().setValue(QStringLiteral("settingsWrittenBefore"), true);
        ASSERT_TRUE(QSettings().value(QStringLiteral("settingsWrittenBefore")).toBool());
        EXPECT_EQ(bannerText(app.mainWindow().saveNotice()), QString());
        disk.fill(0);
        // A change the window keeps, as hiding the stem mixer is.
        QSettings().setValue(QStringLiteral("stemMixerVisible"), false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !bannerText(app.mainWindow().saveNotice()).isEmpty(); }, 20000));
        EXPECT_EQ(bannerText(app.mainWindow().saveNotice()), saying + disk.expectedReason() + kept);
    }
}

// A file that could not be saved keeps the strip up until it is written: the next change to the
// other file, once the disk takes files again, writes it as well and the strip goes.
TEST_F(FileNoticeTest, AnUnsavedFileIsWrittenWithTheNextChangeToTheOtherAndTheStripGoes) {
    for (const bool patternsBlocked : {true, false}) {
        SCOPED_TRACE(patternsBlocked ? "patterns.json blocked" : "library.json blocked");
        OstinelApp app(std::make_unique<OfflineOutputDevice>());
        app.show();
        PatternStore& patterns = app.patternStore();
        TranscriptionEngine take(Uuid::random(), Uuid::random());
        const auto changePatterns = [&] { return patterns.createPattern(take, QStringLiteral("FullPat"), *take.songID()); };
        const auto changeLibrary = [&] { app.library().removeSong(QUuid::createUuid()); };
        const QString file = patternsBlocked ? patterns.fileName() : app.library().savePath();
        QFile::remove(file);
        ASSERT_TRUE(QDir().mkpath(file));  // a folder in the file's place: no save can replace it
        const Pattern pattern = changePatterns();
        changeLibrary();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !bannerText(app.mainWindow().saveNotice()).isEmpty(); }, 10000));
        EXPECT_TRUE(bannerText(app.mainWindow().saveNotice()).startsWith(QStringLiteral("Could not save ") + file));

        ASSERT_TRUE(QDir(file).removeRecursively());
        if (patternsBlocked) {
            changeLibrary();
        } else {
            patterns.deletePattern(pattern.id);
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return bannerText(app.mainWindow().saveNotice()).isEmpty(); }, 10000));
        EXPECT_FALSE(patterns.hasUnsavedChanges());
        EXPECT_FALSE(app.library().hasUnsavedChanges());
        EXPECT_TRUE(QFileInfo(file).isFile());
        if (patternsBlocked) {
            EXPECT_TRUE(PatternStore(QFileInfo(file).absolutePath()).contains(pattern.id));
        }
    }
}

// A split killed before its stems were in place leaves its staging folder: the next start
// clears it and says once, by the song's name, that the split was interrupted; the start after
// says nothing.
TEST_F(FileNoticeTest, ASplitKilledBeforeItsStemsWereInPlaceIsToldOnceAtTheNextStart) {
    const QString stems = stemsRootDirectory();
    const QString staging = stems + QStringLiteral("/.temple-1700000000-0000000a.partial");
    ASSERT_TRUE(QDir().mkpath(staging));
    ASSERT_TRUE(QDir().mkpath(stems + QStringLiteral("/temple-1700000000-0000000a")));
    QFile half(staging + QStringLiteral("/drums.wav"));
    ASSERT_TRUE(half.open(QIODevice::WriteOnly));
    half.write("RIFF");
    half.close();
    {
        OstinelApp app(std::make_unique<OfflineOutputDevice>());
        app.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !bannerText(app.mainWindow().fileNotice()).isEmpty(); }, 10000));
        EXPECT_EQ(bannerText(app.mainWindow().fileNotice()),
                  QStringLiteral("The split of \u201Ctemple\u201D was interrupted before its stems were in place; split it "
                                 "again to have them."));
        EXPECT_FALSE(QFileInfo::exists(staging));
    }
    OstinelApp again(std::make_unique<OfflineOutputDevice>());
    again.show();
    QApplication::processEvents();
    EXPECT_TRUE(again.library().fileNotices().isEmpty()) << again.library().fileNotices().join(QStringLiteral("\n")).toStdString();
}

// The killed split's staging folder bears the song file's name, which the musician may never
// see: the notice names the song as the library lists it (renamed, or its long file name cut in
// the folder's name), and the file's name only when no song has that file.
TEST_F(FileNoticeTest, AnInterruptedSplitIsToldByTheSongsTitle) {
    struct Case {
        QString file;   // the song's file name, without extension
        QString title;  // the song's title in the library; none: no song has the file
        QString told;
    };
    const QString cyrillic(120, QChar(0x0416));
    const Case cases[] = {
        {QStringLiteral("take3"), QStringLiteral("My Solo"), QStringLiteral("My Solo")},
        {cyrillic, cyrillic, cyrillic},
        {QStringLiteral("gone"), QString(), QStringLiteral("gone")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.told.left(20).toStdString());
        const QString stems = stemsRootDirectory();
        QDir(stems).removeRecursively();
        QFile::remove(Library().savePath());
        const QString folder = stemFolderTitle(c.file) + QStringLiteral("-1700000000-0000000a");
        ASSERT_TRUE(QDir().mkpath(stems + QStringLiteral("/.") + folder + QStringLiteral(".partial")));
        if (!c.title.isEmpty()) {
            const QString path = QDir(root()).filePath(c.file + QStringLiteral(".wav"));
            QFile audio(path);
            ASSERT_TRUE(audio.open(QIODevice::WriteOnly));
            audio.write("RIFF");
            audio.close();
            Song song;
            song.id = QUuid::createUuid();
            song.title = c.title;
            song.bookmarkData = createBookmark(path, 0);
            Library written;
            written.setSongs({song});
            ASSERT_TRUE(written.save());
        }
        OstinelApp app(std::make_unique<OfflineOutputDevice>());
        app.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !bannerText(app.mainWindow().fileNotice()).isEmpty(); }, 10000));
        EXPECT_EQ(bannerText(app.mainWindow().fileNotice()).toStdString(),
                  (QStringLiteral("The split of \u201C") + c.told +
                   QStringLiteral("\u201D was interrupted before its stems were in place; split it again to have them."))
                      .toStdString());
    }
}

// A notice naming a long title, or a path, with no place to break, wraps in its strip: the window
// keeps the width the musician gave it, whatever the window's width, and the strip lies inside it.
TEST_F(FileNoticeTest, ALongTitleInANoticeNeverWidensTheWindow) {
    OstinelApp app(std::make_unique<OfflineOutputDevice>());
    MainWindow& window = app.mainWindow();
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QString notices[] = {adoptedStemFolderNotice(QString(246, QLatin1Char('L'))),
                               QStringLiteral("Moved the unreadable library file aside to: /") +
                                   QString(200, QLatin1Char('d')) + QStringLiteral("/library.unreadable-1.json")};
    for (const int width : {800, 1280}) {
        window.resize(width, 600);
        settleLayout();
        for (const QString& notice : notices) {
            app.library().addFileNotice(notice);
            ASSERT_TRUE(QTest::qWaitFor([&] { return bannerText(window.fileNotice()).contains(notice); }, 10000));
            settleLayout();
            EXPECT_EQ(window.width(), width) << notice.left(40).toStdString();
            QWidget* strip = window.fileNotice();
            EXPECT_LE(strip->mapTo(&window, QPoint(strip->width(), 0)).x(), window.width());
            auto* text = strip->findChild<QLabel*>(QStringLiteral("file-notice-text"));
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->accessibleName(), bannerText(strip)) << "read whole";
        }
    }
}

// A split's split.json that cannot take the mixer's volume is named in the same strip as
// library.json, with its cause; Quit asks while it waits; the next save that can write it does,
// and the strip goes.
TEST_F(FileNoticeTest, ASplitDescriptionThatCannotBeWrittenIsToldAndQuitAsks) {
    const QString folderName = QStringLiteral("temple-1700000000-0000000a");
    std::vector<StemFile> stems;
    for (const char* name : {"bass", "drums", "other", "vocals"}) {
        stems.push_back({QString::fromLatin1(name), folderName + QStringLiteral("/") + name + QStringLiteral(".wav"), 1.0f});
    }
    SongStemReference split{QStringLiteral("htdemucs"), QStringLiteral("v1"), std::nullopt, 44100.0, 2, 1000, stems, {}, {}, {}, {}};
    split.sourceAudioFingerprint = QStringLiteral("v1-") + QString(64, u'a');
    const QString folder = stemsRootDirectory() + QStringLiteral("/") + folderName;
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_FALSE(writeSplitDescription(folder, split));

    OstinelApp app(std::make_unique<OfflineOutputDevice>());
    app.show();
    Song song;
    song.id = QUuid::createUuid();
    song.title = QStringLiteral("temple");
    song.stemReference = split;
    app.library().setSongs({song});
    ASSERT_TRUE(app.library().save());

    const QString description = folder + QStringLiteral("/split.json");
    ASSERT_TRUE(QFile::remove(description));
    ASSERT_TRUE(QDir().mkpath(description));  // a folder in its place: no save can replace it
    app.library().updateStemVolume(song.id, QStringLiteral("drums"), 0.49f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bannerText(app.mainWindow().saveNotice()).isEmpty(); }, 10000));
    const QString text = bannerText(app.mainWindow().saveNotice());
    EXPECT_TRUE(text.startsWith(QStringLiteral("Could not save ") + description + QStringLiteral(": "))) << text.toStdString();
    EXPECT_TRUE(asked_.isEmpty()) << "the strip tells, no dialog";

    auto* content = qobject_cast<ContentView*>(app.mainWindow().content());
    ASSERT_NE(content, nullptr);
    int quits = 0;
    EXPECT_FALSE(content->confirmQuit([&] { ++quits; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !asked_.isEmpty(); }, 10000));
    EXPECT_EQ(asked_, QStringList{QStringLiteral("Quit without saving your changes?")});
    EXPECT_EQ(quits, 0);

    ASSERT_TRUE(QDir(description).removeRecursively());
    app.library().removeSong(QUuid::createUuid());  // the next save
    EXPECT_TRUE(QTest::qWaitFor([&] { return bannerText(app.mainWindow().saveNotice()).isEmpty(); }, 10000));
    const SplitDescription read = readSplitDescription(folder);
    ASSERT_EQ(read.state, SplitDescription::State::Read);
    EXPECT_EQ(read.reference.stems[1].volume, 0.49f);
    EXPECT_FALSE(app.library().hasUnsavedChanges());
}

}  // namespace
}  // namespace ostinel::ui
