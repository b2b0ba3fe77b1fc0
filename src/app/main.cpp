// The ostinel program: a practice tool for musicians.

#include "app/OstinelApp.h"
#include "platform/AppInfo.h"
#include "ui/common/GeometryDump.h"
#include "ui/common/Theme.h"

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ostinel"));
    QApplication::setOrganizationName(QStringLiteral("Ostinel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ostinel"));
    QApplication::setApplicationVersion(QString::fromUtf8(ostinel::AppInfo::version.data(),
                                                          static_cast<qsizetype>(ostinel::AppInfo::version.size())));
    QGuiApplication::setDesktopFileName(QStringLiteral("ostinel"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/ostinel.svg")));

    // The desktop's own palette is read before the style replaces it: it tells light from dark.
    const QPalette desktopPalette = QGuiApplication::palette();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    ostinel::ui::Theme::instance()->startFollowingDesktop(desktopPalette);
    ostinel::ui::GeometryDump::installIfRequested();

    ostinel::ui::OstinelApp ostinel;
    ostinel.show();
    return app.exec();
}
