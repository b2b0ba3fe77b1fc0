// Changes while playing, as heard through the real output path (a private PulseAudio server's
// null sink, its monitor recorded): a seek, a loop set, a speed change and a mixer change are
// each heard about as soon as a Pause is in the same take, not after the output's queue, and
// without a click or a hole where the old sound meets the new.

#include "EngineTestSupport.h"
#include "Eventually.h"
#include "HeardEngineTest.h"
#include "SoundServer.h"

#include "platform/audio/PulseAudioOutputDevice.h"

#include <algorithm>
#include <numbers>
#include <sstream>
#include <thread>

namespace ostinel::testing {
namespace {

constexpr double rate = SoundServer::sampleRate;
// Tones that are whole periods in a 10 ms window, so each level is read apart from the other.
constexpr double lowHz = 400.0;
constexpr double highHz = 600.0;
// The metronome's plain click (a count-in's last beat before a bar's first).
constexpr double clickHz = Metronome::regularFrequency;
constexpr std::int64_t window = std::int64_t(0.01 * rate);
constexpr double stepAt = 10.0;  // the song's level steps up here

enum class Change { seek, loop, speed, mute, solo, volume, stems };

struct ChangeCase {
    const char* name;
    Change change;
    double speed;  // the speed the take plays at before the change
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string describe(const std::vector<double>& values) {
    std::ostringstream text;
    for (double v : values) text << v * 1000.0 << " ";
    return text.str() + "ms";
}

std::vector<StemMixerChannel> sixChannels() {
    std::vector<StemMixerChannel> channels;
    for (const char* name : {"low", "high", "drums", "bass", "guitar", "piano"})
        channels.push_back(StemMixerChannel{name, name, 1.0f, false, false});
    return channels;
}

class HeardChange : public HeardEngineTest, public ::testing::WithParamInterface<ChangeCase> {
protected:
    // The recording stops before the server goes: a recorder left reading from a server that
    // has gone can wait in the sound library for ever.
    void TearDown() override {
        recorder_.reset();
        HeardEngineTest::TearDown();
    }

    /// Six stems, as a six-stem split gives: the low tone and the high one at 0.2 each, and four
    /// more tones (each whole periods in 10 ms, so read apart from those two) at 0.1.
    void loadSixStems(std::int64_t frames) {
        const auto stem = [&](const char* name, double hz, float level) {
            const DecodedAudio audio = makeAudio(frames, 2, std::int64_t(rate), [=](std::int64_t i, std::int64_t) {
                return level * float(std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
            });
            return StemSeparatedFile{name, writeWav(dir_, (std::string(name) + ".wav").c_str(), audio)};
        };
        const std::vector<StemSeparatedFile> stems = {stem("low", lowHz, 0.2f),     stem("high", highHz, 0.2f),
                                                      stem("drums", 100.0, 0.1f),   stem("bass", 200.0, 0.1f),
                                                      stem("guitar", 300.0, 0.1f), stem("piano", 500.0, 0.1f)};
        engine_->loadFile(stems.front().fileURL);
        engine_->filePlayer().loadStems(stems);
        engine_->setDuration(engine_->filePlayer().duration);
        engine_->setStemMixerChannels(sixChannels());
        engine_->applyStemMix();
    }

    /// Seconds from `pressed` to when recorded frame `frame` was heard.
    double secondsAfter(std::uint64_t pressed, std::int64_t frame) const {
        return HostClock::secondsForHostTime(recorder_->hostTimeOfFrame(frame)) - HostClock::secondsForHostTime(pressed);
    }

    /// The first frame from `from` on where the `hz` level of `left` (over 10 ms centred there)
    /// is past `threshold`, upwards or downwards; -1 without one.
    static std::int64_t crossing(const std::vector<float>& left, std::int64_t from, double hz, double threshold, bool up) {
        for (std::int64_t at = std::max<std::int64_t>(from, window); at + window < std::int64_t(left.size()); at += 24) {
            const double level = amplitudeAt(left, at - window / 2, window, hz);
            if (up ? level > threshold : level < threshold) return at;
        }
        return -1;
    }

    std::unique_ptr<Recorder> recorder_;
};

// Five takes; in each, the change and then a Pause (a mixer change among six stems), each timed from its key to when it is heard.
// The change is heard within 30 ms of when the Pause is (median of the takes); both are far
// sooner than the output's queue (200 ms). Where the old sound meets the new there is no gap of a
// millisecond and no step larger than twice the loudest tone's own.
TEST_P(HeardChange, IsHeardAsSoonAsAPauseWithoutAClickOrAHole) {
    const ChangeCase& c = GetParam();
    const bool mixer = c.change == Change::mute || c.change == Change::solo || c.change == Change::volume;
    const auto seconds = std::int64_t(30.0 * rate);
    if (mixer) {
        loadSixStems(seconds);
    } else {
        // The low tone at 0.1, at 0.4 from `stepAt` on.
        const DecodedAudio audio = makeAudio(seconds, 2, std::int64_t(rate), [](std::int64_t i, std::int64_t) {
            const double t = double(i) / rate;
            return float((t < stepAt ? 0.1 : 0.4) * std::sin(2.0 * std::numbers::pi * lowHz * t));
        });
        engine_->loadFile(writeWav(dir_, "song.wav", audio));
    }
    recorder_ = std::make_unique<Recorder>(*server_);
    ASSERT_EQ(recorder_->error(), "");
    // The largest step from one sample to the next that the music itself takes.
    const float toneStep = float(2.0 * std::numbers::pi / rate) *
                           (mixer ? float(0.2 * (lowHz + highHz) + 0.1 * (100.0 + 200.0 + 300.0 + 500.0))
                                  : float(0.4 * lowHz));

    std::vector<double> changes, pauses;
    for (int take = 0; take < 5; ++take) {
        SCOPED_TRACE("take " + std::to_string(take));
        // Set up while paused.
        engine_->setLoopRegion(std::nullopt);
        engine_->setPlaybackSpeed(c.speed);
        if (mixer) {
            engine_->setStemMixerChannels(sixChannels());
            engine_->applyStemMix();
        }
        engine_->seek(c.change == Change::speed ? stepAt - 1.2 : 2.0);
        const std::int64_t started = recorder_->frames();
        engine_->resume(false);
        ASSERT_EVENTUALLY(recorder_->hasSoundAfter(started) &&
                              recorder_->frames() > started + std::int64_t(0.4 * rate) +
                                                        std::int64_t(PulseAudioOutputDevice::queueSeconds * rate),
                          10000);
        const std::int64_t before = recorder_->frames();
        const std::uint64_t underflows = device_->underflowCount();
        const double remaining = stepAt - engine_->heardPosition();  // song seconds to the step
        const std::uint64_t pressed = HostClock::now();
        switch (c.change) {
        case Change::seek: engine_->seek(stepAt + 2.0); break;
        case Change::loop:
            // As the loop keys do: the region, then Play again while playing.
            engine_->setLoopRegion(LoopRegion{stepAt + 2.0, stepAt + 6.0});
            engine_->play();
            break;
        case Change::speed: engine_->setPlaybackSpeed(2.0 * c.speed); break;
        case Change::mute: engine_->toggleStemMute("high"); break;
        case Change::solo: engine_->toggleStemSolo("low"); break;
        case Change::volume: engine_->setStemVolume("high", 0.25f); break;
        case Change::stems: FAIL() << "not a change this checks";
        }
        ASSERT_EVENTUALLY(recorder_->frames() > before + std::int64_t(0.9 * rate), 10000);
        const std::int64_t paused = recorder_->frames();
        const std::uint64_t pausePressed = HostClock::now();
        engine_->pause();
        ASSERT_EVENTUALLY(device_->isIdle(), 5000);
        const std::vector<float> heard = recorder_->samples();
        const std::vector<float> left = channelOf(heard, 0);

        std::int64_t changed = -1;
        if (mixer) {
            changed = crossing(left, before, highHz, 0.1, false);
        } else {
            changed = crossing(left, before, lowHz, 0.25, true);
        }
        ASSERT_GT(changed, before) << "the change was not heard";
        double keyToHeard = secondsAfter(pressed, changed);
        if (c.change == Change::speed) {
            // The step is heard once the song has got there: up to the change at the old speed,
            // after it at the new one. What the step's time says of the change's.
            const double s0 = c.speed, s1 = 2.0 * c.speed;
            keyToHeard = (keyToHeard - remaining / s1) / (1.0 - s0 / s1);
        }
        const std::int64_t stop = lastSoundFrame(std::vector<float>(heard.begin(), heard.end()), 1e-3f);
        ASSERT_GT(stop, paused - std::int64_t(0.5 * rate));
        changes.push_back(keyToHeard);
        pauses.push_back(secondsAfter(pausePressed, stop));

        // Around the change: no hole and no click (judged where the machine kept the output fed).
        if (device_->underflowCount() != underflows) continue;
        const std::int64_t from = changed - std::int64_t(0.03 * rate), to = changed + std::int64_t(0.03 * rate);
        const std::vector<float> around(heard.begin() + 2 * from, heard.begin() + 2 * to);
        const auto holes = silences(around, std::int64_t(0.001 * rate));
        EXPECT_TRUE(holes.empty()) << holes.size() << " holes, the first " << double(holes.front().frames) / rate * 1000.0
                                   << " ms";
        float step = 0.0f;
        for (std::size_t i = 2; i < around.size(); ++i) step = std::max(step, std::fabs(around[i] - around[i - 2]));
        EXPECT_LT(step, 2.0f * toneStep) << "a click at the change";
    }
    std::cerr << c.name << ": key to heard " << describe(changes) << "; pause " << describe(pauses) << "\n";
    // Away from 1.0x the change waits for a fresh stretcher's first block, and that costs what the
    // machine's speed makes it (18-23 ms on a slower one, where a Pause costs nothing of it): the
    // test holds such a change apart from a rendering waited out, and how soon it comes is for the
    // latency bench to measure.
    const double beyondPause = c.speed == 1.0 ? 0.030 : 0.060;
    EXPECT_LT(median(changes), median(pauses) + beyondPause) << describe(changes) << " against a pause's " << describe(pauses);
    EXPECT_LT(median(changes), 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Output, HeardChange,
    ::testing::Values(ChangeCase{"Seek", Change::seek, 1.0}, ChangeCase{"SeekAwayFromNormalSpeed", Change::seek, 0.75},
                      ChangeCase{"Loop", Change::loop, 1.0}, ChangeCase{"LoopAwayFromNormalSpeed", Change::loop, 0.75},
                      ChangeCase{"Speed", Change::speed, 1.0}, ChangeCase{"SpeedAwayFromNormal", Change::speed, 0.75},
                      ChangeCase{"Mute", Change::mute, 1.0}, ChangeCase{"MuteAwayFromNormalSpeed", Change::mute, 0.75},
                      ChangeCase{"Solo", Change::solo, 1.0}, ChangeCase{"Volume", Change::volume, 1.0},
                      ChangeCase{"VolumeAwayFromNormalSpeed", Change::volume, 0.75}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });


// A stem's mute pressed five times a second for ten seconds among six stems, at 1.5x and at
// 1.0x: each change is heard without a hole, so nowhere while playing does the output fall to
// digital silence for 3 ms or more.
class HeardMuteTogglesFast : public HeardChange {};

TEST_P(HeardMuteTogglesFast, LeavesNoHole) {
    const ChangeCase& c = GetParam();
    const auto seconds = std::int64_t(30.0 * rate);
    loadSixStems(seconds);
    engine_->setPlaybackSpeed(c.speed);
    recorder_ = std::make_unique<Recorder>(*server_);
    ASSERT_EQ(recorder_->error(), "");

    engine_->seek(1.0);
    const std::int64_t started = recorder_->frames();
    engine_->resume(false);
    ASSERT_EVENTUALLY(recorder_->hasSoundAfter(started), 10000);
    ASSERT_EVENTUALLY(recorder_->frames() > started + std::int64_t(0.5 * rate), 10000);
    const std::int64_t from = recorder_->frames();
    const std::uint64_t underflows = device_->underflowCount();
    // Paced by what the sink has heard: a press every 200 ms of it.
    for (int press = 0; press < 50; ++press) {
        const std::int64_t next = from + std::int64_t(press) * std::int64_t(0.2 * rate);
        ASSERT_EVENTUALLY(recorder_->frames() >= next, 10000);
        engine_->toggleStemMute("drums");
    }
    ASSERT_EVENTUALLY(recorder_->frames() > from + std::int64_t((10.0 + 0.5) * rate), 10000);
    const std::int64_t to = recorder_->frames();
    EXPECT_TRUE(engine_->isPlaying()) << "the music stopped";
    engine_->pause();
    ASSERT_EVENTUALLY(device_->isIdle(), 5000);
    const std::uint64_t dry = device_->underflowCount() - underflows;
    const std::vector<float> heard = recorder_->samples();
    const std::vector<float> playing(heard.begin() + 2 * from, heard.begin() + 2 * to);
    const auto holes = silences(playing, std::int64_t(0.003 * rate), 1e-4f);
    std::ostringstream where;
    for (const Silence& hole : holes)
        where << double(hole.frames) / rate * 1000.0 << " ms at " << double(hole.startFrame) / rate << " s; ";
    EXPECT_TRUE(holes.empty()) << holes.size() << " holes: " << where.str() << "; underflows " << dry;
}

INSTANTIATE_TEST_SUITE_P(
    Output, HeardMuteTogglesFast,
    ::testing::Values(ChangeCase{"AtNormalSpeed", Change::mute, 1.0}, ChangeCase{"AtOneAndAHalf", Change::mute, 1.5}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// A split's stems coming in while the song plays, with the main thread held up while it hands
// over to them (a busy machine): 70 ms pass between the output going back for the stems and
// their start being given. The song's player has already fallen silent in what is queued, and
// only that start replaces it there: the output waits for it on what it has queued, so the
// stems take over and nothing falls silent (a rewrite given up after 40 ms left the song's fall
// and a hole of 80 ms and more).
class HeardHeldUpHandover : public HeardChange {};

TEST_P(HeardHeldUpHandover, LeavesNoHole) {
    const ChangeCase& c = GetParam();
    loadSixStems(std::int64_t(30.0 * rate));
    std::vector<FilePlayer::DecodedStem> split;
    for (const auto& stem : engine_->filePlayer().stemPlaybacks)
        split.push_back(FilePlayer::decodeStem(
            StemSeparatedFile{stem->name.toStdString(), dir_.filePath(stem->name + ".wav").toStdString()}));
    engine_->loadFile(dir_.filePath("low.wav").toStdString());  // the song alone plays
    engine_->setPlaybackSpeed(c.speed);
    recorder_ = std::make_unique<Recorder>(*server_);
    ASSERT_EQ(recorder_->error(), "");
    engine_->seek(2.0);
    const std::int64_t started = recorder_->frames();
    engine_->resume(false);
    ASSERT_EVENTUALLY(recorder_->hasSoundAfter(started), 10000);
    ASSERT_EVENTUALLY(recorder_->frames() > started + std::int64_t(0.5 * rate), 10000);

    // The handover plans the stems' take (its anchor) between the output going back and its
    // end; the main thread is held up there each time (a handover made again, again).
    int holdUps = 2;
    const QMetaObject::Connection held = QObject::connect(engine_.get(), &AudioEngine::transportAnchorChanged, [&] {
        if (holdUps > 0 && holdUps--) std::this_thread::sleep_for(std::chrono::milliseconds(70));
    });
    const std::int64_t before = recorder_->frames();
    for (auto& stem : split) engine_->filePlayer().stageStem(std::move(stem));
    engine_->filePlayer().attachStagedStems();
    engine_->setStemMixerChannels(sixChannels());
    engine_->continueOnNewPlayers();
    QObject::disconnect(held);
    ASSERT_LT(holdUps, 2) << "the handover planned no new take";
    ASSERT_EVENTUALLY(recorder_->frames() > before + std::int64_t(0.8 * rate), 10000);
    EXPECT_TRUE(engine_->isPlaying()) << "the music stopped";
    const std::vector<float> heard = recorder_->samples();
    const std::vector<float> playing(heard.begin() + 2 * (before - std::int64_t(0.1 * rate)), heard.end());
    const auto holes = silences(playing, std::int64_t(0.003 * rate), 1e-4f);
    std::ostringstream where;
    for (const Silence& hole : holes)
        where << double(hole.frames) / rate * 1000.0 << " ms " << double(hole.startFrame) / rate - 0.1 << " s after the stems came in; ";
    EXPECT_TRUE(holes.empty()) << holes.size() << " holes: " << where.str();
    // The stems play: the high tone, which the song alone lacks, is heard.
    const std::vector<float> left = channelOf(heard, 0);
    EXPECT_GT(amplitudeAt(left, std::int64_t(left.size()) - 2 * window, window, highHz), 0.1) << "the stems were not heard";
}

INSTANTIATE_TEST_SUITE_P(
    Output, HeardHeldUpHandover,
    ::testing::Values(ChangeCase{"AtNormalSpeed", Change::stems, 1.0}, ChangeCase{"AtOneAndAHalf", Change::stems, 1.5}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

class HeardChangeInACountIn : public HeardChange {};

// A mixer change or a seek pressed during a count-in, a little before the music is to start: the
// music starts with the new mix or from the new place (not the old for the output's queue), on
// the beat the count-in planned (the count-in neither cut nor begun again), and goes on playing.
TEST_P(HeardChangeInACountIn, IsHeardFromTheMusicsFirstBeat) {
    const ChangeCase& c = GetParam();
    const auto seconds = std::int64_t(30.0 * rate);
    // The high stem falls to 0.05 at `stepAt`: a seek there is heard as a mute is.
    const auto stem = [&](const char* name, double hz) {
        const DecodedAudio audio = makeAudio(seconds, 2, std::int64_t(rate), [=](std::int64_t i, std::int64_t) {
            const float level = hz == highHz && double(i) / rate >= stepAt ? 0.05f : 0.2f;
            return level * float(std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
        });
        return StemSeparatedFile{name, writeWav(dir_, (std::string(name) + ".wav").c_str(), audio)};
    };
    const std::vector<StemSeparatedFile> stems = {stem("low", lowHz), stem("high", highHz)};
    engine_->loadFile(stems.front().fileURL);
    engine_->filePlayer().loadStems(stems);
    engine_->setDuration(engine_->filePlayer().duration);
    engine_->setStemMixerChannels({StemMixerChannel{"low", "low", 1.0f, false, false},
                                   StemMixerChannel{"high", "high", 1.0f, false, false}});
    engine_->applyStemMix();
    engine_->tempo().setBpm(120.0);
    engine_->tempo().setOffset(0.0);
    engine_->metronome().setEnabled(true);
    engine_->setIsCountInEnabled(true);
    engine_->setCountInBeats(2);
    engine_->setPlaybackSpeed(c.speed);
    recorder_ = std::make_unique<Recorder>(*server_);
    ASSERT_EQ(recorder_->error(), "");

    engine_->seek(2.0);
    engine_->resume(true);
    ASSERT_TRUE(engine_->isPlaying());
    ASSERT_TRUE(engine_->transportAnchor().has_value());
    // The music is planned to be heard at the anchor's start; the change goes 80 ms before it.
    const std::uint64_t musicPlanned = engine_->transportAnchor()->engineStartHostTime;
    const std::uint64_t pressAt = musicPlanned - std::uint64_t(HostClock::hostTimeForSeconds(0.08));
    ASSERT_EVENTUALLY(HostClock::difference(HostClock::now(), pressAt) >= 0, 10000);
    const std::uint64_t underflows = device_->underflowCount();
    const std::uint64_t changed = HostClock::now();
    switch (c.change) {
    case Change::mute: engine_->toggleStemMute("high"); break;
    case Change::solo: engine_->toggleStemSolo("low"); break;
    case Change::volume: engine_->setStemVolume("high", 0.25f); break;
    case Change::seek: engine_->seek(stepAt + 2.0); break;
    default: FAIL() << "not a change this checks";
    }
    ASSERT_EVENTUALLY(recorder_->frames() > 0 && HostClock::difference(recorder_->hostTimeOfFrame(recorder_->frames()),
                                                                       musicPlanned) > std::int64_t(HostClock::hostTimeForSeconds(1.0)),
                      10000);
    EXPECT_TRUE(engine_->isPlaying()) << "the music stopped";
    const std::vector<float> left = channelOf(recorder_->samples(), 0);
    // Where the music was to be heard, and where it was: judged against the count-in's last click
    // as heard, a beat before it. (The recording's own time stamps come from the server's
    // latency reports, which under load stood 20-75 ms off what the program planned, clicks and
    // music alike.)
    std::int64_t planned = 0;
    while (planned < std::int64_t(left.size()) && HostClock::difference(recorder_->hostTimeOfFrame(planned), musicPlanned) < 0)
        ++planned;
    if (device_->underflowCount() != underflows) GTEST_SKIP() << "the machine let the output run dry";
    const double heardBeat = 0.5 / c.speed;
    const std::int64_t lastClick = crossing(left, planned - std::int64_t(1.5 * heardBeat * rate), clickHz, 0.05, true);
    ASSERT_GT(lastClick, 0) << "the count-in was not heard";
    const std::int64_t music = crossing(left, lastClick + std::int64_t(heardBeat / 2 * rate), lowHz, 0.1, true);
    ASSERT_GT(music, 0) << "the music was not heard";
    // A change that came later than planned (the test held up) may reach the output only after
    // the music's start, where no plan can reach back.
    if (HostClock::difference(musicPlanned, changed) < std::int64_t(HostClock::hostTimeForSeconds(0.06)))
        GTEST_SKIP() << "the machine held the change up until less than 60 ms before the music";
    EXPECT_NEAR(double(music - lastClick) / rate, heardBeat, 0.012) << "the music did not start on the count-in's beat";
    // Past the music's first click, the high stem is at its new level from the first beat on.
    for (double at = 0.06; at < 0.3; at += 0.02) {
        const double high = amplitudeAt(left, music + std::int64_t(at * rate), window, highHz);
        EXPECT_LT(high, 0.1) << "the old mix was heard " << at * 1000.0 << " ms into the music";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Output, HeardChangeInACountIn,
    ::testing::Values(ChangeCase{"Mute", Change::mute, 1.0}, ChangeCase{"MuteAwayFromNormalSpeed", Change::mute, 0.75},
                      ChangeCase{"Solo", Change::solo, 1.0}, ChangeCase{"Volume", Change::volume, 1.0},
                      ChangeCase{"Seek", Change::seek, 1.0}, ChangeCase{"SeekAwayFromNormalSpeed", Change::seek, 0.75}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });


// The mixer's changes at 1.5x too, where the stems are stretched after they are mixed and each
// change starts the stretcher anew from what is heard.
INSTANTIATE_TEST_SUITE_P(
    OutputAtOneAndAHalf, HeardChange,
    ::testing::Values(ChangeCase{"Mute", Change::mute, 1.5}, ChangeCase{"Solo", Change::solo, 1.5},
                      ChangeCase{"Volume", Change::volume, 1.5}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostinel::testing
