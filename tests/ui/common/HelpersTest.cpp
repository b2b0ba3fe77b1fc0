// Formatters, the coalescing writer, the dialog service, the focus test and the geometry dump.

#include "ui/common/CoalescingWriter.h"
#include "ui/common/DialogService.h"
#include "ui/common/Focus.h"
#include "ui/common/GeometryDump.h"
#include "ui/common/Identifiers.h"
#include "ui/common/TimeFormat.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QApplication>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostinel::ui {
namespace {

TEST(TimeFormat, ShowsMinutesSecondsHundredthsAndGuardsBadValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        const char* text;
    } rows[] = {{0.0, "0:00.00"},    {5.25, "0:05.25"},         {65.5, "1:05.50"},   {599.999, "9:59.99"},
                {4503.25, "75:03.25"}, {-1.0, "0:00.00"},       {inf, "0:00.00"},    {-inf, "0:00.00"},
                {std::nan(""), "0:00.00"}, {1.0e300, "16666666:40.00"},
                // The fraction is t - floor(t) in doubles, truncated: 1.17 s reads 0:01.16.
                {1.17, "0:01.16"},       {0.29, "0:00.28"},         {75.5, "1:15.50"},   {3725.25, "62:05.25"}};
    for (const auto& row : rows) EXPECT_EQ(formatTime(row.seconds), QString::fromLatin1(row.text)) << row.seconds;
    EXPECT_EQ(formatShortTime(125.9), QStringLiteral("2:05"));
    EXPECT_EQ(formatShortTime(std::nan("")), QStringLiteral("0:00"));
    EXPECT_EQ(formatPercent(0.85), QStringLiteral("85%"));
    EXPECT_EQ(formatPercent(inf), QStringLiteral("100%"));
    EXPECT_EQ(formatBPM(119.6), QStringLiteral("120 BPM"));
    EXPECT_EQ(formatBPM(0.0), QStringLiteral("-- BPM"));
    EXPECT_EQ(formatNumber(std::nan(""), 2), QStringLiteral("0"));
}

// A time said is rounded as a number heard should be: the loop end 59.986 s is not "59.9".
TEST(TimeFormat, SaysTimesRoundedToTheNearest) {
    const struct {
        double seconds;
        const char* said;
    } rows[] = {{59.986, "1 minute"},          {19.995, "20 seconds"},        {6.46, "6.5 seconds"},
                {6.44, "6.4 seconds"},         {0.04, "0 seconds"},           {1.0, "1 second"},
                {89.5, "1 minute 30 seconds"}, {119.6, "2 minutes"},          {201.2, "3 minutes 21 seconds"},
                {-1.0, "0 seconds"},           {std::nan(""), "0 seconds"}};
    for (const auto& row : rows) EXPECT_EQ(spokenTime(row.seconds), QString::fromLatin1(row.said)) << row.seconds;
}

TEST(CoalescingWriterTest, WritesOnceAfterTheChangesStop) {
    int writes = 0;
    // The delay is far longer than the pause between the two changes, also on a busy machine.
    CoalescingWriter writer([&] { ++writes; }, 1000);
    writer.schedule();
    QTest::qWait(10);  // the user changes something again a moment later
    writer.schedule();  // restarts the wait
    EXPECT_TRUE(writer.isPending());
    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return writes == 1; }, 2000));
    EXPECT_FALSE(writer.isPending());  // nothing more can come
    EXPECT_EQ(writes, 1);
}

// A run of changes that never pauses for the delay is still written while it goes on: a change
// every 100 ms for 1.5 s, with a 300 ms delay, reaches the writer before the run ends, and the
// write that ends the run holds the rest.
TEST(CoalescingWriterTest, AnEndlessRunIsWrittenAsItGoes) {
    int writes = 0;
    int writesDuringRun = 0;
    CoalescingWriter writer([&] { ++writes; }, 300);
    int changes = 0;
    QTimer run;
    run.setInterval(100);
    QObject::connect(&run, &QTimer::timeout, [&] {
        if (++changes > 15) {
            run.stop();
            writesDuringRun = writes;
            return;
        }
        writer.schedule();
    });
    run.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !run.isActive(); }, 10000));
    EXPECT_GE(writesDuringRun, 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !writer.isPending(); }, 2000));
}

TEST(CoalescingWriterTest, FlushRunsNowCancelDropsAndDestructionFlushes) {
    int writes = 0;
    {
        CoalescingWriter writer([&] { ++writes; }, 10000);
        writer.flush();  // nothing pending: nothing written
        EXPECT_EQ(writes, 0);
        writer.schedule();
        writer.flush();
        EXPECT_EQ(writes, 1);
        writer.schedule();
        writer.cancel();
        EXPECT_FALSE(writer.isPending());
        EXPECT_EQ(writes, 1);
        writer.schedule();
    }
    EXPECT_EQ(writes, 2);
}

TEST(DialogServiceTest, FailuresShowTheWarningIconAndTitlesStayShort) {
    // Real message boxes: each is read and closed from a timer while it runs modally.
    DialogService& dialogs = DialogService::instance();
    dialogs.setResponderForTesting({});
    struct Seen {
        QMessageBox::Icon icon;
        QString windowTitle, text;
    };
    std::vector<Seen> seen;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen.push_back({box->icon(), box->windowTitle(), box->text()});
            box->done(0);
        }
    });
    poll.start();
    const QString longTitle = QStringLiteral("Couldn't import “A rather long file name for a song.wav”");
    dialogs.warn(nullptr, longTitle, QStringLiteral("The file could not be decoded."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 1; }, 5000));
    dialogs.inform(nullptr, QStringLiteral("Library"), QStringLiteral("Something to know."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 2; }, 5000));
    dialogs.confirm(nullptr, {QStringLiteral("A stem split is running. Discard it?"), QStringLiteral("x"), QStringLiteral("Discard")},
                    [](bool) {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 3; }, 5000));
    EXPECT_EQ(seen[0].icon, QMessageBox::Warning);
    EXPECT_EQ(seen[0].text, longTitle);  // the whole text, in the body
    EXPECT_EQ(seen[1].icon, QMessageBox::Information);
    EXPECT_EQ(seen[2].text, QStringLiteral("A stem split is running. Discard it?"));
    for (const Seen& s : seen) EXPECT_LE(s.windowTitle.size(), 12) << s.windowTitle.toStdString();
}

// The questions people meet most (Clear, Delete) were 200 px wide: the title bar read
// "Confi… stinel" and the text stood in a tall narrow column. Each box is now wide enough for
// its title bar (the desktop adds the application's name, in a bold face, beside an icon and
// the buttons) and reads its question on one line and its text in a few.
TEST(DialogServiceTest, EachBoxIsWideEnoughForItsTitleAndItsText) {
    DialogService& dialogs = DialogService::instance();
    dialogs.setResponderForTesting({});
    const QString displayName = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Ostinel"));
    struct Seen {
        QString title;
        int width = 0, titleBar = 0, questionLines = 0, textLines = 0;
    };
    std::vector<Seen> seen;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        QApplication::sendPostedEvents(box, QEvent::LayoutRequest);
        QFont bold = box->font();
        bold.setBold(true);
        // The lines the label's text takes at the label's width.
        const auto lines = [](const QLabel* label) {
            if (!label || !label->isVisible() || label->text().isEmpty()) return 0;
            const QFontMetrics metrics = label->fontMetrics();
            const QRect needed = metrics.boundingRect(QRect(0, 0, label->contentsRect().width(), 10000),
                                                      Qt::TextWordWrap, label->text());
            return int(std::lround(double(needed.height()) / metrics.lineSpacing()));
        };
        seen.push_back({box->text(), box->width(),
                        QFontMetrics(bold).horizontalAdvance(box->windowTitle() + QStringLiteral(" — Ostinel")),
                        lines(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))),
                        lines(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))});
        box->done(0);
    });
    poll.start();
    const struct {
        const char* title;
        const char* text;
        int textLines;  // at most
    } asked[] = {
        {"Clear 1 pass?", "The recorded passes, note edits and directives of this transcription will be removed.", 2},
        {"Clear 12 passes?", "The recorded passes, note edits and directives of this transcription will be removed.", 2},
        {"Delete “Groove”?", "", 0},
        {"Delete “Groove”?",
         "Its 2 saved patterns are deleted too. Its unsaved transcription is discarded too. Stem files stay in the "
         "Stems folder.",
         3},
        {"Delete “Verse”?", "The pattern and its tags are deleted.", 1},
    };
    for (const auto& question : asked) {
        ConfirmRequest request;
        request.title = QString::fromUtf8(question.title);
        request.text = QString::fromUtf8(question.text);
        request.confirmLabel = QStringLiteral("Delete");
        request.destructive = true;
        const std::size_t before = seen.size();
        dialogs.confirm(nullptr, request, [](bool) {});
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == before + 1; }, 5000)) << question.title;
    }
    dialogs.warn(nullptr, QStringLiteral("Couldn't rename “Groove”"),
                 QStringLiteral("Another song in the library is already called “Verse”. Choose a title no other song has."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == std::size(asked) + 1; }, 5000));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        SCOPED_TRACE(s.title.toStdString());
        // The title bar holds the text, the window's icon and three buttons of about 20 px each.
        EXPECT_GE(s.width, s.titleBar + 96) << "the title bar cuts its title";
        EXPECT_EQ(s.questionLines, 1) << "the question wraps";
        if (i < std::size(asked)) {
            EXPECT_LE(s.textLines, asked[i].textLines) << "the text stands in a narrow column";
        }
        EXPECT_LE(s.width, 800) << "no wider than a small screen";
    }
    QGuiApplication::setApplicationDisplayName(displayName);
}

// A reader says a question's title before the question: it says what is asked about, not
// "Confirm" for every question.
TEST(DialogServiceTest, AQuestionsTitleSaysWhatItAsksAbout) {
    const struct {
        const char* subject;
        const char* confirmLabel;
        const char* title;
    } rows[] = {{"Delete song", "Delete", "Delete song"},
                {"", "Quit Anyway", "Quit"},
                {"", "Discard", "Discard"},
                {"", "", "Confirm"}};
    for (const auto& row : rows) {
        ConfirmRequest request;
        request.title = QStringLiteral("Sure?");
        request.subject = QString::fromUtf8(row.subject);
        request.confirmLabel = QString::fromUtf8(row.confirmLabel);
        EXPECT_EQ(DialogService::questionWindowTitle(request), QString::fromUtf8(row.title)) << row.confirmLabel;
    }
}

TEST(DialogServiceTest, AnswersComeLaterNeverInsideTheCall) {
    DialogService& dialogs = DialogService::instance();
    QStringList asked;
    dialogs.setResponderForTesting([&](const QString& title) -> QVariant {
        asked << title;
        if (title == QStringLiteral("Delete?")) return true;
        if (title == QStringLiteral("Open")) return QStringLiteral("/tmp/song.wav");
        return QVariant();
    });
    std::optional<bool> confirmed;
    std::optional<std::optional<QString>> path;
    std::optional<std::optional<QString>> text;
    dialogs.confirm(nullptr, {QStringLiteral("Delete?"), QStringLiteral("Sure?"), QStringLiteral("Delete")},
                    [&](bool ok) { confirmed = ok; });
    dialogs.chooseOpenFile(nullptr, QStringLiteral("Open"), {}, [&](std::optional<QString> p) { path = p; });
    dialogs.askText(nullptr, QStringLiteral("Name"), QStringLiteral("Name:"), QStringLiteral("x"),
                    [&](std::optional<QString> t) { text = t; });
    EXPECT_TRUE(asked.isEmpty());  // queued
    EXPECT_FALSE(confirmed.has_value());
    EXPECT_TRUE(QTest::qWaitFor([&] { return text.has_value(); }));
    EXPECT_EQ(asked, (QStringList{QStringLiteral("Delete?"), QStringLiteral("Open"), QStringLiteral("Name")}));
    EXPECT_EQ(confirmed, true);
    EXPECT_EQ(*path, QStringLiteral("/tmp/song.wav"));
    EXPECT_FALSE(text->has_value());  // cancelled

    // A dialog for a widget that went away is not asked at all.
    auto* owner = new QWidget;
    bool called = false;
    dialogs.confirm(owner, {QStringLiteral("Gone")}, [&](bool) { called = true; });
    delete owner;
    // The dialog would have been posted: a call queued now runs after it.
    bool reached = false;
    QMetaObject::invokeMethod(qApp, [&reached] { reached = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reached; }, 10000));
    EXPECT_FALSE(called);
    dialogs.setResponderForTesting({});
}

TEST(FocusTest, TextInputsCountOthersDoNot) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* edit = new QLineEdit(&window);
    auto* spin = new QSpinBox(&window);
    auto* button = new QPushButton(QStringLiteral("b"), &window);
    button->setFocusPolicy(Qt::StrongFocus);
    auto* combo = new QComboBox(&window);
    layout->addWidget(edit);
    layout->addWidget(spin);
    layout->addWidget(button);
    layout->addWidget(combo);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    edit->setFocus();
    EXPECT_TRUE(QTest::qWaitFor([&] { return isTextInputFocused(); }));
    button->setFocus();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !isTextInputFocused(); }));
    EXPECT_TRUE(takesTextInput(spin));
    EXPECT_FALSE(takesTextInput(combo));
    combo->setEditable(true);
    EXPECT_TRUE(takesTextInput(combo));
}

TEST(GeometryDumpTest, ListsNamedVisibleWidgetsWithTheirText) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Dump Test"));
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("Hello"), &window);
    setIdentifier(label, QStringLiteral("greeting"), QStringLiteral("A greeting"));
    auto* hidden = new QPushButton(QStringLiteral("Hidden"), &window);
    setIdentifier(hidden, QStringLiteral("hidden-button"));
    layout->addWidget(label);
    layout->addWidget(hidden);
    hidden->hide();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const QJsonObject dump = GeometryDump::snapshot();
    bool foundWindow = false;
    for (const auto& w : dump.value(QStringLiteral("windows")).toArray())
        foundWindow |= w.toObject().value(QStringLiteral("title")).toString() == QStringLiteral("Dump Test");
    EXPECT_TRUE(foundWindow);
    QJsonObject greeting;
    QJsonObject hiddenEntry;
    for (const auto& w : dump.value(QStringLiteral("widgets")).toArray()) {
        const QJsonObject o = w.toObject();
        if (o.value(QStringLiteral("name")) == QStringLiteral("greeting")) greeting = o;
        if (o.value(QStringLiteral("name")) == QStringLiteral("hidden-button")) hiddenEntry = o;
    }
    ASSERT_FALSE(greeting.isEmpty());
    EXPECT_EQ(greeting.value(QStringLiteral("text")).toString(), QStringLiteral("Hello"));
    EXPECT_TRUE(greeting.value(QStringLiteral("visible")).toBool());
    EXPECT_EQ(greeting.value(QStringLiteral("w")).toInt(), label->width());
    EXPECT_EQ(greeting.value(QStringLiteral("x")).toInt(), label->mapToGlobal(QPoint(0, 0)).x());
    ASSERT_FALSE(hiddenEntry.isEmpty());
    EXPECT_FALSE(hiddenEntry.value(QStringLiteral("visible")).toBool());
    EXPECT_TRUE(label->accessibleName().isEmpty());  // the identifier is never read aloud
    EXPECT_EQ(label->toolTip(), QStringLiteral("A greeting"));
}

}  // namespace
}  // namespace ostinel::ui
