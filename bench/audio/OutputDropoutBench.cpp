// Dropouts on the real output path, side by side with a plain player, and what a paused window
// costs. Starts a private PulseAudio server (null sink at 48 kHz), plays a 440 Hz tone for
// `seconds` (default 40) with six busy processes beside it, records the sink's monitor and
// counts silences of 2 ms or more:
//   - the program's engine on the sound server's own protocol (the default output),
//   - the program's engine on PortAudio through ALSA's PulseAudio plug-in,
//   - the same with BLAS work on every core inside the program (as a split does),
//   - the same with the program's own split of the playing song running beside it (the real
//     stem jobs and separator, with a full-size network of seeded random weights; counted until
//     the split ends, when its stems would take the song's place),
//   - paplay, a plain player on the same server.
// Then, paused with the song loaded: CPU share and thread wake-ups a second over 10 s.
//
//   build/bench/audio/output_dropout_bench [seconds]

#include "SoundServer.h"
#include "StemTestSupport.h"
#include "WavWriter.h"

#include "audio/AudioEngine.h"
#include "platform/audio/PortAudioOutputDevice.h"
#include "platform/audio/PulseAudioOutputDevice.h"
#include "separation/stems/StemJobs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QTemporaryDir>
#include <cblas.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>

using namespace ostinel;
using namespace ostinel::testing;

namespace {

constexpr double rate = SoundServer::sampleRate;

// Runs the event loop (the engine's timers and queued calls) for `seconds`, sleeping between.
void pump(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

struct Busy {
    std::vector<pid_t> pids;
    explicit Busy(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~Busy() {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

// BLAS work at the split's priority on every core, as long as it lives.
struct SplitLoad {
    std::atomic<bool> stop{false};
    std::thread thread;
    SplitLoad() {
        thread = std::thread([this] {
            const int n = 768;
            std::vector<float> a(std::size_t(n) * n, 0.5f), b(a), c(a);
            while (!stop.load())
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f,
                            c.data(), n);
        });
    }
    ~SplitLoad() {
        stop.store(true);
        thread.join();
    }
};

struct Figures {
    std::string name;
    std::size_t silences = 0;
    double longestMs = 0.0;
    double heardSeconds = 0.0;
};

Figures count(const std::string& name, const std::vector<float>& heard) {
    Figures f{name};
    const auto found = silences(heard, std::int64_t(0.002 * rate));
    f.silences = found.size();
    for (const auto& s : found) f.longestMs = std::max(f.longestMs, 1000.0 * double(s.frames) / rate);
    f.heardSeconds = double(heard.size() / 2) / rate;
    return f;
}

Figures playEngine(const std::string& name, SoundServer& server, std::unique_ptr<AudioOutputDevice> device,
                   const std::filesystem::path& file, double seconds, bool withSplit) {
    if (!device) return {name + " (no device)"};
    AudioEngine engine({}, std::move(device));
    engine.loadFile(file);
    Recorder recorder(server);
    Busy busy(6);
    std::unique_ptr<SplitLoad> split;
    if (withSplit) split = std::make_unique<SplitLoad>();
    engine.play();
    pump(seconds);
    engine.pause();
    pump(0.2);
    recorder.stop();
    return count(name, recorder.samples());
}

// Plays while the program splits the song it plays. Counts until the split ends (or `seconds`).
Figures playEngineWhileSplitting(const std::string& name, SoundServer& server,
                                 std::unique_ptr<AudioOutputDevice> device, const std::filesystem::path& file,
                                 double seconds) {
    if (!device) return {name + " (no device)"};
    AudioEngine engine(&StemJobs::installedModels, std::move(device));
    engine.loadFile(file);
    StemJobs jobs(engine);
    Recorder recorder(server);
    Busy busy(6);
    engine.play();
    bool ended = false;
    std::string outcome = "still running";
    jobs.splitStems(DemucsStemSeparationModel::htdemucs, [&](const AsyncResult<SongStemReference>& result) {
        ended = true;
        try {
            result.get();
            outcome = "finished";
        } catch (const std::exception& error) {
            outcome = std::string("failed: ") + error.what();
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    while (!ended && std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) pump(0.05);
    recorder.stop();
    jobs.cancelSplit();
    engine.pause();
    std::fprintf(stderr, "split beside playback: %s after %.1f s\n", outcome.c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    while (jobs.isSplitting()) pump(0.05);
    return count(name, recorder.samples());
}

Figures playPlain(SoundServer& server, const std::filesystem::path& file, double seconds) {
    Recorder recorder(server);
    Busy busy(6);
    const std::string path = file.string();
    std::vector<std::string> args = {"paplay", "--latency-msec=50", path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "paplay", nullptr, nullptr, argv.data(), environ) != 0) return {"paplay (cannot run)"};
    pump(seconds);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    recorder.stop();
    return count("paplay, 50 ms", recorder.samples());
}

// This process's CPU time (ticks) and context switches of all its threads.
std::pair<double, long> usage() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    long switches = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    switches += std::stol(line.substr(line.find(':') + 1));
        }
        closedir(tasks);
    }
    return {ticks / double(sysconf(_SC_CLK_TCK)), switches};
}

}  // namespace

int main(int argc, char** argv) {
    // The split's model and its stems go into a data folder of this run only.
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 40.0;
    installFullSizeRandomStemModel(DemucsStemSeparationModel::htdemucs);
    SoundServer server;
    if (!server.isRunning()) {
        std::cerr << "No PulseAudio server: " << server.error() << "\n";
        return 1;
    }
    server.useForOutput();
    QTemporaryDir dir;
    const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "tone.wav";
    {
        const auto frames = std::int64_t((seconds + 2.0) * rate);
        std::vector<float> samples(std::size_t(2 * frames));
        for (std::int64_t i = 0; i < frames; ++i)
            samples[std::size_t(i)] = samples[std::size_t(frames + i)] =
                0.5f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / rate));
        writeFloatWav(file, samples, 2, std::int64_t(rate));
    }

    std::vector<Figures> rows;
    rows.push_back(playEngine("Ostinel, PulseAudio protocol", server, PulseAudioOutputDevice::openDefault(), file,
                              seconds, false));
    rows.push_back(playEngine("Ostinel, PulseAudio + split load", server, PulseAudioOutputDevice::openDefault(), file,
                              seconds, true));
    rows.push_back(playEngineWhileSplitting("Ostinel, PulseAudio + own split", server,
                                            PulseAudioOutputDevice::openDefault(), file, seconds));
    rows.push_back(playEngine("Ostinel, PortAudio/ALSA plug-in", server, PortAudioOutputDevice::openDefault(), file,
                              seconds, false));
    rows.push_back(playPlain(server, file, seconds));

    std::printf("%.0f s of a 440 Hz tone, six busy processes beside it; silences of 2 ms or more:\n", seconds);
    std::printf("%-36s %9s %12s %10s\n", "path", "silences", "longest ms", "heard s");
    for (const auto& r : rows)
        std::printf("%-36s %9zu %12.1f %10.1f\n", r.name.c_str(), r.silences, r.longestMs, r.heardSeconds);

    {
        AudioEngine engine({}, PulseAudioOutputDevice::openDefault());
        engine.loadFile(file);
        engine.play();
        pump(1.0);
        engine.pause();
        pump(1.0);
        const auto [cpu0, switches0] = usage();
        const auto t0 = std::chrono::steady_clock::now();
        pump(10.0);
        const auto [cpu1, switches1] = usage();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("\nPaused with a song loaded (the whole process):\n");
        std::printf("  CPU %.2f %% of a core, %.0f thread wake-ups a second\n", 100.0 * (cpu1 - cpu0) / wall,
                    double(switches1 - switches0) / wall);
    }
    return 0;
}
