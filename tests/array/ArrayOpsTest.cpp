// Element-wise, reduction, layout, FFT and product ops against numpy/torch golden values.

#include "GoldenFixture.h"

#include <atomic>
#include <functional>
#include <random>

namespace ostinel {
namespace {

using testing::allClose;
using testing::GoldenFixture;

// The golden tensors are loaded once, on the first call, through a function-local static. Every
// parameterised case and every later test then reads the same fixture instead of reloading the
// file.
const GoldenFixture& ops() {
    static const GoldenFixture fixture("ops.safetensors");
    return fixture;
}

// One golden comparison. `expected` names the reference tensor and also becomes the test name, and
// `compute` builds the candidate from the fixture's inputs. `tolerance` is passed as both bounds
// of allClose, so 0 demands an exact match; it is used only for cases that select, move or exactly
// double values.
struct OpCase {
    const char* expected;
    std::function<Array(const GoldenFixture&)> compute;
    double tolerance;
};

class GoldenOps : public ::testing::TestWithParam<OpCase> {};

TEST_P(GoldenOps, MatchesReference) {
    const OpCase& c = GetParam();
    // The key of the expected tensor is streamed into the failure message, so a failing case names
    // itself.
    EXPECT_TRUE(allClose(c.compute(ops()), ops()[c.expected], c.tolerance, c.tolerance)) << c.expected;
}

// bcast.div adds 0.5 to |b|, so every divisor is at least 0.5 and never zero. Negative axes count
// from the end: reduce.softmax2 uses -1, and for a three-dimensional input the var axes {-1, 1}
// cover the same pair as {1, 2}.
const OpCase kOpCases[] = {
    {"bcast.add", [](const GoldenFixture& f) { return f["bcast.a"] + f["bcast.b"]; }, 1e-6},
    {"bcast.mul", [](const GoldenFixture& f) { return f["bcast.a"] * f["bcast.b"]; }, 1e-6},
    {"bcast.div", [](const GoldenFixture& f) { return f["bcast.a"] / (array::abs(f["bcast.b"]) + 0.5f); }, 1e-6},
    {"bcast.max", [](const GoldenFixture& f) { return array::maximum(f["bcast.a"], f["bcast.b"]); }, 0},
    {"reduce.mean12", [](const GoldenFixture& f) { return array::mean(f["reduce.x"], {1, 2}, true); }, 1e-6},
    {"reduce.var12", [](const GoldenFixture& f) { return array::var(f["reduce.x"], {-1, 1}, true); }, 1e-6},
    {"reduce.sum0", [](const GoldenFixture& f) { return array::sum(f["reduce.x"], {0}); }, 1e-6},
    {"reduce.max2", [](const GoldenFixture& f) { return array::max(f["reduce.x"], {2}); }, 0},
    {"reduce.min1", [](const GoldenFixture& f) { return array::min(f["reduce.x"], {1}); }, 0},
    {"reduce.std02", [](const GoldenFixture& f) { return array::stddev(f["reduce.x"], {0, 2}); }, 1e-6},
    {"reduce.softmax1", [](const GoldenFixture& f) { return array::softmax(f["reduce.x"], 1); }, 1e-6},
    {"reduce.softmax2", [](const GoldenFixture& f) { return array::softmax(f["reduce.x"], -1); }, 1e-6},
    {"unary.erf", [](const GoldenFixture& f) { return array::erf(f["unary.x"]); }, 1e-6},
    {"unary.gelu", [](const GoldenFixture& f) { return array::gelu(f["unary.x"]); }, 1e-6},
    {"unary.sigmoid", [](const GoldenFixture& f) { return array::sigmoid(f["unary.x"]); }, 1e-6},
    {"unary.tanh", [](const GoldenFixture& f) { return array::tanh(f["unary.x"]); }, 1e-6},
    {"glu.axis1", [](const GoldenFixture& f) { return array::glu(f["glu.x"], 1); }, 1e-6},
    {"layout.t0231", [](const GoldenFixture& f) { return array::transpose(f["layout.x"], {0, 2, 3, 1}); }, 0},
    {"layout.t0312", [](const GoldenFixture& f) { return array::transpose(f["layout.x"], {0, 3, 1, 2}); }, 0},
    {"layout.t0213", [](const GoldenFixture& f) { return array::transpose(f["layout.x"], {0, 2, 1, 3}); }, 0},
    {"layout.t3210", [](const GoldenFixture& f) { return array::transpose(f["layout.x"]); }, 0},
    {"layout.take3", [](const GoldenFixture& f) { return array::take(f["layout.x"], f["layout.idx"], 3); }, 0},
    {"layout.pad", [](const GoldenFixture& f) { return array::pad(f["layout.x"], {{0, 0}, {1, 2}, {0, 0}, {3, 0}}, 0.5f); }, 0},
    {"layout.slice", [](const GoldenFixture& f) { return array::slice(f["layout.x"], {0, 1, 0, -3}, {2, 3, 4, 5}, {1, 1, 2, 1}); }, 0},
    {"layout.concat2",
     [](const GoldenFixture& f) {
         // Appends twice the first two entries along axis 2, so that axis grows by 2. Multiplying
         // by 2.0f is exact in float, which is why a tolerance of 0 still holds.
         return array::concatenate({f["layout.x"], array::sliceAxis(f["layout.x"], 2, 0, 2) * 2.0f}, 2);
     },
     0},
    {"layout.flip3", [](const GoldenFixture& f) { return array::flip(f["layout.x"], 3); }, 0},
    {"fft.re", [](const GoldenFixture& f) { return array::real(array::rfft(f["fft.x"])); }, 1e-5},
    {"fft.im", [](const GoldenFixture& f) { return array::imag(array::rfft(f["fft.x"])); }, 1e-5},
    {"fft.irfft16", [](const GoldenFixture& f) { return array::irfft(array::makeComplex(f["fft.zre"], f["fft.zim"]), 16); }, 1e-5},
    // Fewer output samples than the bins imply: the extra bins are cropped.
    {"fft.irfft12", [](const GoldenFixture& f) { return array::irfft(array::makeComplex(f["fft.zre"], f["fft.zim"]), 12); }, 1e-5},
    {"mm.ab", [](const GoldenFixture& f) { return array::matmul(f["mm.a"], f["mm.b"]); }, 1e-5},
    {"mm.abT", [](const GoldenFixture& f) { return array::matmul(f["mm.a"], f["mm.c"], false, true); }, 1e-5},
};

// Builds each instance name from the expected key with dots turned into underscores, since gtest
// names allow only letters, digits and underscores. For example, "fft.irfft12" becomes
// fft_irfft12.
INSTANTIATE_TEST_SUITE_P(Reference, GoldenOps, ::testing::ValuesIn(kOpCases),
                         [](const ::testing::TestParamInfo<OpCase>& info) {
                             std::string name = info.param.expected;
                             for (char& ch : name) {
                                 if (ch == '.') ch = '_';
                             }
                             return name;
                         });

TEST(ArrayOps, MaxAbsDifferenceTreatsNaNOnOneSideAsInfinitelyFar) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Index 0 differs by 0.5 and index 1 is NaN on both sides, so the matching NaNs add nothing
    // and the result is exactly 0.5.
    EXPECT_EQ(array::maxAbsDifference(Array::fromVector({1, nan}), Array::fromVector({1.5f, nan})), 0.5);
    EXPECT_TRUE(std::isinf(array::maxAbsDifference(Array::fromVector({1, 2}), Array::fromVector({1, nan}))));
}

TEST(ArrayOps, LargeProductsSplitAcrossWorkersMatchAPlainLoop) {
    // Big enough that the product is cut into blocks; odd sizes exercise the block edges.
    struct Case { int64_t m, n, k; bool ta, tb; };
    // There is one shape per transpose pattern (none, a transposed, b transposed), and sizes such
    // as 301, 513 and 129 leave partial blocks at the edges.
    for (const Case c : {Case{301, 171, 129, false, false}, Case{97, 513, 200, true, false}, Case{260, 90, 300, false, true}}) {
        // With ta set, a is stored as k×m, so matmul must read it transposed. The fixed seeds 1
        // and 2 make every run draw the same data.
        const Array a = array::randomNormal(c.ta ? Shape{c.k, c.m} : Shape{c.m, c.k}, 1.0f, 1);
        const Array b = array::randomNormal(c.tb ? Shape{c.n, c.k} : Shape{c.k, c.n}, 1.0f, 2);
        const Array y = array::matmul(a, b, c.ta, c.tb);
        std::vector<float> expected(static_cast<size_t>(c.m * c.n));
        const float* pa = a.data<float>();
        const float* pb = b.data<float>();
        for (int64_t i = 0; i < c.m; ++i) {
            for (int64_t j = 0; j < c.n; ++j) {
                double s = 0.0;
                for (int64_t l = 0; l < c.k; ++l) {
                    // This mirrors the stored layouts, so a transposed a is read at l*m+i and a
                    // transposed b at j*k+l. The sum is kept in double, so the reference's own
                    // rounding is far below the allowed error.
                    s += static_cast<double>(c.ta ? pa[l * c.m + i] : pa[i * c.k + l]) * (c.tb ? pb[j * c.k + l] : pb[l * c.n + j]);
                }
                expected[static_cast<size_t>(i * c.n + j)] = static_cast<float>(s);
            }
        }
        EXPECT_TRUE(allClose(y, Array::fromVector(expected, {c.m, c.n}), 1e-3, 1e-4)) << c.m << "x" << c.n << "x" << c.k;
    }
}

TEST(ArrayOps, FftRoundTripRestoresTheSignal) {
    const Array x = array::randomNormal({4, 2, 4096}, 1.0f, 3);
    // 4096 samples give 2049 bins, and 2049 bins could also come from 4097 samples. The length
    // must therefore be passed back to irfft to get 4096.
    EXPECT_TRUE(allClose(array::irfft(array::rfft(x), 4096), x, 1e-5, 1e-4));
    // Along a middle axis too.
    const Array y = array::randomNormal({3, 10, 2}, 1.0f, 4);
    // Transforms along axis 1, where the length is 10 and the spectrum has 6 bins. The inverse is
    // told both the length and the axis.
    EXPECT_TRUE(allClose(array::irfft(array::rfft(y, -1, 1), 10, 1), y, 1e-5, 1e-4));
}

TEST(ArrayOps, ColumnInverseTransformsEqualTheTransposedIrfft) {
    // Whole spectra and spectra missing their top bins (taken as zero), over 37 columns: two full
    // blocks of columns and a partial one.
    for (const int64_t rows : {int64_t{33}, int64_t{30}}) {
        // Bins lie on axis 2 and the 37 columns on axis 3. 33 rows is 64/2+1, the full spectrum;
        // 30 rows leaves the top three bins to be taken as zero.
        const Array re = array::randomNormal({2, 3, rows, 37}, 1.0f, 5);
        const Array im = array::randomNormal({2, 3, rows, 37}, 1.0f, 6);
        // The reference irfft works on the last axis, so bins and columns are swapped before the
        // complex spectra are built.
        const Array spectra = array::makeComplex(array::transpose(re, {0, 1, 3, 2}), array::transpose(im, {0, 1, 3, 2}));
        const Array y = array::irfftColumns(re, im, 64);
        ASSERT_EQ(y.shape(), (Shape{2, 3, 37, 64}));
        EXPECT_TRUE(allClose(y, array::irfft(spectra, 64), 1e-6, 1e-5)) << rows;
    }
    // re has 4 columns and im has 5, so the shapes disagree.
    EXPECT_THROW(array::irfftColumns(Array::zeros({3, 4}), Array::zeros({3, 5}), 8), ArrayError);
}

TEST(ArrayOps, FrameSpectraLaidOutAsColumnsEqualTheRfftOfEachFrame) {
    // 21 frames of 32 samples every 8 (a full block of frames and a partial one), two signals.
    const Array x = array::randomNormal({2, 200}, 1.0f, 7);
    const Array window = array::randomNormal({32}, 1.0f, 8);
    // Frame f starts at sample 8f, so frame 20 covers samples 160 to 191, inside the 200 samples.
    const auto [re, im] = array::rfftFrameColumns(x, 32, 8, 21, window);
    // 32 samples give 32/2+1 = 17 bins, laid out as rows with the 21 frames as columns.
    ASSERT_EQ(re.shape(), (Shape{2, 17, 21}));
    // The strides are 200 to the next signal, 8 to the next frame and 1 to the next sample. This
    // builds the same frames as a view, and the window broadcasts over the last axis.
    const Array framed = array::asStrided(x, {2, 21, 32}, {200, 8, 1}, 0) * window;
    const Array spectra = array::rfft(framed, 32, -1);  // [2, 21, 17]
    EXPECT_TRUE(allClose(re, array::transpose(array::real(spectra), {0, 2, 1}), 1e-5, 1e-5));
    EXPECT_TRUE(allClose(im, array::transpose(array::imag(spectra), {0, 2, 1}), 1e-5, 1e-5));
    // Frame 22 would start at 176 and end at 208, past the 200 available samples.
    EXPECT_THROW(array::rfftFrameColumns(x, 32, 8, 23, window), ArrayError);  // the last frame would run past the end
}

// The spacing between floats near 1000 is about 6e-5, while the true variance of a ±0.01 uniform
// spread is 0.02²/12 ≈ 3.3e-5. A float-only accumulation therefore cannot resolve it, and the 1e-8
// bound catches that.
TEST(ArrayOps, GroupStatisticsOverAMillionElementsStayAccurate) {
    // A large offset with small spread: single-precision running sums lose the variance here.
    const int64_t n = 1 << 20;
    std::vector<float> v(static_cast<size_t>(n));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-0.01f, 0.01f);
    double s = 0.0;
    for (auto& e : v) {
        e = 1000.0f + dist(rng);
        s += e;
    }
    // The reference uses a two-pass mean and variance in double over the same float values.
    const double m = s / static_cast<double>(n);
    double q = 0.0;
    for (float e : v) q += (e - m) * (e - m);
    // The 1×4×(n/4) layout makes the reduction span two axes that together hold all 2^20 elements.
    const Array x = Array::fromVector(v, {1, 4, n / 4});
    EXPECT_NEAR(array::mean(x, {1, 2}).item(), m, 1e-4);
    EXPECT_NEAR(array::var(x, {1, 2}).item(), q / static_cast<double>(n), 1e-8);
}

TEST(ArrayOps, ViewsShareStorageAndWritesDetach) {
    Array x = Array::fromVector({1, 2, 3, 4, 5, 6});
    Array r = array::reshape(x, {2, -1});
    EXPECT_EQ(r.shape(), (Shape{2, 3}));
    EXPECT_TRUE(r.sharesStorageWith(x));
    // The write goes through a view that shares x's storage. x still reads 1 afterwards, so the
    // write gave r its own copy first.
    r.mutableData<float>()[0] = 42.0f;
    EXPECT_EQ(x.toVector()[0], 1.0f);
    EXPECT_EQ(r.toVector()[0], 42.0f);
    // Rows 1 and 2 of the 3×2 reshape are {3,4} and {5,6}.
    const Array rows = array::sliceAxis(x.reshaped({3, 2}), 0, 1, 3);
    EXPECT_EQ(rows.toVector(), (std::vector<float>{3, 4, 5, 6}));
    // Cutting the 2×3 matrix into 3 pieces along axis 1 gives single columns, so column 2 is {3,
    // 6}.
    const auto parts = array::split(x.reshaped({2, 3}), 3, 1);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2].toVector(), (std::vector<float>{3, 6}));
    EXPECT_EQ(array::stack({x, x}, 1).shape(), (Shape{6, 2}));
}

TEST(ArrayOps, LargeBlocksAreReusedAndCanBeHandedBack) {
    // The cache is cleared first so that buffers left by earlier tests do not distort the byte
    // counts below.
    array::clearBufferCache();
    { const Array big = Array::zeros({1 << 20}); }  // 4 MB, freed at once
    EXPECT_GE(array::bufferCacheBytes(), int64_t{4} << 20);
    {
        Array again = Array::full({1 << 20}, 2.0f);  // served from the cache, fully rewritten
        EXPECT_EQ(again.toVector()[12345], 2.0f);
        // The cache reads 0 while `again` lives, showing the cached block was taken rather than a
        // new one allocated. full must overwrite every stale element, which the check at 12345
        // samples.
        EXPECT_EQ(array::bufferCacheBytes(), 0);
    }
    // The cache is cleared again so the test leaves no cached memory behind.
    array::clearBufferCache();
    EXPECT_EQ(array::bufferCacheBytes(), 0);
}

TEST(ArrayOps, MisuseIsAnErrorNotACrash) {
    const Array a = Array::zeros({2, 3});
    // Each lambda breaks one rule. Among them: index 3 and index -4 fall outside axes of size 3
    // and 2, the matmul inner sizes 3 and 2 differ, and the transpose repeats an axis. 2^40×2^40
    // elements overflow int64, the strided view would reach element 6 of a 6-element buffer, glu
    // splits an odd length of 3, and max reduces an empty axis.
    const std::vector<std::function<void()>> misuse = {
        [&] { (void)(a + Array::zeros({4})); },
        [&] { (void)array::reshape(a, {4, -1}); },
        [&] { (void)array::take(a, Array::fromInt32({0, 3}, {2}), 1); },
        [&] { (void)array::take(a, Array::fromInt32({-4}, {1}), 0); },
        [&] { (void)array::matmul(a, a); },
        [&] { (void)array::transpose(a, {0, 0}); },
        [&] { (void)a.dim(2); },
        [&] { (void)Array::zeros({int64_t{1} << 40, int64_t{1} << 40}); },
        [&] { (void)Array::zeros({3, -1}); },
        [&] { (void)array::asStrided(a, {2, 4}, {3, 1}); },
        [&] { (void)array::glu(a, 1); },
        [&] { (void)array::concatenate({a, Array::zeros({2, 3, 1})}); },
        [&] { (void)a.data<int32_t>(); },
        [&] { (void)array::rfft(a, 0); },
        [&] { (void)array::max(Array::zeros({2, 0}), {1}); },
    };
    // The index is streamed so a failure names the lambda that did not throw.
    for (size_t i = 0; i < misuse.size(); ++i) EXPECT_THROW(misuse[i](), ArrayError) << "case " << i;
}

TEST(ArrayOps, ParallelLoopsCoverEveryIndexOnceAndPassErrorsOn) {
    // The counters are atomic because chunks run concurrently. A count other than 1 means an index
    // was skipped or visited twice.
    std::vector<std::atomic<int>> hits(100000);
    array::parallelFor(100000, 7, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)]++;
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    // The chunk holding index 600 fails, however the range is cut (one worker runs it whole).
    EXPECT_THROW(array::parallelFor(1000, 1, [](int64_t b, int64_t e) {
                     if (b <= 600 && 600 < e) throw ArrayError("chunk failed");
                 }),
                 ArrayError);
}

}  // namespace
}  // namespace ostinel
