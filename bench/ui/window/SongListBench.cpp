// How the library column answers in a big library. Measured offscreen with the real window on a
// library of <songs> songs (titles like "Practice Take 01234", one in ten "Tango 0123"):
//
//   BM_FilterKey/<songs>  one key in the filter field, alternately "" -> "g" (a tenth of the songs
//                         stay) and BackSpace (every song shows again); the time is the key and
//                         everything the event loop then does until it is idle.
//   BM_ScrollStep/<songs> one wheel step down the list, alternately down and up.
//   BM_ArrowKey/<songs>   one Down (then Up) in the list, which chooses the song it lands on.
//
// Counters: rss_mb_per_1000 (resident memory the window's list holds for a thousand songs:
// resident memory with the library shown less without it, over the songs in thousands; true
// only for the first row a process runs, as freed memory is reused: run one row at a time,
// e.g. --benchmark_filter=FilterKey/20000).
// Run: build/bench/ui/window/ui_window_bench --benchmark_filter='Filter|Scroll|Arrow'.

#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "platform/AppPaths.h"
#include "platform/audio/NullOutputDevice.h"
#include "separation/stems/StemJobs.h"
#include "transcription/PatternStore.h"
#include "ui/common/AppServices.h"
#include "ui/window/ContentView.h"
#include "ui/window/LibrarySidebar.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <unistd.h>

namespace ostinel {
namespace {

double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void drain() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

struct ListRig {
    QTemporaryDir dir;
    std::unique_ptr<Library> library;
    std::unique_ptr<PatternStore> patterns;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<StemJobs> jobs;
    std::unique_ptr<ui::AppServices> services;
    std::unique_ptr<ui::ContentView> window;
    double listMegabytes = 0;

    explicit ListRig(int count) {
        AppPaths::setRootForTesting(dir.path());
        library = std::make_unique<Library>();
        patterns = std::make_unique<PatternStore>(QDir(dir.path()).filePath("patterns"));
        engine = std::make_unique<AudioEngine>(AudioEngine::InstalledModelsQuery{}, std::make_unique<NullOutputDevice>());
        jobs = std::make_unique<StemJobs>(*engine);
        services = std::make_unique<ui::AppServices>(ui::AppServices{*engine, *library, *patterns, *jobs});
        window = std::make_unique<ui::ContentView>(*services);
        window->resize(1100, 760);
        window->show();
        drain();
        QList<Song> songs;
        songs.reserve(count);
        for (int i = 0; i < count; ++i) {
            Song song;
            song.id = QUuid::createUuid();
            song.title = i % 10 == 3 ? QStringLiteral("Tango %1").arg(i, 4, 10, QLatin1Char('0'))
                                     : QStringLiteral("Practice Take %1").arg(i, 5, 10, QLatin1Char('0'));
            song.duration = 120;
            song.dateAdded = Date::fromSecondsSince1970(1.7e9 + i);
            song.lastPlayed = *song.dateAdded;
            songs.push_back(std::move(song));
        }
        const double before = residentMegabytes();
        library->setSongs(std::move(songs));
        drain();
        listMegabytes = residentMegabytes() - before;
    }
    ui::LibrarySidebar& sidebar() { return *window->sidebar(); }
    QWidget* listView() { return window->findChild<QScrollArea*>(QStringLiteral("songList")); }
};

void report(benchmark::State& state, const ListRig& rig) {
    state.counters["rss_mb_per_1000"] = rig.listMegabytes / (double(state.range(0)) / 1000.0);
}

void BM_FilterKey(benchmark::State& state) {
    ListRig rig(static_cast<int>(state.range(0)));
    QLineEdit* filter = rig.sidebar().filterField();
    filter->setFocus();
    drain();
    bool narrow = true;
    for (auto _ : state) {
        if (narrow) {
            QTest::keyClick(filter, Qt::Key_G);
        } else {
            QTest::keyClick(filter, Qt::Key_Backspace);
        }
        drain();
        narrow = !narrow;
    }
    report(state, rig);
}
BENCHMARK(BM_FilterKey)->Arg(500)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ScrollStep(benchmark::State& state) {
    ListRig rig(static_cast<int>(state.range(0)));
    QWidget* viewport = static_cast<QScrollArea*>(rig.listView())->viewport();
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    int step = 0;
    for (auto _ : state) {
        // Twenty steps down, then twenty up.
        const int delta = (step++ / 20) % 2 == 0 ? -120 : 120;
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
        drain();
    }
    report(state, rig);
}
BENCHMARK(BM_ScrollStep)->Arg(500)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_ArrowKey(benchmark::State& state) {
    ListRig rig(static_cast<int>(state.range(0)));
    QWidget* list = rig.listView();
    list->setFocus();
    drain();
    int step = 0;
    for (auto _ : state) {
        QTest::keyClick(list, (step++ / 20) % 2 == 0 ? Qt::Key_Down : Qt::Key_Up);
        drain();
    }
    report(state, rig);
}
BENCHMARK(BM_ArrowKey)->Arg(500)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace ostinel
