// Stem mixer changes while playing, heard through a private PulseAudio server (its null sink's
// monitor recorded): a stem's mute, a solo and a volume step, each beside a Pause in the same
// take, at 0.75x, 1.0x and 1.5x, on all cores and on cores 0-1 beside two busy loops (a split's
// load). Then what the two ways of mixing stems cost at 1.5x: mixed and stretched once, or each
// stem stretched on its own (so that a mix could be made again from what is stretched).
//
//   build/bench/audio/mixer_latency_bench [takes]   heard rows and the cost rows (5 takes)
//   build/bench/audio/mixer_latency_bench cost      the cost rows only
//   build/bench/audio/mixer_latency_bench bursts    the held-down mute rows only, each toggle's time

#include "HeardBenchSupport.h"
#include "SoundServer.h"
#include "WavWriter.h"

#include "audio/AudioEngine.h"
#include "platform/audio/AudioTimePitchNode.h"
#include "platform/audio/PulseAudioOutputDevice.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <rubberband/RubberBandStretcher.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace ostinel;
using namespace ostinel::testing;

namespace {

constexpr double rate = SoundServer::sampleRate;

// Every thread of this process on cores 0-1 (as `taskset -c 0,1`; threads made later inherit it
// from the main one) but for `spared` (the recorder's: it stands for the ear, not the program),
// as long as it lives; with two threads spinning there, or a split in a process of its own
// (another bench's "split-loop", which splits a song again and again) on the same cores.
class TwoLoadedCores {
public:
    enum class Load { busyLoops, split };
    TwoLoadedCores(Load load, const std::set<pid_t>& spared, const std::filesystem::path& splitter,
                   const std::filesystem::path& song) {
        cpu_set_t two;
        CPU_ZERO(&two);
        CPU_SET(0, &two);
        CPU_SET(1, &two);
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (dirent* e = readdir(tasks)) {
                if (e->d_name[0] == '.') continue;
                const pid_t tid = pid_t(std::atoi(e->d_name));
                cpu_set_t old;
                if (spared.contains(tid)) continue;
                if (sched_getaffinity(tid, sizeof old, &old) == 0 && sched_setaffinity(tid, sizeof two, &two) == 0)
                    saved_.push_back({tid, old});
            }
            closedir(tasks);
        }
        if (load == Load::busyLoops) {
            for (int i = 0; i < 2; ++i)
                spinners_.emplace_back([this] {
                    volatile double x = 1.0;
                    while (!stop_.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
                });
            return;
        }
        // The child inherits the main thread's cores.
        std::vector<std::string> args = {splitter.string(), "split-loop", song.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&split_, splitter.c_str(), nullptr, nullptr, argv.data(), environ) != 0) split_ = 0;
        pump(12.0);  // past installing and reading the model
    }
    ~TwoLoadedCores() {
        stop_.store(true);
        for (auto& t : spinners_) t.join();
        if (split_ > 0) {
            kill(split_, SIGKILL);
            int status = 0;
            waitpid(split_, &status, 0);
        }
        for (const auto& [tid, old] : saved_) sched_setaffinity(tid, sizeof old, &old);
    }

private:
    std::vector<std::pair<pid_t, cpu_set_t>> saved_;
    std::vector<std::thread> spinners_;
    std::atomic<bool> stop_{false};
    pid_t split_ = 0;
};

// The first frame from `from` on where the level of `hz` falls below `threshold`; -1: none.
std::int64_t fallOf(const std::vector<float>& stereo, std::int64_t from, double hz, double threshold) {
    const auto half = std::int64_t(0.005 * rate);
    for (std::int64_t at = std::max(from, half); at + half < std::int64_t(stereo.size() / 2); at += 24)
        if (levelAt(stereo, at, hz) < threshold) return at;
    return -1;
}

struct Row {
    std::vector<double> change, pause, call;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
}
double worst(const std::vector<double>& v) { return v.empty() ? -1.0 : *std::max_element(v.begin(), v.end()); }

// Two stems, a 400 Hz and a 600 Hz tone at 0.2 each: a mute of the high one, a solo of the low one
// and the high one's volume 1.0 to 0.25 are each heard when the 600 Hz level falls through 0.1
// (the middle of the change); a Pause when the last sound of its fall is heard. Times from the key
// as the recorder had it then (it reads every 5 ms).
void heardSection(SoundServer& server, int takes, const std::filesystem::path& splitter, bool burstsOnly) {
    QTemporaryDir dir;
    const std::filesystem::path folder(dir.path().toStdString());
    const auto frames = std::int64_t(60.0 * rate);
    auto writeTone = [&](const std::filesystem::path& path, double hz) {
        std::vector<float> planar(std::size_t(2 * frames));
        for (std::int64_t i = 0; i < frames; ++i)
            planar[std::size_t(i)] = planar[std::size_t(frames + i)] =
                float(0.2 * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
        writeFloatWav(path, planar, 2, std::int64_t(rate));
    };
    writeTone(folder / "low.wav", 400.0);
    writeTone(folder / "high.wav", 600.0);
    auto* device = PulseAudioOutputDevice::openDefault().release();
    AudioEngine engine({}, std::unique_ptr<AudioOutputDevice>(device));
    engine.loadFile(folder / "low.wav");
    engine.filePlayer().loadStems({{"low", folder / "low.wav"}, {"high", folder / "high.wav"}});
    engine.setDuration(engine.filePlayer().duration);
    writeTone(folder / "song.wav", 220.0);
    const std::set<pid_t> before = threadIds();
    Recorder recorder(server);
    std::set<pid_t> recorderThreads;
    for (const pid_t id : threadIds())
        if (!before.contains(id)) recorderThreads.insert(id);
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (recorder.frames() == 0 && std::chrono::steady_clock::now() < deadline) pump(0.02);
        pump(0.5);
    }
    auto heardFor = [&](std::int64_t from, double s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (recorder.frames() < from + std::int64_t(s * rate) && std::chrono::steady_clock::now() < deadline)
            pump(0.01);
    };
    auto ms = [](std::int64_t pressed, std::int64_t frame) {
        return frame < 0 ? -1.0 : double(frame - pressed) / rate * 1000.0;
    };
    enum class Kind { mute, solo, volume };
    const struct {
        const char* name;
        Kind kind;
    } kinds[] = {{"mute", Kind::mute}, {"solo", Kind::solo}, {"volume 1.0 to 0.25", Kind::volume}};

    std::printf("Key to heard mixer change while playing, %d takes each, a Pause in the same take (ms):\n", takes);
    std::printf("  %-40s %7s %7s %7s %7s %9s %8s %7s %8s\n", "", "change", "worst", "Pause", "worst", "behind",
                "worst", "call", "400 Hz");
    std::printf("  %-40s %7s %7s %7s %7s %9s %8s %7s %8s\n", "", "median", "", "median", "", "Pause med", "behind",
                "median", "low dB");
    enum class Load { none, busyLoops, split };
    for (const Load loaded : {Load::none, Load::busyLoops, Load::split}) {
        std::unique_ptr<TwoLoadedCores> load;
        if (loaded != Load::none)
            load = std::make_unique<TwoLoadedCores>(
                loaded == Load::split ? TwoLoadedCores::Load::split : TwoLoadedCores::Load::busyLoops, recorderThreads,
                splitter, folder / "song.wav");
        for (const double speed : {0.75, 1.0, 1.5}) {
            if (burstsOnly) break;
            for (const auto& k : kinds) {
                Row row;
                std::vector<double> behind;
                double lowest = 1.0;
                for (int take = 0; take < takes; ++take) {
                    engine.setStemMixerChannels({StemMixerChannel{"low", "low", 1.0f, false, false},
                                                 StemMixerChannel{"high", "high", 1.0f, false, false}});
                    engine.applyStemMix();
                    engine.setPlaybackSpeed(speed);
                    engine.seek(2.0 + 3.0 * take);
                    std::int64_t from = recorder.frames();
                    engine.resume(false);
                    heardFor(from, 0.7);
                    from = recorder.frames();
                    const auto t0 = std::chrono::steady_clock::now();
                    switch (k.kind) {
                    case Kind::mute: engine.toggleStemMute("high"); break;
                    case Kind::solo: engine.toggleStemSolo("low"); break;
                    case Kind::volume: engine.setStemVolume("high", 0.25f); break;
                    }
                    row.call.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                    heardFor(from, 0.5);
                    const std::vector<float> heard = recorder.samples();
                    const double change = ms(from, fallOf(heard, from, 600.0, 0.1));
                    // The other stem goes on through the change at its own level.
                    for (std::int64_t at = from; at + std::int64_t(0.006 * rate) < std::int64_t(heard.size() / 2) &&
                                                 at < from + std::int64_t(0.3 * rate);
                         at += 24)
                        lowest = std::min(lowest, levelAt(heard, at, 400.0) / 0.2);
                    from = recorder.frames();
                    engine.pause();
                    heardFor(from, 0.3);
                    const std::vector<float> after = recorder.samples();
                    std::int64_t last = -1;
                    for (std::int64_t i = from; i < std::int64_t(after.size() / 2); ++i)
                        if (std::fabs(after[2 * std::size_t(i)]) >= 1e-3f) last = i;
                    const double pause = ms(from, last);
                    row.change.push_back(change);
                    row.pause.push_back(pause);
                    behind.push_back(change - pause);
                }
                const std::string name = std::string(k.name) + " at " + std::to_string(speed).substr(0, 4) + "x" +
                                         (loaded == Load::busyLoops ? ", 0-1 + 2 busy"
                                          : loaded == Load::split   ? ", 0-1 + a split"
                                                                    : "");
                std::printf("  %-40s %7.1f %7.1f %7.1f %7.1f %9.1f %8.1f %7.2f %8.1f\n", name.c_str(),
                            median(row.change), worst(row.change), median(row.pause), worst(row.pause), median(behind),
                            worst(behind), median(row.call), 20.0 * std::log10(std::max(lowest, 1e-6)));
                std::fflush(stdout);
            }
        }
        // A mute held down at 1.5x (toggled every 100 ms for 4 s): each toggle heard as a flip of
        // the 600 Hz tone (from its key to the middle of the fall or rise) before the next key, or
        // taken into a later one (the tone still where the last flip left it at the next key).
        engine.setStemMixerChannels({StemMixerChannel{"low", "low", 1.0f, false, false},
                                     StemMixerChannel{"high", "high", 1.0f, false, false}});
        engine.applyStemMix();
        engine.setPlaybackSpeed(1.5);
        engine.seek(2.0);
        std::int64_t from = recorder.frames();
        engine.resume(false);
        heardFor(from, 0.7);
        std::vector<std::int64_t> presses;
        for (int press = 0; press < 40; ++press) {
            if (!presses.empty()) heardFor(presses.back(), 0.1);
            presses.push_back(recorder.frames());
            engine.toggleStemMute("high");
        }
        heardFor(presses.back(), 0.5);
        engine.pause();
        const std::vector<float> heard = recorder.samples();
        std::vector<double> toggles;
        bool up = true;  // where the tone is heard
        std::int64_t t = presses.front();
        for (std::size_t i = 0; i < presses.size(); ++i) {
            const std::int64_t limit = i + 1 < presses.size() ? presses[i + 1] : std::int64_t(heard.size() / 2);
            t = std::max(t, presses[i]);
            for (; t + std::int64_t(0.006 * rate) < limit; t += 24)
                if (up == (levelAt(heard, t, 600.0) < 0.1)) {
                    up = !up;
                    toggles.push_back(ms(presses[i], t));
                    break;
                }
        }
        const std::string name = std::string("mute toggled 10/s at 1.5x") +
                                 (loaded == Load::busyLoops ? ", 0-1 + 2 busy"
                                  : loaded == Load::split   ? ", 0-1 + a split"
                                                            : "");
        std::printf("  %-40s %7.1f %7.1f   (%zu of %zu heard before the next key)\n", name.c_str(), median(toggles),
                    worst(toggles), toggles.size(), presses.size());
        if (burstsOnly) {
            for (const double v : toggles) std::printf(" %.0f", v);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    engine.pause();
}

// This thread's CPU time in seconds.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Six stereo stems of 20 s (a tone each and some noise, so that the stretcher has transients and
// partials to follow) stretched at 1.5x as the time-pitch unit does (real-time mode, its finer
// engine), in blocks of 512 output frames: mixed first and stretched once, or each stretched on
// its own and then mixed. Share of a core = CPU time over the output's playing time.
void costSection() {
    using RubberBand::RubberBandStretcher;
    constexpr int stems = 6;
    constexpr double seconds = 20.0;
    constexpr double speed = 1.5;
    const auto frames = std::size_t(seconds * rate);
    std::vector<std::vector<float>> input(stems * 2, std::vector<float>(frames));
    std::uint32_t noise = 1;
    for (int s = 0; s < stems; ++s)
        for (std::size_t i = 0; i < frames; ++i) {
            noise = noise * 1664525u + 1013904223u;
            const double t = double(i) / rate;
            const double beat = std::fmod(t * (2.0 + s), 1.0) < 0.05 ? 1.0 : 0.2;
            const float v = float(0.1 * beat * std::sin(2.0 * std::numbers::pi * (110.0 * (s + 1)) * t) +
                                  0.02 * (double(noise >> 8) / double(1u << 24) - 0.5));
            input[std::size_t(2 * s)][i] = v;
            input[std::size_t(2 * s + 1)][i] = 0.9f * v;
        }
    const int options = RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionThreadingNever |
                        RubberBandStretcher::OptionChannelsTogether | RubberBandStretcher::OptionEngineFiner;
    // Runs `count` stretchers over `channelsOf(k)`; returns the share of a core.
    auto run = [&](int count, auto channelsOf) {
        std::vector<std::unique_ptr<RubberBandStretcher>> rb;
        for (int k = 0; k < count; ++k) {
            rb.push_back(std::make_unique<RubberBandStretcher>(std::size_t(rate), 2, options, 1.0 / speed, 1.0));
            rb.back()->setMaxProcessSize(2048);
            rb.back()->setPitchScale(AudioTimePitchNode::pitchScale);
        }
        std::vector<float> out(2 * 512), mix(2 * 2048);
        const double t0 = threadSeconds();
        std::size_t produced = 0;
        std::vector<std::size_t> pulled(std::size_t(count), 0);
        const std::size_t outputFrames = std::size_t(double(frames) / speed) - 4096;
        while (produced < outputFrames) {
            for (int k = 0; k < count; ++k) {
                auto& s = *rb[std::size_t(k)];
                while (s.available() < 512) {
                    const std::size_t n = std::min<std::size_t>(std::max<std::size_t>(s.getSamplesRequired(), 256), 2048);
                    if (pulled[std::size_t(k)] + n > frames) break;
                    float* ch[2] = {mix.data(), mix.data() + 2048};
                    channelsOf(k, pulled[std::size_t(k)], n, ch);
                    s.process(ch, n, false);
                    pulled[std::size_t(k)] += n;
                }
                float* o[2] = {out.data(), out.data() + 512};
                s.retrieve(o, 512);
            }
            produced += 512;
        }
        return (threadSeconds() - t0) / (double(produced) / rate);
    };
    const double once = run(1, [&](int, std::size_t at, std::size_t n, float** ch) {
        for (int c = 0; c < 2; ++c) {
            std::fill(ch[c], ch[c] + n, 0.0f);
            for (int s = 0; s < stems; ++s)
                for (std::size_t i = 0; i < n; ++i) ch[c][i] += input[std::size_t(2 * s + c)][at + i];
        }
    });
    const double each = run(stems, [&](int k, std::size_t at, std::size_t n, float** ch) {
        for (int c = 0; c < 2; ++c)
            std::copy_n(input[std::size_t(2 * k + c)].begin() + std::ptrdiff_t(at), n, ch[c]);
    });
    std::printf("\nSix stereo stems stretched at 1.5x (share of one core, the stretcher alone):\n");
    std::printf("  %-52s %6.1f %%\n", "mixed, then stretched once (as played)", 100.0 * once);
    std::printf("  %-52s %6.1f %%\n", "each stretched on its own, then mixed", 100.0 * each);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "cost") {
        costSection();
        return 0;
    }
    SoundServer server;
    if (!server.isRunning()) {
        std::fprintf(stderr, "No PulseAudio server: %s\n", server.error().c_str());
        return 1;
    }
    server.useForOutput();
    const bool bursts = argc > 1 && std::string(argv[1]) == "bursts";
    heardSection(server, argc > 1 && !bursts ? std::max(1, std::atoi(argv[1])) : 5,
                 std::filesystem::path(argv[0]).parent_path() / "output_dropout_bench", bursts);
    if (bursts) return 0;
    costSection();
    return 0;
}
