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
// Six stems: a 30-s music-like song is split by the program (the 6-stem model, full size, seeded
// random weights), and its six stems play in takes of 8 s at 0.5x, 1.0x and 1.5x, on two cores
// (every thread of the process, and mpv, pinned with the same affinity) and on all eight with
// another split of the song running beside; silences and the share of a core (the whole
// process) beside mpv playing the song with Rubber Band's finer engine on the same cores, in the
// same run. mpv is the control, not a dependency of the program: without it (apt-get install
// mpv) its rows say "mpv not installed".
//
//   build/bench/audio/output_dropout_bench [seconds]       everything
//   build/bench/audio/output_dropout_bench song [take-s]   one song only (no stems): at 1.0x
//       against mpv's default player, at 0.75x and 1.5x against its finer engine, two cores
//   build/bench/audio/output_dropout_bench latency [takes]  key to heard change: Play, Pause,
//       Play soon after a Pause, Play 20 ms after one, a seek, at 1.0x, 0.75x and 1.5x (default
//       5 takes); then the changes below
//   build/bench/audio/output_dropout_bench changes [takes]  key to heard change while playing:
//       seek, loop set, speed, stem mute, solo and volume, each beside a Pause in the same take,
//       and mpv's seek through its IPC socket in the same run; then bursts of changes: a speed
//       drag across 1.0x, speeds typed every 24 ms, a volume dragged, a mute toggled on two busy cores
//   build/bench/audio/output_dropout_bench bursts          those bursts only (OSTINEL_BENCH_ROWS=<text>:
//       only the rows whose name holds it), the song steady at 1.5x and 0.9x beside them, mpv on
//       the drag's path, how late a drag's last move is heard, and a song's stems after a split
//       beside the same opened afresh
//   build/bench/audio/output_dropout_bench mpv-drag | drag-latency [takes] | split-cost
//       one of those three alone (split-cost with OSTINEL_BENCH_FULL_SIZE set: the full network)
//   build/bench/audio/output_dropout_bench click-seeks [seeks] [gap-s]  seeks to anywhere in a song (as
//       clicks on the waveform land) at 1.0x and 1.5x: holes and how long after a seek each began
//   build/bench/audio/output_dropout_bench under-load [take-s]  a song at 1.5x on two cores beside
//       two busy loops and a split: the render thread as granted, at normal priority, and that
//       with the split at the idle scheduling class
//   build/bench/audio/output_dropout_bench restart-cost [takes]  what a restarted stretcher's first
//       blocks cost at 1.5x: a start primed on silence beside a seek primed on the music before it
//   build/bench/audio/output_dropout_bench stems [take-s]  the six stems only
//       (OSTINEL_BENCH_KEEP=<folder>: the split's stems kept there and reused, each take's
//       recording written there as a WAV file)
//   build/bench/audio/output_dropout_bench soak <folder> [minutes] [capture.wav]
//       the WAV files of <folder> (six stems of a song) on two cores for `minutes` (default 10)
//       while the speed, solos and mutes change every few seconds, as a musician practising
//       would; silences per minute, and the capture written for listening

#include "HeardBenchSupport.h"
#include "SoundServer.h"
#include "StemTestSupport.h"
#include "WavWriter.h"

#include "audio/AudioEngine.h"
#include "platform/audio/NullOutputDevice.h"
#include "platform/audio/OfflineOutputDevice.h"
#include "platform/audio/PortAudioOutputDevice.h"
#include "platform/audio/PulseAudioOutputDevice.h"
#include "separation/stems/StemJobs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QTemporaryDir>
#include <cblas.h>

#include <functional>
#include <map>
#include <random>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numbers>
#include <set>
#include <sstream>

using namespace ostinel;
using namespace ostinel::testing;

namespace {

constexpr double rate = SoundServer::sampleRate;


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
    double silentMs = 0.0;
    std::size_t long50 = 0;  // silences of 50 ms or more
    double coreShare = -1.0;  // of one core, the whole process; negative when not measured
    long underruns = -1;  // the stream's underflows the server reported; negative when not known
    double longestBlockGapMs = -1.0;  // the render thread's longest time between two blocks
    double longestStallMs = -1.0;  // the longest a core was taken away during the take
};

// With OSTINEL_BENCH_WATCH set: one thread on each core sleeps 1 ms at a time and keeps how much
// later than that it woke at most. A virtual machine's host takes whole cores away under load,
// at any priority inside the machine, and whatever runs there (our render thread, the sound
// server, mpv) stops that long; the queue must hold more than that.
class StallProbe {
public:
    StallProbe() {
        if (!std::getenv("OSTINEL_BENCH_WATCH")) return;
        const int cores = int(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
        for (int core = 0; core < cores; ++core)
            threads_.emplace_back([this, core] {
                ids_[std::size_t(core) % ids_.size()].store(pid_t(syscall(SYS_gettid)));
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(core, &set);
                sched_setaffinity(0, sizeof set, &set);
                auto last = std::chrono::steady_clock::now();
                double longest = 0.0;
                while (running_.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    const auto now = std::chrono::steady_clock::now();
                    longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count() - 1.0);
                    last = now;
                }
                std::lock_guard lock(mutex_);
                longest_ = std::max(longest_, longest);
            });
    }
    ~StallProbe() { stop(); }
    /// The probe's threads (so that a share of a core can leave them out).
    std::set<pid_t> threadIds() const {
        std::set<pid_t> ids;
        for (std::size_t i = 0; i < threads_.size() && i < ids_.size(); ++i) {
            while (ids_[i].load() == 0) std::this_thread::yield();
            ids.insert(ids_[i].load());
        }
        return ids;
    }
    /// Stops the probe: the longest stall in milliseconds, negative when it did not run.
    double stop() {
        running_.store(false);
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        std::lock_guard lock(mutex_);
        return threads_.empty() ? -1.0 : longest_;
    }

private:
    std::atomic<bool> running_{true};
    std::array<std::atomic<pid_t>, 64> ids_{};
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    double longest_ = 0.0;
};

Figures count(const std::string& name, const std::vector<float>& heard) {
    Figures f{name};
    const auto found = silences(heard, std::int64_t(0.002 * rate));
    f.silences = found.size();
    for (const auto& s : found) {
        f.longestMs = std::max(f.longestMs, 1000.0 * double(s.frames) / rate);
        f.silentMs += 1000.0 * double(s.frames) / rate;
        if (s.frames >= std::int64_t(0.05 * rate)) ++f.long50;
    }
    // From the first sound to the last: none when nothing was recorded.
    const std::int64_t first = firstSoundFrame(heard, 1e-3f), last = lastSoundFrame(heard, 1e-3f);
    f.heardSeconds = first >= 0 ? double(last - first + 1) / rate : 0.0;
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

// The CPU time (user and system, seconds) in a /proc stat file (of a process or a thread); 0 when
// it cannot be read (the thread or process has gone).
double cpuSeconds(const std::string& statPath) {
    std::ifstream stat(statPath);
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// This process's CPU time (seconds) and context switches of all its threads.
std::pair<double, long> usage() {
    // The kernel's sum over every thread the process ever had, those that ended included: a
    // sum over /proc/self/task loses the switches of threads that end during the measurement,
    // which made the difference negative when they did.
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const long switches = self.ru_nvcsw + self.ru_nivcsw;
    return {cpuSeconds("/proc/self/stat"), switches};
}

// ---- six stems ----

// Pins every thread of this process (and the threads it makes later) to `cores`.
void pinProcess(const cpu_set_t& cores) {
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            sched_setaffinity(pid_t(std::atoi(e->d_name)), sizeof(cores), &cores);
        }
        closedir(tasks);
    }
}

// The first two cores this process may use: cores 0 and 1 on a machine of its own, others when
// the bench is confined to a pair beside other work (taskset), which it then keeps to.
cpu_set_t twoCores() {
    static const cpu_set_t two = [] {
        cpu_set_t allowed, first;
        CPU_ZERO(&allowed);
        CPU_ZERO(&first);
        sched_getaffinity(0, sizeof allowed, &allowed);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &first), ++taken;
        return first;
    }();
    return two;
}

std::string coreList(const cpu_set_t& set) {
    int first = -1, last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) {
            if (first < 0) first = c;
            last = c;
        }
    return std::to_string(first) + "-" + std::to_string(last);
}

// A song with what a split has to pull apart: a bass line, chords, a melody and a beat of
// noise bursts, at 44.1 kHz stereo.
void writeMusicLikeSong(const std::filesystem::path& path, double seconds, double r = 44100.0) {
    const auto frames = std::int64_t(seconds * r);
    std::vector<float> samples(std::size_t(2 * frames));
    std::uint32_t noise = 12345;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / r;
        const double beat = std::fmod(t, 0.5);
        const int bar = int(t / 2.0) % 4;
        const double root = 55.0 * std::pow(2.0, (bar == 1 ? 5 : bar == 2 ? 7 : bar == 3 ? 3 : 0) / 12.0);
        double v = 0.18 * std::sin(2 * std::numbers::pi * root * t);
        for (const double ratio : {2.0, 2.52, 3.0}) v += 0.06 * std::sin(2 * std::numbers::pi * root * 2 * ratio * t);
        const double note = root * 8 * std::pow(2.0, (int(t * 4) % 5) / 12.0);
        v += 0.08 * std::sin(2 * std::numbers::pi * note * t) * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 5 * t));
        noise = noise * 1664525u + 1013904223u;
        const double hiss = (double(noise >> 8) / double(1u << 24)) * 2.0 - 1.0;
        v += 0.3 * hiss * std::exp(-beat * 40.0);
        samples[std::size_t(i)] = float(v);
        samples[std::size_t(frames + i)] = float(0.9 * v);
    }
    writeFloatWav(path, samples, 2, std::int64_t(r));
}

// With OSTINEL_BENCH_KEEP set to a folder: the stems and the song of the split are kept there
// (and taken from there on the next run, without a split), and every take is written there as
// a WAV file, to look at where the silences fall.
std::filesystem::path keepFolder() {
    const char* folder = std::getenv("OSTINEL_BENCH_KEEP");
    return folder && *folder ? std::filesystem::path(folder) : std::filesystem::path();
}

void keepTake(const std::string& name, const std::vector<float>& heard) {
    const std::filesystem::path folder = keepFolder();
    if (folder.empty()) return;
    std::filesystem::create_directories(folder);
    std::string file;
    for (const char ch : name) file += std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' ? ch : '-';
    std::vector<float> planar(heard.size());
    const std::size_t frames = heard.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        planar[i] = heard[2 * i];
        planar[frames + i] = heard[2 * i + 1];
    }
    writeFloatWav(folder / (file + ".wav"), planar, 2, std::int64_t(rate));
}

// A recorder that has begun to receive: the sink runs in real time. A private server's idle
// null sink runs ahead of the clock by up to its largest latency (over a second), and until it
// is caught up neither the recording nor a newly started stream is heard: a take begun then
// would lose its first second or two (the short first take of each group).
void awaitRecording(const Recorder& recorder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (recorder.frames() == 0 && std::chrono::steady_clock::now() < deadline) pump(0.02);
    pump(0.5);  // what it ran ahead by comes in one piece: then it runs on the clock
}

// Plays the song with mpv at `speed` for `seconds`, pinned to `cores`, through Rubber Band's
// finer engine or (`finer` false) its default player, which at 1.0x runs no filter; its share of
// a core from its own CPU time.
// Shares of a core are taken from this long after a take starts: the steady state.
constexpr double steadyAfterSeconds = 1.0;

Figures playMpv(SoundServer& server, const std::filesystem::path& song, double speed, double seconds,
                const cpu_set_t& cores, const std::string& name, bool finer = true, double bufferSeconds = 0.0) {
    Recorder recorder(server);
    awaitRecording(recorder);
    StallProbe probe;
    std::vector<std::string> args = {"mpv", "--no-config", "--no-terminal", "--no-video", "--ao=pulse",
                                     "--log-file=" + (song.parent_path() / "mpv.log").string(),
                                     "--speed=" + std::to_string(speed), "--length=" + std::to_string(seconds * speed),
                                     song.string()};
    if (finer) args.insert(args.begin() + 6, "--af=rubberband=engine=finer");
    if (bufferSeconds > 0.0) {
        args.insert(args.begin() + 6, "--pulse-buffer=" + std::to_string(int(std::lround(bufferSeconds * 1000))));
        args.insert(args.begin() + 6, "--audio-buffer=" + std::to_string(bufferSeconds));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    pid_t pid = 0;
    // The child inherits the spawning thread's affinity.
    cpu_set_t saved;
    sched_getaffinity(0, sizeof(saved), &saved);
    sched_setaffinity(0, sizeof(cores), &cores);
    const auto t0 = std::chrono::steady_clock::now();
    const int failed = posix_spawnp(&pid, "mpv", nullptr, &attributes, argv.data(), environ);
    sched_setaffinity(0, sizeof(saved), &saved);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return {name + ": mpv not installed"};
    // Its CPU time from /proc while it runs, from a second after its start (its start-up is a
    // new process's, not playback) to the last reading before it ends.
    double ticks = 0.0, steadyTicks = -1.0;
    auto steadyFrom = t0;
    auto lastReading = t0;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        if (const auto close = text.rfind(')'); close != std::string::npos) {
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            double sum = 0.0;
            for (int i = 3; i <= 15 && fields >> field; ++i)
                if (i == 14 || i == 15) sum += std::stod(field);
            ticks = std::max(ticks, sum);
            lastReading = std::chrono::steady_clock::now();
            if (steadyTicks < 0.0 && std::chrono::steady_clock::now() - t0 >= std::chrono::duration<double>(steadyAfterSeconds)) {
                steadyTicks = sum;
                steadyFrom = std::chrono::steady_clock::now();
            }
        }
        pump(0.05);
    }
    const double wall = std::chrono::duration<double>(lastReading - steadyFrom).count();
    const double stall = probe.stop();
    recorder.stop();
    if (ended == pid && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        std::ifstream log(song.parent_path() / "mpv.log");
        std::string line, last;
        while (std::getline(log, line))
            if (line.find("[e]") != std::string::npos || line.find("rror") != std::string::npos) last = line;
        return {name + ": mpv failed (exit " + std::to_string(WEXITSTATUS(status)) + ": " + last + ")"};
    }
    Figures f = count(name, recorder.samples());
    keepTake(name, recorder.samples());
    if (steadyTicks >= 0.0 && wall > 0.5) f.coreShare = (ticks - steadyTicks) / double(sysconf(_SC_CLK_TCK)) / wall;
    f.longestStallMs = stall;
    return f;
}


// CPU time (seconds) of this process but for its threads in `excluded` (which live on while it is
// measured: a thread that ended still counts in the process's own figure).
double threadsCpu(const std::set<pid_t>& excluded) {
    double seconds = 0.0;
    for (const pid_t id : excluded) seconds += cpuSeconds("/proc/self/task/" + std::to_string(id) + "/stat");
    return usage().first - seconds;
}

// Wake-ups (voluntary and involuntary switches) of the threads of this process that are not in
// `excluded`; a thread that ends meanwhile loses its count (none of the program's does in a take).
long threadsSwitches(const std::set<pid_t>& excluded) {
    long switches = 0;
    for (const pid_t id : threadIds()) {
        if (excluded.count(id)) continue;
        std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                switches += std::stol(line.substr(line.find(':') + 1));
    }
    return switches;
}

// Plays the stems in `engine` from the start at `speed` for `seconds`. The share of a core is the
// whole process's but for the recorder's own threads (its reads every 5 ms and its client
// library's thread cost more than the playback itself): mpv's share has no recorder in it.
Figures playStems(SoundServer& server, AudioEngine& engine, double speed, double seconds, const std::string& name) {
    engine.stop();
    engine.setPlaybackSpeed(speed);
    const std::set<pid_t> before = threadIds();
    Recorder recorder(server);
    std::set<pid_t> recorderThreads;
    for (const pid_t id : threadIds())
        if (!before.count(id)) recorderThreads.insert(id);
    awaitRecording(recorder);
    auto* pulse = dynamic_cast<PulseAudioOutputDevice*>(&engine.engine().device());
    const std::uint64_t underruns0 = pulse ? pulse->underflowCount() : 0;
    // With OSTINEL_BENCH_WATCH set, a thread at the render thread's priority watches how long the
    // render thread goes between blocks (a gap longer than the stream's queue empties it).
    std::atomic<bool> watching{std::getenv("OSTINEL_BENCH_WATCH") != nullptr};
    std::atomic<double> longestGap{-1.0};
    std::atomic<pid_t> watcherId{0};
    std::thread watcher;
    if (watching.load()) {
        watcher = std::thread([&] {
            watcherId.store(pid_t(syscall(SYS_gettid)));
            raiseRenderThreadPriority();
            const auto& output = *engine.engine().outputNode();
            auto stamp = [&] {
                const auto t = output.lastRenderTime();
                return t ? t->sampleTime : std::int64_t(-1);
            };
            std::int64_t sequence = stamp();
            auto last = std::chrono::steady_clock::now();
            double longest = 0.0;
            while (watching.load()) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                const auto now = std::chrono::steady_clock::now();
                if (const std::int64_t latest = stamp(); latest != sequence) {
                    sequence = latest;
                    last = now;
                } else {
                    longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
                }
            }
            longestGap.store(longest);
        });
        while (watcherId.load() == 0) std::this_thread::yield();
        recorderThreads.insert(watcherId.load());
    }
    StallProbe probe;
    for (const pid_t id : probe.threadIds()) recorderThreads.insert(id);
    engine.play();
    // The share of a core is taken in the steady state, from a second after the start, as mpv's
    // is (whose start-up, a new process, would otherwise count against it).
    pump(steadyAfterSeconds);
    const double cpu0 = threadsCpu(recorderThreads);
    const auto t0 = std::chrono::steady_clock::now();
    pump(seconds - steadyAfterSeconds);
    engine.pause();
    const double cpu1 = threadsCpu(recorderThreads);
    watching.store(false);
    if (watcher.joinable()) watcher.join();
    const double stall = probe.stop();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pump(0.2);
    recorder.stop();
    Figures f = count(name, recorder.samples());
    keepTake(name, recorder.samples());
    f.coreShare = (cpu1 - cpu0) / wall;
    if (pulse) f.underruns = long(pulse->underflowCount() - underruns0);
    f.longestBlockGapMs = longestGap.load();
    f.longestStallMs = stall;
    return f;
}

// Splits `song` with the 6-stem model in `engine` (its StemJobs) and waits; the stems' files.
std::vector<StemSeparatedFile> splitSong(AudioEngine& engine, const std::filesystem::path& song) {
    engine.loadFile(song);
    StemJobs jobs(engine);
    bool ended = false;
    jobs.splitStems(DemucsStemSeparationModel::htdemucs6s, [&](const AsyncResult<SongStemReference>& result) {
        ended = true;
        try {
            result.get();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "split failed: %s\n", error.what());
        }
    });
    while (!ended) pump(0.1);
    const auto& result = engine.lastStemSeparationResult();
    return result ? result->stems : std::vector<StemSeparatedFile>{};
}

// Splits `song` again and again until killed (the load beside playback, in a process of its
// own so that the playing process's share is its own).
int splitLoop(const std::filesystem::path& song) {
    installFullSizeRandomStemModel(DemucsStemSeparationModel::htdemucs6s);
    AudioEngine engine(&StemJobs::installedModels, std::make_unique<NullOutputDevice>());
    for (;;) splitSong(engine, song);
}

struct SplitBeside {
    pid_t pid = 0;
    SplitBeside(const char* self, const std::filesystem::path& song) {
        std::vector<std::string> args = {self, "split-loop", song.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) pid = 0;
        pump(10.0);  // past installing and reading the model
    }
    ~SplitBeside() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

void soak(SoundServer& server, const std::filesystem::path& folder, double minutes, const std::string& capture) {
    std::vector<StemSeparatedFile> stems;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".wav") stems.push_back({entry.path().stem().string(), entry.path()});
    std::sort(stems.begin(), stems.end(), [](const auto& a, const auto& b) { return a.fileURL < b.fileURL; });
    if (stems.empty()) {
        std::printf("no WAV files in %s\n", folder.c_str());
        return;
    }
    pinProcess(twoCores());
    AudioEngine engine({}, PulseAudioOutputDevice::openDefault());
    engine.loadFile(stems.front().fileURL);
    engine.filePlayer().loadStems(stems);
    std::vector<StemMixerChannel> channels;
    for (const auto& stem : stems) {
        const QString name = QString::fromStdString(stem.name);
        channels.push_back({name, name});
    }
    engine.setStemMixerChannels(channels);
    engine.setLoopRegion(LoopRegion{20.0, 50.0});
    Recorder recorder(server);
    auto* pulse = dynamic_cast<PulseAudioOutputDevice*>(&engine.engine().device());
    const std::uint64_t underruns0 = pulse ? pulse->underflowCount() : 0;
    const auto [cpu0, switches0] = usage();
    const auto t0 = std::chrono::steady_clock::now();
    engine.play();
    const double speeds[] = {1.0, 0.5, 0.75, 1.5, 1.0, 0.6, 1.25, 1.0};
    int step = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < minutes * 60.0) {
        pump(4.0);
        const QString name = QString::fromStdString(stems[std::size_t(step) % stems.size()].name);
        switch (step % 6) {
            case 0: engine.setPlaybackSpeed(speeds[(step / 6) % std::size(speeds)]); break;
            case 1: engine.toggleStemSolo(name); break;
            case 2: engine.toggleStemSolo(name); break;
            case 3: engine.toggleStemMute(name); break;
            case 4: engine.toggleStemMute(name); break;
            case 5: engine.setStemVolume(name, step % 12 == 5 ? 0.4f : 1.0f); break;
        }
        ++step;
    }
    engine.pause();
    const auto [cpu1, switches1] = usage();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The server's own word on how often the stream ran dry, beside what the capture shows.
    const long underruns = pulse ? long(pulse->underflowCount() - underruns0) : -1;
    pump(0.2);
    recorder.stop();
    const std::vector<float> heard = recorder.samples();
    const Figures f = count("soak", heard);
    std::printf("%zu stems, %.1f min on cores 0-1, %d changes: %zu silences of 2 ms or more (%zu of 50 ms or more), "
                "%.1f ms silent, longest %.1f ms; %.1f %% of a core, %.0f wake-ups a second; ",
                stems.size(), wall / 60.0, step, f.silences, f.long50, f.silentMs, f.longestMs,
                100.0 * (cpu1 - cpu0) / wall, double(switches1 - switches0) / wall);
    if (underruns >= 0)
        std::printf("%ld underruns of the stream\n", underruns);
    else
        std::printf("the output's underruns not known\n");
    if (!capture.empty()) {
        std::vector<float> planar(heard.size());
        const std::size_t frames = heard.size() / 2;
        for (std::size_t i = 0; i < frames; ++i) {
            planar[i] = heard[2 * i];
            planar[frames + i] = heard[2 * i + 1];
        }
        writeFloatWav(capture, planar, 2, std::int64_t(rate));
    }
}

void printRows(const std::vector<Figures>& rows) {
    std::printf("%-48s %9s %8s %11s %11s %9s %8s\n", "path", "silences", ">=50 ms", "silent ms", "longest ms", "core %",
                "heard s");
    for (const auto& r : rows) {
        if (r.coreShare < 0) {
            std::printf("%s\n", r.name.c_str());
            continue;
        }
        std::printf("%-48s %9zu %8zu %11.1f %11.1f %9.1f %8.1f", r.name.c_str(), r.silences, r.long50, r.silentMs,
                    r.longestMs, 100.0 * r.coreShare, r.heardSeconds);
        if (r.underruns >= 0) std::printf("  %ld underruns", r.underruns);
        if (r.longestBlockGapMs >= 0) std::printf(", blocks at most %.1f ms apart", r.longestBlockGapMs);
        if (r.longestStallMs >= 0) std::printf("%s cores taken away for up to %.1f ms", r.underruns >= 0 ? "," : " ",
                                               r.longestStallMs);
        std::printf("\n");
    }
}

// One song (no stems) on two cores: at 1.0x against mpv's default player (no filter), at 0.75x
// and 1.5x against mpv with Rubber Band's finer engine; the song at 44.1 kHz (converted to the
// sink's 48 kHz: by the program itself, by the server for mpv) and at 48 kHz.
void songSection(SoundServer& server, double seconds) {
    QTemporaryDir dir;
    const std::filesystem::path folder(dir.path().toStdString());
    cpu_set_t all;
    sched_getaffinity(0, sizeof(all), &all);
    const cpu_set_t two = twoCores();
    pinProcess(two);
    std::vector<Figures> rows;
    for (const double songRate : {44100.0, 48000.0}) {
        const std::filesystem::path song = folder / ("song-" + std::to_string(int(songRate)) + ".wav");
        writeMusicLikeSong(song, 30.0, songRate);
        auto device = PulseAudioOutputDevice::openDefault();
        if (!device) {
            std::printf("\nOne song: the sound server does not answer\n");
            return;
        }
        AudioEngine engine({}, std::move(device));
        engine.loadFile(song);
        for (const double speed : songRate == 48000.0 ? std::vector<double>{1.0} : std::vector<double>{1.0, 0.75, 1.5}) {
            char label[64];
            std::snprintf(label, sizeof label, "%.0f kHz %.2fx, cores 0-1", songRate / 1000.0, speed);
            rows.push_back(playStems(server, engine, speed, seconds, std::string("Ostinel one song ") + label));
            rows.push_back(playMpv(server, song, speed, seconds, two,
                                   std::string(speed == 1.0 ? "mpv default, " : "mpv finer, ") + label, speed != 1.0));
        }
    }
    pinProcess(all);
    std::printf("\nOne song (%.0f-s takes), against mpv's default player at 1.0x and its finer engine elsewhere:\n",
                seconds);
    printRows(rows);
}

void stemsSection(SoundServer& server, double seconds, const char* self) {
    installFullSizeRandomStemModel(DemucsStemSeparationModel::htdemucs6s);
    QTemporaryDir dir;
    const std::filesystem::path song = std::filesystem::path(dir.path().toStdString()) / "song.wav";
    writeMusicLikeSong(song, 30.0);
    std::vector<StemSeparatedFile> stems;
    const std::filesystem::path keep = keepFolder();
    if (!keep.empty() && std::filesystem::exists(keep / "song.wav")) {
        std::filesystem::copy_file(keep / "song.wav", song, std::filesystem::copy_options::overwrite_existing);
        for (const char* name : {"drums", "bass", "other", "vocals", "guitar", "piano"})
            if (std::filesystem::exists(keep / (std::string(name) + ".wav")))
                stems.push_back({name, keep / (std::string(name) + ".wav")});
    }
    if (stems.size() != 6) {
        stems.clear();
        AudioEngine splitter(&StemJobs::installedModels, std::make_unique<NullOutputDevice>());
        const auto t0 = std::chrono::steady_clock::now();
        stems = splitSong(splitter, song);
        std::fprintf(stderr, "split of the 30-s song: %zu stems in %.1f s\n", stems.size(),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!keep.empty()) {
            std::filesystem::create_directories(keep);
            std::filesystem::copy_file(song, keep / "song.wav", std::filesystem::copy_options::overwrite_existing);
            for (const auto& stem : stems)
                std::filesystem::copy_file(stem.fileURL, keep / (stem.name + ".wav"),
                                           std::filesystem::copy_options::overwrite_existing);
        }
    }
    // The server leaves a minute after its last client, and the split took longer: a new one.
    server.kill();
    if (!server.start()) {
        std::printf("\nSix stems: the sound server did not start again: %s\n", server.error().c_str());
        return;
    }
    if (stems.size() != 6) {
        std::printf("\nSix stems: the split gave %zu stems; nothing measured\n", stems.size());
        return;
    }
    cpu_set_t all;
    sched_getaffinity(0, sizeof(all), &all);
    const cpu_set_t two = twoCores();
    std::vector<Figures> rows;
    for (const bool eight : {false, true}) {
        const cpu_set_t& cores = eight ? all : two;
        pinProcess(cores);
        std::unique_ptr<SplitBeside> beside;
        if (eight) beside = std::make_unique<SplitBeside>(self, song);
        const std::string where = "cores " + coreList(cores) + (eight ? " + split" : "");
        auto device = PulseAudioOutputDevice::openDefault();
        if (!device) {
            std::printf("\nSix stems: the sound server does not answer\n");
            return;
        }
        AudioEngine engine({}, std::move(device));
        engine.loadFile(song);
        engine.filePlayer().loadStems(stems);
        for (const double speed : {0.5, 1.0, 1.5}) {
            char label[64];
            std::snprintf(label, sizeof label, "%.1fx, %s", speed, where.c_str());
            rows.push_back(playStems(server, engine, speed, seconds, std::string("Ostinel six stems ") + label));
            rows.push_back(playMpv(server, song, speed, seconds, cores, std::string("mpv finer, the song ") + label));
            // mpv keeps 200 ms in its buffer, four times ours: at 1.0x also with ours, 50 ms, to
            // tell whether the server's late requests under load empty any player that keeps so
            // little, or only ours.
            if (speed == 1.0)
                rows.push_back(playMpv(server, song, speed, seconds, cores,
                                       std::string("mpv default, 50 ms buffer ") + label, false, 0.05));
        }
    }
    pinProcess(all);
    std::printf("\nSix stems of a split (%.0f-s takes), against mpv with Rubber Band's finer engine on the song:\n",
                seconds);
    printRows(rows);
}

// How long after the key a change is heard through the real output: a 10-s 440 Hz tone (then
// silence) played at 1.0x on an idle machine, in `takes` takes of: Play from a paused, corked
// stream (key to the first sound), Pause (key to silence, after a 5 ms fall) and a seek into the
// silence (the same). A speed, volume or loop change takes effect at the render head like a seek.
void latencySection(SoundServer& server, int takes) {
    QTemporaryDir dir;
    const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "tone.wav";
    const double toneSeconds = 10.0;
    {
        const auto frames = std::int64_t(2 * toneSeconds * rate);
        std::vector<float> samples(std::size_t(2 * frames), 0.0f);
        for (std::int64_t i = 0; i < std::int64_t(toneSeconds * rate); ++i)
            samples[std::size_t(i)] = samples[std::size_t(frames + i)] =
                0.5f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / rate));
        writeFloatWav(file, samples, 2, std::int64_t(rate));
    }
    AudioEngine engine({}, PulseAudioOutputDevice::openDefault());
    engine.loadFile(file);
    Recorder recorder(server);
    // The first frame from `from` on where sound starts (true) or a silence of 10 ms starts.
    auto change = [&](std::int64_t from, bool toSound) -> std::int64_t {
        const std::vector<float> heard = recorder.samples();
        const std::int64_t frames = std::int64_t(heard.size() / 2);
        std::int64_t quiet = 0;
        for (std::int64_t i = std::max<std::int64_t>(from, 0); i < frames; ++i) {
            const bool loud = std::fabs(heard[std::size_t(2 * i)]) >= 1e-3f;
            if (toSound && loud) return i;
            quiet = loud ? 0 : quiet + 1;
            if (!toSound && quiet >= std::int64_t(0.01 * rate)) return i + 1 - quiet;
        }
        return -1;
    };
    // The first frame from `from` on where sound starts after 5 ms of silence and goes on for
    // 50 ms without a millisecond's silence: a start, not a burst in the pause.
    auto lastingStart = [&](std::int64_t from) -> std::int64_t {
        const std::vector<float> heard = recorder.samples();
        const std::int64_t frames = std::int64_t(heard.size() / 2);
        const auto loud = [&](std::int64_t i) { return std::fabs(heard[std::size_t(2 * i)]) >= 1e-3f; };
        std::int64_t quiet = 0;
        for (std::int64_t i = std::max<std::int64_t>(from, 0); i < frames; ++i) {
            if (!loud(i)) {
                ++quiet;
                continue;
            }
            if (quiet >= std::int64_t(0.005 * rate)) {
                std::int64_t gap = 0, j = i;
                for (; j < std::min(frames, i + std::int64_t(0.05 * rate)) && gap < std::int64_t(0.001 * rate); ++j)
                    gap = loud(j) ? 0 : gap + 1;
                if (gap < std::int64_t(0.001 * rate) && j == i + std::int64_t(0.05 * rate)) return i;
            }
            quiet = 0;
        }
        return -1;
    };
    // At normal speed and at two others, where a start begins the stretcher afresh.
    for (const double speed : {1.0, 0.75, 1.5}) {
        std::vector<double> play, pause, soon, quick, seek;
        // From the frame the recorder had reached at the key (it reads every 5 ms, so within a few
        // milliseconds of what was heard then).
        auto ms = [&](std::int64_t frame, std::int64_t pressed) {
            return frame < 0 ? -1.0 : double(frame - pressed) / rate * 1000.0;
        };
        for (int take = 0; take < takes; ++take) {
            engine.setPlaybackSpeed(speed);
            engine.seek(1.0);
            // The output sleeps, its stream corked (the seek woke it; a Play before it sleeps again
            // is heard after the queue).
            pump(0.3);
            for (int i = 0; i < 60 && !engine.engine().device().isIdle(); ++i) pump(0.05);
            pump(0.2);
            std::int64_t from = recorder.frames();
            engine.play();
            pump(1.0);
            play.push_back(ms(change(from, true), from));

            from = recorder.frames();
            engine.pause();
            // Play again before the stream corks.
            pump(0.15);
            const std::int64_t again = recorder.frames();
            engine.play();
            pump(1.0);
            pause.push_back(ms(change(from, false), from));
            soon.push_back(ms(change(again, true), again));

            // Space twice, 20 ms apart: the Play comes while the pause's queue is being dropped.
            engine.pause();
            pump(0.02);
            const std::int64_t twice = recorder.frames();
            engine.play();
            pump(1.0);
            quick.push_back(ms(lastingStart(twice), twice));

            from = recorder.frames();
            engine.seek(toneSeconds + 5.0);
            pump(1.0);
            seek.push_back(ms(change(from, false), from));
            engine.pause();
            pump(0.5);
        }
        auto row = [](const char* name, std::vector<double> v) {
            std::printf("  %-46s", name);
            for (const double x : v) std::printf(" %6.1f", x);
            std::sort(v.begin(), v.end());
            std::printf("  median %6.1f ms\n", v[v.size() / 2]);
        };
        std::printf("\nKey to heard change (%d takes, %.2fx, the output's queue %.0f ms):\n", takes, speed,
                    PulseAudioOutputDevice::queueSeconds * 1000.0);
        row("Play from a paused (corked) stream", play);
        row("Pause (to silence, after the 5 ms fall)", pause);
        row("Play 0.15 s after a Pause", soon);
        row("Play 20 ms after a Pause (to lasting sound)", quick);
        row("seek into silence (after the 5 ms fall)", seek);
    }
}


// The first frame from `from` on where the `hz` level passes `threshold` (up or down); -1: none.
std::int64_t levelCrossing(const std::vector<float>& stereo, std::int64_t from, double hz, double threshold, bool up) {
    const auto half = std::int64_t(0.005 * rate);
    for (std::int64_t at = std::max(from, half); at + half < std::int64_t(stereo.size() / 2); at += 24) {
        const double level = levelAt(stereo, at, hz);
        if (up ? level > threshold : level < threshold) return at;
    }
    return -1;
}

// Sends one command to mpv's IPC socket; false when it cannot connect.
bool mpvCommand(const std::string& socketPath, const std::string& json) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::write(fd, json.data(), json.size()) == ssize_t(json.size());
    ::close(fd);
    return ok;
}

// CPU seconds of each thread of this process, by thread id.
std::map<pid_t, double> threadTimes() {
    std::map<pid_t, double> times;
    for (const pid_t id : threadIds()) times[id] = cpuSeconds("/proc/self/task/" + std::to_string(id) + "/stat");
    return times;
}

// A song's cost once a split of it has ended and its stems play, beside the same stems opened
// afresh in a new engine: a split must leave nothing running or connected behind it. Plays at
// 1.5x for `seconds` in each case; shares of a core of the program (the recorder's threads left
// out), of its busiest thread (the render thread), and the process's wake-ups a second.
void afterSplitSection(SoundServer& server, double seconds) {
    QTemporaryDir dir;
    const std::filesystem::path folder(dir.path().toStdString());
    // At 48 kHz, as the sink: the split's stems come at the network's 44.1 kHz.
    writeMusicLikeSong(folder / "song.wav", 12.0, 48000.0);
    if (std::getenv("OSTINEL_BENCH_FULL_SIZE"))
        installFullSizeRandomStemModel(DemucsStemSeparationModel::htdemucs);
    else
        installRandomStemModel(DemucsStemSeparationModel::htdemucs, 1.0);
    const auto measure = [&](const std::string& name) {
        const std::set<pid_t> before = threadIds();
        Recorder recorder(server);
        std::set<pid_t> recorderThreads;
        for (const pid_t id : threadIds())
            if (!before.count(id)) recorderThreads.insert(id);
        awaitRecording(recorder);
        pump(steadyAfterSeconds);
        const auto threads0 = threadTimes();
        const double cpu0 = threadsCpu(recorderThreads);
        const long switches0 = usage().second;
        const auto t0 = std::chrono::steady_clock::now();
        pump(seconds);
        const double cpu1 = threadsCpu(recorderThreads);
        const long switches1 = usage().second;
        const auto threads1 = threadTimes();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double busiest = 0.0;
        for (const auto& [id, time] : threads1)
            if (!recorderThreads.count(id))
                busiest = std::max(busiest, time - (threads0.count(id) ? threads0.at(id) : 0.0));
        recorder.stop();
        std::printf("  %-58s %5.1f %% of a core (busiest thread %5.1f %%), %6.0f wake-ups/s, %zu threads\n",
                    name.c_str(), 100.0 * (cpu1 - cpu0) / wall, 100.0 * busiest / wall,
                    double(switches1 - switches0) / wall, threads1.size() - recorderThreads.size());
    };
    std::printf("\nA song's stems at 1.5x after a split of it, and opened afresh (%.0f s each):\n", seconds);
    std::vector<StemSeparatedFile> stems;
    {
        AudioEngine engine(&StemJobs::installedModels, PulseAudioOutputDevice::openDefault());
        engine.loadFile(folder / "song.wav");
        engine.setPlaybackSpeed(1.5);
        engine.setLoopRegion(LoopRegion{0.5, 11.5});
        engine.play();
        measure("song at 1.5x, before the split");
        StemJobs jobs(engine);
        bool ended = false;
        jobs.splitStems(DemucsStemSeparationModel::htdemucs, [&](const AsyncResult<SongStemReference>& result) {
            ended = true;
            try {
                result.get();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "split failed: %s\n", error.what());
            }
        });
        while (!ended) pump(0.05);
        if (engine.lastStemSeparationResult()) stems = engine.lastStemSeparationResult()->stems;
        measure("stems at 1.5x, after the split in the same engine");
        // The same after the split at 1.0x: the stems came to a unit passing its input through.
        engine.setPlaybackSpeed(1.0);
        engine.loadFile(folder / "song.wav");
        engine.setLoopRegion(LoopRegion{0.5, 11.5});
        engine.play();
        ended = false;
        jobs.splitStems(DemucsStemSeparationModel::htdemucs, [&](const AsyncResult<SongStemReference>&) { ended = true; });
        while (!ended) pump(0.05);
        engine.setPlaybackSpeed(1.5);
        measure("stems at 1.5x, after a split at 1.0x, same engine");
        engine.pause();
    }
    if (stems.empty()) return;
    AudioEngine engine({}, PulseAudioOutputDevice::openDefault());
    engine.loadFile(folder / "song.wav");
    engine.filePlayer().loadStems(stems);
    engine.setDuration(engine.filePlayer().duration);
    std::vector<StemMixerChannel> channels;
    for (const auto& stem : stems)
        channels.push_back(StemMixerChannel{QString::fromStdString(stem.name), QString::fromStdString(stem.name), 1.0f,
                                            false, false});
    engine.setStemMixerChannels(channels);
    engine.applyStemMix();
    engine.setPlaybackSpeed(1.5);
    engine.setLoopRegion(LoopRegion{0.5, 11.5});
    engine.play();
    measure("stems at 1.5x, opened afresh");
    engine.pause();
}

// The same song steady at stretched speeds, and a 10-s drag: a drag's cost set beside steady play
// through the stretcher as well as beside 1.0x, which passes the song through at almost no cost.
void stretchedSongRows(const std::function<void(double)>& start,
                       const std::function<void(const std::string&, const std::vector<double>&,
                                                const std::function<void(std::size_t)>&)>& take) {
    for (const double speed : {1.5, 0.9}) {
        start(speed);
        char name[64];
        std::snprintf(name, sizeof name, "song, steady play at %.1fx", speed);
        take(name, {}, nullptr);
    }
}

// How late the last move of a speed drag is heard, beside a single move: a 400 Hz tone that
// steps from 0.1 to 0.4 at 10 s; a drag of 1.5 s (a move every 20 to 100 ms between 0.9x and
// 1.12x), then a last move to 2.0x. The step comes when the song gets there: at the speed before
// the move until it is heard, at 2.0x after, which gives the delay from the engine's reckoning of
// where the song was heard at the move.
void dragLastMoveRows(SoundServer& server, int takes) {
    QTemporaryDir dir;
    const std::filesystem::path folder(dir.path().toStdString());
    const auto frames = std::int64_t(30.0 * rate);
    const double stepAt = 10.0;
    {
        std::vector<float> planar(std::size_t(2 * frames));
        for (std::int64_t i = 0; i < frames; ++i)
            planar[std::size_t(i)] = planar[std::size_t(frames + i)] =
                float((double(i) / rate < stepAt ? 0.1 : 0.4) * std::sin(2.0 * std::numbers::pi * 400.0 * double(i) / rate));
        writeFloatWav(folder / "song.wav", planar, 2, std::int64_t(rate));
    }
    AudioEngine engine({}, PulseAudioOutputDevice::openDefault());
    engine.loadFile(folder / "song.wav");
    Recorder recorder(server);
    awaitRecording(recorder);
    const auto heardFor = [&](std::int64_t from, double s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (recorder.frames() < from + std::int64_t(s * rate) && std::chrono::steady_clock::now() < deadline) pump(0.002);
    };
    std::mt19937 random(69);
    std::uniform_int_distribution<int> pause(20, 100);
    const auto row = [](const std::string& name, std::vector<double> v) {
        std::printf("  %-44s", name.c_str());
        for (const double x : v) std::printf(" %6.1f", x);
        std::sort(v.begin(), v.end());
        std::printf("  median %6.1f ms, worst %6.1f ms\n", v[v.size() / 2], v.back());
    };
    std::printf("\nKey to heard speed change, alone and as the last move of a drag (%d takes):\n", takes);
    for (const bool drag : {false, true}) {
        std::vector<double> delays;
        for (int take = 0; take < takes; ++take) {
            engine.setPlaybackSpeed(1.0);
            engine.seek(stepAt - (drag ? 4.0 : 2.5));
            std::int64_t from = recorder.frames();
            engine.resume(false);
            heardFor(from, 0.6);
            double speed = 1.0, step = 0.02;
            if (drag) {
                from = recorder.frames();
                for (double t = 0.0; t < 1.5; t += pause(random) * 0.001) {
                    heardFor(from, t);
                    if (speed + step > 1.12 + 1e-9 || speed + step < 0.9 - 1e-9) step = -step;
                    speed = std::round((speed + step) * 100.0) / 100.0;
                    engine.setPlaybackSpeed(speed);
                }
                heardFor(from, 1.5 + pause(random) * 0.001);
            }
            const std::int64_t pressed = recorder.frames();
            const double remaining = stepAt - engine.heardPosition();
            engine.setPlaybackSpeed(2.0);
            heardFor(pressed, 2.0);
            const std::int64_t heard = levelCrossing(recorder.samples(), pressed, 400.0, 0.25, true);
            const double after = heard < 0 ? -1.0 : double(heard - pressed) / rate;
            // remaining = speed * delay + 2.0 * (after - delay)
            delays.push_back(heard < 0 ? -1.0 : 1000.0 * (2.0 * after - remaining) / (2.0 - speed));
            engine.pause();
            pump(0.2);
        }
        row(drag ? "last move of a 1.5-s drag, to 2.0x" : "one move, 1.0x to 2.0x", delays);
    }
}

// mpv on the same path (the control): the burst's chord song steady at 1.0x and 0.9x, and its
// speed dragged across 1.0x as in the bursts (a move every 20 to 100 ms between 0.9x and 1.12x,
// through its IPC socket), with its default stretcher and with Rubber Band's finer engine; holes
// as in the bursts, mpv's own share of a core.
void mpvDragRows(SoundServer& server) {
    QTemporaryDir dir;
    const std::filesystem::path folder(dir.path().toStdString());
    const auto frames = std::int64_t(40.0 * rate);
    {
        std::vector<float> planar(std::size_t(2 * frames));
        for (std::int64_t i = 0; i < frames; ++i) {
            const double t = double(i) / rate;
            const double swell = 0.75 + 0.25 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
            planar[std::size_t(i)] = planar[std::size_t(frames + i)] =
                float(swell * (0.12 * std::sin(2.0 * std::numbers::pi * 220.0 * t) + 0.08 * std::sin(2.0 * std::numbers::pi * 330.0 * t) +
                               0.06 * std::sin(2.0 * std::numbers::pi * 550.0 * t)));
        }
        writeFloatWav(folder / "song.wav", planar, 2, std::int64_t(rate));
    }
    const std::string socketPath = (folder / "mpv.sock").string();
    std::printf("\nmpv on the same path (5 s each; its own share of a core):\n");
    for (const bool finer : {false, true}) {
        for (const int kind : {0, 1, 2}) {  // steady 1.0x, steady 0.9x, dragged
            std::vector<std::string> args = {"mpv", "--no-config", "--no-terminal", "--no-video", "--ao=pulse",
                                             "--input-ipc-server=" + socketPath, "--start=1",
                                             std::string("--speed=") + (kind == 1 ? "0.9" : "1.0"),
                                             (folder / "song.wav").string()};
            if (finer) args.insert(args.begin() + 5, "--af=rubberband=engine=finer");
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            Recorder recorder(server);
            awaitRecording(recorder);
            pid_t pid = 0;
            if (posix_spawnp(&pid, "mpv", nullptr, nullptr, argv.data(), environ) != 0) {
                std::printf("  mpv not installed\n");
                return;
            }
            const auto ticks = [pid] { return cpuSeconds("/proc/" + std::to_string(pid) + "/stat"); };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!recorder.hasSoundAfter(0) && std::chrono::steady_clock::now() < deadline) pump(0.01);
            pump(steadyAfterSeconds);
            const std::int64_t from = recorder.frames();
            const double cpu0 = ticks();
            const auto t0 = std::chrono::steady_clock::now();
            std::mt19937 random(69);
            std::uniform_int_distribution<int> pause(20, 100);
            double speed = 1.0, step = 0.02, t = 0.0;
            while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < 5.0) {
                if (kind != 2) {
                    pump(0.05);
                    continue;
                }
                t += pause(random) * 0.001;
                while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < t) pump(0.002);
                if (speed + step > 1.12 + 1e-9 || speed + step < 0.9 - 1e-9) step = -step;
                speed = std::round((speed + step) * 100.0) / 100.0;
                char json[96];
                std::snprintf(json, sizeof json, "{\"command\":[\"set_property\",\"speed\",%.2f]}\n", speed);
                mpvCommand(socketPath, json);
            }
            const double cpu1 = ticks();
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const std::int64_t to = recorder.frames();
            ::kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            recorder.stop();
            const std::vector<float> heard = recorder.samples();
            const std::vector<float> playing(heard.begin() + 2 * from, heard.begin() + 2 * std::min<std::int64_t>(to, std::int64_t(heard.size() / 2)));
            const auto holes = silences(playing, std::int64_t(0.001 * rate), 1e-4f);
            const char* what = kind == 0 ? "steady play at 1.0x" : kind == 1 ? "steady play at 0.9x" : "speed dragged across 1.0x";
            const std::string name = std::string("mpv") + (finer ? " (Rubber Band, finer), " : ", ") + what;
            std::printf("  %-58s %3zu holes; %5.1f %% of a core\n", name.c_str(), holes.size(), 100.0 * (cpu1 - cpu0) / wall);
        }
    }
}

// Bursts of changes while playing, each beside steady play in the same run: a 5-s speed drag
// across 1.0x (a move every 20 to 100 ms, by 0.02 between 0.9x and 1.12x), speeds typed 0.5 / 2.0
// every 24 ms, a stem's mute toggled 10 times a second at 1.5x on cores 0-1 beside two busy loops
// (a split's load), and a stem's volume dragged at 50 steps a second at 1.5x. Holes: digital
// silence of 1 ms or more; steps: one-sample jumps larger than twice the music's own; the share
// of a core and the thread wake-ups a second are the whole program's.
// What a restarted stretcher's first blocks cost on the render thread (offline, the render thread
// being this one): a start at the song's start (primed on silence) beside a seek into the middle
// while playing (primed on the music before the seek point), at 1.5x. Each row: the first block
// after the change, the second, and a steady block, as medians and the worst of `takes`.
void restartCostRows(int takes) {
    QTemporaryDir dir;
    const std::filesystem::path song = std::filesystem::path(dir.path().toStdString()) / "song.wav";
    writeMusicLikeSong(song, 30.0, rate);
    constexpr std::uint32_t block = PulseAudioOutputDevice::blockFrames;
    auto owned = std::make_unique<OfflineOutputDevice>(AudioFormat(rate, 2), block);
    OfflineOutputDevice* device = owned.get();
    AudioEngine engine({}, std::move(owned));
    engine.loadFile(song);
    engine.setPlaybackSpeed(1.5);
    std::vector<float> left(block), right(block);
    float* channels[2] = {left.data(), right.data()};
    const auto blockMs = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        device->renderInto(block, channels);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("\nA restarted stretcher's first blocks at 1.5x (%u frames, %.1f ms of sound each), %d takes, "
                "median / worst ms:\n", block, 1000.0 * block / rate, takes);
    const auto row = [&](const char* name, const std::function<void(int)>& change) {
        std::vector<double> first, second, steady;
        for (int i = 0; i < takes; ++i) {
            change(i);
            first.push_back(blockMs());
            second.push_back(blockMs());
            for (int k = 0; k < 20; ++k) steady.push_back(blockMs());
        }
        std::printf("  %-52s first %6.2f / %6.2f, second %6.2f / %6.2f, steady %5.2f / %5.2f\n", name, median(first),
                    *std::max_element(first.begin(), first.end()), median(second),
                    *std::max_element(second.begin(), second.end()), median(steady),
                    *std::max_element(steady.begin(), steady.end()));
    };
    engine.play();
    for (int k = 0; k < 50; ++k) blockMs();
    row("start at the song's start (primed on silence)", [&](int) {
        engine.stop();
        engine.seek(0.0);
        engine.play();
    });
    row("seek while playing (primed on the music before it)", [&](int i) { engine.seek(5.0 + 0.37 * i); });
    engine.stop();
}

// The threads of process `pid` (this one's: "self").
std::vector<pid_t> tasksOf(const std::string& pid) {
    std::vector<pid_t> ids;
    if (DIR* tasks = opendir(("/proc/" + pid + "/task").c_str())) {
        while (dirent* e = readdir(tasks))
            if (e->d_name[0] != '.') ids.push_back(pid_t(std::atoi(e->d_name)));
        closedir(tasks);
    }
    return ids;
}

// A song played at 1.5x on cores 0-1 beside two busy loops and a split of the song running on the
// same cores (a process of its own), for `seconds` a take: holes, the longest, how often the
// stream ran dry, and the queue it kept at the end. Takes: the render thread as the program gets
// it; the same thread put back to normal priority (a user the system grants no raised one); and
// that with the split's threads at the idle scheduling class rather than nice 10.
void underLoadRows(SoundServer& server, const char* self, double seconds) {
    installFullSizeRandomStemModel(DemucsStemSeparationModel::htdemucs6s);
    QTemporaryDir dir;
    const std::filesystem::path song = std::filesystem::path(dir.path().toStdString()) / "song.wav";
    writeMusicLikeSong(song, 60.0, rate);
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    pinProcess(twoCores());
    Busy busy(2);
    SplitBeside split(self, song);
    std::printf("\nA song at 1.5x on cores 0-1 beside two busy loops and a split on the same cores (%.0f s a take; "
                "holes: digital silence of 2 ms or more):\n", seconds);
    const auto splitCpu = [&] { return cpuSeconds("/proc/" + std::to_string(split.pid) + "/stat"); };
    const auto take = [&](const std::string& name, const std::function<void()>& prepare) {
        // A device of its own: what one take taught the output (a deeper queue) is not carried
        // into the next.
        auto* device = PulseAudioOutputDevice::openDefault().release();
        AudioEngine engine({}, std::unique_ptr<AudioOutputDevice>(device));
        pinProcess(twoCores());
        engine.loadFile(song);
        engine.setPlaybackSpeed(1.5);
        engine.seek(2.0);
        Recorder recorder(server);
        awaitRecording(recorder);
        const std::uint64_t dry0 = device->underflowCount();
        engine.play();
        pump(0.5);
        if (prepare) prepare();
        const double split0 = splitCpu();
        const auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
            if (prepare) prepare();  // threads the split starts meanwhile
            pump(1.0);
        }
        const double splitShare = (splitCpu() - split0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        engine.pause();
        pump(0.3);
        recorder.stop();
        const std::vector<float> heard = recorder.samples();
        const std::int64_t first = firstSoundFrame(heard, 1e-3f), last = lastSoundFrame(heard, 1e-3f);
        std::size_t holes = 0;
        double longest = 0.0, total = 0.0;
        if (first >= 0)
            for (const Silence& h : silences(std::vector<float>(heard.begin() + 2 * first, heard.begin() + 2 * (last + 1)),
                                             std::int64_t(0.002 * rate))) {
                ++holes;
                longest = std::max(longest, 1000.0 * double(h.frames) / rate);
                total += 1000.0 * double(h.frames) / rate;
            }
        std::printf("  %-62s %3zu holes (longest %6.1f ms, %7.1f ms in all), %3llu dry; the split %5.1f %% of a core; "
                    "load %.1f\n", name.c_str(), holes, longest, total,
                    (unsigned long long)(device->underflowCount() - dry0), 100.0 * splitShare, [] {
                        double load = 0.0;
                        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
                            if (std::fscanf(f, "%lf", &load) != 1) load = 0.0;
                            std::fclose(f);
                        }
                        return load;
                    }());
    };
    const auto renderThreadsToNormal = [] {
        for (const pid_t id : tasksOf("self")) {
            if (sched_getscheduler(id) == SCHED_OTHER) continue;
            sched_param normal{};
            sched_setscheduler(id, SCHED_OTHER, &normal);
            setpriority(PRIO_PROCESS, id_t(id), 0);
        }
    };
    const auto splitIdle = [&] {
        sched_param none{};
        for (const pid_t id : tasksOf(std::to_string(split.pid))) sched_setscheduler(id, SCHED_IDLE, &none);
    };
    take("render thread as granted", nullptr);
    take("render thread at normal priority", renderThreadsToNormal);
    take("render thread at normal priority, the split at the idle class", [&] {
        renderThreadsToNormal();
        splitIdle();
    });
    pinProcess(all);
}

// Seeks to places anywhere in a song (as clicks on the waveform land), one every `gap` seconds of
// what is heard, at 1.0x and 1.5x: holes (digital silence of 1 ms or more between sound), each
// with how long after the seek before it it began, and how often the stream ran dry.
void clickSeekRows(SoundServer& server, int seeks, double gap) {
    QTemporaryDir dir;
    const std::filesystem::path song = std::filesystem::path(dir.path().toStdString()) / "song.wav";
    writeMusicLikeSong(song, 60.0, rate);
    auto* device = PulseAudioOutputDevice::openDefault().release();
    AudioEngine engine({}, std::unique_ptr<AudioOutputDevice>(device));
    engine.loadFile(song);
    std::printf("\n%d seeks to anywhere in a 48 kHz song, one every %.2f s heard (holes: digital silence of 1 ms "
                "or more):\n", seeks, gap);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> place(1.0, 55.0);
    for (const double speed : {1.0, 1.5}) {
        engine.stop();
        engine.setPlaybackSpeed(speed);
        engine.seek(place(random));
        Recorder recorder(server);
        awaitRecording(recorder);
        const std::uint64_t dry0 = device->underflowCount();
        engine.play();
        const auto heardFor = [&](std::int64_t frames) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (recorder.frames() < frames && std::chrono::steady_clock::now() < deadline) pump(0.002);
        };
        heardFor(std::int64_t(1.0 * rate));
        std::vector<std::int64_t> seekAt;
        for (int i = 0; i < seeks; ++i) {
            seekAt.push_back(recorder.frames());
            engine.seek(place(random));
            heardFor(seekAt.back() + std::int64_t(gap * rate));
        }
        heardFor(recorder.frames() + std::int64_t(0.5 * rate));
        engine.pause();
        pump(0.3);
        recorder.stop();
        const std::vector<float> heard = recorder.samples();
        const std::int64_t first = firstSoundFrame(heard, 1e-3f), last = lastSoundFrame(heard, 1e-3f);
        std::string where;
        std::size_t holes = 0;
        double longest = 0.0;
        if (first >= 0)
            for (const Silence& h : silences(std::vector<float>(heard.begin() + 2 * first, heard.begin() + 2 * (last + 1)),
                                             std::int64_t(0.001 * rate))) {
                ++holes;
                longest = std::max(longest, 1000.0 * double(h.frames) / rate);
                const std::int64_t at = first + h.startFrame;
                std::int64_t after = -1;
                for (const std::int64_t s : seekAt)
                    if (s <= at) after = at - s;
                const std::size_t edge = 2 * std::size_t(std::max<std::int64_t>(at - 1, 0));
                char text[96];
                std::snprintf(text, sizeof text, " %.1f ms %.0f ms after a seek (edge %.3f);", 1000.0 * double(h.frames) / rate,
                              after >= 0 ? 1000.0 * double(after) / rate : -1.0, std::fabs(heard[edge]));
                where += text;
            }
        std::printf("  at %.1fx: %3zu holes (longest %5.1f ms), %3llu dry;%s\n", speed, holes, longest,
                    (unsigned long long)(device->underflowCount() - dry0), where.c_str());
    }
    engine.stop();
}

void burstSection(SoundServer& server) {
    QTemporaryDir dir;
    const std::filesystem::path folder(dir.path().toStdString());
    const auto frames = std::int64_t(40.0 * rate);
    auto writeWave = [&](const std::filesystem::path& path, auto value) {
        std::vector<float> planar(std::size_t(2 * frames));
        for (std::int64_t i = 0; i < frames; ++i)
            planar[std::size_t(i)] = planar[std::size_t(frames + i)] = float(value(double(i) / rate));
        writeFloatWav(path, planar, 2, std::int64_t(rate));
    };
    const auto chord = [](double t) {
        const double swell = 0.75 + 0.25 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
        return swell * (0.12 * std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                        0.08 * std::sin(2.0 * std::numbers::pi * 330.0 * t) +
                        0.06 * std::sin(2.0 * std::numbers::pi * 550.0 * t));
    };
    const float chordStep = float(2.0 * std::numbers::pi / rate * (0.12 * 220.0 + 0.08 * 330.0 + 0.06 * 550.0));
    writeWave(folder / "song.wav", chord);
    std::vector<StemSeparatedFile> stems;
    std::vector<StemMixerChannel> channels;
    float stemsStep = 0.0f;
    for (int k = 0; k < 6; ++k) {
        const double hz = 110.0 * (k + 1);
        const std::string name = "stem" + std::to_string(k);
        writeWave(folder / (name + ".wav"), [hz](double t) { return 0.08 * std::sin(2.0 * std::numbers::pi * hz * t); });
        stems.push_back({name, folder / (name + ".wav")});
        channels.push_back(StemMixerChannel{QString::fromStdString(name), QString::fromStdString(name), 1.0f, false, false});
        stemsStep += float(2.0 * std::numbers::pi * 0.08 * hz / rate);
    }
    auto* device = PulseAudioOutputDevice::openDefault().release();
    AudioEngine engine({}, std::unique_ptr<AudioOutputDevice>(device));
    const std::set<pid_t> beforeRecorder = threadIds();
    Recorder recorder(server);
    std::set<pid_t> recorderThreads;
    for (const pid_t id : threadIds())
        if (!beforeRecorder.count(id)) recorderThreads.insert(id);
    awaitRecording(recorder);
    const auto heardFor = [&](std::int64_t from, double s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (recorder.frames() < from + std::int64_t(s * rate) && std::chrono::steady_clock::now() < deadline) pump(0.002);
    };
    std::printf("\nBursts of changes (5 s each; holes: digital silence of 1 ms or more; steps: jumps above twice the "
                "music's own):\n");
    // Plays 5 s calling `change(i)` at the i-th of the frame offsets `at` (none: steady play).
    // OSTINEL_BENCH_ROWS=<text>: only the rows whose name holds it (to profile one of them).
    const char* only = std::getenv("OSTINEL_BENCH_ROWS");
    double steadyOwn = 0.0, steadyWakes = 0.0;  // of the last steady row
    const auto take = [&](const std::string& name, float ownStep, const std::vector<double>& at,
                          const std::function<void(std::size_t)>& change) {
        if (only && *only && name.find(only) == std::string::npos) return;
        const std::int64_t from = recorder.frames();
        const auto [cpu0, switches0] = usage();
        const double own0 = threadsCpu(recorderThreads);
        const long ownSwitches0 = threadsSwitches(recorderThreads);
        const auto threads0 = threadTimes();
        const auto wall0 = std::chrono::steady_clock::now();
        const std::uint64_t dry0 = device->underflowCount();
        for (std::size_t i = 0; i < at.size(); ++i) {
            heardFor(from, at[i]);
            change(i);
        }
        heardFor(from, 5.0);
        const auto [cpu1, switches1] = usage();
        const double own1 = threadsCpu(recorderThreads);
        const long ownSwitches1 = threadsSwitches(recorderThreads);
        double busiest = 0.0;  // the render thread's
        for (const auto& [id, time] : threadTimes())
            if (!recorderThreads.count(id) && threads0.count(id)) busiest = std::max(busiest, time - threads0.at(id));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const std::vector<float> heard = recorder.samples();
        const std::vector<float> playing(heard.begin() + 2 * from, heard.begin() + 2 * std::min<std::int64_t>(
                                                                                        recorder.frames(), from + std::int64_t(5.0 * rate)));
        const auto holes = silences(playing, std::int64_t(0.001 * rate), 1e-4f);
        double longest = 0.0;
        for (const Silence& h : holes) longest = std::max(longest, double(h.frames) / rate * 1000.0);
        int steps = 0;
        for (std::size_t i = 2; i < playing.size(); ++i)
            if (std::fabs(playing[i] - playing[i - 2]) > 2.0f * ownStep) {
                ++steps;
                i += 96;
            }
        // The program's own share and wake-ups (the recorder's threads left out), and for a burst
        // their ratios to the steady play before it.
        const double own = 100.0 * (own1 - own0) / wall, ownWakes = double(ownSwitches1 - ownSwitches0) / wall;
        std::printf("  %-58s %3zu holes (longest %5.1f ms), %3d steps, %3llu dry; %5.1f %% of a core, %6.0f wake-ups/s; "
                    "without the recorder %5.1f %%, %5.0f wake-ups/s, render thread %5.1f %%",
                    name.c_str(), holes.size(), longest, steps,
                    (unsigned long long)(device->underflowCount() - dry0), 100.0 * (cpu1 - cpu0) / wall,
                    double(switches1 - switches0) / wall, own, ownWakes, 100.0 * busiest / wall);
        if (at.empty()) {
            steadyOwn = own;
            steadyWakes = ownWakes;
            std::printf("\n");
        } else if (steadyOwn > 0.0 && steadyWakes > 0.0) {
            std::printf("; %.2f times steady play's share, %.2f times its wake-ups\n", own / steadyOwn, ownWakes / steadyWakes);
        } else {
            std::printf("\n");
        }
    };
    const auto start = [&](double speed) {
        engine.setPlaybackSpeed(speed);
        engine.seek(1.0);
        const std::int64_t from = recorder.frames();
        engine.resume(false);
        heardFor(from, 0.6);
    };
    std::mt19937 random(69);
    std::uniform_int_distribution<int> pause(20, 100);

    engine.loadFile(folder / "song.wav");
    start(1.0);
    take("song, steady play at 1.0x", chordStep, {}, nullptr);
    std::vector<double> at;
    for (double t = 0.0; t < 5.0; t += pause(random) * 0.001) at.push_back(t);
    double speed = 1.0, step = 0.02;
    take("song, speed dragged across 1.0x (a move every 20-100 ms)", chordStep, at, [&](std::size_t) {
        if (speed + step > 1.12 + 1e-9 || speed + step < 0.9 - 1e-9) step = -step;
        speed += step;
        engine.setPlaybackSpeed(std::round(speed * 100.0) / 100.0);
    });
    at.clear();
    for (double t = 0.0; t < 5.0; t += 0.024) at.push_back(t);
    take("song, speed typed 0.5 / 2.0 every 24 ms", chordStep, at,
         [&](std::size_t i) { engine.setPlaybackSpeed(i % 2 ? 2.0 : 0.5); });
    stretchedSongRows(start, [&](const std::string& name, const std::vector<double>& times,
                                 const std::function<void(std::size_t)>& change) { take(name, chordStep, times, change); });
    engine.pause();

    engine.filePlayer().loadStems(stems);
    engine.setDuration(engine.filePlayer().duration);
    engine.setStemMixerChannels(channels);
    engine.applyStemMix();
    start(1.5);
    take("six stems, steady play at 1.5x", stemsStep, {}, nullptr);
    at.clear();
    for (double t = 0.0; t < 5.0; t += 0.02) at.push_back(t);
    take("six stems, a volume dragged at 50 steps/s at 1.5x", stemsStep, at, [&](std::size_t i) {
        engine.setStemVolume("stem3", float(0.5 + 0.5 * std::cos(double(i) * 0.1)));
    });
    {
        cpu_set_t all;
        sched_getaffinity(0, sizeof all, &all);
        pinProcess(twoCores());
        Busy busy(2);  // forked after the pin: on the same two cores
        take("six stems, steady play at 1.5x, cores 0-1, two busy loops", stemsStep, {}, nullptr);
        at.clear();
        for (double t = 0.0; t < 5.0; t += 0.1) at.push_back(t);
        take("six stems, a mute toggled 10/s at 1.5x, cores 0-1, two busy loops", stemsStep, at,
             [&](std::size_t) { engine.toggleStemMute("stem3"); });
        pinProcess(all);
    }
    engine.pause();

    // Paused: a mixer change is set and nothing is rendered. 5 s of the paused program left
    // alone, beside a volume dragged at 50 steps a second and a mute toggled 10 times a second
    // (the whole program's share of a core and its thread wake-ups; the blocks the output
    // rendered meanwhile).
    const auto pausedTake = [&](const std::string& name, double every, const std::function<void(std::size_t)>& change) {
        if (only && *only && name.find(only) == std::string::npos) return;
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!device->isIdle() && std::chrono::steady_clock::now() < settled) pump(0.01);
        const auto renderedUpTo = [&] {
            const std::optional<AudioTime> last = engine.engine().outputNode()->lastRenderTime();
            return last ? last->sampleTime : std::int64_t(0);
        };
        const std::int64_t rendered0 = renderedUpTo();
        const auto [cpu0, switches0] = usage();
        const double own0 = threadsCpu(recorderThreads);
        const auto wall0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; std::chrono::steady_clock::now() - wall0 < std::chrono::seconds(5); ++i) {
            if (change) change(i);
            pump(every);
        }
        const auto [cpu1, switches1] = usage();
        const double own1 = threadsCpu(recorderThreads);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        std::printf("  %-58s %5.1f %% of a core, %6.0f wake-ups/s (without the recorder %5.1f %%); %.0f ms rendered\n",
                    name.c_str(), 100.0 * (cpu1 - cpu0) / wall, double(switches1 - switches0) / wall,
                    100.0 * (own1 - own0) / wall, 1000.0 * double(renderedUpTo() - rendered0) / rate);
    };
    pausedTake("six stems, paused, left alone", 0.02, nullptr);
    pausedTake("six stems, paused, a volume dragged at 50 steps/s", 0.02, [&](std::size_t i) {
        engine.setStemVolume("stem3", float(0.5 + 0.5 * std::cos(double(i) * 0.1)));
    });
    pausedTake("six stems, paused, a mute toggled 10/s", 0.1, [&](std::size_t) { engine.toggleStemMute("stem3"); });
}

// Key to heard change while playing, each kind of change beside a Pause in the same take and
// beside mpv's seek through its IPC socket, in the same run: the song is a 400 Hz tone at 0.1
// that steps to 0.4 at 10 s (a seek, a loop set and a speed change are heard when the step is),
// the mixer's stems a 400 Hz and a 600 Hz tone at 0.2 (a mute, a solo and a volume step are heard
// when the 600 Hz one falls). Times from the key to the middle of the change as heard (a Pause's
// to the end of its fall).
void changeSection(SoundServer& server, int takes) {
    QTemporaryDir dir;
    const std::filesystem::path folder(dir.path().toStdString());
    const auto seconds = std::int64_t(30.0 * rate);
    auto writeTone = [&](const std::filesystem::path& path, auto level, double hz) {
        std::vector<float> planar(std::size_t(2 * seconds));
        for (std::int64_t i = 0; i < seconds; ++i)
            planar[std::size_t(i)] = planar[std::size_t(seconds + i)] =
                float(level(double(i) / rate) * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
        writeFloatWav(path, planar, 2, std::int64_t(rate));
    };
    const double stepAt = 10.0;
    writeTone(folder / "song.wav", [&](double t) { return t < stepAt ? 0.1 : 0.4; }, 400.0);
    writeTone(folder / "low.wav", [](double) { return 0.2; }, 400.0);
    writeTone(folder / "high.wav", [](double) { return 0.2; }, 600.0);
    const std::vector<StemSeparatedFile> stems = {{"low", folder / "low.wav"}, {"high", folder / "high.wav"}};

    auto* device = PulseAudioOutputDevice::openDefault().release();
    AudioEngine engine({}, std::unique_ptr<AudioOutputDevice>(device));
    Recorder recorder(server);
    awaitRecording(recorder);
    // From the frame the recorder had reached at the key (it reads every 5 ms, so within a few
    // milliseconds of what was heard then), as in the section above.
    auto secondsAfter = [&](std::int64_t pressed, std::int64_t frame) {
        return frame < 0 ? -1.0 : double(frame - pressed) / rate * 1000.0;
    };
    auto heardFor = [&](std::int64_t from, double s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (recorder.frames() < from + std::int64_t(s * rate) && std::chrono::steady_clock::now() < deadline) pump(0.01);
    };
    enum class Kind { seek, loop, speed, mute, solo, volume };
    const struct {
        const char* name;
        Kind kind;
    } kinds[] = {{"seek", Kind::seek},  {"loop set (\"i\", \"o\", \"l\", a drag)", Kind::loop},
                 {"speed 1.0x to 1.5x", Kind::speed}, {"stem mute", Kind::mute},
                 {"stem solo", Kind::solo}, {"stem volume step (1.0 to 0.25)", Kind::volume}};
    std::printf("\nKey to heard change while playing (%d takes; a Pause in the same take; mpv's seek in the same run):\n",
                takes);
    auto row = [](const std::string& name, std::vector<double> v) {
        std::printf("  %-44s", name.c_str());
        for (const double x : v) std::printf(" %6.1f", x);
        std::sort(v.begin(), v.end());
        std::printf("  median %6.1f ms\n", v[v.size() / 2]);
    };
    bool stemsLoaded = false;
    for (const auto& k : kinds) {
        const bool mixer = k.kind == Kind::mute || k.kind == Kind::solo || k.kind == Kind::volume;
        if (mixer && !stemsLoaded) {
            engine.loadFile(folder / "low.wav");
            engine.filePlayer().loadStems(stems);
            engine.setDuration(engine.filePlayer().duration);
            stemsLoaded = true;
        } else if (!mixer) {
            engine.loadFile(folder / "song.wav");
        }
        std::vector<double> changes, pauses;
        for (int take = 0; take < takes; ++take) {
            engine.setLoopRegion(std::nullopt);
            engine.setPlaybackSpeed(1.0);
            if (mixer) {
                engine.setStemMixerChannels({StemMixerChannel{"low", "low", 1.0f, false, false},
                                             StemMixerChannel{"high", "high", 1.0f, false, false}});
                engine.applyStemMix();
            }
            engine.seek(k.kind == Kind::speed ? stepAt - 1.2 : 2.0);
            std::int64_t from = recorder.frames();
            engine.resume(false);
            heardFor(from, 0.6);
            from = recorder.frames();
            const double remaining = stepAt - engine.heardPosition();
            const std::int64_t pressed = recorder.frames();
            switch (k.kind) {
            case Kind::seek: engine.seek(stepAt + 2.0); break;
            case Kind::loop:
                engine.setLoopRegion(LoopRegion{stepAt + 2.0, stepAt + 6.0});
                engine.play();
                break;
            case Kind::speed: engine.setPlaybackSpeed(1.5); break;
            case Kind::mute: engine.toggleStemMute("high"); break;
            case Kind::solo: engine.toggleStemSolo("low"); break;
            case Kind::volume: engine.setStemVolume("high", 0.25f); break;
            }
            heardFor(from, 0.8);
            const std::vector<float> heard = recorder.samples();
            double ms = secondsAfter(pressed, mixer ? levelCrossing(heard, from, 600.0, 0.1, false)
                                                    : levelCrossing(heard, from, 400.0, 0.25, true));
            // The step comes when the song gets there: at 1.0x up to the change, 1.5x after it.
            if (k.kind == Kind::speed && ms >= 0.0) ms = (ms - remaining / 1.5 * 1000.0) / (1.0 - 1.0 / 1.5);
            changes.push_back(ms);
            from = recorder.frames();
            const std::int64_t pausePressed = from;
            engine.pause();
            heardFor(from, 0.3);
            const std::vector<float> after = recorder.samples();
            std::int64_t last = -1;
            for (std::int64_t i = from; i < std::int64_t(after.size() / 2); ++i)
                if (std::fabs(after[std::size_t(2 * i)]) >= 1e-3f) last = i;
            pauses.push_back(secondsAfter(pausePressed, last));
        }
        row(k.name, changes);
        row(std::string("  Pause in the same takes"), pauses);
    }

    burstSection(server);

    // mpv: the same song from 2 s, a seek to 12 s through its IPC socket.
    std::vector<double> mpv;
    const std::string socketPath = (folder / "mpv.sock").string();
    for (int take = 0; take < takes; ++take) {
        std::vector<std::string> args = {"mpv", "--no-config", "--no-terminal", "--no-video", "--ao=pulse",
                                         "--input-ipc-server=" + socketPath, "--start=2",
                                         (folder / "song.wav").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "mpv", nullptr, nullptr, argv.data(), environ) != 0) {
            std::printf("  %-44s mpv not installed\n", "mpv seek (IPC)");
            return;
        }
        const std::int64_t started = recorder.frames();
        // Playing for 0.6 s once heard.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!recorder.hasSoundAfter(started) && std::chrono::steady_clock::now() < deadline) pump(0.01);
        heardFor(recorder.frames(), 0.6);
        const std::int64_t from = recorder.frames();
        const std::int64_t pressed = from;
        const bool sent = mpvCommand(socketPath, "{\"command\":[\"seek\",12,\"absolute\"]}\n");
        heardFor(from, 0.8);
        mpv.push_back(sent ? secondsAfter(pressed, levelCrossing(recorder.samples(), from, 400.0, 0.25, true)) : -1.0);
        ::kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pump(0.3);
    }
    row("mpv seek (IPC socket)", mpv);
}

}  // namespace

int main(int argc, char** argv) {
    // The split's model and its stems go into a data folder of this run only.
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    QCoreApplication app(argc, argv);
    const bool stemsOnly = argc > 1 && std::string(argv[1]) == "stems";
    const bool songOnly = argc > 1 && std::string(argv[1]) == "song";
    const bool latencyOnly = argc > 1 && std::string(argv[1]) == "latency";
    const bool changesOnly = argc > 1 && std::string(argv[1]) == "changes";
    if (argc > 2 && std::string(argv[1]) == "split-loop") return splitLoop(argv[2]);
    if (argc > 2 && std::string(argv[1]) == "soak") {
        SoundServer server;
        if (!server.isRunning()) {
            std::cerr << "No PulseAudio server: " << server.error() << "\n";
            return 1;
        }
        server.useForOutput();
        soak(server, argv[2], argc > 3 ? std::atof(argv[3]) : 10.0, argc > 4 ? argv[4] : "");
        return 0;
    }
    const double seconds =
        stemsOnly || songOnly ? (argc > 2 ? std::atof(argv[2]) : 8.0) : argc > 1 ? std::atof(argv[1]) : 40.0;
    SoundServer server;
    if (!server.isRunning()) {
        std::cerr << "No PulseAudio server: " << server.error() << "\n";
        return 1;
    }
    server.useForOutput();
    if (stemsOnly) {
        stemsSection(server, seconds, argv[0]);
        return 0;
    }
    if (songOnly) {
        songSection(server, seconds);
        return 0;
    }
    if (latencyOnly) {
        latencySection(server, argc > 2 ? std::atoi(argv[2]) : 5);
        changeSection(server, argc > 2 ? std::atoi(argv[2]) : 5);
        return 0;
    }
    if (changesOnly) {
        changeSection(server, argc > 2 ? std::atoi(argv[2]) : 5);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "mpv-drag") {
        mpvDragRows(server);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "drag-latency") {
        dragLastMoveRows(server, argc > 2 ? std::atoi(argv[2]) : 5);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "click-seeks") {
        clickSeekRows(server, argc > 2 ? std::atoi(argv[2]) : 30, argc > 3 ? std::atof(argv[3]) : 0.7);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "under-load") {
        underLoadRows(server, argv[0], argc > 2 ? std::atof(argv[2]) : 20.0);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "restart-cost") {
        restartCostRows(argc > 2 ? std::atoi(argv[2]) : 40);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "split-cost") {
        afterSplitSection(server, 5.0);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "bursts") {
        burstSection(server);
        mpvDragRows(server);
        dragLastMoveRows(server, 5);
        afterSplitSection(server, 5.0);
        return 0;
    }
    installFullSizeRandomStemModel(DemucsStemSeparationModel::htdemucs);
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
    songSection(server, 8.0);
    stemsSection(server, 8.0, argv[0]);
    return 0;
}
