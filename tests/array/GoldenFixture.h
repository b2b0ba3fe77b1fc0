/*
 * Loads one safetensors file from the test data directory into a map from names to arrays. Tests
 * read those arrays as inputs and expected outputs, and a missing name throws instead of yielding
 * an empty array. allClose is a gtest assertion that compares two arrays of equal shape element by
 * element. On failure it reports the first element out of tolerance by its flat index. The test
 * files usually build each fixture once, as a function-local static, and share it across their
 * tests.
 */
#pragma once

// Access to the golden fixtures in tests/array/data and a tolerance check that names the worst
// element when it fails.

#include "array/ArrayLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace ostinel::testing {

class GoldenFixture {
public:
    // The path is built from the macro OSTINEL_TEST_DATA_DIR, so the build must define it; only
    // the loaded file's arrays are kept.
    explicit GoldenFixture(const std::string& file)
        : arrays_(array::loadSafetensors(std::string(OSTINEL_TEST_DATA_DIR) + "/" + file).arrays) {}

    const Array& operator[](const std::string& name) const {
        auto it = arrays_.find(name);
        // Throws with the missing name in the message, so a renamed fixture key fails a test with
        // a readable reason.
        if (it == arrays_.end()) throw std::runtime_error("fixture has no array " + name);
        return it->second;
    }

    // Fixtures store integer lists as floats; each value is cast to int64 by truncation toward
    // zero, which is exact only for whole numbers a float can hold.
    std::vector<int64_t> ints(const std::string& name) const {
        std::vector<int64_t> out;
        for (float v : (*this)[name].toVector()) out.push_back(static_cast<int64_t>(v));
        return out;
    }

private:
    std::map<std::string, Array> arrays_;
};

// |actual - expected| <= atol + rtol * |expected| everywhere, with equal shapes.
inline ::testing::AssertionResult allClose(const Array& actual, const Array& expected, double atol = 1e-5,
                                           double rtol = 1e-5) {
    // Comparing shapes first guarantees the two flat vectors below have equal length before
    // indexing both with the same i.
    if (actual.shape() != expected.shape()) {
        return ::testing::AssertionFailure() << "shape " << array::shapeText(actual.shape()) << " vs expected "
                                             << array::shapeText(expected.shape());
    }
    const std::vector<float> a = actual.toVector();
    const std::vector<float> e = expected.toVector();
    for (size_t i = 0; i < a.size(); ++i) {
        // The difference is taken in double so float rounding in the subtraction does not decide a
        // borderline element.
        const double diff = std::fabs(static_cast<double>(a[i]) - e[i]);
        // The test is negated instead of written as diff > bound, so a NaN on either side fails
        // the check. With atol and rtol both 0 it demands exact equality.
        if (!(diff <= atol + rtol * std::fabs(static_cast<double>(e[i])))) {
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs expected " << e[i];
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace ostinel::testing
