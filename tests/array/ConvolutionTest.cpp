// Convolutions and transposed convolutions against torch (layouts mapped in the fixture script),
// in both the channels-last and the channels-first forms.

#include "GoldenFixture.h"

namespace ostinel {
namespace {

using testing::allClose;
using testing::GoldenFixture;

// The fixture is loaded once on first use and shared by all the parameterised cases below.
const GoldenFixture& conv() {
    static const GoldenFixture fixture("conv.safetensors");
    return fixture;
}

class Conv1dCases : public ::testing::TestWithParam<const char*> {};

TEST_P(Conv1dCases, MatchReferenceInBothLayouts) {
    const std::string name = GetParam();
    const GoldenFixture& f = conv();
    // cfg is read from the fixture as integers, in the order given. Indexing past its end relies
    // on the fixture holding all four.
    const auto cfg = f.ints(name + ".cfg");  // stride, padding, dilation, groups
    const Array& b = f[name + ".b"];
    // The channels-last input is [N, L, C]. The bias is passed by pointer and its tensor belongs
    // to the fixture.
    const Array y = array::conv1d(f[name + ".x"], f[name + ".w"], cfg[0], cfg[1], cfg[2], cfg[3], &b);
    EXPECT_TRUE(allClose(y, f[name + ".y"], 1e-5, 1e-5));
    // The same weights are used with the input transposed to [N, C, L]. The result is transposed
    // back so both layouts are held to the one reference.
    const Array ncl = array::conv1dNCL(array::transpose(f[name + ".x"], {0, 2, 1}), f[name + ".w"], cfg[0], cfg[1], cfg[2], cfg[3], &b);
    EXPECT_TRUE(allClose(array::transpose(ncl, {0, 2, 1}), f[name + ".y"], 1e-5, 1e-5));
}

INSTANTIATE_TEST_SUITE_P(Reference, Conv1dCases,
                         ::testing::Values("c1_basic", "c1_stride", "c1_dilated", "c1_groups", "c1_point"));

class Conv2dCases : public ::testing::TestWithParam<const char*> {};

TEST_P(Conv2dCases, MatchReferenceInBothLayouts) {
    const std::string name = GetParam();
    const GoldenFixture& f = conv();
    const auto c = f.ints(name + ".cfg");  // stride h w, padding h w, dilation h w, groups
    const Array& b = f[name + ".b"];
    // Seven cfg values are paired as height and width for stride, padding and dilation, with
    // groups last.
    const Array y = array::conv2d(f[name + ".x"], f[name + ".w"], {c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]}, c[6], &b);
    EXPECT_TRUE(allClose(y, f[name + ".y"], 1e-5, 1e-5));
    const Array nchw = array::conv2dNCHW(array::transpose(f[name + ".x"], {0, 3, 1, 2}), f[name + ".w"], {c[0], c[1]},
                                         {c[2], c[3]}, {c[4], c[5]}, c[6], &b);
    EXPECT_TRUE(allClose(array::transpose(nchw, {0, 2, 3, 1}), f[name + ".y"], 1e-5, 1e-5));
}

INSTANTIATE_TEST_SUITE_P(Reference, Conv2dCases, ::testing::Values("c2_freq", "c2_3x3", "c2_mixed"));

class ConvTranspose1dCases : public ::testing::TestWithParam<const char*> {};

TEST_P(ConvTranspose1dCases, MatchReferenceInBothLayouts) {
    const std::string name = GetParam();
    const GoldenFixture& f = conv();
    const auto c = f.ints(name + ".cfg");  // stride, padding, dilation, output padding, groups
    const Array& b = f[name + ".b"];
    // There are five scalars, and output padding comes between dilation and groups.
    const Array y = array::convTranspose1d(f[name + ".x"], f[name + ".w"], c[0], c[1], c[2], c[3], c[4], &b);
    EXPECT_TRUE(allClose(y, f[name + ".y"], 1e-5, 1e-5));
    const Array ncl =
        array::convTranspose1dNCL(array::transpose(f[name + ".x"], {0, 2, 1}), f[name + ".w"], c[0], c[1], c[2], c[3], c[4], &b);
    EXPECT_TRUE(allClose(array::transpose(ncl, {0, 2, 1}), f[name + ".y"], 1e-5, 1e-5));
}

INSTANTIATE_TEST_SUITE_P(Reference, ConvTranspose1dCases,
                         ::testing::Values("t1_decoder", "t1_dilated", "t1_groups", "t1_stride1"));

class ConvTranspose2dCases : public ::testing::TestWithParam<const char*> {};

TEST_P(ConvTranspose2dCases, MatchReferenceInBothLayouts) {
    const std::string name = GetParam();
    const GoldenFixture& f = conv();
    const auto c = f.ints(name + ".cfg");  // stride, padding, dilation, output padding (h, w each), groups
    const Array& b = f[name + ".b"];
    // Nine cfg values: four height/width pairs, then groups.
    const Array y = array::convTranspose2d(f[name + ".x"], f[name + ".w"], {c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]},
                                           {c[6], c[7]}, c[8], &b);
    EXPECT_TRUE(allClose(y, f[name + ".y"], 1e-5, 1e-5));
    const Array nchw = array::convTranspose2dNCHW(array::transpose(f[name + ".x"], {0, 3, 1, 2}), f[name + ".w"],
                                                  {c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]}, {c[6], c[7]}, c[8], &b);
    EXPECT_TRUE(allClose(array::transpose(nchw, {0, 2, 3, 1}), f[name + ".y"], 1e-5, 1e-5));
}

INSTANTIATE_TEST_SUITE_P(Reference, ConvTranspose2dCases, ::testing::Values("t2_freq", "t2_mixed"));

TEST(Convolution, TransposedConvolutionScattersWithoutAKernelFlip) {
    // y[t*S + k] += x[t] * w[k]: a unit impulse at t = 1 writes the kernel, in order, at 2..4.
    const Array w = Array::fromVector({1, 2, 3}, {1, 3, 1});
    const Array x = Array::fromVector({0, 1}, {1, 2, 1});
    // With stride 2, the output length is (2−1)·2+3 = 5. The impulse at t=1 writes w[k] at 2+k,
    // giving {0,0,1,2,3}.
    EXPECT_EQ(array::convTranspose1d(x, w, 2).toVector(), (std::vector<float>{0, 0, 1, 2, 3}));
    // And the forward convolution correlates: output t reads x[t + k] * w[k].
    const Array impulse = Array::fromVector({0, 0, 1, 0, 0}, {1, 5, 1});
    // The valid output length is 5−3+1 = 3. Output t=0 picks up x[2]·w[2]=3, t=1 picks up
    // x[2]·w[1]=2, and t=2 picks up x[2]·w[0]=1.
    EXPECT_EQ(array::conv1d(impulse, w).toVector(), (std::vector<float>{3, 2, 1}));
}

// out[n, o, lo] = bias[o] + sum over c, k and li with lo = li * stride + k - pad of w[o, k, c] x[n, c, li].
std::vector<float> directTransposed(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b,
                                    int64_t N, int64_t C, int64_t O, int64_t L, int64_t K, int64_t stride, int64_t pad,
                                    int64_t Lout) {
    // out is laid out as [N, O, Lout], and w is read as [O, K, C] to match the weight tensors
    // passed to the library.
    std::vector<float> out(static_cast<size_t>(N * O * Lout));
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t o = 0; o < O; ++o) {
            // Each output channel accumulates in double, starting from its bias, so positions no
            // input reaches keep just the bias.
            std::vector<double> acc(static_cast<size_t>(Lout), b[static_cast<size_t>(o)]);
            for (int64_t k = 0; k < K; ++k) {
                for (int64_t c = 0; c < C; ++c) {
                    for (int64_t li = 0; li < L; ++li) {
                        const int64_t lo = li * stride + k - pad;
                        // Positions cut off by padding at the front, or past Lout, are dropped.
                        // Padding crops pad samples from each end of the full scatter.
                        if (lo < 0 || lo >= Lout) continue;
                        acc[static_cast<size_t>(lo)] += static_cast<double>(w[static_cast<size_t>((o * K + k) * C + c)]) *
                                                        x[static_cast<size_t>((n * C + c) * L + li)];
                    }
                }
            }
            for (int64_t lo = 0; lo < Lout; ++lo) out[static_cast<size_t>((n * O + o) * Lout + lo)] = static_cast<float>(acc[static_cast<size_t>(lo)]);
        }
    }
    return out;
}

TEST(Convolution, TransposedAlongOneAxisMatchesTheDirectSum) {
    // Strides below, equal to and above the kernel, padding and output padding, a batch of two,
    // and long enough for many output runs: along time (1-D) and along frequency (2-D, W untouched).
    struct Case { int64_t L, K, stride, pad, outputPad; };
    // Strides are set below, equal to and above the kernel. In the last case, Lout = 89·3+2+2 =
    // 271 and stride 3 exceeds K=2, which leaves gaps that only the bias fills.
    for (const Case c : {Case{700, 8, 4, 0, 0}, Case{500, 8, 4, 2, 1}, Case{300, 3, 1, 1, 0}, Case{90, 2, 3, 0, 2}}) {
        const int64_t N = 2, C = 5, O = 3;
        const Array x = array::randomNormal({N, C, c.L}, 1.0f, 61);
        const Array w = array::randomNormal({O, c.K, C}, 0.5f, 62);
        const Array b = array::randomNormal({O}, 1.0f, 63);
        // For example, in the second case Lout = 499·4 − 4 + 8 + 1 = 2001.
        const int64_t Lout = (c.L - 1) * c.stride - 2 * c.pad + c.K + c.outputPad;
        const std::vector<float> expected = directTransposed(x.toVector(), w.toVector(), b.toVector(), N, C, O, c.L, c.K,
                                                             c.stride, c.pad, Lout);
        // The arguments are stride, padding, dilation 1, output padding, and one group.
        const Array y = array::convTranspose1dNCL(x, w, c.stride, c.pad, 1, c.outputPad, 1, &b);
        ASSERT_EQ(y.shape(), (Shape{N, O, Lout}));
        EXPECT_TRUE(allClose(y, Array::fromVector(expected, {N, O, Lout}), 1e-4, 1e-4)) << c.L << " " << c.K;
        // The same along the frequency axis, with 4 untouched columns: transpose the direct sum over them.
        const int64_t W = 4;
        const Array x2 = array::randomNormal({N, C, c.L, W}, 1.0f, 64);
        // A kernel of width 1 plus stride 1 and no padding along W keep each of the 4 columns
        // independent, so each must equal the 1-D result.
        const Array w2 = w.reshaped({O, c.K, 1, C});
        const Array y2 = array::convTranspose2dNCHW(x2, w2, {c.stride, 1}, {c.pad, 0}, {1, 1}, {c.outputPad, 0}, 1, &b);
        ASSERT_EQ(y2.shape(), (Shape{N, O, Lout, W}));
        for (int64_t col = 0; col < W; ++col) {
            const Array column = array::sliceAxis(x2, 3, col, col + 1).reshaped({N, C, c.L});
            const std::vector<float> direct = directTransposed(column.toVector(), w.toVector(), b.toVector(), N, C, O, c.L,
                                                               c.K, c.stride, c.pad, Lout);
            EXPECT_TRUE(allClose(array::sliceAxis(y2, 3, col, col + 1).reshaped({N, O, Lout}),
                                 Array::fromVector(direct, {N, O, Lout}), 1e-4, 1e-4));
        }
    }
}

TEST(Convolution, LongInputsAreProcessedInBlocksWithTheSameResult) {
    // Long enough that the gathered and scattered intermediates are cut into several blocks.
    const Array x = array::randomNormal({1, 48, 60000}, 1.0f, 11);
    const Array w = array::randomNormal({48, 3, 48}, 0.1f, 12);
    // Stride 1, padding 2 and dilation 2 span 5 taps and keep the length at 60000. Output t reads
    // inputs t−2, t and t+2.
    const Array y = array::conv1dNCL(x, w, 1, 2, 2);
    const Array head = array::conv1dNCL(array::sliceAxis(x, 2, 0, 1000), w, 1, 2, 2);
    // Up to output 997, the head reads only real samples, at most index 999. Output 998 would read
    // padding in the head but data in the full input, so only the first 998 are compared.
    EXPECT_TRUE(allClose(array::sliceAxis(y, 2, 0, 998), array::sliceAxis(head, 2, 0, 998), 1e-4, 1e-4));
    // A 2-D input whose tiles straddle rows, against the channels-last path.
    const Array x2 = array::randomNormal({1, 4, 100, 90}, 1.0f, 14);
    const Array w2 = array::randomNormal({6, 3, 3, 4}, 0.2f, 15);
    // Padding and dilation are (1, 2), and w2 is read as 6 outputs, a 3×3 kernel and 4 channels.
    const Array y2 = array::conv2dNCHW(x2, w2, {1, 1}, {1, 2}, {1, 2});
    const Array y2Last = array::conv2d(array::transpose(x2, {0, 2, 3, 1}), w2, {1, 1}, {1, 2}, {1, 2});
    EXPECT_TRUE(allClose(y2, array::transpose(y2Last, {0, 3, 1, 2}), 1e-4, 1e-4));
    const Array wt = array::randomNormal({24, 8, 48}, 0.1f, 13);
    // Stride 4 with a kernel of 8 gives (60000−1)·4+8 outputs. Each output receives at most two
    // neighbouring inputs.
    const Array yt = array::convTranspose1dNCL(x, wt, 4);
    const Array tail = array::convTranspose1dNCL(array::sliceAxis(x, 2, 59000, 60000), wt, 4);
    EXPECT_EQ(yt.dim(2), (60000 - 1) * 4 + 8);
    // An output at position p draws only on inputs near p/4. The last 3000 outputs of the slice
    // therefore see the same inputs as the whole sequence.
    EXPECT_TRUE(allClose(array::sliceAxis(yt, 2, yt.dim(2) - 3000, yt.dim(2)),
                         array::sliceAxis(tail, 2, tail.dim(2) - 3000, tail.dim(2)), 1e-4, 1e-4));
}

TEST(Convolution, ABatchOfManySmallItemsGivesEachItemsOwnResult) {
    // With at least one item per worker every item is computed whole on one thread.
    const int64_t n = array::workerCount() + 3;
    const Array x = array::randomNormal({n, 6, 40}, 1.0f, 31);
    // With 6 input channels in 2 groups, each group takes 3 inputs and produces 2 of the 4
    // outputs.
    const Array w3 = array::randomNormal({4, 3, 3}, 0.3f, 32);  // 2 groups of 3 inputs
    const Array w1 = array::randomNormal({5, 1, 6}, 0.3f, 33);
    const Array bias4 = array::randomNormal({4}, 1.0f, 34);
    // Stride 1, padding 2, dilation 2, groups 2, with bias.
    const Array dilated = array::conv1dNCL(x, w3, 1, 2, 2, 2, &bias4);
    const Array pointwise = array::conv1dNCL(x, w1);
    const Array x2 = array::randomNormal({n, 6, 5, 7}, 1.0f, 35);
    const Array w2 = array::randomNormal({4, 3, 3, 6}, 0.3f, 36);
    const Array plane = array::conv2dNCHW(x2, w2, {1, 1}, {1, 1});
    for (int64_t i = 0; i < n; ++i) {
        const Array xi = array::sliceAxis(x, 0, i, i + 1);
        // Each batch item run on its own must match its slice of the batched result.
        EXPECT_TRUE(allClose(array::sliceAxis(dilated, 0, i, i + 1), array::conv1dNCL(xi, w3, 1, 2, 2, 2, &bias4), 1e-5, 1e-5)) << i;
        EXPECT_TRUE(allClose(array::sliceAxis(pointwise, 0, i, i + 1), array::conv1dNCL(xi, w1), 1e-5, 1e-5)) << i;
        EXPECT_TRUE(allClose(array::sliceAxis(plane, 0, i, i + 1),
                             array::conv2dNCHW(array::sliceAxis(x2, 0, i, i + 1), w2, {1, 1}, {1, 1}), 1e-5, 1e-5))
            << i;
    }
    // And the channels-last form agrees with both.
    const Array last = array::conv1d(array::transpose(x, {0, 2, 1}), w3, 1, 2, 2, 2, &bias4);
    EXPECT_TRUE(allClose(array::transpose(last, {0, 2, 1}), dilated, 1e-5, 1e-5));
}

TEST(Convolution, MismatchedShapesAreErrors) {
    const Array w = Array::zeros({4, 3, 2});
    // Each case checks one rule, and w is read as 4 outputs, a kernel of 3 and 2 channels.
    EXPECT_THROW(array::conv1d(Array::zeros({1, 2, 2}), w), ArrayError);      // shorter than the kernel
    EXPECT_THROW(array::conv1d(Array::zeros({1, 5, 3}), w), ArrayError);      // channel count
    EXPECT_THROW(array::conv1d(Array::zeros({1, 5, 2}), w, 0), ArrayError);   // stride 0
    // 6 channels in 3 groups gives 2 per group, matching w, but 4 outputs cannot be split into 3
    // groups.
    EXPECT_THROW(array::conv1dNCL(Array::zeros({1, 6, 6}), w, 1, 0, 1, 3), ArrayError);  // 4 outputs in 3 groups
    const Array bias = Array::zeros({3});
    // The bias has 3 entries for 4 outputs.
    EXPECT_THROW(array::convTranspose1d(Array::zeros({1, 5, 2}), w, 1, 0, 1, 0, 1, &bias), ArrayError);
    // With one input step, Lout = 0·1 − 2·5 + 3 = −7.
    EXPECT_THROW(array::convTranspose1d(Array::zeros({1, 1, 2}), w, 1, 5), ArrayError);  // padding eats the output
}

}  // namespace
}  // namespace ostinel
