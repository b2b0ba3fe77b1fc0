// Separates a generated 3-minute stereo song through the full-size hybrid transformer network
// (random weights, loaded from checkpoint files by the real loader) with the stem-split
// parameters, and prints:
//   - the real-time factor (wall time / song length),
//   - the network's throughput as a share of the GEMM rate measured in this run (the FLOP limit),
//   - the runtime's own cost over the network's time (segmenting, overlap-add, conversions,
//     stems), which must stay under 10 %,
//   - peak resident memory,
//   - and, first, the runtime alone: the same song through a model that hands its input back.
//   - the same song split as the app splits it, its stems written to WAV files as the
//     separation makes them: its real-time factor, and whether the files are byte for byte the
//     ones written from the stems held whole,
//   - long songs split that way (600 s, and the length asked for when it differs): the peak
//     resident memory, which must stay under 2 GB, and the split's own working set (peak minus
//     resident before), which must not grow with the song's length,
//   - for each long song, where the memory goes: what the heap held before, what the runtime
//     holds across network calls, the network's own working set and the freed space the heap
//     keeps (the timed song runs unwatched).
// Usage: runtime_separation_bench [song seconds, default 180] [long song seconds, default 600; 0 skips]
// OSTINEL_ARRAY_WORKERS=n runs the array library on n threads (the figure for smaller machines).

#include "BenchMeasures.h"
#include "RandomCheckpoint.h"
#include "RuntimeTestSupport.h"

#include "array/Internal.h"
#include "array/Ops.h"
#include "array/Parallel.h"
#include "separation/network/CheckpointLoader.h"
#include "separation/network/SeparationMemory.h"
#include "separation/network/SeparationModels.h"
#include "separation/runtime/DemucsSeparator.h"
#include "separation/stems/StemFiles.h"

#include <dnnl.h>
#include <omp.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

namespace ostinel {
namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Peak and current resident set from the kernel's own accounting, in MiB.
std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

using bench::statusMiB;

// The best large single-precision GEMM this machine offers, measured now: the array library's
// own product (OpenBLAS or oneDNN blocks split across the pool, 4096^3) and oneDNN's sgemm with
// its own threads, one per worker. The FLOP limit of a separation is its work at this rate.
struct GemmRates {
    double library = 0.0;
    double onednnThreaded = 0.0;
    double best() const { return std::max(library, onednnThreaded); }
};

GemmRates gemmRates() {
    const std::int64_t n = 4096;
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(n * n));
    for (auto& v : values) v = uniform(random);
    const Array a = Array::fromVector(values, {n, n});
    const Array b = Array::fromVector(values, {n, n});
    const double flops = 2.0 * static_cast<double>(n) * n * n;
    GemmRates rates;
    double best = 1e30;
    for (int i = 0; i < 4; ++i) {
        const double start = now();
        const Array c = array::matmul(a, b);
        best = std::min(best, now() - start);
    }
    rates.library = flops / best;
    std::vector<float> c(values.size());
    omp_set_num_threads(static_cast<int>(array::workerCount()));
    best = 1e30;
    for (int i = 0; i < 4; ++i) {
        const double start = now();
        dnnl_sgemm('N', 'N', n, n, n, 1.0f, values.data(), n, values.data(), n, 0.0f, c.data(), n);
        best = std::min(best, now() - start);
    }
    // Back to one thread per call, as the array library runs oneDNN on this thread.
    omp_set_num_threads(1);
    rates.onednnThreaded = flops / best;
    return rates;
}

// Where a peak comes from: a thread samples the heap's live bytes and its size (live plus the
// freed blocks it keeps for reuse) every millisecond, and the model marks the live bytes at
// the start of each network call, so the network's own working set stands apart from the
// buffers the runtime holds across calls (input, output stems, overlap-add window).
class HeapSampler {
public:
    HeapSampler() : thread_([this] { loop(); }) {}
    ~HeapSampler() {
        stop_ = true;
        thread_.join();
    }
    static double liveMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }
    double peakLive() const { return peakLive_.load(); }
    double peakHeap() const { return peakHeap_.load(); }

private:
    void loop() {
        while (!stop_) {
            const struct mallinfo2 info = mallinfo2();
            const double live = static_cast<double>(info.uordblks) / (1024.0 * 1024.0);
            const double heap = static_cast<double>(info.arena) / (1024.0 * 1024.0);
            if (live > peakLive_) peakLive_ = live;
            if (heap > peakHeap_) peakHeap_ = heap;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::atomic<double> peakLive_{0.0};
    std::atomic<double> peakHeap_{0.0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The network with a stopwatch around every call, so the runtime's own share can be told apart.
class TimedModel : public StemSeparationModel {
public:
    explicit TimedModel(std::unique_ptr<StemSeparationModel> inner) : inner_(std::move(inner)) {
        wrapper_ = dynamic_cast<HTDemucsModelWrapper*>(inner_.get());
    }
    const DemucsModelDescriptor& descriptor() const override { return inner_->descriptor(); }
    std::vector<float> predict(const std::vector<float>& samples, std::int64_t batchSize, std::int64_t channels,
                               std::int64_t frames, const std::optional<SeparationMonitor>& monitor) override {
        const double live = HeapSampler::liveMiB();
        if (live > liveAtCall) liveAtCall = live;
        const double start = now();
        std::vector<float> out = inner_->predict(samples, batchSize, channels, frames, monitor);
        const double spent = now() - start;
        if (calls == 0) firstCall = spent;
        seconds += spent;
        ++calls;
        if (wrapper_ != nullptr) flops += wrapper_->graph().flopCount(batchSize, frames);
        return out;
    }
    double seconds = 0.0;
    double firstCall = 0.0;
    double flops = 0.0;
    double liveAtCall = 0.0;  // the most heap held by others when a network call began, MiB
    int calls = 0;

private:
    std::unique_ptr<StemSeparationModel> inner_;
    HTDemucsModelWrapper* wrapper_ = nullptr;
};

std::vector<float> generatedSong(std::int64_t frames, std::int64_t rate) {
    // A bass line, a chord pad, noise hats and kicks: broadband like music, not silence.
    std::vector<float> samples(static_cast<std::size_t>(2 * frames));
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double beat = 0.5;
    for (std::int64_t t = 0; t < frames; ++t) {
        const double time = static_cast<double>(t) / static_cast<double>(rate);
        const double inBeat = std::fmod(time, beat);
        const double bassHz = 55.0 * (1 + static_cast<int>(time / 2.0) % 3);
        const double bass = 0.3 * std::sin(2 * std::numbers::pi * bassHz * time);
        const double pad = 0.1 * (std::sin(2 * std::numbers::pi * 261.6 * time) + std::sin(2 * std::numbers::pi * 329.6 * time));
        const double kick = inBeat < 0.1 ? 0.6 * std::exp(-inBeat * 40) * std::sin(2 * std::numbers::pi * 60 * inBeat) : 0.0;
        const double hat = std::fmod(time, beat / 2) < 0.02 ? 0.1 * noise(random) : 0.0;
        samples[static_cast<std::size_t>(t)] = static_cast<float>(bass + pad + kick + hat);
        samples[static_cast<std::size_t>(frames + t)] = static_cast<float>(0.8 * bass + 1.2 * pad + kick + hat);
    }
    return samples;
}

struct SeparationFigures {
    double wall = 0.0;
    double networkSeconds = 0.0;
    double networkFlops = 0.0;
    int calls = 0;
    double firstCall = 0.0;
    double memoryBefore = 0.0;
    double peak = 0.0;
    double liveBefore = 0.0;   // heap in use before the separation (input song, weights), MiB
    double liveAtCall = 0.0;   // ... when a network call began (plus stems, overlap-add)
    double peakLive = 0.0;     // the heap's most live bytes during the separation
    double peakHeap = 0.0;     // the heap's largest size (live plus kept free blocks)
};

void printMemory(const char* name, const SeparationFigures& f, bool sampled) {
    if (!sampled) {
        std::printf("%s memory, MiB: resident before %.0f, peak %.0f; heap in use before %.0f, at a network call %.0f "
                    "(runtime's buffers %.0f)\n",
                    name, f.memoryBefore, f.peak, f.liveBefore, f.liveAtCall, f.liveAtCall - f.liveBefore);
        return;
    }
    std::printf("%s memory, MiB: resident before %.0f, peak %.0f; heap in use before %.0f, at a network call "
                "%.0f (runtime's buffers %.0f), peak in use %.0f (network working set %.0f), heap size peak %.0f "
                "(kept free %.0f)\n",
                name, f.memoryBefore, f.peak, f.liveBefore, f.liveAtCall, f.liveAtCall - f.liveBefore, f.peakLive,
                f.peakLive - f.liveAtCall, f.peakHeap, f.peakHeap - f.peakLive);
}

// sampleHeap: watch the heap every millisecond. The sampler walks and locks every arena, which
// holds up the workers' allocations, so the timed run goes without it.
// stemFolder: write the stems there as the separation makes them, as a split does, instead of
// holding them; `whole` receives the stems otherwise.
SeparationFigures separateSong(const std::filesystem::path& checkpoint, double songSeconds, std::int64_t rate,
                               bool sampleHeap, const std::optional<std::filesystem::path>& stemFolder = std::nullopt,
                               std::map<std::string, DemucsAudio>* whole = nullptr) {
    const auto frames = static_cast<std::int64_t>(songSeconds * static_cast<double>(rate));
    TimedModel* timed = nullptr;
    auto separator = DemucsSeparator::make(
        "htdemucs", DemucsSeparationParameters::stemSplit(), checkpoint,
        [&](const DemucsModelDescriptor& descriptor, const DemucsSeparator::ModelDirectory& directory) {
            auto model = std::make_shared<TimedModel>(loadDemucsModel(descriptor, directory));
            timed = model.get();
            return model;
        });
    DemucsAudio song = DemucsAudio::make(generatedSong(frames, rate), 2, rate);
    // Start the high-water mark afresh so that it measures this separation only.
    std::ofstream("/proc/self/clear_refs") << "5";
    SeparationFigures figures;
    figures.memoryBefore = statusMiB("VmRSS");
    figures.liveBefore = HeapSampler::liveMiB();
    const double start = now();
    DemucsSeparationResult result;
    std::optional<StemFileWriter> files;
    if (stemFolder) files.emplace(*stemFolder);
    const auto separate = [&] {
        if (!files) return separator->separateAudio(std::move(song));
        DemucsSeparationResult streamed =
            separator->separate(std::move(song), separator->parameters(), std::nullopt, &*files);
        files->commit();
        return streamed;
    };
    if (sampleHeap) {
        HeapSampler sampler;
        result = separate();
        figures.peakLive = sampler.peakLive();
        figures.peakHeap = sampler.peakHeap();
    } else {
        result = separate();
    }
    figures.wall = now() - start;
    figures.peak = statusMiB("VmHWM");
    figures.liveAtCall = timed->liveAtCall;
    figures.networkSeconds = timed->seconds;
    figures.networkFlops = timed->flops;
    figures.calls = timed->calls;
    figures.firstCall = timed->firstCall;
    if (files) {
        std::printf("song: %.1f s stereo, stems of %lld frames written to files as they were made\n", songSeconds,
                    static_cast<long long>(result.input.frameCount()));
    } else {
        std::printf("song: %.1f s stereo, %zu stems of %lld frames\n", songSeconds, result.stems.size(),
                    static_cast<long long>(result.input.frameCount()));
    }
    if (whole != nullptr) *whole = std::move(result.stems);
    return figures;
}

bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    if (!left || !right) return false;
    std::vector<char> x(1 << 20), y(1 << 20);
    for (;;) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (left.gcount() != right.gcount()) return false;
        if (left.gcount() == 0) return true;
        if (!std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) return false;
    }
}

// What a separation job does when it ends: cached array buffers and freed heap go back.
void releaseAfterJob() {
    array::clearBufferCache();
    releaseSeparationMemory();
}

int run(double songSeconds, double longSongSeconds) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::int64_t rate = 44100;
    const auto frames = static_cast<std::int64_t>(songSeconds * rate);
    std::printf("workers: %lld\n", static_cast<long long>(array::workerCount()));
    std::printf("load average at start: %s\n", loadAverage().c_str());

    const GemmRates before = gemmRates();
    std::printf("GEMM 4096^3: array library %.1f GFLOP/s, oneDNN sgemm on its own threads %.1f GFLOP/s\n",
                before.library / 1e9, before.onednnThreaded / 1e9);

    {
        // The runtime's own cost without a network: segmenting, overlap-add, conversion, stems.
        testing::Loader passThrough;
        auto separator = DemucsSeparator::make("htdemucs", DemucsSeparationParameters::stemSplit(), std::nullopt,
                                               passThrough.function());
        DemucsAudio song = DemucsAudio::make(generatedSong(frames, rate), 2, rate);
        const double start = now();
        const DemucsSeparationResult result = separator->separateAudio(std::move(song));
        std::printf("runtime alone (pass-through model): %.2f s for %.1f s of song, %zu stems\n", now() - start,
                    songSeconds, result.stems.size());
    }

    char folderTemplate[] = "/tmp/ostinel-runtime-bench-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) return 1;
    const std::filesystem::path folder = folderTemplate;
    testing::writeRandomCheckpoint(folder, "htdemucs", testing::fullSizeNetworkConfig());

    releaseAfterJob();
    std::map<std::string, DemucsAudio> wholeStems;
    const SeparationFigures song = separateSong(folder, songSeconds, rate, false, std::nullopt, &wholeStems);
    // The files a split wrote before its stems were written as they are made, and how long that took.
    const double writingStart = now();
    writeStemFiles(wholeStems, folder / "whole");
    const double wholeWriting = now() - writingStart;
    wholeStems.clear();
    releaseAfterJob();
    const GemmRates after = gemmRates();
    // The higher of the two measurements, so that a busy moment during one does not flatter the ratio.
    const double gemm = std::max(before.best(), after.best());
    std::printf("GEMM 4096^3 after: array library %.1f GFLOP/s, oneDNN sgemm on its own threads %.1f GFLOP/s\n",
                after.library / 1e9, after.onednnThreaded / 1e9);
    std::printf("best large fp32 GEMM this run: %.1f GFLOP/s\n", gemm / 1e9);

    const double overhead = (song.wall - song.networkSeconds) / song.networkSeconds;
    const double achieved = song.networkFlops / song.networkSeconds;
    const double limit = song.networkFlops / gemm;
    std::printf("network calls: %d, network time: %.2f s, network work: %.1f GFLOP\n", song.calls,
                song.networkSeconds, song.networkFlops / 1e9);
    if (song.calls > 1) {
        std::printf("first network call: %.2f s, the others: %.2f s each on average\n", song.firstCall,
                    (song.networkSeconds - song.firstCall) / (song.calls - 1));
    }
    std::printf("separation wall time: %.2f s, real-time factor: %.3f\n", song.wall, song.wall / songSeconds);
    std::printf("FLOP limit at the best GEMM rate: %.2f s (real-time factor %.4f); wall time / limit: %.2f\n", limit,
                limit / songSeconds, song.wall / limit);
    std::printf("network throughput: %.1f GFLOP/s = %.3f of the best GEMM rate\n", achieved / 1e9, achieved / gemm);
    std::printf("runtime overhead over the network's own time: %.2f %% (limit 10 %%): %s\n", overhead * 100.0,
                overhead < 0.10 ? "PASS" : "FAIL");
    printMemory("song", song, false);
    std::size_t onednnShapes = 0;
    const auto choices = array::detail::gemmShapeChoices();
    for (const auto& choice : choices) onednnShapes += choice.onednn ? 1 : 0;
    std::printf("product shape classes met: %zu, run by oneDNN: %zu, by OpenBLAS: %zu\n", choices.size(), onednnShapes,
                choices.size() - onednnShapes);

    // The same song split as the app does it: stems to files as they are made.
    const SeparationFigures streamed = separateSong(folder, songSeconds, rate, false, folder / "streamed");
    releaseAfterJob();
    bool identical = true;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "whole")) {
        identical = identical && sameBytes(entry.path(), folder / "streamed" / entry.path().filename());
    }
    // Compared with what a split cost before: the separation holding its stems, then writing them.
    std::printf("split with stems written as made: wall time %.2f s (network %.2f s), real-time factor %.3f; held "
                "whole then written: %.2f s + %.2f s writing (network %.2f s), real-time factor %.3f; stem files byte "
                "for byte the same as written whole: %s\n",
                streamed.wall, streamed.networkSeconds, streamed.wall / songSeconds, song.wall, wholeWriting,
                song.networkSeconds, (song.wall + wholeWriting) / songSeconds, identical ? "PASS" : "FAIL");
    std::filesystem::remove_all(folder / "whole");
    std::filesystem::remove_all(folder / "streamed");

    bool memoryOk = true;
    if (longSongSeconds > 0) {
        // Long songs split as the app does it: the peak must stay under 2 GB, and what the split
        // adds to what was resident must not grow with the length. The app hands memory back
        // after every job.
        const double limitMiB = 2.0e9 / (1024.0 * 1024.0);
        std::vector<std::pair<double, SeparationFigures>> runs;
        for (const double seconds : {600.0, longSongSeconds}) {
            if (!runs.empty() && seconds == runs.front().first) continue;
            releaseAfterJob();
            const SeparationFigures longSong = separateSong(folder, seconds, rate, true, folder / "long");
            std::filesystem::remove_all(folder / "long");
            const bool ok = longSong.peak < limitMiB;
            memoryOk = memoryOk && ok;
            std::printf("long song: %.1f s, real-time factor %.3f, resident %.0f MiB before, peak %.0f MiB "
                        "(limit 2 GB = 1907 MiB): %s; the split's working set (peak - before) %.0f MiB\n",
                        seconds, longSong.wall / seconds, longSong.memoryBefore, longSong.peak, ok ? "PASS" : "FAIL",
                        longSong.peak - longSong.memoryBefore);
            printMemory("long song", longSong, true);
            runs.emplace_back(seconds, longSong);
        }
        if (runs.size() == 2) {
            const SeparationFigures& a = runs[0].second;
            const SeparationFigures& b = runs[1].second;
            const double growth = (b.peak - b.memoryBefore) - (a.peak - a.memoryBefore);
            // A tenth of a stem set of the shorter song: what holding stems would add many times over.
            const double allowed = 0.1 * 4 * 2 * 4 * runs[0].first * static_cast<double>(rate) / (1024.0 * 1024.0);
            // Only growth fails: a longer song that needs less (its segments fall differently, the
            // heap had more to reuse) is what a working set independent of the length allows.
            const bool flat = growth < allowed;
            memoryOk = memoryOk && flat;
            std::printf("working set at %.0f s vs %.0f s: %.0f vs %.0f MiB, change %+.0f MiB (growth limit %.0f): %s\n",
                        runs[0].first, runs[1].first, a.peak - a.memoryBefore, b.peak - b.memoryBefore, growth,
                        allowed, flat ? "PASS" : "FAIL");
        }
    }
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    std::filesystem::remove_all(folder);
    return overhead < 0.10 && memoryOk && identical ? 0 : 2;
}

}  // namespace
}  // namespace ostinel

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 180.0;
    const double longSeconds = argc > 2 ? std::atof(argv[2]) : 600.0;
    return ostinel::run(seconds > 0 ? seconds : 180.0, longSeconds);
}
