// The metronome's render callback per output buffer, in ordinary and absurd states: the work
// per buffer must stay bounded whatever the tempo, rate or loop. The baseline is the cheapest
// thing any callback does (clearing and copying the two channels), measured in the same run;
// compare each case's time with it.

#include "audio/Metronome.h"
#include "platform/audio/HostClock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using namespace ostinel;

constexpr std::uint32_t frames = 512;

void baselineClearAndCopy(benchmark::State& state) {
    std::vector<float> left(frames), right(frames);
    for (auto _ : state) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::memcpy(right.data(), left.data(), sizeof(float) * frames);
        benchmark::DoNotOptimize(right.data());
    }
}
BENCHMARK(baselineClearAndCopy);

void render(benchmark::State& state, double bpm, double rate, std::optional<std::uint32_t> loopLength) {
    Metronome metronome;
    metronome.setEnabled(true);
    TransportAnchor anchor;
    anchor.engineStartHostTime = HostClock::hostTimeForSeconds(1.0);
    anchor.rate = rate;
    anchor.fileSampleRate = 48000;
    anchor.renderSampleRate = 48000;
    if (loopLength) {
        anchor.loopStartFrame = 0;
        anchor.loopLengthFrames = loopLength;
    }
    metronome.withStateLock([&](Metronome::State& s) {
        Metronome::applyTempo(s, bpm, 0.0, 4);
        s.anchor = anchor;
    });
    std::vector<float> left(frames), right(frames);
    float* buffers[2] = {left.data(), right.data()};
    std::int64_t sample = 0;
    for (auto _ : state) {
        bool silence = false;
        const std::uint64_t host =
            anchor.engineStartHostTime + static_cast<std::uint64_t>(HostClock::ticksForFrames(sample, 48000));
        metronome.render(silence, host, frames, buffers, 2);
        sample += frames;
        benchmark::DoNotOptimize(right.data());
    }
}

BENCHMARK_CAPTURE(render, tempo120, 120.0, 1.0, std::nullopt);
BENCHMARK_CAPTURE(render, tempo120HalfSpeed, 120.0, 0.5, std::nullopt);
BENCHMARK_CAPTURE(render, tempo120Loop1s, 120.0, 1.0, 48000u);
BENCHMARK_CAPTURE(render, tempo1e6, 1e6, 1.0, std::nullopt);
BENCHMARK_CAPTURE(render, tempo1e12, 1e12, 1.0, std::nullopt);
BENCHMARK_CAPTURE(render, oneFrameLoopTempo1e6, 1e6, 1.0, 1u);

}  // namespace

BENCHMARK_MAIN();
