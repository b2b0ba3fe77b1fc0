// How long the window is blocked when the user selects a 5-minute song. The engine's load
// decodes the whole file on the calling thread (its API is main-thread only), so selecting a
// song blocks the event loop for the decode plus the graph restart; the waveform peaks follow
// off the UI thread. Measured offscreen with the real window, library and engine (null output):
//
//   BM_SelectFlacSong    one selection of a 5-minute 44.1 kHz stereo FLAC (the two songs are
//                        selected in turn, so every iteration really loads)
//   BM_SelectWavSong     the same with a 16-bit WAV (no decompression: mostly file reading)
//   BM_EngineLoadFlac    the engine's loadFile alone, for comparison
//
// Run: build/bench/ui/window/ui_window_bench (QT_QPA_PLATFORM=offscreen is set here).

#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "platform/AppPaths.h"
#include "platform/audio/AudioIO.h"
#include "platform/audio/NullOutputDevice.h"
#include "separation/stems/StemJobs.h"
#include "transcription/PatternStore.h"
#include "ui/common/AppServices.h"
#include "ui/window/ContentView.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace ostinel {
namespace {

constexpr double songSeconds = 300.0;
constexpr int rate = 44100;

QString writeSong(const QString& folder, const QString& name, double frequency, const AudioOutputFormat& format) {
    const auto frames = static_cast<std::int64_t>(songSeconds * rate);
    std::vector<float> samples(static_cast<std::size_t>(frames * 2));
    for (std::int64_t i = 0; i < frames; ++i) {
        // A tone with some noise, so the encoder has real work and the file a real size.
        const float noise = float((i * 1103515245 + 12345) % 2000) / 20000.0f - 0.05f;
        const float v = 0.3f * float(std::sin(2.0 * M_PI * frequency * double(i) / rate)) + noise;
        samples[static_cast<std::size_t>(i)] = v;
        samples[static_cast<std::size_t>(frames + i)] = -v;
    }
    const QString path = QDir(folder).filePath(name);
    AudioIO::write(DemucsAudio::make(std::move(samples), 2, rate), std::filesystem::path(path.toStdString()), format);
    return path;
}

struct Rig {
    QTemporaryDir dir;
    std::unique_ptr<Library> library;
    std::unique_ptr<PatternStore> patterns;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<StemJobs> jobs;
    std::unique_ptr<ui::AppServices> services;
    std::unique_ptr<ui::ContentView> window;
    QUuid songs[2];

    explicit Rig(const AudioOutputFormat& format, const char* extension) {
        AppPaths::setRootForTesting(dir.path());
        library = std::make_unique<Library>();
        patterns = std::make_unique<PatternStore>(QDir(dir.path()).filePath("patterns"));
        engine = std::make_unique<AudioEngine>(AudioEngine::InstalledModelsQuery{}, std::make_unique<NullOutputDevice>());
        jobs = std::make_unique<StemJobs>(*engine);
        services = std::make_unique<ui::AppServices>(ui::AppServices{*engine, *library, *patterns, *jobs});
        window = std::make_unique<ui::ContentView>(*services);
        window->resize(1100, 760);
        window->show();
        for (int i = 0; i < 2; ++i) {
            const QString path = writeSong(dir.path(), QString("song%1.%2").arg(i).arg(extension), 220.0 * (i + 1), format);
            songs[i] = library->addSong(path, songSeconds).value();
        }
        QCoreApplication::processEvents();
    }
};

void selectInTurn(benchmark::State& state, Rig& rig) {
    int next = 0;
    for (auto _ : state) {
        rig.window->selectSong(rig.songs[next]);
        state.PauseTiming();
        if (rig.window->loadedSongId() != rig.songs[next]) state.SkipWithError("the song did not load");
        next = 1 - next;
        QCoreApplication::processEvents();  // the waveform's peaks are computed off this thread
        state.ResumeTiming();
    }
}

void BM_SelectFlacSong(benchmark::State& state) {
    Rig rig(AudioOutputFormat::flac(), "flac");
    selectInTurn(state, rig);
}
BENCHMARK(BM_SelectFlacSong)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

void BM_SelectWavSong(benchmark::State& state) {
    Rig rig(AudioOutputFormat::wav(WAVBitDepth::int16), "wav");
    selectInTurn(state, rig);
}
BENCHMARK(BM_SelectWavSong)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

void BM_EngineLoadFlac(benchmark::State& state) {
    Rig rig(AudioOutputFormat::flac(), "flac");
    const std::filesystem::path path = (QDir(rig.dir.path()).filePath("song0.flac")).toStdString();
    for (auto _ : state) rig.engine->loadFile(path);
}
BENCHMARK(BM_EngineLoadFlac)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace
}  // namespace ostinel

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("OSTINEL_AUDIO_OUTPUT", "null");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
