// Behaviour of the layers that the golden comparisons do not pin down on their own: the window
// recipe, the two reflect pads, block layouts and their keys, shapes, the memory ceiling of the
// transposed convolution, and the position embeddings.

#include "NetworkTestSupport.h"

#include "separation/network/BLSTM.h"
#include "separation/network/CrossTransformer.h"
#include "separation/network/DConv.h"
#include "separation/network/HTDemucsGraph.h"
#include "separation/network/HybridLayers.h"
#include "separation/network/LocalAttention.h"
#include "separation/network/SpectralPair.h"

#include <cmath>

namespace ostinel {
namespace {

// Flattens an array to its floats in storage order, for whole-array comparisons.
std::vector<float> values(const Array& a) { return a.toVector(); }

TEST(SpectralPairTest, WindowFollowsTheSinglePrecisionRecipe) {
    const DemucsSpectralPair four(4, 1, true);
    // Four samples give 4/2 + 1 = 3 frequency bins.
    EXPECT_EQ(four.freqBins(), 3);
    const auto w = values(four.windowArray());
    ASSERT_EQ(w.size(), 4u);
    // The values follow 0.5 - 0.5 cos(2 pi n / 4) in float, which gives 0, about 0.5 and 1 for n =
    // 0 to 2. That rules out the symmetric form, which would give 0.75 at n = 1.
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[1], 0.49999997f);  // 6.283185f is not 2 pi
    EXPECT_EQ(w[2], 1.0f);
    EXPECT_EQ(four.windowSquared()[1], w[1] * w[1]);
    // nfft 0 gives an empty window rather than an error.
    EXPECT_EQ(DemucsSpectralPair(0, 1, true).windowArray().size(), 0);
}

TEST(SpectralPairTest, TheTwoReflectPads) {
    const Array abcd = Array::fromVector({1, 2, 3, 4}).reshaped({1, 1, 4});
    // Reflection excludes the edge sample: [1,2,3,4] padded by 2 on each side gives 3,2 | 1,2,3,4
    // | 3,2.
    EXPECT_EQ(values(DemucsSpectralPair::reflectPad(abcd, 2, 2, 4)), (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
    // A zero left pad returns the input's own storage, not a copy.
    EXPECT_TRUE(DemucsSpectralPair::reflectPad(abcd, 0, 2, 4).sharesStorageWith(abcd));
    // The spectral pair's pad has a precondition; breaking it is an error, never a read outside.
    EXPECT_THROW(DemucsSpectralPair::reflectPad(abcd, 4, 2, 4), ArrayError);

    const Array abc = Array::fromVector({1, 2, 3}).reshaped({1, 1, 3});
    // hybridReflectPad accepts a right pad of 3 on three samples, which one reflection cannot
    // supply: the tail is 2, 1, then 1.
    EXPECT_EQ(values(hybridReflectPad(abc, 2, 3)), (std::vector<float>{3, 2, 1, 2, 3, 2, 1, 1}));
    EXPECT_EQ(values(hybridReflectPad(abc, 0, 0)), (std::vector<float>{1, 2, 3}));
    const Array one = Array::fromVector({5}).reshaped({1, 1, 1});
    // A single sample is repeated into every padded position.
    EXPECT_EQ(values(hybridReflectPad(one, 3, 2)), (std::vector<float>(6, 5.0f)));
}

TEST(SpectralPairTest, ShapesAndMagnitudeChannelOrder) {
    const DemucsSpectralPair pair(4096, 1024, true);
    const auto [re, im] = pair.stft(Array::zeros({1, 2, 4096}));
    // 4096 samples with nfft 4096 and hop 1024 give 2049 bins and 5 frames, which is 4096 / 1024 +
    // 1.
    EXPECT_EQ(re.shape(), (Shape{1, 2, 2049, 5}));
    // A requested length beyond the covered span ends in zeros.
    const DemucsSpectralPair small(16, 4, true);
    const Array x = array::randomNormal({1, 1, 40}, 1.0f, 3);
    const auto [r, i] = small.stft(x);
    const auto longer = values(small.istft(r, i, 80));
    for (std::size_t t = 48; t < 80; ++t) EXPECT_EQ(longer[t], 0.0f) << t;

    const Array re2 = Array::fromVector({1, 2}).reshaped({1, 2, 1, 1});
    const Array im2 = Array::fromVector({10, 20}).reshaped({1, 2, 1, 1});
    // With the flag true, each channel's real and imaginary parts become two adjacent channels:
    // 1,10 then 2,20. False gives the modulus sqrt(1 + 100).
    EXPECT_EQ(values(hybridMagnitude(re2, im2, true)), (std::vector<float>{1, 10, 2, 20}));
    EXPECT_NEAR(values(hybridMagnitude(re2, im2, false))[0], std::sqrt(101.0f), 1e-5);
}

// Two groups over four channels. A constant input has zero variance, so the normalised value is 0
// and each channel outputs its bias, whatever the weight.
TEST(LayerTest, GroupNormalisationOfAConstantGivesTheBias) {
    GroupNormNCL norm(2, 4, 1e-5f);
    norm.update({{"weight", Array::fromVector({2, 2, 2, 2})}, {"bias", Array::fromVector({1, 2, 3, 4})}});
    const auto out = values(norm.forward(Array::full({1, 4, 3}, 7.0f)));
    EXPECT_EQ(out, (std::vector<float>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}));
    // Three groups cannot divide four channels.
    EXPECT_THROW(GroupNormNCL(3, 4, 1e-5f), std::invalid_argument);
}

TEST(LayerTest, LayerScaleAndIdentity) {
    const Array x = Array::ones({2, 3, 4});
    DemucsLayerScale rows(3, false, 0.5f);
    rows.update({{"scale", Array::fromVector({1, 2, 3})}});
    // x has shape [2,3,4], and the scale runs along axis 1. Index 4 is item 0, channel 1, giving
    // 2. Index 20 is item 1, channel 2, giving 3.
    const auto scaled = values(rows.forward(x));
    EXPECT_EQ(scaled[0], 1.0f);
    EXPECT_EQ(scaled[4], 2.0f);
    EXPECT_EQ(scaled[12 + 8], 3.0f);
    // This scale has 4 entries, matching x's last axis. With no update, every entry keeps the
    // initial 0.25.
    EXPECT_EQ(values(DemucsLayerScale(4, true, 0.25f).forward(x)), std::vector<float>(24, 0.25f));
    DemucsIdentity identity;
    EXPECT_TRUE(identity.forward(x).sharesStorageWith(x));
}

TEST(LayerTest, TransposedConvolutionSplitsOnlyAboveTheCeiling) {
    // n = ((T - 1) * stride + K) * B * Cin * K against 9,663,676,416.
    ConvTranspose1dNCL layer(std::make_shared<nn::ConvTranspose1d>(3, 2, 8, 4));
    // A batch of one is not split even far above the ceiling.
    EXPECT_FALSE(layer.splitsBatch(1, 1 << 20, 1 << 20));
    // (T - 1) * 4 + 8 = 2^20 with T = 262143; B = 2, Cin = 576: n = 2^20 * 2 * 576 * 8 = 9,663,676,416.
    EXPECT_FALSE(layer.splitsBatch(2, 576, 262143));
    EXPECT_TRUE(layer.splitsBatch(2, 577, 262143));
    EXPECT_TRUE(layer.splitsBatch(2, std::int64_t{1} << 40, std::int64_t{1} << 40));  // overflow counts as above
    const Array x = array::randomNormal({2, 3, 5}, 1.0f, 4);
    // The output length is (5 - 1) * 4 + 8 = 24.
    EXPECT_EQ(layer.forward(x).shape(), (Shape{2, 2, 24}));
}

TEST(DConvTest, BlockLayoutAndKeys) {
    struct Case {
        std::int64_t depth;
        bool lstm, attn;
        std::vector<std::int64_t> dilations;
        std::size_t entries;
    };
    // A depth of d gives d blocks with dilations 1, 2, 4 and so on, while a negative depth gives
    // |d| blocks that all use dilation 1. A block has 7 entries, 8 with the LSTM and 9 with
    // attention as well, and its padding equals its dilation.
    const Case cases[] = {
        {0, false, false, {}, 0}, {2, false, false, {1, 2}, 7}, {-2, false, false, {1, 1}, 7},
        {4, false, false, {1, 2, 4, 8}, 7}, {1, true, true, {1}, 9}, {1, true, false, {1}, 8},
    };
    for (const auto& c : cases) {
        DConv branch(16, c.depth, 3, c.lstm, c.attn, 4.0f, 0.1f);
        ASSERT_EQ(branch.layers.size(), c.dilations.size()) << c.depth;
        for (std::size_t b = 0; b < c.dilations.size(); ++b) {
            ASSERT_EQ(branch.layers[b].layers.size(), c.entries);
            const auto& first = dynamic_cast<const DConvSlot&>(branch.layers[b].layers[0]);
            EXPECT_EQ(first.conv->dilation, c.dilations[b]);
            EXPECT_EQ(first.conv->padding, c.dilations[b]);
        }
    }
    DConv both(16, 1, 3, true, true, 4.0f, 0.1f);
    const auto shapes = both.parameterShapes();
    EXPECT_EQ(shapes.at("layers.0.layers.0.conv.weight"), (Shape{4, 3, 16}));
    // With both extras, entry 3 holds the LSTM, entry 4 the attention and entry 8 the layer scale.
    // The attention has query_decay but no query_freqs.
    EXPECT_TRUE(shapes.count("layers.0.layers.3.forward_lstms.1.Wx"));
    EXPECT_EQ(shapes.at("layers.0.layers.4.query_decay.conv.weight"), (Shape{16, 1, 4}));
    EXPECT_FALSE(shapes.count("layers.0.layers.4.query_freqs.conv.weight"));
    EXPECT_EQ(shapes.at("layers.0.layers.8.scale"), (Shape{16}));
    // Hidden width is channels divided by the compression, 48 / 8 = 6, and never less than 1: 4 /
    // 8 gives 1.
    EXPECT_EQ(DConv::hiddenWidth(48, 8.0f), 6);
    EXPECT_EQ(DConv::hiddenWidth(4, 8.0f), 1);

    // A scale of 0 makes the branch the identity; depth 0 returns the input itself.
    const Array x = array::randomNormal({2, 8, 10}, 1.0f, 5);
    // Zero layer scales reduce the branch to the identity exactly, with a difference of 0.
    EXPECT_EQ(array::maxAbsDifference(DConv(8, 2, 3, false, false, 4.0f, 0.0f).forward(x), x), 0.0);
    EXPECT_TRUE(DConv(8, 0, 3, false, false, 4.0f, 0.0f).forward(x).sharesStorageWith(x));
}

TEST(LocalAttentionTest, SingleStepReadsItsOwnContent) {
    DemucsLocalState layer(4, 2, 0, 0);
    const Array x = array::randomNormal({1, 4, 1}, 1.0f, 6);
    // With T = 1 the masked logit is the only one, so the weight is 1 and the output is
    // x + proj(content(x)).
    const Array expected = x + layer.proj->forward(layer.content->forward(x));
    EXPECT_LE(array::maxAbsDifference(layer.forward(x), expected), 1e-6);
    // The second argument must divide the first: 4 does not divide 6.
    EXPECT_THROW(DemucsLocalState(6, 4, 0, 0), std::invalid_argument);
    const auto [delta, diagonal] = DemucsLocalState::distanceMatrix(3);
    // The distance matrix holds j - i for row i and column j.
    EXPECT_EQ(values(delta), (std::vector<float>{0, 1, 2, -1, 0, 1, -2, -1, 0}));
}

TEST(BLSTMTest, WindowsAndStitching) {
    const Array frames = DemucsBLSTM::unfoldFrames(array::randomNormal({1, 2, 201}, 1.0f, 7), 200, 100);
    // 201 samples in windows of 200 taken every 100 give 3 windows.
    EXPECT_EQ(frames.shape(), (Shape{1, 2, 3, 200}));
    struct Case {
        std::optional<std::int64_t> maxSteps;
        std::int64_t length;
    };
    // With a step limit of 20, lengths of exactly 20, one more, and five times the limit all keep
    // their input shape, as does an unlimited layer.
    for (const Case c : {Case{20, 20}, Case{20, 21}, Case{20, 100}, Case{std::nullopt, 57}}) {
        DemucsBLSTM layer(3, 1, c.maxSteps, false);
        EXPECT_EQ(layer.forward(array::randomNormal({2, 3, c.length}, 1.0f, 8)).shape(), (Shape{2, 3, c.length}));
    }
    // A negative layer count is refused.
    EXPECT_THROW(DemucsBLSTM(3, -1, std::nullopt, true), std::invalid_argument);
}

TEST(HybridLayerTest, PaddingEmptyLayersAndIdentityNorms) {
    // A waveform encoder pads its input to a multiple of the stride: 10 -> 12, 12 stays.
    HEncLayer time(2, 4, 8, 4, 1, true, 4.0f, 0.0f, false, false, false, 0, 0, true, false, false, false);
    // 10 samples are padded to 12, giving (12 + 4 - 8) / 4 + 1 = 3 frames, the same as an input of
    // 12.
    EXPECT_EQ(time.forward(Array::zeros({1, 2, 10}), std::nullopt).dim(-1), (12 + 4 - 8) / 4 + 1);
    EXPECT_EQ(time.forward(Array::zeros({1, 2, 12}), std::nullopt).dim(-1), (12 + 4 - 8) / 4 + 1);
    // An empty layer is only its convolution and ignores the injection.
    const Array x = array::randomNormal({1, 2, 12}, 1.0f, 9);
    EXPECT_EQ(array::maxAbsDifference(time.forward(x, Array::ones({1, 4, 3})), applyUnary(*time.conv, x)), 0.0);
    // Without norms the encoder is GELU(conv) then GLU(rewrite); no dconv key at depth 0.
    HEncLayer plain(2, 4, 8, 4, 1, false, 4.0f, 0.0f, false, true, false, 0, 0, true, true, false, false);
    // At depth 0 the residual branch contributes no parameter key.
    EXPECT_FALSE(plain.parameterShapes().count("dconv.layers.0.layers.0.conv.weight"));
    const Array y = applyUnary(*plain.rewrite, array::gelu(applyUnary(*plain.conv, x)));
    // Comparing against GLU along axis 1 of the rewritten GELU output, within 1e-6.
    EXPECT_LE(array::maxAbsDifference(plain.forward(x, std::nullopt), array::glu(y, 1)), 1e-6);
    // A decoder without dconv still has its (empty) residual branch.
    HDecLayer dec(4, 2, true, 8, 4, 1, 4.0f, 0.0f, false, false, false, false, 0, 2, true, true, false, false);
    // The decoder's residual branch exists but holds no blocks.
    EXPECT_TRUE(dec.dconv && !dec.dconv->hasBlocks());
    // An empty decoder ignores the skip.
    HDecLayer emptyDec(4, 2, false, 8, 4, 1, 4.0f, 0.0f, true, false, false, false, 0, 0, true, true, false, false);
    const Array in = array::randomNormal({1, 4, 3}, 1.0f, 10);
    // The third argument is the requested output length. The second result is the input itself,
    // and a skip of 100 leaves the output unchanged.
    const auto [z, pre] = emptyDec.forward(in, Array::full({1, 4, 3}, 100.0f), 12);
    EXPECT_TRUE(pre.sharesStorageWith(in));
    EXPECT_EQ(z.shape(), (Shape{1, 2, 12}));
}

TEST(CrossTransformerTest, EmbeddingsAndLayerPattern) {
    const auto one = values(CrossTransformerEncoder::positionEmbedding1D(2, 4, 0, 10000.0f));
    // Per position: cos(pos), cos(pos / 10000), sin(pos), sin(pos / 10000).
    const std::vector<float> expected{1, 1, 0, 0, std::cos(1.0f), std::cos(1e-4f), std::sin(1.0f), std::sin(1e-4f)};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(one[i], expected[i], 1e-6) << i;
    const auto two = values(CrossTransformerEncoder::positionEmbedding2D(4, 2, 3, 10000.0f));
    // Channel 0 encodes the width (frame) position, channel 2 the height (bin) position.
    EXPECT_NEAR(two[0 * 6 + 1 * 3 + 2], std::sin(2.0f), 1e-6);
    EXPECT_NEAR(two[2 * 6 + 1 * 3 + 2], std::sin(1.0f), 1e-6);
    // A channel count of 6 is refused here, while 4 is accepted.
    EXPECT_THROW(CrossTransformerEncoder::positionEmbedding2D(6, 1, 1, 10.0f), std::invalid_argument);

    for (const bool crossFirst : {false, true}) {
        CrossTransformerEncoder encoder(8, 2, 5, crossFirst, true, true, 2.0f, 10000.0f, 1.0f, false, 0);
        for (std::size_t i = 0; i < 5; ++i) {
            // The five layers alternate self and cross attention. Without crossFirst the cross
            // layers are 1 and 3; with it they are 0, 2 and 4. The time stack follows the same
            // pattern.
            EXPECT_EQ(encoder.layers[i].isCross, (i % 2 == 1) != crossFirst) << i;
            EXPECT_EQ(encoder.layersT[i].isCross, encoder.layers[i].isCross);
        }
        const auto keys = encoder.parameterShapes();
        // norm3 appears only in a cross layer, so its first key sits in layer 0 or 1 depending on
        // the order. This configuration has no gamma_1 key.
        EXPECT_EQ(keys.count(crossFirst ? "layers.0.norm3.weight" : "layers.1.norm3.weight"), 1u);
        EXPECT_EQ(keys.count("layers_t.0.norm_out.gn.weight"), 1u);
        EXPECT_EQ(keys.count("layers.0.gamma_1.scale"), 0u);
    }
    // No layers: the normalised inputs plus the embeddings, no report; one cache entry per shape.
    CrossTransformerEncoder none(8, 2, 0, false, true, true, 2.0f, 10000.0f, 1.0f, true, 0);
    int reports = 0;
    SeparationMonitor monitor{nullptr, [&](float, const std::string&) { ++reports; }};
    none.forward(Array::zeros({1, 8, 2, 3}), Array::zeros({1, 8, 5}), monitor);
    none.forward(Array::zeros({1, 8, 2, 3}), Array::zeros({1, 8, 5}), monitor);
    none.forward(Array::zeros({1, 8, 2, 4}), Array::zeros({1, 8, 5}), monitor);
    EXPECT_EQ(reports, 0);
    // The repeated 2x3 input reuses its cached embedding, and the 2x4 input adds the second entry.
    EXPECT_EQ(none.cachedEmbeddingCount(), 2u);
}

TEST(HTDemucsGraphTest, DefaultTreeAndVariants) {
    const HTDemucsGraph graph(HTDemucsRuntimeConfig{});
    EXPECT_EQ(graph.encoder.size(), 4u);
    EXPECT_EQ(graph.tencoder.size(), 4u);
    // parameterShapes is not const, hence the cast on a graph declared const.
    auto& mutableGraph = const_cast<HTDemucsGraph&>(graph);
    const auto shapes = mutableGraph.parameterShapes();
    EXPECT_EQ(shapes.at("freq_emb.embedding.weight"), (Shape{512, 48}));
    EXPECT_EQ(shapes.at("encoder.0.conv.conv.weight"), (Shape{48, 8, 1, 4}));
    EXPECT_EQ(shapes.at("decoder.0.conv_tr.conv.weight"), (Shape{192, 8, 1, 384}));
    EXPECT_EQ(shapes.at("decoder.3.conv_tr.conv.weight"), (Shape{16, 8, 1, 48}));
    EXPECT_EQ(shapes.at("tdecoder.3.conv_tr.conv.weight"), (Shape{8, 8, 48}));
    // Only the last spectral decoder is checked for the last flag here.
    EXPECT_TRUE(graph.decoder[3].last);
    EXPECT_FALSE(shapes.count("channel_upsampler.conv.weight"));
    EXPECT_EQ(graph.flopCount(1, 352800) / 1e9, graph.flopCount(1, 100) / 1e9);  // padded to 8 s either way

    // Variants on a small network (depth 2, width 8: transformer width 16).
    HTDemucsRuntimeConfig small;
    small.depth = 2;
    small.channels = 8;
    small.nFFT = 256;
    small.tLayers = 1;
    small.tHeads = 4;
    HTDemucsRuntimeConfig bottom = small;
    bottom.bottomChannels = 32;
    HTDemucsGraph wide(bottom);
    // A bottom width of 32 adds a down-sampler from 32 back to the transformer width 16. The
    // transformer's input norm then runs at 32.
    EXPECT_EQ(wide.parameterShapes().at("channel_downsampler_t.conv.weight"), (Shape{16, 1, 32}));
    EXPECT_EQ(wide.parameterShapes().at("crosstransformer.norm_in.weight"), (Shape{32}));
    HTDemucsRuntimeConfig timeWidth = small;
    timeWidth.channelsTime = 4;
    HTDemucsGraph narrow(timeWidth);
    // channelsTime changes only the waveform branch's first convolution to 4 outputs; the spectral
    // branch keeps 8.
    EXPECT_EQ(narrow.parameterShapes().at("tencoder.0.conv.conv.weight"), (Shape{4, 8, 2}));
    EXPECT_EQ(narrow.parameterShapes().at("encoder.0.conv.conv.weight"), (Shape{8, 8, 1, 4}));
    HTDemucsRuntimeConfig noLayers = small;
    noLayers.tLayers = 0;
    HTDemucsGraph plain(noLayers);
    // With tLayers 0 no parameter name begins with crosstransformer.layers.
    for (const auto& entry : plain.parameterShapes()) {
        EXPECT_EQ(entry.first.rfind("crosstransformer.layers", 0), std::string::npos) << entry.first;
    }
}

}  // namespace
}  // namespace ostinel
