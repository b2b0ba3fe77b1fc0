#pragma once
// The engine on the real output path with the sink's monitor recorded, and what the tests that
// listen to it share: a chord that never falls silent (whole, in two stems, or swelling), the
// largest step between two samples, holes described, stems of tones loaded, and a split's load
// on two cores.

#include "EngineTestSupport.h"
#include "HeardEngineTest.h"
#include "SoundServer.h"

#include <sched.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostinel::testing {

constexpr double heardRate = SoundServer::sampleRate;

/// This process's threads.
inline std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(pid_t(std::stol(task.path().filename().string())));
    return ids;
}

/// HeardEngineTest with a recorder of the sink's monitor, made by the test when it is to start.
class HeardRecordingTest : public HeardEngineTest {
protected:
    void TearDown() override {
        recorder_.reset();
        HeardEngineTest::TearDown();
    }
    /// Starts recording; the threads it starts are kept in `recorderThreads_`.
    void record() {
        const std::set<pid_t> before = threadIds();
        recorder_ = std::make_unique<Recorder>(*server_);
        for (const pid_t id : threadIds())
            if (!before.contains(id)) recorderThreads_.insert(id);
    }
    /// Plays `stems` (name, tone in Hz) as stems at `level` each, all at full volume, for
    /// `seconds`; the largest step from one sample to the next they take together.
    float loadToneStems(const std::vector<std::pair<std::string, double>>& tones, float level, double seconds = 30.0) {
        const auto frames = std::int64_t(seconds * heardRate);
        std::vector<StemSeparatedFile> stems;
        std::vector<StemMixerChannel> channels;
        float ownStep = 0.0f;
        for (const auto& [name, hz] : tones) {
            const double f = hz;
            const DecodedAudio audio = makeAudio(frames, 2, std::int64_t(heardRate), [=](std::int64_t i, std::int64_t) {
                return level * float(std::sin(2.0 * std::numbers::pi * f * double(i) / heardRate));
            });
            stems.push_back(StemSeparatedFile{name, writeWav(dir_, (name + ".wav").c_str(), audio)});
            channels.push_back(StemMixerChannel{QString::fromStdString(name), QString::fromStdString(name), 1.0f, false, false});
            ownStep += float(2.0 * std::numbers::pi * level * hz / heardRate);
        }
        engine_->loadFile(stems.front().fileURL);
        engine_->filePlayer().loadStems(stems);
        engine_->setDuration(engine_->filePlayer().duration);
        engine_->setStemMixerChannels(channels);
        engine_->applyStemMix();
        return ownStep;
    }
    std::unique_ptr<Recorder> recorder_;
    // The recorder stands for the ear, not the program: a load may spare it.
    std::set<pid_t> recorderThreads_;
};

// A chord that never falls silent, split in two stems, whole, or whole with its level swelling
// slowly.
inline float lowStem(double t) { return float(0.12 * std::sin(2.0 * std::numbers::pi * 220.0 * t)); }
inline float highStem(double t) {
    return float(0.08 * std::sin(2.0 * std::numbers::pi * 330.0 * t) + 0.06 * std::sin(2.0 * std::numbers::pi * 550.0 * t));
}
inline float chord(double t) {
    const double swell = 0.75 + 0.25 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
    return float(swell * (double(lowStem(t)) + double(highStem(t))));
}
// The largest step from one sample to the next the chord takes at the sink's rate.
constexpr float chordStep = float(2.0 * std::numbers::pi / heardRate * (0.12 * 220.0 + 0.08 * 330.0 + 0.06 * 550.0));

inline std::string describeHoles(const std::vector<Silence>& holes) {
    std::ostringstream where;
    for (const Silence& hole : holes)
        where << double(hole.frames) / heardRate * 1000.0 << " ms at " << double(hole.startFrame) / heardRate << " s; ";
    return where.str();
}

/// The largest step from one frame to the next in `stereo` (either channel), and where (s).
struct Step {
    float size = 0.0f;
    double at = 0.0;
};
inline Step largestStep(const std::vector<float>& stereo) {
    Step step;
    for (std::size_t i = 2; i < stereo.size(); ++i)
        if (const float d = std::fabs(stereo[i] - stereo[i - 2]); d > step.size) step = {d, double(i / 2) / heardRate};
    return step;
}

/// Every thread of this process but `spared` on cores 0 and 1 (as `taskset -c 0,1`) until
/// destroyed, with two threads spinning there at normal priority.
class TwoBusyCores {
public:
    explicit TwoBusyCores(const std::set<pid_t>& spared = {}) {
        // The first two cores the test may use: cores 0 and 1 on a machine of its own, others
        // when a run is confined to a pair beside other work.
        cpu_set_t allowed, two;
        CPU_ZERO(&allowed);
        CPU_ZERO(&two);
        sched_getaffinity(0, sizeof allowed, &allowed);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two), ++taken;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            const pid_t tid = pid_t(std::stol(task.path().filename().string()));
            if (spared.contains(tid)) continue;
            cpu_set_t old;
            if (sched_getaffinity(tid, sizeof old, &old) == 0 && sched_setaffinity(tid, sizeof two, &two) == 0)
                saved_.push_back({tid, old});
        }
        for (int i = 0; i < 2; ++i)
            spinners_.emplace_back([this, two] {
                sched_setaffinity(0, sizeof two, &two);
                volatile double x = 1.0;
                while (!stop_.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
            });
    }
    ~TwoBusyCores() {
        stop_.store(true);
        for (auto& t : spinners_) t.join();
        for (const auto& [tid, old] : saved_) sched_setaffinity(tid, sizeof old, &old);
    }
    TwoBusyCores(const TwoBusyCores&) = delete;
    TwoBusyCores& operator=(const TwoBusyCores&) = delete;

private:
    std::vector<std::pair<pid_t, cpu_set_t>> saved_;
    std::vector<std::thread> spinners_;
    std::atomic<bool> stop_{false};
};

}  // namespace ostinel::testing
