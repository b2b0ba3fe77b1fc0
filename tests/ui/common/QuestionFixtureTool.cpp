// A window that asks the question Quit asks after a failed save, either as the program asks it
// (DialogService) or as a stock QMessageBox with the same texts and buttons: a scenario compares
// what a screen reader is given of each.
//
//     ostinel_question_fixture ours|stock
#include "ui/common/DialogService.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

const QString question = QStringLiteral("Quit without saving your changes?");
const QString detail = QStringLiteral(
    "The library could not be saved: Is a directory\n"
    "The changes are kept while the program runs; quitting now loses them.");

}  // namespace

int main(int argc, char** argv) {
    const bool stock = argc > 1 && std::strcmp(argv[1], "stock") == 0;
    if (argc < 2 || (!stock && std::strcmp(argv[1], "ours") != 0)) {
        std::fprintf(stderr, "usage: ostinel_question_fixture ours|stock\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ostinel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ostinel"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Fixture"));
    auto* button = new QPushButton(QStringLiteral("Ask"), &window);
    window.setCentralWidget(button);
    window.resize(640, 400);
    window.show();
    QTimer::singleShot(300, &window, [&window, stock] {
        if (stock) {
            // Titled as the program titles this question: what it asks about.
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Quit"), question, QMessageBox::NoButton, &window);
            box.setObjectName(QStringLiteral("dialog-confirm-box"));
            box.setInformativeText(detail);
            box.addButton(QStringLiteral("Quit Anyway"), QMessageBox::DestructiveRole);
            box.setDefaultButton(box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole));
            box.exec();
            QApplication::quit();
            return;
        }
        ostinel::ui::ConfirmRequest request;
        request.title = question;
        request.text = detail;
        request.confirmLabel = QStringLiteral("Quit Anyway");
        request.destructive = true;
        ostinel::ui::DialogService::instance().confirm(&window, request, [](bool) { QApplication::quit(); });
    });
    return app.exec();
}
