// Affine 4- and 8-bit quantisation: error bound, packed layout, the quantised product, and the
// replacement of every linear layer in a module tree.

#include "GoldenFixture.h"

namespace ostinel {
namespace {

using testing::allClose;

// bits is 4 or 8; groupSize must divide cols, and cols * bits must be a multiple of 32.
struct QuantCase {
    int bits;
    int64_t groupSize;
    int64_t rows, cols;
};

class Quantisation : public ::testing::TestWithParam<QuantCase> {};

TEST_P(Quantisation, DequantisedWeightsStayWithinHalfAStepAndTheProductMatchesThem) {
    const QuantCase& c = GetParam();
    const Array w = array::randomNormal({c.rows, c.cols}, 0.5f, 61);
    const array::QuantizedMatrix q = array::quantize(w, c.groupSize, c.bits);
    // Each row packs cols * bits / 32 words. For 4 bits and 128 columns that is 16 words, next to
    // 128 / 64 = 2 scales per row.
    EXPECT_EQ(q.packed.shape(), (Shape{c.rows, c.cols * c.bits / 32}));
    EXPECT_EQ(q.scales.shape(), (Shape{c.rows, c.cols / c.groupSize}));
    const Array d = array::dequantize(q);
    const std::vector<float> wv = w.toVector(), dv = d.toVector(), sv = q.scales.toVector();
    for (int64_t r = 0; r < c.rows; ++r) {
        for (int64_t j = 0; j < c.cols; ++j) {
            const size_t i = static_cast<size_t>(r * c.cols + j);
            // The step is the scale of the group that column j falls in, that is, column j /
            // groupSize of the scales.
            const float step = sv[static_cast<size_t>(r * (c.cols / c.groupSize) + j / c.groupSize)];
            // Rounding to the nearest level keeps each value within half a step; 1e-6 allows for
            // float rounding.
            ASSERT_LE(std::fabs(wv[i] - dv[i]), step * 0.5f + 1e-6f) << r << "," << j;
        }
    }
    const Array x = array::randomNormal({3, 5, c.cols}, 1.0f, 62);
    // The quantised product must equal x times the transposed dequantised weight, giving [3, 5,
    // rows].
    EXPECT_TRUE(allClose(array::quantizedMatmul(x, q), array::matmul(x, d, false, true), 1e-4, 1e-4));
}

// The cases cover both widths, groups from 8 to 128, and rows of 5 to 300.
INSTANTIATE_TEST_SUITE_P(Settings, Quantisation,
                         ::testing::Values(QuantCase{4, 64, 40, 128}, QuantCase{8, 64, 33, 192}, QuantCase{4, 32, 300, 96},
                                           QuantCase{8, 128, 7, 256}, QuantCase{4, 8, 5, 16}),
                         [](const ::testing::TestParamInfo<QuantCase>& info) {
                             const QuantCase& c = info.param;
                             return std::to_string(c.bits) + "bit_group" + std::to_string(c.groupSize) + "_" +
                                    std::to_string(c.rows) + "x" + std::to_string(c.cols);
                         });

TEST(Quantisation, PackedLayoutPutsValueJAtItsDocumentedBits) {
    // One row 0..15 in a single group: scale 1, bias 0, so the stored integers are the values.
    std::vector<float> ramp(16);
    // The ramp holds 0 to 15 in one group, so at 4 bits the scale is 1 and the stored codes equal
    // the values.
    for (int i = 0; i < 16; ++i) ramp[static_cast<size_t>(i)] = static_cast<float>(i);
    const auto q4 = array::quantize(Array::fromVector(ramp, {1, 16}), 16, 4);
    // At 4 bits, value j sits in bits 4j to 4j + 3 of word j / 8, so word 0 reads 7 down to 0 from
    // its high nibble to its low.
    EXPECT_EQ(q4.packed.data<uint32_t>()[0], 0x76543210u);
    EXPECT_EQ(q4.packed.data<uint32_t>()[1], 0xfedcba98u);
    const auto q8 = array::quantize(Array::fromVector(ramp, {1, 16}), 16, 8);
    // At 8 bits the same range spans 255 steps, so the scale is (15 - 0) / 255, compared for exact
    // equality.
    EXPECT_EQ(q8.scales.toVector()[0], 15.0f / 255.0f);
    // A flat group has scale 0 and dequantises exactly.
    const auto flat = array::quantize(Array::full({2, 32}, 0.25f), 32, 4);
    EXPECT_EQ(array::dequantize(flat).toVector(), std::vector<float>(64, 0.25f));
}

TEST(Quantisation, QuantisingATreeReplacesEveryLinearLayerAndNothingElse) {
    class Net : public nn::Module {
    public:
        // Of these layers, the attention holds four projections and the Linear one more; the conv
        // and the embedding are not linear layers.
        Net() : attention(std::make_shared<nn::MultiHeadAttention>(64, 4)), linear(std::make_shared<nn::Linear>(64, 32)),
                conv(std::make_shared<nn::Conv1d>(64, 64, 1)), embedding(std::make_shared<nn::Embedding>(10, 64)) {}
        void visit(nn::ModuleVisitor& v) override {
            v.module("attn", *attention);
            v.module("linear", *linear);
            v.module("conv", *conv);
            v.module("emb", *embedding);
        }
        std::shared_ptr<nn::MultiHeadAttention> attention;
        std::shared_ptr<nn::Linear> linear;
        std::shared_ptr<nn::Conv1d> conv;
        std::shared_ptr<nn::Embedding> embedding;
    } net;
    const Array x = array::randomNormal({2, 9, 64}, 1.0f, 71);
    const Array before = net.linear->forward(x);
    const Array attnBefore = net.attention->forward(x, x, x);
    // 48 does not divide the 64 input columns, so the call fails before any layer is replaced.
    EXPECT_THROW(nn::quantize(net, 48, 4), ArrayError);  // 48 does not divide 64: nothing changes
    EXPECT_FALSE(net.linear->isQuantized());
    // Only 4 and 8 bits are accepted; 6 is refused.
    EXPECT_THROW(nn::quantize(net, 64, 6), ArrayError);
    // Five layers are replaced: the attention's four projections and the Linear.
    EXPECT_EQ(nn::quantize(net, 64, 8), 5);
    EXPECT_TRUE(net.linear->isQuantized());
    EXPECT_TRUE(net.attention->outProj->isQuantized());
    const auto shapes = net.parameterShapes();
    // 64 columns at 8 bits pack into 64 * 8 / 32 = 16 words, and one group of 64 gives a single
    // scale per row.
    EXPECT_EQ(shapes.at("linear.weight"), (Shape{32, 16}));
    EXPECT_EQ(shapes.at("linear.scales"), (Shape{32, 1}));
    // The conv and embedding keep their float shapes, which shows the replacement touches only
    // linear layers.
    EXPECT_EQ(shapes.at("conv.weight"), (Shape{64, 1, 64}));
    EXPECT_EQ(shapes.at("emb.weight"), (Shape{10, 64}));
    // 8-bit quantisation keeps the outputs close to the float layer's.
    EXPECT_TRUE(allClose(net.linear->forward(x), before, 0.02, 0.02));
    EXPECT_TRUE(allClose(net.attention->forward(x, x, x), attnBefore, 0.02, 0.02));
}

}  // namespace
}  // namespace ostinel
