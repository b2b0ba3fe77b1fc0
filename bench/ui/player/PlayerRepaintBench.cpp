// What the player pane costs while a song plays: the engine moves its position 30 times a
// second and the pane repaints the position text (and nothing else). Two measurements, both
// offscreen with the real widgets and the real raster painting:
//
//   BM_PositionUpdate        one position change and the event processing that paints it;
//                            "core_percent_at_30Hz" is its CPU time x 30 per second.
//   BM_PlayingForOneSecond   one second of real time with a 30 Hz timer moving the position,
//                            measured as the main thread's CPU time over wall time (the event
//                            loop's own cost; "_idle" runs the same timer without a pane, so
//                            the difference is the pane's share).
//
// Run: build/bench/ui/player/ui_player_bench (QT_QPA_PLATFORM=offscreen is set here).

#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "platform/AppPaths.h"
#include "platform/audio/AudioIO.h"
#include "platform/audio/OfflineOutputDevice.h"
#include "separation/stems/StemJobs.h"
#include "transcription/PatternStore.h"
#include "ui/common/AppServices.h"
#include "ui/player/PlayerView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <memory>

namespace ostinel {
namespace {

double mainThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

/// The services and a shown pane with a 60 s song loaded.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<Library> library;
    std::unique_ptr<PatternStore> patterns;
    std::unique_ptr<StemJobs> stemJobs;
    std::unique_ptr<ui::AppServices> services;
    std::unique_ptr<ui::PlayerView> pane;

    explicit Fixture(bool withPane) {
        AppPaths::setRootForTesting(dir.path());
        engine = std::make_unique<AudioEngine>(AudioEngine::InstalledModelsQuery{},
                                               std::make_unique<OfflineOutputDevice>());
        library = std::make_unique<Library>();
        patterns = std::make_unique<PatternStore>();
        stemJobs = std::make_unique<StemJobs>(*engine);
        services = std::make_unique<ui::AppServices>(ui::AppServices{*engine, *library, *patterns, *stemJobs});
        const auto path = std::filesystem::path(dir.path().toStdString()) / "song.wav";
        std::vector<float> samples(std::size_t(2 * 48000 * 60), 0.0f);
        AudioIO::writeWAV(DecodedAudio::make(std::move(samples), 2, 48000), path, WAVBitDepth::int16);
        const auto id = library->addSong(QString::fromStdString(path.string()), 60.0);
        engine->loadFile(path);
        if (withPane) {
            pane = std::make_unique<ui::PlayerView>(*services);
            pane->setSongId(id);
            pane->setStemMixerVisible(false);
            pane->resize(1200, 800);
            pane->show();
            for (int i = 0; i < 20; ++i) QApplication::processEvents();
        }
    }
};

void BM_PositionUpdate(benchmark::State& state) {
    Fixture fixture(true);
    double t = 0;
    const double cpuStart = mainThreadCpuSeconds();
    for (auto _ : state) {
        t += 1.0 / 30.0;
        fixture.engine->setCurrentPosition(std::fmod(t, 60.0));
        QApplication::processEvents();
    }
    // CPU seconds per update x 30 updates per second, as a share of one core.
    const double perUpdate = (mainThreadCpuSeconds() - cpuStart) / double(state.iterations());
    state.counters["core_percent_at_30Hz"] = perUpdate * 30.0 * 100.0;
}
BENCHMARK(BM_PositionUpdate)->Unit(benchmark::kMicrosecond);

void playForOneSecond(benchmark::State& state, bool withPane) {
    Fixture fixture(withPane);
    double position = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        position += 1.0 / 30.0;
        fixture.engine->setCurrentPosition(std::fmod(position, 60.0));
    });
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        timer.start(33);
        QElapsedTimer elapsed;
        elapsed.start();
        const double cpuStart = mainThreadCpuSeconds();
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
        cpu += mainThreadCpuSeconds() - cpuStart;
        wall += double(elapsed.nsecsElapsed()) * 1e-9;
        timer.stop();
    }
    state.counters["core_percent"] = 100.0 * cpu / wall;
}

void BM_PlayingForOneSecond(benchmark::State& state) { playForOneSecond(state, true); }
void BM_PlayingForOneSecond_idle(benchmark::State& state) { playForOneSecond(state, false); }
BENCHMARK(BM_PlayingForOneSecond)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlayingForOneSecond_idle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace ostinel

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
