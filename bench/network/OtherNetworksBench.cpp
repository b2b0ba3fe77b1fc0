// Real-time factor of the hybrid network without a transformer (HDemucs) and of the time-domain
// network (Demucs) at their full default size with seeded random weights, each written as a
// checkpoint and loaded through the real loader, separating stereo 44.1 kHz audio in 8 s segments
// (batch 1). Prints seconds of work per second of audio and the peak resident memory.
//
//   network_other_bench [seconds of audio per network]

#include "BenchMeasures.h"

#include "array/ArrayLibrary.h"
#include "separation/network/CheckpointLoader.h"
#include "separation/network/DemucsGraph.h"
#include "separation/network/HDemucsGraph.h"
#include "separation/network/RandomCheckpoint.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace ostinel;

namespace {

using bench::now;
using bench::peakMegabytes;

template <typename Graph, typename Config>
std::int64_t writeCheckpoint(const std::filesystem::path& folder, const std::string& name, const nlohmann::json& config) {
    Graph graph(Config::fromConfig(config));
    randomizeParameters(graph, 7);
    std::map<std::string, Array> weights;
    std::int64_t count = 0;
    for (auto& [key, value] : graph.parameters()) {
        count += value->size();
        weights.emplace(key, *value);
    }
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (name + "_config.json")) << config.dump(1);
    array::saveSafetensors((folder / (name + ".safetensors")).string(), weights);
    return count;
}

void run(const std::string& label, const std::filesystem::path& folder, const std::string& name,
         std::int64_t parameters, double audioSeconds) {
    const std::vector<std::string> sources{"drums", "bass", "other", "vocals"};
    const double loadStart = now();
    auto model = loadDemucsModel(DemucsModelDescriptor{name, sources, 44100, 2, 8.0}, folder, ModelSearchRoots{});
    const double loadTime = now() - loadStart;

    const std::int64_t rate = 44100;
    const std::int64_t segment = 8 * rate;
    const std::int64_t frames = static_cast<std::int64_t>(audioSeconds * double(rate));
    std::vector<float> chunk(static_cast<std::size_t>(2 * segment));
    double elapsed = 0.0;
    int segments = 0;
    for (std::int64_t offset = 0; offset < frames; offset += segment, ++segments) {
        for (std::int64_t t = 0; t < segment; ++t) {
            const double time = double(offset + t) / double(rate);
            chunk[static_cast<std::size_t>(t)] = float(0.3 * std::sin(2 * M_PI * 110.0 * time));
            chunk[static_cast<std::size_t>(segment + t)] = float(0.2 * std::sin(2 * M_PI * 1234.5 * time + 0.3));
        }
        const double start = now();
        const auto out = model->predict(chunk, 1, 2, segment, std::nullopt);
        elapsed += now() - start;
        if (out.size() != sources.size() * chunk.size()) std::printf("unexpected output size\n");
    }
    const double seconds = double(segments) * 8.0;
    std::printf("%s: %.1f M parameters, load %.2f s; %d segments of 8 s in %.2f s; real-time factor %.3f s per s "
                "of audio; peak memory so far %.0f MB\n",
                label.c_str(), double(parameters) / 1e6, loadTime, segments, elapsed, elapsed / seconds,
                peakMegabytes());
}

}  // namespace

int main(int argc, char** argv) {
    const double audioSeconds = argc >= 2 ? std::atof(argv[1]) : 16.0;
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "ostinel-bench-other-networks";
    std::printf("%lld workers\n", static_cast<long long>(array::workerCount()));

    // Every default: six levels (five with a frequency axis, the fifth collapsing it), residual
    // LSTM and attention from level 4 on; the time-domain network with 2x resampling, widths
    // 64 .. 2048 and residual LSTM and attention in its two deepest blocks.
    const nlohmann::json hybrid = {{"model_class", "HDemucsMLX"}, {"kwargs", {{"nfft", 4096}}}};
    const nlohmann::json time = {{"model_class", "DemucsMLX"}, {"kwargs", nlohmann::json::object()}};
    const auto hybridParameters = writeCheckpoint<HDemucsGraph, HDemucsRuntimeConfig>(root / "hdemucs", "hdemucs", hybrid);
    run("HDemucs (defaults)", root / "hdemucs", "hdemucs", hybridParameters, audioSeconds);
    const auto timeParameters = writeCheckpoint<DemucsGraph, DemucsRuntimeConfig>(root / "demucs", "demucs", time);
    run("Demucs (defaults)", root / "demucs", "demucs", timeParameters, audioSeconds);
    std::filesystem::remove_all(root);
    return 0;
}
