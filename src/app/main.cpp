// The ostinel program: a practice tool for musicians.

#include "app/InstanceGate.h"
#include "app/OstinelApp.h"
#include "platform/AppInfo.h"
#include "platform/AppPaths.h"
#include "ui/common/GeometryDump.h"
#include "ui/common/Theme.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>
#include <QStyleFactory>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ostinel"));
    QApplication::setOrganizationName(QStringLiteral("Ostinel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ostinel"));
    QApplication::setApplicationVersion(QString::fromUtf8(ostinel::AppInfo::version.data(),
                                                          static_cast<qsizetype>(ostinel::AppInfo::version.size())));
    QGuiApplication::setDesktopFileName(QStringLiteral("ostinel"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/ostinel.svg")));

    // Audio files on the command line are added, as a desktop player adds them; with a copy
    // already running on this library they go to it, and this one ends before it shows or
    // writes anything.
    const QStringList files = ostinel::ui::InstanceGate::filesFromArguments(QApplication::arguments().mid(1),
                                                                            QDir::currentPath());
    ostinel::ui::InstanceGate gate(ostinel::AppPaths::appDirectory());
    const QString platform = QGuiApplication::platformName();
    const bool canShow = platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
    // A copy that takes its time to answer (stopped, or busy) is waited for in view, and the
    // wait can be given up.
    std::unique_ptr<QProgressDialog> waiting;
    const auto stillWaiting = [&waiting, canShow]() {
        if (!waiting) {
            const QString text = QStringLiteral("Waiting for the copy of Ostinel that is already running with this library to answer…");
            std::fprintf(stderr, "%s\n", qUtf8Printable(text));
            waiting = std::make_unique<QProgressDialog>(text, QStringLiteral("Stop Waiting"), 0, 0);
            waiting->setWindowTitle(QStringLiteral("Ostinel"));
            waiting->setMinimumDuration(0);
            waiting->setAutoClose(false);
            waiting->setAutoReset(false);
            if (canShow) waiting->show();
        }
        QCoreApplication::processEvents();
        return !waiting->wasCanceled();
    };
    const ostinel::ui::InstanceGate::Outcome outcome = gate.claim(files, 10000, stillWaiting);
    if (waiting) {
        waiting.reset();
        QCoreApplication::processEvents();  // gone from the screen before anything else shows
    }
    switch (outcome) {
    case ostinel::ui::InstanceGate::Outcome::HandedOver:
        return 0;
    case ostinel::ui::InstanceGate::Outcome::Refused: {
        std::fprintf(stderr, "%s\n", qUtf8Printable(gate.problem()));
        if (canShow) QMessageBox::warning(nullptr, QStringLiteral("Ostinel"), gate.problem());
        return 1;
    }
    case ostinel::ui::InstanceGate::Outcome::Running:
        if (!gate.problem().isEmpty()) std::fprintf(stderr, "%s\n", qUtf8Printable(gate.problem()));
        break;
    }

    // The desktop's own palette is read before the style replaces it: it tells light from dark.
    const QPalette desktopPalette = QGuiApplication::palette();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    ostinel::ui::Theme::instance()->startFollowingDesktop(desktopPalette);
    ostinel::ui::GeometryDump::installIfRequested();

    ostinel::ui::OstinelApp ostinel;
    // A copy that no later start can reach says so where the musician looks: files opened from
    // the file manager while it runs would otherwise seem to vanish.
    if (!gate.problem().isEmpty()) ostinel.library().addFileNotice(gate.problem());
    ostinel.show();
    ostinel::ui::MainWindow& window = ostinel.mainWindow();
    QObject::connect(&gate, &ostinel::ui::InstanceGate::startedAgain, &window,
                     [&window](const QStringList& handed) {
                         window.bringToFront();
                         window.addFiles(handed);
                     });
    QObject::connect(&gate, &ostinel::ui::InstanceGate::reachable, &window, [&ostinel] {
        ostinel.library().addFileNotice(QStringLiteral("Later starts of Ostinel can hand files over to this one now."));
    });
    if (!files.isEmpty()) QTimer::singleShot(0, &window, [&window, files] { window.addFiles(files); });
    return app.exec();
}
