// A stem's mute held down (the key repeating about 30 times a second), as heard through the real
// output path: when the key is let go, the state it leaves is heard about as soon as a Pause is,
// at every speed, rather than after the rest the output keeps between renderings.

#include "Eventually.h"
#include "HeardRecordingTest.h"

#include "platform/audio/HostClock.h"

#include <algorithm>
#include <optional>
#include <sstream>

namespace ostinel::testing {
namespace {

struct HeldCase {
    const char* name;
    double speed;
    bool busyCores;  // on cores 0-1 beside two busy loops, as beside a split
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeardHeldMute : public HeardRecordingTest, public ::testing::WithParamInterface<HeldCase> {};

// Two stems, a 400 Hz and a 600 Hz tone; the 600 Hz one's mute held for nine repeats 33 ms apart
// (paced by what the sink has heard), eight times: each time the key is let go with the tone's
// state the other way round from before, and the last repeat is heard (the tone crosses half its
// level for the last time) within 50 ms of the median Pause heard in the same run (80 away from
// 1.0x, where each rendering starts the stretcher afresh and a slower machine takes 18-23 ms for
// that, and on two busy cores, where the rendering in flight takes longer), seven times of eight
// at least: a key let go
// while the last rendering is still being made waits for that one (tens of milliseconds; 35-70 on
// two busy cores at 1.5x), never for the rest the output keeps after it (100-250 ms, and the
// rendering after it on top). How soon exactly is the bench's to measure.
TEST_P(HeardHeldMute, IsHeardAsSoonAsAPauseWhenLetGo) {
    const HeldCase& c = GetParam();
    constexpr double topHz = 600.0;
    constexpr float level = 0.2f;
    loadToneStems({{"low", 400.0}, {"high", topHz}}, level);
    engine_->setPlaybackSpeed(c.speed);
    record();
    ASSERT_EQ(recorder_->error(), "");
    const auto secondsAfter = [&](std::uint64_t pressed, std::int64_t frame) {
        return HostClock::secondsForHostTime(recorder_->hostTimeOfFrame(frame)) - HostClock::secondsForHostTime(pressed);
    };
    const auto playFor = [&](double seconds) {
        const std::int64_t started = recorder_->frames();
        engine_->resume(false);
        ASSERT_EVENTUALLY(recorder_->hasSoundAfter(started), 10000);
        ASSERT_EVENTUALLY(recorder_->frames() > started + std::int64_t(seconds * heardRate), 10000);
    };
    engine_->seek(1.0);
    playFor(0.5);
    std::unique_ptr<TwoBusyCores> load = c.busyCores ? std::make_unique<TwoBusyCores>(recorderThreads_) : nullptr;
    if (HasFatalFailure()) return;

    std::vector<double> pauses;
    for (int take = 0; take < 3; ++take) {
        const std::int64_t paused = recorder_->frames();
        const std::uint64_t pressed = HostClock::now();
        engine_->pause();
        ASSERT_EVENTUALLY(device_->isIdle(), 5000);
        ASSERT_EVENTUALLY(recorder_->frames() > paused + std::int64_t(0.3 * heardRate), 10000);
        const std::int64_t stop = lastSoundFrame(recorder_->samples(), 1e-3f);
        ASSERT_GT(stop, paused - std::int64_t(0.5 * heardRate));
        pauses.push_back(secondsAfter(pressed, stop));
        playFor(0.5);
    }
    std::sort(pauses.begin(), pauses.end());
    const double pause = pauses[1];

    const auto window = std::int64_t(0.01 * heardRate);
    std::vector<double> releases;
    bool on = true;
    for (int hold = 0; hold < 8; ++hold) {
        std::int64_t next = recorder_->frames();
        std::uint64_t lastPress = 0;
        std::int64_t lastFrame = 0;
        for (int repeat = 0; repeat < 9; ++repeat) {
            next += std::int64_t(0.033 * heardRate);
            ASSERT_EVENTUALLY(recorder_->frames() >= next, 10000);
            lastFrame = recorder_->frames();
            lastPress = HostClock::now();
            engine_->toggleStemMute("high");
            on = !on;
        }
        ASSERT_EVENTUALLY(recorder_->frames() > lastFrame + std::int64_t(0.6 * heardRate), 10000);
        // The last time the tone crosses half its level, from a little before the last repeat
        // on; where it ends up must be the key's state.
        const std::vector<float> left = channelOf(recorder_->samples(), 0);
        const auto isOn = [&](std::int64_t at) { return amplitudeAt(left, at - window / 2, window, topHz) > 0.5 * level; };
        const std::int64_t end = std::int64_t(left.size()) - window;
        ASSERT_EQ(isOn(end), on) << "the tone ended " << (on ? "muted" : "sounding") << " after hold " << hold;
        std::int64_t last = lastFrame - window;
        for (std::int64_t at = lastFrame - window; at < end; at += 24)
            if (isOn(at) != isOn(end)) last = at + 24;
        releases.push_back(std::max(0.0, secondsAfter(lastPress, last)));
    }
    load.reset();
    engine_->pause();
    std::ostringstream seen;
    for (const double r : releases) seen << r * 1000.0 << " ";
    seen << "ms; Pauses ";
    for (const double p : pauses) seen << p * 1000.0 << " ";
    std::sort(releases.begin(), releases.end());
    const bool freshStretcher = c.speed != 1.0;
    EXPECT_LT(releases[releases.size() - 2], pause + (c.busyCores || freshStretcher ? 0.080 : 0.050))
        << "let go: " << seen.str() << "ms";
}

INSTANTIATE_TEST_SUITE_P(Output, HeardHeldMute,
                         ::testing::Values(HeldCase{"AtThreeQuarters", 0.75, false}, HeldCase{"AtNormalSpeed", 1.0, false},
                                           HeldCase{"AtOneAndAHalf", 1.5, false},
                                           HeldCase{"AtOneAndAHalfOnTwoBusyCores", 1.5, true}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostinel::testing
