// How long the main thread stalls while a stem split runs: the stem mixer column is shown
// (offscreen) beside a real split of a generated song that plays in a loop (on a device that
// renders at real-time pace), and a 1 ms timer on the event loop records every gap between its
// ticks from the click on. The longest gap less the timer's own period is the longest stall a
// user could feel; the target is below 50 ms. The split runs through a small random network,
// and with --full-size through the offered network at full size with random weights, so that
// reading and building the real model is felt as well.
//
//   ostinel_bench_ui_stems_stall [--full-size] [song seconds ...]
//       (default: 10 30 120 with the small network, 10 with --full-size)
//
// Prints, per song length: the split's wall time, the number of probe ticks, how long the click
// itself held the main thread, the longest stall, the longest stall less the time the main
// thread waited for a CPU (the program's own share on a loaded machine),
// the 99th percentile gap, and the longest stall while the separation itself ran (before the
// stems are written and loaded) and in the end phase (writing and loading the stems); then the
// longest stalls above 20 ms with what the engine showed before and after each; and the time
// of one rebuild of the column with its strips shown (its own share of every engine signal).

#include "StemTestSupport.h"

#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "platform/audio/NullOutputDevice.h"
#include "separation/stems/StemJobs.h"
#include "transcription/PatternStore.h"
#include "ui/stems/StemMixerPanel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace ostinel;

namespace {

// What the engine showed at one tick: the split's status and progress, or the loaded stems.
QString phaseOf(const AudioEngine& engine) {
    if (!engine.stemMixerChannels().empty()) return QStringLiteral("stems loaded");
    QString text = engine.stemSeparationStatus().value_or(engine.isSeparatingStems() ? QStringLiteral("separating")
                                                                                       : QStringLiteral("idle"));
    if (const auto progress = engine.stemSeparationProgress()) text += QStringLiteral(" %1").arg(*progress, 0, 'f', 2);
    return text;
}

struct Stall {
    double ms = 0;
    double waitingForCpuMs = 0;
    QString before;
    QString after;
};

// The calling thread's time spent runnable but waiting for a CPU, from the kernel's per-thread
// scheduler statistics (nanoseconds; 0 when they cannot be read). On a loaded machine a stall
// can be the scheduler's rather than the program's: the benchmark reports both.
class RunQueueWait {
public:
    RunQueueWait() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~RunQueueWait() {
        if (fd_ >= 0) ::close(fd_);
    }
    RunQueueWait(const RunQueueWait&) = delete;
    RunQueueWait& operator=(const RunQueueWait&) = delete;
    long long nanoseconds() const {
        if (fd_ < 0) return 0;
        char text[128] = {};
        const ssize_t count = ::pread(fd_, text, sizeof text - 1, 0);
        if (count <= 0) return 0;
        unsigned long long running = 0;
        unsigned long long waiting = 0;
        if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return 0;
        return static_cast<long long>(waiting);
    }

private:
    int fd_;
};

struct Measurement {
    double wallSeconds = 0;
    std::size_t ticks = 0;
    double longestStallMs = 0;
    double longestOwnStallMs = 0;
    double p99GapMs = 0;
    double longestDuringSeparationMs = 0;
    double longestAtTheEndMs = 0;
    std::vector<Stall> worst;
    double rebuildMicroseconds = 0;
    double clickMs = 0;
};

Measurement measure(double songSeconds, const QString& songsFolder) {
    const auto song = toFilesystemPath(songsFolder) / ("song-" + std::to_string(static_cast<int>(songSeconds)) + ".wav");
    testing::writeTestSong(song, songSeconds);

    AudioEngine engine(&StemJobs::installedModels, std::make_unique<NullOutputDevice>());
    Library library;
    PatternStore patterns;
    StemJobs jobs(engine);
    ui::AppServices services{engine, library, patterns, jobs};
    const QUuid id = *library.addSong(fromFilesystemPath(song), songSeconds);
    engine.loadFile(song);
    // The song plays, in a loop over all of it, through the whole split.
    engine.setLoopRegion(LoopRegion{0.0, songSeconds});
    engine.play();
    ui::StemMixerPanel panel(services);
    panel.resize(ui::StemMixerPanel::columnWidth, 900);
    panel.setSongId(id);
    panel.show();
    QCoreApplication::processEvents();

    std::vector<double> gaps;
    std::vector<Stall> stalls;
    QString lastPhase = phaseOf(engine);
    double separatingLongest = 0;
    double endLongest = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    const RunQueueWait runQueue;
    long long lastWait = runQueue.nanoseconds();
    double longestOwn = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double gap = static_cast<double>(now - last) / 1.0e6;
        last = now;
        gaps.push_back(gap);
        const long long wait = runQueue.nanoseconds();
        const double waited = static_cast<double>(wait - lastWait) / 1.0e6;
        lastWait = wait;
        longestOwn = std::max(longestOwn, gap - waited);
        const QString shown = phaseOf(engine);
        if (gap > 20.0) stalls.push_back({gap - 1.0, waited, lastPhase, shown});
        lastPhase = shown;
        double& phase = engine.isSeparatingStems() && engine.stemSeparationProgress().value_or(0.0) < 0.97
                            ? separatingLongest
                            : endLongest;
        phase = std::max(phase, gap);
    });

    bool done = false;
    QObject::connect(&panel.actions(), &ui::StemActions::splitFinished, [&] { done = true; });
    probe.start();
    QElapsedTimer wall;
    wall.start();
    QElapsedTimer clickClock;
    clickClock.start();
    panel.splitStems(DemucsStemSeparationModel::htdemucs);
    const double clickMs = static_cast<double>(clickClock.nsecsElapsed()) / 1.0e6;
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The gap that contains the end of the split is measured by the next tick.
    QElapsedTimer tail;
    tail.start();
    while (tail.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    probe.stop();
    const bool playedThrough = engine.isPlaying();
    engine.pause();
    if (!playedThrough) {
        std::fprintf(stderr, "the song stopped playing during the split\n");
        std::exit(1);
    }
    if (engine.stemMixerChannels().empty()) {
        std::fprintf(stderr, "the split failed: %s\n",
                     engine.stemSeparationError().value_or(QStringLiteral("no stems")).toUtf8().constData());
        std::exit(1);
    }

    Measurement m;
    m.clickMs = clickMs;
    // The column's own share: one rebuild with the strips shown, as after every engine signal.
    constexpr int rebuilds = 200;
    QElapsedTimer rebuildClock;
    rebuildClock.start();
    for (int i = 0; i < rebuilds; ++i) {
        engine.setStemSeparationProgress(i % 2 == 0 ? 0.5 : 1.0);
        panel.refreshNow();
    }
    m.rebuildMicroseconds = static_cast<double>(rebuildClock.nsecsElapsed()) / 1000.0 / rebuilds;
    m.wallSeconds = static_cast<double>(wall.elapsed()) / 1000.0;
    m.ticks = gaps.size();
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    const double period = 1.0;
    m.longestStallMs = std::max(0.0, sorted.back() - period);
    m.longestOwnStallMs = std::max(0.0, longestOwn - period);
    m.p99GapMs = sorted[static_cast<std::size_t>(0.99 * static_cast<double>(sorted.size() - 1))];
    m.longestDuringSeparationMs = std::max(0.0, separatingLongest - period);
    m.longestAtTheEndMs = std::max(0.0, endLongest - period);
    std::sort(stalls.begin(), stalls.end(), [](const Stall& a, const Stall& b) { return a.ms > b.ms; });
    stalls.resize(std::min<std::size_t>(stalls.size(), 4));
    m.worst = stalls;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir root;
    AppPaths::setRootForTesting(root.path());
    bool fullSize = false;
    std::vector<double> lengths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full-size") == 0) {
            fullSize = true;
            continue;
        }
        const double seconds = std::strtod(argv[i], nullptr);
        if (!(seconds > 0 && seconds <= 600)) {
            std::fprintf(stderr, "song seconds must lie in (0, 600]\n");
            return 2;
        }
        lengths.push_back(seconds);
    }
    if (lengths.empty()) lengths = fullSize ? std::vector<double>{10} : std::vector<double>{10, 30, 120};
    if (fullSize) {
        testing::installFullSizeRandomStemModel(DemucsStemSeparationModel::htdemucs);
    } else {
        testing::installRandomStemModel(DemucsStemSeparationModel::htdemucs);
    }
    std::printf("%s network, from the click, with the song playing\n", fullSize ? "full-size random" : "small random");

    std::printf("%8s %9s %7s %9s %12s %9s %9s %16s %13s %12s\n", "song s", "split s", "ticks", "click ms",
                "longest ms", "own ms", "p99 ms", "separating ms", "end ms", "rebuild us");
    for (const double seconds : lengths) {
        const Measurement m = measure(seconds, root.path() + "/songs");
        std::printf("%8.0f %9.2f %7zu %9.1f %12.1f %9.1f %9.2f %16.1f %13.1f %12.0f\n", seconds, m.wallSeconds,
                    m.ticks, m.clickMs, m.longestStallMs, m.longestOwnStallMs, m.p99GapMs, m.longestDuringSeparationMs, m.longestAtTheEndMs,
                    m.rebuildMicroseconds);
        for (const Stall& stall : m.worst) {
            std::printf("         stall %7.1f ms (%.1f ms of it waiting for a CPU)  between \"%s\" and \"%s\"\n",
                        stall.ms, stall.waitingForCpuMs, stall.before.toUtf8().constData(),
                        stall.after.toUtf8().constData());
        }
        std::fflush(stdout);
    }
    return 0;
}
