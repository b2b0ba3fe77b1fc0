// Configuration parsing and the refusal of configurations that cannot run, for the hybrid network
// without a transformer and the time-domain network; the level plan and the valid length.

#include "separation/common/DemucsError.h"
#include "separation/network/DemucsGraph.h"
#include "separation/network/HDemucsGraph.h"

#include "array/ArrayLibrary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ostinel {
namespace {

using nlohmann::json;

TEST(OtherNetworksConfigTest, HDemucsParsing) {
    // An empty object yields a configuration equal to a default-constructed one.
    const HDemucsRuntimeConfig defaults = HDemucsRuntimeConfig::fromConfig(json::object());
    EXPECT_EQ(defaults, HDemucsRuntimeConfig{});
    EXPECT_EQ(defaults.sources, (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
    EXPECT_EQ(defaults.depth, 6);
    EXPECT_FALSE(defaults.channelsTime.has_value());

    // When kwargs is an object, its depth of 4 is used instead of the outer depth of 7.
    EXPECT_EQ(HDemucsRuntimeConfig::fromConfig(json{{"kwargs", {{"depth", 4}}}, {"depth", 7}}).depth, 4);
    EXPECT_EQ(HDemucsRuntimeConfig::fromConfig(json{{"kwargs", {{"channels", 8}}}, {"depth", 7}}).depth, 6)
        << "the outer keys are ignored once kwargs is an object";
    // channels_time accepts only a JSON integer: the string "64" and the fraction 64.5 both leave
    // it unset.
    EXPECT_FALSE(HDemucsRuntimeConfig::fromConfig(json{{"channels_time", "64"}}).channelsTime.has_value());
    EXPECT_EQ(HDemucsRuntimeConfig::fromConfig(json{{"channels_time", 64}}).channelsTime, 64);
    EXPECT_FALSE(HDemucsRuntimeConfig::fromConfig(json{{"channels_time", 64.5}}).channelsTime.has_value());
    // Non-numeric list entries are dropped and the numbers kept, while a scalar in place of the
    // list gives an empty list.
    EXPECT_EQ(HDemucsRuntimeConfig::fromConfig(json{{"multi_freqs", {0.25, "x", 0.5}}}).multiFreqs,
              (std::vector<float>{0.25f, 0.5f}));
    EXPECT_TRUE(HDemucsRuntimeConfig::fromConfig(json{{"multi_freqs", 0.5}}).multiFreqs.empty());
    // A sources list with a non-string entry is rejected as a whole and falls back to the four
    // defaults, and a wrongly typed freq_emb keeps its default of 0.2.
    EXPECT_EQ(HDemucsRuntimeConfig::fromConfig(json{{"sources", {"a", 1}}}).sources, defaults.sources);
    EXPECT_FLOAT_EQ(HDemucsRuntimeConfig::fromConfig(json{{"freq_emb", "nope"}}).freqEmb, 0.2f);
}

TEST(OtherNetworksConfigTest, HDemucsDefaultLevelPlan) {
    const HDemucsRuntimeConfig config;
    const auto levels = config.levels();
    ASSERT_EQ(levels.size(), 6u);
    // Widths double at each level, starting from 48.
    const std::vector<std::int64_t> widths{48, 96, 192, 384, 768, 1536};
    // Each frequency level divides the rows by 4, from 2048 to 8; the sixth level has no frequency
    // axis, so its rows are not checked.
    const std::vector<std::int64_t> rows{2048, 512, 128, 32, 8};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(levels[i].encoderOut, widths[i]);
        EXPECT_EQ(levels[i].freq, i < 5);
        EXPECT_EQ(levels[i].lastFreq, i == 4);
        EXPECT_EQ(levels[i].norm, i >= 4);
        if (i < 5) {
            EXPECT_EQ(levels[i].freqRows, rows[i]);
        }
    }
    // Level 4 receives 8 rows and uses kernel 8 with no padding, which leaves (8 - 8) / stride + 1
    // = 1 row for any stride; this is where the frequency axis collapses, matching lastFreq at i
    // == 4.
    EXPECT_EQ(levels[4].kernel, 8);
    EXPECT_FALSE(levels[4].pad);
    EXPECT_EQ(levels[5].kernel, 4);
    EXPECT_EQ(levels[5].stride, 2);
    EXPECT_EQ(levels[0].decoderOut, 16);
    EXPECT_EQ(levels[0].timeDecoderOut, 8);
    // The frequency embedding covers 512 rows, the row count of level 1 in the plan above.
    EXPECT_EQ(config.frequencyEmbeddingRows(), 512);
    EXPECT_NO_THROW(config.validateForBuilding());
}

TEST(OtherNetworksConfigTest, HDemucsSmallGraphKeysAndLayers) {
    // Five levels over nfft 256: three frequency levels (the third collapses), two time-only.
    const json kwargs = {{"channels", 4}, {"nfft", 256}, {"depth", 5}, {"norm_groups", 2}, {"dconv_attn", 9},
                         {"dconv_lstm", 9}, {"multi_freqs", {0.5}}, {"freq_emb", 0.0}};
    HDemucsGraph graph(HDemucsRuntimeConfig::fromConfig(kwargs));
    EXPECT_EQ(graph.encoder.size(), 5u);
    // Only three levels get time encoders and decoders; the third time encoder, at the collapsing
    // level, is empty.
    EXPECT_EQ(graph.tencoder.size(), 3u);
    EXPECT_EQ(graph.tdecoder.size(), 3u);
    EXPECT_TRUE(graph.tencoder[2].empty);
    // Decoders are indexed from the deepest level, so the empty time decoder is at index 0 while
    // the empty time encoder is at index 2.
    EXPECT_TRUE(graph.tdecoder[0].empty) << "the deepest time decoder is the empty one";
    // A freq_emb of 0.0 turns the embedding off, and the loop below checks that no parameter key
    // starts with "freq_emb".
    EXPECT_FALSE(graph.freqEmb);
    const auto shapes = graph.parameterShapes();
    // multi_freqs {0.5} gives encoder and decoder levels a second band ("layers.1"); encoder 2 has
    // a plain "conv" key with no bands.
    EXPECT_TRUE(shapes.count("encoder.0.layers.1.conv.conv.weight"));
    EXPECT_TRUE(shapes.count("decoder.4.layers.1.conv_tr.conv.weight"));
    EXPECT_TRUE(shapes.count("encoder.1.layers.0.conv.conv.weight")) << "two multi-band levels by default";
    EXPECT_TRUE(shapes.count("encoder.2.conv.conv.weight"));
    for (const auto& entry : shapes) EXPECT_NE(entry.first.rfind("freq_emb", 0), 0u);
}

TEST(OtherNetworksConfigTest, HDemucsSpectrogramSteps) {
    // [a, b, c] padded by 2 and 3 mirrors and clamps: [c, b, a, b, c, b, a, a].
    const Array padded = HDemucsGraph::reflectPad(Array::fromVector({1.0f, 2.0f, 3.0f}, {1, 1, 3}), 2, 3);
    EXPECT_EQ(padded.toVector(), (std::vector<float>{3, 2, 1, 2, 3, 2, 1, 1}));
    // Padding by zero on both sides returns the input unchanged.
    EXPECT_EQ(HDemucsGraph::reflectPad(Array::fromVector({1.0f, 2.0f}, {1, 1, 2}), 0, 0).toVector(),
              (std::vector<float>{1, 2}));

    // Default STFT size: 44100 samples give 44 frames of 2048 bins, and come back whole.
    const json kwargs = {{"channels", 4}, {"depth", 1}, {"dconv_mode", 0}, {"freq_emb", 0}};
    // Both values of hybrid_old must give the same shapes.
    for (const bool old : {false, true}) {
        json k = kwargs;
        k["hybrid_old"] = old;
        HDemucsGraph graph(HDemucsRuntimeConfig::fromConfig(k));
        const Array mix = array::randomNormal({1, 2, 44100}, 0.5f, 2);
        const auto [re, im] = graph.spec(mix);
        EXPECT_EQ(re.shape(), (Shape{1, 2, 2048, 44}));
        EXPECT_EQ(im.shape(), re.shape());
        // magnitude doubles the channels from 2 to 4 and keeps the bins and frames, taking the
        // real and imaginary parts as separate channels.
        EXPECT_EQ(graph.magnitude(re, im).shape(), (Shape{1, 4, 2048, 44}));
        EXPECT_EQ(graph.ispec(re, im, 44100).shape(), (Shape{1, 2, 44100}));
        // The five-axis inverse keeps the extra axis, and its length follows the argument (1000),
        // not the original 44100.
        EXPECT_EQ(graph.ispec(array::expandDims(re, 1), array::expandDims(im, 1), 1000).shape(),
                  (Shape{1, 1, 2, 1000}));
    }
}

TEST(OtherNetworksConfigTest, DemucsParsingWidthsAndValidLength) {
    EXPECT_EQ(DemucsRuntimeConfig::fromConfig(json::object()), DemucsRuntimeConfig{});
    const auto inner = DemucsRuntimeConfig::fromConfig(json{{"kwargs", {{"channels", 48}}}});
    // channels given inside kwargs is taken, while depth keeps its default of 6.
    EXPECT_EQ(inner.channels, 48);
    EXPECT_EQ(inner.depth, 6);
    EXPECT_EQ(DemucsRuntimeConfig{}.widths(), (std::vector<std::int64_t>{64, 128, 256, 512, 1024, 2048}));
    // With growth 1.5, each width is 1.5 times the one before it; 243 × 1.5 = 364.5 is reported as
    // 364, so the half is dropped rather than rounded up.
    EXPECT_EQ(DemucsRuntimeConfig::fromConfig(json{{"growth", 1.5}, {"channels", 48}}).widths(),
              (std::vector<std::int64_t>{48, 72, 108, 162, 243, 364}));

    // Length arithmetic needs no weights: a small graph with the default strides.
    DemucsRuntimeConfig config;
    config.channels = 4;
    config.dconvMode = 0;
    DemucsGraph graph(config);
    // validLength needs only the strides; inputs of 0 and 1 samples both give the same floor of
    // 4778.
    EXPECT_EQ(graph.validLength(44100), 45738);
    EXPECT_EQ(graph.validLength(1), 4778);
    EXPECT_EQ(graph.validLength(0), 4778);
    config.resample = false;
    // Turning resample off changes the valid length for the same 44100 samples, from 45738 to
    // 46420.
    EXPECT_EQ(DemucsGraph(config).validLength(44100), 46420);
}

TEST(OtherNetworksConfigTest, DemucsBlockLayouts) {
    struct Case {
        bool dconv;
        bool rewrite;
        std::size_t encoderLayers;
        std::size_t lastDecoderLayers;
    };
    // Compared with the plain layout, dconv adds one layer to the encoder and one to the outermost
    // decoder, and rewrite adds three to each; both together add four.
    for (const Case c : {Case{false, false, 3, 1}, Case{true, false, 4, 2}, Case{false, true, 6, 4},
                         Case{true, true, 7, 5}}) {
        DemucsRuntimeConfig config;
        config.channels = 4;
        config.depth = 2;
        config.dconvMode = c.dconv ? 3 : 0;
        config.rewrite = c.rewrite;
        DemucsGraph graph(config);
        EXPECT_EQ(graph.encoder[0].layers.size(), c.encoderLayers);
        EXPECT_EQ(graph.decoder[1].layers.size(), c.lastDecoderLayers);
        EXPECT_EQ(graph.decoder[0].layers.size(), c.lastDecoderLayers + 2) << "inner decoders add norm and GELU";
        const Array out = graph.forward(array::randomNormal({1, 2, 100}, 1.0f, 1), std::nullopt);
        // The output holds four sources of two channels and keeps the input length of 100.
        EXPECT_EQ(out.shape(), (Shape{1, 4, 2, 100}));
    }
}

TEST(OtherNetworksConfigTest, UnrunnableConfigurationsAreRefused) {
    struct Case {
        const char* what;
        json kwargs;
    };
    const json small = {{"channels", 4}, {"nfft", 64}, {"depth", 3}, {"norm_groups", 2}, {"dconv_attn", 9},
                        {"dconv_lstm", 9}, {"multi_freqs", json::array()}};
    // json::update replaces only the named top-level keys, so each case is the accepted `small`
    // configuration with one change; since `small` itself builds (checked below), each refusal
    // comes from that change.
    const auto with = [&](const json& change) {
        json k = small;
        k.update(change);
        return k;
    };
    // "groups not dividing" also sets norm_starts to 0, because the default plan normalises only
    // from level 4 and a depth of 3 would never reach a normalised level.
    const std::vector<Case> hdemucs = {
        {"zero channels", with({{"channels", 0}})},
        {"groups not dividing", with({{"norm_groups", 3}, {"norm_starts", 0}})},
        {"nfft not a multiple of 8", with({{"nfft", 100}})},
        {"zero stride", with({{"stride", 0}})},
        {"descending ratios", with({{"multi_freqs", {0.5, 0.25}}})},
        {"ratio of one", with({{"multi_freqs", {1.0}}})},
        {"time branch misses the collapse", with({{"nfft", 128}})},
        {"negative depth", with({{"depth", -1}})},
        {"huge widths", with({{"channels", 8192}, {"growth", 16}})},
        {"attention width", with({{"dconv_attn", 0}, {"dconv_mode", 1}, {"dconv_comp", 1}, {"channels", 6}})},
        {"non-finite compression", with({{"dconv_comp", "inf"}})},
    };
    for (const auto& c : hdemucs) {
        SCOPED_TRACE(c.what);
        // Refusal must happen while the graph is built, before any weights or input are involved.
        EXPECT_THROW(HDemucsGraph(HDemucsRuntimeConfig::fromConfig(c.kwargs)), DemucsError);
    }
    EXPECT_NO_THROW(HDemucsGraph(HDemucsRuntimeConfig::fromConfig(small)));

    const json plain = {{"channels", 4}, {"depth", 2}, {"dconv_mode", 0}};
    // The same one-change pattern is used for the time-domain network, starting from a
    // configuration without dconv.
    const auto demucsWith = [&](const json& change) {
        json k = plain;
        k.update(change);
        return k;
    };
    const std::vector<Case> demucs = {
        {"zero depth", demucsWith({{"depth", 0}})},
        {"negative growth", demucsWith({{"growth", -2.0}})},
        {"nan growth", demucsWith({{"growth", "nan"}})},
        {"zero stride", demucsWith({{"stride", 0}})},
        {"zero kernel", demucsWith({{"kernel_size", 0}})},
        {"strides beyond any input", demucsWith({{"stride", 64}, {"depth", 12}})},
        {"groups not dividing", demucsWith({{"norm_starts", 0}, {"norm_groups", 3}})},
        {"no sources", demucsWith({{"sources", json::array()}})},
        {"growth to nothing", demucsWith({{"growth", 0.1}})},
    };
    for (const auto& c : demucs) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(DemucsGraph(DemucsRuntimeConfig::fromConfig(c.kwargs)), DemucsError);
    }
    EXPECT_NO_THROW(DemucsGraph(DemucsRuntimeConfig::fromConfig(plain)));
}

TEST(OtherNetworksConfigTest, TimeStridesBelowTheCollapseByTheirLengthRules) {
    // Levels 0 and 1 have a frequency axis (64 -> 32 -> 8 rows, collapsing at level 1); levels 2
    // and 3 run on time alone with kernel 2 * time_stride and stride time_stride. An even stride
    // gives back every length; a stride of 1 takes one step away per level and gives it back in
    // the decoder; an odd stride of 3 or more drops the last sample of an input that is a whole
    // number of strides long, so its decoder would meet a skip of another length.
    const json base = {{"channels", 4},      {"nfft", 64},       {"depth", 4},        {"norm_groups", 2},
                       {"dconv_attn", 9},    {"dconv_lstm", 9},  {"dconv_depth", 1},  {"multi_freqs", json::array()},
                       {"samplerate", 8000}};
    struct Case {
        std::int64_t timeStride;
        bool accepted;
        // For a stride of 1 the network needs 33 samples; every other accepted stride runs on a
        // single sample.
        std::int64_t shortest;                   // fewest samples the accepted network runs on
        std::vector<std::int64_t> lengths;       // input lengths that come back whole
    };
    // Strides 3 and 5 are refused; the accepted strides 1, 2, 4 and 6 each list the lengths that
    // must come back unchanged.
    const std::vector<Case> cases = {
        {1, true, 33, {33, 47, 48, 49, 64, 100, 257}},
        {2, true, 1, {1, 15, 16, 17, 63, 64, 100}},
        {3, false, 0, {}},
        {4, true, 1, {1, 16, 17, 100}},
        {5, false, 0, {}},
        {6, true, 1, {1, 16, 17, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("time_stride " + std::to_string(c.timeStride));
        json kwargs = base;
        kwargs["time_stride"] = c.timeStride;
        const auto config = HDemucsRuntimeConfig::fromConfig(kwargs);
        // A refused stride must fail during construction, with the unsupported-backend kind and
        // the exact message naming level 2.
        if (!c.accepted) {
            try {
                HDemucsGraph graph(config);
                ADD_FAILURE() << "accepted";
            } catch (const DemucsError& error) {
                EXPECT_EQ(error.kind(), DemucsError::Kind::unsupportedModelBackend);
                EXPECT_EQ(error.payload(), "Invalid model configuration: time_stride loses samples at level 2");
            }
            continue;
        }
        const HDemucsGraph graph(config);
        EXPECT_EQ(config.shortestInput(), c.shortest);
        for (const std::int64_t frames : c.lengths) {
            SCOPED_TRACE(frames);
            // Each accepted length must come back with four sources, two channels and the same
            // number of frames.
            const Array out = graph.forward(array::randomNormal({1, 2, frames}, 0.3f, 7), std::nullopt);
            EXPECT_EQ(out.shape(), (Shape{1, 4, 2, frames}));
        }
        // Only stride 1 has a minimum above one sample: 32 samples must then fail in forward with
        // the invalid-audio kind, and the message must give the required and actual frame counts.
        if (c.shortest > 1) {
            // Shorter input leaves a level without a single step: refused with the reason.
            try {
                (void)graph.forward(array::randomNormal({1, 2, c.shortest - 1}, 0.3f, 7), std::nullopt);
                ADD_FAILURE() << "ran on too short an input";
            } catch (const DemucsError& error) {
                EXPECT_EQ(error.kind(), DemucsError::Kind::invalidAudioData);
                const std::string expected = "needs at least " + std::to_string(c.shortest) + " frames, got " +
                                             std::to_string(c.shortest - 1);
                EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
            }
        }
    }
}

}  // namespace
}  // namespace ostinel
