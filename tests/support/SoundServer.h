#pragma once
// A private PulseAudio server for tests that listen to the program's real output: started in a
// temporary folder with one null sink ("cap", 48000 Hz, the default sink), reachable only by
// this process (PULSE_SERVER, XDG_RUNTIME_DIR point at it after `useForOutput`). `Recorder`
// records the sink's monitor on its own thread and stamps every frame with the host time at
// which it was played, so a test can compare what was heard with what the program says.
// Analysis helpers find silences and sound onsets and split the channels (levels and pitch:
// rms and measureFrequency).
//
// Link targets that include this with PkgConfig::PULSE. Needs `pulseaudio` on the PATH.

#include "platform/audio/HostClock.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostinel::testing {

class SoundServer {
public:
    static constexpr int sampleRate = 48000;

    SoundServer() {
        char pattern[] = "/tmp/ostinel-pa-XXXXXX";  // short: a socket path has ~100 bytes
        if (!mkdtemp(pattern)) {
            error_ = "cannot make a temporary folder";
            return;
        }
        dir_ = pattern;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        start();
    }
    ~SoundServer() {
        kill();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    /// Empty when the server runs; otherwise why it could not start.
    const std::string& error() const { return error_; }
    bool isRunning() const { return pid_ > 0; }
    std::string address() const { return "unix:" + (dir_ / "pulse" / "native").string(); }

    /// Points this process's sound output (and recording) at this server.
    void useForOutput() const {
        setenv("PULSE_SERVER", address().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }

    /// Starts the server (again, on the same socket), its sink at `sinkRate`; waits until it
    /// answers.
    bool start(int sinkRate = sampleRate) {
        if (pid_ > 0) return true;
        const std::string socket = "module-native-protocol-unix socket=" + (dir_ / "pulse" / "native").string() +
                                   " auth-anonymous=1";
        const std::string sink = "module-null-sink sink_name=cap rate=" + std::to_string(sinkRate);
        // A server left behind by a test that crashed goes a minute after its last client.
        std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=60",
                                         "--disallow-exit", "--use-pid-file=no", "--log-target=stderr",
                                         "--log-level=error", "-L", socket, "-L", sink, "-L",
                                         "module-always-sink"};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
                entry.rfind("PULSE_SERVER=", 0) == 0)
                continue;
            env.push_back(entry);
        }
        env.push_back("XDG_RUNTIME_DIR=" + dir_.string());
        env.push_back("HOME=" + dir_.string());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
            error_ = "pulseaudio cannot be started (is it installed?)";
            return false;
        }
        pid_ = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                error_ = "pulseaudio exited at start";
                return false;
            }
            if (answers(sinkRate)) {
                error_.clear();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill();
        error_ = "pulseaudio did not answer";
        return false;
    }

    /// The sink's latency now: how long after the sink takes a frame (and its monitor records
    /// it) the frame is played. 0 when pactl cannot tell.
    double sinkLatencySeconds() const {
        const std::string command = "pactl -s '" + address() + "' list sinks 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return 0.0;
        char line[512];
        double latency = 0.0;
        while (fgets(line, sizeof line, pipe)) {
            unsigned long usec = 0;
            if (sscanf(line, " Latency: %lu usec", &usec) == 1) latency = double(usec) / 1e6;
        }
        pclose(pipe);
        return latency;
    }

    /// Whether each playback stream of the server is corked, in the server's order.
    std::vector<bool> corkedStreams() const {
        const std::string command = "pactl -s '" + address() + "' list sink-inputs 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        std::vector<bool> corked;
        if (!pipe) return corked;
        char line[512];
        while (fgets(line, sizeof line, pipe)) {
            char value[16] = {};
            if (sscanf(line, " Corked: %15s", value) == 1) corked.push_back(std::string(value) == "yes");
        }
        pclose(pipe);
        return corked;
    }

    /// Kills the server at once (as a crash would) and reaps it.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        std::error_code ignored;
        std::filesystem::remove(dir_ / "pulse" / "native", ignored);
    }

private:
    // Asks with a stream at the sink's own rate: the server switches an idle sink to the rate of
    // the first stream that comes, and the sink keeps it.
    bool answers(int sinkRate) const {
        int code = 0;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(sinkRate), 2};
        pa_simple* probe = pa_simple_new(address().c_str(), "probe", PA_STREAM_PLAYBACK, nullptr, "probe", &spec,
                                         nullptr, nullptr, &code);
        if (!probe) return false;
        pa_simple_free(probe);
        return true;
    }

    std::filesystem::path dir_;
    pid_t pid_ = 0;
    std::string error_;
};

/// Records the "cap" sink's monitor (stereo float at 48 kHz) until stopped or destroyed.
class Recorder {
public:
    static constexpr std::uint32_t chunkFrames = 240;  // 5 ms: the resolution of the time stamps

    explicit Recorder(const SoundServer& server) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(SoundServer::sampleRate), 2};
        pa_buffer_attr attributes{};
        attributes.maxlength = std::uint32_t(-1);
        attributes.fragsize = chunkFrames * 8;
        int code = 0;
        stream_ = pa_simple_new(server.address().c_str(), "recorder", PA_STREAM_RECORD, "cap.monitor", "capture",
                                &spec, nullptr, &attributes, &code);
        if (!stream_) {
            error_ = pa_strerror(code);
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Recorder() { stop(); }

    const std::string& error() const { return error_; }
    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
        if (stream_) pa_simple_free(stream_);
        stream_ = nullptr;
    }
    /// Interleaved stereo recorded so far.
    std::vector<float> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::int64_t frames() const {
        std::lock_guard lock(mutex_);
        return std::int64_t(samples_.size() / 2);
    }
    /// The host time at which recorded frame `frame` was played (from the latency the server
    /// reported when it was read).
    std::uint64_t hostTimeOfFrame(std::int64_t frame) const {
        std::lock_guard lock(mutex_);
        return firstFrameHostTime_ + std::uint64_t(HostClock::ticksForFrames(frame, SoundServer::sampleRate));
    }
    /// Frames recorded since the first one with sound (above `threshold`), none before it.
    std::int64_t framesWithSoundSoFar(float threshold = 0.01f) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < samples_.size(); ++i)
            if (std::fabs(samples_[i]) > threshold) return std::int64_t((samples_.size() - i) / 2);
        return 0;
    }
    /// Recorded frames after `since` (a frame count) with sound above `threshold`.
    bool hasSoundAfter(std::int64_t since, float threshold = 0.01f) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = std::size_t(std::max<std::int64_t>(since, 0)) * 2; i < samples_.size(); ++i)
            if (std::fabs(samples_[i]) > threshold) return true;
        return false;
    }

private:
    void run() {
        std::vector<float> chunk(chunkFrames * 2);
        bool stamped = false;
        while (!stopping_.load()) {
            int code = 0;
            if (pa_simple_read(stream_, chunk.data(), chunk.size() * sizeof(float), &code) < 0) break;
            const std::uint64_t now = HostClock::now();
            const pa_usec_t latency = pa_simple_get_latency(stream_, &code);
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), chunk.begin(), chunk.end());
            if (latency != pa_usec_t(-1)) {
                // The chunk's last frame was played `latency` before now; a late wake-up of this
                // thread only makes the estimate later, so the earliest one holds.
                const std::int64_t frames = std::int64_t(samples_.size() / 2);
                const std::uint64_t estimate = now - std::uint64_t(latency) * 1000 -
                                               std::uint64_t(HostClock::ticksForFrames(frames, SoundServer::sampleRate));
                if (!stamped || estimate < firstFrameHostTime_) firstFrameHostTime_ = estimate;
                stamped = true;
            }
        }
    }

    pa_simple* stream_ = nullptr;
    std::string error_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    std::uint64_t firstFrameHostTime_ = 0;
    std::thread thread_;
};

// ---- analysis of interleaved stereo ----

struct Silence {
    std::int64_t startFrame = 0;
    std::int64_t frames = 0;
};

/// Stretches of at least `minimumFrames` where both channels stay below `threshold`, between
/// the first and the last frame with sound (the quiet before and after playback is no gap).
inline std::vector<Silence> silences(const std::vector<float>& stereo, std::int64_t minimumFrames,
                                     float threshold = 1e-3f) {
    const std::int64_t frames = std::int64_t(stereo.size() / 2);
    auto loud = [&](std::int64_t i) {
        return std::fabs(stereo[std::size_t(2 * i)]) >= threshold || std::fabs(stereo[std::size_t(2 * i + 1)]) >= threshold;
    };
    std::int64_t first = 0, last = frames - 1;
    while (first < frames && !loud(first)) ++first;
    while (last > first && !loud(last)) --last;
    std::vector<Silence> found;
    std::int64_t runStart = -1;
    for (std::int64_t i = first; i <= last; ++i) {
        if (!loud(i)) {
            if (runStart < 0) runStart = i;
        } else if (runStart >= 0) {
            if (i - runStart >= minimumFrames) found.push_back({runStart, i - runStart});
            runStart = -1;
        }
    }
    return found;
}

/// One channel (0 left, 1 right) of interleaved stereo.
inline std::vector<float> channelOf(const std::vector<float>& stereo, int channel) {
    std::vector<float> out(stereo.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + std::size_t(channel)];
    return out;
}

/// The first frame at which either channel reaches `threshold`; -1 without one.
inline std::int64_t firstSoundFrame(const std::vector<float>& stereo, float threshold = 0.01f) {
    for (std::size_t i = 0; i < stereo.size(); ++i)
        if (std::fabs(stereo[i]) >= threshold) return std::int64_t(i / 2);
    return -1;
}

/// The last frame at which either channel reaches `threshold`; -1 without one.
inline std::int64_t lastSoundFrame(const std::vector<float>& stereo, float threshold = 0.01f) {
    for (std::size_t i = stereo.size(); i-- > 0;)
        if (std::fabs(stereo[i]) >= threshold) return std::int64_t(i / 2);
    return -1;
}

}  // namespace ostinel::testing
