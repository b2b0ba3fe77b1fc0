// Each layer of the hybrid transformer network against the independent reference composed with
// torch (tools/reference/network/make_golden.py): the same seeded weights, norms, biases and
// scales randomised away from their initial values, compared to 1e-4 relative.

#include "NetworkTestSupport.h"

#include "separation/network/BLSTM.h"
#include "separation/network/CrossTransformer.h"
#include "separation/network/DConv.h"
#include "separation/network/HybridLayers.h"
#include "separation/network/LocalAttention.h"
#include "separation/network/SpectralPair.h"

namespace ostinel {
namespace {

using testing::fixtureParameters;
using testing::loadFixture;
using testing::withPrefix;

// The tolerance is relative: relativeError divides the largest absolute difference by the largest
// absolute reference value, so 1e-4 allows an error of at most one ten-thousandth of the peak
// reference magnitude.
constexpr double tolerance = 1e-4;

TEST(LayerGoldenTest, SpectralPair) {
    const auto f = loadFixture("spectral_pair.safetensors");
    const DemucsSpectralPair pair(16, 4, true);
    // stft returns the real and imaginary parts as two arrays, and each is checked against its own
    // stored reference.
    const auto [re, im] = pair.stft(f.at("input"));
    EXPECT_MATCHES_REFERENCE(re, f.at("re"), tolerance);
    EXPECT_MATCHES_REFERENCE(im, f.at("im"), tolerance);
    // The inverse is fed the stored reference spectrum rather than the one computed above, so an
    // error in the forward transform cannot cover up an error in the inverse; 50 is the length of
    // the signal to rebuild.
    EXPECT_MATCHES_REFERENCE(pair.istft(f.at("re"), f.at("im"), 50), f.at("istft"), tolerance);
    // The inverse gives the signal back, also through the five-axis form.
    EXPECT_MATCHES_REFERENCE(pair.istft(re, im, 50), f.at("input"), tolerance);
    // Inserting an axis at position 1 in both parts gives the five-axis input; the expected signal
    // gets the same extra axis, so the inverse must carry it through unchanged.
    const Array re5 = array::expandDims(re, 1);
    const Array im5 = array::expandDims(im, 1);
    EXPECT_MATCHES_REFERENCE(pair.istft(re5, im5, 50), array::expandDims(f.at("input"), 1), tolerance);
}

TEST(LayerGoldenTest, GroupNormalisationAndFusedActivations) {
    const auto f = loadFixture("group_norm.safetensors");
    const auto params = withPrefix(fixtureParameters(f), "gn.");
    // The group count 2 and epsilon 1e-5f given here are passed again to both fused kernels below,
    // so all three results use one grouping and one epsilon.
    GroupNormNCHW norm(2, 8, 1e-5f);
    // The weight and bias come from the fixture keys under "param.gn.", with both prefixes
    // removed.
    norm.update(params);
    const Array& x = f.at("input");
    EXPECT_MATCHES_REFERENCE(norm.forward(x), f.at("norm"), tolerance);
    // The fused kernels take the norm's own loaded weight and bias, so any mismatch comes from the
    // fused arithmetic and not from the parameters.
    EXPECT_MATCHES_REFERENCE(array::fusedGroupNormGELU(x, norm.weight(), norm.bias(), 2, 1e-5f), f.at("gelu"),
                             tolerance);
    EXPECT_MATCHES_REFERENCE(array::fusedGroupNormGLU(x, norm.weight(), norm.bias(), 2, 1e-5f), f.at("glu"),
                             tolerance);
    // The [B, C, T] form over the same data flattened gives the same normalisation.
    GroupNormNCL flat(2, 8, 1e-5f);
    flat.update(params);
    // {2, 8, 35} merges the trailing axes of the four-axis input into one axis of 35; the result
    // is reshaped back to x.shape() so it can be compared with the same "norm" reference.
    EXPECT_MATCHES_REFERENCE(array::reshape(flat.forward(array::reshape(x, {2, 8, 35})), x.shape()), f.at("norm"),
                             tolerance);
}

TEST(LayerGoldenTest, LocalAttentionWithPeriodicAndDecayTerms) {
    const auto f = loadFixture("local_state.safetensors");
    DemucsLocalState layer(8, 4, 2, 4);
    layer.update(fixtureParameters(f));
    EXPECT_MATCHES_REFERENCE(layer.forward(f.at("input")), f.at("output"), tolerance);
    // Blocks of one query give the same result as one block of all queries.
    layer.blockElements = 1;
    EXPECT_MATCHES_REFERENCE(layer.forward(f.at("input")), f.at("output"), tolerance);
}

TEST(LayerGoldenTest, WindowedBidirectionalLSTM) {
    const auto f = loadFixture("blstm.safetensors");
    DemucsBLSTM layer(4, 2, 20, true);
    layer.update(fixtureParameters(f));
    EXPECT_MATCHES_REFERENCE(layer.forward(f.at("input")), f.at("output"), tolerance);
}

TEST(LayerGoldenTest, ResidualBranchWithLSTMAndAttention) {
    const auto f = loadFixture("dconv.safetensors");
    DConv branch(16, 2, 3, true, true, 4.0f, 1e-3f);
    branch.update(fixtureParameters(f));
    EXPECT_MATCHES_REFERENCE(branch.forward(f.at("input")), f.at("output"), tolerance);
}

TEST(LayerGoldenTest, EncoderAndDecoderLayers) {
    const auto f = loadFixture("hybrid_layers.safetensors");
    const auto params = fixtureParameters(f);

    // encF and encT differ only in the ninth argument (true against false) and the twelfth (1
    // against 0), so those two arguments are what separate the layer checked on "enc_f" data from
    // the one checked on "enc_t" data.
    HEncLayer encF(4, 8, 8, 4, 2, false, 4.0f, 1e-3f, true, true, true, 1, 2, true, true, false, false);
    encF.update(withPrefix(params, "enc_f."));
    // std::nullopt leaves the optional second input of forward empty.
    EXPECT_MATCHES_REFERENCE(encF.forward(f.at("enc_f_in"), std::nullopt), f.at("enc_f_out"), tolerance);

    HEncLayer encT(4, 8, 8, 4, 2, false, 4.0f, 1e-3f, false, true, true, 0, 2, true, true, false, false);
    encT.update(withPrefix(params, "enc_t."));
    EXPECT_MATCHES_REFERENCE(encT.forward(f.at("enc_t_in"), std::nullopt), f.at("enc_t_out"), tolerance);

    // decF and decT differ only in the third argument (false against true) and the tenth (true
    // against false).
    HDecLayer decF(8, 4, false, 8, 4, 2, 4.0f, 1e-3f, false, true, true, true, 1, 2, true, true, false, false);
    decF.update(withPrefix(params, "dec_f."));
    // The decoder returns a pair, and both its output and its second "pre" array have stored
    // references; the third argument (32 here, 30 for decT) is a length, and it differs between
    // the two decoders.
    const auto [outF, preF] = decF.forward(f.at("dec_f_in"), f.at("dec_f_skip"), 32);
    EXPECT_MATCHES_REFERENCE(outF, f.at("dec_f_out"), tolerance);
    EXPECT_MATCHES_REFERENCE(preF, f.at("dec_f_pre"), tolerance);

    HDecLayer decT(8, 4, true, 8, 4, 2, 4.0f, 1e-3f, false, false, true, true, 1, 2, true, true, false, false);
    decT.update(withPrefix(params, "dec_t."));
    const auto [outT, preT] = decT.forward(f.at("dec_t_in"), f.at("dec_t_skip"), 30);
    EXPECT_MATCHES_REFERENCE(outT, f.at("dec_t_out"), tolerance);
    EXPECT_MATCHES_REFERENCE(preT, f.at("dec_t_pre"), tolerance);
}

TEST(LayerGoldenTest, CrossTransformer) {
    const auto f = loadFixture("cross_transformer.safetensors");
    CrossTransformerEncoder encoder(16, 4, 2, false, true, true, 2.0f, 10000.0f, 1.0f, true, 0);
    encoder.update(fixtureParameters(f));
    const auto [x, xt] = encoder.forward(f.at("x"), f.at("xt"), std::nullopt);
    EXPECT_MATCHES_REFERENCE(x, f.at("out_x"), tolerance);
    EXPECT_MATCHES_REFERENCE(xt, f.at("out_xt"), tolerance);
    // After one forward pass the encoder holds exactly one cached embedding, so the cache fills on
    // the first call.
    EXPECT_EQ(encoder.cachedEmbeddingCount(), 1u);

    // Post-norm layers, cross attention first, no layer scales, a batch of two.
    const auto post = loadFixture("cross_transformer_post.safetensors");
    CrossTransformerEncoder postNorm(8, 2, 3, true, false, true, 1.5f, 100.0f, 0.5f, false, 0);
    postNorm.update(fixtureParameters(post));
    // No optional third input is given, as in the first encoder; both streams come back and are
    // compared separately.
    const auto [px, pxt] = postNorm.forward(post.at("x"), post.at("xt"), std::nullopt);
    EXPECT_MATCHES_REFERENCE(px, post.at("out_x"), tolerance);
    EXPECT_MATCHES_REFERENCE(pxt, post.at("out_xt"), tolerance);
}

}  // namespace
}  // namespace ostinel
