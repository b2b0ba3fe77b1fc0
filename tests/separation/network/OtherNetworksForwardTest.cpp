// The hybrid network without a transformer and the time-domain network, loaded through the real
// checkpoint loader from small golden checkpoints, against the torch reference; the multi-band
// levels and the 2x resampling on their own; progress labels, fractions and cancellation.

#include "NetworkTestSupport.h"

#include "separation/common/DemucsError.h"
#include "separation/network/HDemucsModelWrapper.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace ostinel {
namespace {

using testing::expectGoldenMatchesReference;
using testing::fixtureParameters;
using testing::loadFixture;
using testing::loadGolden;
using testing::withPrefix;

nlohmann::json goldenKwargs(const std::string& name) {
    std::ifstream stream(std::string(OSTINEL_TEST_DATA_DIR) + "/" + name + "_config.json");
    return nlohmann::json::parse(stream).at("kwargs");
}

TEST(OtherNetworksForwardTest, WholeNetworksMatchReference) {
    struct Case {
        const char* name;
        std::size_t sources;
    };
    // hdemucs_multi: a two-band first level, the frequency axis collapsing at level 1 with the
    // time branch injected, two time-only levels with residual LSTM and attention, embedding.
    // hdemucs_plain: magnitude spectrogram with the mix phase, zero-padded STFT (hybrid_old),
    // a separate time width, no rewrite in the encoders, undilated decoder-only residual
    // branches, six sources, no embedding.
    // hdemucs_bands: three bands in the first level, no time branch.
    // hdemucs_stride1: time stride 1 below the collapse (kernel 2, no padding), each time-only
    // level one step shorter than its input, residual LSTM and attention there.
    // demucs: normalised, 2x resampled, bottleneck LSTM, residual LSTM and attention.
    // demucs_plain: no normalisation, no resampling, no rewrite, fractional growth.
    for (const Case c : {Case{"golden_hdemucs_multi", 4}, Case{"golden_hdemucs_plain", 6},
                         Case{"golden_hdemucs_bands", 4}, Case{"golden_hdemucs_stride1", 4},
                         Case{"golden_demucs", 4},
                         Case{"golden_demucs_plain", 4}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(expectGoldenMatchesReference(c.name, c.sources));
    }
}

TEST(OtherNetworksForwardTest, EveryInputLengthComesBackWhole) {
    // Lengths around the hop and the strides, batch of two, for both networks.
    for (const char* name : {"golden_hdemucs_multi", "golden_hdemucs_plain", "golden_hdemucs_bands", "golden_demucs",
                             "golden_demucs_plain"}) {
        SCOPED_TRACE(name);
        auto model = loadGolden(name);
        auto* gpu = dynamic_cast<GPUPredictable*>(model.get());
        ASSERT_NE(gpu, nullptr);
        for (const std::int64_t frames : {1, 15, 16, 17, 63, 64, 65, 257}) {
            SCOPED_TRACE(frames);
            const Array mix = array::randomNormal({2, 2, frames}, 0.3f, static_cast<std::uint64_t>(frames));
            const Array out = gpu->predictGPU(mix, std::nullopt);
            EXPECT_EQ(out.shape(), (Shape{2, static_cast<std::int64_t>(model->descriptor().sourceNames.size()), 2,
                                          frames}));
            for (const float v : out.toVector()) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

TEST(OtherNetworksForwardTest, MultiBandLevelsMatchReference) {
    // Ratios 0.25 and 0.5 over 64 rows: three bands, overlap-add with the bias counted once.
    const auto fixture = loadFixture("multiband.safetensors");
    const auto params = fixtureParameters(fixture);
    HEncLayerSettings enc;
    enc.chin = 4;
    enc.chout = 8;
    enc.normGroups = 2;
    enc.useDConv = true;
    enc.useNorm = true;
    enc.context = 1;
    enc.dconvDepth = 2;
    MultiWrapEnc encoder(enc, {0.25f, 0.5f});
    encoder.update(withPrefix(params, "enc."));
    EXPECT_MATCHES_REFERENCE(encoder.forward(fixture.at("enc_in"), std::nullopt), fixture.at("enc_out"), 1e-4);

    HDecLayerSettings dec;
    dec.chin = 8;
    dec.chout = 4;
    dec.normGroups = 2;
    dec.useDConv = true;
    dec.useNorm = true;
    dec.context = 1;
    dec.dconvDepth = 2;
    dec.contextFreq = false;
    MultiWrapDec decoder(dec, {0.25f, 0.5f});
    decoder.update(withPrefix(params, "dec."));
    const auto [out, pre] = decoder.forward(fixture.at("dec_in"), fixture.at("dec_skip"), 12345);
    EXPECT_MATCHES_REFERENCE(out, fixture.at("dec_out"), 1e-4);
    EXPECT_EQ(pre.shape(), Shape{1});
    EXPECT_EQ(pre.item(), 0.0f);
    for (std::size_t k = 0; k < decoder.layers.size(); ++k) EXPECT_FALSE(decoder.layers[k].last) << "band " << k;
}

TEST(OtherNetworksForwardTest, ResamplingMatchesReference) {
    const auto fixture = loadFixture("resample.safetensors");
    EXPECT_MATCHES_REFERENCE(array::fusedResample2x(fixture.at("input")), fixture.at("up"), 1e-5);
    EXPECT_MATCHES_REFERENCE(array::fusedResampleHalf(fixture.at("input")), fixture.at("down"), 1e-5);
}

struct Report {
    float fraction;
    std::string label;
};

std::vector<Report> recordReports(StemSeparationModel& model, std::int64_t frames) {
    std::vector<Report> reports;
    SeparationMonitor monitor{nullptr, [&](float f, const std::string& label) { reports.push_back({f, label}); }};
    const std::vector<float> mix(static_cast<std::size_t>(2 * frames), 0.25f);
    model.predict(mix, 1, 2, frames, monitor);
    return reports;
}

TEST(OtherNetworksForwardTest, ProgressLabelsAndFractionsInOrder) {
    struct Case {
        const char* name;
        std::vector<Report> expected;
    };
    const std::vector<Case> cases = {
        // depth 4: 10 steps, the spectrogram first and the output last.
        {"golden_hdemucs_multi",
         {{0.0f, "STFT"},
          {1.0f / 10, "Encoder 1/4"},
          {2.0f / 10, "Encoder 2/4"},
          {3.0f / 10, "Encoder 3/4"},
          {4.0f / 10, "Encoder 4/4"},
          {5.0f / 10, "Decoder 1/4"},
          {6.0f / 10, "Decoder 2/4"},
          {7.0f / 10, "Decoder 3/4"},
          {8.0f / 10, "Decoder 4/4"},
          {9.0f / 10, "Output"}}},
        // depth 3: 7 steps, "LSTM" between the halves.
        {"golden_demucs",
         {{0.0f, "Encoder 1/3"},
          {1.0f / 7, "Encoder 2/3"},
          {2.0f / 7, "Encoder 3/3"},
          {3.0f / 7, "LSTM"},
          {4.0f / 7, "Decoder 1/3"},
          {5.0f / 7, "Decoder 2/3"},
          {6.0f / 7, "Decoder 3/3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = loadGolden(c.name);
        const auto reports = recordReports(*model, 300);
        ASSERT_EQ(reports.size(), c.expected.size());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].label, c.expected[i].label);
            EXPECT_FLOAT_EQ(reports[i].fraction, c.expected[i].fraction) << c.expected[i].label;
        }
    }
}

TEST(OtherNetworksForwardTest, CancellationAtAnyReportStopsThePass) {
    for (const char* name : {"golden_hdemucs_multi", "golden_demucs"}) {
        SCOPED_TRACE(name);
        auto model = loadGolden(name);
        const std::size_t total = recordReports(*model, 300).size();
        for (std::size_t stopAt = 0; stopAt < total; ++stopAt) {
            auto token = std::make_shared<DemucsCancelToken>();
            std::size_t seen = 0;
            SeparationMonitor monitor{token, [&](float, const std::string&) {
                                          if (seen++ == stopAt) token->cancel();
                                      }};
            const std::vector<float> mix(600, 0.1f);
            try {
                model->predict(mix, 1, 2, 300, monitor);
                ADD_FAILURE() << "not cancelled at report " << stopAt;
            } catch (const DemucsError& error) {
                EXPECT_EQ(error.kind(), DemucsError::Kind::cancelled);
            }
            EXPECT_EQ(seen, stopAt + 1) << "a report after the cancellation";
        }
    }
}

TEST(OtherNetworksForwardTest, HybridOffSkipsTheTimeBranch) {
    // The same small network without its time branch: no time layers, the output is the inverse
    // spectrogram alone, every length still comes back whole.
    nlohmann::json kwargs = goldenKwargs("golden_hdemucs_multi");
    kwargs["hybrid"] = false;
    HDemucsGraph graph(HDemucsRuntimeConfig::fromConfig(kwargs));
    EXPECT_EQ(graph.tencoder.size(), 0u);
    EXPECT_EQ(graph.tdecoder.size(), 0u);
    for (const auto& entry : graph.parameterShapes()) EXPECT_NE(entry.first.rfind("tencoder", 0), 0u);
    for (const std::int64_t frames : {1, 100, 333}) {
        const Array out = graph.forward(array::randomNormal({1, 2, frames}, 0.5f, 3), std::nullopt);
        EXPECT_EQ(out.shape(), (Shape{1, 4, 2, frames}));
    }
}

TEST(OtherNetworksForwardTest, WrongInputShapesAreRefused) {
    auto hdemucs = loadGolden("golden_hdemucs_multi");
    auto demucs = loadGolden("golden_demucs");
    for (StemSeparationModel* model : {hdemucs.get(), demucs.get()}) {
        auto* gpu = dynamic_cast<GPUPredictable*>(model);
        for (const Shape& shape : {Shape{1, 1, 100}, Shape{1, 2}, Shape{1, 2, 0}}) {
            EXPECT_THROW(gpu->predictGPU(Array::zeros(shape), std::nullopt), DemucsError) << array::shapeText(shape);
        }
        EXPECT_THROW(model->predict(std::vector<float>(199), 1, 2, 100, std::nullopt), DemucsError);
    }
}

}  // namespace
}  // namespace ostinel
