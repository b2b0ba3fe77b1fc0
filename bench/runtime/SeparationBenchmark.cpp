// Separates a generated 3-minute stereo song through the full-size hybrid transformer network
// (random weights, loaded from checkpoint files by the real loader) with the stem-split
// parameters, and prints:
//   - the real-time factor (wall time / song length),
//   - the network's throughput as a share of the GEMM rate measured in this run (the FLOP limit),
//   - the runtime's own cost over the network's time (segmenting, overlap-add, conversions,
//     stems), which must stay under 10 %,
//   - peak resident memory,
//   - and, first, the runtime alone: the same song through a model that hands its input back.
// Usage: runtime_separation_bench [song seconds, default 180]

#include "RandomCheckpoint.h"
#include "RuntimeTestSupport.h"

#include "array/Ops.h"
#include "array/Parallel.h"
#include "separation/network/CheckpointLoader.h"
#include "separation/network/SeparationModels.h"
#include "separation/runtime/DemucsSeparator.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <unistd.h>

namespace ostinel {
namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Peak and current resident set from the kernel's own accounting, in MiB.
double procStatusMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
    }
    return 0.0;
}

double gemmRate() {
    const std::int64_t n = 2048;
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(n * n));
    for (auto& v : values) v = uniform(random);
    const Array a = Array::fromVector(values, {n, n});
    const Array b = Array::fromVector(values, {n, n});
    double best = 1e30;
    for (int i = 0; i < 6; ++i) {
        const double start = now();
        const Array c = array::matmul(a, b);
        best = std::min(best, now() - start);
    }
    return 2.0 * static_cast<double>(n) * n * n / best;
}

// The network with a stopwatch around every call, so the runtime's own share can be told apart.
class TimedModel : public StemSeparationModel {
public:
    explicit TimedModel(std::unique_ptr<StemSeparationModel> inner) : inner_(std::move(inner)) {
        wrapper_ = dynamic_cast<HTDemucsModelWrapper*>(inner_.get());
    }
    const DemucsModelDescriptor& descriptor() const override { return inner_->descriptor(); }
    std::vector<float> predict(const std::vector<float>& samples, std::int64_t batchSize, std::int64_t channels,
                               std::int64_t frames, const std::optional<SeparationMonitor>& monitor) override {
        const double start = now();
        std::vector<float> out = inner_->predict(samples, batchSize, channels, frames, monitor);
        seconds += now() - start;
        ++calls;
        if (wrapper_ != nullptr) flops += wrapper_->graph().flopCount(batchSize, frames);
        return out;
    }
    double seconds = 0.0;
    double flops = 0.0;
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

int run(double songSeconds) {
    const std::int64_t rate = 44100;
    const auto frames = static_cast<std::int64_t>(songSeconds * rate);
    std::printf("workers: %lld\n", static_cast<long long>(array::workerCount()));

    const double gemm = gemmRate();
    std::printf("GEMM rate (2048^3 sgemm, best of 6): %.1f GFLOP/s\n", gemm / 1e9);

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

    TimedModel* timed = nullptr;
    double loadStart = now();
    auto separator = DemucsSeparator::make(
        "htdemucs", DemucsSeparationParameters::stemSplit(), folder,
        [&](const DemucsModelDescriptor& descriptor, const DemucsSeparator::ModelDirectory& directory) {
            auto model = std::make_shared<TimedModel>(loadDemucsModel(descriptor, directory));
            timed = model.get();
            return model;
        });
    std::printf("checkpoint load: %.2f s\n", now() - loadStart);
    std::filesystem::remove_all(folder);

    DemucsAudio song = DemucsAudio::make(generatedSong(frames, rate), 2, rate);
    // Start the high-water mark afresh so that it measures this separation only.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double memoryBefore = procStatusMiB("VmRSS");
    const double start = now();
    const DemucsSeparationResult result = separator->separateAudio(std::move(song));
    const double wall = now() - start;
    const double peak = procStatusMiB("VmHWM");

    const double overhead = (wall - timed->seconds) / timed->seconds;
    const double achieved = timed->flops / timed->seconds;
    std::printf("song: %.1f s stereo, %zu stems of %lld frames\n", songSeconds, result.stems.size(),
                static_cast<long long>(result.input.frameCount()));
    std::printf("network calls: %d, network time: %.2f s, network work: %.1f GFLOP\n", timed->calls, timed->seconds,
                timed->flops / 1e9);
    std::printf("separation wall time: %.2f s, real-time factor: %.3f\n", wall, wall / songSeconds);
    std::printf("network throughput: %.1f GFLOP/s = %.3f of the GEMM rate\n", achieved / 1e9, achieved / gemm);
    std::printf("runtime overhead over the network's own time: %.2f %% (limit 10 %%): %s\n", overhead * 100.0,
                overhead < 0.10 ? "PASS" : "FAIL");
    std::printf("resident memory: %.0f MiB before the separation, peak %.0f MiB\n", memoryBefore, peak);
    return overhead < 0.10 ? 0 : 2;
}

}  // namespace
}  // namespace ostinel

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 180.0;
    return ostinel::run(seconds > 0 ? seconds : 180.0);
}
