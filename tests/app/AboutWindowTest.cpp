// The About window: one instance, the real acknowledgement rows with their licence texts from
// the resources, and a licence shown and hidden.

#include "AppTestSupport.h"

#include "app/AboutWindow.h"
#include "ui/common/KeyboardAccess.h"
#include "platform/AppInfo.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/ModelLookup.h"
#include "separation/stems/ModelStore.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTest>

namespace ostinel::ui {
namespace {

using ostinel::testing::ShellTest;

int aboutWindowCount() {
    int count = 0;
    // Counts only visible AboutWindow top-levels; the bool adds 0 or 1 for each widget.
    for (QWidget* w : QApplication::topLevelWidgets()) count += qobject_cast<AboutWindow*>(w) != nullptr && w->isVisible();
    return count;
}

class AboutTest : public ShellTest {
protected:
    void TearDown() override {
        // Deleting the current window, or nothing when there is none, makes each test start
        // without one.
        delete AboutWindow::current();
        ShellTest::TearDown();
    }
};

TEST_F(AboutTest, TheMenuItemOpensOneWindowAndBringsItForward) {
    OstinelApp app(std::make_unique<OfflineOutputDevice>());
    QAction* about = nullptr;
    for (QAction* menu : app.mainWindow().menuBar()->actions()) {
        // The Help menu and its item are found by their visible texts, ampersand mnemonics
        // included.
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
    // A second trigger brings the same window forward instead of opening another.
    EXPECT_EQ(AboutWindow::current(), first);
    EXPECT_EQ(aboutWindowCount(), 1);
    // Closed and chosen again: a new window, still only one.
    first->close();
    // Runs the pending deferred deletions, so the window closed just before is really gone and
    // current() can be checked for null.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(AboutWindow::current(), nullptr);
    about->trigger();
    EXPECT_EQ(aboutWindowCount(), 1);
}

// The window opens with no focus ring around its text (a ring that, around the pane of text,
// drew a large circle across it); the keys still scroll it.
TEST_F(AboutTest, OpensWithNoRingAcrossItsTextAndTheKeysScrollIt) {
    installKeyboardAccess();
    AboutWindow* window = AboutWindow::present();
    window->resize(620, 640);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QApplication::processEvents();
    auto* ring = window->findChild<QWidget*>(QStringLiteral("focusRing"));
    // The ring may not exist at all, or exist hidden; on failure the message names the widget that
    // holds focus.
    EXPECT_TRUE(!ring || !ring->isVisible()) << "a ring around " << QApplication::focusWidget()->objectName().toStdString();
    auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("about-scroll"));
    ASSERT_NE(scroll, nullptr);
    // At 620 by 640 the content must be taller than the viewport, or PageDown would have nothing
    // to scroll.
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
    // The key goes to whichever widget holds focus, as a real key press would.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
    EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
}

TEST_F(AboutTest, ListsWhatTheProgramLinksWithRealLicenceTexts) {
    AboutWindow* window = AboutWindow::present();
    const QList<AcknowledgementRow*> rows = window->rows();
    QStringList ids;
    for (const AcknowledgementRow* row : rows) ids << row->item().id;
    // The exact list, in display order: a row added, removed or moved fails the test.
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
        // The id is streamed on failure, so the failing entry is named.
        ASSERT_NE(it, rows.end()) << t.id;
        const QString licence = loadLicenseText((*it)->item().licenseFileBaseName);
        // The text is loaded by the row's licence base name, the same way the window loads it, and
        // matched without regard to case.
        EXPECT_TRUE(licence.contains(QLatin1String(t.mustContain), Qt::CaseInsensitive)) << t.id;
    }

    // Both parts come from string views, so they are decoded from UTF-8 with their explicit sizes.
    EXPECT_EQ(AboutWindow::versionText(), QStringLiteral("Version %1 (%2)")
                                              .arg(QString::fromUtf8(AppInfo::version.data(), AppInfo::version.size()),
                                                   QString::fromUtf8(AppInfo::buildNumber.data(),
                                                                     AppInfo::buildNumber.size())));
    auto* version = window->findChild<QLabel*>(QStringLiteral("about-version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), AboutWindow::versionText());
    auto* rights = window->findChild<QLabel*>(QStringLiteral("about-rights"));
    ASSERT_NE(rights, nullptr);
    // Only the licence-version phrase is checked, not the whole rights text.
    EXPECT_TRUE(rights->text().contains(QStringLiteral("version 2 or")));
}

TEST_F(AboutTest, TheSeparationParagraphSaysWhatThisBuildDoesAboutModelsAndIsShownWhole) {
    AboutWindow* window = AboutWindow::present();
    QApplication::processEvents();
    auto* text = window->findChild<QLabel*>(QStringLiteral("about-separation-text"));
    ASSERT_NE(text, nullptr);
    // The label inserts zero-width spaces and word joiners to steer line breaks; they are removed
    // before the texts are compared.
    const QString paragraph = QString(text->text()).remove(QChar(0x200B)).remove(QChar(0x2060));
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
        // heightForWidth gives the height the wrapped text needs at the label's width; a shorter
        // label would cut off its last lines.
        EXPECT_GE(text->height(), text->heightForWidth(text->width())) << size.width() << "x" << size.height();
    }
}

// This build is configured without a download source: no entry says anything is downloaded.
TEST_F(AboutTest, TheWeightsEntrySaysWhatThisBuildDoes) {
    AboutWindow* window = AboutWindow::present();
    auto* weights = window->findChild<QLabel*>(QStringLiteral("acknowledgement-htdemucs-weights-summary"));
    auto* qt = window->findChild<QLabel*>(QStringLiteral("acknowledgement-qt-summary"));
    ASSERT_TRUE(weights && qt);
    EXPECT_FALSE(weights->text().contains(QStringLiteral("downloaded"))) << weights->text().toStdString();
    EXPECT_FALSE(weights->text().contains(QStringLiteral("on demand"))) << weights->text().toStdString();
    EXPECT_TRUE(weights->text().contains(QStringLiteral("This build downloads none"))) << weights->text().toStdString();
    // The Qt entry must not mention downloading in this build either.
    EXPECT_FALSE(qt->text().contains(QStringLiteral("download"))) << qt->text().toStdString();
}

TEST(Acknowledgements, EachEntrySaysWhatItsBuildDoes) {
    // Each model gets two files, weights and config, each with a 64-character digest and a size,
    // which is all forBuild needs to treat the model as downloadable.
    const auto pinned = [](const char* model) {
        return std::vector<VeskitRemoteFile>{{std::string(model) + ".safetensors", std::string(64, 'a'), 100},
                                             {std::string(model) + "_config.json", std::string(64, 'b'), 10}};
    };
    ModelDownloadSource none;
    ModelDownloadSource both;
    both.baseURL = QUrl(QStringLiteral("https://models.example/build-assets/veskit"));
    both.catalog = {{"htdemucs", pinned("htdemucs")}, {"htdemucs_6s", pinned("htdemucs_6s")}};
    // A copy of `both` with the 6-stem model removed, so only the base model can be downloaded.
    ModelDownloadSource baseOnly = both;
    baseOnly.catalog.erase("htdemucs_6s");
    // For each case: the download source, whether update checks run, the weights summary expected
    // word for word, and whether the Qt summary should mention downloads.
    const struct {
        const char* name;
        const ModelDownloadSource& source;
        bool updates;
        const char* weights;
        bool qtDownloads;
    } cases[] = {
        {"nothing downloaded", none, false,
         "The pretrained model weights of the Demucs authors. This build downloads none: stem separation uses the "
         "copies you place in the model folder named above.",
         false},
        {"only the update check downloads", none, true,
         "The pretrained model weights of the Demucs authors. This build downloads none: stem separation uses the "
         "copies you place in the model folder named above.",
         true},
        {"both models downloaded", both, false,
         "The pretrained model weights of the Demucs authors, downloaded from models.example when a split first needs "
         "them and checked against their SHA-256 digests before use.",
         true},
        {"one model downloaded", baseOnly, false,
         "The pretrained model weights of the Demucs authors. This build downloads those of the base model from "
         "models.example and checks them against their SHA-256 digests before use; for the 6-stem model it uses the "
         "copies you place in the model folder named above.",
         true},
    };
    for (const auto& c : cases) {
        const std::vector<Acknowledgement> list = Acknowledgement::forBuild(c.source, c.updates);
        const auto entry = [&](const char* id) {
            // Dereferences the find_if result directly, so each case assumes the entry is in the
            // list.
            return *std::find_if(list.begin(), list.end(), [&](const Acknowledgement& a) { return a.id == QLatin1String(id); });
        };
        EXPECT_EQ(entry("htdemucs-weights").summary, QString::fromUtf8(c.weights)) << c.name;
        // The Qt summary mentions downloads exactly when something downloads, whether models or
        // just the update check.
        EXPECT_EQ(entry("qt").summary.contains(QStringLiteral("downloads")), c.qtDownloads) << c.name;
    }
    // A build that downloads nothing lists as many entries as the full list.
    EXPECT_EQ(Acknowledgement::all().size(), Acknowledgement::forBuild(none, false).size());
}

// The licence box wraps its lines in its width: nothing is cut off behind a sideways scroll.
TEST_F(AboutTest, ALicenceWrapsInTheBoxWidth) {
    AboutWindow* window = AboutWindow::present();
    // The smallest size allowed is where wrapping is hardest.
    window->resize(AboutWindow::smallestWidth, AboutWindow::smallestHeight);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    AcknowledgementRow* qt = window->findChild<AcknowledgementRow*>(QStringLiteral("acknowledgement-qt"));
    ASSERT_NE(qt, nullptr);
    // The Qt licence is opened with a real click on its toggle.
    QTest::mouseClick(qt->toggleButton(), Qt::LeftButton);
    QPlainTextEdit* box = qt->licenseBox();
    ASSERT_TRUE(box->isVisible());
    QApplication::processEvents();
    EXPECT_FALSE(box->horizontalScrollBar()->isVisible());
    // A maximum of 0 means nothing lies beyond the visible width, even with the bar hidden.
    EXPECT_EQ(box->horizontalScrollBar()->maximum(), 0);
    // Every line of every paragraph lies inside the box's visible width.
    const int width = box->viewport()->width();
    int widest = 0;
    for (QTextBlock block = box->document()->begin(); block.isValid(); block = block.next()) {
        if (QTextLayout* layout = block.layout()) {
            // Each laid-out line is measured at its natural width, rounded up, and the widest line
            // must fit the viewport.
            for (int i = 0; i < layout->lineCount(); ++i) widest = std::max(widest, int(std::ceil(layout->lineAt(i).naturalTextWidth())));
        }
    }
    EXPECT_LE(widest, width);
    // A paragraph is one line of the text, wrapped at the box's width: no word or two is left on
    // a line of its own where the source broke the paragraph at 70 columns.
    const QTextBlock sentence = box->document()->find(QStringLiteral("you can redistribute it and/or modify it under the terms")).block();
    ASSERT_TRUE(sentence.isValid());
    ASSERT_TRUE(sentence.layout());
    // Every line but the paragraph's last is wider than half the box. At a width of 500, each line
    // before the last must exceed 250, which fails if a source break left a word or two on a short
    // line.
    for (int i = 0; i + 1 < sentence.layout()->lineCount(); ++i) {
        EXPECT_GT(sentence.layout()->lineAt(i).naturalTextWidth(), width / 2) << "line " << i << " of the paragraph";
    }
}

// The lines of a licence's paragraphs, broken at about 70 columns, become one line for the box to
// wrap; titles, fields, list entries, short lines and paragraph ends keep their breaks.
TEST(LicenceReflow, JoinsTheLinesOfAParagraphAndKeepsTheRest) {
    // A line of the GPL exactly as the licence file breaks it.
    const QString full = QStringLiteral("This program is free software; you can redistribute it and/or modify");
    const struct {
        const char* name;
        // An empty `out` means the input must come back unchanged.
        QString in, out;
    } cases[] = {
        {"a paragraph", full + "\nit under the terms of the GNU General Public License as published by\nthe Free Software Foundation.\n",
         full + " it under the terms of the GNU General Public License as published by the Free Software Foundation.\n"},
        {"a first line indented", "  0. This License applies to any program or other work which contains\na notice placed",
         "  0. This License applies to any program or other work which contains a notice placed"},
        {"CRLF", full + "\r\nit under", full + " it under"},
        {"titles", "\t\t    GNU GENERAL PUBLIC LICENSE\n\t\t       Version 2, June 1991", ""},
        {"a blank line", full + "\n\nNext", ""},
        {"a field", "Copyright: 2016-2022 The Qt Company Ltd. and a great many other contributors\nLicense: LGPL-3", ""},
        {"a list item", full + "\n  a) You must cause the modified files", ""},
        {"a rule", full + "\n===== GPL-2 =====", ""},
        {"a file list", "                src/3rdparty/gradle/gradle/wrapper/gradle-wrapper.jar\n                src/3rdparty/iaccessible2", ""},
        {"holders of a field", "Copyright: 2016 Klar\u00e4lvdalens Datakonsult AB, a KDAB Group company\n           2016 Samuel Gaist", ""},
        {"comments", "# * htmlinfo example which contains non-free websites snapshots, and more\n# * src/3rdparty/gradle", ""},
        {"a deeper indented block", "Also add information on how to contact you by electronic and paper mail.\n        <program>  Copyright", ""},
    };
    for (const auto& c : cases) {
        // Each case name is printed on failure.
        EXPECT_EQ(reflowLicenseText(c.in), c.out.isEmpty() ? c.in : c.out) << c.name;
    }
}

// The model folder in the paragraph breaks only after one of its separators, never after the
// first, at every width the label may take.
TEST_F(AboutTest, TheModelFolderBreaksOnlyAtItsSeparators) {
    AboutWindow* window = AboutWindow::present();
    auto* label = window->findChild<QLabel*>(QStringLiteral("about-separation-text"));
    ASSERT_NE(label, nullptr);
    const QString text = label->text();
    // The folder as it is written in the paragraph; the test needs it to start with '/'.
    const QString folder = folderForPeople(modelVersionDirectory());
    ASSERT_TRUE(folder.startsWith(QLatin1Char('/'))) << folder.toStdString();
    // The path as shown, from its first to its last character.
    const auto isInvisible = [](QChar c) { return c == QChar(0x200B) || c == QChar(0x2060); };
    QString plain;
    for (QChar c : text) {
        if (!isInvisible(c)) plain += c;
    }
    ASSERT_TRUE(plain.contains(folder + QStringLiteral("/ followed by the model's name")));
    // pathStart and pathEnd are positions in the label's text, with the invisible characters
    // included; `seen` counts only visible ones. If the folder starts at visible index 10 and two
    // invisible characters come before it, pathStart is 12.
    qsizetype pathStart = -1, pathEnd = -1, seen = 0;
    const qsizetype plainStart = plain.indexOf(folder);
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isInvisible(text[i])) continue;
        if (seen == plainStart) pathStart = i;
        // Sits one past the folder's last character, which is the '/' before "followed by".
        if (seen == plainStart + folder.size()) pathEnd = i;  // the trailing separator
        ++seen;
    }
    ASSERT_GE(pathStart, 0);
    ASSERT_GT(pathEnd, pathStart);
    int breaksInPath = 0;
    // Every pixel width from 120 to 560 is laid out with the label's font and word wrap, as the
    // label itself would wrap.
    for (int width = 120; width <= 560; ++width) {
        QTextLayout layout(text, label->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        // Every line gets the same width, so the layout wraps like the label does at that width.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) line.setLineWidth(width);
        layout.endLayout();
        for (int i = 0; i + 1 < layout.lineCount(); ++i) {
            const int next = layout.lineAt(i + 1).textStart();
            // Only breaks where the next line starts inside the path, after its first character
            // and up to its trailing separator, are checked.
            if (next <= pathStart || next > pathEnd) continue;
            ++breaksInPath;
            // The last visible character before the break is a separator, and not the first one.
            qsizetype before = next - 1;
            while (before > 0 && isInvisible(text[before])) --before;
            EXPECT_EQ(text[before], QLatin1Char('/')) << "width " << width << ": breaks before "
                                                     << text.mid(next, 12).toStdString();
            EXPECT_NE(before, pathStart) << "width " << width << ": breaks after the leading /";
        }
    }
    // At least one width must break inside the path; otherwise the checks above would pass without
    // testing anything.
    EXPECT_GT(breaksInPath, 0) << "some widths break the path";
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
    // The licence is not read until the row is first expanded.
    EXPECT_FALSE(fftw->licenseText().has_value());

    QTest::mouseClick(fftw->toggleButton(), Qt::LeftButton);
    EXPECT_TRUE(fftw->isExpanded());
    EXPECT_TRUE(fftw->licenseBox()->isVisible());
    EXPECT_EQ(fftw->toggleButton()->text(), QStringLiteral("Hide License"));
    EXPECT_TRUE(fftw->licenseBox()->toPlainText().contains(QStringLiteral("Matteo Frigo")));
    // The box has a capped height and scrolls rather than stretching the window.
    EXPECT_LE(fftw->licenseBox()->height(), 200);
    EXPECT_TRUE(fftw->licenseBox()->isReadOnly());
    // Expanding one row leaves the others closed.
    EXPECT_FALSE(qt->isExpanded());  // the others stay collapsed

    QTest::mouseClick(fftw->toggleButton(), Qt::LeftButton);
    EXPECT_FALSE(fftw->licenseBox()->isVisible());
    EXPECT_EQ(fftw->toggleButton()->text(), QStringLiteral("Show License"));
    QTest::mouseClick(fftw->toggleButton(), Qt::LeftButton);
    EXPECT_TRUE(fftw->licenseBox()->isVisible());
    // Shown, hidden and shown again, the licence has still been read only once; the second showing
    // reuses the first text.
    EXPECT_EQ(fftw->licenseLoadCount(), 1);
}

TEST_F(AboutTest, EscapeClosesTheWindow) {
    // The QPointer turns null if the window is deleted, so the wait below is safe whether Escape
    // hides the window or destroys it.
    QPointer<AboutWindow> window = AboutWindow::present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Escape);
    // Waits up to 2000 ms for the window to be either hidden or gone.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window || !window->isVisible(); }, 2000));
}

TEST(LicenceText, MissingOrUnreadableFilesGiveTheirMessages) {
    // A base name with no bundled resource gives its own message rather than an empty text.
    EXPECT_EQ(loadLicenseText(QStringLiteral("No-Such-Licence")), QStringLiteral("License text not found in bundle."));
    QTemporaryDir dir;
    const QString bad = dir.path() + QStringLiteral("/bad.txt");
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Bytes that are not valid UTF-8 must give the read-failure message instead of damaged text.
    file.write("MIT \xff\xfe broken");
    file.close();
    EXPECT_EQ(licenseTextAt(bad), QStringLiteral("License text could not be read."));
    const QString good = dir.path() + QStringLiteral("/good.txt");
    QFile goodFile(good);
    ASSERT_TRUE(goodFile.open(QIODevice::WriteOnly));
    goodFile.write("Licence \xc3\xa9t\xc3\xa9\n");
    goodFile.close();
    // Valid UTF-8 comes back decoded, trailing newline included.
    EXPECT_EQ(licenseTextAt(good), QStringLiteral("Licence été\n"));
}

}  // namespace
}  // namespace ostinel::ui
