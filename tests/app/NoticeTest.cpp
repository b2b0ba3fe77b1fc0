// What the window tells about a silent start and about a library file that could not be read.

#include "AppTestSupport.h"

#include "app/OutputStatus.h"
#include "platform/audio/NullOutputDevice.h"

#include <QDir>
#include <QLabel>
#include <QTest>

namespace ostinel::ui {
namespace {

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

class FileNoticeTest : public ShellTest {};

TEST_F(FileNoticeTest, AnUnreadableLibraryIsMovedAsideAndShownOnce) {
#if !OSTINEL_HAVE_CONTENT_VIEW
    GTEST_SKIP() << "built without the window's content";
#endif
    const QString folder = root() + QStringLiteral("/data/Ostinel");
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile library(folder + QStringLiteral("/library.json"));
    ASSERT_TRUE(library.open(QIODevice::WriteOnly));
    library.write("{ this is not a library");
    library.close();

    OstinelApp app(std::make_unique<OfflineOutputDevice>());
    app.show();
    // A change makes the library save; the unreadable file is moved aside first.
    app.library().removeSong(QUuid::createUuid());
    ASSERT_FALSE(app.library().fileNotices().isEmpty());
    QTest::qWait(50);
    const qsizetype notices = app.library().fileNotices().size();
    EXPECT_EQ(asked_.size(), notices) << asked_.join(QStringLiteral(", ")).toStdString();
    // Shown once: more events bring no second notice.
    QTest::qWait(50);
    EXPECT_EQ(asked_.size(), notices);
}

}  // namespace
}  // namespace ostinel::ui
