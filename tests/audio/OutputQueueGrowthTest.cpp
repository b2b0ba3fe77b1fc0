// A busy machine that keeps taking the render thread's core away for longer than the server's
// queue holds: the output runs dry once, and from then on keeps a deeper queue, so the same
// hold is not heard again. Heard through a private server's null sink.

#include "Eventually.h"
#include "SoundServer.h"

#include "platform/audio/PulseAudioOutputDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>

namespace ostinel::testing {
namespace {

constexpr double rate = SoundServer::sampleRate;

// A steady tone; the block that crosses each `everyFrames` of it takes `holdSeconds` longer to
// render, as when a loaded machine takes the render thread's core away again and again.
class HeldUpTone : public AudioRenderer {
public:
    HeldUpTone(std::int64_t everyFrames, double holdSeconds) : everyFrames_(everyFrames), holdSeconds_(holdSeconds) {}

    void renderBlock(const AudioTime& timeStamp, std::uint32_t frameCount, float* const* channels) noexcept override {
        if (first_ < 0) first_ = timeStamp.sampleTime;
        const std::int64_t from = timeStamp.sampleTime - first_;
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            const float x = 0.4f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(from + i) / rate));
            channels[0][i] = x;
            channels[1][i] = x;
        }
        if (from / everyFrames_ != (from + frameCount) / everyFrames_ && holds_.load() < maximumHolds_.load()) {
            std::this_thread::sleep_for(std::chrono::duration<double>(holdSeconds_));
            holds_.fetch_add(1);
        }
        const std::int64_t once = onceAt_.load();
        if (once >= 0 && timeStamp.sampleTime <= once && once < timeStamp.sampleTime + std::int64_t(frameCount)) {
            onceAt_.store(-1);
            std::this_thread::sleep_for(std::chrono::duration<double>(onceSeconds_.load()));
            heldOnce_.fetch_add(1);
        }
    }
    int holds() const { return holds_.load(); }
    /// No more than `count` of the periodic holds.
    void limitHolds(int count) { maximumHolds_.store(count); }
    /// Holds the block that holds sample time `frame` (the output's count) `seconds` longer.
    void holdOnceAt(std::int64_t frame, double seconds) {
        onceSeconds_.store(seconds);
        onceAt_.store(frame);
    }
    int heldOnce() const { return heldOnce_.load(); }

private:
    const std::int64_t everyFrames_;
    const double holdSeconds_;
    std::int64_t first_ = -1;
    std::atomic<int> holds_{0};
    std::atomic<int> maximumHolds_{1 << 30};
    std::atomic<std::int64_t> onceAt_{-1};
    std::atomic<double> onceSeconds_{0.0};
    std::atomic<int> heldOnce_{0};
};

// A private server, the output on it and a recorder of its sink.
class OutputQueueGrowth : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.isRunning()) GTEST_SKIP() << "No PulseAudio server could be started: " << server.error();
        server.useForOutput();
        device = PulseAudioOutputDevice::openDefault();
        ASSERT_NE(device, nullptr);
        recorder = std::make_unique<Recorder>(server);
        ASSERT_EQ(recorder->error(), "");
    }

    SoundServer server;
    std::unique_ptr<PulseAudioOutputDevice> device;
    std::unique_ptr<Recorder> recorder;
};

TEST_F(OutputQueueGrowth, AfterRunningDryTheQueueRidesOutTheSameHold) {
    // Held up half as long again as the queue holds, every 1.5 s of music.
    HeldUpTone renderer(std::int64_t(1.5 * rate), 1.5 * PulseAudioOutputDevice::queueSeconds);
    constexpr int holds = 6;
    device->start(renderer);
    const std::shared_ptr<void> stopsFirst(nullptr, [&](void*) { device->stop(); });
    ASSERT_TRUE(eventually([&] { return renderer.holds() >= holds; }, 30000));
    const std::int64_t until = recorder->frames() + std::int64_t(1.0 * rate);
    ASSERT_TRUE(eventually([&] { return recorder->frames() > until; }, 10000));
    device->stop();
    const std::vector<float> heard = recorder->samples();
    const std::int64_t first = firstSoundFrame(heard, 1e-3f);
    ASSERT_GE(first, 0);
    const std::vector<float> playing(heard.begin() + 2 * first, heard.end());
    // The first holds empty the queue (it grows a step at each); from the third on none is heard.
    int late = 0;
    for (const Silence& hole : silences(playing, std::int64_t(0.002 * rate)))
        if (hole.startFrame > std::int64_t(4.0 * rate)) {
            ++late;
            ADD_FAILURE() << "a hole of " << double(hole.frames) / rate * 1000.0 << " ms at "
                          << double(hole.startFrame) / rate << " s";
        }
    EXPECT_EQ(late, 0) << "of " << holds << " holds";
}

// Once the stream has run dry, a change (written over the queue, which is then held at a safe
// depth for a moment) keeps the deeper queue as well: the render thread held up just after it is
// not heard either.
TEST_F(OutputQueueGrowth, AfterRunningDryAChangeKeepsTheDeeperQueue) {
    // Two holds as long as the queue and half again, 1.5 s apart, run it dry.
    HeldUpTone renderer(std::int64_t(1.5 * rate), 1.5 * PulseAudioOutputDevice::queueSeconds);
    renderer.limitHolds(2);
    device->start(renderer);
    const std::shared_ptr<void> stopsFirst(nullptr, [&](void*) { device->stop(); });
    ASSERT_TRUE(eventually([&] { return renderer.holds() >= 2; }, 30000));
    const std::int64_t settled = recorder->frames() + std::int64_t(0.6 * rate);
    ASSERT_TRUE(eventually([&] { return recorder->frames() > settled; }, 10000));
    const std::int64_t from = recorder->frames();
    // Then changes, each with the render thread held up (twice the safe depth a change keeps
    // on a calm machine) a little after it, in the rest that follows its splice.
    constexpr int changes = 4;
    const double hold = 2.0 * PulseAudioOutputDevice::safeDepthSeconds;
    for (int change = 0; change < changes; ++change) {
        const std::optional<AudioTime> rewound = device->beginRewrite();
        ASSERT_TRUE(rewound.has_value()) << "change " << change;
        renderer.holdOnceAt(rewound->sampleTime + std::int64_t(0.15 * rate), hold);
        device->endRewrite(rewound->sampleTime + PulseAudioOutputDevice::blockFrames, false);
        ASSERT_TRUE(eventually([&] { return renderer.heldOnce() > change; }, 10000)) << "change " << change;
        const std::int64_t next = recorder->frames() + std::int64_t(0.8 * rate);
        ASSERT_TRUE(eventually([&] { return recorder->frames() > next; }, 10000));
    }
    device->stop();
    const std::vector<float> heard = recorder->samples();
    const std::vector<float> playing(heard.begin() + 2 * from, heard.end());
    for (const Silence& hole : silences(playing, std::int64_t(0.002 * rate)))
        ADD_FAILURE() << "a hole of " << double(hole.frames) / rate * 1000.0 << " ms, "
                      << double(hole.startFrame) / rate << " s into the changes";
}

}  // namespace
}  // namespace ostinel::testing
