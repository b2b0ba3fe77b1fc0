#pragma once
// Shared helpers of the network tests: golden fixtures from data/, relative comparison, small
// checkpoints written to a temporary folder through the real safetensors writer.

#include "array/ArrayLibrary.h"
#include "separation/network/CheckpointLoader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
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

}  // namespace ostinel::testing
