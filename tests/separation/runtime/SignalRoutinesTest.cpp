#include "separation/common/DemucsError.h"
#include "separation/common/OnePoleFilter.h"
#include "separation/runtime/SignalRoutines.h"

#include <gtest/gtest.h>

namespace ostinel {
namespace {

TEST(SignalRoutines, RemixChannels) {
    struct Case {
        const char* name;
        std::vector<float> input;
        std::int64_t from;
        std::int64_t to;
        std::int64_t frames;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"stereo to mono is the mean", {1, 3, 3, 5}, 2, 1, 2, {2, 4}},
        {"mono to stereo copies", {1, 2, 3}, 1, 2, 3, {1, 2, 3, 1, 2, 3}},
        {"same count passes through", {1, 2, 3, 4}, 2, 2, 2, {1, 2, 3, 4}},
        {"six to two keeps the first two", {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}, 6, 2, 2, {1, 1, 2, 2}},
        {"two to four repeats the last", {1, 2, 3, 4}, 2, 4, 2, {1, 2, 3, 4, 3, 4, 3, 4}},
        {"to none is empty", {1, 2}, 2, 0, 1, {}},
        {"three to mono", {3, 6, 9}, 3, 1, 1, {6}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remixChannels(c.input, c.from, c.to, c.frames), c.expected) << c.name;
    }
    // A sample count that does not match is refused, not read past its end.
    EXPECT_THROW(remixChannels({1, 2, 3}, 2, 1, 2), DemucsError);
}

TEST(SignalRoutines, ResampleLinear) {
    struct Case {
        const char* name;
        std::vector<float> input;
        std::int64_t channels;
        std::int64_t from;
        std::int64_t to;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"one frame up doubles it", {0.7f}, 1, 22050, 44100, {0.7f, 0.7f}},
        {"three frames down keeps x0 and x2", {1, 2, 3}, 1, 44100, 22050, {1, 3}},
        {"up by two interpolates and repeats the last", {0, 2, 4, 10, 20, 30}, 2, 1, 2,
         {0, 1, 2, 3, 4, 4, 10, 15, 20, 25, 30, 30}},
        {"same rate passes through", {1, 2, 3}, 1, 48000, 48000, {1, 2, 3}},
        {"no frames stay no frames", {}, 2, 48000, 44100, {}},
    };
    for (const auto& c : cases) {
        const std::int64_t frames = static_cast<std::int64_t>(c.input.size()) / c.channels;
        const ResampledSignal out = resampleLinear(c.input, c.channels, c.from, c.to, frames);
        EXPECT_EQ(out.samples, c.expected) << c.name;
        EXPECT_EQ(out.frames, static_cast<std::int64_t>(c.expected.size()) / c.channels) << c.name;
    }
    // 10 frames from 48 kHz to 44.1 kHz: round(9.1875) = 9.
    EXPECT_EQ(resampleLinear(std::vector<float>(10, 1.0f), 1, 48000, 44100, 10).frames, 9);
    // Halves round away from zero: 3 frames at ratio 1/2 -> 2, 5 frames at 3/2 -> 8 (7.5).
    EXPECT_EQ(resampleLinear(std::vector<float>(5), 1, 2, 3, 5).frames, 8);
    // The fraction is rounded to single precision before use: going from 44100 to 48000 Hz,
    // output frame 1 lies at input position 0.91875.
    const ResampledSignal ramp = resampleLinear({0.0f, 1000.0f, 2000.0f}, 1, 44100, 48000, 3);
    EXPECT_EQ(ramp.samples[1], 0.0f + (1000.0f - 0.0f) * static_cast<float>(44100.0 / 48000.0));
}

TEST(SignalRoutines, OnePoleFilters) {
    EXPECT_TRUE(onePoleLowPass({}, 44100, 100.0f).empty());
    const std::vector<float> step = {1, 1, 1, 1};
    const std::vector<float> low = onePoleLowPass(step, 44100, 100.0f);
    EXPECT_EQ(low[0], 1.0f);
    const std::vector<float> high = onePoleHighPass({0.5f, -1.0f, 2.0f}, 44100, 1000.0f);
    EXPECT_EQ(high[0], 0.0f);  // always starts at 0
    // Cut-offs at or below 0 are taken as 1 Hz.
    EXPECT_EQ(onePoleLowPass({0, 1, 0, 1}, 1000, 0.0f), onePoleLowPass({0, 1, 0, 1}, 1000, 1.0f));
    EXPECT_EQ(onePoleLowPass({0, 1, 0, 1}, 1000, -5.0f), onePoleLowPass({0, 1, 0, 1}, 1000, 1.0f));
    // The first step moves by alpha = dt / (rc + dt).
    const float alpha = (1.0f / 1000.0f) / (1.0f / (6.283185f * 10.0f) + 1.0f / 1000.0f);
    EXPECT_FLOAT_EQ(onePoleLowPass({0, 1}, 1000, 10.0f)[1], alpha);
}

}  // namespace
}  // namespace ostinel
