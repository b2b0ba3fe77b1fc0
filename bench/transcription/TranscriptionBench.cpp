// Costs of the transcription tool's hot paths, each stated against a budget measured in the same
// run: interpretation against a 60 Hz redraw, loop rendering and synthesis against real time,
// and patterns.json against the bytes it moves.

#include "transcription/DrumSynthesizer.h"
#include "transcription/Interpretation.h"
#include "transcription/PatternJson.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace ostinel {
namespace {

/// A hand-tapped session: a 33-tap reference (8 bars of quarters at 120 bpm) and overdubs, with
/// `hitsPerPass` hits in each.
std::vector<TranscriptionPass> session(int passes, int hitsPerPass) {
    std::uint32_t state = 7;
    const auto jitter = [&] {
        state = state * 1664525u + 1013904223u;
        return (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
    };
    std::vector<TranscriptionPass> result;
    for (int p = 0; p < passes; ++p) {
        TranscriptionPass pass;
        pass.id = Uuid::random();
        const double start = 100.0 * p;
        for (int t = 0; t < 33; ++t) pass.tapEvents.push_back(start + 0.5 * t + jitter());
        for (int h = 0; h < hitsPerPass; ++h) {
            pass.instrumentEvents.push_back(
                {start + 16.0 * h / hitsPerPass + jitter(), allDrumVoices[static_cast<std::size_t>((h + p) % 9)]});
        }
        result.push_back(std::move(pass));
    }
    return result;
}

void gridNotesPerRedraw(benchmark::State& state) {
    const auto passes = session(4, static_cast<int>(state.range(0)));
    InterpretationConfig config;
    EditState edits;
    edits.nudges[{DrumVoice::kick, 4}] = 5;
    edits.deletedNotes.insert({DrumVoice::snare, 8});
    for (auto _ : state) benchmark::DoNotOptimize(gridNotes(passes, config, edits));
    // Calls that fit in one 60 Hz frame: far above 1 means redrawing on every frame is free.
    state.counters["calls_per_60Hz_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 60.0, benchmark::Counter::kIsRate);
}
BENCHMARK(gridNotesPerRedraw)->Arg(25)->Arg(100);

void renderLoopAgainstRealTime(benchmark::State& state) {
    const auto passes = session(4, 100);
    InterpretationConfig config;
    const auto loop = playbackLoop(passes, config, EditState{}, 120.0);
    const DrumVoiceSamples voices = makeVoiceSamples();
    const auto frames = *loopFrameCount(loop.loopDuration);
    std::vector<float> left(frames);
    std::vector<float> right(frames);
    for (auto _ : state) {
        renderEvents(loop.events, voices, left, right);
        benchmark::ClobberMemory();
    }
    // Seconds of loop rendered per second of work.
    state.counters["times_real_time"] =
        benchmark::Counter(loop.loopDuration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["hits"] = static_cast<double>(loop.events.size());
}
BENCHMARK(renderLoopAgainstRealTime)->Unit(benchmark::kMillisecond);

void synthesiseAllVoices(benchmark::State& state) {
    double seconds = 0.0;
    for (DrumVoice voice : allDrumVoices) seconds += static_cast<double>(synthesizeVoice(voice, drumSampleRate).size());
    seconds /= drumSampleRate;
    for (auto _ : state) benchmark::DoNotOptimize(makeVoiceSamples());
    state.counters["times_real_time"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(synthesiseAllVoices)->Unit(benchmark::kMicrosecond);

void patternsFileRoundTrip(benchmark::State& state) {
    std::vector<Pattern> patterns(static_cast<std::size_t>(state.range(0)));
    for (auto& pattern : patterns) {
        pattern.id = Uuid::random();
        pattern.songID = Uuid::random();
        pattern.name = "Groove";
        pattern.passes = session(3, 64);
        pattern.editState.nudges[{DrumVoice::kick, 4}] = 5;
        pattern.tags.push_back({Uuid::random(), 12.5, 20.0, std::string("Chorus")});
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = encodePatternsFile(patterns);
        benchmark::DoNotOptimize(decodePatternsFile(text));
        bytes = text.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * static_cast<std::int64_t>(state.iterations()));
    state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(patternsFileRoundTrip)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostinel

BENCHMARK_MAIN();
