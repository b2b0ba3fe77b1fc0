// The output's queue in the sound server, heard through a private server's null sink: a render
// thread held up for longer than a shallow queue holds is not heard, and when the output goes
// idle the sound it still queued (a pause's fall) plays out before the stream is corked.
// The renderer here is a tone whose every sample follows from its time stamp, so what is heard
// can be compared sample by sample with what was rendered.

#include "Eventually.h"
#include "SoundServer.h"

#include "platform/audio/PulseAudioOutputDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>

namespace ostinel::testing {
namespace {

constexpr double rate = SoundServer::sampleRate;
constexpr float amplitude = 0.5f;
constexpr double frequency = 440.0;

// A 440 Hz tone from the first block on, for `soundFrames`, then a linear fall over
// `fallFrames` and silence; may idle from the first silent block on. One block, the first past
// `holdAtFrame`, takes `holdSeconds` longer to render, as when the machine takes the render
// thread's core away.
class ToneRenderer : public AudioRenderer {
public:
    ToneRenderer(std::int64_t soundFrames, std::int64_t fallFrames) : soundFrames_(soundFrames), fallFrames_(fallFrames) {}

    void holdOnce(std::int64_t atFrame, double seconds) {
        holdAtFrame_ = atFrame;
        holdSeconds_ = seconds;
    }

    void renderBlock(const AudioTime& timeStamp, std::uint32_t frameCount, float* const* channels) noexcept override {
        if (first_ < 0) first_ = timeStamp.sampleTime;
        const std::int64_t from = timeStamp.sampleTime - first_;
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            const std::int64_t n = from + i;
            float gain = 0.0f;
            if (n < soundFrames_) gain = 1.0f;
            else if (n < soundFrames_ + fallFrames_) gain = 1.0f - float(n - soundFrames_) / float(fallFrames_);
            const float x = gain * amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(n) / rate));
            channels[0][i] = x;
            channels[1][i] = x;
        }
        quiet_ = from >= soundFrames_ + fallFrames_;
        if (holdSeconds_ > 0.0 && from + frameCount > holdAtFrame_) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::exchange(holdSeconds_, 0.0)));
            held_.store(true);
        }
        rendered_.store(from + frameCount);
    }
    bool mayIdle() noexcept override { return quiet_; }

    std::int64_t rendered() const { return rendered_.load(); }
    bool held() const { return held_.load(); }

private:
    const std::int64_t soundFrames_;
    const std::int64_t fallFrames_;
    std::int64_t first_ = -1;
    bool quiet_ = false;
    std::int64_t holdAtFrame_ = 0;
    double holdSeconds_ = 0.0;
    std::atomic<bool> held_{false};
    std::atomic<std::int64_t> rendered_{0};
};

class OutputQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<SoundServer>();
        if (!server_->isRunning()) GTEST_SKIP() << "No PulseAudio server could be started: " << server_->error();
        server_->useForOutput();
        device_ = PulseAudioOutputDevice::openDefault();
        ASSERT_NE(device_, nullptr) << "the private server did not answer the output";
        recorder_ = std::make_unique<Recorder>(*server_);
        ASSERT_EQ(recorder_->error(), "");
    }
    void TearDown() override {
        if (device_) device_->stop();
        recorder_.reset();
        device_.reset();
        server_.reset();
    }

    /// Plays `renderer` until it idles and a tenth of a second of the quiet after it is
    /// recorded; what was heard.
    std::vector<float> playUntilIdle(ToneRenderer& renderer) {
        device_->start(renderer);
        EXPECT_TRUE(eventually([&] { return device_->isIdle(); }, 20000)) << "the output never idled";
        EXPECT_TRUE(eventually([&] { return server_->corkedStreams() == std::vector<bool>{true}; }, 5000));
        std::vector<float> heard = recorder_->samples();
        const std::int64_t last = lastSoundFrame(heard, 1e-3f);
        EXPECT_TRUE(eventually([&] { return recorder_->frames() > last + std::int64_t(0.1 * rate); }, 5000));
        recorder_->stop();
        return recorder_->samples();
    }

    std::unique_ptr<SoundServer> server_;
    std::unique_ptr<PulseAudioOutputDevice> device_;
    std::unique_ptr<Recorder> recorder_;
};

/// The largest step between neighbouring samples of the left channel in [from, to).
float largestStep(const std::vector<float>& stereo, std::int64_t from, std::int64_t to) {
    float step = 0.0f;
    for (std::int64_t i = std::max<std::int64_t>(from, 1); i < std::min<std::int64_t>(to, std::int64_t(stereo.size() / 2)); ++i)
        step = std::max(step, std::fabs(stereo[std::size_t(2 * i)] - stereo[std::size_t(2 * i - 2)]));
    return step;
}

/// The largest level of the left channel in [from, to).
float peak(const std::vector<float>& stereo, std::int64_t from, std::int64_t to) {
    float level = 0.0f;
    for (std::int64_t i = std::max<std::int64_t>(from, 0); i < std::min<std::int64_t>(to, std::int64_t(stereo.size() / 2)); ++i)
        level = std::max(level, std::fabs(stereo[std::size_t(2 * i)]));
    return level;
}

// A render thread held up once for 125 ms is not heard: the queue plays on with no gap and no
// step, and the server counts no underrun. (A virtual machine's host takes cores away for
// 50-100 ms under load; the 50-ms stream this output had was heard to stop at a hold of 110 ms
// here, the sink taking some ahead, and the queue now rides out 140 ms.) (The sink's monitor may miss the first
// milliseconds of a stream that starts, as the server rewinds the sink to mix it in: the start
// is not judged here.)
TEST_F(OutputQueueTest, ARenderThreadHeldUpLongerThanAShallowQueueIsNotHeard) {
    const std::int64_t soundFrames = std::int64_t(1.5 * rate);
    const std::int64_t fallFrames = std::int64_t(0.005 * rate);
    ToneRenderer renderer(soundFrames, fallFrames);
    renderer.holdOnce(std::int64_t(0.8 * rate), 0.125);
    const std::vector<float> heard = playUntilIdle(renderer);
    EXPECT_TRUE(renderer.held());
    EXPECT_EQ(device_->underflowCount(), 0u);
    EXPECT_TRUE(silences(heard, std::int64_t(0.001 * rate)).empty()) << "a gap was heard";
    const std::int64_t first = firstSoundFrame(heard, 1e-3f);
    const std::int64_t last = lastSoundFrame(heard, 1e-3f);
    ASSERT_GE(first, 0);
    const float toneStep = amplitude * float(2.0 * std::numbers::pi * frequency / rate);
    EXPECT_LT(largestStep(heard, first + 1, last + 1), 1.5f * toneStep);
}

// When the output idles right after a fall, the fall and the tone before it are still queued:
// they play out whole before the stream is corked (its queue dropped), so the sound ends in
// the fall, not cut mid-wave, and the stream never runs dry on the way.
TEST_F(OutputQueueTest, IdleLetsTheQueuedFallPlayOutBeforeTheStreamIsCorked) {
    const std::int64_t soundFrames = std::int64_t(0.6 * rate);
    const std::int64_t fallFrames = std::int64_t(0.02 * rate);
    ToneRenderer renderer(soundFrames, fallFrames);
    const std::vector<float> heard = playUntilIdle(renderer);
    EXPECT_EQ(device_->underflowCount(), 0u);
    const std::int64_t first = firstSoundFrame(heard, 1e-3f);
    const std::int64_t last = lastSoundFrame(heard, 1e-3f);
    ASSERT_GE(first, 0);
    // The tone at its full level until the fall, the fall's last quarter (5 ms) below a
    // quarter of it: a queue dropped at the cork ends the tone at full level.
    const auto ms = [](double m) { return std::int64_t(m * rate / 1000.0); };
    EXPECT_GT(peak(heard, last - ms(40), last - ms(30)), 0.45f) << "the tone before the fall is missing";
    EXPECT_LT(peak(heard, last - ms(5), last + ms(10)), 0.13f) << "the sound ends without its fall";
    EXPECT_GT(peak(heard, last - ms(12), last - ms(8)), 0.2f) << "the fall is missing";
    const float toneStep = amplitude * float(2.0 * std::numbers::pi * frequency / rate);
    EXPECT_LT(largestStep(heard, last - ms(30), last + ms(10)), 1.5f * toneStep);
}

// Silence while quiet (paused, stopped), a tone while sounding; the time stamps of the blocks
// at which the tone last stopped and last started are kept. One block, the first past
// `holdAtFrame`, takes `holdSeconds` longer to render.
class QuietRenderer : public AudioRenderer {
public:
    void holdOnce(std::int64_t atFrame, double seconds) {
        holdAtFrame_ = atFrame;
        holdSeconds_.store(seconds);
    }
    void sound(bool on) { sounding_.store(on); }

    void renderBlock(const AudioTime& timeStamp, std::uint32_t frameCount, float* const* channels) noexcept override {
        if (first_ < 0) first_ = timeStamp.sampleTime;
        const std::int64_t from = timeStamp.sampleTime - first_;
        const bool sounds = sounding_.load();
        if (sounds != sounded_) (sounds ? started_ : stopped_).store(timeStamp.hostTime);
        sounded_ = sounds;
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            const double n = double(from + i);
            const float x = sounds ? amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * n / rate)) : 0.0f;
            channels[0][i] = x;
            channels[1][i] = x;
        }
        if (holdSeconds_.load() > 0.0 && from + frameCount > holdAtFrame_) {
            std::this_thread::sleep_for(std::chrono::duration<double>(holdSeconds_.exchange(0.0)));
            held_.store(true);
        }
        rendered_.store(from + frameCount);
    }
    bool isQuiet() noexcept override { return !sounding_.load(); }

    std::int64_t rendered() const { return rendered_.load(); }
    bool held() const { return held_.load(); }
    /// Time stamps of the last block that started the tone and of the last that stopped it.
    std::uint64_t started() const { return started_.load(); }
    std::uint64_t stopped() const { return stopped_.load(); }

private:
    std::int64_t first_ = -1;
    bool sounded_ = false;
    std::atomic<bool> sounding_{false};
    std::int64_t holdAtFrame_ = 0;
    std::atomic<double> holdSeconds_{0.0};
    std::atomic<bool> held_{false};
    std::atomic<std::int64_t> rendered_{0};
    std::atomic<std::uint64_t> started_{0};
    std::atomic<std::uint64_t> stopped_{0};
};

// Quiet, the output keeps only a little silence queued, so a render thread held up for 150 ms
// (a busy machine's host takes a core away) lets the stream run dry. Nothing is heard of it, but
// what follows must still be heard when its time stamp says: a tone after it (a Play) starts as
// long after the tone before (the pause) as their time stamps are apart, not later by the span
// the stream stood still, which would leave the playhead behind the music for the whole take.
TEST_F(OutputQueueTest, AStallWhileQuietLeavesTheNextStartOnItsTime) {
    QuietRenderer renderer;
    device_->start(renderer);
    const std::shared_ptr<void> stopsFirst(nullptr, [&](void*) { device_->stop(); });  // before the renderer goes
    const auto renderFor = [&](double seconds) {
        const std::int64_t from = renderer.rendered();
        return eventually([&] { return renderer.rendered() > from + std::int64_t(seconds * rate); }, 10000);
    };
    ASSERT_TRUE(renderFor(1.0));
    renderer.sound(true);
    ASSERT_TRUE(renderFor(0.3));
    renderer.sound(false);
    ASSERT_TRUE(renderFor(0.5));  // the queue ran down to a little silence
    renderer.holdOnce(renderer.rendered(), 0.15);
    ASSERT_EVENTUALLY(renderer.held(), 5000);
    ASSERT_TRUE(renderFor(0.2));
    renderer.sound(true);
    ASSERT_TRUE(renderFor(0.3));
    ASSERT_EVENTUALLY(lastSoundFrame(recorder_->samples(), 1e-3f) > firstSoundFrame(recorder_->samples(), 1e-3f) +
                                                                        std::int64_t(1.2 * rate), 5000);
    recorder_->stop();
    const std::vector<Silence> gaps = silences(recorder_->samples(), std::int64_t(0.1 * rate));
    ASSERT_EQ(gaps.size(), 1u) << "the quiet span between the tones";
    const double heardApart = double(gaps[0].frames) / rate;
    const double stampedApart = double(renderer.started() - renderer.stopped()) / 1e9;
    EXPECT_NEAR(heardApart, stampedApart, 0.025) << "heard " << heardApart * 1000.0 << " ms apart, stamped "
                                                << stampedApart * 1000.0 << " ms apart";
}

// A 440 Hz tone whose phase follows the sample time, at a level the test sets; the first block
// rendered after `holdNext` takes that much longer, as a time stretcher planned anew renders its
// start (11-17 ms on a busy machine) or as a core is taken away just then.
class LevelRenderer : public AudioRenderer {
public:
    void setLevel(float level) { level_.store(level); }
    void holdNext(double seconds) { holdSeconds_.store(seconds); }

    void renderBlock(const AudioTime& timeStamp, std::uint32_t frameCount, float* const* channels) noexcept override {
        const float level = level_.load();
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            const double n = double(timeStamp.sampleTime + i);
            const float x = level * float(std::sin(2.0 * std::numbers::pi * frequency * n / rate));
            channels[0][i] = x;
            channels[1][i] = x;
        }
        if (const double hold = holdSeconds_.exchange(0.0); hold > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(hold));
        rendered_.fetch_add(frameCount);
    }

    std::int64_t rendered() const { return rendered_.load(); }

private:
    std::atomic<float> level_{amplitude};
    std::atomic<double> holdSeconds_{0.0};
    std::atomic<std::int64_t> rendered_{0};
};

// A change whose first block is slow to render (20 to 60 ms: a stretcher planned anew on a busy
// machine, or a core taken away just then) is heard a little later, never as a hole: the server
// plays on from what it had queued until the new sound is ready to go in. Each change is heard
// (the level steps between full and half), crossed in without a step, and the stream never runs
// dry.
TEST_F(OutputQueueTest, AChangeSlowToRenderLeavesNoHole) {
    LevelRenderer renderer;
    device_->start(renderer);
    const std::shared_ptr<void> stopsFirst(nullptr, [&](void*) { device_->stop(); });  // before the renderer goes
    const auto renderFor = [&](double seconds) {
        const std::int64_t from = renderer.rendered();
        return eventually([&] { return renderer.rendered() > from + std::int64_t(seconds * rate); }, 10000);
    };
    ASSERT_TRUE(renderFor(0.6));
    const std::int64_t from = recorder_->frames();
    std::vector<std::int64_t> changedAt;
    for (int change = 0; change < 6; ++change) {
        // Paced by what the sink has heard: a change every 300 ms of it.
        const std::int64_t next = (changedAt.empty() ? from : changedAt.back()) + std::int64_t(0.3 * rate);
        ASSERT_TRUE(eventually([&] { return recorder_->frames() > next; }, 10000));
        const std::optional<AudioTime> rewound = device_->beginRewrite();
        ASSERT_TRUE(rewound.has_value()) << "change " << change;
        renderer.setLevel(change % 2 == 0 ? amplitude / 2 : amplitude);
        renderer.holdNext(0.02 + 0.008 * change);
        device_->endRewrite(rewound->sampleTime + PulseAudioOutputDevice::blockFrames, false);
        changedAt.push_back(recorder_->frames());
    }
    ASSERT_TRUE(renderFor(0.4));
    ASSERT_TRUE(eventually([&] { return recorder_->frames() > changedAt.back() + std::int64_t(0.4 * rate); }, 10000));
    const std::vector<float> heard = recorder_->samples();
    const std::vector<float> playing(heard.begin() + 2 * from, heard.end());
    const auto holes = silences(playing, std::int64_t(0.001 * rate));
    EXPECT_TRUE(holes.empty()) << holes.size() << " holes, the first " << double(holes.front().frames) / rate * 1000.0 << " ms";
    EXPECT_EQ(device_->underflowCount(), 0u);
    const float toneStep = amplitude * float(2.0 * std::numbers::pi * frequency / rate);
    EXPECT_LT(largestStep(heard, from, std::int64_t(heard.size() / 2)), 1.5f * toneStep);
    // Each change is heard before the next one is made.
    for (std::size_t i = 0; i < changedAt.size(); ++i) {
        const std::int64_t until = i + 1 < changedAt.size() ? changedAt[i + 1] : std::int64_t(heard.size() / 2);
        const float expected = i % 2 == 0 ? amplitude / 2 : amplitude;
        EXPECT_NEAR(peak(heard, until - std::int64_t(0.03 * rate), until), expected, 0.02f) << "change " << i;
    }
}


// Silence that may sleep until a start is planned, then a short burst at the planned frame (a
// count-in's first click a few milliseconds after a start, say).
class PlannedClick : public AudioRenderer {
public:
    void renderBlock(const AudioTime& timeStamp, std::uint32_t frameCount, float* const* channels) noexcept override {
        const std::int64_t at = clickAt_.load();
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            const std::int64_t n = timeStamp.sampleTime + i - at;
            const float x = at >= 0 && n >= 0 && n < std::int64_t(0.002 * rate) ? 0.5f : 0.0f;
            channels[0][i] = x;
            channels[1][i] = x;
        }
        if (at >= 0 && firstAfterPlan_.load() < 0) firstAfterPlan_.store(timeStamp.sampleTime);
        if (at >= 0 && timeStamp.sampleTime + frameCount > at) passed_.store(true);
    }
    bool mayIdle() noexcept override { return clickAt_.load() < 0; }
    bool isQuiet() noexcept override { return clickAt_.load() < 0; }

    void plan(std::int64_t sampleTime) { clickAt_.store(sampleTime); }
    /// The sample time of the first block rendered after the plan; -1 before.
    std::int64_t firstAfterPlan() const { return firstAfterPlan_.load(); }
    bool passed() const { return passed_.load(); }

private:
    std::atomic<std::int64_t> clickAt_{-1};
    std::atomic<std::int64_t> firstAfterPlan_{-1};
    std::atomic<bool> passed_{false};
};

// A start is planned from the frame a sleeping output promises to play first; when the render
// thread then wakes late (a busy machine), it still begins at that frame, so nothing planned is
// skipped: the click planned a start's lead after it is heard, late by the wake, and the output's
// clock says it so (before, the frames up to the late wake were skipped and the click with them).
TEST_F(OutputQueueTest, AWakeLaterThanPlannedSkipsNothingPlanned) {
    PlannedClick renderer;
    device_->start(renderer);
    ASSERT_TRUE(eventually([&] { return device_->isIdle(); }, 20000)) << "the output never slept";
    // Recorded from here: the sink's monitor records nothing while the server lets it rest, and
    // the recorder's clock would not see the gap.
    recorder_ = std::make_unique<Recorder>(*server_);
    ASSERT_EQ(recorder_->error(), "");
    const std::optional<AudioTime> promised = device_->wakeTime();
    ASSERT_TRUE(promised.has_value());
    const std::int64_t lead = 1024;  // as a start's
    renderer.plan(promised->sampleTime + lead);
    // The render thread comes round this late to the wake (a fault made here, not a wait).
    const double late = 0.06;
    std::this_thread::sleep_for(std::chrono::duration<double>(late));
    device_->wake();
    ASSERT_TRUE(eventually([&] { return renderer.passed(); }, 5000));
    EXPECT_EQ(renderer.firstAfterPlan(), promised->sampleTime) << "frames planned to be heard were skipped";
    // At least as late as it was held (a busy machine may wake the thread later still).
    EXPECT_GT(device_->heardLagSeconds(), late - 0.005);
    ASSERT_TRUE(eventually([&] { return recorder_->hasSoundAfter(0, 0.1f); }, 5000)) << "the click was not heard";
    ASSERT_TRUE(eventually([&] { return recorder_->frames() > firstSoundFrame(recorder_->samples(), 0.1f) + 4800; }, 5000));
    // Heard when the output's clock says the planned frame is heard (skipped, the click was not
    // heard at all).
    const std::int64_t heardAt = firstSoundFrame(recorder_->samples(), 0.1f);
    const std::uint64_t planned = promised->hostTime + std::uint64_t(HostClock::ticksForFrames(lead, rate));
    const double off = double(HostClock::difference(recorder_->hostTimeOfFrame(heardAt), planned)) / 1e9 -
                       device_->heardLagSeconds();
    std::cerr << "woken " << device_->heardLagSeconds() * 1000.0 << " ms late; heard " << off * 1000.0
              << " ms away from the output's clock\n";
    EXPECT_LT(std::abs(off), 0.02) << "heard " << off * 1000.0 << " ms away from the output's clock";
    device_->stop();
}

}  // namespace
}  // namespace ostinel::testing
