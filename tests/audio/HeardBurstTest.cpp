// Changes that come in bursts, as heard through the real output path (a private PulseAudio
// server's null sink, its monitor recorded): a speed dial dragged across normal speed and a mute
// pressed again and again leave no hole of digital silence and no step larger than the song's
// own, on songs at the sink's rate and at another one.

#include "Eventually.h"
#include "HeardRecordingTest.h"

#include "platform/audio/PulseAudioOutputDevice.h"

#include <algorithm>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>

namespace ostinel::testing {
namespace {

struct DragCase {
    const char* name;
    int fileRate;
    int sinkRate;
    // The dial's step and the speeds it turns at; a step as wide as the range jumps between
    // the two ends, as speeds typed one after the other do.
    double step, lowest, highest;
    int shortestMs, longestMs;  // between two moves
    // The largest step allowed, in the chord's own; 0: steps are not judged (speeds typed
    // between 0.5x and 2.0x every 24 ms: the stretcher's own output, its windows placed anew at
    // each change, jumps by more than twice the chord's, and on a machine loaded past its cores
    // a cross now and then comes late; the holes are what such a burst used to leave).
    float stepFactor = 2.0f;
};

void PrintTo(const DragCase& c, std::ostream* os) { *os << c.name; }

class HeardSpeedDrag : public HeardRecordingTest, public ::testing::WithParamInterface<DragCase> {
protected:
    int sinkRate() const override { return GetParam().sinkRate; }
};

// The speed dial dragged up and down across normal speed for five seconds, a move every 20 to
// 100 ms (paced by what the sink has heard), as a hand drags it: the music never falls to
// digital silence for a millisecond, and no sample steps further than twice the chord's own.
TEST_P(HeardSpeedDrag, LeavesNoHoleAndNoStep) {
    const DragCase& c = GetParam();
    const double fileRate = c.fileRate;
    const DecodedAudio audio = makeAudio(std::int64_t(40.0 * fileRate), 2, c.fileRate,
                                         [&](std::int64_t i, std::int64_t) { return chord(double(i) / fileRate); });
    engine_->loadFile(writeWav(dir_, "song.wav", audio));
    engine_->setPlaybackSpeed(0.9);
    record();
    ASSERT_EQ(recorder_->error(), "");
    engine_->seek(1.0);
    const std::int64_t started = recorder_->frames();
    engine_->resume(false);
    ASSERT_EVENTUALLY(recorder_->hasSoundAfter(started), 10000);
    ASSERT_EVENTUALLY(recorder_->frames() > started + std::int64_t(0.5 * heardRate), 10000);
    const std::int64_t from = recorder_->frames();
    const std::uint64_t underflows = device_->underflowCount();

    // The dial moves by its step, turning at the ends; from 1.0 on, so that a drag passes
    // through exactly 1.0 on its way.
    std::mt19937 random(69);
    std::uniform_int_distribution<int> pause(c.shortestMs, c.longestMs);
    double step = c.step;
    double speed = 1.0;
    std::int64_t next = from;
    while (next < from + std::int64_t(5.0 * heardRate)) {
        next += std::int64_t(pause(random) * 0.001 * heardRate);
        ASSERT_EVENTUALLY(recorder_->frames() >= next, 10000);
        if (speed + step > c.highest + 1e-9 || speed + step < c.lowest - 1e-9) step = -step;
        speed = std::clamp(speed + step, c.lowest, c.highest);
        engine_->setPlaybackSpeed(std::round(speed * 100.0) / 100.0);
    }
    ASSERT_EVENTUALLY(recorder_->frames() > next + std::int64_t(0.5 * heardRate), 10000);
    const std::int64_t to = recorder_->frames();
    engine_->pause();
    ASSERT_EVENTUALLY(device_->isIdle(), 5000);
    const std::uint64_t dry = device_->underflowCount() - underflows;
    const std::vector<float> heard = recorder_->samples();
    const std::vector<float> playing(heard.begin() + 2 * from, heard.begin() + 2 * to);
    const auto holes = silences(playing, std::int64_t(0.001 * heardRate), 1e-4f);
    EXPECT_TRUE(holes.empty()) << holes.size() << " holes: " << describeHoles(holes) << "underflows " << dry;
    if (c.stepFactor > 0.0f) {
        const Step step = largestStep(playing);
        EXPECT_LT(step.size, c.stepFactor * chordStep)
            << "a click in the drag: " << step.size / chordStep << " times the chord's at " << step.at << " s; underflows " << dry;
    }
}

INSTANTIATE_TEST_SUITE_P(Output, HeardSpeedDrag,
                         ::testing::Values(DragCase{"AcrossNormal", 48000, 48000, 0.02, 0.9, 1.12, 20, 100},
                                           DragCase{"AcrossNormalFromAnotherRate", 44100, 48000, 0.02, 0.9, 1.12, 20, 100},
                                           DragCase{"AcrossNormalToAnotherRate", 48000, 44100, 0.02, 0.9, 1.12, 20, 100},
                                           DragCase{"TypedEnds", 48000, 48000, 1.5, 0.5, 2.0, 24, 24, 0.0f}),
                         [](const ::testing::TestParamInfo<DragCase>& info) { return std::string(info.param.name); });

// Six stems, as a six-stem split gives, a stem's mute held down (a key repeating every 30 ms)
// for five seconds at 1.5x, the program on two cores beside two busy loops (a split's load): no hole and
// no step larger than the stems' own.
class HeardMuteBursts : public HeardRecordingTest {
protected:
    /// Six stems "stem0".."stem5", each a tone (`baseHz` times 1 to 6) at `level`, set to play at
    /// 1.5x, and the recorder started; the largest step from one sample to the next that the
    /// stems take together.
    float loadSixTones(double baseHz, float level) {
        std::vector<std::pair<std::string, double>> tones;
        for (int k = 0; k < 6; ++k) tones.emplace_back("stem" + std::to_string(k), baseHz * (k + 1));
        const float ownStep = loadToneStems(tones, level);
        engine_->setPlaybackSpeed(1.5);
        record();
        return ownStep;
    }
};

TEST_F(HeardMuteBursts, LeaveNoHoleAndNoStepOnTwoBusyCores) {
    const float ownStep = loadSixTones(110.0, 0.08f);
    ASSERT_EQ(recorder_->error(), "");
    engine_->seek(1.0);
    const std::int64_t started = recorder_->frames();
    engine_->resume(false);
    ASSERT_EVENTUALLY(recorder_->hasSoundAfter(started), 10000);
    ASSERT_EVENTUALLY(recorder_->frames() > started + std::int64_t(0.5 * heardRate), 10000);

    std::int64_t from = 0, to = 0;
    std::uint64_t dry = 0;
    {
        const TwoBusyCores load;
        from = recorder_->frames();
        const std::uint64_t underflows = device_->underflowCount();
        for (int press = 0; press < 150; ++press) {
            ASSERT_EVENTUALLY(recorder_->frames() >= from + std::int64_t(press) * std::int64_t(0.03 * heardRate), 10000);
            engine_->toggleStemMute("stem3");
        }
        ASSERT_EVENTUALLY(recorder_->frames() > from + std::int64_t(5.5 * heardRate), 10000);
        to = recorder_->frames();
        dry = device_->underflowCount() - underflows;
    }
    EXPECT_TRUE(engine_->isPlaying()) << "the music stopped";
    engine_->pause();
    ASSERT_EVENTUALLY(device_->isIdle(), 5000);
    const std::vector<float> heard = recorder_->samples();
    const std::vector<float> playing(heard.begin() + 2 * from, heard.begin() + 2 * to);
    const auto holes = silences(playing, std::int64_t(0.001 * heardRate), 1e-4f);
    EXPECT_TRUE(holes.empty()) << holes.size() << " holes: " << describeHoles(holes) << "underflows " << dry;
    const Step step = largestStep(playing);
    EXPECT_LT(step.size, 2.0f * ownStep)
        << "a click in the bursts: " << step.size / ownStep << " times the stems' at " << step.at << " s; underflows " << dry;
}


struct SpeedCase {
    const char* name;
    int fileRate;
    double speed;
    bool onTwoBusyCores = false;  // the program on two cores beside two busy loops
    bool soonAfterPause = false;  // each Play 120-240 ms after the Pause, the output still awake
};

void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class HeardAtASpeed : public HeardRecordingTest, public ::testing::WithParamInterface<SpeedCase> {
protected:
    /// Loads the chord (40 s at the case's rate), sets the speed and starts recording.
    void loadChord() {
        const double fileRate = GetParam().fileRate;
        const DecodedAudio audio = makeAudio(std::int64_t(40.0 * fileRate), 2, GetParam().fileRate,
                                             [&](std::int64_t i, std::int64_t) { return chord(double(i) / fileRate); });
        engine_->loadFile(writeWav(dir_, "song.wav", audio));
        engine_->setPlaybackSpeed(GetParam().speed);
        record();
        ASSERT_EQ(recorder_->error(), "");
    }
};

using HeardStarts = HeardAtASpeed;

// Played from a pause again and again, the output asleep: each start rises over a few
// milliseconds and each pause falls, so no sample steps further than twice the chord's own. On a
// busy machine too: the stretcher's first block after a start is its costliest, and a start that
// gave it too little time ran dry a block into its rise. So it did soon after a Pause, the output
// still awake with only a few blocks of silence queued.
TEST_P(HeardStarts, RiseWithoutAStep) {
    loadChord();
    if (HasFatalFailure()) return;
    std::optional<TwoBusyCores> load;
    if (GetParam().onTwoBusyCores) load.emplace();
    engine_->seek(1.0);
    ASSERT_EVENTUALLY(device_->isIdle(), 5000);  // every start from a sleeping output
    const std::uint64_t underflows = device_->underflowCount();
    for (int start = 0; start < 8; ++start) {
        const std::int64_t before = recorder_->frames();
        engine_->resume(false);
        ASSERT_EVENTUALLY(recorder_->hasSoundAfter(before), 10000);
        const std::int64_t sounding = recorder_->frames();
        ASSERT_EVENTUALLY(recorder_->frames() > sounding + std::int64_t(0.15 * heardRate), 10000);
        const std::int64_t paused = recorder_->frames();
        engine_->pause();
        if (GetParam().soonAfterPause) {
            ASSERT_EVENTUALLY(recorder_->frames() > paused + std::int64_t((0.12 + 0.03 * (start % 5)) * heardRate), 10000);
            ASSERT_FALSE(device_->isIdle()) << "the output went to sleep before the Play";
        } else {
            ASSERT_EVENTUALLY(device_->isIdle(), 5000);
        }
    }
    ASSERT_EVENTUALLY(device_->isIdle(), 5000);  // the last Pause's fall heard whole
    const Step step = largestStep(recorder_->samples());
    // A start that ran dry (a busy machine) steps down to silence and back: the count tells it from
    // a start that came in without its rise.
    EXPECT_LT(step.size, 2.0f * chordStep) << "a start clicks: " << step.size / chordStep << " times the chord's at "
                                           << step.at << " s; underflows " << device_->underflowCount() - underflows;
}

INSTANTIATE_TEST_SUITE_P(Output, HeardStarts,
                         ::testing::Values(SpeedCase{"AtOneAndAHalf", 48000, 1.5}, SpeedCase{"AtOneAndAQuarter", 48000, 1.25},
                                           SpeedCase{"AtOneAndAHalfFromAnotherRate", 44100, 1.5},
                                           SpeedCase{"AtThreeQuarters", 48000, 0.75},
                                           SpeedCase{"AtOneAndAHalfOnTwoBusyCores", 48000, 1.5, true},
                                           SpeedCase{"AtThreeQuartersSoonAfterAPause", 48000, 0.75, false, true},
                                           SpeedCase{"AtOneAndAHalfSoonAfterAPauseOnTwoBusyCores", 48000, 1.5, true, true}),
                         [](const ::testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });

using HeardLoopWraps = HeardAtASpeed;

// A loop of two seconds (whole periods of the chord's tones and of its swell, so the song itself
// runs on across the seam) wrapping again and again: no sample steps further than twice the
// chord's own at any wrap.
TEST_P(HeardLoopWraps, LeaveNoStep) {
    loadChord();
    if (HasFatalFailure()) return;
    const double speed = GetParam().speed;
    engine_->setLoopRegion(LoopRegion{1.0, 3.0});
    engine_->seek(2.5);
    const std::int64_t before = recorder_->frames();
    engine_->resume(false);
    ASSERT_EVENTUALLY(recorder_->hasSoundAfter(before), 10000);
    const std::int64_t from = recorder_->frames() + std::int64_t(0.05 * heardRate);
    const int wraps = 6;
    ASSERT_EVENTUALLY(recorder_->frames() > from + std::int64_t((0.5 + 2.0 * wraps) / speed * heardRate), 30000);
    const std::int64_t to = recorder_->frames();
    EXPECT_TRUE(engine_->isPlaying()) << "the loop stopped";
    engine_->pause();
    ASSERT_EVENTUALLY(device_->isIdle(), 5000);
    const std::vector<float> heard = recorder_->samples();
    const std::vector<float> playing(heard.begin() + 2 * from, heard.begin() + 2 * to);
    const auto holes = silences(playing, std::int64_t(0.001 * heardRate), 1e-4f);
    EXPECT_TRUE(holes.empty()) << holes.size() << " holes: " << describeHoles(holes);
    const Step step = largestStep(playing);
    EXPECT_LT(step.size, 2.0f * chordStep) << "a wrap clicks: " << step.size / chordStep << " times the chord's at "
                                           << step.at << " s";
}

INSTANTIATE_TEST_SUITE_P(Output, HeardLoopWraps,
                         ::testing::Values(SpeedCase{"AtThreeQuarters", 48000, 0.75}, SpeedCase{"AtOneAndAHalf", 48000, 1.5},
                                           SpeedCase{"AtOneAndAHalfFromAnotherRate", 44100, 1.5}),
                         [](const ::testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });

// Mixer changes pressed by hand (0.25-0.6 s apart) at 1.5x among six stems, the program on two
// cores beside two busy loops: a stem's mute and another's solo, on and off. Each press is heard
// about as soon as a Pause is in the same run (the median within 30 ms of the Pauses'), rather
// than after the output's queue, and none leaves a hole or a step larger than the stems' own.
TEST_F(HeardMuteBursts, AreHeardAsSoonAsAPauseOnTwoBusyCores) {
    // Tones that are whole periods in 10 ms, so the top one's level is read apart from the rest.
    constexpr double topHz = 600.0;
    constexpr float level = 0.08f;
    const float ownStep = loadSixTones(topHz / 6.0, level);
    ASSERT_EQ(recorder_->error(), "");
    const auto window = std::int64_t(0.01 * heardRate);
    const auto topLevel = [&](const std::vector<float>& left, std::int64_t at) {
        return amplitudeAt(left, at - window / 2, window, topHz);
    };
    // From `from` on, the first frame where the top tone is past half its level (falling or rising).
    const auto crossing = [&](const std::vector<float>& left, std::int64_t from, bool falls) {
        for (std::int64_t at = std::max(from, window); at + window < std::int64_t(left.size()); at += 24)
            if (falls == (topLevel(left, at) < 0.5 * level)) return at;
        return std::int64_t(-1);
    };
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

    std::vector<double> changes, pauses;
    {
        const TwoBusyCores load;
        const std::uint64_t underflows = device_->underflowCount();
        const std::int64_t burstFrom = recorder_->frames();
        std::int64_t from = burstFrom;
        std::mt19937 random(7);
        std::uniform_real_distribution<double> apart(0.25, 0.6);
        struct Press {
            std::int64_t frame;
            std::uint64_t hostTime;
            bool falls;
        };
        std::vector<Press> presses;
        for (int press = 0; press < 16; ++press) {
            const std::int64_t next = from + std::int64_t(apart(random) * heardRate);
            ASSERT_EVENTUALLY(recorder_->frames() >= next, 10000);
            from = recorder_->frames();
            // The top tone falls at a mute of it or a solo of another, and comes back when undone.
            presses.push_back({from, HostClock::now(), press % 2 == 0});
            if (press % 4 < 2)
                engine_->toggleStemMute("stem5");
            else
                engine_->toggleStemSolo("stem0");
        }
        ASSERT_EVENTUALLY(recorder_->frames() > from + std::int64_t(0.6 * heardRate), 10000);
        // Each heard before the next press, or counted as never.
        const std::vector<float> left = channelOf(recorder_->samples(), 0);
        for (std::size_t i = 0; i < presses.size(); ++i) {
            const std::int64_t heard = crossing(left, presses[i].frame, presses[i].falls);
            const std::int64_t limit = i + 1 < presses.size() ? presses[i + 1].frame : std::int64_t(left.size());
            changes.push_back(heard > presses[i].frame && heard < limit ? secondsAfter(presses[i].hostTime, heard)
                                                                         : 1.0);
        }
        const std::int64_t to = recorder_->frames();
        const std::uint64_t dry = device_->underflowCount() - underflows;
        const std::vector<float> heard = recorder_->samples();
        const std::vector<float> playing(heard.begin() + 2 * burstFrom, heard.begin() + 2 * to);
        const auto holes = silences(playing, std::int64_t(0.001 * heardRate), 1e-4f);
        EXPECT_TRUE(holes.empty()) << holes.size() << " holes: " << describeHoles(holes) << "underflows " << dry;
        const Step step = largestStep(playing);
        EXPECT_LT(step.size, 2.0f * ownStep)
            << "a click at a change: " << step.size / ownStep << " times the stems' at " << step.at << " s";

        // Pauses on the same cores, each from steady play.
        for (int take = 0; take < 5; ++take) {
            const std::int64_t paused = recorder_->frames();
            const std::uint64_t pressed = HostClock::now();
            engine_->pause();
            ASSERT_EVENTUALLY(device_->isIdle(), 5000);
            ASSERT_EVENTUALLY(recorder_->frames() > paused + std::int64_t(0.3 * heardRate), 10000);
            const std::vector<float> after = recorder_->samples();
            const std::int64_t stop = lastSoundFrame(after, 1e-3f);
            ASSERT_GT(stop, paused - std::int64_t(0.5 * heardRate));
            pauses.push_back(secondsAfter(pressed, stop));
            playFor(0.5);
        }
    }
    engine_->pause();
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::ostringstream seen;
    for (const double c : changes) seen << c * 1000.0 << " ";
    seen << "ms; Pauses ";
    for (const double p : pauses) seen << p * 1000.0 << " ";
    std::cerr << "mixer changes at 1.5x on two busy cores: " << seen.str() << "ms\n";
    EXPECT_LT(median(changes), median(pauses) + 0.030) << seen.str() << "ms";
}


struct StemCrossingCase {
    const char* name;
    double speed;
    double newSpeed;  // 0: the other stem is muted instead
};

void PrintTo(const StemCrossingCase& c, std::ostream* os) { *os << c.name; }

class HeardStemCrossings : public HeardRecordingTest, public ::testing::WithParamInterface<StemCrossingCase> {};

// A steady 400 Hz tone on one stem and a 600 Hz one on another, stretched: a mute of the other
// stem or a new speed, pressed while playing, is heard through a crossing from what played into
// the music planned anew; the tone goes on through it at its own level, never 3 dB lower over any
// 10 ms (the music planned anew starts on what lay before its start, not on silence, and the
// output crosses where the two renderings line up: a stretcher's tone does not keep its input's
// phase, so renderings met as they come dip by 5 to 20 dB in the middle of the crossing).
TEST_P(HeardStemCrossings, KeepTheToneThatGoesOnAtItsLevel) {
    const StemCrossingCase& c = GetParam();
    constexpr double toneHz = 400.0;
    constexpr float level = 0.2f;
    loadToneStems({{"tone", toneHz}, {"other", 600.0}}, level);
    engine_->setPlaybackSpeed(c.speed);
    record();
    ASSERT_EQ(recorder_->error(), "");
    const auto window = std::int64_t(0.01 * heardRate);  // four whole periods of the tone
    std::vector<double> lowest;
    for (int take = 0; take < 4; ++take) {
        engine_->setPlaybackSpeed(c.speed);
        engine_->setStemMixerChannels({StemMixerChannel{"tone", "tone", 1.0f, false, false},
                                       StemMixerChannel{"other", "other", 1.0f, false, false}});
        engine_->applyStemMix();
        engine_->seek(2.0 + 4.0 * take);
        const std::int64_t started = recorder_->frames();
        engine_->resume(false);
        ASSERT_EVENTUALLY(recorder_->hasSoundAfter(started), 10000);
        ASSERT_EVENTUALLY(recorder_->frames() > started + std::int64_t(0.6 * heardRate), 10000);
        const std::int64_t from = recorder_->frames();
        if (c.newSpeed > 0.0)
            engine_->setPlaybackSpeed(c.newSpeed);
        else
            engine_->toggleStemMute("other");
        ASSERT_EVENTUALLY(recorder_->frames() > from + std::int64_t(0.4 * heardRate), 10000);
        engine_->pause();
        const std::vector<float> left = channelOf(recorder_->samples(), 0);
        double low = 1.0;
        for (std::int64_t at = from; at < from + std::int64_t(0.35 * heardRate); at += 24)
            low = std::min(low, amplitudeAt(left, at, window, toneHz) / level);
        lowest.push_back(20.0 * std::log10(std::max(low, 1e-6)));
        ASSERT_EVENTUALLY(device_->isIdle(), 5000);
    }
    std::ostringstream seen;
    for (const double db : lowest) seen << db << " ";
    EXPECT_GT(*std::min_element(lowest.begin(), lowest.end()), -3.0) << "the tone's lowest level, each take: " << seen.str() << "dB";
}

INSTANTIATE_TEST_SUITE_P(Output, HeardStemCrossings,
                         ::testing::Values(StemCrossingCase{"MuteAtOneAndAHalf", 1.5, 0.0},
                                           StemCrossingCase{"MuteAtThreeQuarters", 0.75, 0.0},
                                           StemCrossingCase{"SpeedOneAndAHalfToOneAndAQuarter", 1.5, 1.25}),
                         [](const ::testing::TestParamInfo<StemCrossingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostinel::testing
