// What is heard through the real output path: the engine plays into a private PulseAudio
// server's null sink and the sink's monitor is recorded, so these tests judge the sound itself
// (continuity, pitch, level up to 21 kHz), the output's idling when paused, the engine's
// behaviour when the server dies and comes back, and the displayed position against the moment
// the music is heard.

#include "EngineTestSupport.h"
#include "SoundServer.h"
#include "TestSignals.h"

#include "platform/audio/NullOutputDevice.h"
#include "platform/audio/PulseAudioOutputDevice.h"

#include <QTest>

#include <numbers>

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

class OutputPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        server_ = std::make_unique<SoundServer>();
        if (!server_->isRunning()) GTEST_SKIP() << "No PulseAudio server could be started: " << server_->error();
        server_->useForOutput();
        auto device = PulseAudioOutputDevice::openDefault();
        ASSERT_NE(device, nullptr) << "the private server did not answer the output";
        device_ = device.get();
        engine_ = std::make_unique<AudioEngine>(AudioEngine::InstalledModelsQuery{}, std::move(device));
        ASSERT_FALSE(engine_->outputStartError().has_value());
    }
    void TearDown() override {
        engine_.reset();
        server_.reset();
    }

    /// Loads `audio` and starts recording; the test presses Play.
    Recorder& loadAndRecord(const DecodedAudio& audio) {
        engine_->loadFile(writeWav(dir_, "tone.wav", audio));
        recorder_ = std::make_unique<Recorder>(*server_);
        EXPECT_EQ(recorder_->error(), "");
        return *recorder_;
    }

    QTemporaryDir dir_;
    std::unique_ptr<SoundServer> server_;
    PulseAudioOutputDevice* device_ = nullptr;
    std::unique_ptr<AudioEngine> engine_;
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
        QTRY_VERIFY_WITH_TIMEOUT(recorder.framesWithSoundSoFar() > std::int64_t(2.5 * rate), 20000);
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
        for (int channel = 0; channel < 2; ++channel) {
            // Level within 1 dB, and in every 100 ms window the pitch within 0.1 %.
            const std::vector<float> one = channelOf(heard, channel);
            const double level = rms(one, onset + std::int64_t(0.2 * rate), std::int64_t(2.0 * rate));
            EXPECT_NEAR(20 * std::log10(level / expected), 0.0, 1.0) << "channel " << channel;
            if (!row.checkPitch) continue;
            for (std::int64_t from = onset + std::int64_t(0.1 * rate); from < onset + std::int64_t(2.3 * rate);
                 from += std::int64_t(0.1 * rate))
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
    QTRY_VERIFY_WITH_TIMEOUT(recorder.framesWithSoundSoFar() > std::int64_t(0.3 * rate), 20000);
    EXPECT_FALSE(device_->isIdle());
    engine_->pause();
    QTRY_VERIFY_WITH_TIMEOUT(device_->isIdle(), 5000);
    const double pausedAt = engine_->currentPosition();
    const std::int64_t before = recorder.frames();
    engine_->togglePlayPause();
    EXPECT_TRUE(engine_->isPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(recorder.hasSoundAfter(before), 5000);
    EXPECT_FALSE(device_->isIdle());
    QTRY_VERIFY_WITH_TIMEOUT(engine_->currentPosition() > pausedAt + 0.2, 5000);
    EXPECT_LT(engine_->currentPosition(), pausedAt + 2.0);
}

// The server dies while the song plays: the engine pauses where it was, says why, and plays on
// from there once a server is back.
TEST_F(OutputPathTest, TheServerGoingAwayPausesInPlaceAndItsReturnPlaysOn) {
    Recorder& recorder = loadAndRecord(tone(440.0, 30.0));
    engine_->play();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.framesWithSoundSoFar() > std::int64_t(0.5 * rate), 20000);
    recorder_.reset();
    server_->kill();
    QTRY_VERIFY_WITH_TIMEOUT(engine_->outputLostReason().has_value(), 10000);
    EXPECT_FALSE(engine_->isPlaying());
    const double kept = engine_->currentPosition();
    EXPECT_GT(kept, 0.4);

    ASSERT_TRUE(server_->start()) << server_->error();
    Recorder again(*server_);
    ASSERT_EQ(again.error(), "");
    QTRY_VERIFY_WITH_TIMEOUT(!engine_->outputLostReason().has_value(), 10000);
    EXPECT_TRUE(engine_->isPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(again.framesWithSoundSoFar() > std::int64_t(0.3 * rate), 10000);
    EXPECT_GE(engine_->currentPosition(), kept);
    EXPECT_LT(engine_->currentPosition(), kept + 3.0);
}

// The first Play after a load starts at once: the graph's restart for the load leaves no time
// stamp of the earlier run behind (its sample times counted from another start, and a start
// planned from one waited as long as that run had lasted).
TEST_F(OutputPathTest, TheFirstPlayAfterALoadStartsAtOnce) {
    engine_->engine().setIdleAllowed(false);  // a second of rendering before the load
    QTRY_VERIFY_WITH_TIMEOUT(engine_->engine().outputNode()->lastRenderTime().has_value() &&
                                 engine_->engine().outputNode()->lastRenderTime()->sampleTime > std::int64_t(rate),
                             10000);
    Recorder recorder(*server_);
    const std::filesystem::path file = writeWav(dir_, "tone.wav", tone(440.0, 2.0));
    const std::uint64_t pressed = HostClock::now();
    engine_->loadFile(file);
    engine_->play();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.framesWithSoundSoFar() > 0, 20000);
    recorder.stop();
    const double heard = HostClock::secondsForHostTime(recorder.hostTimeOfFrame(firstSoundFrame(recorder.samples())));
    // A scheduling lead and the device's buffer.
    EXPECT_LT(heard - HostClock::secondsForHostTime(pressed), 0.3);
}

// The null device (no sound system) idles the same way, so a paused window costs nothing there
// either, and its sample time skips the sleep so a start is planned from the present.
TEST(NullOutputIdle, PausedTheNullDeviceSleepsAndStartsFromThePresent) {
    QTemporaryDir dir;
    auto owned = std::make_unique<NullOutputDevice>();
    NullOutputDevice* device = owned.get();
    AudioEngine engine({}, std::move(owned));
    QTRY_VERIFY_WITH_TIMEOUT(device->isIdle(), 5000);
    engine.loadFile(writeWav(dir, "tone.wav", tone(440.0, 5.0)));
    QTRY_VERIFY_WITH_TIMEOUT(device->isIdle(), 5000);
    engine.play();
    EXPECT_FALSE(device->isIdle());
    ASSERT_TRUE(engine.transportAnchor().has_value());
    const double startsIn = HostClock::secondsForHostTime(engine.transportAnchor()->engineStartHostTime) -
                            HostClock::secondsForHostTime(HostClock::now());
    EXPECT_GT(startsIn, 0.0);
    EXPECT_LT(startsIn, 0.2);
    QTRY_VERIFY_WITH_TIMEOUT(engine.currentPosition() > 0.2, 5000);
    engine.pause();
    QTRY_VERIFY_WITH_TIMEOUT(device->isIdle(), 5000);
}

}  // namespace
}  // namespace ostinel::testing
