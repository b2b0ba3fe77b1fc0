/*
 * Tests that AudioEngine::unload clears the song, stems, loop, position and playing state but
 * keeps the playback speed. They also check that unload lets go of the song's samples whether it
 * was playing or paused, and that loadDecoded takes a buffer decoded on another thread just as
 * loadFile loads a file. Each test drives an OfflineEngine rig whose render calls pull samples,
 * and renders once after a load before calling play. QSignalSpy objects are attached just before
 * the call under test, so they count only what that call emits.
 */
#include "EngineTestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>

namespace ostinel {
namespace {

using namespace ostinel::testing;

TEST(AudioEngineUnload, LeavesNoFileNoStemsNoLoopAndSilence) {
    QTemporaryDir dir;
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    auto loud = [](auto, auto) { return 0.5f; };
    // 96000 frames of stereo at 48 kHz is two seconds at a constant 0.5, so the loop from 0.5 s to
    // 1.5 s lies inside the song.
    engine.loadFile(writeWav(dir, "song.wav", makeAudio(96000, 2, 48000, loud)));
    engine.filePlayer().loadStems({{"drums", writeWav(dir, "drums.wav", makeAudio(96000, 2, 48000, loud))}});
    engine.setStemMixerChannels({StemMixerChannel{"drums", "drums", 1.0f, false, false}});
    engine.setLoopRegion(LoopRegion{0.5, 1.5});
    engine.setPlaybackSpeed(0.75);
    rig.render(1024);
    engine.play();
    rig.render(4096);
    ASSERT_TRUE(engine.isPlaying());
    // Read before the unload so that the check below can see the unload raise it.
    const std::uint64_t revision = engine.loadedTrackRevision();

    QSignalSpy playing(&engine, &AudioEngine::isPlayingChanged);
    QSignalSpy url(&engine, &AudioEngine::audioFileURLChanged);
    QSignalSpy duration(&engine, &AudioEngine::durationChanged);
    QSignalSpy loop(&engine, &AudioEngine::loopRegionChanged);
    QSignalSpy channels(&engine, &AudioEngine::stemMixerChannelsChanged);
    engine.unload();

    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(engine.audioFileURL());
    EXPECT_EQ(engine.duration(), 0.0);
    EXPECT_EQ(engine.currentPosition(), 0.0);
    EXPECT_FALSE(engine.loopRegion());
    EXPECT_TRUE(engine.stemMixerChannels().empty());
    EXPECT_TRUE(engine.filePlayer().stemPlaybacks.empty());
    EXPECT_FALSE(engine.filePlayer().isLoaded);
    EXPECT_FALSE(engine.filePlayer().audioBuffer);
    EXPECT_GT(engine.loadedTrackRevision(), revision);  // a running split sees another track
    EXPECT_EQ(engine.playbackSpeed(), 0.75);            // practice settings are not track state
    // At least once rather than exactly once, so a change that emits more than once still passes.
    for (const QSignalSpy* spy : {&playing, &url, &duration, &loop, &channels}) EXPECT_GE(spy->count(), 1);

    // Nothing is heard afterwards, and play finds nothing to play.
    const std::vector<float> after = rig.render(4096);
    // ASSERT stops at the first non-zero sample instead of reporting thousands of failures.
    for (float sample : after) ASSERT_EQ(sample, 0.0f);
    ::testing::internal::CaptureStdout();
    engine.togglePlayPause();
    // The warning is only visible on stdout, so stdout is captured around the toggle.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "⚠️ No audio file loaded\n");
    EXPECT_FALSE(engine.isPlaying());

    // Unloading twice is harmless, and a later load works as usual.
    engine.unload();
    engine.loadFile(writeWav(dir, "next.wav", makeAudio(48000, 2, 48000, loud)));
    // 48000 frames at 48 kHz gives 1.0 s.
    EXPECT_EQ(engine.duration(), 1.0);
    rig.render(1024);
    engine.play();
    const std::vector<float> heard = rig.render(8192);
    // Fewer zeros than samples means at least one sample of the new song was heard.
    EXPECT_NE(std::count(heard.begin(), heard.end(), 0.0f), static_cast<std::ptrdiff_t>(heard.size()));
}

// The song's audio leaves memory with the unload, also when it was playing or paused: the
// player keeps nothing of what it was given (the song played from a position is a slice of it).
TEST(AudioEngineUnload, HandsBackTheSongAtOnce) {
    for (const bool playing : {true, false}) {
        SCOPED_TRACE(playing ? "playing" : "paused");
        QTemporaryDir dir;
        OfflineEngine rig;
        AudioEngine& engine = *rig.engine;
        engine.loadFile(writeWav(dir, "song.wav", makeAudio(96000, 2, 48000, [](auto, auto) { return 0.5f; })));
        // A weak_ptr does not keep the buffer alive, so its expiry after the unload shows that the
        // engine holds no reference to the song.
        std::weak_ptr<const PcmBuffer> song = engine.filePlayer().audioBuffer;
        rig.render(1024);
        // Seeking to 0.25 s makes the player schedule from a position rather than from the start.
        engine.seek(0.25);
        engine.play();
        rig.render(4096);
        if (!playing) engine.pause();

        engine.unload();
        EXPECT_TRUE(song.expired());
    }
}

TEST(AudioEngineLoadDecoded, DecodedElsewhereLoadsLikeLoadFile) {
    QTemporaryDir dir;
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    auto loud = [](auto, std::int64_t channel) { return channel == 0 ? 0.5f : -0.25f; };
    engine.loadFile(writeWav(dir, "old.wav", makeAudio(96000, 2, 48000, loud)));
    engine.filePlayer().loadStems({{"drums", writeWav(dir, "drums.wav", makeAudio(96000, 2, 48000, loud))}});
    engine.setStemMixerChannels({StemMixerChannel{"drums", "drums", 1.0f, false, false}});
    rig.render(1024);
    engine.play();
    rig.render(2048);
    const std::uint64_t revision = engine.loadedTrackRevision();

    // The decoding runs on a worker, as the window does it.
    const std::filesystem::path next = writeWav(dir, "next.wav", makeAudio(72000, 2, 48000, loud));
    SharedPcmBuffer buffer;
    // The worker is joined before the buffer is read, so the main thread sees the finished buffer.
    std::thread worker([&] { buffer = FilePlayer::decodeFile(next); });
    worker.join();
    ASSERT_TRUE(buffer);

    // A missing buffer is refused before anything changes.
    EXPECT_THROW(engine.loadDecoded(next, nullptr), FilePlayerError);
    EXPECT_TRUE(engine.isPlaying());
    EXPECT_EQ(engine.loadedTrackRevision(), revision);

    QSignalSpy url(&engine, &AudioEngine::audioFileURLChanged);
    QSignalSpy duration(&engine, &AudioEngine::durationChanged);
    engine.loadDecoded(next, buffer);
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(engine.audioFileURL(), next);
    // 72000 frames at 48 kHz is 1.5 s.
    EXPECT_EQ(engine.duration(), 1.5);
    EXPECT_EQ(engine.currentPosition(), 0.0);
    // Exactly one step, so loadDecoded raises the revision once, as a single load.
    EXPECT_EQ(engine.loadedTrackRevision(), revision + 1);
    EXPECT_TRUE(engine.stemMixerChannels().empty());
    EXPECT_TRUE(engine.filePlayer().stemPlaybacks.empty());
    EXPECT_EQ(engine.filePlayer().audioBuffer, buffer);  // held, not copied
    EXPECT_TRUE(engine.engine().isRunning());
    EXPECT_EQ(url.count(), 1);
    EXPECT_EQ(duration.count(), 1);

    // It plays the decoded samples.
    rig.render(1024);
    engine.play();
    const std::vector<float> heard = rig.render(8192);
    EXPECT_NE(std::count(heard.begin(), heard.end(), 0.0f), static_cast<std::ptrdiff_t>(heard.size()));
}

}  // namespace
}  // namespace ostinel
