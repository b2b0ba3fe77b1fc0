// Stem mixer changes while playing, heard through a private PulseAudio server (its null sink's
// monitor recorded): a stem's mute, a solo and a volume step, each beside a Pause in the same
// take, at 0.75x, 1.0x and 1.5x, on all cores and on cores 0-1 beside two busy loops (a split's
// load). Then what the two ways of mixing stems cost at 1.5x: mixed and stretched once, or each
// stem stretched on its own (so that a mix could be made again from what is stretched).
//
//   build/bench/audio/mixer_latency_bench [takes]   heard rows and the cost rows (5 takes)
//   build/bench/audio/mixer_latency_bench cost      the cost rows only
//   build/bench/audio/mixer_latency_bench bursts    the held-down mute rows only, each toggle's time
//   build/bench/audio/mixer_latency_bench held      a mute held down (30/s) and toggles pressed by hand,
//       at 0.75x, 1.0x and 1.5x and three loads (OSTINEL_BENCH_EACH: each toggle's time too)
//   OSTINEL_BENCH_LOADS=<digits>: only those loads (0 all cores, 1 two busy loops, 2 a split);
//   OSTINEL_BENCH_KEEP=<folder>: a take where the unchanged stem fell below -26 dB kept there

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
#include <random>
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

// Two stems, a 400 Hz and a 600 Hz tone at 0.2 each, loaded in an engine on the server's output,
// and the server's monitor recorded (its threads known, so that a load spares them).
struct Stage {
    explicit Stage(SoundServer& server) : device(PulseAudioOutputDevice::openDefault().release()),
                                          engine({}, std::unique_ptr<AudioOutputDevice>(device)) {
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
        engine.loadFile(folder / "low.wav");
        engine.filePlayer().loadStems({{"low", folder / "low.wav"}, {"high", folder / "high.wav"}});
        engine.setDuration(engine.filePlayer().duration);
        writeTone(folder / "song.wav", 220.0);  // what a split beside splits
        const std::set<pid_t> before = threadIds();
        recorder = std::make_unique<Recorder>(server);
        for (const pid_t id : threadIds())
            if (!before.contains(id)) recorderThreads.insert(id);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (recorder->frames() == 0 && std::chrono::steady_clock::now() < deadline) pump(0.02);
        pump(0.5);
    }
    // The frame the sink plays now, by the recorder's time stamps (it may be behind in reading it).
    std::int64_t frameNow() const {
        return HostClock::framesForTicks(HostClock::difference(HostClock::now(), recorder->hostTimeOfFrame(0)), rate);
    }
    // Waits until the recorder has `s` seconds past frame `from`.
    void heardFor(std::int64_t from, double s) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (recorder->frames() < from + std::int64_t(s * rate) && std::chrono::steady_clock::now() < deadline)
            pump(0.01);
    }
    // Both stems at full volume, unmuted, playing at `speed` from `at` s, heard for 0.7 s: a take
    // begun before the start is heard (a start from a sleeping output beside a split can take
    // longer) would time its change from silence. The longest start is kept.
    void playBoth(double speed, double at) {
        engine.setStemMixerChannels({StemMixerChannel{"low", "low", 1.0f, false, false},
                                     StemMixerChannel{"high", "high", 1.0f, false, false}});
        engine.applyStemMix();
        engine.setPlaybackSpeed(speed);
        engine.seek(at);
        const std::int64_t from = frameNow();
        engine.resume(false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!recorder->hasSoundAfter(from, 0.05f) && std::chrono::steady_clock::now() < deadline) pump(0.005);
        const std::vector<float> heard = recorder->samples();
        for (std::int64_t i = std::max<std::int64_t>(from, 0); i < std::int64_t(heard.size() / 2); ++i)
            if (std::fabs(heard[2 * std::size_t(i)]) > 0.05f) {
                longestStart = std::max(longestStart, double(i - from) / rate * 1000.0);
                heardFor(i, 0.7);
                return;
            }
        heardFor(from, 0.7);
    }
    double longestStart = 0.0;  // ms
    std::unique_ptr<TwoLoadedCores> load(int loaded, const std::filesystem::path& splitter) const {
        if (loaded == 0) return nullptr;
        return std::make_unique<TwoLoadedCores>(loaded == 2 ? TwoLoadedCores::Load::split : TwoLoadedCores::Load::busyLoops,
                                                recorderThreads, splitter, folder / "song.wav");
    }
    // OSTINEL_BENCH_LOADS=<digits>: only those loads (0 none, 1 two busy loops, 2 a split).
    static bool wanted(int loaded) {
        const char* loads = std::getenv("OSTINEL_BENCH_LOADS");
        return !loads || std::string(loads).find(char('0' + loaded)) != std::string::npos;
    }
    static const char* loadName(int loaded) {
        return loaded == 1 ? ", 0-1 + 2 busy" : loaded == 2 ? ", 0-1 + a split" : "";
    }

    QTemporaryDir dir;
    const std::filesystem::path folder{dir.path().toStdString()};
    PulseAudioOutputDevice* device;
    AudioEngine engine;
    std::unique_ptr<Recorder> recorder;
    std::set<pid_t> recorderThreads;
};

// A mute of the high stem, a solo of the low one and the high one's volume 1.0 to 0.25 are each
// heard when the 600 Hz level falls through 0.1 (the middle of the change); a Pause when the last
// sound of its fall is heard. Times from the key, by the recorder's time stamps ("rec. behind":
// how far its reading was behind the key at worst, which times from its frame count would add).
void heardSection(SoundServer& server, int takes, const std::filesystem::path& splitter, bool burstsOnly) {
    Stage stage(server);
    AudioEngine& engine = stage.engine;
    Recorder& recorder = *stage.recorder;
    auto heardFor = [&](std::int64_t from, double s) { stage.heardFor(from, s); };
    auto ms = [](std::int64_t pressed, std::int64_t frame) {
        return frame < 0 ? -1.0 : double(frame - pressed) / rate * 1000.0;
    };
    enum class Kind { mute, solo, volume };
    const struct {
        const char* name;
        Kind kind;
    } kinds[] = {{"mute", Kind::mute}, {"solo", Kind::solo}, {"volume 1.0 to 0.25", Kind::volume}};

    std::printf("Key to heard mixer change while playing, %d takes each, a Pause in the same take (ms):\n", takes);
    std::printf("  %-40s %7s %7s %7s %7s %9s %8s %7s %8s %7s\n", "", "change", "worst", "Pause", "worst", "behind",
                "worst", "call", "400 Hz", "rec.");
    std::printf("  %-40s %7s %7s %7s %7s %9s %8s %7s %8s %7s\n", "", "median", "", "median", "", "Pause med", "behind",
                "median", "low dB", "behind");
    for (const int loaded : {0, 1, 2}) {
        if (!Stage::wanted(loaded)) continue;
        const std::unique_ptr<TwoLoadedCores> load = stage.load(loaded, splitter);
        for (const double speed : {0.75, 1.0, 1.5}) {
            if (burstsOnly) break;
            for (const auto& k : kinds) {
                Row row;
                std::vector<double> behind;
                double lowest = 1.0;
                double recorderLag = 0.0;
                for (int take = 0; take < takes; ++take) {
                    stage.playBoth(speed, 2.0 + 3.0 * take);
                    std::int64_t from = stage.frameNow();
                    recorderLag = std::max(recorderLag, ms(recorder.frames(), from));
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
                    double takeLowest = 1.0;
                    std::int64_t lowAt = from;
                    for (std::int64_t at = from; at + std::int64_t(0.006 * rate) < std::int64_t(heard.size() / 2) &&
                                                 at < from + std::int64_t(0.3 * rate);
                         at += 24)
                        if (const double l = levelAt(heard, at, 400.0) / 0.2; l < takeLowest) {
                            takeLowest = l;
                            lowAt = at;
                        }
                    lowest = std::min(lowest, takeLowest);
                    if (takeLowest < 0.05) {
                        // Below -26 dB: a hole in what was heard (digital silence), or sound there
                        // that is not the tone; the take kept for a look (OSTINEL_BENCH_KEEP=<folder>).
                        float peak = 0.0f;
                        for (std::int64_t i = lowAt - std::int64_t(0.005 * rate); i < lowAt + std::int64_t(0.005 * rate); ++i)
                            peak = std::max(peak, std::fabs(heard[2 * std::size_t(i)]));
                        std::printf("    %s: the 400 Hz tone at %.1f dB %.1f ms after the key (peak there %.5f), %lld frames recorded past the key\n",
                                    k.name, 20.0 * std::log10(std::max(takeLowest, 1e-6)), ms(from, lowAt), double(peak),
                                    static_cast<long long>(std::int64_t(heard.size() / 2) - from));
                        if (const char* keep = std::getenv("OSTINEL_BENCH_KEEP")) {
                            const std::int64_t a = std::max<std::int64_t>(0, from - std::int64_t(0.2 * rate));
                            const std::int64_t n = std::int64_t(heard.size() / 2) - a;
                            std::vector<float> planar(std::size_t(2 * n));
                            for (std::int64_t i = 0; i < n; ++i)
                                for (std::size_t c = 0; c < 2; ++c)
                                    planar[c * std::size_t(n) + std::size_t(i)] = heard[2 * std::size_t(a + i) + c];
                            static int kept = 0;
                            writeFloatWav(std::filesystem::path(keep) / ("low-" + std::to_string(++kept) + ".wav"), planar, 2,
                                          std::int64_t(rate));
                        }
                    }
                    from = stage.frameNow();
                    recorderLag = std::max(recorderLag, ms(recorder.frames(), from));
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
                const std::string name =
                    std::string(k.name) + " at " + std::to_string(speed).substr(0, 4) + "x" + Stage::loadName(loaded);
                std::printf("  %-40s %7.1f %7.1f %7.1f %7.1f %9.1f %8.1f %7.2f %8.1f %7.1f\n", name.c_str(),
                            median(row.change), worst(row.change), median(row.pause), worst(row.pause), median(behind),
                            worst(behind), median(row.call), 20.0 * std::log10(std::max(lowest, 1e-6)), recorderLag);
                std::fflush(stdout);
            }
        }
        // A mute held down at 1.5x (toggled every 100 ms for 4 s): each toggle heard as a flip of
        // the 600 Hz tone (from its key to the middle of the fall or rise) before the next key, or
        // taken into a later one (the tone still where the last flip left it at the next key).
        stage.playBoth(1.5, 2.0);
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
        const std::string name = std::string("mute toggled 10/s at 1.5x") + Stage::loadName(loaded);
        std::printf("  %-40s %7.1f %7.1f   (%zu of %zu heard before the next key)\n", name.c_str(), median(toggles),
                    worst(toggles), toggles.size(), presses.size());
        if (burstsOnly) {
            for (const double v : toggles) std::printf(" %.0f", v);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    engine.pause();
    std::printf("  (the longest start from a pause heard: %.1f ms after its key)\n", stage.longestStart);
}

// Runs the event loop until `t`, in steps of a millisecond (a key repeat keeps its own pace).
void pumpUntil(std::chrono::steady_clock::time_point t) {
    while (std::chrono::steady_clock::now() < t) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Toggles pressed as a hand does, each timed from its key (the host time then) to the middle of
// the 600 Hz tone's fall or rise where it was recorded: a mute held down (the key repeating 30
// times a second for 3 s), and a mute and a solo pressed 0.25-0.6 s apart (16 presses), at three
// speeds, on all cores, on cores 0-1 beside two busy loops and beside a split; three Pauses from
// steady play in the same take. A toggle is heard on its own when the tone flips to it before the
// next key; one taken into a later rendering (the next key came first) is counted apart.
void heldSection(SoundServer& server, const std::filesystem::path& splitter) {
    Stage stage(server);
    AudioEngine& engine = stage.engine;
    Recorder& recorder = *stage.recorder;
    std::printf("Mixer toggles pressed fast, key to heard (ms), three Pauses in the same take:\n");
    std::printf("  %-44s %9s %7s %7s %7s %7s %9s\n", "", "on its own", "median", "p90", "worst", "Pause", "worst -");
    std::printf("  %-44s %9s %7s %7s %7s %7s %9s\n", "", "of keys", "", "", "", "median", "Pause med");
    for (const int loaded : {0, 1, 2}) {
        if (!Stage::wanted(loaded)) continue;
        const std::unique_ptr<TwoLoadedCores> load = stage.load(loaded, splitter);
        for (const double speed : {0.75, 1.0, 1.5}) {
            for (const bool held : {true, false}) {
                stage.playBoth(speed, 2.0);
                struct Press {
                    std::uint64_t host;
                    bool on;  // the high tone heard after it
                };
                std::vector<Press> presses;
                const std::int64_t first = recorder.frames();
                std::mt19937 random(7);
                std::uniform_real_distribution<double> apart(0.25, 0.6);
                auto next = std::chrono::steady_clock::now();
                bool on = true;
                for (int press = 0; press < (held ? 90 : 16); ++press) {
                    next += held ? std::chrono::microseconds(33'333)
                                 : std::chrono::microseconds(std::lround(apart(random) * 1e6));
                    pumpUntil(next);
                    presses.push_back({HostClock::now(), on = !on});
                    if (held || press % 4 < 2)
                        engine.toggleStemMute("high");
                    else
                        engine.toggleStemSolo("low");
                }
                stage.heardFor(stage.frameNow(), 0.5);  // past the last key, however far behind the recorder reads
                std::vector<double> pauses;
                for (int take = 0; take < 3; ++take) {
                    if (take > 0 || !on) stage.playBoth(speed, 8.0 + 3.0 * take);
                    const std::int64_t from = recorder.frames();
                    const std::uint64_t pressed = HostClock::now();
                    engine.pause();
                    stage.heardFor(from, 0.3);
                    const std::vector<float> after = recorder.samples();
                    std::int64_t last = -1;
                    for (std::int64_t i = from; i < std::int64_t(after.size() / 2); ++i)
                        if (std::fabs(after[2 * std::size_t(i)]) >= 1e-3f) last = i;
                    if (last >= 0)
                        pauses.push_back(1e3 * double(HostClock::difference(recorder.hostTimeOfFrame(last), pressed)) /
                                         double(HostClock::ticksForFrames(std::int64_t(rate), rate)));
                }
                const std::vector<float> heard = recorder.samples();
                const std::uint64_t zero = recorder.hostTimeOfFrame(0);
                const auto frameAt = [&](std::uint64_t host) {
                    return HostClock::framesForTicks(HostClock::difference(host, zero), rate);
                };
                const auto msAfter = [&](std::uint64_t host, std::int64_t frame) {
                    return 1e3 * double(HostClock::difference(recorder.hostTimeOfFrame(frame), host)) /
                           double(HostClock::ticksForFrames(std::int64_t(rate), rate));
                };
                constexpr std::int64_t step = 24;
                const auto half = std::int64_t(0.006 * rate);
                const auto isOn = [&](std::int64_t at) { return levelAt(heard, at, 600.0) > 0.1; };
                std::vector<double> toggles;
                std::string each;
                for (std::size_t i = 0; i < presses.size(); ++i) {
                    const std::int64_t from = std::max(frameAt(presses[i].host), std::max(first, half + step));
                    const std::int64_t limit = std::min(
                        i + 1 < presses.size() ? frameAt(presses[i + 1].host) : from + std::int64_t(0.5 * rate),
                        std::int64_t(heard.size() / 2) - half);
                    // Past the next key too, for the list: a toggle heard only later shows as (ms).
                    const std::int64_t end = std::min(from + std::int64_t(rate), std::int64_t(heard.size() / 2) - half);
                    bool before = isOn(from - step);
                    std::int64_t at = from;
                    for (; at < end; at += step) {
                        const bool now = isOn(at);
                        if (now == presses[i].on && before != now) break;
                        before = now;
                    }
                    char text[32];
                    if (at < limit) {
                        toggles.push_back(msAfter(presses[i].host, at));
                        std::snprintf(text, sizeof text, " %.0f", toggles.back());
                    } else {
                        std::snprintf(text, sizeof text, at < end ? " (%.0f)" : " (-)", msAfter(presses[i].host, at));
                    }
                    each += text;
                }
                std::vector<double> sorted = toggles;
                std::sort(sorted.begin(), sorted.end());
                const double p90 = sorted.empty() ? -1.0 : sorted[std::min(sorted.size() - 1, sorted.size() * 9 / 10)];
                const std::string name = std::string(held ? "mute held (30/s)" : "mute/solo 0.25-0.6 s apart") + " at " +
                                         std::to_string(speed).substr(0, 4) + "x" + Stage::loadName(loaded);
                std::printf("  %-44s %4zu/%-4zu %7.1f %7.1f %7.1f %7.1f %9.1f\n", name.c_str(), toggles.size(),
                            presses.size(), median(toggles), p90, worst(toggles), median(pauses),
                            worst(toggles) - median(pauses));
                if (std::getenv("OSTINEL_BENCH_EACH")) std::printf("   %s\n", each.c_str());
                std::fflush(stdout);
            }
        }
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
    if (argc > 1 && std::string(argv[1]) == "held") {
        heldSection(server, std::filesystem::path(argv[0]).parent_path() / "output_dropout_bench");
        return 0;
    }
    const bool bursts = argc > 1 && std::string(argv[1]) == "bursts";
    heardSection(server, argc > 1 && !bursts ? std::max(1, std::atoi(argv[1])) : 5,
                 std::filesystem::path(argv[0]).parent_path() / "output_dropout_bench", bursts);
    if (bursts) return 0;
    costSection();
    return 0;
}
