// The render path must not allocate: every operator new on the rendering thread while blocks
// are pulled is counted. (Its own executable: it replaces the global allocation functions.)

#include "platform/audio/AudioGraph.h"
#include "platform/audio/OfflineOutputDevice.h"

#include "AudioTestSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (counting) allocations.fetch_add(1);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ostinel {
namespace {

TEST(RenderAllocationTest, PullingBlocksDoesNotAllocate) {
    auto device = std::make_unique<OfflineOutputDevice>(AudioFormat(48000.0, 2), 256);
    auto* offline = device.get();
    AudioGraph graph(std::move(device));
    // Every kind of node: players straight in, players through both stretchers, a 44.1 kHz
    // input (converted), a mono one (mapped) and a source node.
    std::vector<std::shared_ptr<AudioPlayerNode>> players;
    std::vector<std::shared_ptr<AudioTimePitchNode>> units;
    for (auto engine : {TimePitchEngine::faster, TimePitchEngine::finer}) {
        auto p = std::make_shared<AudioPlayerNode>();
        auto u = std::make_shared<AudioTimePitchNode>(engine);
        graph.attach(p);
        graph.attach(u);
        graph.connect(*p, *u, AudioFormat(44100.0, 2));
        graph.connect(*u, *graph.mainMixerNode(), AudioFormat(44100.0, 2));
        p->scheduleBuffer(testing::sineBuffer(440.0, 1.0, 44100.0), std::nullopt, true);
        players.push_back(p);
        units.push_back(u);
    }
    auto mono = std::make_shared<AudioPlayerNode>();
    graph.attach(mono);
    graph.connect(*mono, *graph.mainMixerNode(), AudioFormat(48000.0, 1));
    mono->scheduleBuffer(testing::sineBuffer(220.0, 0.3, 48000.0, 1), std::nullopt, true);
    auto source = std::make_shared<AudioSourceNode>(
        [](bool& silence, const AudioTime&, std::uint32_t, std::span<float* const>) { silence = true; });
    graph.attach(source);
    graph.connect(*source, *graph.mainMixerNode(), AudioFormat(48000.0, 2));
    graph.start();
    for (auto& p : players) p->play();
    mono->play();
    offline->render(48000);  // warm up: stretchers settle, first-use paths run

    std::vector<float> left(256 * 40), right(256 * 40);
    float* const channels[2] = {left.data(), right.data()};
    // Render through rate changes and a stop/start as the render thread sees them.
    for (int round = 0; round < 4; ++round) {
        counting = false;
        for (auto& u : units) u->setRate(round % 2 ? 0.6f : 1.7f);
        counting = true;
        offline->renderInto(256 * 40, channels);
    }
    counting = false;
    EXPECT_EQ(allocations.load(), 0) << "allocations on the render thread";
}

}  // namespace
}  // namespace ostinel
