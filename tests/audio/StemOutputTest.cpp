// Six stems, a song at normal speed and a switch between songs of different rates, heard
// through the real output path (a private PulseAudio server's null sink, its monitor recorded).

#include "EngineTestSupport.h"
#include "Eventually.h"
#include "HeardEngineTest.h"
#include "SoundServer.h"
#include "TestSignals.h"

#include "platform/audio/PulseAudioOutputDevice.h"


#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace ostinel::testing {
namespace {

constexpr double rate = SoundServer::sampleRate;
const char* const stemNames[] = {"drums", "bass", "vocals", "guitar", "piano", "other"};
constexpr double stemHz[] = {220.0, 330.0, 440.0, 550.0, 660.0, 770.0};
constexpr float stemLevel = 0.08f;

/// The level of the `hz` component of x[from, from + n) (n a whole number of its periods).
double componentLevel(const std::vector<float>& x, std::int64_t from, std::int64_t n, double hz) {
    double re = 0.0, im = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        const double phase = 2.0 * std::numbers::pi * hz * double(k) / rate;
        re += x[std::size_t(from + k)] * std::cos(phase);
        im += x[std::size_t(from + k)] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / double(n);
}

class StemOutputTest : public HeardEngineTest {
protected:

};

// Six stems (a tone each) at 1.0x and then at 0.5x without stopping: no gap of 50 ms or more
// (the output benchmark counts shorter ones under load), and in every tenth of a second
// without a gap each of the six is heard at its level.
TEST_F(StemOutputTest, SixStemsPlayWithoutAGapAtTwoSpeeds) {
    std::vector<StemSeparatedFile> stems;
    for (int i = 0; i < 6; ++i) {
        const DecodedAudio audio = makeAudio(std::int64_t(8.0 * rate), 2, std::int64_t(rate), [i](std::int64_t f, std::int64_t) {
            return stemLevel * float(std::sin(2.0 * std::numbers::pi * stemHz[i] * double(f) / rate));
        });
        const std::string file = std::string(stemNames[i]) + ".wav";
        stems.push_back({stemNames[i], writeWav(dir_, file.c_str(), audio)});
    }
    engine_->loadFile(stems.front().fileURL);
    engine_->filePlayer().loadStems(stems);
    Recorder recorder(*server_);
    ASSERT_EQ(recorder.error(), "");
    engine_->play();
    ASSERT_TRUE(eventually([&] { return recorder.framesWithSoundSoFar() > std::int64_t(1.5 * rate); }, 20000));
    const std::int64_t change = recorder.frames();
    engine_->setPlaybackSpeed(0.5);
    ASSERT_TRUE(eventually([&] { return recorder.frames() > change + std::int64_t(1.5 * rate); }, 20000));
    engine_->pause();
    recorder.stop();

    const std::vector<float> heard = recorder.samples();
    const std::int64_t onset = firstSoundFrame(heard);
    ASSERT_GE(onset, 0);
    const std::vector<float> played(heard.begin() + 2 * onset, heard.begin() + 2 * (change + std::int64_t(1.4 * rate)));
    const auto gaps = silences(played, std::int64_t(0.05 * rate));
    EXPECT_TRUE(gaps.empty()) << gaps.size() << " gaps, the first " << gaps.front().frames / 48.0 << " ms at "
                              << double(onset + gaps.front().startFrame - change) / rate << " s from the change";

    const std::vector<float> left = channelOf(heard, 0);
    const auto shortGaps = silences(heard, std::int64_t(0.001 * rate));
    int judged = 0;
    for (std::int64_t at = onset + std::int64_t(0.1 * rate); at + std::int64_t(0.1 * rate) < change + std::int64_t(1.4 * rate);
         at += std::int64_t(0.1 * rate)) {
        if (at < change + std::int64_t(0.1 * rate) && at + std::int64_t(0.1 * rate) > change) continue;  // the change
        const bool clean = std::none_of(shortGaps.begin(), shortGaps.end(), [&](const Silence& gap) {
            return gap.startFrame < at + std::int64_t(0.1 * rate) && gap.startFrame + gap.frames > at;
        });
        if (!clean) continue;
        ++judged;
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(20 * std::log10(componentLevel(left, at, std::int64_t(0.1 * rate), stemHz[i]) / stemLevel), 0.0, 1.5)
                << stemNames[i] << " at " << double(at - change) / rate << " s from the change";
    }
    EXPECT_GE(judged, 10) << "the output was gaps more than sound";
}

// At 1.0x a 48 kHz song reaches a 48 kHz sink untouched: once the start's 5 ms rise is over,
// every sample heard is the file's own (values the sink's 16 bits carry exactly).
TEST_F(StemOutputTest, AtNormalSpeedASongIsHeardBitForBit) {
    std::mt19937 generator(5);
    std::uniform_int_distribution<int> value(-12000, 12000);
    const DecodedAudio audio = makeAudio(std::int64_t(3.0 * rate), 2, std::int64_t(rate), [&](std::int64_t, std::int64_t) {
        return float(value(generator)) / 32768.0f;
    });
    engine_->loadFile(writeWav(dir_, "noise.wav", audio));
    Recorder recorder(*server_);
    ASSERT_EQ(recorder.error(), "");
    engine_->play();
    ASSERT_TRUE(eventually([&] { return recorder.framesWithSoundSoFar() > std::int64_t(1.5 * rate); }, 20000));
    engine_->pause();
    recorder.stop();

    const std::vector<float> heard = recorder.samples();
    const std::int64_t onset = firstSoundFrame(heard, 1e-6f);
    ASSERT_GE(onset, 0);
    const std::int64_t frames = audio.frameCount();
    // The file's frame heard at `onset` lies within the rise; find it by the frames after the rise.
    const auto rise = std::int64_t(AudioPlayerNode::fadeFrames(rate));
    std::int64_t offset = -1;
    for (std::int64_t candidate = 0; candidate <= rise && offset < 0; ++candidate) {
        bool same = true;
        for (std::int64_t k = rise; k < rise + 64 && same; ++k)
            same = heard[std::size_t(2 * (onset + k))] == audio.channelMajorSamples[std::size_t(k + candidate)];
        if (same) offset = candidate;
    }
    ASSERT_GE(offset, 0) << "no alignment of the heard samples with the file's";
    // Every tenth of a second up to a second that holds no gap (a gap under load shifts the rest).
    const auto gaps = silences(heard, 2);
    std::int64_t compared = 0, different = 0;
    for (std::int64_t k = rise; k < std::int64_t(1.0 * rate) && onset + k < std::int64_t(heard.size() / 2); ++k) {
        const bool inGap = std::any_of(gaps.begin(), gaps.end(), [&](const Silence& gap) { return gap.startFrame <= onset + k; });
        if (inGap) break;
        for (int c = 0; c < 2; ++c) {
            ++compared;
            different += heard[std::size_t(2 * (onset + k) + c)] != audio.channelMajorSamples[std::size_t(c * frames + k + offset)];
        }
    }
    EXPECT_GT(compared, std::int64_t(0.2 * rate));
    EXPECT_EQ(different, 0) << "of " << compared;
}

// Switching songs while one plays, the first falls to silence (its last sound far below its
// level) rather than stopping mid-wave: to a song of another rate as to one of the same, at
// normal speed and at half speed, and as the window switches (the song unloaded at the click,
// the next one loaded as soon as it is decoded, before the output's queue has played the fall).
TEST_F(StemOutputTest, ASongSwitchFadesAtAnyRates) {
    auto toneAt = [](double songRate) {
        return makeAudio(std::int64_t(6.0 * songRate), 2, std::int64_t(songRate), [=](std::int64_t f, std::int64_t) {
            return 0.5f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(f) / songRate));
        });
    };
    const auto first = writeWav(dir_, "first.wav", toneAt(48000.0));
    const auto same = writeWav(dir_, "same.wav", toneAt(48000.0));
    const auto other = writeWav(dir_, "other.wav", toneAt(44100.0));
    const struct {
        const std::filesystem::path* next;
        double speed;
        bool unloadFirst;
    } rows[] = {{&other, 1.0, false}, {&other, 0.5, false}, {&same, 1.0, false},
                {&same, 0.5, false},  {&other, 1.0, true},  {&same, 1.0, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.next->filename().string() + " at " + std::to_string(row.speed) +
                     (row.unloadFirst ? ", unloaded first" : ""));
        engine_->loadFile(first);
        engine_->setPlaybackSpeed(row.speed);
        Recorder recorder(*server_);
        ASSERT_EQ(recorder.error(), "");
        engine_->play();
        ASSERT_TRUE(eventually([&] { return recorder.framesWithSoundSoFar() > std::int64_t(0.5 * rate); }, 20000));
        if (row.unloadFirst) {
            SharedPcmBuffer decoded = FilePlayer::decodeFile(*row.next);
            engine_->unload();
            engine_->loadDecoded(*row.next, std::move(decoded));
        } else {
            engine_->loadFile(*row.next);
        }
        // The switch's fall is in the recording once 0.3 s more has been heard.
        const std::int64_t switched = recorder.frames();
        ASSERT_TRUE(eventually([&] { return recorder.frames() > switched + std::int64_t(0.3 * rate); }, 10000));
        recorder.stop();
        const std::vector<float> heard = recorder.samples();
        const std::int64_t end = lastSoundFrame(heard, 1e-3f) + 1;
        const std::vector<float> left = channelOf(heard, 0);
        ASSERT_GT(end, std::int64_t(0.1 * rate));
        auto peak = [&](std::int64_t from, std::int64_t to) {
            float p = 0.0f;
            for (std::int64_t i = from; i < to; ++i) p = std::max(p, std::abs(left[std::size_t(i)]));
            return p;
        };
        EXPECT_GT(peak(end - std::int64_t(0.1 * rate), end - std::int64_t(0.05 * rate)), 0.4f);
        // The last millisecond of sound: a cut there still holds nearly the peak (a millisecond
        // is nearly half a period), a 5-ms fall a fifth of it at most.
        EXPECT_LT(peak(end - 48, end), 0.25f);
    }
}

// The server comes back with its sink at 44.1 kHz: the output follows the sink's rate (so a
// song is converted once, by us) and plays on, at the song's pitch.
TEST_F(StemOutputTest, AfterTheServerReturnsTheOutputFollowsTheSinksRate) {
    const DecodedAudio song = makeAudio(std::int64_t(30.0 * rate), 2, std::int64_t(rate), [](std::int64_t f, std::int64_t) {
        return 0.5f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(f) / rate));
    });
    engine_->loadFile(writeWav(dir_, "tone.wav", song));
    {
        Recorder recorder(*server_);
        engine_->play();
        ASSERT_TRUE(eventually([&] { return recorder.framesWithSoundSoFar() > std::int64_t(0.3 * rate); }, 20000));
    }
    server_->kill();
    ASSERT_TRUE(eventually([&] { return engine_->outputLostReason().has_value(); }, 10000));
    ASSERT_TRUE(server_->start(44100)) << server_->error();
    ASSERT_TRUE(eventually([&] { return !engine_->outputLostReason().has_value(); }, 10000));
    ASSERT_TRUE(eventually([&] { return device_->format().sampleRate == 44100.0; }, 10000)) << device_->format().sampleRate;
    EXPECT_TRUE(engine_->isPlaying());
    Recorder again(*server_);  // records at 48 kHz: the server converts the monitor for it
    ASSERT_EQ(again.error(), "");
    ASSERT_TRUE(eventually([&] { return again.framesWithSoundSoFar() > std::int64_t(0.5 * rate); }, 10000));
    again.stop();
    const std::vector<float> heard = again.samples();
    const std::vector<float> left = channelOf(heard, 0);
    const std::int64_t from = firstSoundFrame(heard) + std::int64_t(0.05 * rate);
    EXPECT_NEAR(componentLevel(left, from, std::int64_t(0.1 * rate), 440.0), 0.5, 0.1);
}

}  // namespace
}  // namespace ostinel::testing
