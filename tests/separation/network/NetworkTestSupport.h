#pragma once
// Shared helpers of the network tests: golden fixtures from data/, relative comparison, small
// checkpoints written to a temporary folder through the real safetensors writer.

#include "array/ArrayLibrary.h"
#include "separation/network/CheckpointLoader.h"
#include "separation/network/SeparationModels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace ostinel::testing {

inline std::map<std::string, Array> loadFixture(const std::string& file) {
    return array::loadSafetensors(std::string(OSTINEL_TEST_DATA_DIR) + "/" + file).arrays;
}

/// The arrays stored under "param.", with that prefix removed.
inline std::map<std::string, Array> fixtureParameters(const std::map<std::string, Array>& fixture) {
    std::map<std::string, Array> out;
    for (const auto& [key, value] : fixture) {
        if (key.rfind("param.", 0) == 0) out.emplace(key.substr(6), value);
    }
    return out;
}

/// The arrays whose keys start with `prefix`, prefix removed.
inline std::map<std::string, Array> withPrefix(const std::map<std::string, Array>& weights, const std::string& prefix) {
    std::map<std::string, Array> out;
    for (const auto& [key, value] : weights) {
        if (key.rfind(prefix, 0) == 0) out.emplace(key.substr(prefix.size()), value);
    }
    return out;
}

/// max |actual - expected| relative to max |expected|.
inline double relativeError(const Array& actual, const Array& expected) {
    const auto e = expected.toVector();
    double scale = 0.0;
    for (const float v : e) scale = std::max(scale, static_cast<double>(std::fabs(v)));
    return array::maxAbsDifference(actual, expected) / std::max(scale, 1e-30);
}

#define EXPECT_MATCHES_REFERENCE(actual, expected, tolerance)                                      \
    do {                                                                                           \
        const ::ostinel::Array actualValue_ = (actual);                                            \
        const ::ostinel::Array expectedValue_ = (expected);                                        \
        ASSERT_EQ(actualValue_.shape(), expectedValue_.shape()) << #actual;                        \
        EXPECT_LE(::ostinel::testing::relativeError(actualValue_, expectedValue_), (tolerance)) << #actual; \
    } while (false)

inline void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream stream(file, std::ios::binary);
    stream << text;
}

/// A model folder with "<name>_config.json" and "<name>.safetensors".
inline void writeCheckpoint(const std::filesystem::path& directory, const std::string& name,
                            const nlohmann::json& config, const std::map<std::string, Array>& weights) {
    std::filesystem::create_directories(directory);
    writeText(directory / (name + "_config.json"), config.dump());
    array::saveSafetensors((directory / (name + ".safetensors")).string(), weights);
}

/// The golden checkpoint "<name>" from data/ through the real loader (its own configuration
/// gives the real sources and rate).
inline std::unique_ptr<StemSeparationModel> loadGolden(const std::string& name) {
    const DemucsModelDescriptor descriptor{name, {"drums", "bass", "other", "vocals"}, 44100, 2, 8.0};
    return loadDemucsModel(descriptor, std::filesystem::path(OSTINEL_TEST_DATA_DIR), ModelSearchRoots{});
}

/// The golden model "<name>" turns its stored mix into its stored output, on the host and on
/// arrays alike.
inline void expectGoldenMatchesReference(const std::string& name, std::size_t sources) {
    const auto io = loadFixture(name + "_io.safetensors");
    const Array& mix = io.at("mix");
    auto model = loadGolden(name);
    EXPECT_EQ(model->descriptor().name, name);
    EXPECT_EQ(model->descriptor().sourceNames.size(), sources);
    EXPECT_EQ(model->descriptor().sampleRate, 8000);
    const auto out = model->predict(mix.toVector(), 1, 2, mix.dim(2), std::nullopt);
    const Array result = Array::fromVector(out, {1, static_cast<std::int64_t>(sources), 2, mix.dim(2)});
    EXPECT_MATCHES_REFERENCE(result, io.at("out"), 1e-4);

    // The on-array prediction gives the same numbers.
    auto* gpu = dynamic_cast<GPUPredictable*>(model.get());
    ASSERT_NE(gpu, nullptr);
    EXPECT_MATCHES_REFERENCE(gpu->predictGPU(mix, std::nullopt), io.at("out"), 1e-4);
}

}  // namespace ostinel::testing
