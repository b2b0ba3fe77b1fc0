/*
 * Checks the records that surround separation: parameter validation and the stem-split defaults,
 * the remaining-time estimate in progress reports, the model registry's names and descriptors, and
 * conversion between Array and DemucsAudio. Rejected inputs are checked by the exact message of
 * the DemucsError they throw, and for parameters and the registry also by its kind.
 */
#include "separation/common/DemucsError.h"
#include "separation/runtime/DemucsAudioArray.h"
#include "separation/runtime/DemucsModelRegistry.h"
#include "separation/runtime/DemucsSeparationParameters.h"
#include "separation/runtime/DemucsSeparationProgress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostinel {
namespace {

// validated returns the parameters unchanged when every check passes. Otherwise it throws
// invalidParameter for the first failing check, in the order shifts, overlap, segmentSeconds,
// batchSize. The first and fifth cases also have batchSize 0, yet each reports the earlier field.
// NaN overlap and NaN segmentSeconds are both refused, while an overlap of 0.99 and a seed of 0
// are accepted.
TEST(DemucsSeparationParameters, ValidationReportsTheFirstFailingCheck) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        DemucsSeparationParameters parameters;
        const char* message;  // nullptr: valid
    };
    const Case cases[] = {
        {{-1, 0.25f, true, std::nullopt, 0, std::nullopt}, "Invalid separation parameter: shifts must be >= 0"},
        {{1, 1.0f, true, std::nullopt, 1, std::nullopt}, "Invalid separation parameter: overlap must be in [0, 1)"},
        {{1, nan, true, std::nullopt, 1, std::nullopt}, "Invalid separation parameter: overlap must be in [0, 1)"},
        {{1, -0.01f, true, std::nullopt, 1, std::nullopt}, "Invalid separation parameter: overlap must be in [0, 1)"},
        {{1, 0.25f, true, 0.0, 0, std::nullopt},
         "Invalid separation parameter: segmentSeconds must be > 0 when provided"},
        {{1, 0.25f, true, std::nan(""), 1, std::nullopt},
         "Invalid separation parameter: segmentSeconds must be > 0 when provided"},
        {{1, 0.25f, true, std::nullopt, 0, std::nullopt}, "Invalid separation parameter: batchSize must be > 0"},
        {{0, 0.0f, true, std::nullopt, 1, std::nullopt}, nullptr},
        {{5, 0.99f, false, 7.8, 16, 0}, nullptr},
    };
    for (const auto& c : cases) {
        if (c.message == nullptr) {
            EXPECT_EQ(c.parameters.validated(), c.parameters);
            continue;
        }
        try {
            c.parameters.validated();
            ADD_FAILURE() << "accepted, expected " << c.message;
        } catch (const DemucsError& error) {
            EXPECT_EQ(error.kind(), DemucsError::Kind::invalidParameter);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // stemSplit is one shift, 0.25 overlap, splitting on, no segment override, one segment per
    // call and no seed.
    const auto split = DemucsSeparationParameters::stemSplit();
    EXPECT_EQ(split, (DemucsSeparationParameters{1, 0.25f, true, std::nullopt, 1, std::nullopt}));
}

// An estimate appears only above 2 % done: none at 0 or exactly 0.02, but one at 0.021. Reading
// the third argument as seconds elapsed, the expected 30 s is 10 × (1 - 0.25) / 0.25.
TEST(DemucsSeparationProgress, EstimateOnlyAfterTwoPercent) {
    EXPECT_FALSE(DemucsSeparationProgress::make(0.02f, "x", 10.0).estimatedTimeRemaining);
    EXPECT_FALSE(DemucsSeparationProgress::make(0.0f, "x", 10.0).estimatedTimeRemaining);
    const auto quarter = DemucsSeparationProgress::make(0.25f, "Encoder 1/4", 10.0);
    ASSERT_TRUE(quarter.estimatedTimeRemaining);
    EXPECT_DOUBLE_EQ(*quarter.estimatedTimeRemaining, 30.0);
    EXPECT_TRUE(DemucsSeparationProgress::make(0.021f, "x", 1.0).estimatedTimeRemaining);
}

// Names are expected in exactly this order. Lookup is exact: a case change, an empty name or a
// trailing space each throw unknownModel, with the name quoted in the message.
TEST(DemucsModelRegistry, KnowsItsModelsByExactName) {
    EXPECT_EQ(DemucsModelRegistry::modelNames(),
              (std::vector<std::string>{"hdemucs_mmi", "htdemucs", "htdemucs_6s", "htdemucs_ft", "mdx", "mdx_extra",
                                        "mdx_extra_q", "mdx_q"}));
    EXPECT_EQ(DemucsModelRegistry::allModelNames(), DemucsModelRegistry::modelNames());

    const auto& six = DemucsModelRegistry::descriptor("htdemucs_6s");
    EXPECT_EQ(six.sourceNames,
              (std::vector<std::string>{"drums", "bass", "other", "vocals", "guitar", "piano"}));
    EXPECT_EQ(six.sampleRate, 44100);
    EXPECT_EQ(six.audioChannels, 2);
    EXPECT_EQ(six.defaultSegmentSeconds, 8.0);
    EXPECT_EQ(DemucsModelRegistry::descriptor("mdx_q").defaultSegmentSeconds, 40.0);
    for (const auto& name : DemucsModelRegistry::modelNames()) EXPECT_EQ(DemucsModelRegistry::descriptor(name).name, name);

    for (const char* unknown : {"HTDemucs", "", "htdemucs "}) {
        try {
            DemucsModelRegistry::descriptor(unknown);
            ADD_FAILURE() << unknown;
        } catch (const DemucsError& error) {
            EXPECT_EQ(error.kind(), DemucsError::Kind::unknownModel);
            EXPECT_EQ(std::string(error.what()), "Unknown model '" + std::string(unknown) + "'.");
        }
    }
}

// initFromArray accepts only a two-dimensional [channels, time] array. It keeps the row order as
// channel-major samples and reads integer arrays as floats. Shapes with any other number of
// dimensions are reported with the shape they have. A zero channel count and a zero sample rate
// each have their own invalid-audio message.
TEST(DemucsAudioArray, ConvertsTwoDimensionalArraysOnly) {
    const auto audio = initFromArray(Array::fromVector({1, 2, 3, 4, 5, 6}, {2, 3}), 44100);
    EXPECT_EQ(audio, DemucsAudio::make({1, 2, 3, 4, 5, 6}, 2, 44100));
    const Array back = asArray(audio);
    EXPECT_EQ(back.shape(), (Shape{2, 3}));
    EXPECT_EQ(back.toVector(), audio.channelMajorSamples);
    // Integer arrays are read out as floats.
    EXPECT_EQ(initFromArray(Array::fromInt32({7, -8}, {1, 2}), 8000).channelMajorSamples, (std::vector<float>{7, -8}));

    struct Case {
        Array array;
        std::int64_t rate;
        const char* message;
    };
    const Case cases[] = {
        {Array::zeros({1, 2, 44100}), 44100, "Expected audio tensor shape [channels, time], got [1, 2, 44100]."},
        {Array::zeros({4}), 44100, "Expected audio tensor shape [channels, time], got [4]."},
        {Array::zeros({0, 5}), 44100, "Invalid audio data: channels must be > 0"},
        {Array::zeros({2, 5}), 0, "Invalid audio data: sampleRate must be > 0"},
    };
    for (const auto& c : cases) {
        try {
            initFromArray(c.array, c.rate);
            ADD_FAILURE() << c.message;
        } catch (const DemucsError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace ostinel
