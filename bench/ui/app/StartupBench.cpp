// Start-up to the first painted main window with an empty library: the services (audio engine on
// the null device, library, pattern store, stem jobs), the window with its content and menus,
// shown and painted once. Each run gets an empty data folder. The first run of the process pays
// the one-time costs (fonts, style, resources) and is reported on its own as "Cold".
//
//     QT_QPA_PLATFORM=offscreen build/bench/ui/app/ostinel_startup_bench
//
// The QApplication itself (a few ms) exists before the runs; the program creates it the same way.

#include "app/OstinelApp.h"
#include "platform/AppPaths.h"
#include "ui/common/Theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// Notes the first paint of the watched window (or of anything inside it).
class FirstPaint : public QObject {
public:
    explicit FirstPaint(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
    ~FirstPaint() override { qApp->removeEventFilter(this); }
    bool painted() const { return painted_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == window_) {
            painted_ = true;
        }
        return false;
    }

private:
    QWidget* window_;
    bool painted_ = false;
};

double startOnce() {
    QTemporaryDir root;
    ostinel::AppPaths::setRootForTesting(root.path());
    QElapsedTimer timer;
    timer.start();
    auto app = std::make_unique<ostinel::ui::OstinelApp>();
    FirstPaint watch(&app->mainWindow());
    app->show();
    while (!watch.painted()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double seconds = static_cast<double>(timer.nsecsElapsed()) * 1e-9;
    app.reset();
    QCoreApplication::processEvents();
    return seconds;
}

void StartupToFirstPaint(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(startOnce());
}

}  // namespace

// Registered in this order: the cold run happens first in the process.
BENCHMARK(StartupToFirstPaint)->Name("StartupToFirstPaint/Cold")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StartupToFirstPaint)->Name("StartupToFirstPaint/Warm")->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("OSTINEL_AUDIO_OUTPUT")) qputenv("OSTINEL_AUDIO_OUTPUT", "null");
    QElapsedTimer processTimer;
    processTimer.start();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ostinel"));
    QApplication::setOrganizationName(QStringLiteral("Ostinel"));
    const QPalette desktop = QGuiApplication::palette();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    ostinel::ui::Theme::instance()->startFollowingDesktop(desktop);
    std::printf("QApplication and theme: %.1f ms\n", static_cast<double>(processTimer.nsecsElapsed()) * 1e-6);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
