/*
 * Tests how FilePlayer turns loop regions given in seconds into frame ranges and caches loop
 * buffers per region and padding. They also check that scheduling from a position or a loop shares
 * the song's samples, that stems replace the main player, and that stems decoded on a worker can
 * be staged and attached later. The FilePlayerOnDisk fixture writes a two-second stereo 48 kHz
 * ramp, loads it into an OfflineEngine and renders once. scheduleCapturing schedules 1024 frames
 * past the last rendered sample time and returns what schedule printed, so the tests compare the
 * player's log lines. The staging tests run two rigs side by side and compare their output sample
 * for sample.
 */
#include "EngineTestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace ostinel {
namespace {

using namespace ostinel::testing;

class FilePlayerOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // Each sample is its frame modulo 1000 divided by 1000, plus the channel index. For
        // example, frame 24000 is 0.0 on channel 0 and 1.0 on channel 1, so a copy from the wrong
        // frame or channel shows.
        path = writeWav(dir, "song.wav", makeAudio(96000, 2, 48000, [](std::int64_t f, std::int64_t c) {
                            return float(f % 1000) / 1000.0f + float(c);
                        }));
        rig.engine->loadFile(path);
        rig.render(1024);
    }
    FilePlayer& player() { return rig.engine->filePlayer(); }
    std::string scheduleCapturing(std::optional<LoopInfo> loop, double startTime) {
        ::testing::internal::CaptureStdout();
        // The start lies 1024 frames past the render time, so it is later than anything already
        // rendered.
        const std::int64_t start = rig.engine->engine().outputNode()->lastRenderTime()->sampleTime + 1024;
        player().schedule(start, loop, 0, startTime, outputRate);
        return ::testing::internal::GetCapturedStdout();
    }

    QTemporaryDir dir;
    OfflineEngine rig;
    std::filesystem::path path;
};

TEST_F(FilePlayerOnDisk, LoopRegionsBecomeFrames) {
    // Expected values follow from 48 kHz. For 0.5 s to 1.5 s the start is 24000 and the length
    // 48000 frames. For 1.5 s to 3.0 s the end is clipped to the song's 2.0 s, giving 72000 and
    // 24000. A start of 2.5 s gives frame 120000 with zero frames. A start of -1.0 s clamps to 0,
    // and 0.25 s gives 12000 frames. The padding of 7 is passed through unchanged.
    const struct {
        const char* name;
        LoopRegion region;
        LoopInfo expected;
    } cases[] = {
        {"inside the file", {0.5, 1.5}, {24000, 48000, 0.5, 1.5, 7}},
        {"past the end is cut at the end", {1.5, 3.0}, {72000, 24000, 1.5, 2.0, 7}},
        {"starting after the end is empty", {2.5, 3.0}, {120000, 0, 2.5, 2.0, 7}},
        {"before zero starts at zero", {-1.0, 0.25}, {0, 12000, 0.0, 0.25, 7}},
    };
    // Each case replaces the one before. The player stores the returned info together with the
    // region as requested, not as clipped.
    for (const auto& c : cases) {
        const auto info = player().setLoopRegion(c.region, 7);
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(*info, c.expected) << c.name;
        EXPECT_EQ(player().currentLoopInfo, info) << c.name;
        EXPECT_EQ(player().loopRegion, c.region) << c.name;
    }
    // A null region clears the current loop info and returns nothing.
    EXPECT_FALSE(player().setLoopRegion(std::nullopt, 7));
    EXPECT_FALSE(player().currentLoopInfo);

    // A player with nothing loaded returns no loop info even for a region inside two seconds.
    FilePlayer empty;
    EXPECT_FALSE(empty.setLoopRegion(LoopRegion{0.5, 1.5}, 0));
}

TEST_F(FilePlayerOnDisk, LoopBuffersAreBuiltOncePerRegionAndPadding) {
    const auto loop = player().setLoopRegion(LoopRegion{0.5, 1.5}, 0);
    // The first schedule builds the buffer: 48000 loop frames plus 0 padding.
    EXPECT_EQ(scheduleCapturing(loop, 0.5),
              "🆕 FilePlayer created new loop buffer (Frames: 48000 + 0)\n"
              "🔁 FilePlayer scheduled loop (full)\n"
              "📅 FilePlayer scheduled (PreRoll: 0)\n");
    // Again: the cached buffer; 5 ms in is still the full loop.
    EXPECT_EQ(scheduleCapturing(loop, 0.505),
              "🔁 FilePlayer scheduled loop (full)\n"
              "📅 FilePlayer scheduled (PreRoll: 0)\n");
    // Half a second in: the rest of the pass, then whole passes.
    EXPECT_EQ(scheduleCapturing(loop, 1.0),
              "🔁 FilePlayer scheduled remainder + loop\n"
              "📅 FilePlayer scheduled (PreRoll: 0)\n");
    // Other padding: a new buffer.
    const auto padded = player().setLoopRegion(LoopRegion{0.5, 1.5}, 4800);
    // The padding is part of the cache key, so the same bounds with 4800 padding build a new
    // buffer of 48000 + 4800 = 52800 frames.
    EXPECT_EQ(scheduleCapturing(padded, 0.5),
              "🆕 FilePlayer created new loop buffer (Frames: 48000 + 4800)\n"
              "🔁 FilePlayer scheduled loop (full)\n"
              "📅 FilePlayer scheduled (PreRoll: 0)\n");
    EXPECT_EQ(player().cachedLoopBuffer->frameLength(), 52800u);
    // The loop buffer holds the loop's frames, then silence.
    EXPECT_EQ(player().cachedLoopBuffer->channelData(1)[0], player().audioBuffer->channelData(1)[24000]);
    // Frame 48000 is the first frame of the padding, which is silent.
    EXPECT_EQ(player().cachedLoopBuffer->channelData(0)[48000], 0.0f);

    // An empty loop schedules nothing.
    const auto empty = player().setLoopRegion(LoopRegion{2.5, 3.0}, 4800);
    // A loop of zero frames prints neither a loop-buffer line nor a loop-scheduled line.
    EXPECT_EQ(scheduleCapturing(empty, 2.5), "📅 FilePlayer scheduled (PreRoll: 0)\n");

    // A new load drops the cache even for the same bounds.
    ::testing::internal::CaptureStdout();
    rig.engine->loadFile(path);
    const std::string loadLines = ::testing::internal::GetCapturedStdout();
    // find is used because a load prints other lines around these.
    EXPECT_NE(loadLines.find("📁 FilePlayer loaded: 96000 frames @ 48000.0Hz\n"), std::string::npos) << loadLines;
    EXPECT_NE(loadLines.find("🔌 Reconnected with format: 2 ch, 48000 Hz, Float32, deinterleaved\n"), std::string::npos)
        << loadLines;
    EXPECT_NE(loadLines.find("🎵 Engine restarted after graph change\n"), std::string::npos) << loadLines;
    rig.render(1024);
    // After the reload the same bounds and padding build the buffer again, so the load dropped the
    // cache.
    EXPECT_EQ(scheduleCapturing(player().setLoopRegion(LoopRegion{0.5, 1.5}, 4800), 0.5),
              "🆕 FilePlayer created new loop buffer (Frames: 48000 + 4800)\n"
              "🔁 FilePlayer scheduled loop (full)\n"
              "📅 FilePlayer scheduled (PreRoll: 0)\n");
}

TEST_F(FilePlayerOnDisk, PlayingFromAPositionOrALoopHoldsTheSongOnce) {
    // From a position, the rest of the song is scheduled as the song's own samples: only the
    // player's own reference and the scheduled rest's hold them, no second copy.
    const long holders = player().audioBuffer.use_count();
    scheduleCapturing(std::nullopt, 1.0);
    EXPECT_EQ(player().audioBuffer.use_count(), holders + 1);

    // A loop without count-in is the song's own frames.
    const auto loop = player().setLoopRegion(LoopRegion{0.5, 1.5}, 0);
    scheduleCapturing(loop, 0.5);
    ASSERT_TRUE(player().cachedLoopBuffer);
    EXPECT_EQ(player().cachedLoopBuffer->frameLength(), 48000u);
    // Pointer equality shows the loop's channel 1 starts 24000 floats into the song's own channel
    // data, so the loop is a view into it.
    EXPECT_EQ(player().cachedLoopBuffer->channelData(1), player().audioBuffer->channelData(1) + 24000);
}

TEST_F(FilePlayerOnDisk, StemsReplaceTheMainPlayer) {
    std::vector<StemSeparatedFile> stems;
    // Each stem is 44100 frames at 44100 Hz, which is why the duration below is 1.0 s.
    for (const char* name : {"bass", "drums"}) {
        stems.push_back({name, writeWav(dir, (std::string(name) + ".wav").c_str(),
                                        makeAudio(44100, 2, 44100, [](auto, auto) { return 0.1f; }))});
    }
    ::testing::internal::CaptureStdout();
    player().loadStems(stems);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "🎚️ FilePlayer loaded 2 stem tracks\n");
    EXPECT_EQ(player().stemPlayerNodes().size(), 2u);
    EXPECT_EQ(player().duration, 1.0);
    EXPECT_FALSE(player().currentLoopInfo);

    // Scheduling and playing act on the stems only; each stem builds its own loop buffer.
    const auto loop = player().setLoopRegion(LoopRegion{0.25, 0.5}, 0);
    // 0.25 s at the stems' 44100 Hz is frame 11025, and the 0.25 s loop is 11025 frames long.
    EXPECT_EQ(loop->startFrame, 11025);
    // Only the scheduled line is printed, yet each stem has its own loop buffer afterwards.
    EXPECT_EQ(scheduleCapturing(loop, 0.25), "📅 FilePlayer scheduled (PreRoll: 0)\n");
    for (const auto& stem : player().stemPlaybacks) {
        ASSERT_TRUE(stem->cachedLoopBuffer);
        EXPECT_EQ(stem->cachedLoopBuffer->frameLength(), 11025u);
    }
    player().play();
    // Once stems are loaded, play starts the stem nodes and leaves the main node stopped.
    EXPECT_FALSE(player().playerNode->isPlaying());
    for (const auto& node : player().stemPlayerNodes()) EXPECT_TRUE(node->isPlaying());

    // A song load returns to the main player.
    rig.engine->loadFile(path);
    EXPECT_TRUE(player().stemPlaybacks.empty());
    // The sample rate returns from the stems' 44100 Hz to the song's 48000 Hz.
    EXPECT_EQ(player().sampleRate(), 48000.0);
}

// Stems brought in step by step (decoded on a worker, staged, then switched to) play exactly
// as stems loaded in one go, and the song plays on untouched while they are staged.
TEST(FilePlayerStaging, StagedStemsPlayAsLoadedOnesAndLeaveTheSongAloneMeanwhile) {
    QTemporaryDir dir;
    const auto song = writeWav(dir, "song.wav", makeAudio(96000, 2, 48000, noiseWhere([](auto) { return true; }, 0.3f, {})));
    std::vector<StemSeparatedFile> stems;
    float level = 0.05f;
    // level grows before each use, giving the three stems 0.15, 0.25 and 0.35.
    for (const char* name : {"bass", "drums", "vocals"}) {
        stems.push_back({name, writeWav(dir, (std::string(name) + ".wav").c_str(),
                                        makeAudio(72000, 2, 48000, noiseWhere([](auto) { return true; }, level += 0.1f, {})))});
    }

    OfflineEngine loaded;
    OfflineEngine staged;
    // Both rigs load, render and play in the same order, so their output can be compared sample
    // for sample.
    for (OfflineEngine* rig : {&loaded, &staged}) {
        rig->engine->loadFile(song);
        rig->render(1024);
        rig->engine->play();
    }
    std::vector<FilePlayer::DecodedStem> decoded;
    // Decoding runs on a worker that is joined before the decoded stems are used.
    std::thread worker([&] {
        for (const auto& stem : stems) decoded.push_back(FilePlayer::decodeStem(stem));
    });
    worker.join();
    for (auto& stem : decoded) {
        staged.engine->filePlayer().stageStem(std::move(stem));
        // One render of 2048 frames on each rig after every stage, so any change from staging a
        // stem would show at once.
        EXPECT_EQ(staged.render(2048), loaded.render(2048)) << "the song plays on while stems are staged";
    }
    EXPECT_EQ(staged.engine->filePlayer().stagedStemCount(), 3u);
    EXPECT_TRUE(staged.engine->filePlayer().stemPlaybacks.empty());

    for (OfflineEngine* rig : {&loaded, &staged}) {
        rig->engine->pause();
        rig->engine->engine().stop();
    }
    // One rig loads the stems from their files; the other attaches the staged ones. Both must then
    // give the same players.
    loaded.engine->filePlayer().loadStems(stems);
    staged.engine->filePlayer().attachStagedStems();
    EXPECT_EQ(staged.engine->filePlayer().stagedStemCount(), 0u);
    for (OfflineEngine* rig : {&loaded, &staged}) {
        FilePlayer& player = rig->engine->filePlayer();
        ASSERT_EQ(player.stemPlaybacks.size(), 3u);
        EXPECT_EQ(player.stemPlaybacks[1]->name, "drums");
        // 72000 frames at 48 kHz is 1.5 s.
        EXPECT_EQ(player.duration, 1.5);
        rig->engine->restartEngine();
        rig->render(1024);
        rig->engine->setCurrentPosition(0.25);
        rig->engine->play();
    }
    const auto expected = loaded.render(24000);
    // A level above 0.1 in this window makes sure the equality below compares sound and not
    // silence.
    EXPECT_GT(rms(expected, 12000, 4800), 0.1);
    EXPECT_EQ(staged.render(24000), expected);
}

TEST(FilePlayerStaging, StagedStemsGoWithALoadOrADiscardAndTakeTheCurrentSpeed) {
    QTemporaryDir dir;
    const auto song = writeWav(dir, "song.wav", makeAudio(48000, 2, 48000, [](auto, auto) { return 0.2f; }));
    const StemSeparatedFile stem{"bass", writeWav(dir, "bass.wav", makeAudio(24000, 2, 44100, [](auto, auto) { return 0.1f; }))};
    OfflineEngine rig;
    FilePlayer& player = rig.engine->filePlayer();
    rig.engine->loadFile(song);

    // Returns the kind of the FilePlayerError thrown, or nullopt when the action does not throw.
    const auto refusal = [](const std::function<void()>& action) -> std::optional<FilePlayerError::Kind> {
        try {
            action();
        } catch (const FilePlayerError& error) {
            return error.kind();
        }
        return std::nullopt;
    };
    // Attaching with nothing staged is refused as fileLoadFailed.
    EXPECT_EQ(refusal([&] { player.attachStagedStems(); }), FilePlayerError::Kind::fileLoadFailed);
    // A decoded stem with a null buffer is refused as bufferCreationFailed.
    EXPECT_EQ(refusal([&] { player.stageStem({"bass", stem.fileURL, nullptr}); }),
              FilePlayerError::Kind::bufferCreationFailed);
    // A FilePlayer that belongs to no engine refuses to stage, as engineNotAttached.
    FilePlayer detached;
    EXPECT_EQ(refusal([&] { detached.stageStem(FilePlayer::decodeStem(stem)); }),
              FilePlayerError::Kind::engineNotAttached);
    // None of the refused calls left a stem staged.
    EXPECT_EQ(player.stagedStemCount(), 0u);

    player.stageStem(FilePlayer::decodeStem(stem));
    player.discardStagedStems();
    EXPECT_EQ(player.stagedStemCount(), 0u);
    player.stageStem(FilePlayer::decodeStem(stem));
    rig.engine->loadFile(song);
    EXPECT_EQ(player.stagedStemCount(), 0u) << "a new song drops what was staged for the old one";

    player.stageStem(FilePlayer::decodeStem(stem));
    // The speed is set after staging but before attaching, and the attached stem still plays at
    // 1.5.
    rig.engine->setPlaybackSpeed(1.5);
    player.attachStagedStems();
    ASSERT_EQ(player.stemPlaybacks.size(), 1u);
    EXPECT_EQ(player.stemPlaybacks[0]->speedControl->rate(), 1.5f);
    // After attaching, the player's sample rate is the stem's 44100 Hz rather than the song's
    // 48000 Hz.
    EXPECT_EQ(player.sampleRate(), 44100.0);
}

}  // namespace
}  // namespace ostinel
