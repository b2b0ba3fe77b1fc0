#include "app/OstinelApp.h"

#include "app/AboutWindow.h"
#include "app/OutputStatus.h"
#include "platform/Console.h"
#include "separation/stems/OrphanStemFolders.h"

#include <QGuiApplication>
#include <QScreen>

namespace ostinel::ui {

OstinelApp::OstinelApp(std::unique_ptr<AudioOutputDevice> device)
    : engine_(&StemJobs::installedModels, std::move(device)),
      library_(),
      patternStore_(),
      stemJobs_(engine_),
      updaterConfigured_(isUpdaterConfigured()),
      updater_(makeUpdater(updaterConfigured_)),
      services_{engine_, library_, patternStore_, stemJobs_},
      window_(std::make_unique<MainWindow>(services_, *updater_, updaterConfigured_)) {
    // Before any split can run: a split folder no song names is taken back when it provably is
    // a song's, and said in the window; nothing is removed.
    for (const AdoptedStemFolder& adopted : settleUnreferencedStemFolders(library_)) {
        consoleLine(QStringLiteral("Took back the split folder: ") + adopted.folder);
        library_.addFileNotice(adoptedStemFolderNotice(adopted.title));
    }
    for (const QString& folderTitle : stemJobs_.interruptedSplits()) {
        library_.addFileNotice(interruptedSplitNotice(library_, folderTitle));
    }
    // Each split's own copy of it says what the library says, whichever of the two was lost.
    library_.syncSplitDescriptions();
    if (const std::optional<QString> notice = outputStatusNotice(engine_)) window_->showOutputNotice(*notice);
    QObject::connect(&engine_, &AudioEngine::outputLostReasonChanged, window_.get(),
                     [this] { window_->showOutputNotice(outputStatusNotice(engine_).value_or(QString())); });
}

OstinelApp::~OstinelApp() {
    if (AboutWindow* about = AboutWindow::current()) delete about;
    window_.reset();
}

void OstinelApp::show() {
    // The window comes back as it was left; the first time, centred on the screen.
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!window_->restorePlacement() && screen) {
        const QRect area = screen->availableGeometry();
        window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace ostinel::ui
