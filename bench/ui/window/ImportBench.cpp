// How the window takes many files at once (File > Add Song… with a few hundred files, or a second
// start handing them over). Measured offscreen with the real window, library and engine (null
// output), on short WAV files in a temporary folder:
//
//   BM_AddFiles/<library>/<files>  <files> new files added to a library of <library> songs. The
//                        time is the whole add, from the call until the last song is in (and
//                        the last one selected). Counters: songs_per_s (files over that time),
//                        longest_ms (the longest the event loop was held at one stretch: the
//                        longest the window did not answer, the add's end included: the
//                        chosen song opening, and in an empty library the first showing of
//                        the player pane), longest_adding_ms (the same while files still come
//                        in), call_ms (the call itself),
//                        rss_growth_mb (resident memory after the add and a second of rest,
//                        less before it).
//
// The rows run at 0, 500 and 2,000 songs: the cost of a song must not grow with the library.
// Run: build/bench/ui/window/ui_import_bench (QT_QPA_PLATFORM=offscreen is set here).

#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "platform/AppPaths.h"
#include "platform/Bookmark.h"
#include "platform/audio/AudioIO.h"
#include "platform/audio/NullOutputDevice.h"
#include "separation/stems/StemJobs.h"
#include "transcription/PatternStore.h"
#include "ui/common/AppServices.h"
#include "ui/window/ContentView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <benchmark/benchmark.h>

#include <cmath>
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

QString writeTone(const QString& folder) {
    const int rate = 44100;
    const auto frames = static_cast<std::int64_t>(rate / 10);
    std::vector<float> samples(static_cast<std::size_t>(frames * 2));
    for (std::int64_t i = 0; i < frames; ++i) {
        const float v = 0.25f * float(std::sin(2.0 * M_PI * 220.0 * double(i) / rate));
        samples[static_cast<std::size_t>(i)] = v;
        samples[static_cast<std::size_t>(frames + i)] = v;
    }
    const QString path = QDir(folder).filePath("tone.wav");
    AudioIO::writeWAV(DecodedAudio::make(std::move(samples), 2, rate), std::filesystem::path(path.toStdString()),
                      WAVBitDepth::int16);
    return path;
}

QStringList copies(const QString& tone, const QString& folder, const QString& prefix, int count) {
    QDir().mkpath(folder);
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path = QDir(folder).filePath(QStringLiteral("%1 %2.wav").arg(prefix).arg(i, 5, 10, QLatin1Char('0')));
        QFile::copy(tone, path);
        paths << path;
    }
    return paths;
}

void BM_AddFiles(benchmark::State& state) {
    const int librarySize = static_cast<int>(state.range(0));
    const int files = static_cast<int>(state.range(1));
    double longestTotal = 0, longestAddingTotal = 0, callTotal = 0, rssTotal = 0, rateTotal = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        AppPaths::setRootForTesting(dir.path());
        const QString tone = writeTone(dir.path());
        // The library as it stands before the add: songs of files of their own.
        {
            Library before;
            std::vector<Library::PreparedSong> existing;
            for (const QString& path : copies(tone, QDir(dir.path()).filePath("old"), "Old", librarySize)) {
                existing.push_back({QUuid::createUuid(), path,
                                    createBookmark(path, bookmarkWithSecurityScope | bookmarkSecurityScopeAllowOnlyReadAccess),
                                    0.1});
            }
            before.addPreparedSongs(existing);
        }
        const QStringList paths = copies(tone, QDir(dir.path()).filePath("new"), "New", files);
        auto library = std::make_unique<Library>();
        auto patterns = std::make_unique<PatternStore>(QDir(dir.path()).filePath("patterns"));
        auto engine = std::make_unique<AudioEngine>(AudioEngine::InstalledModelsQuery{}, std::make_unique<NullOutputDevice>());
        auto jobs = std::make_unique<StemJobs>(*engine);
        auto services = std::make_unique<ui::AppServices>(ui::AppServices{*engine, *library, *patterns, *jobs});
        auto window = std::make_unique<ui::ContentView>(*services);
        window->resize(1100, 760);
        window->show();
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        const double rssBefore = residentMegabytes();
        state.ResumeTiming();

        QElapsedTimer clock;
        clock.start();
        window->importFiles(paths);
        const qint64 call = clock.nsecsElapsed();
        qint64 longest = call;
        qint64 longestAdding = call;
        while (window->isImporting() || window->isLoadingSong()) {
            const bool adding = window->isImporting();
            const qint64 before = clock.nsecsElapsed();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            const qint64 turn = clock.nsecsElapsed() - before;
            longest = std::max(longest, turn);
            // A turn that ended the add (its last batch, the song chosen) counts as its end.
            if (adding && window->isImporting()) longestAdding = std::max(longestAdding, turn);
            QThread::usleep(200);  // idle between turns, as the event loop would wait
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;

        state.PauseTiming();
        if (library->songs().size() != librarySize + files) state.SkipWithError("not every file was added");
        QElapsedTimer rest;
        rest.start();
        while (rest.elapsed() < 1000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QThread::msleep(5);
        }
        rssTotal += residentMegabytes() - rssBefore;
        longestTotal += double(longest) / 1e6;
        longestAddingTotal += double(longestAdding) / 1e6;
        callTotal += double(call) / 1e6;
        rateTotal += double(files) / seconds;
        window.reset();
        services.reset();
        jobs.reset();
        engine.reset();
        patterns.reset();
        library.reset();
        state.ResumeTiming();
    }
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["songs_per_s"] = rateTotal / n;
    state.counters["longest_ms"] = longestTotal / n;
    state.counters["longest_adding_ms"] = longestAddingTotal / n;
    state.counters["call_ms"] = callTotal / n;
    state.counters["rss_growth_mb"] = rssTotal / n;
}
BENCHMARK(BM_AddFiles)
    ->Args({0, 500})
    ->Args({500, 500})
    ->Args({2000, 500})
    ->Args({0, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace ostinel
