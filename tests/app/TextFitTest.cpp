// Every text of the main window fits its widget: the real window, on real services, in its main
// states (empty library, a song that cannot be opened, a loaded song with a loop, the mixer open
// in alignment mode, the transcription tool open), at the smallest size and at a large one, light
// and dark. A text cut off at the side or the bottom, a wrapped label shorter than its lines, a
// button squeezed below its minimum, a text widget reaching outside its parent, or a text
// shortened with "…" that had room to show whole, is a fault even when every other test passes.

#include "AppTestSupport.h"

#include "ui/common/SymbolButton.h"
#include "ui/common/TextFit.h"
#include "ui/common/Theme.h"
#include "ui/player/PlayerView.h"
#include "ui/window/ContentView.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

#include <tuple>

namespace ostinel::ui {
namespace {

using ostinel::testing::ShellTest;

enum class WindowState { EmptyLibrary, LoadFailure, SongWithLoop, MixerAndAlignment, TranscriptionTool };

const char* stateName(WindowState state) {
    switch (state) {
    case WindowState::EmptyLibrary: return "EmptyLibrary";
    case WindowState::LoadFailure: return "LoadFailure";
    case WindowState::SongWithLoop: return "SongWithLoop";
    case WindowState::MixerAndAlignment: return "MixerAndAlignment";
    case WindowState::TranscriptionTool: return "TranscriptionTool";
    }
    return "?";
}

/// "QLabel emptyStateTitle in emptyStateCard in emptyState ...": where a widget sits.
QString describe(const QWidget* widget) {
    QStringList parts;
    for (const QWidget* w = widget; w && !w->isWindow(); w = w->parentWidget()) {
        if (!w->objectName().isEmpty()) parts << w->objectName();
        if (parts.size() == 3) break;
    }
    return QString::fromUtf8(widget->metaObject()->className()) + QLatin1Char(' ') + parts.join(QStringLiteral(" in "));
}

QString plainText(const QLabel* label) {
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich) return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

/// Width the label's text needs on one line (each of its lines for a text with line breaks).
qreal oneLineWidth(const QLabel* label, const QString& text) {
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    if (rich) {
        QTextDocument document;
        document.setDefaultFont(label->font());
        document.setDocumentMargin(0);
        document.setHtml(text);
        return document.idealWidth();
    }
    const QFontMetricsF metrics(label->font());
    qreal width = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) width = qMax(width, metrics.horizontalAdvance(line));
    return width;
}

/// Room for a label's text inside its frame, margin and indent.
QRectF textRoom(const QLabel* label) {
    const int indent = label->indent() > 0 ? label->indent() : 0;
    return QRectF(label->contentsRect()).adjusted(label->margin() + indent, label->margin(), -label->margin(),
                                                  -label->margin());
}

constexpr qreal tolerance = 0.5;

void checkLabel(const QLabel* label, QStringList& faults) {
    const QString shown = label->text();
    if (shown.isEmpty() || plainText(label).trimmed().isEmpty()) return;
    const QRectF room = textRoom(label);
    if (label->property(elidesTextProperty).toBool()) {
        const QString full = label->property(fullTextProperty).toString();
        if (!full.isEmpty() && full != shown && oneLineWidth(label, full) <= room.width() + tolerance) {
            faults << QStringLiteral("%1 shows \"%2\" although \"%3\" fits in %4 px")
                          .arg(describe(label), shown, full)
                          .arg(room.width());
        }
    }
    if (label->wordWrap()) {
        const int needed = label->heightForWidth(label->width());
        if (needed > label->height()) {
            faults << QStringLiteral("%1 \"%2\": its wrapped lines need %3 px of height, it has %4")
                          .arg(describe(label), plainText(label))
                          .arg(needed)
                          .arg(label->height());
        }
        return;
    }
    const qreal needed = oneLineWidth(label, shown);
    if (needed > room.width() + tolerance) {
        faults << QStringLiteral("%1 \"%2\": needs %3 px of width, has %4")
                      .arg(describe(label), plainText(label))
                      .arg(needed)
                      .arg(room.width());
    }
    const int lines = int(plainText(label).count(QLatin1Char('\n'))) + 1;
    const qreal height = lines * QFontMetricsF(label->font()).height();
    if (height > room.height() + 1.0) {
        faults << QStringLiteral("%1 \"%2\": needs %3 px of height, has %4")
                      .arg(describe(label), plainText(label))
                      .arg(height)
                      .arg(room.height());
    }
}

void checkButton(const QAbstractButton* button, QStringList& faults) {
    QString text = button->text();
    if (text.isEmpty()) return;
    // A button squeezed below its minimum draws its text or its shape cut off.
    const QSize smallest = button->minimumSizeHint();
    const bool elides = button->property(elidesTextProperty).toBool();
    if (button->height() < smallest.height() || (!elides && button->width() < smallest.width())) {
        faults << QStringLiteral("%1 \"%2\": squeezed to %3x%4, below its minimum %5x%6")
                      .arg(describe(button), text)
                      .arg(button->width())
                      .arg(button->height())
                      .arg(smallest.width())
                      .arg(smallest.height());
    }
    const qreal lineHeight = QFontMetricsF(button->font()).height();
    if (lineHeight > button->contentsRect().height() + 1.0) {
        faults << QStringLiteral("%1 \"%2\": its text needs %3 px of height, has %4")
                      .arg(describe(button), text)
                      .arg(lineHeight)
                      .arg(button->contentsRect().height());
    }
    if (const auto* symbolButton = qobject_cast<const SymbolButton*>(button)) {
        if (symbolButton->shownText() == text) return;
        if (!button->property(elidesTextProperty).toBool()) {
            faults << QStringLiteral("%1 shows \"%2\" for \"%3\" (%4 px for a text of %5 px)")
                          .arg(describe(button), symbolButton->shownText(), text)
                          .arg(symbolButton->textRoom())
                          .arg(symbolButton->textWidth());
        } else if (button->width() >= button->sizeHint().width()) {
            // Shortened on purpose only when the layout gave it less than it asked for.
            faults << QStringLiteral("%1 shortens \"%2\" at %3 px, the width it asked for")
                          .arg(describe(button), text)
                          .arg(button->width());
        }
        return;
    }
    text.remove(QLatin1Char('&'));
    const bool styled = qobject_cast<const QPushButton*>(button) || qobject_cast<const QToolButton*>(button) ||
                        qobject_cast<const QCheckBox*>(button) || qobject_cast<const QRadioButton*>(button);
    if (styled && button->width() < button->sizeHint().width()) {
        faults << QStringLiteral("%1 \"%2\": %3 px wide, its text needs %4")
                      .arg(describe(button), text)
                      .arg(button->width())
                      .arg(button->sizeHint().width());
    } else if (QFontMetricsF(button->font()).horizontalAdvance(text) > button->contentsRect().width() + tolerance) {
        faults << QStringLiteral("%1 \"%2\": its text is wider than the button (%3 px)")
                      .arg(describe(button), text)
                      .arg(button->contentsRect().width());
    }
}

/// A text widget reaching outside one of its parents is cut off there. A scroll area's content
/// may lie outside the viewport: it is scrolled to, not cut.
void checkInsideParents(const QWidget* widget, QStringList& faults) {
    QRect rect = widget->rect();
    const QWidget* child = widget;
    for (const QWidget* parent = widget->parentWidget(); parent; child = parent, parent = parent->parentWidget()) {
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
            area && area->viewport() == parent) {
            return;
        }
        rect = QRect(child->mapTo(parent, rect.topLeft()), rect.size());
        if (!parent->rect().contains(rect)) {
            faults << QStringLiteral("%1 (%2,%3 %4x%5) reaches outside %6 (%7x%8)")
                          .arg(describe(widget))
                          .arg(rect.x())
                          .arg(rect.y())
                          .arg(rect.width())
                          .arg(rect.height())
                          .arg(describe(parent))
                          .arg(parent->width())
                          .arg(parent->height());
            return;
        }
        if (parent->isWindow()) return;
    }
}

QStringList textFaults(QWidget* window) {
    QStringList faults;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->window() != window) continue;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            checkLabel(label, faults);
            if (!label->text().isEmpty()) checkInsideParents(label, faults);
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            checkButton(button, faults);
            if (!button->text().isEmpty()) checkInsideParents(button, faults);
        }
    }
    return faults;
}

using FitCase = std::tuple<WindowState, QSize, Appearance>;

class TextFitTest : public ShellTest, public ::testing::WithParamInterface<FitCase> {
protected:
    void TearDown() override {
        app.reset();
        Theme::instance()->setAppearanceOverride(std::nullopt);
        QApplication::setPalette(originalPalette);
        ShellTest::TearDown();
    }

    /// The appearance as the program applies it: the tokens and the application's palette.
    void useAppearance(Appearance appearance) {
        Theme::instance()->setAppearanceOverride(appearance);
        QApplication::setPalette(Theme::palette(appearance));
    }

    /// Waits until the mixer's slide has finished and the layouts have taken every change: no
    /// widget of the window moves or shows or hides over a round of queued work.
    static void settle(QWidget& window, PlayerView* player) {
        ASSERT_TRUE(QTest::qWaitFor([player] { return !player || !player->isMixerAnimating(); }, 20000))
            << "the mixer's slide did not finish";
        const auto layout = [&window] {
            QList<QRect> shown;
            for (const QWidget* w : window.findChildren<QWidget*>()) {
                shown.append(w->isVisible() ? QRect(w->mapTo(&window, QPoint(0, 0)), w->size()) : QRect());
            }
            return shown;
        };
        QList<QRect> before = layout();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
                QList<QRect> now = layout();
                const bool same = now == before;
                before = std::move(now);
                return same;
            },
            20000))
            << "the layout did not settle";
    }

    std::unique_ptr<OstinelApp> app;
    QPalette originalPalette = QApplication::palette();
};

TEST_P(TextFitTest, EveryTextFitsItsWidget) {
    const auto [state, size, appearance] = GetParam();
    useAppearance(appearance);
    app = std::make_unique<OstinelApp>(std::make_unique<OfflineOutputDevice>());
    MainWindow& window = app->mainWindow();
    auto* content = qobject_cast<ContentView*>(window.content());
    ASSERT_NE(content, nullptr);
    window.resize(size);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const auto import = [&](const char* name) {
        const std::filesystem::path song = ostinel::testing::writeSilentWav(root(), name, 12.0);
        content->importFile(QString::fromStdString(song.string()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return content->loadedSongId().has_value(); }, 10000)) << name;
        return song;
    };
    switch (state) {
    case WindowState::EmptyLibrary:
        break;
    case WindowState::LoadFailure: {
        // The file of the first song goes missing; selecting it again shows why it cannot play.
        const std::filesystem::path lost = import("Lost Take.wav");
        ASSERT_TRUE(content->loadedSongId().has_value());
        const QUuid lostId = *content->loadedSongId();
        import("Keeper.wav");
        ASSERT_TRUE(QFile::remove(QString::fromStdString(lost.string())));
        content->selectSong(lostId);
        ASSERT_TRUE(QTest::qWaitFor([&] { return content->isShowingLoadFailure(); }, 10000));
        break;
    }
    case WindowState::SongWithLoop:
        // A title too long for the toolbar at the smallest size: shortened there on purpose.
        import("Morning Groove (live at the Blue Note, second set, extended take).wav");
        app->engine().setLoopRegion(LoopRegion{2.0, 6.0});  // shows the Notate button
        break;
    case WindowState::MixerAndAlignment:
        import("Morning Groove.wav");
        content->setStemMixerVisible(true);
        content->setAlignmentMode(true);
        break;
    case WindowState::TranscriptionTool:
        import("Morning Groove.wav");
        content->requestNotate({2.0, 6.0});
        ASSERT_TRUE(QTest::qWaitFor([&] { return content->isTranscriptionToolShown(); }, 5000));
        break;
    }
    settle(window, content->playerView());

    const QStringList faults = textFaults(&window);
    EXPECT_TRUE(faults.isEmpty()) << "window " << window.width() << "x" << window.height() << ":\n  "
                                  << faults.join(QStringLiteral("\n  ")).toStdString();
}

std::string caseName(const ::testing::TestParamInfo<FitCase>& info) {
    const WindowState state = std::get<0>(info.param);
    const QSize size = std::get<1>(info.param);
    const bool dark = std::get<2>(info.param) == Appearance::Dark;
    return std::string(stateName(state)) + "_" + std::to_string(size.width()) + "x" + std::to_string(size.height()) +
           (dark ? "_Dark" : "_Light");
}

INSTANTIATE_TEST_SUITE_P(
    MainWindow, TextFitTest,
    ::testing::Combine(::testing::Values(WindowState::EmptyLibrary, WindowState::LoadFailure, WindowState::SongWithLoop,
                                         WindowState::MixerAndAlignment, WindowState::TranscriptionTool),
                       ::testing::Values(QSize(800, 600), QSize(1600, 1000)),
                       ::testing::Values(Appearance::Light, Appearance::Dark)),
    caseName);

}  // namespace
}  // namespace ostinel::ui
