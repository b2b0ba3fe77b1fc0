/*
 * Drives PatternPlayer against an offline output device. play renders a TranscriptionEngine's grid
 * into one PcmBuffer loop and starts the audio engine, and the tests then pull frames by hand to
 * check what is heard. Taps one second apart give a derived tempo of 60 bpm and a four-beat loop
 * of 16 sixteenths, so the loop is 48000 × 240 / bpm frames: 96000 at 120 bpm and 192000 at 60
 * bpm. Separate tests cover tempo choice, restarting, stopping, refused loops, and how failures
 * reach stdout and the playbackFailed signal.
 */
#include "transcription/PatternPlayer.h"

#include "platform/audio/OfflineOutputDevice.h"
#include "transcription/TranscriptionEngine.h"

#include "TranscriptionFixtures.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace ostinel {
namespace {

using testing::hit;
using testing::makePass;

/// A device that refuses to start, like a sound card that has gone away.
class BrokenOutputDevice : public AudioOutputDevice {
public:
    std::string name() const override { return "Broken output"; }
    AudioFormat format() const override { return AudioFormat(48000.0, 2); }
    std::uint32_t maximumBlockFrames() const override { return 256; }
    // start throws the way a vanished device would, and isRunning stays false, so the player
    // cannot treat the device as started.
    void start(AudioRenderer&) override { throw AudioGraphError("the device is gone"); }
    void stop() noexcept override {}
    bool isRunning() const noexcept override { return false; }
};

/// Five quarter taps one second apart (T = 16 sixteenth steps), the hits given.
void load(TranscriptionEngine& engine, std::vector<InstrumentEvent> hits, std::vector<double> taps = {0, 1, 2, 3, 4}) {
    // The pattern gets a fresh id and one pass; every other field keeps its default.
    Pattern pattern;
    pattern.id = Uuid::random();
    pattern.passes = {makePass(std::move(taps), std::move(hits))};
    engine.loadPattern(pattern);
}

class PatternPlayerTest : public ::testing::Test {
protected:
    // Declared before player so it exists when player takes ownership of it; the raw copy lets the
    // tests call render on the device directly.
    OfflineOutputDevice* device = new OfflineOutputDevice(AudioFormat(48000.0, 2), 256);
    PatternPlayer player{std::unique_ptr<AudioOutputDevice>(device)};
    TranscriptionEngine engine{Uuid::random()};

    /// Pulls `frames` frames and returns channel 0 and channel 1.
    std::pair<std::vector<float>, std::vector<float>> pull(std::size_t frames) {
        // render returns planar samples, all of channel 0 followed by all of channel 1, and the
        // split below relies on that layout.
        const auto out = device->render(frames);
        return {std::vector<float>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(frames)),
                std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(frames), out.end())};
    }

    std::vector<float> bufferChannel(std::uint32_t channel) const {
        const auto& buffer = player.currentBuffer();
        // Copies one channel of the loop the player currently holds; a buffer must be present.
        return std::vector<float>(buffer->channelData(channel), buffer->channelData(channel) + buffer->frameLength());
    }
};

TEST_F(PatternPlayerTest, TempoChoice) {
    load(engine, {hit(DrumVoice::kick, 0.0)});  // derived tempo 60 (taps one second apart)
    ASSERT_EQ(engine.derivedTempoBPM(), 60.0);
    struct Case {
        double bpm;
        std::uint32_t frames;  // 16 sixteenths
    };
    // Zero and negative tempos fall back to the derived 60 bpm, giving 4 s or 192000 frames; 120
    // bpm halves that to 96000.
    const Case cases[] = {{120.0, 96000}, {0.0, 192000}, {-5.0, 192000}};
    for (const auto& c : cases) {
        player.setBpm(c.bpm);
        player.play(engine);
        ASSERT_TRUE(player.currentBuffer()) << c.bpm;
        EXPECT_EQ(player.currentBuffer()->frameLength(), c.frames) << c.bpm;
    }
    TranscriptionEngine noTempo(Uuid::random());
    load(noTempo, {hit(DrumVoice::kick, 0.0)});
    noTempo.deriveTempo(makePass({}));  // forgets the tempo, keeps the grid
    player.setBpm(0.0);
    player.play(noTempo);
    EXPECT_EQ(player.currentBuffer()->frameLength(), 96000u);  // 120 bpm
}

TEST_F(PatternPlayerTest, PlaysTheRenderedLoopOverAndOver) {
    load(engine, {hit(DrumVoice::kick, 0.0), hit(DrumVoice::snare, 1.0), hit(DrumVoice::crash, 3.8)});
    // Counts isPlayingChanged so that a single start is shown to emit exactly once.
    QSignalSpy playing(&player, &PatternPlayer::isPlayingChanged);
    player.play(engine);
    ASSERT_TRUE(player.isPlaying());
    EXPECT_EQ(playing.count(), 1);
    ASSERT_EQ(player.currentBuffer()->frameLength(), 96000u);
    const auto left = bufferChannel(0);
    // The mono render is copied into both channels.
    EXPECT_EQ(left, bufferChannel(1));
    // The snare at 1.0 s is on beat 2; at 120 bpm a beat lasts 24000 frames, so its first sample
    // lands at frame 24000 and equals the snare sample's first value.
    EXPECT_EQ(left[24000], player.voiceSamples()[static_cast<std::size_t>(DrumVoice::snare)][0]);

    // Two pulls of exactly one loop each must both match the buffer, so playback wraps at
    // frameLength with no offset.
    const auto [first, firstRight] = pull(96000);
    EXPECT_EQ(first, left);
    EXPECT_EQ(firstRight, left);
    const auto [second, secondRight] = pull(96000);
    EXPECT_EQ(second, left);  // the crash near the end never bleeds into the next repetition
}

TEST_F(PatternPlayerTest, PlayWhilePlayingRestartsFromTheLoopStart) {
    load(engine, {hit(DrumVoice::kick, 0.0), hit(DrumVoice::closedHiHat, 0.5)});
    player.play(engine);
    // Pulls 100 device blocks, so the play position is well inside the loop before the restart.
    pull(256 * 100);
    player.setBpm(60);
    player.play(engine);
    EXPECT_TRUE(player.isPlaying());
    // Now the 60 bpm loop of 192000 frames; the first 4096 frames heard must be its start, not the
    // old position carried over.
    const auto expected = bufferChannel(0);
    ASSERT_EQ(expected.size(), 192000u);
    const auto [heard, right] = pull(4096);
    EXPECT_EQ(heard, std::vector<float>(expected.begin(), expected.begin() + 4096));
}

TEST_F(PatternPlayerTest, StopSilencesAndForgetsTheBuffer) {
    load(engine, {hit(DrumVoice::kick, 0.0)});
    player.stop();  // stopped already: nothing changes
    EXPECT_FALSE(player.isPlaying());
    player.play(engine);
    pull(1024);
    // A weak pointer follows the buffer's lifetime without keeping it alive.
    std::weak_ptr<const PcmBuffer> buffer = player.currentBuffer();
    player.stop();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(player.currentBuffer());
    EXPECT_FALSE(player.audioEngine().isRunning());
    const auto [after, right] = pull(2048);
    // With the audio engine stopped, the device renders silence.
    EXPECT_EQ(after, std::vector<float>(2048, 0.0f));
    // After stop and a garbage collection on the audio engine, nothing owns the old buffer any
    // more.
    player.audioEngine().collectGarbage();
    EXPECT_TRUE(buffer.expired());
}

TEST_F(PatternPlayerTest, NothingToPlayLeavesThePlayerAsItWas) {
    load(engine, {hit(DrumVoice::kick, 0.0)});
    player.play(engine);
    ASSERT_TRUE(player.isPlaying());
    // Both engines give play nothing to render, and that must leave the running loop untouched
    // rather than stop it.
    TranscriptionEngine empty(Uuid::random());
    player.play(empty);                       // no reference
    TranscriptionEngine silent(Uuid::random());
    load(silent, {});
    player.play(silent);                      // a grid without hits
    EXPECT_TRUE(player.isPlaying());          // still the first loop
    EXPECT_EQ(player.currentBuffer()->frameLength(), 96000u);
}

TEST_F(PatternPlayerTest, LoopsOfNoFramesOrOfHugeLengthAreRefused) {
    struct Case {
        const char* what;
        double bpm;
        std::vector<double> taps;
    };
    // Each tempo makes the frame count unusable: under one frame, over the player's limit, beyond
    // 2^32, or so slow that even 60 / 1e-308 = 6e309 exceeds the largest double.
    const Case cases[] = {
        {"shorter than a frame", 1e9, {0, 1}},
        {"longer than the limit", 0.2, {0, 1, 2, 3}},
        {"beyond 2^32 frames", 1e-9, {0, 1}},
        {"a tempo so slow the length overflows", 1e-308, {0, 1}},
    };
    for (const auto& c : cases) {
        load(engine, {hit(DrumVoice::kick, 0.0)}, c.taps);
        // Each case starts from a loop already playing at 120 bpm, so the refusal is seen to stop
        // it, unlike an empty grid, which leaves playback alone.
        player.setBpm(120);
        player.play(engine);
        ASSERT_TRUE(player.isPlaying());
        player.setBpm(c.bpm);
        ::testing::internal::CaptureStdout();
        player.play(engine);
        const std::string output = ::testing::internal::GetCapturedStdout();
        // Only the prefix of the log line is checked.
        EXPECT_EQ(output.rfind("PatternPlayer: a loop of ", 0), 0u) << c.what << ": " << output;
        EXPECT_FALSE(player.isPlaying()) << c.what;
        EXPECT_FALSE(player.currentBuffer()) << c.what;
        EXPECT_FALSE(player.audioEngine().isRunning()) << c.what;
    }
}

TEST(PatternPlayerFailure, AnEngineThatWillNotStartLeavesThePlayerStopped) {
    PatternPlayer player{std::make_unique<BrokenOutputDevice>()};
    TranscriptionEngine engine(Uuid::random());
    load(engine, {hit(DrumVoice::kick, 0.0)});
    QSignalSpy playing(&player, &PatternPlayer::isPlayingChanged);
    ::testing::internal::CaptureStdout();
    // start throws inside play; the player logs the device's reason, stays stopped and emits no
    // isPlayingChanged.
    player.play(engine);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, "PatternPlayer: failed to start engine: the device is gone\n");
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(playing.count(), 0);
    EXPECT_TRUE(player.currentBuffer());  // kept until the next stop
    player.stop();
    EXPECT_FALSE(player.currentBuffer());
}

TEST(PatternPlayerFailure, ReportsWhyNothingPlays) {
    struct Case {
        const char* what;
        bool brokenDevice;
        double bpm;
        QString message;
    };
    // One failure comes from the device and one from the loop length; each has its own user-facing
    // message as playbackFailed's first argument.
    const Case cases[] = {
        {"output will not start", true, 120.0, "Could not start the audio output: the device is gone"},
        {"loop too long", false, 0.001, "The pattern's loop is too long to play."},
    };
    for (const auto& c : cases) {
        std::unique_ptr<AudioOutputDevice> device;
        if (c.brokenDevice) {
            device = std::make_unique<BrokenOutputDevice>();
        } else {
            device = std::make_unique<OfflineOutputDevice>(AudioFormat(48000.0, 2), 256);
        }
        PatternPlayer player{std::move(device)};
        TranscriptionEngine engine(Uuid::random());
        load(engine, {hit(DrumVoice::kick, 0.0)});
        player.setBpm(c.bpm);
        QSignalSpy failed(&player, &PatternPlayer::playbackFailed);
        ::testing::internal::CaptureStdout();
        player.play(engine);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(failed.count(), 1) << c.what;
        EXPECT_EQ(failed.at(0).at(0).toString(), c.message) << c.what;
        EXPECT_FALSE(player.isPlaying()) << c.what;
    }
}

TEST(PatternPlayerFailure, NothingToPlayIsNoFailure) {
    OfflineOutputDevice* device = new OfflineOutputDevice(AudioFormat(48000.0, 2), 256);
    PatternPlayer player{std::unique_ptr<AudioOutputDevice>(device)};
    TranscriptionEngine engine(Uuid::random());
    QSignalSpy failed(&player, &PatternPlayer::playbackFailed);
    // An engine with no pattern gives nothing to render, which is not a failure, so playbackFailed
    // is never emitted.
    player.play(engine);
    EXPECT_EQ(failed.count(), 0);
    EXPECT_FALSE(player.isPlaying());
}

}  // namespace
}  // namespace ostinel
