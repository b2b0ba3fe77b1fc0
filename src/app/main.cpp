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
#include <QTimer>
#include <QStyleFactory>

#include <cstdio>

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
    switch (gate.claim(files)) {
    case ostinel::ui::InstanceGate::Outcome::HandedOver:
        return 0;
    case ostinel::ui::InstanceGate::Outcome::Refused: {
        std::fprintf(stderr, "%s\n", qUtf8Printable(gate.problem()));
        const QString platform = QGuiApplication::platformName();
        if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
            QMessageBox::warning(nullptr, QStringLiteral("Ostinel"), gate.problem());
        }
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
    ostinel.show();
    ostinel::ui::MainWindow& window = ostinel.mainWindow();
    QObject::connect(&gate, &ostinel::ui::InstanceGate::startedAgain, &window,
                     [&window](const QStringList& handed) {
                         window.bringToFront();
                         window.addFiles(handed);
                     });
    if (!files.isEmpty()) QTimer::singleShot(0, &window, [&window, files] { window.addFiles(files); });
    return app.exec();
}
