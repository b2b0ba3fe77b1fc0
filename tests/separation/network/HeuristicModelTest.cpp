// The filter model: its one-pole filters, the stems of known inputs, channel layouts and the
// input errors.

#include "separation/common/DemucsError.h"
#include "separation/common/OnePoleFilter.h"
#include "separation/network/HeuristicDemucsModel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ostinel {
namespace {

// Builds a descriptor with the given number of sources, cutting the name list or filling it with
// "extra". The rate defaults to 44100.
DemucsModelDescriptor descriptor(std::size_t sources = 4, std::int64_t rate = 44100) {
    std::vector<std::string> names{"drums", "bass", "other", "vocals", "guitar", "piano"};
    names.resize(sources, "extra");
    return DemucsModelDescriptor{"heuristic", names, rate, 2, 8.0};
}

// Reads one sample from a flat output laid out batch, source, channel, frame, with frame fastest.
// For example, s 1, c 1, t 3 with 2 channels and 50 frames is index (1*2 + 1)*50 + 3 = 153.
float at(const std::vector<float>& out, std::int64_t s, std::int64_t c, std::int64_t t, std::int64_t sources,
         std::int64_t channels, std::int64_t frames, std::int64_t b = 0) {
    return out[static_cast<std::size_t>(((b * sources + s) * channels + c) * frames + t)];
}

TEST(HeuristicModelTest, OnePoleFilters) {
    // An empty input gives an empty output.
    EXPECT_TRUE(onePoleLowPass({}, 44100, 100.0f).empty());
    // a = (1/sr) / (1/(2 pi fc) + 1/sr) with sr 1000 and fc 100.
    const float a = (1.0f / 1000.0f) / (1.0f / (6.283185f * 100.0f) + 1.0f / 1000.0f);
    // low[0] equals the first input rather than a times it, so the filter state starts at the
    // first sample. Each later value then moves by a toward its input, giving 1 - a, then (1 -
    // a)^2.
    const auto low = onePoleLowPass({1.0f, 0.0f, 0.0f, 2.0f}, 1000, 100.0f);
    ASSERT_EQ(low.size(), 4u);
    EXPECT_FLOAT_EQ(low[0], 1.0f);
    EXPECT_FLOAT_EQ(low[1], 1.0f - a);
    EXPECT_FLOAT_EQ(low[2], (1.0f - a) * (1.0f - a));
    EXPECT_FLOAT_EQ(low[3], low[2] + a * (2.0f - low[2]));
    const auto high = onePoleHighPass({1.0f, 0.0f, 0.0f, 2.0f}, 1000, 100.0f);
    // The high-pass is the input minus the low-pass, checked sample by sample.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(high[i], (i == 3 ? 2.0f : i == 0 ? 1.0f : 0.0f) - low[i]);
    // Cut-offs below 1 Hz count as 1 Hz.
    EXPECT_EQ(onePoleLowPass({1.0f, 0.0f}, 1000, 0.0f), onePoleLowPass({1.0f, 0.0f}, 1000, 1.0f));
}

// Constant 1 on both channels gives constant stems, and the four values sum to the input: 0 + 1 -
// 0.15 + 0.15 = 1.
TEST(HeuristicModelTest, ConstantInputGivesKnownStems) {
    HeuristicDemucsModel model(descriptor());
    const std::int64_t frames = 50;
    const std::vector<float> mix(2 * frames, 1.0f);
    const auto out = model.predict(mix, 1, 2, frames, std::nullopt);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(4 * 2 * frames));
    const float expected[4] = {0.0f, 1.0f, -0.15f, 0.15f};  // drums, bass, other, vocals
    for (std::int64_t s = 0; s < 4; ++s) {
        for (std::int64_t c = 0; c < 2; ++c) {
            for (std::int64_t t = 0; t < frames; ++t) {
                ASSERT_NEAR(at(out, s, c, t, 4, 2, frames), expected[s], 1e-6) << s << " " << c << " " << t;
            }
        }
    }
}

TEST(HeuristicModelTest, ChannelLayoutsAndSilence) {
    const std::int64_t frames = 64;
    std::vector<float> noise;
    // 256 samples of a sine scaled by 0.8, enough for four channels of 64 frames.
    for (std::int64_t i = 0; i < 4 * frames; ++i) noise.push_back(std::sin(0.37f * float(i)) * 0.8f);

    // Mono: side is 0, only channel 0 is written and left equals what a dual-mono input gives.
    HeuristicDemucsModel model(descriptor());
    const std::vector<float> mono(noise.begin(), noise.begin() + frames);
    const auto monoOut = model.predict(mono, 1, 1, frames, std::nullopt);
    std::vector<float> dual(mono);
    dual.insert(dual.end(), mono.begin(), mono.end());
    const auto dualOut = model.predict(dual, 1, 2, frames, std::nullopt);
    for (std::int64_t s = 0; s < 4; ++s) {
        for (std::int64_t t = 0; t < frames; ++t) {
            // Mono output matches the left output of a dual-mono input, and the dual-mono run
            // gives identical left and right channels.
            EXPECT_EQ(at(monoOut, s, 0, t, 4, 1, frames), at(dualOut, s, 0, t, 4, 2, frames));
            EXPECT_EQ(at(dualOut, s, 0, t, 4, 2, frames), at(dualOut, s, 1, t, 4, 2, frames));
        }
    }

    // Four channels: channels 1 to 3 carry the right-channel stems of input channels 0 and 1;
    // six sources: blocks 4 and 5 stay zero.
    HeuristicDemucsModel six(descriptor(6));
    const auto four = six.predict(noise, 1, 4, frames, std::nullopt);
    const auto stereo = six.predict(std::vector<float>(noise.begin(), noise.begin() + 2 * frames), 1, 2, frames,
                                    std::nullopt);
    for (std::int64_t s = 0; s < 6; ++s) {
        for (std::int64_t t = 0; t < frames; ++t) {
            // Channel 0 of the four-channel run equals the stereo left built from input channels 0
            // and 1. Channels 1 to 3 all repeat the stereo right.
            EXPECT_EQ(at(four, s, 0, t, 6, 4, frames), at(stereo, s, 0, t, 6, 2, frames));
            for (std::int64_t c = 1; c < 4; ++c) {
                EXPECT_EQ(at(four, s, c, t, 6, 4, frames), at(stereo, s, 1, t, 6, 2, frames));
            }
            if (s >= 4) {
                EXPECT_EQ(at(four, s, 0, t, 6, 4, frames), 0.0f);
            }
        }
    }

    // Batch items are filtered independently; silence gives silence.
    const auto batch = model.predict(std::vector<float>(2 * 2 * frames, 0.0f), 2, 2, frames, std::nullopt);
    for (const float v : batch) EXPECT_EQ(v, 0.0f);
    // A batch of 0 or 0 frames returns an empty result without error.
    EXPECT_TRUE(model.predict({}, 0, 2, frames, std::nullopt).empty());
    EXPECT_TRUE(model.predict({}, 3, 2, 0, std::nullopt).empty());
}

TEST(HeuristicModelTest, InputErrors) {
    HeuristicDemucsModel model(descriptor());
    struct Case {
        std::size_t samples;
        std::int64_t batch, channels, frames;
        const char* message;
    };
    // Zero channels is refused whether or not samples are given. 19 samples is one short of 1 x 2
    // x 10. -1 x 2 x -10 multiplies to 20 yet is still a mismatch, and so is a batch of INT64_MAX,
    // whose product with 2 x 2 cannot be represented.
    for (const Case c : {Case{0, 1, 0, 10, "Invalid audio data: Batch must have at least one channel"},
                         Case{20, 1, 0, 10, "Invalid audio data: Batch must have at least one channel"},
                         Case{19, 1, 2, 10, "Invalid audio data: batchData count mismatch"},
                         Case{20, -1, 2, -10, "Invalid audio data: batchData count mismatch"},
                         Case{4, INT64_MAX, 2, 2, "Invalid audio data: batchData count mismatch"}}) {
        try {
            model.predict(std::vector<float>(c.samples, 0.5f), c.batch, c.channels, c.frames, std::nullopt);
            ADD_FAILURE() << c.message;
        } catch (const DemucsError& error) {
            EXPECT_EQ(error.kind(), DemucsError::Kind::invalidAudioData);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // The constructor refuses a descriptor with three sources and one with a rate of 0.
    EXPECT_THROW(HeuristicDemucsModel(descriptor(3)), DemucsError);
    EXPECT_THROW(HeuristicDemucsModel(descriptor(4, 0)), DemucsError);
}

}  // namespace
}  // namespace ostinel
