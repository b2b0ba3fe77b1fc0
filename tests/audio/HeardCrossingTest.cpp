// Where a change crosses from what the output had queued into a new rendering of the song, as
// heard through the real output path (a private PulseAudio server's null sink, its monitor
// recorded): a steady tone keeps its level through every crossing.

#include "Eventually.h"
#include "HeardRecordingTest.h"

#include "platform/audio/PulseAudioOutputDevice.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

namespace ostinel::testing {
namespace {

// One period of the tone is one window of the level: 1 ms at the rate the sink is heard at.
constexpr double toneHz = 1000.0;
constexpr std::int64_t windowFrames = std::int64_t(heardRate / toneHz);

/// The level (RMS of both channels) of each whole window of `stereo`.
std::vector<double> windowLevels(const std::vector<float>& stereo) {
    std::vector<double> levels;
    for (std::size_t at = 0; at + 2 * windowFrames <= stereo.size(); at += 2 * windowFrames) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + 2 * windowFrames; ++i) sum += double(stereo[i]) * double(stereo[i]);
        levels.push_back(std::sqrt(sum / double(2 * windowFrames)));
    }
    return levels;
}

struct CrossingCase {
    const char* name;
    int rate;  // the song's and the sink's
    double speed, otherSpeed;
};

void PrintTo(const CrossingCase& c, std::ostream* os) { *os << c.name; }

class HeardCrossings : public HeardRecordingTest, public ::testing::WithParamInterface<CrossingCase> {
protected:
    int sinkRate() const override { return GetParam().rate; }
};

// Ten speed changes on a steady tone, each given when the last has long been heard: the two
// renderings meet at arbitrary phases, yet no millisecond of what is heard falls more than 3 dB
// below the tone's level.
TEST_P(HeardCrossings, NeverDip) {
    const CrossingCase& c = GetParam();
    const double rate = c.rate;
    const DecodedAudio audio = makeAudio(std::int64_t(30.0 * rate), 2, c.rate, [&](std::int64_t i, std::int64_t) {
        return 0.25f * float(std::sin(2.0 * std::numbers::pi * toneHz * double(i) / rate));
    });
    engine_->loadFile(writeWav(dir_, "tone.wav", audio));
    engine_->setPlaybackSpeed(c.speed);
    record();
    ASSERT_EQ(recorder_->error(), "");
    engine_->seek(1.0);
    const std::int64_t started = recorder_->frames();
    engine_->resume(false);
    ASSERT_EVENTUALLY(recorder_->hasSoundAfter(started), 10000);
    ASSERT_EVENTUALLY(recorder_->frames() > started + std::int64_t(0.5 * heardRate), 10000);
    const std::int64_t from = recorder_->frames();
    const std::uint64_t underflows = device_->underflowCount();
    // Paced by what the sink has heard, at uneven spacings so that the crossings fall at
    // unrelated phases of the tone.
    std::int64_t next = from;
    for (int change = 0; change < 10; ++change) {
        next += std::int64_t((0.3 + 0.0137 * change) * heardRate);
        ASSERT_EVENTUALLY(recorder_->frames() >= next, 10000);
        engine_->setPlaybackSpeed(change % 2 == 0 ? c.otherSpeed : c.speed);
    }
    ASSERT_EVENTUALLY(recorder_->frames() > next + std::int64_t(0.4 * heardRate), 10000);
    const std::int64_t to = recorder_->frames();
    engine_->pause();
    ASSERT_EVENTUALLY(device_->isIdle(), 5000);
    if (device_->underflowCount() != underflows) GTEST_SKIP() << "the machine let the output run dry";

    const std::vector<float> heard = recorder_->samples();
    const std::vector<double> levels = windowLevels(std::vector<float>(heard.begin() + 2 * from, heard.begin() + 2 * to));
    ASSERT_FALSE(levels.empty());
    std::vector<double> sorted = levels;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
    const double steady = sorted[sorted.size() / 2];
    ASSERT_GT(steady, 0.1) << "the tone was not heard";
    std::ostringstream dips;
    int dipCount = 0;
    double deepest = 0.0;
    for (std::size_t w = 0; w < levels.size(); ++w) {
        const double db = 20.0 * std::log10(std::max(levels[w], 1e-9) / steady);
        deepest = std::min(deepest, db);
        if (db < -3.0) {
            ++dipCount;
            dips << db << " dB at " << double(from + std::int64_t(w) * windowFrames) / heardRate << " s; ";
        }
    }
    EXPECT_EQ(dipCount, 0) << "deepest " << deepest << " dB: " << dips.str();
}

INSTANTIATE_TEST_SUITE_P(Output, HeardCrossings,
                         ::testing::Values(CrossingCase{"AtOneAndAHalf", 48000, 1.5, 1.45},
                                           CrossingCase{"AtThreeQuarters", 48000, 0.75, 0.8},
                                           CrossingCase{"AtThreeQuartersAt44100", 44100, 0.75, 0.8},
                                           CrossingCase{"AtOneAndAHalfAt44100", 44100, 1.5, 1.45}),
                         [](const ::testing::TestParamInfo<CrossingCase>& info) { return std::string(info.param.name); });


struct WrapCase {
    const char* name;
    double speed;
    bool stems;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class HeardMidWaveLoopWraps : public HeardRecordingTest, public ::testing::WithParamInterface<WrapCase> {};

// A loop whose ends fall mid-wave (the song jumps there: the seam is the loop's to smooth),
// wrapping again and again, on the song and on its stems: no hole, and no sample steps further
// than twice the chord's own.
TEST_P(HeardMidWaveLoopWraps, LeaveNoStep) {
    const WrapCase& c = GetParam();
    const auto frames = std::int64_t(20.0 * heardRate);
    const auto stem = [&](const char* name, float (*wave)(double)) {
        const DecodedAudio audio = makeAudio(frames, 2, std::int64_t(heardRate),
                                             [&](std::int64_t i, std::int64_t) { return wave(double(i) / heardRate); });
        return writeWav(dir_, name, audio);
    };
    if (c.stems) {
        const std::vector<StemSeparatedFile> stems{StemSeparatedFile{"low", stem("low.wav", lowStem)},
                                                   StemSeparatedFile{"high", stem("high.wav", highStem)}};
        engine_->loadFile(stems.front().fileURL);
        engine_->filePlayer().loadStems(stems);
        engine_->setDuration(engine_->filePlayer().duration);
        engine_->setStemMixerChannels({StemMixerChannel{"low", "low", 1.0f, false, false},
                                       StemMixerChannel{"high", "high", 1.0f, false, false}});
        engine_->applyStemMix();
    } else {
        engine_->loadFile(stem("song.wav", [](double t) { return lowStem(t) + highStem(t); }));
    }
    engine_->setPlaybackSpeed(c.speed);
    record();
    ASSERT_EQ(recorder_->error(), "");
    engine_->setLoopRegion(LoopRegion{1.0037, 2.5913});
    engine_->seek(2.2);
    const std::int64_t before = recorder_->frames();
    engine_->resume(false);
    ASSERT_EVENTUALLY(recorder_->hasSoundAfter(before), 10000);
    const std::int64_t from = recorder_->frames() + std::int64_t(0.05 * heardRate);
    const std::uint64_t underflows = device_->underflowCount();
    const int wraps = 6;
    ASSERT_EVENTUALLY(recorder_->frames() > from + std::int64_t((0.5 + 1.6 * wraps) / c.speed * heardRate), 30000);
    const std::int64_t to = recorder_->frames();
    EXPECT_TRUE(engine_->isPlaying()) << "the loop stopped";
    engine_->pause();
    ASSERT_EVENTUALLY(device_->isIdle(), 5000);
    if (device_->underflowCount() != underflows) GTEST_SKIP() << "the machine let the output run dry";
    const std::vector<float> heard = recorder_->samples();
    const std::vector<float> playing(heard.begin() + 2 * from, heard.begin() + 2 * to);
    const auto holes = silences(playing, std::int64_t(0.001 * heardRate), 1e-4f);
    EXPECT_TRUE(holes.empty()) << holes.size() << " holes, the first " << (holes.empty() ? 0.0 : double(holes[0].frames) / heardRate * 1000.0) << " ms";
    std::ostringstream steps;
    int stepCount = 0;
    for (std::size_t i = 2; i < playing.size(); ++i)
        if (const float d = std::fabs(playing[i] - playing[i - 2]); d >= 2.0f * chordStep) {
            ++stepCount;
            steps << d / chordStep << "x at " << double(i / 2) / heardRate << " s; ";
        }
    EXPECT_EQ(stepCount, 0) << "wraps click (times the chord's own step): " << steps.str();
}

INSTANTIATE_TEST_SUITE_P(Output, HeardMidWaveLoopWraps,
                         ::testing::Values(WrapCase{"AtThreeQuarters", 0.75, false}, WrapCase{"AtOne", 1.0, false},
                                           WrapCase{"AtOneAndAHalf", 1.5, false},
                                           WrapCase{"StemsAtThreeQuarters", 0.75, true},
                                           WrapCase{"StemsAtOne", 1.0, true},
                                           WrapCase{"StemsAtOneAndAHalf", 1.5, true}),
                         [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostinel::testing
