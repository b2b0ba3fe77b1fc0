// The fused kernels: equal to their plain-array forms and to the numpy/torch references.

#include "GoldenFixture.h"

#include <numeric>

namespace ostinel {
namespace {

using testing::allClose;
using testing::GoldenFixture;

// The fixture file is read once, on the first call; every later call returns the same object.
const GoldenFixture& fused() {
    static const GoldenFixture fixture("fused.safetensors");
    return fixture;
}

// The chain of plain ops the fused normalisations replace.
Array plainGroupNorm(const Array& x, const Array& w, const Array& b, int64_t groups, float eps) {
    // The input is [B, C, ...]; C must divide by groups for the reshape below to hold whole
    // channels per group.
    const int64_t B = x.dim(0);
    const int64_t C = x.dim(1);
    // The -1 folds every trailing axis into one. For example, a two-axis [4, 12] with 4 groups
    // becomes [4, 4, 3, 1], so each (batch, group) cell holds its channels times positions.
    const Array xg = array::reshape(x, {B, groups, C / groups, -1});
    // Keeping the reduced axes gives [B, groups, 1, 1] statistics that broadcast back over xg in
    // the next step.
    const Array m = array::mean(xg, {2, 3}, true);
    const Array v = array::var(xg, {2, 3}, true);
    // The result is reshaped to x's own shape so the per-channel affine below lines up with axis
    // 1.
    const Array xn = array::reshape((xg - m) * array::rsqrt(v + eps), x.shape());
    // A shape of ones with C at axis 1 lets w and b broadcast per channel. For x = [2, 8, 5, 3] it
    // is [1, 8, 1, 1].
    Shape affine(static_cast<size_t>(x.ndim()), 1);
    affine[1] = C;
    return xn * array::reshape(w, affine) + array::reshape(b, affine);
}

// One parameter set: an input shape whose axis 1 is the channel count, and a group count that
// divides it.
struct NormCase {
    Shape shape;
    int64_t groups;
};

class FusedNormalisation : public ::testing::TestWithParam<NormCase> {};

TEST_P(FusedNormalisation, EqualsThePlainArrayChain) {
    const NormCase& c = GetParam();
    const int64_t C = c.shape[1];
    // Fixed seeds make every run draw the same data; the 0.5 offset keeps the group means away
    // from zero so the subtraction matters.
    const Array x = array::randomNormal(c.shape, 2.0f, 7) + 0.5f;
    const Array w = array::randomNormal({C}, 1.0f, 8);
    const Array b = array::randomNormal({C}, 1.0f, 9);
    const Array plain = plainGroupNorm(x, w, b, c.groups, 1e-5f);
    EXPECT_TRUE(allClose(array::fusedGroupNormGELU(x, w, b, c.groups, 1e-5f), array::gelu(plain), 1e-5, 1e-5));
    // GLU splits the channel axis in two halves, so odd channel counts such as the {3, 6, 7}
    // group-1 case... only have their GELU form checked here; C = 3 in {2, 3, 1} skips it.
    if (C % 2 == 0) {
        EXPECT_TRUE(allClose(array::fusedGroupNormGLU(x, w, b, c.groups, 1e-5f), array::glu(plain, 1), 1e-5, 1e-5));
    }
}

// The last cases probe group sizes at 32768 and one past it, a single group of 1,200,000 values,
// and groups of a single element.
INSTANTIATE_TEST_SUITE_P(Shapes, FusedNormalisation,
                         ::testing::Values(NormCase{{2, 8, 5, 3}, 2}, NormCase{{3, 6, 7}, 1}, NormCase{{2, 6, 7}, 3},
                                           NormCase{{4, 12}, 4},            // two axes: one position per channel
                                           NormCase{{1, 4, 32768}, 4},      // exactly 32768 per group
                                           NormCase{{1, 4, 32769}, 4},      // one more
                                           NormCase{{1, 2, 600000}, 1},     // a long group, statistics in chunks
                                           NormCase{{2, 3, 1}, 3}),         // one element per group
                         [](const ::testing::TestParamInfo<NormCase>& info) {
                             std::string name;
                             // The generated name joins the shape with "x" and appends the group
                             // count; for example, {2, 8, 5, 3} with 2 groups gives
                             // 2x8x5x3x2groups. gtest needs each name to be unique and built from
                             // letters, digits and underscores.
                             for (int64_t d : info.param.shape) name += std::to_string(d) + "x";
                             return name + std::to_string(info.param.groups) + "groups";
                         });

// The residual branch as plain ops: conv, norm + GELU, 1x1 conv, norm + GLU, scale, sum.
Array plainDConv(const Array& x, const std::vector<array::DConvBlockWeights>& blocks) {
    // y carries the residual: each block adds its scaled output onto the running sum, so block i
    // sees the output of every block before it.
    Array y = x;
    for (const auto& w : blocks) {
        // The conv weight is laid out [hidden, kernel, channels], as randomBranch builds it, so
        // axis 1 is the kernel length.
        const int64_t K = w.convWeight.dim(1);
        // w.dilation * (K / 2) is half the dilated kernel's reach. For K = 3 at dilation 4 it is
        // 4, which keeps the time length equal to the input's for odd K.
        Array h = array::conv1dNCL(y, w.convWeight, 1, w.dilation * (K / 2), w.dilation, 1, &w.convBias);
        h = array::gelu(plainGroupNorm(h, w.norm1Weight, w.norm1Bias, 1, w.eps));
        h = array::conv1dNCL(h, w.projectionWeight, 1, 0, 1, 1, &w.projectionBias);
        // The projection yields 2 * channels, and GLU on axis 1 halves that back to channels, so h
        // and y can be summed.
        h = array::glu(plainGroupNorm(h, w.norm2Weight, w.norm2Bias, 1, w.eps), 1);
        // The scale reshaped to [C, 1] broadcasts one factor per channel over every time step.
        y = y + h * array::reshape(w.scale, {w.scale.dim(0), 1});
    }
    return y;
}

std::vector<array::DConvBlockWeights> randomBranch(int64_t channels, int64_t hidden, int64_t kernel, int64_t depth,
                                                   std::uint64_t seed) {
    std::vector<array::DConvBlockWeights> blocks;
    for (int64_t i = 0; i < depth; ++i) {
        array::DConvBlockWeights w;
        // Each block's seeds are seed + 16 * i + k with k from 1 to 9. Since 9 < 16, no two
        // tensors in the branch share a seed.
        const auto s = [&](std::uint64_t k) { return seed + 16 * static_cast<std::uint64_t>(i) + k; };
        w.convWeight = array::randomNormal({hidden, kernel, channels}, 0.3f, s(1));
        w.convBias = array::randomNormal({hidden}, 0.5f, s(2));
        w.norm1Weight = array::randomNormal({hidden}, 1.0f, s(3));
        w.norm1Bias = array::randomNormal({hidden}, 0.5f, s(4));
        w.projectionWeight = array::randomNormal({2 * channels, 1, hidden}, 0.3f, s(5));
        w.projectionBias = array::randomNormal({2 * channels}, 0.5f, s(6));
        w.norm2Weight = array::randomNormal({2 * channels}, 1.0f, s(7));
        w.norm2Bias = array::randomNormal({2 * channels}, 0.5f, s(8));
        w.scale = array::randomNormal({channels}, 0.5f, s(9));
        // The dilation doubles per block: 1, 2, 4 and so on. The i < 62 guard keeps the shift
        // inside int64_t and falls back to 1 beyond it.
        w.dilation = i < 62 ? int64_t{1} << i : 1;
        blocks.push_back(std::move(w));
    }
    return blocks;
}

struct BranchCase {
    // hidden is the conv's output width, kernel its length, and depth the number of blocks.
    Shape shape;  // [B, C, T] or [B, C, F, T]
    int64_t hidden, kernel, depth;
};

class FusedBranch : public ::testing::TestWithParam<BranchCase> {};

TEST_P(FusedBranch, EqualsThePlainArrayChain) {
    const BranchCase& c = GetParam();
    const int64_t C = c.shape[1];
    // All cases draw their weights from seed 40, so only the shape, hidden width, kernel and depth
    // vary between them.
    const auto blocks = randomBranch(C, c.hidden, c.kernel, c.depth, 40);
    const Array x = array::randomNormal(c.shape, 1.5f, 11) + 0.25f;
    const Array fused = array::fusedDConv(x, blocks);
    // Every block adds onto the residual, so the branch must return the input's exact shape.
    ASSERT_EQ(fused.shape(), x.shape());
    if (c.shape.size() == 3) {
        EXPECT_TRUE(allClose(fused, plainDConv(x, blocks), 1e-4, 1e-5));
        return;
    }
    // Four axes: the branch runs along T for every (batch, F) row.
    const int64_t B = c.shape[0], F = c.shape[2], T = c.shape[3];
    // The input goes from [B, C, F, T] to [B, F, C, T], then (B, F) is folded into one batch axis.
    // For example, {1, 6, 5, 40} becomes [5, 6, 40] rows for the three-axis reference.
    const Array rows = array::reshape(array::transpose(x, {0, 2, 1, 3}), {B * F, C, T});
    // The folding is undone: the rows are split back into [B, F, C, T], then axes 1 and 2 are
    // swapped back to [B, C, F, T].
    const Array plain = array::transpose(array::reshape(plainDConv(rows, blocks), {B, F, C, T}), {0, 2, 1, 3});
    EXPECT_TRUE(allClose(fused, plain, 1e-4, 1e-5));
}

// One long item is cut into tiles (the last one partial); many items run one per task; a
// signal shorter than the dilated kernel reads only zeros past its ends.
INSTANTIATE_TEST_SUITE_P(Shapes, FusedBranch,
                         ::testing::Values(BranchCase{{1, 8, 1300}, 2, 3, 2}, BranchCase{{2, 6, 700}, 3, 3, 3},
                                           BranchCase{{24, 4, 37}, 2, 3, 2}, BranchCase{{1, 4, 3}, 1, 3, 3},
                                           BranchCase{{1, 6, 5, 40}, 2, 3, 2}, BranchCase{{2, 4, 16, 9}, 2, 5, 2}),
                         [](const ::testing::TestParamInfo<BranchCase>& info) {
                             // Names join the shape with "x" and add the kernel and depth, for
                             // example 1x8x1300xk3depth2.
                             std::string name;
                             for (int64_t d : info.param.shape) name += std::to_string(d) + "x";
                             return name + "k" + std::to_string(info.param.kernel) + "depth" +
                                    std::to_string(info.param.depth);
                         });

TEST(FusedKernels, ABranchWithWeightsOfAnotherWidthIsAnError) {
    // The weights expect 6 channels, but the input below has 4, so fusedDConv must refuse it.
    const auto blocks = randomBranch(6, 2, 3, 1, 3);
    EXPECT_THROW(array::fusedDConv(Array::zeros({1, 4, 10}), blocks), ArrayError);
    auto even = randomBranch(4, 2, 3, 1, 3);
    // With the layout [hidden, kernel, channels], this conv weight has kernel length 2, which
    // fusedDConv must refuse.
    even[0].convWeight = Array::zeros({2, 2, 4});
    EXPECT_THROW(array::fusedDConv(Array::zeros({1, 4, 10}), even), ArrayError);
    // A two-axis input has no batch axis, so it is refused even with matching weights.
    EXPECT_THROW(array::fusedDConv(Array::zeros({4, 10}), randomBranch(4, 2, 3, 1, 3)), ArrayError);
}

TEST(FusedKernels, NormalisationsMatchTorch) {
    // The torch references use group counts 2, 1 and 4, all for the same input, weights and bias.
    const GoldenFixture& f = fused();
    EXPECT_TRUE(allClose(array::fusedGroupNormGELU(f["gn.x"], f["gn.w"], f["gn.b"], 2, 1e-5f), f["gn.gelu2"], 1e-5, 1e-5));
    // The gate spans the whole channel axis whatever the group count.
    EXPECT_TRUE(allClose(array::fusedGroupNormGLU(f["gn.x"], f["gn.w"], f["gn.b"], 1, 1e-5f), f["gn.glu1"], 1e-5, 1e-5));
    EXPECT_TRUE(allClose(array::fusedGroupNormGLU(f["gn.x"], f["gn.w"], f["gn.b"], 4, 1e-5f), f["gn.glu4"], 1e-5, 1e-5));
}

TEST(FusedKernels, ASingleElementGroupGivesTheActivatedBias) {
    // Each of the 3 groups holds one channel at one position, so x minus its mean is exactly 0.
    // The large spread of 5 would show if any of x leaked through.
    const Array x = array::randomNormal({2, 3, 1}, 5.0f, 3);
    const Array w = Array::fromVector({2, 3, 4});
    const Array b = Array::fromVector({-1, 0, 1});
    // The normalised value is 0 * rsqrt(0 + eps) = 0, so w has no effect and each channel's output
    // is gelu of its bias.
    const Array y = array::fusedGroupNormGELU(x, w, b, 3, 1e-5f);
    EXPECT_TRUE(allClose(y, array::broadcastTo(array::gelu(b).reshaped({1, 3, 1}), {2, 3, 1}), 1e-6, 1e-6));
}

TEST(FusedKernels, PreconditionViolationsAreErrorsWithTheirMessages) {
    // Six channels with 4 groups is not divisible; the messages below must match the kernels' text
    // exactly.
    const Array w = Array::ones({6});
    const Array b = Array::zeros({6});
    try {
        (void)array::fusedGroupNormGELU(Array::zeros({1, 6, 4}), w, b, 4, 1e-5f);
        ADD_FAILURE() << "no error";
    } catch (const ArrayError& e) {
        EXPECT_STREQ(e.what(), "channels 6 not divisible by numGroups 4");
    }
    // Three channels divide into 1 group but cannot split into GLU's two halves.
    const Array w3 = Array::ones({3});
    try {
        (void)array::fusedGroupNormGLU(Array::zeros({1, 3, 4}), w3, w3, 1, 1e-5f);
        ADD_FAILURE() << "no error";
    } catch (const ArrayError& e) {
        EXPECT_STREQ(e.what(), "channels 3 must be even for GLU");
    }
    // A one-axis input has no channel axis.
    EXPECT_THROW(array::fusedGroupNormGELU(Array::zeros({6}), w, b, 1, 1e-5f), ArrayError);
    // The resampler needs three axes, [B, C, T], as every other call here passes.
    EXPECT_THROW(array::fusedResample2x(Array::zeros({2, 3})), ArrayError);
}

TEST(FusedKernels, FilterTapsAreASymmetricUnitSumHalfBand) {
    const std::vector<float> h = array::resampleFilterTaps().toVector();
    // The 63 taps centre on index 31. The checks below assert a unit sum, mirror symmetry h[k] =
    // h[62 - k], a zero first tap, and zeros at every even offset from the centre.
    ASSERT_EQ(h.size(), 63u);
    EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-6);
    // Each tap gets a tolerance relative to its own size plus a tiny absolute floor, so near-zero
    // taps are still compared.
    for (size_t k = 0; k < 63; ++k) EXPECT_NEAR(h[k], h[62 - k], 1e-5f * std::fabs(h[k]) + 1e-12f) << k;
    EXPECT_EQ(h[0], 0.0f);
    // k from 1 to 15 checks taps 33 to 61. The mirror check above then covers taps 1 to 29.
    for (int k = 1; k < 16; ++k) EXPECT_NEAR(h[31 + 2 * k], 0.0f, 1e-7) << "even offset " << 2 * k;
    EXPECT_TRUE(allClose(array::resampleFilterTaps(), fused()["taps"], 1e-7, 1e-6));
}

TEST(FusedKernels, ResamplingMatchesTheReflectedFilterReference) {
    const GoldenFixture& f = fused();
    EXPECT_TRUE(allClose(array::fusedResample2x(f["resample.x"]), f["resample.up"], 1e-5, 1e-5));
    EXPECT_TRUE(allClose(array::fusedResampleHalf(f["resample.xodd"]), f["resample.down"], 1e-5, 1e-5));
    // The halving output length rounds up: 5 samples give 3 and 4 give 2.
    EXPECT_EQ(array::fusedResampleHalf(Array::zeros({1, 2, 5})).shape(), (Shape{1, 2, 3}));
    EXPECT_EQ(array::fusedResampleHalf(Array::zeros({1, 2, 4})).shape(), (Shape{1, 2, 2}));
    // Short signals still read only inside the array (reflection, then clamping).
    EXPECT_EQ(array::fusedResample2x(Array::ones({1, 1, 1})).shape(), (Shape{1, 1, 2}));
    // A single sample gives one output sample when halved, the same round-up as above.
    EXPECT_EQ(array::fusedResampleHalf(Array::ones({1, 1, 1})).shape(), (Shape{1, 1, 1}));
}

TEST(FusedKernels, AConstantSignalStaysConstantThroughBothResamplers) {
    // The taps sum to 1, so a constant input must come out the same constant at every sample,
    // including the edges.
    const Array x = Array::full({1, 2, 300}, 0.75f);
    const std::vector<float> up = array::fusedResample2x(x).toVector();
    for (float v : up) ASSERT_NEAR(v, 0.75f, 0.75f * 1e-5f);
    const std::vector<float> down = array::fusedResampleHalf(x).toVector();
    for (float v : down) ASSERT_NEAR(v, 0.75f, 0.75f * 1e-5f);
}

TEST(FusedKernels, OverlapAddMatchesTheReferenceAndEndsInZeros) {
    const GoldenFixture& f = fused();
    // The arguments are 5 frames of length 8 at hop 2, an output length of 15, and centring on.
    // The trailing {2} is the leading output shape.
    const Array y = array::fusedISTFTOverlapAdd(f["ola.frames"], f["ola.wsq"], 5, 8, 2, 15, true, {2});
    EXPECT_TRUE(allClose(y, f["ola.y"], 1e-5, 1e-5));
    // rawLength = 4 * 2 + 8 = 16: with the centre offset 4, outputs from t = 12 on are exactly 0.
    const Array longer = array::fusedISTFTOverlapAdd(f["ola.frames"], f["ola.wsq"], 5, 8, 2, 20, true, {1, 2});
    // The leading shape {1, 2} gives two rows, each of length 20.
    EXPECT_EQ(longer.shape(), (Shape{1, 2, 20}));
    const std::vector<float> v = longer.toVector();
    for (int t = 12; t < 20; ++t) {
        // The second row starts at flat index 20, so t and 20 + t cover the same time step in both
        // rows.
        EXPECT_EQ(v[static_cast<size_t>(t)], 0.0f);
        EXPECT_EQ(v[static_cast<size_t>(20 + t)], 0.0f);
    }
    // Without centring, output t reads position t; with a zero window nothing divides by zero.
    const Array noCentre = array::fusedISTFTOverlapAdd(f["ola.frames"], Array::zeros({8}), 5, 8, 2, 16, false, {2});
    // A window of all zeros makes every window-square sum zero, yet the outputs must still be
    // finite numbers.
    for (float s : noCentre.toVector()) ASSERT_TRUE(std::isfinite(s));
    // A frame count of 6 does not match the 5 frames in the fixture, so the call is refused.
    EXPECT_THROW(array::fusedISTFTOverlapAdd(f["ola.frames"], f["ola.wsq"], 6, 8, 2, 15, true, {2}), ArrayError);
    // A window given to the kernel weighs the frames as they are added: the same as windowed frames.
    const Array window = array::randomNormal({8}, 1.0f, 9);
    const Array framesOnly = f["ola.frames"];
    // Passing the window to the kernel must equal multiplying the frames by it first; both calls
    // use the same squared-window array.
    EXPECT_TRUE(allClose(array::fusedISTFTOverlapAdd(framesOnly, f["ola.wsq"], 5, 8, 2, 15, true, {2}, &window),
                         array::fusedISTFTOverlapAdd(framesOnly * window, f["ola.wsq"], 5, 8, 2, 15, true, {2}), 1e-6,
                         1e-5));
}

}  // namespace
}  // namespace ostinel
