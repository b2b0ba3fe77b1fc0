// The About window: one instance, the real acknowledgement rows with their licence texts from
// the resources, and a licence shown and hidden.

#include "AppTestSupport.h"

#include "app/AboutWindow.h"
#include "platform/AppInfo.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

namespace ostinel::ui {
namespace {

using ostinel::testing::ShellTest;

int aboutWindowCount() {
    int count = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) count += qobject_cast<AboutWindow*>(w) != nullptr && w->isVisible();
    return count;
}

class AboutTest : public ShellTest {
protected:
    void TearDown() override {
        delete AboutWindow::current();
        ShellTest::TearDown();
    }
};

TEST_F(AboutTest, TheMenuItemOpensOneWindowAndBringsItForward) {
    OstinelApp app(std::make_unique<OfflineOutputDevice>());
    QAction* about = nullptr;
    for (QAction* menu : app.mainWindow().menuBar()->actions()) {
        if (menu->text() != QStringLiteral("&Help")) continue;
        for (QAction* action : menu->menu()->actions()) {
            if (action->text() == QStringLiteral("&About Ostinel")) about = action;
        }
    }
    ASSERT_NE(about, nullptr);
    about->trigger();
    AboutWindow* first = AboutWindow::current();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), QStringLiteral("About Ostinel"));
    EXPECT_EQ(first->objectName(), QStringLiteral("about-ostinel"));
    EXPECT_GE(first->minimumWidth(), 560);
    EXPECT_GE(first->minimumHeight(), 600);
    about->trigger();
    EXPECT_EQ(AboutWindow::current(), first);
    EXPECT_EQ(aboutWindowCount(), 1);
    // Closed and chosen again: a new window, still only one.
    first->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(AboutWindow::current(), nullptr);
    about->trigger();
    EXPECT_EQ(aboutWindowCount(), 1);
}

TEST_F(AboutTest, ListsWhatTheProgramLinksWithRealLicenceTexts) {
    AboutWindow* window = AboutWindow::present();
    const QList<AcknowledgementRow*> rows = window->rows();
    QStringList ids;
    for (const AcknowledgementRow* row : rows) ids << row->item().id;
    EXPECT_EQ(ids, (QStringList{"demucs", "htdemucs-weights", "qt", "ffmpeg", "rubberband", "fftw", "portaudio",
                                "openblas", "onednn", "nlohmann-json"}));
    // No credit for components this program does not contain.
    for (const char* absent : {"mlx", "veskit", "sparkle", "numerics"}) EXPECT_FALSE(ids.contains(QLatin1String(absent)));

    // Every licence text is in the resources, and is the real text.
    const struct {
        const char* id;
        const char* mustContain;
    } texts[] = {{"demucs", "Permission is hereby granted"},
                 {"qt", "GNU LESSER GENERAL PUBLIC LICENSE"},
                 {"ffmpeg", "GNU GENERAL PUBLIC LICENSE"},
                 {"rubberband", "Chris Cannam"},
                 {"fftw", "Matteo Frigo"},
                 {"portaudio", "Ross Bencina"},
                 {"openblas", "OpenBLAS"},
                 {"onednn", "Apache License"},
                 {"nlohmann-json", "Niels Lohmann"}};
    for (const auto& t : texts) {
        const auto it = std::find_if(rows.begin(), rows.end(),
                                     [&](const AcknowledgementRow* r) { return r->item().id == QLatin1String(t.id); });
        ASSERT_NE(it, rows.end()) << t.id;
        const QString licence = loadLicenseText((*it)->item().licenseFileBaseName);
        EXPECT_TRUE(licence.contains(QLatin1String(t.mustContain), Qt::CaseInsensitive)) << t.id;
    }

    EXPECT_EQ(AboutWindow::versionText(), QStringLiteral("Version %1 (%2)")
                                              .arg(QString::fromUtf8(AppInfo::version.data(), AppInfo::version.size()),
                                                   QString::fromUtf8(AppInfo::buildNumber.data(),
                                                                     AppInfo::buildNumber.size())));
    auto* version = window->findChild<QLabel*>(QStringLiteral("about-version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), AboutWindow::versionText());
    auto* rights = window->findChild<QLabel*>(QStringLiteral("about-rights"));
    ASSERT_NE(rights, nullptr);
    EXPECT_TRUE(rights->text().contains(QStringLiteral("version 2 or")));
}

TEST_F(AboutTest, TheSeparationParagraphSaysWhatThisBuildDoesAboutModelsAndIsShownWhole) {
    AboutWindow* window = AboutWindow::present();
    QApplication::processEvents();
    auto* text = window->findChild<QLabel*>(QStringLiteral("about-separation-text"));
    ASSERT_NE(text, nullptr);
    const QString paragraph = QString(text->text()).remove(QChar(0x200B));
    // This build is configured without a download source: it says so, and where models go.
    EXPECT_TRUE(paragraph.contains("This build downloads no model files: it was built without a download source and "
                                   "digests.")) << paragraph.toStdString();
    EXPECT_FALSE(paragraph.contains("download on demand"));
    EXPECT_TRUE(paragraph.contains("Ostinel/Models/veskit/v1/ followed by the model's name"));
    EXPECT_TRUE(paragraph.contains("$VESKIT_MODEL_DIR"));
    EXPECT_TRUE(paragraph.contains("htdemucs_config.json and htdemucs.safetensors"));
    EXPECT_TRUE(paragraph.contains("htdemucs_6s_config.json and htdemucs_6s.safetensors"));
    // Every line of it fits in the label, at the window's sizes.
    for (const QSize size : {QSize(620, 720), QSize(560, 600), QSize(900, 700)}) {
        window->resize(size);
        QApplication::processEvents();
        EXPECT_GE(text->height(), text->heightForWidth(text->width())) << size.width() << "x" << size.height();
    }
}

TEST_F(AboutTest, ShowsAndHidesALicenceReadingItOnce) {
    AboutWindow* window = AboutWindow::present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    AcknowledgementRow* fftw = window->findChild<AcknowledgementRow*>(QStringLiteral("acknowledgement-fftw"));
    AcknowledgementRow* qt = window->findChild<AcknowledgementRow*>(QStringLiteral("acknowledgement-qt"));
    ASSERT_NE(fftw, nullptr);
    ASSERT_NE(qt, nullptr);
    EXPECT_FALSE(fftw->isExpanded());
    EXPECT_FALSE(fftw->licenseBox()->isVisible());
    EXPECT_EQ(fftw->toggleButton()->text(), QStringLiteral("Show License"));
    EXPECT_FALSE(fftw->licenseText().has_value());

    QTest::mouseClick(fftw->toggleButton(), Qt::LeftButton);
    EXPECT_TRUE(fftw->isExpanded());
    EXPECT_TRUE(fftw->licenseBox()->isVisible());
    EXPECT_EQ(fftw->toggleButton()->text(), QStringLiteral("Hide License"));
    EXPECT_TRUE(fftw->licenseBox()->toPlainText().contains(QStringLiteral("Matteo Frigo")));
    EXPECT_LE(fftw->licenseBox()->height(), 200);
    EXPECT_TRUE(fftw->licenseBox()->isReadOnly());
    // The text keeps its own line breaks: no second wrapping into one-word lines.
    EXPECT_EQ(fftw->licenseBox()->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_FALSE(qt->isExpanded());  // the others stay collapsed

    QTest::mouseClick(fftw->toggleButton(), Qt::LeftButton);
    EXPECT_FALSE(fftw->licenseBox()->isVisible());
    EXPECT_EQ(fftw->toggleButton()->text(), QStringLiteral("Show License"));
    QTest::mouseClick(fftw->toggleButton(), Qt::LeftButton);
    EXPECT_TRUE(fftw->licenseBox()->isVisible());
    EXPECT_EQ(fftw->licenseLoadCount(), 1);
}

TEST_F(AboutTest, EscapeClosesTheWindow) {
    QPointer<AboutWindow> window = AboutWindow::present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window || !window->isVisible(); }, 2000));
}

TEST(LicenceText, MissingOrUnreadableFilesGiveTheirMessages) {
    EXPECT_EQ(loadLicenseText(QStringLiteral("No-Such-Licence")), QStringLiteral("License text not found in bundle."));
    QTemporaryDir dir;
    const QString bad = dir.path() + QStringLiteral("/bad.txt");
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("MIT \xff\xfe broken");
    file.close();
    EXPECT_EQ(licenseTextAt(bad), QStringLiteral("License text could not be read."));
    const QString good = dir.path() + QStringLiteral("/good.txt");
    QFile goodFile(good);
    ASSERT_TRUE(goodFile.open(QIODevice::WriteOnly));
    goodFile.write("Licence \xc3\xa9t\xc3\xa9\n");
    goodFile.close();
    EXPECT_EQ(licenseTextAt(good), QStringLiteral("Licence été\n"));
}

}  // namespace
}  // namespace ostinel::ui
