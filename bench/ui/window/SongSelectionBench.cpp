// How long the window is blocked when the user selects a 5-minute song. The selection shows
// the song at once; a worker decodes the file, a short main-thread step hands the buffer to the
// engine, and the waveform computes its peaks off the UI thread. Measured offscreen with the
// real window, library and engine (null output), from the click until the waveform is drawn:
//
//   BM_SelectFlacSong    one selection of a 5-minute 44.1 kHz stereo FLAC (the two songs are
//                        selected in turn, so every iteration really loads). The time is the
//                        longest the event loop was blocked at one stretch (the click itself or
//                        any later step); counters: click_ms (the selection call), longest_ms
//                        (the longest later stretch), loaded_ms and drawn_ms (wall time from the
//                        click until the song is in the engine and until the peaks are shown).
//   BM_SelectWavSong     the same with a 16-bit WAV
//   BM_DecodeFlac        the worker's part alone: decoding the file into one buffer
//   BM_EngineLoadFlac    the engine's synchronous loadFile (decode and attach on one thread)
//   BM_AttachDecodedFlac the main thread's part of the engine load: loadDecoded with a buffer
//   BM_SeekWhilePlaying  a seek near the start of the playing 5-minute song (the player is
//                        handed the rest of the song from there: a copy of almost all of it)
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
#include "ui/waveform/WaveformSection.h"
#include "ui/window/ContentView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <benchmark/benchmark.h>

#include <algorithm>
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
    AudioIO::write(DecodedAudio::make(std::move(samples), 2, rate), std::filesystem::path(path.toStdString()), format);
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

double milliseconds(qint64 nanoseconds) { return double(nanoseconds) / 1e6; }

void selectInTurn(benchmark::State& state, Rig& rig) {
    auto* waveform = rig.window->findChild<ui::WaveformSection*>();
    if (!waveform) {
        state.SkipWithError("no waveform section");
        return;
    }
    int next = 0;
    double click = 0, longest = 0, loaded = 0, drawn = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        rig.window->selectSong(rig.songs[next]);
        const qint64 clickTime = clock.nsecsElapsed();

        // Run the event loop as the application does and time each turn of it: the longest
        // turn is the longest the window could not react.
        qint64 longestTurn = 0, loadedAt = -1, drawnAt = -1;
        while (drawnAt < 0 && clock.nsecsElapsed() < qint64(60) * 1000 * 1000 * 1000) {
            const qint64 before = clock.nsecsElapsed();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            const qint64 after = clock.nsecsElapsed();
            longestTurn = std::max(longestTurn, after - before);
            if (loadedAt < 0 && rig.window->loadedSongId() == rig.songs[next]) loadedAt = after;
            if (loadedAt >= 0 && waveform->state() == ui::WaveformSection::State::ready) drawnAt = after;
            if (drawnAt < 0 && !rig.window->isLoadingSong() && loadedAt < 0) break;  // failed
            QThread::usleep(200);  // idle between turns, as the event loop would wait
        }
        if (loadedAt < 0 || drawnAt < 0) {
            state.SkipWithError("the song did not load");
            break;
        }
        state.SetIterationTime(double(std::max(clickTime, longestTurn)) / 1e9);
        click += milliseconds(clickTime);
        longest += milliseconds(longestTurn);
        loaded += milliseconds(loadedAt);
        drawn += milliseconds(drawnAt);
        next = 1 - next;
    }
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["click_ms"] = click / n;
    state.counters["longest_ms"] = longest / n;
    state.counters["loaded_ms"] = loaded / n;
    state.counters["drawn_ms"] = drawn / n;
}

void BM_SelectFlacSong(benchmark::State& state) {
    Rig rig(AudioOutputFormat::flac(), "flac");
    selectInTurn(state, rig);
}
BENCHMARK(BM_SelectFlacSong)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

void BM_SelectWavSong(benchmark::State& state) {
    Rig rig(AudioOutputFormat::wav(WAVBitDepth::int16), "wav");
    selectInTurn(state, rig);
}
BENCHMARK(BM_SelectWavSong)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

void BM_DecodeFlac(benchmark::State& state) {
    Rig rig(AudioOutputFormat::flac(), "flac");
    const std::filesystem::path path = (QDir(rig.dir.path()).filePath("song0.flac")).toStdString();
    for (auto _ : state) benchmark::DoNotOptimize(FilePlayer::decodeFile(path));
}
BENCHMARK(BM_DecodeFlac)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

void BM_EngineLoadFlac(benchmark::State& state) {
    Rig rig(AudioOutputFormat::flac(), "flac");
    const std::filesystem::path path = (QDir(rig.dir.path()).filePath("song0.flac")).toStdString();
    for (auto _ : state) rig.engine->loadFile(path);
}
BENCHMARK(BM_EngineLoadFlac)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

void BM_AttachDecodedFlac(benchmark::State& state) {
    Rig rig(AudioOutputFormat::flac(), "flac");
    const std::filesystem::path paths[2] = {(QDir(rig.dir.path()).filePath("song0.flac")).toStdString(),
                                            (QDir(rig.dir.path()).filePath("song1.flac")).toStdString()};
    const SharedPcmBuffer buffers[2] = {FilePlayer::decodeFile(paths[0]), FilePlayer::decodeFile(paths[1])};
    int next = 0;
    for (auto _ : state) {
        rig.engine->loadDecoded(paths[next], buffers[next]);
        next = 1 - next;
    }
}
BENCHMARK(BM_AttachDecodedFlac)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

void BM_SeekWhilePlaying(benchmark::State& state) {
    Rig rig(AudioOutputFormat::flac(), "flac");
    rig.engine->loadFile((QDir(rig.dir.path()).filePath("song0.flac")).toStdString());
    QThread::msleep(50);  // a rendered block, so playback can be planned
    rig.engine->play();
    if (!rig.engine->isPlaying()) {
        state.SkipWithError("playback did not start");
        return;
    }
    double position = 1.0;
    for (auto _ : state) {
        rig.engine->seek(position);
        position += 0.5;
    }
    rig.engine->stop();
}
BENCHMARK(BM_SeekWhilePlaying)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace
}  // namespace ostinel
