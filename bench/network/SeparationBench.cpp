// Separates 60 s of stereo 44.1 kHz audio through a full-size hybrid transformer checkpoint with
// seeded random weights, written and loaded through the real files and loader, with the
// stem-split parameters (8 s segments, overlap 0.25, so a 6 s stride; one shift; batch 1).
//
// Prints the real-time factor (seconds of work per second of audio), the achieved GFLOP/s of the
// network's own FLOP count, the ratio of the measured time to the FLOP limit (that count divided
// by the large-SGEMM rate measured in this same run) and the peak resident memory.
//
//   network_separation_bench [checkpoint folder] [seconds of audio]

#include "BenchMeasures.h"

#include "array/ArrayLibrary.h"
#include "separation/network/CheckpointLoader.h"
#include "separation/network/RandomCheckpoint.h"
#include "separation/network/SeparationModels.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace ostinel;

namespace {

using bench::now;
using bench::peakMegabytes;

// Large square SGEMM through the library's own product (OpenBLAS on the worker pool).
double sgemmGflops() {
    const std::int64_t n = 2048;
    const Array a = array::randomNormal({n, n}, 1.0f, 1);
    const Array b = array::randomNormal({n, n}, 1.0f, 2);
    array::matmul(a, b);  // warm-up
    double best = 0.0;
    for (int rep = 0; rep < 5; ++rep) {
        const double t0 = now();
        const Array c = array::matmul(a, b);
        const double t = now() - t0;
        best = std::max(best, 2.0 * double(n) * double(n) * double(n) / t / 1e9);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder =
        argc >= 2 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "ostinel-bench-htdemucs";
    const double audioSeconds = argc >= 3 ? std::atof(argv[2]) : 60.0;
    const std::string name = "htdemucs";
    const std::vector<std::string> sources{"drums", "bass", "other", "vocals"};

    if (!std::filesystem::exists(folder / (name + ".safetensors"))) {
        std::printf("writing random checkpoint to %s\n", folder.c_str());
        writeRandomCheckpoint(folder, name, fullSizeHTDemucsConfig(sources), 1);
    }
    const double gemm = sgemmGflops();
    std::printf("large SGEMM rate: %.1f GFLOP/s (%lld workers)\n", gemm, static_cast<long long>(array::workerCount()));

    const double loadStart = now();
    auto model = loadDemucsModel(DemucsModelDescriptor{name, sources, 44100, 2, 8.0}, folder, ModelSearchRoots{});
    std::printf("load: %.2f s, peak memory after load %.0f MB\n", now() - loadStart, peakMegabytes());
    const auto& graph = dynamic_cast<HTDemucsModelWrapper&>(*model).graph();

    const std::int64_t rate = 44100;
    const std::int64_t frames = static_cast<std::int64_t>(audioSeconds * double(rate));
    const std::int64_t segment = 8 * rate;
    const std::int64_t stride = static_cast<std::int64_t>(double(segment) * 0.75);
    std::vector<float> mix(static_cast<std::size_t>(2 * frames));
    for (std::int64_t t = 0; t < frames; ++t) {
        const double time = double(t) / double(rate);
        mix[static_cast<std::size_t>(t)] = float(0.3 * std::sin(2 * M_PI * 110.0 * time) + 0.1 * std::sin(2 * M_PI * 1234.5 * time));
        mix[static_cast<std::size_t>(frames + t)] = float(0.3 * std::sin(2 * M_PI * 220.0 * time + 0.3) + 0.05 * std::sin(2 * M_PI * 3210.0 * time));
    }

    // Overlapping segments, each padded to the segment length, summed with triangular weights.
    const std::size_t s = sources.size();
    std::vector<float> out(static_cast<std::size_t>(s) * 2 * static_cast<std::size_t>(frames), 0.0f);
    std::vector<float> weightSum(static_cast<std::size_t>(frames), 0.0f);
    int segments = 0;
    const double start = now();
    for (std::int64_t offset = 0; offset < frames; offset += stride) {
        const std::int64_t length = std::min(segment, frames - offset);
        std::vector<float> chunk(static_cast<std::size_t>(2 * segment), 0.0f);
        for (int c = 0; c < 2; ++c) {
            std::copy_n(mix.begin() + c * frames + offset, length, chunk.begin() + c * segment);
        }
        const auto separated = model->predict(chunk, 1, 2, segment, std::nullopt);
        for (std::int64_t t = 0; t < length; ++t) {
            const float w = float(std::min(t + 1, segment - t));
            weightSum[static_cast<std::size_t>(offset + t)] += w;
            for (std::size_t k = 0; k < s * 2; ++k) {
                out[k * static_cast<std::size_t>(frames) + static_cast<std::size_t>(offset + t)] +=
                    w * separated[k * static_cast<std::size_t>(segment) + static_cast<std::size_t>(t)];
            }
        }
        ++segments;
    }
    for (std::size_t k = 0; k < s * 2; ++k) {
        for (std::int64_t t = 0; t < frames; ++t) out[k * std::size_t(frames) + std::size_t(t)] /= weightSum[std::size_t(t)];
    }
    const double elapsed = now() - start;

    const double flops = double(segments) * graph.flopCount(1, segment);
    const double limit = flops / (gemm * 1e9);
    std::printf("audio: %.1f s stereo at 44.1 kHz, %d segments of 8 s (stride 6 s)\n", audioSeconds, segments);
    std::printf("network FLOPs: %.1f GFLOP (%.1f GFLOP per segment, %.1f GFLOP per second of audio)\n", flops / 1e9,
                flops / 1e9 / segments, flops / 1e9 / audioSeconds);
    std::printf("separation time: %.2f s; real-time factor %.3f s per s of audio\n", elapsed, elapsed / audioSeconds);
    std::printf("achieved: %.1f GFLOP/s = %.2f of the SGEMM rate\n", flops / elapsed / 1e9, flops / elapsed / 1e9 / gemm);
    std::printf("FLOP limit: %.2f s; measured / limit = %.2fx\n", limit, elapsed / limit);
    std::printf("peak memory: %.0f MB\n", peakMegabytes());

    // Where one segment's time goes: the span from each stage report to the next.
    std::vector<float> segmentSamples(mix.begin(), mix.begin() + segment);
    segmentSamples.insert(segmentSamples.end(), mix.begin() + frames, mix.begin() + frames + segment);
    double last = now();
    std::string stage = "start";
    SeparationMonitor monitor{nullptr, [&](float, const std::string& label) {
                                  const double t = now();
                                  std::printf("  %-16s %7.3f s\n", stage.c_str(), t - last);
                                  last = t;
                                  stage = label;
                              }};
    std::printf("one segment by stage:\n");
    model->predict(segmentSamples, 1, 2, segment, monitor);
    std::printf("  %-16s %7.3f s\n", stage.c_str(), now() - last);
    return 0;
}
