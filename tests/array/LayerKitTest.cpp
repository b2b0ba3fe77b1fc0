// The layer kit: keyed parameter trees, strict update, and the layers against torch.

#include "GoldenFixture.h"

#include "array/Internal.h"

#include <functional>

namespace ostinel {
namespace {

using testing::allClose;
using testing::GoldenFixture;

// The fixture file is read once, on the first call, and shared by every test that uses it.
const GoldenFixture& layers() {
    static const GoldenFixture fixture("layers.safetensors");
    return fixture;
}

// A small tree with every kind of child: a parameter, a module, a list, an optional module.
class Block : public nn::Module {
public:
    // The conv is 2 inputs to 3 outputs with kernel 3. Of the two LSTMs, the first takes 3 inputs
    // and the second 2, so the second's input matches the first's hidden size.
    explicit Block(bool withNorm)
        : conv(std::make_shared<nn::Conv1d>(2, 3, 3)), scale(Array::ones({3})) {
        lstms.append(std::make_shared<nn::LSTM>(3, 2));
        lstms.append(std::make_shared<nn::LSTM>(2, 2));
        if (withNorm) norm = std::make_shared<nn::LayerNorm>(3);
    }
    // Each name given to the visitor becomes a key prefix. List entries are keyed by index, for
    // example lstms.0, and nested parameters are joined with dots.
    void visit(nn::ModuleVisitor& v) override {
        v.module("conv", *conv);
        v.parameter("scale", scale);
        v.module("lstms", lstms);
        // When norm is null, nothing is visited, so a block without it has no norm keys at all.
        if (norm) v.module("norm", *norm);
    }
    std::shared_ptr<nn::Conv1d> conv;
    Array scale;
    nn::ModuleList<nn::LSTM> lstms;
    std::shared_ptr<nn::LayerNorm> norm;
};

// Seeds start at 100 and rise in the map's key order, so the same module always gets the same
// weights.
std::map<std::string, Array> freshWeights(nn::Module& m) {
    std::map<std::string, Array> w;
    uint64_t seed = 100;
    for (const auto& [key, shape] : m.parameterShapes()) w[key] = array::randomNormal(shape, 1.0f, seed++);
    return w;
}

TEST(LayerKit, KeysFollowTheTreeAndAbsentChildrenHaveNone) {
    Block withNorm(true);
    Block without(false);
    // Conv weights read [out, kernel, in]. Each LSTM stacks four gates of hidden size 2 into 8
    // rows, with Wx's width equal to that layer's input size.
    const std::map<std::string, Shape> expected = {
        {"conv.weight", {3, 3, 2}}, {"conv.bias", {3}},          {"scale", {3}},
        {"lstms.0.Wx", {8, 3}},     {"lstms.0.Wh", {8, 2}},      {"lstms.0.bias", {8}},
        {"lstms.1.Wx", {8, 2}},     {"lstms.1.Wh", {8, 2}},      {"lstms.1.bias", {8}},
        {"norm.weight", {3}},       {"norm.bias", {3}},
    };
    EXPECT_EQ(withNorm.parameterShapes(), expected);
    auto noNorm = expected;
    noNorm.erase("norm.weight");
    noNorm.erase("norm.bias");
    EXPECT_EQ(without.parameterShapes(), noNorm);
}

TEST(LayerKit, StrictUpdateRejectsMissingExtraAndMisshapedKeysAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(std::map<std::string, Array>&)> spoil;
        nn::UpdateError::Kind kind;
        const char* key;
    };
    // Each case spoils one key of an otherwise valid map. The shape case keeps conv.weight's
    // element count of 18 but reorders its dimensions.
    const Case cases[] = {
        {"missing", [](auto& w) { w.erase("lstms.1.Wh"); }, nn::UpdateError::Kind::missingParameter, "lstms.1.Wh"},
        {"extra", [](auto& w) { w["lstms.2.Wx"] = Array::zeros({8, 2}); }, nn::UpdateError::Kind::unexpectedKey, "lstms.2.Wx"},
        {"absent optional child", [](auto& w) { w["norm.weight"] = Array::zeros({3}); }, nn::UpdateError::Kind::unexpectedKey,
         "norm.weight"},
        {"shape", [](auto& w) { w["conv.weight"] = Array::zeros({3, 2, 3}); }, nn::UpdateError::Kind::shapeMismatch, "conv.weight"},
        {"dtype", [](auto& w) { w["scale"] = Array::zeros({3}, Dtype::int32); }, nn::UpdateError::Kind::dtypeMismatch, "scale"},
    };
    for (const Case& c : cases) {
        // A fresh block per case keeps one case's outcome from reaching the next.
        Block block(false);
        const std::vector<float> before = block.conv->weight.toVector();
        auto weights = freshWeights(block);
        c.spoil(weights);
        try {
            block.update(weights);
            ADD_FAILURE() << c.name << ": update accepted spoiled weights";
        } catch (const nn::UpdateError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_EQ(e.key(), c.key) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << c.name;
        }
        // Every spoiled map still holds a valid conv.weight, except the shape case, where it is
        // the bad key. An unchanged conv weight therefore shows that update checks all keys before
        // it writes any.
        EXPECT_EQ(block.conv->weight.toVector(), before) << c.name << ": a failed update changed the module";
    }
    // This is the positive control: an unspoiled map is accepted and its values land in the
    // module.
    Block block(false);
    const auto weights = freshWeights(block);
    block.update(weights);
    EXPECT_EQ(block.lstms[1].Wh.toVector(), weights.at("lstms.1.Wh").toVector());
}

TEST(LayerKit, LstmMatchesTorch) {
    const GoldenFixture& f = layers();
    nn::LSTM lstm(5, 4);
    // The keys have no prefix because they are given to the LSTM itself, not to a parent module.
    lstm.update({{"Wx", f["lstm.Wx"]}, {"Wh", f["lstm.Wh"]}, {"bias", f["lstm.bias"]}});
    const auto [hidden, cell] = lstm.forward(f["lstm.x"]);
    EXPECT_TRUE(allClose(hidden, f["lstm.hidden"], 1e-5, 1e-5));
    EXPECT_TRUE(allClose(cell, f["lstm.cell"], 1e-5, 1e-5));
    // Unbatched input gives the first batch item's sequence.
    const auto [single, singleCell] = lstm.forward(array::sliceAxis(f["lstm.x"], 0, 0, 1).reshaped({7, 5}));
    // The unbatched call returns [7, 4], compared with batch item 0 of the reference hidden
    // sequence.
    EXPECT_TRUE(allClose(single, array::sliceAxis(f["lstm.hidden"], 0, 0, 1).reshaped({7, 4}), 1e-5, 1e-5));
}

TEST(LayerKit, ManySequencesRunTheSameRecurrenceAsOneAtATime) {
    // Enough sequences that each worker runs whole recurrences on its own share.
    nn::LSTM lstm(6, 5);
    // Adding 3 to a multiple of the worker count keeps the sequences from splitting evenly among
    // the workers.
    const int64_t n = 4 * array::workerCount() + 3;
    const Array x = array::randomNormal({n, 9, 6}, 1.0f, 81);
    const auto [all, allCells] = lstm.forward(x);
    // Every fifth sequence is rerun alone, spread across the shares the workers received.
    for (int64_t i = 0; i < n; i += 5) {
        const auto [one, oneCells] = lstm.forward(array::sliceAxis(x, 0, i, i + 1));
        EXPECT_TRUE(allClose(array::sliceAxis(all, 0, i, i + 1), one, 1e-6, 1e-6)) << i;
        EXPECT_TRUE(allClose(array::sliceAxis(allCells, 0, i, i + 1), oneCells, 1e-6, 1e-6)) << i;
    }
    // Initial states are used by both paths.
    const Array h0 = array::randomNormal({n, 5}, 1.0f, 82);
    const Array c0 = array::randomNormal({n, 5}, 1.0f, 83);
    const auto [withState, unused] = lstm.forward(x, &h0, &c0);
    const Array h0one = array::sliceAxis(h0, 0, 2, 3), c0one = array::sliceAxis(c0, 0, 2, 3);
    const auto [oneWithState, unused2] = lstm.forward(array::sliceAxis(x, 0, 2, 3), &h0one, &c0one);
    EXPECT_TRUE(allClose(array::sliceAxis(withState, 0, 2, 3), oneWithState, 1e-6, 1e-6));
    // Random initial states must change the outputs; otherwise the states passed in were ignored.
    EXPECT_FALSE(allClose(withState, all, 1e-3, 1e-3));
}

TEST(LayerKit, MultiHeadAttentionMatchesTorch) {
    const GoldenFixture& f = layers();
    // The width is 8, split across 2 heads.
    nn::MultiHeadAttention attention(8, 2);
    std::map<std::string, Array> weights;
    // The fixture keys carry a "mha." prefix that the module's own keys lack.
    for (const char* proj : {"query_proj", "key_proj", "value_proj", "out_proj"}) {
        weights[std::string(proj) + ".weight"] = f[std::string("mha.") + proj + ".weight"];
        weights[std::string(proj) + ".bias"] = f[std::string("mha.") + proj + ".bias"];
    }
    attention.update(weights);
    EXPECT_TRUE(allClose(attention.forward(f["mha.q"], f["mha.k"], f["mha.v"]), f["mha.y"], 1e-5, 1e-5));
}

TEST(LayerKit, AttentionGivesTheSameResultWhenItsInputsAreOneArray) {
    // One input projected several ways takes a stacked product; copies of it take one product per
    // projection. New weights must reach the stacked product too.
    nn::MultiHeadAttention attention(16, 4);
    const Array x = array::randomNormal({2, 9, 16}, 1.0f, 41);
    const Array q = array::randomNormal({2, 5, 16}, 1.0f, 42);
    // Adding 0 yields a distinct array with equal values, so the attention cannot tell it is the
    // same input and takes the per-projection path.
    const auto copyOf = [](const Array& a) { return a + 0.0f; };
    // The second round runs after new weights are loaded, so a stacked product built from the old
    // weights would fail it.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(allClose(attention.forward(x, x, x), attention.forward(x, copyOf(x), copyOf(x)), 1e-5, 1e-4));
        EXPECT_TRUE(allClose(attention.forward(q, x, x), attention.forward(q, x, copyOf(x)), 1e-5, 1e-4));
        std::map<std::string, Array> weights;
        std::uint64_t seed = 50;
        for (const char* proj : {"query_proj", "key_proj", "value_proj", "out_proj"}) {
            weights[std::string(proj) + ".weight"] = array::randomNormal({16, 16}, 0.5f, ++seed);
            weights[std::string(proj) + ".bias"] = array::randomNormal({16}, 0.5f, ++seed);
        }
        attention.update(weights);
    }
}

TEST(LayerKit, AttentionBlocksOverLongQueryListsGiveTheDirectResult) {
    // 700 queries are processed in several blocks; compare with softmax(q k^T) v written out.
    const Array q = array::randomNormal({1, 2, 700, 16}, 1.0f, 21);
    const Array k = array::randomNormal({1, 2, 90, 16}, 1.0f, 22);
    const Array v = array::randomNormal({1, 2, 90, 16}, 1.0f, 23);
    // The shapes are [batch, heads, positions, 16]. The scale 0.25 is 1 / sqrt(16), and the true
    // flag transposes k so scores are [700, 90] per head.
    const Array direct = array::matmul(array::softmax(array::matmul(q, k, false, true) * 0.25f, -1), v);
    EXPECT_TRUE(allClose(nn::scaledDotProductAttention(q, k, v, 0.25f), direct, 1e-5, 1e-4));
    // The [700, 90] mask is added to every head's scores before the softmax.
    const Array mask = array::randomNormal({700, 90}, 1.0f, 24);
    const Array maskedDirect = array::matmul(array::softmax(array::matmul(q, k, false, true) * 0.25f + mask, -1), v);
    EXPECT_TRUE(allClose(nn::scaledDotProductAttention(q, k, v, 0.25f, &mask), maskedDirect, 1e-5, 1e-4));
}

TEST(LayerKit, AttentionRowKernelMatchesADoublePrecisionSoftmax) {
    // Row lengths around the vector width, a long row, and a score far below the maximum (whose
    // weight is about the smallest normal float, never a NaN or a negative).
    for (const int64_t n : {1, 15, 16, 17, 90, 2760}) {
        std::vector<float> row(static_cast<size_t>(n));
        // The values sin * 12 stay within [-12, 12], so every weight except the planted -1000 is a
        // representable float.
        for (int64_t i = 0; i < n; ++i) row[static_cast<size_t>(i)] = std::sin(0.37f * static_cast<float>(i)) * 12.0f;
        if (n > 2) row[1] = -1000.0f;
        double maximum = row[0];
        for (float v : row) maximum = std::max<double>(maximum, v);
        double total = 0.0;
        for (float v : row) total += std::exp(static_cast<double>(v) - maximum);
        std::vector<float> weights = row;
        float inverseTotal = 0.0f;
        // The kernel overwrites the row in place with exp(v - max) and stores 1 / sum in
        // inverseTotal; it does not scale the row.
        array::detail::softmaxRowsUnnormalised(weights.data(), 1, n, &inverseTotal);
        EXPECT_NEAR(inverseTotal, 1.0 / total, 1e-6 / total) << n;
        for (int64_t i = 0; i < n; ++i) {
            const double expected = std::exp(static_cast<double>(row[static_cast<size_t>(i)]) - maximum);
            // Every expected value is at most 1 because the maximum is subtracted, so the
            // tolerance is effectively an absolute 2e-7.
            ASSERT_NEAR(weights[static_cast<size_t>(i)], expected, 2e-7 * std::max(1.0, expected)) << n << " " << i;
        }
        if (n > 2) {
            EXPECT_GE(weights[1], 0.0f);
            EXPECT_LT(weights[1], 1.3e-38f);
        }
    }
    // A NaN in a row must stay NaN in its output, not be turned into a finite weight.
    std::vector<float> withNaN{1.0f, std::nanf(""), 2.0f};
    float inverseTotal = 0.0f;
    array::detail::softmaxRowsUnnormalised(withNaN.data(), 1, 3, &inverseTotal);
    EXPECT_TRUE(std::isnan(withNaN[1]));
}

TEST(LayerKit, NormalisationsAndLinearMatchTorch) {
    const GoldenFixture& f = layers();
    nn::LayerNorm ln(6);
    ln.update({{"weight", f["ln.w"]}, {"bias", f["ln.b"]}});
    EXPECT_TRUE(allClose(ln.forward(f["ln.x"]), f["ln.y"], 1e-5, 1e-5));
    // Six channels in 3 groups, with the weight and bias loaded from the fixture.
    nn::GroupNorm gn(3, 6, 1e-5f, true, true);
    gn.update({{"weight", f["gn.w"]}, {"bias", f["gn.b"]}});
    EXPECT_TRUE(allClose(gn.forward(f["gn.x"]), f["gn.y"], 1e-5, 1e-5));
    nn::Linear linear(5, 4);
    linear.update({{"weight", f["lin.w"]}, {"bias", f["lin.b"]}});
    EXPECT_TRUE(allClose(linear.forward(f["lin.x"]), f["lin.y"], 1e-5, 1e-5));
}

TEST(LayerKit, GroupNormGroupingsDifferOnlyInWhichChannelsShareStatistics) {
    // With one group both groupings normalise everything together; with C groups each channel alone.
    const Array x = array::randomNormal({2, 5, 4}, 2.0f, 31);
    // x is [2, 5, 4], with the 4 channels on the last axis. The two layers in each pair differ
    // only in their last constructor flag.
    nn::GroupNorm oneA(1, 4, 1e-5f, true, true), oneB(1, 4, 1e-5f, true, false);
    EXPECT_TRUE(allClose(oneA.forward(x), oneB.forward(x), 1e-6, 1e-6));
    nn::GroupNorm perChannel(4, 4, 1e-5f, true, true), perChannelModulo(4, 4, 1e-5f, true, false);
    EXPECT_TRUE(allClose(perChannel.forward(x), perChannelModulo.forward(x), 1e-6, 1e-6));
    // The statistics are taken over axis 1 per channel, with no scale or shift. The match
    // therefore also needs the unloaded layer's affine parameters to leave values unchanged.
    const Array expected = (x - array::mean(x, {1}, true)) * array::rsqrt(array::var(x, {1}, true) + 1e-5f);
    EXPECT_TRUE(allClose(perChannel.forward(x), expected, 1e-5, 1e-5));
}

TEST(LayerKit, EmbeddingLooksUpRowsAndRefusesOutOfRangeIndices) {
    nn::Embedding embedding(4, 3);
    const Array table = array::randomNormal({4, 3}, 1.0f, 41);
    embedding.update({{"weight", table}});
    // Indices are int32; index 3 appears twice, and both lookups must return table row 3.
    const Array rows = embedding.forward(Array::fromInt32({3, 0, 3}, {3}));
    EXPECT_EQ(rows.shape(), (Shape{3, 3}));
    // Zero tolerances demand an exact copy of the table row.
    EXPECT_TRUE(allClose(array::sliceAxis(rows, 0, 0, 1), array::sliceAxis(table, 0, 3, 4), 0, 0));
    // Index 4 equals the table size, one past the last row.
    EXPECT_THROW(embedding.forward(Array::fromInt32({4}, {1})), ArrayError);
}

TEST(LayerKit, ChannelsFirstConvolutionLayersEqualTheChannelsLastForm) {
    nn::Conv2d conv(3, 5, {3, 1}, {2, 1}, {1, 0});
    nn::ConvTranspose2d deconv(5, 2, {4, 1}, {2, 1});
    const Array x = array::randomNormal({2, 3, 11, 4}, 1.0f, 51);
    const Array y = conv.forwardNCHW(x);
    // Transposing by {0, 2, 3, 1} turns NCHW into NHWC, and {0, 3, 1, 2} turns it back, so both
    // paths yield the same layout.
    EXPECT_TRUE(allClose(y, array::transpose(conv.forward(array::transpose(x, {0, 2, 3, 1})), {0, 3, 1, 2}), 1e-5, 1e-5));
    const Array z = deconv.forwardNCHW(y);
    // y has height 6, so the transposed conv gives (6 - 1) * 2 + 4 = 14 rows, with the width of 4
    // unchanged.
    EXPECT_EQ(z.shape(), (Shape{2, 2, (6 - 1) * 2 + 4, 4}));
    EXPECT_TRUE(allClose(z, array::transpose(deconv.forward(array::transpose(y, {0, 2, 3, 1})), {0, 3, 1, 2}), 1e-5, 1e-5));
}

}  // namespace
}  // namespace ostinel
