// Speed of the array library on the separation network's hot shapes, each stated as a fraction of
// this machine's large-SGEMM rate measured in the same run.
//
//     build/bench/array/ArrayBenchmark [seconds per case, default 0.6]
//
// Shapes follow the default hybrid transformer network on an 8-second stereo segment at 44.1 kHz
// (345 STFT frames, 2048 bins, widths 48..384, transformer at 384 with 8 heads).

#include "array/ArrayLibrary.h"
#include "array/Internal.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace ostinel;
using Clock = std::chrono::steady_clock;

namespace {

double secondsPerCase = 0.6;

// Best time of repeated runs (after one warm-up), in seconds.
double timeIt(const std::function<void()>& body) {
    body();
    double best = 1e30;
    const auto start = Clock::now();
    int runs = 0;
    while (runs < 3 || std::chrono::duration<double>(Clock::now() - start).count() < secondsPerCase) {
        const auto t0 = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        if (++runs >= 200) break;
    }
    return best;
}

struct Row {
    std::string name;
    double flops;  // 0: not a flop-bound case
    double bytes;  // memory traffic estimate for the bandwidth-bound cases
    double seconds;
};

std::vector<Row> rows;
double sgemmRate = 0.0;
double openblasThreadedRate = 0.0;

void report(const std::string& name, double flops, double bytes, const std::function<void()>& body) {
    const double s = timeIt(body);
    rows.push_back({name, flops, bytes, s});
    std::fprintf(stderr, "  measured %s\n", name.c_str());
}

// Large-SGEMM rate through the library's own product (OpenBLAS or oneDNN blocks, whichever is
// faster for the block shape, split across the pool).
double measureSgemm(const Array& a, const Array& b) {
    const double n = static_cast<double>(a.dim(0));
    return 2.0 * n * n * n / timeIt([&] { (void)array::matmul(a, b); }) / 1e9;
}

void printRows() {
    for (const Row& r : rows) {
        if (r.flops > 0) {
            const double rate = r.flops / r.seconds / 1e9;
            std::printf("%-58s %9.3f ms %8.1f GFLOP/s %6.1f%% of SGEMM\n", r.name.c_str(), r.seconds * 1e3, rate,
                        100.0 * rate / sgemmRate);
        } else {
            std::printf("%-58s %9.3f ms %8.1f GB/s\n", r.name.c_str(), r.seconds * 1e3, r.bytes / r.seconds / 1e9);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) secondsPerCase = std::max(0.05, std::atof(argv[1]));
    const char* core = std::getenv("OPENBLAS_CORETYPE");
    std::printf("OPENBLAS_CORETYPE=%s, %lld worker threads\n\n", core ? core : "(unset)",
                static_cast<long long>(array::workerCount()));

    // Reference rate: a large square product through the library's own path (OpenBLAS or oneDNN
    // blocks split across the worker pool). OSTINEL_GEMM=openblas or onednn forces one library.
    const int64_t n = 3072;
    const Array refA = array::randomNormal({n, n}, 1.0f, 1);
    const Array refB = array::randomNormal({n, n}, 1.0f, 2);
    const double rateBefore = measureSgemm(refA, refB);
    {
        const Array& a = refA;
        const Array& b = refB;
        const double flops = 2.0 * n * n * n;
        // OpenBLAS's own threading on the same product, for comparison only.
        openblas_set_num_threads(static_cast<int>(array::workerCount()));
        Array c = Array::empty({n, n});
        const double sb = timeIt([&] {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data<float>(), n, b.data<float>(), n, 0.0f,
                        c.mutableData<float>(), n);
        });
        openblas_set_num_threads(1);
        openblasThreadedRate = flops / sb / 1e9;
    }

    const int64_t frames = 345;

    // The 3x3 decoder rewrite at the deepest and the shallowest frequency level.
    for (const auto& [cin, bins] : {std::pair<int64_t, int64_t>{384, 8}, std::pair<int64_t, int64_t>{48, 512}}) {
        const Array x = array::randomNormal({1, cin, bins, frames}, 1.0f, 3);
        const Array w = array::randomNormal({2 * cin, 3, 3, cin}, 0.05f, 4);
        const Array bias = Array::zeros({2 * cin});
        const double flops = 2.0 * 2 * cin * 9 * cin * bins * frames;
        report("decoder rewrite conv2d 3x3 " + std::to_string(cin) + "->" + std::to_string(2 * cin) + " [" +
                   std::to_string(bins) + "x345]",
               flops, 0, [&] { (void)array::conv2dNCHW(x, w, {1, 1}, {1, 1}, {1, 1}, 1, &bias); });
    }
    // Encoder frequency convolution, kernel (8, 1) stride (4, 1).
    {
        const Array x = array::randomNormal({1, 96, 128, frames}, 1.0f, 5);
        const Array w = array::randomNormal({192, 8, 1, 96}, 0.05f, 6);
        const double flops = 2.0 * 192 * 8 * 96 * 32 * frames;
        report("encoder conv2d (8,1)/4 96->192 [128x345]", flops, 0,
               [&] { (void)array::conv2dNCHW(x, w, {4, 1}, {2, 0}); });
    }
    // Transformer: QKV projections and the attention products (2760 spectral tokens).
    {
        const int64_t tokens = 8 * frames;
        const int64_t dims = 384;
        nn::Linear proj(dims, dims);
        const Array x = array::randomNormal({1, tokens, dims}, 1.0f, 7);
        report("QKV projection Linear 384->384 x 2760 tokens", 2.0 * tokens * dims * dims, 0, [&] { (void)proj.forward(x); });
        const Array q = array::randomNormal({1, 8, tokens, 48}, 1.0f, 8);
        const Array kt = array::randomNormal({1, 8, 1378, 48}, 1.0f, 9);
        report("self-attention 8 heads x 2760 tokens, d 48", 2.0 * 2 * 8 * tokens * tokens * 48, 0,
               [&] { (void)nn::scaledDotProductAttention(q, q, q, 0.144f); });
        report("cross-attention 8 heads 2760 <- 1378 tokens, d 48", 2.0 * 2 * 8 * tokens * 1378 * 48, 0,
               [&] { (void)nn::scaledDotProductAttention(q, kt, kt, 0.144f); });
        nn::MultiHeadAttention mha(dims, 8);
        const double mhaFlops = 4 * 2.0 * tokens * dims * dims + 2.0 * 2 * tokens * tokens * dims;
        report("MultiHeadAttention layer 384/8 x 2760 tokens", mhaFlops, 0, [&] { (void)mha.forward(x, x, x); });
    }
    // Dilated convolutions of the residual branch (kernel 3, dilation 2), channels-first.
    {
        const Array x = array::randomNormal({8, 384, frames}, 1.0f, 10);
        const Array w = array::randomNormal({96, 3, 384}, 0.05f, 11);
        report("dilated conv1d k3 d2 384->96 [8 rows x 345]", 2.0 * 96 * 3 * 384 * 8 * frames, 0,
               [&] { (void)array::conv1dNCL(x, w, 1, 2, 2); });
        const Array xt = array::randomNormal({1, 48, 88200}, 1.0f, 12);
        const Array wt = array::randomNormal({6, 3, 48}, 0.05f, 13);
        report("dilated conv1d k3 d2 48->6 [88200] (narrow output)", 2.0 * 6 * 3 * 48 * 88200, 0,
               [&] { (void)array::conv1dNCL(xt, wt, 1, 2, 2); });
        const Array w1 = array::randomNormal({768, 1, 96}, 0.05f, 14);
        const Array h = array::randomNormal({8, 96, frames}, 1.0f, 15);
        report("pointwise conv1d 96->768 [8 rows x 345]", 2.0 * 768 * 96 * 8 * frames, 0,
               [&] { (void)array::conv1dNCL(h, w1); });
    }
    // Transposed convolutions of the decoders.
    {
        const Array x = array::randomNormal({1, 384, 8, frames}, 1.0f, 16);
        const Array w = array::randomNormal({192, 8, 1, 384}, 0.05f, 17);
        report("transposed conv2d (8,1)/4 384->192 [8x345]", 2.0 * 192 * 8 * 384 * 8 * frames, 0,
               [&] { (void)array::convTranspose2dNCHW(x, w, {4, 1}); });
        const Array xt = array::randomNormal({1, 384, 1378}, 1.0f, 18);
        const Array wt = array::randomNormal({192, 8, 384}, 0.05f, 19);
        report("transposed conv1d k8/4 384->192 [1378]", 2.0 * 192 * 8 * 384 * 1378, 0,
               [&] { (void)array::convTranspose1dNCL(xt, wt, 4); });
        const Array xs = array::randomNormal({1, 48, 88200}, 1.0f, 20);
        const Array ws = array::randomNormal({8, 8, 48}, 0.05f, 21);
        report("transposed conv1d k8/4 48->8 [88200] (narrow output)", 2.0 * 8 * 8 * 48 * 88200, 0,
               [&] { (void)array::convTranspose1dNCL(xs, ws, 4); });
    }
    // LSTM: 16 windows of 200 steps, hidden 192 (the per-step products are small).
    {
        nn::LSTM lstm(384, 192);
        const Array x = array::randomNormal({16, 200, 384}, 1.0f, 22);
        const double flops = 2.0 * 16 * 200 * 4 * 192 * (384 + 192);
        report("LSTM 384->192, 16 sequences x 200 steps", flops, 0, [&] { (void)lstm.forward(x); });
    }
    // Group normalisation + GELU: fused against the plain chain of ops it replaces.
    {
        const Array x = array::randomNormal({1, 384, 8, frames}, 1.0f, 23);
        const Array w = Array::ones({384});
        const Array b = Array::zeros({384});
        const double bytes = 2.0 * 4 * static_cast<double>(x.size());
        report("fused group norm + GELU [384x8x345], 4 groups", 0, bytes,
               [&] { (void)array::fusedGroupNormGELU(x, w, b, 4, 1e-5f); });
        const Array xt = array::randomNormal({1, 48, 88200}, 1.0f, 24);
        const Array wt = Array::ones({48});
        const Array bt = Array::zeros({48});
        const double bytesT = 2.0 * 4 * static_cast<double>(xt.size());
        report("fused group norm + GELU [48x88200], 1 group", 0, bytesT,
               [&] { (void)array::fusedGroupNormGELU(xt, wt, bt, 1, 1e-5f); });
        report("  same as plain ops (reshape, mean, var, affine, gelu)", 0, bytesT, [&] {
            const Array xg = array::reshape(xt, {1, 1, 48, -1});
            const Array m = array::mean(xg, {2, 3}, true);
            const Array v = array::var(xg, {2, 3}, true);
            const Array y = array::reshape((xg - m) * array::rsqrt(v + 1e-5f), xt.shape()) * wt.reshaped({1, 48, 1}) +
                            bt.reshaped({1, 48, 1});
            (void)array::gelu(y);
        });
    }
    // Spectral pair: FFT of 4 x 349 frames of 4096 and the overlap-add back.
    {
        const Array frames4096 = array::randomNormal({4, 349, 4096}, 1.0f, 25);
        const double fftFlops = 4 * 349 * 2.5 * 4096 * 12;  // 2.5 N log2 N per real transform
        report("rfft 4 x 349 frames of 4096", fftFlops, 0, [&] { (void)array::rfft(frames4096); });
        const Array wsq = Array::ones({4096});
        report("overlap-add 4 x 349 frames of 4096, hop 1024", 0, 4.0 * frames4096.size() * 2,
               [&] { (void)array::fusedISTFTOverlapAdd(frames4096, wsq, 349, 4096, 1024, 352800, true, {4}); });
        const Array sig = array::randomNormal({1, 2, 352800}, 1.0f, 26);
        report("resample 2x up, stereo 352800 samples", 0, 4.0 * 3 * sig.size(), [&] { (void)array::fusedResample2x(sig); });
    }
    // The reference is taken before and after the cases and the higher rate kept, so that a busy
    // moment during one measurement does not flatter every ratio.
    const double rateAfter = measureSgemm(refA, refB);
    sgemmRate = std::max(rateBefore, rateAfter);
    std::printf("%-58s %9s    %8.1f GFLOP/s (reference; before %.1f, after %.1f)\n", "large SGEMM 3072^3", "",
                sgemmRate, rateBefore, rateAfter);
    std::printf("%-58s %9s    %8.1f GFLOP/s (for comparison)\n\n", "  same product with OpenBLAS's own threads", "",
                openblasThreadedRate);
    printRows();
    return 0;
}
