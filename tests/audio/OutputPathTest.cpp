// What is heard through the real output path: the engine plays into a private PulseAudio
// server's null sink and the sink's monitor is recorded, so these tests judge the sound itself
// (continuity, pitch, level up to 21 kHz), the output's idling when paused, the engine's
// behaviour when the server dies and comes back, and the displayed position against the moment
// the music is heard.

#include "EngineTestSupport.h"
#include "Eventually.h"
#include "HeardEngineTest.h"
#include "SoundServer.h"
#include "TestSignals.h"

#include "audio/Metronome.h"
#include "audio/TempoDetector.h"
#include "platform/audio/NullOutputDevice.h"
#include "platform/audio/PulseAudioOutputDevice.h"

#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <numbers>
#include <sstream>
#include <thread>

namespace ostinel::testing {
namespace {

constexpr double rate = SoundServer::sampleRate;

/// A stereo sine of `amplitude` at `frequency`, after `leadSeconds` of silence.
DecodedAudio tone(double frequency, double seconds, float amplitude = 0.5f, double leadSeconds = 0.0) {
    const auto lead = std::int64_t(leadSeconds * rate);
    return makeAudio(std::int64_t((seconds + leadSeconds) * rate), 2, std::int64_t(rate), [=](std::int64_t i, std::int64_t) {
        if (i < lead) return 0.0f;
        return amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(i - lead) / rate));
    });
}

/// The tenths of a second of `heard` from `from` on that hold no gap of a millisecond or more: a
/// busy machine may leave gaps in the output, and these tests judge what the sound carries, not
/// whether the machine kept up (the output benchmark counts the gaps).
std::vector<std::int64_t> cleanTenths(const std::vector<float>& heard, std::int64_t from) {
    const auto tenth = std::int64_t(0.1 * rate);
    const auto gaps = silences(heard, std::int64_t(0.001 * rate));
    // Up to the last sound, short of the pause's fade.
    const std::int64_t end = lastSoundFrame(heard, 1e-3f) + 1 - std::int64_t(0.01 * rate);
    std::vector<std::int64_t> starts;
    for (std::int64_t at = from; at + tenth <= end; at += tenth) {
        const bool clean = std::none_of(gaps.begin(), gaps.end(), [&](const Silence& gap) {
            return gap.startFrame < at + tenth && gap.startFrame + gap.frames > at;
        });
        if (clean) starts.push_back(at);
    }
    return starts;
}

/// Where the left channel of `heard` stops (the first frame of 1 ms of silence) and starts
/// again, alternately, from frame `from` on.
std::vector<std::int64_t> stopsAndStarts(const std::vector<float>& heard, std::int64_t from) {
    std::vector<std::int64_t> edges;
    std::int64_t quiet = 0;
    for (std::int64_t i = from; i < std::int64_t(heard.size() / 2); ++i) {
        const bool sounds = std::abs(heard[2 * std::size_t(i)]) > 1e-3f;
        if (!sounds && ++quiet == std::int64_t(0.001 * rate) && edges.size() % 2 == 0) edges.push_back(i);
        if (sounds && edges.size() % 2 == 1) edges.push_back(i);
        if (sounds) quiet = 0;
    }
    return edges;
}

class OutputPathTest : public HeardEngineTest {
protected:
    // The recorder goes before the server: a capture whose server is killed under it can hang
    // in the sound library's own teardown.
    void TearDown() override {
        recorder_.reset();
        HeardEngineTest::TearDown();
    }

    /// Loads `audio` and starts recording; the test presses Play.
    Recorder& loadAndRecord(const DecodedAudio& audio) {
        engine_->loadFile(writeWav(dir_, "tone.wav", audio));
        recorder_ = std::make_unique<Recorder>(*server_);
        EXPECT_EQ(recorder_->error(), "");
        return *recorder_;
    }

    /// Plays (Play or resume) until `seconds` of it have been heard; false when it is not.
    bool playUntilHeard(double seconds) {
        const std::int64_t started = recorder_->frames();
        engine_->togglePlayPause();
        return eventually([&] { return recorder_->hasSoundAfter(started) &&
                                       recorder_->frames() > started + std::int64_t(seconds * rate); });
    }

    /// Seconds from `pressed` to when recorded frame `frame` was heard.
    double secondsAfter(std::uint64_t pressed, std::int64_t frame) const {
        return HostClock::secondsForHostTime(recorder_->hostTimeOfFrame(frame)) - HostClock::secondsForHostTime(pressed);
    }

    /// The level of a 440 Hz tone in the 20 ms that end 10 ms before `stop`, after checking that
    /// the sound falls there rather than stops: its last 2 ms well below that level.
    static double levelBeforeAFall(const std::vector<float>& left, std::int64_t stop) {
        const std::int64_t ms = std::int64_t(rate / 1000.0);
        const double before = amplitudeAt(left, stop - 30 * ms, 20 * ms, 440.0);
        EXPECT_LT(amplitudeAt(left, stop - 2 * ms, 2 * ms, 440.0), 0.5 * before) << "it stops rather than falls";
        return before;
    }

    std::unique_ptr<Recorder> recorder_;
};

// The device plays at the sink's own rate, so a 48 kHz song reaches a 48 kHz sink untouched:
// continuous, at its pitch and level, a 21 kHz tone as loud as a 440 Hz one.
TEST_F(OutputPathTest, ATonePlaysWholeAtItsPitchAndLevelUpTo21Kilohertz) {
    EXPECT_EQ(device_->format().sampleRate, rate);
    const struct {
        double frequency;
        bool checkPitch;
    } rows[] = {{440.0, true}, {21000.0, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.frequency);
        Recorder& recorder = loadAndRecord(tone(row.frequency, 3.0));
        engine_->play();
        ASSERT_EVENTUALLY(recorder.framesWithSoundSoFar() > std::int64_t(2.5 * rate), 20000);
        engine_->pause();
        recorder.stop();
        const std::vector<float> heard = recorder.samples();
        const std::int64_t onset = firstSoundFrame(heard);
        // No gap while it played. Gaps of a few milliseconds under a loaded machine are counted
        // by the output benchmark; a test must not depend on the machine's load, so it looks
        // for the gaps that are heard as the music stopping.
        const std::vector<float> played(heard.begin() + 2 * onset,
                                        heard.begin() + 2 * (onset + std::int64_t(2.4 * rate)));
        EXPECT_TRUE(silences(played, std::int64_t(0.05 * rate)).empty());
        const double expected = 0.5 / std::sqrt(2.0);
        const std::vector<std::int64_t> tenths = cleanTenths(heard, onset + std::int64_t(0.1 * rate));
        EXPECT_GE(tenths.size(), 10u) << "the output was gaps more than sound";
        for (int channel = 0; channel < 2; ++channel) {
            // Level within 1 dB, and in every tenth of a second without a gap the pitch within
            // 0.1 % (a gap shifts the phase, which is no fault of the pitch).
            const std::vector<float> one = channelOf(heard, channel);
            const double level = rms(one, onset + std::int64_t(0.2 * rate), std::int64_t(2.0 * rate));
            EXPECT_NEAR(20 * std::log10(level / expected), 0.0, 1.0) << "channel " << channel;
            if (!row.checkPitch) continue;
            for (const std::int64_t from : tenths)
                EXPECT_NEAR(measureFrequency(one.data(), std::size_t(from), std::size_t(from + std::int64_t(0.1 * rate)), rate),
                            440.0, 0.44);
        }
        recorder_.reset();
    }
}

// Paused, the render thread sleeps instead of rendering silence; Play wakes it at once and the
// song goes on from where it was.
TEST_F(OutputPathTest, PausedTheOutputSleepsAndPlayWakesIt) {
    Recorder& recorder = loadAndRecord(tone(440.0, 30.0));
    engine_->play();
    ASSERT_EVENTUALLY(recorder.framesWithSoundSoFar() > std::int64_t(0.3 * rate), 20000);
    EXPECT_FALSE(device_->isIdle());
    engine_->pause();
    ASSERT_EVENTUALLY(device_->isIdle(), 5000);
    const double pausedAt = engine_->currentPosition();
    const std::int64_t before = recorder.frames();
    engine_->togglePlayPause();
    EXPECT_TRUE(engine_->isPlaying());
    ASSERT_EVENTUALLY(recorder.hasSoundAfter(before), 5000);
    EXPECT_FALSE(device_->isIdle());
    ASSERT_EVENTUALLY(engine_->currentPosition() > pausedAt + 0.2, 5000);
    EXPECT_LT(engine_->currentPosition(), pausedAt + 2.0);
}

// Paused, the stream is corked (the server may then suspend the sink, as it does for a paused
// player of its own); Play uncorks it at once and the first sound comes as fast as before: the
// start neither waits for the queue to fill nor for the sample times of what the cork dropped.
TEST_F(OutputPathTest, PausedTheStreamIsCorkedAndPlayUncorksItAtOnce) {
    Recorder& recorder = loadAndRecord(tone(440.0, 30.0));
    double fastest = 1.0;
    for (int take = 0; take < 3; ++take) {
        SCOPED_TRACE(take);
        engine_->pause();
        ASSERT_EVENTUALLY(device_->isIdle(), 5000);
        ASSERT_EVENTUALLY_EQ(server_->corkedStreams(), std::vector<bool>{true}, 5000);
        const std::int64_t before = recorder.frames();
        const std::uint64_t pressed = HostClock::now();
        engine_->togglePlayPause();
        ASSERT_EVENTUALLY(recorder.hasSoundAfter(before), 5000);
        EXPECT_EQ(server_->corkedStreams(), std::vector<bool>{false});
        const std::vector<float> heard = recorder.samples();
        const std::int64_t first = firstSoundFrame(
            std::vector<float>(heard.begin() + 2 * before, heard.end()));
        ASSERT_GE(first, 0);
        // The start delay, the scheduling lead and the device's buffer: about 55 ms here.
        const double keyToSound =
            HostClock::secondsForHostTime(recorder.hostTimeOfFrame(before + first)) - HostClock::secondsForHostTime(pressed);
        std::cerr << "key to sound: " << keyToSound * 1000.0 << " ms\n";
        EXPECT_LT(keyToSound, 0.15);
        fastest = std::min(fastest, keyToSound);
        ASSERT_EVENTUALLY(recorder.frames() > before + std::int64_t(0.3 * rate), 5000);
    }
    // About 17 ms here; a start that waited for the queue's depth (150 ms) or part of it took
    // 57-99 ms. The fastest of the takes, so that one held up by a busy machine does not count.
    EXPECT_LT(fastest, 0.05);
}

struct ChannelCase {
    const char* name;
    std::vector<ChannelTone> channels;
};
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class OutputChannels : public OutputPathTest, public ::testing::WithParamInterface<ChannelCase> {};

/// The level of the `hz` component: the median of its level in each of `tenths`. Every tone here
/// has a whole number of cycles in a tenth, so the tones do not leak into each other.
double steadyAmplitude(const std::vector<float>& x, const std::vector<std::int64_t>& tenths, double hz) {
    std::vector<double> levels;
    for (const std::int64_t at : tenths) levels.push_back(amplitudeAt(x, at, std::int64_t(0.1 * rate), hz));
    std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

// What reaches the speakers of a stereo file and of a 5.1 one through the real path: each side
// carries its own channels, and a 5.1 centre (the voice) comes out of both at one level.
TEST_P(OutputChannels, EachSideCarriesItsOwnChannels) {
    const ChannelCase& c = GetParam();
    if (QStandardPaths::findExecutable(QStringLiteral("sox")).isEmpty()) GTEST_SKIP() << "sox is not installed";
    const QString file = writeChannelTones(dir_, c.channels, 3.0);
    ASSERT_FALSE(file.isEmpty());
    engine_->loadFile(file.toStdString());
    recorder_ = std::make_unique<Recorder>(*server_);
    ASSERT_EQ(recorder_->error(), "");
    engine_->play();
    ASSERT_EVENTUALLY(recorder_->framesWithSoundSoFar() > std::int64_t(1.5 * rate), 20000);
    engine_->pause();
    recorder_->stop();
    const std::vector<float> heard = recorder_->samples();
    const std::vector<std::int64_t> tenths = cleanTenths(heard, firstSoundFrame(heard) + std::int64_t(0.1 * rate));
    ASSERT_GE(tenths.size(), 5u) << "the output was gaps more than sound";
    const std::vector<float> left = channelOf(heard, 0), right = channelOf(heard, 1);
    for (const ChannelTone& tone : c.channels) {
        SCOPED_TRACE(tone.name);
        const double onLeft = steadyAmplitude(left, tenths, tone.hz), onRight = steadyAmplitude(right, tenths, tone.hz);
        EXPECT_NEAR(onLeft, 0.2 * tone.left, 0.02);
        EXPECT_NEAR(onRight, 0.2 * tone.right, 0.02);
        if (tone.left > 0 && tone.right > 0) {
            EXPECT_LT(std::abs(20.0 * std::log10(onLeft / onRight)), 3.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, OutputChannels,
    ::testing::Values(ChannelCase{"stereo", {{"left", 440, 1, 0}, {"right", 660, 0, 1}}},
                      ChannelCase{"surround", {{"fl", 300, 1, 0}, {"fr", 500, 0, 1}, {"fc", 700, M_SQRT1_2, M_SQRT1_2},
                                               {"lfe", 80, 0, 0}, {"sl", 900, M_SQRT1_2, 0}, {"sr", 1100, 0, M_SQRT1_2}}}),
    [](const auto& info) { return std::string(info.param.name); });

/// The largest step from one sample to the next on either channel over frames [from, to).
float largestStep(const std::vector<float>& stereo, std::int64_t from, std::int64_t to) {
    float step = 0.0f;
    const auto frames = std::int64_t(stereo.size() / 2);
    for (std::int64_t i = std::max<std::int64_t>(from, 1); i < std::min(to, frames); ++i)
        for (std::size_t c = 0; c < 2; ++c)
            step = std::max(step, std::fabs(stereo[std::size_t(2 * i) + c] - stereo[std::size_t(2 * i - 2) + c]));
    return step;
}

// Pause and start through the real path fade over a few milliseconds: around the start, the
// pause, the start again and the last pause, no sample steps further than the tone itself
// does (a hard cut of this tone steps by up to its whole amplitude, 0.5). Only those edges are
// judged, by the shape of the signal, so a gap from a loaded machine elsewhere does not count.
TEST_F(OutputPathTest, PauseAndStartMakeNoClick) {
    const float amplitude = 0.5f;
    const float toneStep = amplitude * float(2.0 * std::numbers::pi * 440.0 / rate);
    Recorder& recorder = loadAndRecord(tone(440.0, 30.0, amplitude));
    engine_->play();
    ASSERT_EVENTUALLY(recorder.framesWithSoundSoFar() > std::int64_t(0.5 * rate), 20000);
    engine_->pause();
    ASSERT_EVENTUALLY(device_->isIdle(), 5000);
    const std::int64_t paused = recorder.frames();
    engine_->togglePlayPause();
    ASSERT_EVENTUALLY(recorder.hasSoundAfter(paused), 5000);
    const std::int64_t resumed = recorder.frames();
    ASSERT_EVENTUALLY(recorder.frames() > resumed + std::int64_t(0.5 * rate), 5000);
    engine_->pause();
    ASSERT_EVENTUALLY(device_->isIdle(), 5000);
    const std::int64_t end = recorder.frames();
    ASSERT_EVENTUALLY(recorder.frames() > end + std::int64_t(0.1 * rate), 5000);
    recorder.stop();
    const std::vector<float> heard = recorder.samples();

    // The edges: the first and last sound, and the longest quiet stretch between (the pause).
    const auto gaps = silences(heard, std::int64_t(0.02 * rate));
    ASSERT_FALSE(gaps.empty()) << "the pause was not heard";
    const Silence pause = *std::max_element(gaps.begin(), gaps.end(), [](const Silence& a, const Silence& b) {
        return a.frames < b.frames;
    });
    const std::int64_t last = lastSoundFrame(heard, 1e-3f);
    const std::int64_t margin = std::int64_t(0.01 * rate);
    const struct {
        const char* name;
        std::int64_t at;
    } edges[] = {{"first start", firstSoundFrame(heard, 1e-3f)},
                 {"pause", pause.startFrame},
                 {"start again", pause.startFrame + pause.frames},
                 {"last pause", last}};
    for (const auto& edge : edges) {
        SCOPED_TRACE(edge.name);
        EXPECT_LT(largestStep(heard, edge.at - margin, edge.at + margin), 2.0f * toneStep);
    }
}

// A pause is heard at once, not after the output's queue: the music falls out a few tens of
// milliseconds after the key, and Play goes on from where it was heard to stop. The tone's level
// grows with the song's time (0.06 a second), so a resume 0.1 s off shows as a step of 0.006
// (one that replayed what the queue still played after the key was 0.18-0.21 s off). The best of
// three takes, so that one held up by a busy machine does not count.
TEST_F(OutputPathTest, APauseIsHeardAtOnceAndPlayGoesOnFromWhereItWasHeardToStop) {
    const DecodedAudio audio = makeAudio(std::int64_t(30.0 * rate), 2, std::int64_t(rate), [](std::int64_t i, std::int64_t) {
        const double t = double(i) / rate;
        return float((0.1 + 0.06 * t) * std::sin(2.0 * std::numbers::pi * 440.0 * t));
    });
    Recorder& recorder = loadAndRecord(audio);
    const auto ms = [](double m) { return std::int64_t(m * rate / 1000.0); };
    double fastest = 1.0;
    double closest = 1.0;
    for (int take = 0; take < 3; ++take) {
        SCOPED_TRACE(take);
        const std::int64_t started = recorder.frames();
        ASSERT_TRUE(playUntilHeard(0.6));
        const std::uint64_t pressed = HostClock::now();
        engine_->pause();
        ASSERT_EVENTUALLY(device_->isIdle(), 5000);
        const std::int64_t paused = recorder.frames();
        engine_->togglePlayPause();
        ASSERT_EVENTUALLY(recorder.hasSoundAfter(paused), 5000);
        ASSERT_EVENTUALLY(recorder.frames() > paused + std::int64_t(0.4 * rate), 5000);
        engine_->pause();
        ASSERT_EVENTUALLY(device_->isIdle(), 5000);
        const std::vector<float> heard = recorder.samples();
        const std::int64_t stop = lastSoundFrame(std::vector<float>(heard.begin(), heard.begin() + 2 * paused), 1e-3f);
        const std::int64_t resume = paused + firstSoundFrame(std::vector<float>(heard.begin() + 2 * paused, heard.end()), 1e-3f);
        ASSERT_GT(stop, started);
        ASSERT_GT(resume, paused);
        const double keyToSilence = secondsAfter(pressed, stop);
        const std::vector<float> left = channelOf(heard, 0);
        const double before = levelBeforeAFall(left, stop);
        const double after = amplitudeAt(left, resume + ms(10), ms(20), 440.0);
        std::cerr << "key to silence: " << keyToSilence * 1000.0 << " ms, level " << before << " then " << after << "\n";
        fastest = std::min(fastest, keyToSilence);
        closest = std::min(closest, std::abs(after - before));
    }
    EXPECT_LT(fastest, 0.08);
    EXPECT_LT(closest, 0.006);
}

// Stop (and so a song switch, which waits for the stop to be heard before it drops the output)
// is heard at once too, falling rather than cut.
TEST_F(OutputPathTest, AStopIsHeardAtOnceAndFalls) {
    Recorder& recorder = loadAndRecord(tone(440.0, 30.0));
    double fastest = 1.0;
    for (int take = 0; take < 3; ++take) {
        SCOPED_TRACE(take);
        const std::int64_t started = recorder.frames();
        ASSERT_TRUE(playUntilHeard(0.4));
        const std::uint64_t pressed = HostClock::now();
        engine_->stop();
        ASSERT_EVENTUALLY(device_->isIdle(), 5000);
        const std::int64_t stop = lastSoundFrame(recorder.samples(), 1e-3f);
        ASSERT_GT(stop, started);
        levelBeforeAFall(channelOf(recorder.samples(), 0), stop);
        fastest = std::min(fastest, secondsAfter(pressed, stop));
    }
    EXPECT_LT(fastest, 0.08);  // 0.18-0.2 s while the queue played out first
}

// A pause holds the position heard at the key, not the one the position timer last showed
// (up to a tick earlier): Play would otherwise repeat what was heard in between.
TEST_F(OutputPathTest, APauseHoldsThePositionHeardAtTheKey) {
    loadAndRecord(tone(440.0, 30.0));
    for (int take = 0; take < 4; ++take) {
        SCOPED_TRACE(take);
        engine_->togglePlayPause();
        const double from = engine_->currentPosition();
        ASSERT_EVENTUALLY(engine_->currentPosition() > from + 0.3, 5000);
        const double heard = engine_->heardPosition();
        engine_->pause();
        EXPECT_GE(engine_->currentPosition(), heard);
        EXPECT_LT(engine_->currentPosition(), heard + 0.01);
    }
}

// The server dies while the song plays: the engine pauses where it was, says why, and plays on
// from there once a server is back.
TEST_F(OutputPathTest, TheServerGoingAwayPausesInPlaceAndItsReturnPlaysOn) {
    Recorder& recorder = loadAndRecord(tone(440.0, 30.0));
    engine_->play();
    ASSERT_EVENTUALLY(recorder.framesWithSoundSoFar() > std::int64_t(0.5 * rate), 20000);
    recorder_.reset();
    server_->kill();
    ASSERT_EVENTUALLY(engine_->outputLostReason().has_value(), 10000);
    EXPECT_FALSE(engine_->isPlaying());
    const double kept = engine_->currentPosition();
    EXPECT_GT(kept, 0.4);

    ASSERT_TRUE(server_->start()) << server_->error();
    Recorder again(*server_);
    ASSERT_EQ(again.error(), "");
    ASSERT_EVENTUALLY(!engine_->outputLostReason().has_value(), 10000);
    EXPECT_TRUE(engine_->isPlaying());
    ASSERT_EVENTUALLY(again.framesWithSoundSoFar() > std::int64_t(0.3 * rate), 10000);
    EXPECT_GE(engine_->currentPosition(), kept);
    EXPECT_LT(engine_->currentPosition(), kept + 3.0);
}

// The first Play after a load starts at once: the graph's restart for the load leaves no time
// stamp of the earlier run behind (its sample times counted from another start, and a start
// planned from one waited as long as that run had lasted).
TEST_F(OutputPathTest, TheFirstPlayAfterALoadStartsAtOnce) {
    engine_->engine().setIdleAllowed(false);  // a second of rendering before the load
    ASSERT_EVENTUALLY(engine_->engine().outputNode()->lastRenderTime().has_value() &&
                                 engine_->engine().outputNode()->lastRenderTime()->sampleTime > std::int64_t(rate), 10000);
    engine_->engine().setIdleAllowed(true);  // not playing, as in the window
    Recorder recorder(*server_);
    const std::filesystem::path file = writeWav(dir_, "tone.wav", tone(440.0, 2.0));
    engine_->loadFile(file);
    const std::uint64_t pressed = HostClock::now();
    engine_->play();
    ASSERT_EVENTUALLY(recorder.framesWithSoundSoFar() > 0, 20000);
    recorder.stop();
    const double heard = HostClock::secondsForHostTime(recorder.hostTimeOfFrame(firstSoundFrame(recorder.samples())));
    std::cerr << "key to sound: " << (heard - HostClock::secondsForHostTime(pressed)) * 1000.0 << " ms\n";
    // A scheduling lead and a few blocks: about 50 ms here. An output that rendered its whole
    // queue of silence ahead first was heard 150-340 ms after the key.
    EXPECT_LT(heard - HostClock::secondsForHostTime(pressed), 0.3);
}

// A Play pressed once a pause's fall has been heard, while the output still renders silence on
// its way to sleep, is heard about as soon as one from a sleeping output: the output keeps only a
// few blocks of silence queued, not its whole queue. Before, such a Play waited for it (about
// 0.2 s). The fastest of three takes, so that one held up by a busy machine does not count.
TEST_F(OutputPathTest, APlaySoonAfterAPauseIsHeardSoon) {
    Recorder& recorder = loadAndRecord(tone(440.0, 30.0));
    double fastest = 1.0;
    for (int take = 0; take < 3; ++take) {
        SCOPED_TRACE(take);
        ASSERT_TRUE(playUntilHeard(0.4));
        engine_->pause();
        // The fall has been heard: 20 ms of silence after the last sound.
        ASSERT_EVENTUALLY(lastSoundFrame(recorder.samples()) + std::int64_t(0.02 * rate) < recorder.frames(), 5000);
        if (device_->isIdle()) continue;  // slept already: another path (and test)
        const std::int64_t before = recorder.frames();
        const std::uint64_t pressed = HostClock::now();
        engine_->play();
        ASSERT_EVENTUALLY(recorder.hasSoundAfter(before), 5000);
        const std::vector<float> heard = recorder.samples();
        const std::int64_t first = firstSoundFrame(std::vector<float>(heard.begin() + 2 * before, heard.end()));
        ASSERT_GE(first, 0);
        const double keyToSound =
            HostClock::secondsForHostTime(recorder.hostTimeOfFrame(before + first)) - HostClock::secondsForHostTime(pressed);
        std::cerr << "key to sound: " << keyToSound * 1000.0 << " ms\n";
        fastest = std::min(fastest, keyToSound);
        ASSERT_EVENTUALLY(recorder.frames() > before + std::int64_t(0.3 * rate), 5000);
        engine_->pause();
        ASSERT_EVENTUALLY(device_->isIdle(), 5000);
    }
    EXPECT_LT(fastest, 0.12);
}

// Space pressed twice, 15 ms apart: the Play comes while the pause's queue is still being
// dropped. It is heard about as soon as the pause's fall and a start, with nothing in between:
// before, it was planned from the end of the queue just dropped and heard 0.2 s later, after a
// burst of the song a few milliseconds long. It rises, as any start does. The fastest of three
// takes.
TEST_F(OutputPathTest, APlayRightAfterAPauseIsHeardSoon) {
    Recorder& recorder = loadAndRecord(tone(440.0, 30.0));
    for (const double speed : {1.0, 1.5}) {
        SCOPED_TRACE(speed);
        engine_->setPlaybackSpeed(speed);
        double fastest = 1.0;
        for (int take = 0; take < 3; ++take) {
            ASSERT_TRUE(playUntilHeard(0.4));
            const std::int64_t paused = recorder.frames();
            engine_->pause();
            std::this_thread::sleep_for(std::chrono::milliseconds(15));  // the second key
            const std::uint64_t pressed = HostClock::now();
            engine_->play();
            ASSERT_EVENTUALLY(recorder.frames() > paused + std::int64_t(0.8 * rate), 5000);
            // Where the sound stops and starts again from the Pause on (1 ms of silence and more):
            // once each, the music going on after the start.
            const std::vector<float> heard = recorder.samples();
            const std::vector<std::int64_t> edges = stopsAndStarts(heard, paused);
            std::ostringstream seen;
            for (const std::int64_t edge : edges) seen << secondsAfter(pressed, edge) * 1000.0 << " ";
            ASSERT_EQ(edges.size(), 2u) << "stops and starts (ms after the Play): " << seen.str();
            // And the start rises: no sample steps further than twice the tone's own.
            float level = 0.0f, step = 0.0f;
            for (std::int64_t i = paused - std::int64_t(0.1 * rate); i < paused; ++i)
                level = std::max(level, std::abs(heard[2 * std::size_t(i)]));
            for (std::int64_t i = edges[1] - 2; i < edges[1] + std::int64_t(0.02 * rate); ++i)
                step = std::max(step, std::abs(heard[2 * std::size_t(i + 1)] - heard[2 * std::size_t(i)]));
            const float ownStep = level * float(2.0 * std::numbers::pi * 440.0 / rate);
            EXPECT_LT(step, 2.0f * ownStep) << "the start clicks: " << step / ownStep << " times the tone's step";
            std::cerr << speed << "x, key to sound: " << secondsAfter(pressed, edges[1]) * 1000.0 << " ms\n";
            fastest = std::min(fastest, secondsAfter(pressed, edges[1]));
            engine_->pause();
            ASSERT_EVENTUALLY(device_->isIdle(), 5000);
        }
        EXPECT_LT(fastest, 0.12);
    }
}

// The music after a count-in enters on its beat without a click, where the beat falls mid-wave:
// it comes in over half a millisecond, at every speed. (It began with a step: 0.36 of full scale
// here at 1.0x, 0.15 at 0.75x; with a quick rise on the stretcher's input alone, 0.14 at 1.5x.)
// The tone sits in the side channel and the metronome in the middle, so the recording splits
// into the two and the click on the same beat does not count.
TEST_F(OutputPathTest, TheMusicAfterACountInEntersWithoutAClick) {
    const float amplitude = 0.5f;
    const float toneStep = amplitude * float(2.0 * std::numbers::pi * 440.0 / rate);
    Recorder& recorder = loadAndRecord(makeAudio(std::int64_t(60.0 * rate), 2, std::int64_t(rate), [=](std::int64_t i, std::int64_t c) {
        const float v = amplitude * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / rate));
        return c == 0 ? v : -v;
    }));
    // Beats 0.3 ms past whole seconds: the tone is near its crest there.
    engine_->tempo().setBpm(120.0);
    engine_->tempo().setOffset(0.0003);
    engine_->metronome().setEnabled(true);
    engine_->setIsCountInEnabled(true);
    engine_->setCountInBeats(2);
    for (const double speed : {1.0, 0.75, 1.5}) {
        SCOPED_TRACE(speed);
        engine_->setPlaybackSpeed(speed);
        engine_->seek(20.1);
        const std::int64_t from = recorder.frames();
        engine_->togglePlayPause();
        std::vector<float> side;
        const auto entered = [&]() -> std::int64_t {
            const std::vector<float> heard = recorder.samples();
            side.assign(heard.size() / 2, 0.0f);
            for (std::size_t i = 0; i < side.size(); ++i) side[i] = 0.5f * (heard[2 * i] - heard[2 * i + 1]);
            for (std::int64_t i = from; i < std::int64_t(side.size()); ++i)
                if (std::abs(side[std::size_t(i)]) > 1e-3f) return i;
            return -1;
        };
        ASSERT_EVENTUALLY(entered() >= 0 && recorder.frames() > entered() + std::int64_t(0.05 * rate), 20000);
        const std::int64_t onset = entered();
        float step = 0.0f;
        std::int64_t stepAt = 0;
        for (std::int64_t i = onset - 48; i < onset + std::int64_t(0.02 * rate); ++i)
            if (const float s = std::abs(side[std::size_t(i + 1)] - side[std::size_t(i)]); s > step) {
                step = s;
                stepAt = i - onset;
            }
        EXPECT_LT(step, 2.0f * toneStep) << "the music enters with a step of " << step << ", " << stepAt << " frames into it";
        engine_->pause();
        ASSERT_EVENTUALLY(device_->isIdle(), 5000);
    }
}

// Keys pressed in quick succession (Space, Space, Space from a nervous hand or a key repeat):
// whatever their spacing, the tone never steps further than it does itself, and what is heard
// is what the keys said: after Pause and Play, one stop and one start; after Pause, Play and
// Pause, silence (at most a piece of the song between), then the next Play's start.
class QuickKeysPath : public OutputPathTest, public ::testing::WithParamInterface<double> {};

TEST_P(QuickKeysPath, NeverClickAndEndAsTheLastKeySaid) {
    const float amplitude = 0.5f;
    const float toneStep = amplitude * float(2.0 * std::numbers::pi * 440.0 / rate);
    Recorder& recorder = loadAndRecord(tone(440.0, 120.0, amplitude));
    engine_->setPlaybackSpeed(GetParam());
    for (const int playAfter : {5, 15, 35, 70})
        for (const int pauseAfter : {0, 15, 40}) {
            SCOPED_TRACE(::testing::Message() << "Play " << playAfter << " ms after the Pause, then Pause "
                                              << pauseAfter << " ms after it");
            ASSERT_TRUE(playUntilHeard(0.3));
            const std::int64_t from = recorder.frames();
            engine_->pause();
            std::this_thread::sleep_for(std::chrono::milliseconds(playAfter));
            engine_->play();
            if (pauseAfter > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseAfter));
                engine_->pause();
                ASSERT_EVENTUALLY(device_->isIdle(), 5000);
                ASSERT_EVENTUALLY(recorder.frames() > from + std::int64_t(0.5 * rate), 5000);
                ASSERT_TRUE(playUntilHeard(0.3));
            } else {
                ASSERT_EVENTUALLY(recorder.frames() > from + std::int64_t(0.5 * rate), 5000);
            }
            const std::vector<float> heard = recorder.samples();
            EXPECT_LT(largestStep(heard, from, std::int64_t(heard.size() / 2)), 2.0f * toneStep);
            const std::vector<std::int64_t> edges = stopsAndStarts(heard, from);
            if (pauseAfter == 0) {
                EXPECT_EQ(edges.size(), 2u);
            } else {
                EXPECT_TRUE(edges.size() == 2u || edges.size() == 4u) << edges.size() << " stops and starts";
            }
            engine_->pause();
            ASSERT_EVENTUALLY(device_->isIdle(), 5000);
        }
}

INSTANTIATE_TEST_SUITE_P(Output, QuickKeysPath, ::testing::Values(1.0, 1.5));

// The null device (no sound system) idles the same way, so a paused window costs nothing there
// either, and its sample time skips the sleep so a start is planned from the present.
TEST(NullOutputIdle, PausedTheNullDeviceSleepsAndStartsFromThePresent) {
    QTemporaryDir dir;
    auto owned = std::make_unique<NullOutputDevice>();
    NullOutputDevice* device = owned.get();
    AudioEngine engine({}, std::move(owned));
    ASSERT_EVENTUALLY(device->isIdle(), 5000);
    engine.loadFile(writeWav(dir, "tone.wav", tone(440.0, 5.0)));
    ASSERT_EVENTUALLY(device->isIdle(), 5000);
    engine.play();
    // Play plans the start from the time stamp the device's first block will carry and then
    // wakes it: the start's commands are in place before that block.
    ASSERT_TRUE(engine.transportAnchor().has_value());
    const double startsIn = HostClock::secondsForHostTime(engine.transportAnchor()->engineStartHostTime) -
                            HostClock::secondsForHostTime(HostClock::now());
    EXPECT_GT(startsIn, 0.0);
    EXPECT_LT(startsIn, 0.2);
    ASSERT_EVENTUALLY(!device->isIdle(), 5000);
    ASSERT_EVENTUALLY(engine.currentPosition() > 0.2, 5000);
    engine.pause();
    ASSERT_EVENTUALLY(device->isIdle(), 5000);
}

}  // namespace
}  // namespace ostinel::testing
