// What verifying a downloaded model costs: the streamed SHA-256 of a file the size of the base
// model's weights (84 MB), against reading the same file in the same 1 MiB pieces without
// hashing, measured in the same run. "hash/read" is the figure: how many times slower the
// digest is than the read alone.

#include "separation/stems/ModelFiles.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

constexpr qint64 weightsBytes = 84036122;

const QString& weightsFile() {
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.path() + "/weights.bin";
        QFile file(p);
        file.open(QIODevice::WriteOnly);
        QByteArray chunk(1 << 20, '\0');
        for (int i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) >> 3);
        for (qint64 written = 0; written < weightsBytes; written += chunk.size()) {
            file.write(chunk.constData(), std::min<qint64>(chunk.size(), weightsBytes - written));
        }
        return p;
    }();
    return path;
}

double readSeconds(const QString& path) {
    const auto start = std::chrono::steady_clock::now();
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    std::vector<char> buffer(1 << 20);
    std::int64_t sum = 0;
    while (const qint64 n = file.read(buffer.data(), static_cast<qint64>(buffer.size()))) {
        if (n < 0) break;
        sum += buffer[0];
    }
    benchmark::DoNotOptimize(sum);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Sha256HexOfBaseWeights(benchmark::State& state) {
    const QString& path = weightsFile();
    double hashTotal = 0;
    double readTotal = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ostinel::sha256Hex(path));
        hashTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        readTotal += readSeconds(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * weightsBytes);
    state.counters["hash/read"] = hashTotal / readTotal;
}
BENCHMARK(BM_Sha256HexOfBaseWeights)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
