// Reading a checkpoint's configuration: the three tolerant value rules, the keyword dictionary,
// the hybrid transformer record and the refusal of configurations that cannot run safely.

#include "separation/common/DemucsError.h"
#include "separation/network/ConfigValues.h"
#include "separation/network/HTDemucsGraph.h"
#include "separation/network/HTDemucsRuntimeConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace ostinel {
namespace {

using nlohmann::json;

// Wraps a value under key "k", so each rule reads it exactly as it reads a field of a
// configuration.
json valueUnder(const json& value) { return json{{"k", value}}; }

// Integer rule, as the cases show. Numbers truncate toward zero: 6.7 gives 6 and -2.9 gives -2. A
// string must be an optional sign followed by digits only. Everything else gives the fallback 4:
// padded or decimal strings, out-of-range text, 1e300, NaN, null, booleans, arrays, objects and
// unsigned values above the signed range.
TEST(ConfigValuesTest, IntegerRule) {
    struct Case {
        json value;
        std::int64_t expected;
    };
    // The int64 minimum written as text parses exactly, while a twenty-digit string overflows and
    // falls back.
    const Case cases[] = {
        {6, 6},
        {-3, -3},
        {6.7, 6},
        {-2.9, -2},
        {"6", 6},
        {"+6", 6},
        {"-12", -12},
        {" 6", 4},
        {"6.0", 4},
        {"", 4},
        {"+", 4},
        {"+-5", 4},
        {"99999999999999999999", 4},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {1e300, 4},
        {std::nan(""), 4},
        {json(), 4},
        {true, 4},
        {json::array({1}), 4},
        {json::object(), 4},
        {json(18446744073709551615ull), 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(configInt("k", 4, valueUnder(c.value)), c.expected) << c.value.dump();
    }
    // A missing key gives the fallback even when other keys are present.
    EXPECT_EQ(configInt("missing", 4, valueUnder(6)), 4);
}

// Boolean rule. Strings match true, yes or 1 without regard to case, and any other string is
// false, including "on", " yes" and "". Numbers are true when non-zero, so 0.5 is true. Null and
// an empty array give true here, which is also the fallback passed in.
TEST(ConfigValuesTest, BooleanRule) {
    struct Case {
        json value;
        bool expected;
    };
    const Case cases[] = {
        {true, true},   {false, false}, {"TRUE", true},  {"Yes", true}, {"1", true},   {"no", false},
        {"on", false},  {" yes", false}, {"", false},    {2, true},     {0, false},    {0.0, false},
        {0.5, true},    {json(), true}, {json::array(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(configBool("k", true, valueUnder(c.value)), c.expected) << c.value.dump();
    }
    // With the fallback set to false, a missing key gives false, so the value comes from the
    // fallback and not from "k".
    EXPECT_FALSE(configBool("missing", false, valueUnder(true)));
}

// Real rule. Numbers pass through, and a whole string parses as a number, including exponent and
// hex forms. Otherwise slashes split the string, empty pieces are dropped and exactly two must
// remain, with a non-zero divisor. So "//3//4//" is 3/4 = 0.75, while "1/2/3", "/5" and "39/0"
// fall back to 8.0. So do spaces around a number.
TEST(ConfigValuesTest, RealRule) {
    struct Case {
        json value;
        double expected;
    };
    const Case cases[] = {
        {7.8, 7.8},    {3, 3.0},        {"1e3", 1000.0}, {"39/5", 7.8},   {"10/4", 2.5},  {"3/4", 0.75},
        {"0x10", 16.0}, {"-2.5", -2.5}, {"39/0", 8.0},   {"1/2/3", 8.0}, {"/5", 8.0},    {"a/b", 8.0},
        {" 1", 8.0},   {"1 ", 8.0},     {"", 8.0},       {"//3//4//", 0.75}, {json(), 8.0}, {false, 8.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(configDouble("k", 8.0, valueUnder(c.value)), c.expected) << c.value.dump();
    }
    // Infinity and NaN spellings are returned as values, so this rule by itself does not guarantee
    // a finite result.
    EXPECT_TRUE(std::isinf(configDouble("k", 8.0, valueUnder("-Infinity"))));
    EXPECT_TRUE(std::isnan(configDouble("k", 8.0, valueUnder("nan"))));
}

// An empty object gives exactly the default record. Its training length 352800 is 44100 times the
// default segment of 8.
TEST(HTDemucsRuntimeConfigTest, DefaultsAndKeywordDictionary) {
    const auto defaults = HTDemucsRuntimeConfig::fromConfig(json::object());
    EXPECT_EQ(defaults, HTDemucsRuntimeConfig{});
    EXPECT_EQ(defaults.sources, (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
    EXPECT_FALSE(defaults.channelsTime.has_value());
    EXPECT_EQ(defaults.trainLength(), 352800);
    EXPECT_NO_THROW(defaults.validateForBuilding());

    // A key under "kwargs" wins over the same key at the top level, but only when "kwargs" is an
    // object. The integer 5 is ignored, so the top-level depth 3 is read.
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"kwargs", {{"depth", 6}}}, {"depth", 3}}).depth, 6);
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"kwargs", 5}, {"depth", 3}}).depth, 3);
}

TEST(HTDemucsRuntimeConfigTest, FieldRules) {
    // "39/5" and 7.8 both become 7.8f, and "39/0" falls back to the default 8.0f.
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"segment", "39/5"}}).segment, 7.8f);
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"segment", 7.8}}).segment, 7.8f);
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"segment", "39/0"}}).segment, 8.0f);
    // The training length is formed in single precision: 44100 * 7.8f = 343980.0039 -> 343980.
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"segment", "39/5"}}).trainLength(), 343980);
    // A negative or infinite segment yields no training length instead of a nonsensical or
    // overflowing frame count.
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"segment", -1}}).trainLength(), std::nullopt);
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"segment", "inf"}}).trainLength(), std::nullopt);

    // channels_time is stricter than the integer rule. Only a JSON integer sets it; the string
    // "32" and 32.5 both leave it unset.
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"channels_time", 32}}).channelsTime, 32);
    EXPECT_FALSE(HTDemucsRuntimeConfig::fromConfig({{"channels_time", "32"}}).channelsTime.has_value());
    EXPECT_FALSE(HTDemucsRuntimeConfig::fromConfig({{"channels_time", 32.5}}).channelsTime.has_value());

    // sources is taken as a whole or not at all. A list containing a non-string keeps the four
    // defaults, while an empty list is kept as given and refused only at validation.
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"sources", {"a", 1}}}).sources.size(), 4u);
    EXPECT_TRUE(HTDemucsRuntimeConfig::fromConfig({{"sources", json::array()}}).sources.empty());
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"sources", {"a", "b"}}}).sources,
              (std::vector<std::string>{"a", "b"}));

    // cac follows the boolean rule, so null keeps the default true. depth follows the integer
    // rule, so " 6" falls back to 4 and 6.7 truncates to 6.
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"cac", "TRUE"}}).cac, true);
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"cac", "no"}}).cac, false);
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"cac", nullptr}}).cac, true);
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"depth", " 6"}}).depth, 4);
    EXPECT_EQ(HTDemucsRuntimeConfig::fromConfig({{"depth", 6.7}}).depth, 6);
}

// fromConfig accepts every one of these kwargs objects. Refusal comes only from
// validateForBuilding, always with the unsupportedModelBackend kind and the "Invalid model
// configuration: " prefix. An exception of any other type escapes the try and errors the test.
TEST(HTDemucsRuntimeConfigTest, RefusesConfigurationsThatCannotRunSafely) {
    struct Case {
        const char* what;
        json kwargs;
    };
    const Case cases[] = {
        {"zero depth", {{"depth", 0}}},
        {"negative depth", {{"depth", -3}}},
        {"huge depth", {{"depth", 100000}}},
        {"zero stride", {{"stride", 0}}},
        {"negative kernel", {{"kernel_size", -8}}},
        {"zero channels", {{"channels", 0}}},
        {"huge channels", {{"channels", 1 << 30}}},
        {"width overflow by growth", {{"growth", 16}, {"depth", 12}}},
        {"heads not dividing width", {{"t_heads", 7}}},
        {"zero heads", {{"t_heads", 0}}},
        {"groups not dividing width", {{"norm_starts", 0}, {"norm_groups", 5}}},
        {"zero groups", {{"norm_groups", 0}}},
        {"odd nfft", {{"nfft", 4095}}},
        {"tiny nfft", {{"nfft", 4}}},
        {"frequency axis collapses", {{"depth", 7}}},
        {"no sources", {{"sources", json::array()}}},
        {"no audio channels", {{"audio_channels", 0}}},
        {"cac off", {{"cac", false}}},
        {"nan hidden scale", {{"t_hidden_scale", "nan"}}},
        {"huge hidden scale", {{"t_hidden_scale", 1e9}}},
        {"zero compression", {{"dconv_comp", 0}}},
        {"absurd segment", {{"segment", 1e7}}},
        {"too many parameters", {{"channels", 4096}, {"depth", 4}}},
        {"bottom width not multiple of 4", {{"bottom_channels", 510}}},
        {"bottleneck wider than its layer", {{"channels", 2}, {"dconv_comp", 0.00001}}},
        {"transformer activations", {{"t_hidden_scale", 170}}},
        {"negative hidden scale without layers", {{"t_layers", 0}, {"t_hidden_scale", -1}}},
    };
    for (const auto& c : cases) {
        // Each bad case goes in under "kwargs", so it also exercises the dictionary path.
        const auto config = HTDemucsRuntimeConfig::fromConfig({{"kwargs", c.kwargs}});
        try {
            config.validateForBuilding();
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const DemucsError& error) {
            EXPECT_EQ(error.kind(), DemucsError::Kind::unsupportedModelBackend) << c.what;
            EXPECT_NE(std::string(error.what()).find("Invalid model configuration: "), std::string::npos) << c.what;
        }
    }
    // Sound variations pass.
    const json sound[] = {
        {{"bottom_channels", 512}},
        {{"channels_time", 32}},
        {{"t_layers", 0}},
        {{"depth", 2}, {"channels", 8}, {"nfft", 256}, {"t_layers", 2}, {"t_heads", 4}},
        {{"sources", {"drums", "bass", "other", "vocals", "guitar", "piano"}}},
        {{"dconv_depth", -2}, {"norm_starts", 2}},
    };
    // The sound variations are given at the top level instead. Each must validate without
    // throwing, including a negative dconv_depth and six sources.
    for (const auto& kwargs : sound) {
        EXPECT_NO_THROW(HTDemucsRuntimeConfig::fromConfig(kwargs).validateForBuilding()) << kwargs.dump();
    }
}

TEST(HTDemucsRuntimeConfigTest, RandomSmallConfigurationsEitherRunOrAreRefused) {
    // Whatever a checkpoint says, the result is a refusal with an error or a network that runs:
    // never a crash or an abort. Small sizes keep this quick.
    std::mt19937 random(20261213);
    // Returns one member of the list chosen uniformly from the shared seeded generator, so a given
    // standard library draws the same 400 configurations on every run.
    const auto pick = [&](std::initializer_list<int> options) {
        return *(options.begin() + std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(random));
    };
    int built = 0;
    for (int round = 0; round < 400; ++round) {
        // The choices include depth 0, kernels smaller than the stride, an nfft of 60, a rate of
        // 100 Hz and a segment of 0, so some rounds are refused and some build.
        const json kwargs = {
            {"channels", pick({1, 4, 6, 8})},           {"growth", pick({1, 2, 3})},
            {"nfft", pick({16, 60, 64, 128, 256})},     {"depth", pick({0, 1, 2, 3})},
            {"kernel_size", pick({1, 2, 3, 4, 8})},     {"stride", pick({1, 2, 4})},
            {"time_stride", pick({1, 2})},              {"context", pick({0, 1, 2})},
            {"context_enc", pick({0, 1})},              {"norm_starts", pick({0, 1, 4})},
            {"norm_groups", pick({1, 2, 3, 4})},        {"dconv_mode", pick({0, 1, 2, 3})},
            {"dconv_depth", pick({-2, 0, 1, 2})},       {"dconv_comp", pick({1, 2, 8})},
            {"bottom_channels", pick({0, 4, 6, 8})},    {"t_layers", pick({0, 1, 2})},
            {"t_heads", pick({1, 2, 3, 4})},            {"t_hidden_scale", pick({1, 2})},
            {"audio_channels", pick({1, 2})},           {"samplerate", pick({100, 8000})},
            {"segment", pick({0, 1})},                  {"t_cross_first", pick({0, 1})},
            {"use_train_segment", pick({0, 1})},
        };
        // A refusal by validateForBuilding skips the round, and skipped rounds are not counted as
        // built.
        const auto config = HTDemucsRuntimeConfig::fromConfig(kwargs);
        try {
            config.validateForBuilding();
        } catch (const DemucsError&) {
            continue;
        }
        ++built;
        // Once validation accepts a configuration, the graph must build and the forward pass must
        // run. It uses 1, 7 or 300 frames of seeded noise and must return one waveform per source
        // with the input's channels and length.
        const HTDemucsGraph graph(config);
        const std::int64_t frames = pick({1, 7, 300});
        try {
            const Array out = graph.forward(array::randomNormal({1, config.audioChannels, frames}, 1.0f, 5), std::nullopt);
            EXPECT_EQ(out.shape(), (Shape{1, static_cast<std::int64_t>(config.sources.size()), config.audioChannels, frames}))
                << kwargs.dump();
        } catch (const DemucsError&) {
        } catch (const ArrayError& error) {
            ADD_FAILURE() << "accepted but failed to run: " << kwargs.dump() << ": " << error.what();
        }
    }
    // At least 21 of the 400 rounds must build, so the test cannot pass by refusing nearly
    // everything.
    EXPECT_GT(built, 20);
}

}  // namespace
}  // namespace ostinel
