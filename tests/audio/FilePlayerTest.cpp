#include "EngineTestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

namespace ostinel {
namespace {

using namespace ostinel::testing;

class FilePlayerOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        path = writeWav(dir, "song.wav", makeAudio(96000, 2, 48000, [](std::int64_t f, std::int64_t c) {
                            return float(f % 1000) / 1000.0f + float(c);
                        }));
        rig.engine->loadFile(path);
        rig.render(1024);
    }
    FilePlayer& player() { return rig.engine->filePlayer(); }
    std::string scheduleCapturing(std::optional<LoopInfo> loop, double startTime) {
        ::testing::internal::CaptureStdout();
        const std::int64_t start = rig.engine->engine().outputNode()->lastRenderTime()->sampleTime + 1024;
        player().schedule(start, loop, 0, startTime, outputRate);
        return ::testing::internal::GetCapturedStdout();
    }

    QTemporaryDir dir;
    OfflineEngine rig;
    std::filesystem::path path;
};

TEST_F(FilePlayerOnDisk, LoopRegionsBecomeFrames) {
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
    for (const auto& c : cases) {
        const auto info = player().setLoopRegion(c.region, 7);
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(*info, c.expected) << c.name;
        EXPECT_EQ(player().currentLoopInfo, info) << c.name;
        EXPECT_EQ(player().loopRegion, c.region) << c.name;
    }
    EXPECT_FALSE(player().setLoopRegion(std::nullopt, 7));
    EXPECT_FALSE(player().currentLoopInfo);

    FilePlayer empty;
    EXPECT_FALSE(empty.setLoopRegion(LoopRegion{0.5, 1.5}, 0));
}

TEST_F(FilePlayerOnDisk, LoopBuffersAreBuiltOncePerRegionAndPadding) {
    const auto loop = player().setLoopRegion(LoopRegion{0.5, 1.5}, 0);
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
    EXPECT_EQ(scheduleCapturing(padded, 0.5),
              "🆕 FilePlayer created new loop buffer (Frames: 48000 + 4800)\n"
              "🔁 FilePlayer scheduled loop (full)\n"
              "📅 FilePlayer scheduled (PreRoll: 0)\n");
    EXPECT_EQ(player().cachedLoopBuffer->frameLength(), 52800u);
    // The loop buffer holds the loop's frames, then silence.
    EXPECT_EQ(player().cachedLoopBuffer->channelData(1)[0], player().audioBuffer->channelData(1)[24000]);
    EXPECT_EQ(player().cachedLoopBuffer->channelData(0)[48000], 0.0f);

    // An empty loop schedules nothing.
    const auto empty = player().setLoopRegion(LoopRegion{2.5, 3.0}, 4800);
    EXPECT_EQ(scheduleCapturing(empty, 2.5), "📅 FilePlayer scheduled (PreRoll: 0)\n");

    // A new load drops the cache even for the same bounds.
    ::testing::internal::CaptureStdout();
    rig.engine->loadFile(path);
    const std::string loadLines = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(loadLines.find("📁 FilePlayer loaded: 96000 frames @ 48000.0Hz\n"), std::string::npos) << loadLines;
    EXPECT_NE(loadLines.find("🔌 Reconnected with format: 2 ch, 48000 Hz, Float32, deinterleaved\n"), std::string::npos)
        << loadLines;
    EXPECT_NE(loadLines.find("🎵 Engine restarted after graph change\n"), std::string::npos) << loadLines;
    rig.render(1024);
    EXPECT_EQ(scheduleCapturing(player().setLoopRegion(LoopRegion{0.5, 1.5}, 4800), 0.5),
              "🆕 FilePlayer created new loop buffer (Frames: 48000 + 4800)\n"
              "🔁 FilePlayer scheduled loop (full)\n"
              "📅 FilePlayer scheduled (PreRoll: 0)\n");
}

TEST_F(FilePlayerOnDisk, StemsReplaceTheMainPlayer) {
    std::vector<StemSeparatedFile> stems;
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
    EXPECT_EQ(loop->startFrame, 11025);
    EXPECT_EQ(scheduleCapturing(loop, 0.25), "📅 FilePlayer scheduled (PreRoll: 0)\n");
    for (const auto& stem : player().stemPlaybacks) {
        ASSERT_TRUE(stem->cachedLoopBuffer);
        EXPECT_EQ(stem->cachedLoopBuffer->frameLength(), 11025u);
    }
    player().play();
    EXPECT_FALSE(player().playerNode->isPlaying());
    for (const auto& node : player().stemPlayerNodes()) EXPECT_TRUE(node->isPlaying());

    // A song load returns to the main player.
    rig.engine->loadFile(path);
    EXPECT_TRUE(player().stemPlaybacks.empty());
    EXPECT_EQ(player().sampleRate(), 48000.0);
}

}  // namespace
}  // namespace ostinel
