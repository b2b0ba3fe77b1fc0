/*
 * Tests the audio graph end to end by driving an offline output device by hand, so each test is
 * the render thread. A test builds a graph, attaches player, time-pitch or source nodes, connects
 * them toward the main mixer, starts the graph and calls render to pull blocks, then checks the
 * returned samples against exact frames, levels, frequencies or buffer lifetimes. OfflineGraph
 * keeps a raw pointer to the device the graph owns; its leadTime and leadSample turn a frame
 * offset past the last rendered block into the host time and sample time that scheduling takes, so
 * they need at least one render first. Other tests use the null device with its own thread, a
 * device whose start throws, and the environment-selected default.
 */
#include "platform/audio/AudioGraph.h"
#include "platform/audio/NullOutputDevice.h"
#include "platform/audio/OfflineOutputDevice.h"

#include "AudioTestSignals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace ostinel {
namespace {

using testing::firstAbove;
using testing::lastAbove;
using testing::measureFrequency;
using testing::sineBuffer;

// Output rate for most graphs and the rate used to turn frame counts into host ticks.
constexpr double kRate = 48000.0;

// A graph on the offline device; the test is its render thread.
struct OfflineGraph {
    // Non-owning: the device is owned by the graph once constructed, so this pointer is valid only
    // while `graph` lives.
    OfflineOutputDevice* device = nullptr;
    std::unique_ptr<AudioGraph> graph;

    // The device is made first so its raw pointer can be kept before ownership moves into the
    // graph.
    explicit OfflineGraph(double rate = kRate, std::uint32_t block = 256, std::uint32_t channels = 2) {
        auto d = std::make_unique<OfflineOutputDevice>(AudioFormat(rate, channels), block);
        device = d.get();
        graph = std::make_unique<AudioGraph>(std::move(d));
    }
    // Pulls `frames` frames through the graph on this thread; the result holds each channel's
    // frames in turn, so with 2 channels and 20000 frames the right channel starts at index 20000.
    std::vector<float> render(std::uint64_t frames) { return device->render(frames); }
    // Host time `frames` output frames after the last rendered block's first frame.
    std::uint64_t leadTime(std::int64_t frames) const {
        // lastRenderTime is empty until a block has been rendered, so this dereference needs a
        // prior render.
        const auto t = graph->outputNode()->lastRenderTime();
        // Host ticks are nanoseconds (48000 frames at 48 kHz give 1e9), so a lead of 1024 frames
        // adds about 21,333,333 ticks.
        return t->hostTime + std::uint64_t(HostClock::ticksForFrames(frames, device->format().sampleRate));
    }
    // Sample-time twin of leadTime; subtracting the device's sampleTime before a render turns it
    // into an index into that render's output.
    std::int64_t leadSample(std::int64_t frames) const { return graph->outputNode()->lastRenderTime()->sampleTime + frames; }
};

// The connection format may differ from the output's rate or channel count; the mixer then
// converts, as the rate and channel-mapping tests check.
std::shared_ptr<AudioPlayerNode> connectPlayer(AudioGraph& graph, const AudioFormat& format) {
    auto player = std::make_shared<AudioPlayerNode>();
    graph.attach(player);
    graph.connect(*player, *graph.mainMixerNode(), format);
    return player;
}

// A player feeding a time-pitch node, kept together so a test can schedule on one and set the rate
// on the other.
struct Chain {
    std::shared_ptr<AudioPlayerNode> player;
    std::shared_ptr<AudioTimePitchNode> speed;
};

// Both nodes are attached before either connect, since connecting an unattached node throws.
Chain connectChain(AudioGraph& graph, const AudioFormat& format, TimePitchEngine engine) {
    Chain chain{std::make_shared<AudioPlayerNode>(), std::make_shared<AudioTimePitchNode>(engine)};
    graph.attach(chain.player);
    graph.attach(chain.speed);
    graph.connect(*chain.player, *chain.speed, format);
    graph.connect(*chain.speed, *graph.mainMixerNode(), format);
    return chain;
}

// Conversions are exact in nanoseconds, and negative or NaN seconds map to host time 0.
TEST(HostClockTest, ConversionsAreExactAndMonotonic) {
    EXPECT_EQ(HostClock::hostTimeForSeconds(1.5), 1'500'000'000u);
    EXPECT_EQ(HostClock::secondsForHostTime(2'000'000'001), 2.000000001);
    EXPECT_EQ(HostClock::hostTimeForSeconds(-1.0), 0u);
    EXPECT_EQ(HostClock::hostTimeForSeconds(std::nan("")), 0u);
    // Whole-rate frame conversion is integer arithmetic from a fixed base: no drift after hours.
    EXPECT_EQ(HostClock::ticksForFrames(48000, 48000.0), 1'000'000'000);
    // Ten whole hours give exactly 36e12 ticks; the extra frame adds 20833, while minus one frame
    // gives -20834, so fractions round down rather than toward zero.
    EXPECT_EQ(HostClock::ticksForFrames(48000LL * 3600 * 10 + 1, 48000.0), 36'000'000'000'000LL + 20833);
    EXPECT_EQ(HostClock::ticksForFrames(-1, 48000.0), -20834);
    EXPECT_EQ(HostClock::framesForTicks(1'000'000'000, 44100.0), 44100);
    // Two successive reads must never go backward.
    const auto a = HostClock::now();
    const auto b = HostClock::now();
    EXPECT_LE(a, b);
}

TEST(AudioGraphTest, ScheduledBufferStartsExactlyAtItsHostTime) {
    // Several leads and block sizes: the first frame must land on the frame of the start time.
    struct Case {
        std::uint32_t block;
        std::int64_t lead;
    };
    // Leads of 1031 and 700 are not multiples of their block size, so the start falls inside a
    // block rather than on its edge.
    for (const Case c : {Case{256, 1024}, Case{256, 1031}, Case{128, 700}, Case{512, 1500}}) {
        OfflineGraph g(kRate, c.block);
        const AudioFormat format(kRate, 2);
        auto player = connectPlayer(*g.graph, format);
        g.graph->start();
        // Three blocks first so lastRenderTime exists and the lead is measured from a running
        // clock.
        g.render(c.block * 3);
        // Taken before scheduling, while lastRenderTime still names the block the lead is counted
        // from.
        const std::int64_t startSample = g.leadSample(c.lead);
        auto buffer = PcmBuffer::make(format, 100);
        // A constant 1.0 makes the 0.5 threshold find the exact first and last frame of the
        // buffer.
        for (std::uint32_t i = 0; i < 100; ++i) buffer->channelData(0)[i] = buffer->channelData(1)[i] = 1.0f;
        buffer->setFrameLength(100);
        player->scheduleBuffer(buffer, AudioTime::withHostTime(g.leadTime(c.lead)));
        player->play();
        // The device's sample time here is taken as the absolute sample of out[0], so
        // firstRendered plus an index gives an absolute sample.
        const std::int64_t firstRendered = g.device->sampleTime();
        const auto out = g.render(4096);
        const auto first = firstAbove(out.data(), 4096, 0.5f);
        ASSERT_TRUE(first) << "block " << c.block;
        EXPECT_EQ(firstRendered + std::int64_t(*first), startSample) << "block " << c.block << " lead " << c.lead;
        // 100 frames span index first to first + 99: none dropped or repeated.
        EXPECT_EQ(*lastAbove(out.data(), 4096, 0.5f) - *first, 99u);
    }
}

TEST(AudioGraphTest, LoopingBufferRepeatsSampleExactly) {
    OfflineGraph g;
    const AudioFormat format(kRate, 1);
    auto player = connectPlayer(*g.graph, format);
    g.graph->start();
    g.render(512);
    // The loop's wrap then falls inside a block: with 256-frame blocks, frame 1000 is 232 frames
    // into the fourth block.
    const std::uint32_t length = 1000;  // not a multiple of the block
    auto buffer = PcmBuffer::make(format, length);
    for (std::uint32_t i = 0; i < length; ++i) buffer->channelData(0)[i] = float(i + 1) / float(length);
    buffer->setFrameLength(length);
    player->scheduleBuffer(buffer, AudioTime::withHostTime(g.leadTime(1024)), true);
    player->play();
    // Index in the coming output of the loop's first frame.
    const std::int64_t startSample = g.leadSample(1024) - g.device->sampleTime();
    const auto out = g.render(20000);
    for (std::int64_t i = startSample; i < 20000; ++i) {
        // Worked value: at i = startSample + 1000 this gives (0 + 1) / 1000 = 0.001, the buffer's
        // first sample again.
        const float expected = float((i - startSample) % length + 1) / float(length);
        ASSERT_EQ(out[std::size_t(i)], expected) << "frame " << i;  // left channel
        // Mono input is copied to both sides: the right channel sits 20000 entries after the left.
        ASSERT_EQ(out[20000 + std::size_t(i)], expected) << "frame " << i;  // mono to both sides
    }
}

TEST(AudioGraphTest, PlayerFollowsPreviousBufferAndStopDropsTheQueue) {
    OfflineGraph g;
    const AudioFormat format(kRate, 1);
    auto player = connectPlayer(*g.graph, format);
    g.graph->start();
    g.render(256);
    auto a = PcmBuffer::make(format, 300);
    auto b = PcmBuffer::make(format, 300);
    for (std::uint32_t i = 0; i < 300; ++i) {
        a->channelData(0)[i] = 0.25f;
        b->channelData(0)[i] = 0.75f;
    }
    a->setFrameLength(300);
    b->setFrameLength(300);
    // An untimed buffer starts at out[0] of the next render after play.
    player->scheduleBuffer(a);  // no time: starts when played
    player->scheduleBuffer(b);  // follows without a gap
    player->play();
    auto out = g.render(1024);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[299], 0.25f);
    EXPECT_EQ(out[300], 0.75f);
    EXPECT_EQ(out[599], 0.75f);
    // After both 300-frame buffers the player outputs silence, not a repeat.
    EXPECT_EQ(out[600], 0.0f);

    // A looping buffer is queued and the player paused before any render, so the next block must
    // be silent.
    player->scheduleBuffer(a, std::nullopt, true);
    player->pause();
    out = g.render(512);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f) << "paused players are silent";
    // stop empties the queue, so play afterwards has nothing to render while isPlaying still
    // reports true.
    player->stop();
    player->play();
    out = g.render(512);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f) << "stop dropped the looping buffer";
    EXPECT_TRUE(player->isPlaying());
}

TEST(AudioGraphTest, ASlicePlaysItsSourcesFramesWithoutACopyAndKeepsItAlive) {
    OfflineGraph g(kRate, 256, 1);
    auto player = connectPlayer(*g.graph, AudioFormat(kRate, 1));
    g.graph->start();
    g.render(256);
    auto song = PcmBuffer::make(AudioFormat(kRate, 2), 1000);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        song->channelData(0)[i] = float(i) / 1000.0f;
        song->channelData(1)[i] = -float(i) / 1000.0f;
    }
    song->setFrameLength(1000);

    // A slice of 400 frames from frame 600 shares the source's channel memory, as the pointer
    // checks show, and keeps the source alive by itself.
    SharedPcmBuffer rest = PcmBuffer::slice(song, 600, 400);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->frameLength(), 400u);
    EXPECT_EQ(rest->format(), song->format());
    EXPECT_EQ(rest->channelData(0), song->channelData(0) + 600) << "the song's own samples";
    EXPECT_EQ(rest->channelData(1), song->channelData(1) + 600);
    // A zero-length slice at the very end is allowed; one frame past the end, a start past the end
    // or a null source gives an empty result.
    EXPECT_EQ(PcmBuffer::slice(song, 1000, 0)->frameLength(), 0u);
    EXPECT_FALSE(PcmBuffer::slice(song, 600, 401)) << "past the end";
    EXPECT_FALSE(PcmBuffer::slice(song, 1001, 0));
    EXPECT_FALSE(PcmBuffer::slice(nullptr, 0, 0));

    song.reset();  // the slice alone keeps the samples
    player->scheduleBuffer(rest);
    player->play();
    const auto out = g.render(512);
    // The mono output carries the song's left samples at frames 600 and 999 (600 / 1000 and 999 /
    // 1000), then silence after 400 frames.
    EXPECT_EQ(out[0], 0.6f);
    EXPECT_EQ(out[399], 0.999f);
    EXPECT_EQ(out[400], 0.0f);
}

TEST(AudioGraphTest, PlayerVolumeScalesItsOutput) {
    OfflineGraph g;
    const AudioFormat format(kRate, 1);
    auto player = connectPlayer(*g.graph, format);
    g.graph->start();
    auto a = PcmBuffer::make(format, 100);
    std::fill_n(a->channelData(0), 100, 0.8f);
    a->setFrameLength(100);
    // Volume is applied to the buffer's samples: 0.8 at volume 0.5 gives 0.4.
    player->setVolume(0.5f);
    player->scheduleBuffer(a);
    player->play();
    auto out = g.render(256);
    EXPECT_FLOAT_EQ(out[10], 0.4f);
    // NaN reads back as 0 and 3 as 1.
    player->setVolume(std::nanf(""));
    EXPECT_EQ(player->volume(), 0.0f);
    player->setVolume(3.0f);
    EXPECT_EQ(player->volume(), 1.0f);
}

// A stem muted, soloed away or turned down while it plays glides to its new level over the fade
// length instead of stepping at a block boundary (a step mid-wave is heard as a click), and then
// holds that level exactly.
TEST(AudioGraphTest, PlayerVolumeChangeWhilePlayingGlidesWithoutAStep) {
    // Volume before and after the change; the three cases cover fading out, fading in and a
    // partial drop.
    struct Case {
        float from, to;
    };
    for (const Case c : {Case{1.0f, 0.0f}, Case{0.0f, 1.0f}, Case{1.0f, 0.4f}}) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
        OfflineGraph g(kRate, 256, 1);
        const AudioFormat format(kRate, 1);
        auto player = connectPlayer(*g.graph, format);
        g.graph->start();
        // A 110 Hz sine at 0.8 amplitude, long enough to cover both renders.
        const auto sine = sineBuffer(110.0, 1.0, kRate, 1, 0.8f);
        player->setVolume(c.from);
        player->scheduleBuffer(sine);
        player->play();
        std::vector<float> out = g.render(1024);
        // Index of the first frame rendered after the volume change.
        const std::size_t change = out.size();
        player->setVolume(c.to);
        const std::vector<float> after = g.render(2048);
        out.insert(out.end(), after.begin(), after.end());

        // The sine's own largest step is 2 pi 110 / 48000 x 0.8 = 0.0115.
        float largestStep = 0.0f;
        for (std::size_t i = 1; i < out.size(); ++i) largestStep = std::max(largestStep, std::fabs(out[i] - out[i - 1]));
        // 0.02 sits above the sine's own 0.0115 step but far below the jump an unfaded change of
        // up to 0.8 would make.
        EXPECT_LT(largestStep, 0.02f);
        // Past the glide the new level holds, sample for sample.
        const auto glide = std::size_t(std::lround(AudioPlayerNode::fadeSeconds * kRate));
        // The buffer was scheduled without a time, so output index i is sine frame i and the
        // product is exact.
        for (std::size_t i = change + glide; i < out.size(); ++i)
            ASSERT_EQ(out[i], c.to * sine->channelData(0)[i]) << "frame " << i;
    }
}

TEST(AudioGraphTest, SourceNodeTimeStampsAgreeWithTheOutputRenderTime) {
    OfflineGraph g(kRate, 256);
    std::vector<AudioTime> stamps;
    stamps.reserve(64);
    auto source = std::make_shared<AudioSourceNode>(
        [&](bool& silence, const AudioTime& t, std::uint32_t frames, std::span<float* const> channels) {
            stamps.push_back(t);
            for (float* ch : channels) std::fill_n(ch, frames, 0.125f);
            silence = false;
        });
    g.graph->attach(source);
    g.graph->connect(*source, *g.graph->mainMixerNode(), g.graph->mainMixerNode()->outputFormat());
    // No render time exists before the graph has started and rendered.
    EXPECT_FALSE(g.graph->outputNode()->lastRenderTime());
    g.graph->start();
    // Base is read after start but before any render; every stamp must be base plus the ticks for
    // its block's first frame, so the offline clock advances only as blocks are rendered.
    const std::uint64_t base = g.graph->currentHostTime();
    const auto out = g.render(256 * 10);
    EXPECT_EQ(out[5], 0.125f);
    ASSERT_EQ(stamps.size(), 10u);
    for (std::size_t k = 0; k < stamps.size(); ++k) {
        EXPECT_TRUE(stamps[k].isHostTimeValid && stamps[k].isSampleTimeValid);
        // Blocks are 256 frames, so stamp k is sample k x 256.
        EXPECT_EQ(stamps[k].sampleTime, std::int64_t(k * 256));
        EXPECT_EQ(stamps[k].hostTime, base + std::uint64_t(HostClock::ticksForFrames(std::int64_t(k * 256), kRate)));
    }
    const auto last = g.graph->outputNode()->lastRenderTime();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->hostTime, stamps.back().hostTime);
    EXPECT_EQ(last->sampleTime, stamps.back().sampleTime);
    // After 10 blocks the host clock stands 2560 frames on, about 53,333,333 ticks past base.
    EXPECT_EQ(g.graph->currentHostTime(), base + std::uint64_t(HostClock::ticksForFrames(2560, kRate)));
}

TEST(AudioGraphTest, FileAtAnotherRateKeepsItsPitchAndItsStartTime) {
    // A 44.1 kHz buffer on a 48 kHz output: converted, so the tone stays at 440 Hz, and the
    // start lands on the output frame of its host time.
    OfflineGraph g(kRate, 256);
    // The player is connected at the buffer's 44.1 kHz rate, so the graph converts to 48 kHz.
    const AudioFormat fileFormat(44100.0, 2);
    auto player = connectPlayer(*g.graph, fileFormat);
    g.graph->start();
    g.render(1024);
    auto tone = sineBuffer(440.0, 1.0, 44100.0, 2, 0.5f);
    // A clear onset: the sine starts at a positive peak region after a quarter period.
    const std::int64_t startSample = g.leadSample(1024);
    player->scheduleBuffer(tone, AudioTime::withHostTime(g.leadTime(1024)));
    player->play();
    // Absolute sample of out[0] for the render that follows.
    const std::int64_t rendered = g.device->sampleTime();
    const auto out = g.render(60000);
    // Measured in the steady middle, away from the onset and the end.
    const double f = measureFrequency(out.data(), 10000, 40000, kRate);
    EXPECT_NEAR(f, 440.0, 440.0 * 0.01);
    const auto onset = firstAbove(out.data(), 60000, 0.05f);
    ASSERT_TRUE(onset);
    // The first samples of a sine are small: 0.05 is reached within 2 output frames of the start.
    EXPECT_NEAR(double(rendered + std::int64_t(*onset)), double(startSample), 3.0);
    const auto end = lastAbove(out.data(), 60000, 0.05f);
    // One second of 44.1 kHz audio should span 48000 output frames, within 60.
    EXPECT_NEAR(double(*end - *onset), 48000.0, 60.0);
}

TEST(AudioGraphTest, MixerMapsChannels) {
    struct Case {
        std::uint32_t inChannels;
        std::vector<float> values;  // per input channel
        float left, right;
    };
    // Worked 5.1 case: left is L + (C + Ls) x 0.7071 = 0.1 + 0.8 x 0.7071, right is R + (C + Rs) x
    // 0.7071; for 7.1 both back and side surrounds join, giving 0.3 + 0.5 + 0.7 = 1.5 on the left.
    const Case cases[] = {
        {1, {0.5f}, 0.5f, 0.5f},                                   // mono to both sides
        {2, {0.25f, 0.75f}, 0.25f, 0.75f},                          // stereo as is
        // 5.1 (L R C LFE Ls Rs) folded as a standard downmix: centre and surrounds at -3 dB,
        // the LFE left out.
        {6, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 0.1f + 0.8f * float(M_SQRT1_2), 0.2f + 0.9f * float(M_SQRT1_2)},
        {3, {0.1f, 0.2f, 0.4f}, 0.1f, 0.2f},                        // 2.1: the LFE left out
        {8, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f},          // 7.1: L R C LFE Lb Rb Ls Rs
         0.1f + 1.5f * float(M_SQRT1_2), 0.2f + 1.7f * float(M_SQRT1_2)},
    };
    // Each case builds its own graph so no channel layout carries over.
    for (const auto& c : cases) {
        OfflineGraph g;
        const AudioFormat format(kRate, c.inChannels);
        auto player = connectPlayer(*g.graph, format);
        g.graph->start();
        auto b = PcmBuffer::make(format, 256);
        for (std::uint32_t ch = 0; ch < c.inChannels; ++ch) std::fill_n(b->channelData(ch), 256, c.values[ch]);
        b->setFrameLength(256);
        player->scheduleBuffer(b);
        player->play();
        const auto out = g.render(256);
        EXPECT_FLOAT_EQ(out[100], c.left) << c.inChannels << " channels";
        // The right channel follows the left's 256 frames in the output.
        EXPECT_FLOAT_EQ(out[256 + 100], c.right) << c.inChannels << " channels";
    }
}

// Parameter: the stretch engine and the playback speed.
class TimePitchTest : public ::testing::TestWithParam<std::tuple<TimePitchEngine, float>> {};

TEST_P(TimePitchTest, KeepsPitchLastsOneOverSpeedAndStartsOnTime) {
    const auto [engine, speed] = GetParam();
    OfflineGraph g(kRate, 256);
    const AudioFormat format(kRate, 2);
    auto chain = connectChain(*g.graph, format, engine);
    // Set before start, so the whole tone plays at this speed.
    chain.speed->setRate(speed);
    g.graph->start();
    g.render(1024);
    const double seconds = 1.0;
    auto tone = sineBuffer(440.0, seconds, kRate, 2, 0.5f);
    const std::int64_t startSample = g.leadSample(1024);
    chain.player->scheduleBuffer(tone, AudioTime::withHostTime(g.leadTime(1024)));
    chain.player->play();
    const std::int64_t rendered = g.device->sampleTime();
    // 1 / speed seconds plus half a second of margin: at speed 0.5 that is 2.5 x 48000 = 120000
    // frames.
    const std::size_t frames = std::size_t(kRate * (seconds / speed + 0.5));
    const auto out = g.render(frames);

    // The stretcher may fade a hard onset in over a few milliseconds: look for the first sound.
    const auto onset = firstAbove(out.data(), frames, 0.02f);
    const auto end = lastAbove(out.data(), frames, 0.02f);
    ASSERT_TRUE(onset && end);
    // Heard at its host time, within 1 ms.
    EXPECT_NEAR(double(rendered + std::int64_t(*onset)), double(startSample), kRate * 0.001);
    // Lasts 1 / speed as long (within 1 % and the smearing of the ending).
    EXPECT_NEAR(double(*end - *onset) / kRate, seconds / speed, 0.01 * seconds / speed + 0.03);
    // Pitch unchanged, measured away from the ends.
    const std::size_t length = *end - *onset;
    // Only the middle 60 % of the heard tone is measured.
    const double f = measureFrequency(out.data(), *onset + length / 5, *onset + 4 * length / 5, kRate);
    EXPECT_NEAR(f, 440.0, 4.4) << "speed " << speed;
}

// Eight cases: each engine at four speeds.
INSTANTIATE_TEST_SUITE_P(Rates, TimePitchTest,
                         ::testing::Combine(::testing::Values(TimePitchEngine::faster, TimePitchEngine::finer),
                                            ::testing::Values(0.5f, 1.0f, 1.5f, 2.0f)));

// Renders `stems` identical stems through time-pitch units, started together and re-rated
// together mid-way; returns the left channel.
std::vector<float> renderStems(int stems, TimePitchEngine engine) {
    OfflineGraph g(kRate, 256);
    // The stems are 44.1 kHz, so rate conversion is in the chain too.
    const AudioFormat format(44100.0, 2);
    std::vector<Chain> chains;
    for (int i = 0; i < stems; ++i) chains.push_back(connectChain(*g.graph, format, engine));
    g.graph->start();
    g.render(1024);
    auto tone = sineBuffer(330.0, 2.0, 44100.0, 2, 0.3f);
    {
        // Commands issued while the batch is in scope are grouped; the alignment test relies on
        // every stem starting on the same frame.
        AudioGraph::CommandBatch batch(*g.graph);
        const auto at = AudioTime::withHostTime(g.leadTime(1024));
        for (auto& c : chains) {
            c.player->scheduleBuffer(tone, at);
            c.player->play();
        }
    }
    // 30000 frames at rate 1, then every stem is re-rated in one batch.
    auto out = g.render(30000);
    {
        AudioGraph::CommandBatch batch(*g.graph);
        for (auto& c : chains) c.speed->setRate(1.37f);
    }
    auto more = g.render(30000);
    // Each render holds the left channel first, so keeping 30000 entries of each keeps only the
    // left.
    out.resize(30000);
    out.insert(out.end(), more.begin(), more.begin() + 30000);
    return out;
}

TEST(AudioGraphTest, StemAtAnotherRateThroughTimePitchStartsOnTime) {
    // The usual stem: 44.1 kHz through a time-pitch unit onto a 48 kHz output.
    for (const float speed : {0.75f, 1.25f}) {
        OfflineGraph g(kRate, 256);
        const AudioFormat format(44100.0, 2);
        auto chain = connectChain(*g.graph, format, TimePitchEngine::finer);
        chain.speed->setRate(speed);
        g.graph->start();
        g.render(2048);
        const std::int64_t startSample = g.leadSample(1024);
        // A half-second 44.1 kHz sine, scheduled 1024 output frames ahead.
        chain.player->scheduleBuffer(sineBuffer(440.0, 0.5, 44100.0), AudioTime::withHostTime(g.leadTime(1024)));
        chain.player->play();
        const std::int64_t rendered = g.device->sampleTime();
        const auto out = g.render(48000);
        // The onset is searched only in the first half, where the tone must begin.
        const auto onset = firstAbove(out.data(), out.size() / 2, 0.02f);
        ASSERT_TRUE(onset);
        EXPECT_NEAR(double(rendered + std::int64_t(*onset)), double(startSample), kRate * 0.001) << speed;
        // Measured 4000 to 16000 frames after the onset, clear of the start transient.
        const double f = measureFrequency(out.data(), *onset + 4000, *onset + 16000, kRate);
        EXPECT_NEAR(f, 440.0, 4.4) << speed;
    }
}

TEST(AudioGraphTest, StoppingClearsTheTimePitchUnitAndReleasesBuffers) {
    OfflineGraph g(kRate, 256);
    const AudioFormat format(kRate, 2);
    auto chain = connectChain(*g.graph, format, TimePitchEngine::finer);
    g.graph->start();
    g.render(1024);
    // Watches the buffer's lifetime without holding it.
    std::weak_ptr<const PcmBuffer> watch;
    {
        auto loud = sineBuffer(440.0, 0.5, kRate, 2, 0.8f);
        watch = loud;
        // Once this scope closes, only the graph holds the looping buffer.
        chain.player->scheduleBuffer(loud, std::nullopt, true);
    }
    chain.player->play();
    g.render(8192);
    chain.player->stop();
    g.render(256);  // the stop reaches the render thread at this block
    // Releases what the render thread let go; after the stop has been rendered the buffer must be
    // gone.
    g.graph->collectGarbage();
    EXPECT_TRUE(watch.expired()) << "the graph kept a stopped player's buffer";

    // Nothing of the old tone may leak into what plays next.
    chain.player->scheduleBuffer(sineBuffer(440.0, 0.2, kRate, 2, 0.0f), AudioTime::withHostTime(g.leadTime(1024)));
    chain.player->play();
    const auto out = g.render(8192);
    EXPECT_FALSE(firstAbove(out.data(), out.size(), 1e-4f)) << "stretcher tail survived the stop";
}

TEST(AudioGraphTest, StemsStartedAndReratedTogetherStaySampleAligned) {
    for (auto engine : {TimePitchEngine::faster, TimePitchEngine::finer}) {
        const auto one = renderStems(1, engine);
        const auto three = renderStems(3, engine);
        ASSERT_EQ(one.size(), three.size());
        double worst = 0.0;
        // Three identical stems must sum to exactly three times one, so any offset between stems
        // shows as a difference.
        for (std::size_t i = 0; i < one.size(); ++i) worst = std::max(worst, double(std::fabs(three[i] - 3.0f * one[i])));
        EXPECT_LT(worst, 1e-4) << "stems drifted apart";
        // Guards against a pass where both renders are silent.
        EXPECT_GT(*std::max_element(one.begin(), one.end()), 0.2f);
    }
}

TEST(AudioGraphTest, TwoGraphsRunIndependently) {
    OfflineGraph a, b;
    const AudioFormat format(kRate, 1);
    auto pa = connectPlayer(*a.graph, format);
    auto pb = connectPlayer(*b.graph, format);
    a.graph->start();
    b.graph->start();
    auto buffer = PcmBuffer::make(format, 10);
    std::fill_n(buffer->channelData(0), 10, 1.0f);
    buffer->setFrameLength(10);
    pa->scheduleBuffer(buffer);
    pa->play();
    // Graph b is rendered first and must stay silent although a's player is playing.
    const auto outB = b.render(256);
    const auto outA = a.render(256);
    EXPECT_EQ(outA[0], 1.0f);
    EXPECT_EQ(*std::max_element(outB.begin(), outB.end()), 0.0f);
    // A node attached to one graph cannot be connected in another.
    EXPECT_THROW(b.graph->connect(*pa, *b.graph->mainMixerNode(), format), AudioGraphError);
}

TEST(AudioGraphTest, BadRequestsAreRefusedWithAClearError) {
    OfflineGraph g;
    auto loose = std::make_shared<AudioPlayerNode>();
    auto speed = std::make_shared<AudioTimePitchNode>();
    // `loose` is not attached yet, so connect throws.
    EXPECT_THROW(g.graph->connect(*loose, *g.graph->mainMixerNode(), AudioFormat(kRate, 2)), AudioGraphError);
    g.graph->attach(loose);
    g.graph->attach(speed);
    // A zero sample rate or zero channels is refused.
    EXPECT_THROW(g.graph->connect(*loose, *g.graph->mainMixerNode(), AudioFormat(0.0, 2)), AudioGraphError);
    EXPECT_THROW(g.graph->connect(*loose, *g.graph->mainMixerNode(), AudioFormat(kRate, 0)), AudioGraphError);
    // A player has no input, so it cannot be a destination; later a node connected to itself is
    // also refused.
    EXPECT_THROW(g.graph->connect(*speed, *loose, AudioFormat(kRate, 2)), AudioGraphError);  // a player has no input
    g.graph->connect(*loose, *speed, AudioFormat(kRate, 2));
    g.graph->connect(*speed, *g.graph->mainMixerNode(), AudioFormat(kRate, 2));
    EXPECT_THROW(g.graph->connect(*speed, *speed, AudioFormat(kRate, 2)), AudioGraphError);
    EXPECT_THROW(g.graph->attach(nullptr), AudioGraphError);
    // A NaN rate reads back as 1, and a rate above the maximum as maximumRate.
    speed->setRate(std::nanf(""));
    EXPECT_EQ(speed->rate(), 1.0f);
    speed->setRate(100.0f);
    EXPECT_EQ(speed->rate(), AudioTimePitchNode::maximumRate);
    // Detaching while running and rendering on stays safe.
    g.graph->start();
    g.render(512);
    std::weak_ptr<AudioTimePitchNode> watch = speed;
    // Detached while running; the next render must still complete and graph() must read null.
    g.graph->detach(*speed);
    g.render(512);
    EXPECT_EQ(speed->graph(), nullptr);
    speed.reset();
    // With the test's reference dropped and garbage collected, the node must be freed.
    g.graph->collectGarbage();
    EXPECT_TRUE(watch.expired()) << "a detached node outlived the render thread's use of it";
}

// A device whose start always throws and which never reports running.
class FailingDevice : public AudioOutputDevice {
public:
    std::string name() const override { return "Failing"; }
    AudioFormat format() const override { return AudioFormat(kRate, 2); }
    std::uint32_t maximumBlockFrames() const override { return 256; }
    void start(AudioRenderer&) override { throw AudioGraphError("Device unplugged"); }
    void stop() noexcept override {}
    bool isRunning() const noexcept override { return false; }
};

TEST(AudioGraphTest, StartFailureCarriesTheDeviceMessage) {
    AudioGraph graph(std::make_unique<FailingDevice>());
    try {
        graph.start();
        FAIL() << "start should fail";
    } catch (const AudioGraphError& e) {
        // The device's own message comes through unchanged.
        EXPECT_STREQ(e.what(), "Device unplugged");
    }
    // A failed start leaves the graph not running.
    EXPECT_FALSE(graph.isRunning());
}

TEST(NullOutputDeviceTest, RenderTimeFollowsTheWallClock) {
    AudioGraph graph(std::make_unique<NullOutputDevice>(AudioFormat(kRate, 2), 256));
    graph.start();
    const auto startWall = HostClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t = graph.outputNode()->lastRenderTime();
    const auto nowWall = HostClock::now();
    graph.stop();
    ASSERT_TRUE(t);
    const double elapsed = HostClock::secondsForHostTime(nowWall - startWall);
    // The null device's thread renders at about real time: rendered samples over the rate match
    // wall time within 80 ms.
    EXPECT_NEAR(double(t->sampleTime) / kRate, elapsed, 0.08);
    // A block is rendered about one block before it is heard.
    EXPECT_NEAR(double(HostClock::difference(t->hostTime, nowWall)) / 1e9, 0.0, 0.08);
}

TEST(NullOutputDeviceTest, GraphChangesWhileTheRenderThreadRuns) {
    // Commands, graph changes and buffer hand-overs race the real render thread.
    AudioGraph graph(std::make_unique<NullOutputDevice>(AudioFormat(kRate, 2), 64));
    graph.start();
    auto tone = sineBuffer(440.0, 0.05, 44100.0);
    std::weak_ptr<const PcmBuffer> watch = tone;
    for (int round = 0; round < 30; ++round) {
        auto player = std::make_shared<AudioPlayerNode>();
        auto speed = std::make_shared<AudioTimePitchNode>(round % 2 ? TimePitchEngine::finer : TimePitchEngine::faster);
        graph.attach(player);
        graph.attach(speed);
        graph.connect(*player, *speed, tone->format());
        graph.connect(*speed, *graph.mainMixerNode(), tone->format());
        {
            AudioGraph::CommandBatch batch(graph);
            // Starts 5 ms (5,000,000 ticks) ahead; every third round loops.
            player->scheduleBuffer(tone, AudioTime::withHostTime(graph.currentHostTime() + 5'000'000), round % 3 == 0);
            player->play();
            // Rates run from 0.5 up to 1.95 over the 30 rounds.
            speed->setRate(0.5f + 0.05f * float(round));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        player->setVolume(0.5f);
        // Odd rounds are stopped before detaching, even rounds are detached while still playing.
        if (round % 2) player->stop();
        graph.detach(*speed);
        graph.detach(*player);
    }
    // With the last outside reference gone, the graph must not keep the tone after collection.
    tone.reset();
    graph.stop();
    graph.collectGarbage();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(graph.outputNode()->lastRenderTime());
}

TEST(NullOutputDeviceTest, IsTheDefaultWithoutASoundSystem) {
    // The environment variable selects the null output for the default-constructed graph; it is
    // removed right after so other tests are unaffected.
    setenv("OSTINEL_AUDIO_OUTPUT", "null", 1);
    AudioGraph graph;
    unsetenv("OSTINEL_AUDIO_OUTPUT");
    EXPECT_EQ(graph.device().name(), "Null output");
    // The default graph mixes at 48 kHz stereo.
    EXPECT_EQ(graph.mainMixerNode()->outputFormat(), AudioFormat(kRate, 2));
}


// Two stems stretched together, started in the middle of the song (as after a seek or a change
// while playing): one a 400 Hz tone that ends 0.1 s after the start, the other a 600 Hz tone
// muted. Started on the music before its start, the stretcher is heard at full level from its
// first 5 ms, without the muted stem, and the tone ends exactly when it does from a start
// primed on silence.
class TimePitchMidSongStart : public ::testing::TestWithParam<float> {};

TEST_P(TimePitchMidSongStart, IsAtFullLevelAtOnceAndOnTime) {
    const float speed = GetParam();
    const AudioFormat format(kRate, 2);
    // 48000 frames, one second into each buffer.
    const std::uint32_t from = std::uint32_t(kRate);  // the start: one second into the song
    // const_pointer_cast allows editing the shared buffer's samples.
    auto tone = std::const_pointer_cast<PcmBuffer>(sineBuffer(400.0, 3.0, kRate, 2, 0.3f));
    for (std::uint32_t c = 0; c < 2; ++c)
        std::fill(tone->channelData(c) + from + std::uint32_t(0.1 * kRate), tone->channelData(c) + tone->frameLength(), 0.0f);
    const SharedPcmBuffer other = sineBuffer(600.0, 3.0, kRate, 2, 0.3f);
    // The left channel from the start, scheduled 1024 frames ahead; `continues`: primed on what
    // lies before it.
    auto render = [&](bool continues) {
        OfflineGraph g(kRate, 256);
        auto player = std::make_shared<AudioPlayerNode>();
        auto muted = std::make_shared<AudioPlayerNode>();
        auto unit = std::make_shared<AudioTimePitchNode>();
        g.graph->attach(player);
        g.graph->attach(muted);
        g.graph->attach(unit);
        // The two players feed two inputs (0 and 1) of one time-pitch unit.
        g.graph->connect(*player, *unit, 0, format);
        g.graph->connect(*muted, *unit, 1, format);
        g.graph->connect(*unit, *g.graph->mainMixerNode(), format);
        unit->setRate(speed);
        muted->setVolume(0.0f);
        g.graph->start();
        g.render(1024);
        const auto at = AudioTime::withHostTime(g.leadTime(1024));
        // Index in the next render's output of the scheduled start.
        const std::int64_t start = g.leadSample(1024) - g.device->sampleTime();
        {
            AudioGraph::CommandBatch batch(*g.graph);
            // One second from frame 48000 of each buffer; `continues` decides whether the
            // stretcher primes on the frames before the slice or on silence.
            player->scheduleBuffer(PcmBuffer::slice(tone, from, from), at, false, continues);
            muted->scheduleBuffer(PcmBuffer::slice(other, from, from), at, false, continues);
            // Both players start in the same batch with a sharp start.
            player->play(AudioPlayerNode::Start::sharp);
            muted->play(AudioPlayerNode::Start::sharp);
        }
        const auto out = g.render(std::uint64_t(kRate / 2));
        // Keeps the output from the scheduled start to half a second, dropping the lead-in.
        return std::vector<float>(out.begin() + start, out.begin() + std::int64_t(kRate / 2));
    };
    const std::vector<float> heard = render(true);
    // 5 ms is 240 frames.
    const auto five = std::int64_t(0.005 * kRate);
    // Single-bin Fourier sum over a 5 ms window; 2 x |sum| / N is the tone's amplitude, so a full
    // 0.3 sine reads about 0.3.
    auto level = [&](std::int64_t at, double hz) {
        double re = 0.0, im = 0.0;
        for (std::int64_t k = 0; k < five; ++k) {
            const double phase = 2.0 * M_PI * hz * double(k) / kRate;
            re += heard[std::size_t(at + k)] * std::cos(phase);
            im += heard[std::size_t(at + k)] * std::sin(phase);
        }
        return 2.0 * std::hypot(re, im) / double(five);
    };
    // The first three 5 ms windows, 0 to 15 ms after the start.
    for (int w = 0; w < 3; ++w) {
        // -1 dB against 0.3 means a level above about 0.267.
        EXPECT_GT(20.0 * std::log10(level(w * five, 400.0) / 0.3), -1.0) << "speed " << speed << ", the start's 5 ms number " << w + 1;
        EXPECT_LT(level(w * five, 600.0), 0.01) << "the muted stem is heard at the start, speed " << speed;
    }
    const std::vector<float> fromSilence = render(false);
    const auto end = lastAbove(heard.data(), heard.size(), 0.02f);
    const auto silenceEnd = lastAbove(fromSilence.data(), fromSilence.size(), 0.02f);
    ASSERT_TRUE(end && silenceEnd);
    EXPECT_NEAR(double(*end), double(*silenceEnd), kRate * 0.001) << "speed " << speed;
    // 0.1 s of song at speed 1.5 lasts 3200 output frames, at 0.75 it lasts 6400, within 480.
    EXPECT_NEAR(double(*end), 0.1 * kRate / speed, kRate * 0.01) << "speed " << speed;
}

// One speed faster than 1 and one slower.
INSTANTIATE_TEST_SUITE_P(Speeds, TimePitchMidSongStart, ::testing::Values(1.5f, 0.75f));

}  // namespace
}  // namespace ostinel
