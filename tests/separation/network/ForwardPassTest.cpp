// The whole hybrid transformer network, loaded through the real checkpoint loader from the small
// golden checkpoints, against the torch reference; progress labels and fractions; cancellation at
// every report; the profiling line.

#include "NetworkTestSupport.h"

#include "separation/common/DemucsError.h"
#include "separation/network/SeparationModels.h"

#include <cstdlib>
#include <vector>

namespace ostinel {
namespace {

using testing::expectGoldenMatchesReference;
using testing::loadFixture;
using testing::loadGolden;

// One monitor callback, holding the fraction done and the step label, stored in call order.
struct Report {
    float fraction;
    std::string label;
};

TEST(ForwardPassTest, WholeNetworkMatchesReference) {
    struct Case {
        const char* name;
        std::size_t sources;
    };
    // golden_small: pads a short segment to its training length ("1/2" s at 8000 Hz), norms from
    // level 1, self then cross attention. golden_bottom: channel converters, cross attention
    // first, six sources, encoder-only residual branches without dilation, no padding.
    for (const Case c : {Case{"golden_small", 4}, Case{"golden_bottom", 6}}) {
        SCOPED_TRACE(c.name);
        // A fatal failure inside the helper ends the whole test, so golden_bottom is not tried
        // after golden_small fails fatally.
        ASSERT_NO_FATAL_FAILURE(expectGoldenMatchesReference(c.name, c.sources));
    }
}

TEST(ForwardPassTest, BatchItemsAreSeparatedIndependently) {
    // Each batch item keeps its own normalisation statistics: a batch of two gives each item's
    // own result.
    auto model = loadGolden("golden_small");
    // The fixture mix is read as two channels of 3000 samples stored one after the other. first
    // takes frames 0 to 599 of each channel, and second takes frames 1000 to 1599.
    const auto all = loadFixture("golden_small_io.safetensors").at("mix").toVector();
    const std::int64_t frames = 600;
    std::vector<float> first, second, both;
    for (int c = 0; c < 2; ++c) first.insert(first.end(), all.begin() + c * 3000, all.begin() + c * 3000 + frames);
    for (int c = 0; c < 2; ++c) {
        second.insert(second.end(), all.begin() + c * 3000 + 1000, all.begin() + c * 3000 + 1000 + frames);
    }
    // Scaling the second item by 3 gives it different statistics, so any normalisation shared
    // across the batch would show up as a difference.
    for (auto& v : second) v *= 3.0f;
    // both is item-major: all of first followed by all of second, matching a batch of 2, with 2
    // channels of 600 frames each.
    both = first;
    both.insert(both.end(), second.begin(), second.end());
    const auto a = model->predict(first, 1, 2, frames, std::nullopt);
    const auto b = model->predict(second, 1, 2, frames, std::nullopt);
    const auto ab = model->predict(both, 2, 2, frames, std::nullopt);
    // The batch output holds item 0's stems followed by item 1's. Each half is compared with its
    // own single-item run, and the 1e-4 bound allows for float differences from batching.
    ASSERT_EQ(ab.size(), a.size() + b.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::fabs(ab[i] - a[i])));
    for (std::size_t i = 0; i < b.size(); ++i) worst = std::max(worst, double(std::fabs(ab[a.size() + i] - b[i])));
    EXPECT_LE(worst, 1e-4);
}

TEST(ForwardPassTest, ProgressLabelsAndFractionsInOrder) {
    auto model = loadGolden("golden_small");
    std::vector<Report> reports;
    // No token is given, only a handler that records each report.
    SeparationMonitor monitor{nullptr, [&](float f, const std::string& label) { reports.push_back({f, label}); }};
    const std::vector<float> mix(2 * 1000, 0.25f);
    model->predict(mix, 1, 2, 1000, monitor);
    // depth 2 and 2 transformer layers: total 8 steps.
    const std::vector<Report> expected = {
        {0.0f, "STFT"},          {1.0f / 8, "Encoder 1/2"},     {2.0f / 8, "Encoder 2/2"},
        {3.0f / 8, "Transformer 1/2"}, {4.0f / 8, "Transformer 2/2"}, {5.0f / 8, "Decoder 1/2"},
        {6.0f / 8, "Decoder 2/2"},     {7.0f / 8, "Output"},
    };
    // Exactly eight reports arrive and none is at 1.0: the last is Output at 7/8.
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reports[i].label, expected[i].label);
        EXPECT_FLOAT_EQ(reports[i].fraction, expected[i].fraction) << expected[i].label;
    }
}

// The graph is built straight from a config, not a checkpoint, so only shapes and reports are
// checked. With tLayers 0 the count is 1 + 2 + 2 + 1 = 6 steps, and no Transformer label appears.
TEST(ForwardPassTest, WithoutTransformerLayersTheDecodersFollowTheEncoders) {
    HTDemucsRuntimeConfig config;
    config.depth = 2;
    config.channels = 8;
    config.nFFT = 256;
    config.tLayers = 0;
    config.segment = 0.05f;
    const HTDemucsGraph graph(config);
    std::vector<Report> reports;
    SeparationMonitor monitor{nullptr, [&](float f, const std::string& label) { reports.push_back({f, label}); }};
    // Batch 2, 2 channels, 700 frames. The output adds a sources axis of 4, the default source
    // count.
    const Array out = graph.forward(array::randomNormal({2, 2, 700}, 0.1f, 11), monitor);
    EXPECT_EQ(out.shape(), (Shape{2, 4, 2, 700}));
    const std::vector<Report> expected = {{0.0f, "STFT"},          {1.0f / 6, "Encoder 1/2"}, {2.0f / 6, "Encoder 2/2"},
                                          {3.0f / 6, "Decoder 1/2"}, {4.0f / 6, "Decoder 2/2"}, {5.0f / 6, "Output"}};
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reports[i].label, expected[i].label);
        EXPECT_FLOAT_EQ(reports[i].fraction, expected[i].fraction);
    }
}

TEST(ForwardPassTest, CancellationAtAnyReportStopsWithNoLaterReport) {
    auto model = loadGolden("golden_small");
    const std::vector<float> mix(2 * 1000, 0.1f);
    constexpr std::size_t reportCount = 8;
    // For each of the eight reports in turn, the handler cancels the token during that report.
    // predict must then throw before the next report, so labels ends with exactly cancelAt + 1
    // entries. For example, cancelAt 0 cancels during "STFT" and nothing follows.
    for (std::size_t cancelAt = 0; cancelAt < reportCount; ++cancelAt) {
        auto token = std::make_shared<DemucsCancelToken>();
        std::vector<std::string> labels;
        SeparationMonitor monitor{token, [&](float, const std::string& label) {
                                      labels.push_back(label);
                                      if (labels.size() == cancelAt + 1) token->cancel();
                                  }};
        try {
            model->predict(mix, 1, 2, 1000, monitor);
            // Reaching this line means predict returned normally despite the cancellation.
            ADD_FAILURE() << "no cancellation at report " << cancelAt;
        } catch (const DemucsError& error) {
            EXPECT_EQ(error.kind(), DemucsError::Kind::cancelled);
            EXPECT_STREQ(error.what(), "Separation was cancelled.");
        }
        EXPECT_EQ(labels.size(), cancelAt + 1) << "reports after cancelling at " << cancelAt;
    }
}

TEST(ForwardPassTest, MonitorVariants) {
    auto model = loadGolden("golden_small");
    const std::vector<float> mix(2 * 500, 0.1f);
    // A token already set: the pass reports "STFT" at 0 and stops.
    auto cancelled = std::make_shared<DemucsCancelToken>();
    cancelled->cancel();
    std::vector<std::string> labels;
    EXPECT_THROW(model->predict(mix, 1, 2, 500,
                                SeparationMonitor{cancelled, [&](float, const std::string& l) { labels.push_back(l); }}),
                 DemucsError);
    // The token is checked after the first report, not before it, so an already-cancelled pass
    // still delivers "STFT".
    EXPECT_EQ(labels, std::vector<std::string>{"STFT"});
    // No handler: still cancelled.
    EXPECT_THROW(model->predict(mix, 1, 2, 500, SeparationMonitor{cancelled, nullptr}), DemucsError);
    // No token: runs to the end; no monitor: runs to the end.
    EXPECT_EQ(model->predict(mix, 1, 2, 500, SeparationMonitor{}).size(), 4u * 2u * 500u);
    EXPECT_EQ(model->predict(mix, 1, 2, 500, std::nullopt).size(), 4u * 2u * 500u);
}

TEST(ForwardPassTest, RefusesSamplesThatDoNotMatchTheirShape) {
    auto model = loadGolden("golden_small");
    struct Case {
        std::size_t count;
        std::int64_t batch, channels, frames;
    };
    // The cases are refused on more than the sample count. 12 samples as 1 x 3 x 4 match the count
    // but not the model's channels. 8 samples as -1 x 2 x -4 also multiply to 8. Zero samples with
    // zero frames is refused too.
    for (const Case c : {Case{10, 1, 2, 6}, Case{0, 1, 2, 0}, Case{12, 1, 3, 4}, Case{8, -1, 2, -4}}) {
        try {
            model->predict(std::vector<float>(c.count, 0.0f), c.batch, c.channels, c.frames, std::nullopt);
            ADD_FAILURE() << c.count << " samples accepted";
        } catch (const DemucsError& error) {
            EXPECT_EQ(error.kind(), DemucsError::Kind::invalidAudioData);
        }
    }
}

TEST(ForwardPassTest, ProfilingLineOnlyForTheExactSwitch) {
    auto model = loadGolden("golden_small");
    const std::vector<float> mix(2 * 300, 0.1f);
    // Only the exact value "1" turns the line on; "true" leaves stderr empty. When on, stderr
    // holds a single line that starts with the profile prefix.
    for (const auto& [value, expectLine] : {std::pair<const char*, bool>{"1", true}, {"true", false}}) {
        ::setenv("VESKIT_PROFILE", value, 1);
        ::testing::internal::CaptureStderr();
        model->predict(mix, 1, 2, 300, std::nullopt);
        const std::string text = ::testing::internal::GetCapturedStderr();
        if (expectLine) {
            EXPECT_EQ(text.rfind("HTDemucs profile ms: spec=", 0), 0u) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
        } else {
            EXPECT_TRUE(text.empty()) << text;
        }
    }
    ::unsetenv("VESKIT_PROFILE");
}

}  // namespace
}  // namespace ostinel
