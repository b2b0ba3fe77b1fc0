// What the accessibility filter keeps from a reader, on real widgets offscreen: a pane being
// rebuilt quietly keeps its controls' showing to itself, but a question asked from inside it is
// a window of its own and is told whole.

#include "ui/common/Announce.h"

#include <QAccessible>
#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <gtest/gtest.h>

namespace ostinel::ui {
namespace {

bool shownToReader(QWidget* widget) {
    QAccessibleEvent shown(widget, QAccessible::ObjectShow);
    return !keptFromReader(&shown);
}

TEST(AnnounceFilter, AQuestionAskedFromAQuietPaneIsToldWhole) {
    QWidget window;
    window.resize(400, 300);
    auto* pane = new QWidget(&window);
    auto* rebuilt = new QLabel(QStringLiteral("Rebuilt control"), pane);
    // Asked by a control inside the pane (the drum tool, the mixer) while the pane is rebuilt.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Confirm"), QStringLiteral("Discard unsaved transcription?"),
                    QMessageBox::Cancel, pane);
    box.setInformativeText(QStringLiteral("If you quit, it will be discarded."));
    window.show();
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));

    const QuietRebuild quiet(pane);
    EXPECT_FALSE(shownToReader(rebuilt)) << "a control of the quiet rebuild was told";
    EXPECT_TRUE(shownToReader(&box));
    const auto labels = box.findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    for (QLabel* label : labels) EXPECT_TRUE(shownToReader(label)) << label->text().toStdString();
    for (QAbstractButton* button : box.findChildren<QAbstractButton*>()) {
        EXPECT_TRUE(shownToReader(button)) << button->text().toStdString();
    }
}

}  // namespace
}  // namespace ostinel::ui
