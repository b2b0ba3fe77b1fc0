// The safetensors reader and writer: round trips, half-precision conversion, and a table of
// malformed files that must each end in a SafetensorsError (run it under the sanitizer build).

#include "GoldenFixture.h"

#include <QTemporaryDir>

#include <cstring>

namespace ostinel {
namespace {

using array::SafetensorsError;

// Builds a file the way the cases need it: an 8-byte length field copied from a uint64 in the
// host's byte order, then the header text, then the data section. A non-negative lengthOverride
// replaces the true header size, so a case can claim more header than exists. For example,
// withHeader("{}", "", 400) is 10 bytes whose length field says 400.
std::string withHeader(const std::string& header, const std::string& data = std::string(), int64_t lengthOverride = -1) {
    std::string out(8, '\0');
    const uint64_t length = lengthOverride >= 0 ? static_cast<uint64_t>(lengthOverride) : header.size();
    std::memcpy(out.data(), &length, 8);
    return out + header + data;
}

// Wraps one tensor named "t" in a header. Shape and offsets are pasted in as raw JSON text, not
// quoted, so a case can put lists, numbers or strings there. For example, entry("F32", "[2]",
// "[0,8]") gives {"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}}.
std::string entry(const std::string& dtype, const std::string& shape, const std::string& offsets) {
    return R"({"t":{"dtype":")" + dtype + R"(","shape":)" + shape + R"(,"data_offsets":)" + offsets + "}}";
}

// One rejected file: the name labels failures, and the bytes are the whole file, length field
// included.
struct MalformedCase {
    const char* name;
    std::string bytes;
};

std::vector<MalformedCase> malformedCases() {
    // Eight data bytes are exactly two F32 values, so a case with shape [2] and offsets [0,8] is
    // well formed except for the one field it breaks. In the overflow cases, 4294967296 *
    // 4294967296 is 2^64 elements, and 2^61 F64 values of 8 bytes are 2^64 bytes. The value
    // 18446744073709551615 is 2^64 - 1, and the huge offsets start at 2^64 - 8, all beyond int64.
    const std::string eight(8, '\x01');
    return {
        {"empty file", ""},
        {"shorter than the length field", std::string(7, '\0')},
        {"header length past the end", withHeader("{}", "", 400)},
        {"header length near 2^64", withHeader("{}", "", std::numeric_limits<int64_t>::max())},
        {"header is not JSON", withHeader("{\"t\": [1, 2")},
        {"header is binary", withHeader(std::string("\xff\xfe\x00\x01", 4))},
        {"header is an array", withHeader("[1, 2, 3]")},
        {"entry is a number", withHeader(R"({"t": 5})")},
        {"entry without dtype", withHeader(R"({"t":{"shape":[2],"data_offsets":[0,8]}})", eight)},
        {"entry without shape", withHeader(R"({"t":{"dtype":"F32","data_offsets":[0,8]}})", eight)},
        {"entry without offsets", withHeader(R"({"t":{"dtype":"F32","shape":[2]}})", eight)},
        {"unknown dtype", withHeader(entry("F8_E4M3", "[8]", "[0,8]"), eight)},
        {"dtype is a number", withHeader(R"({"t":{"dtype":7,"shape":[2],"data_offsets":[0,8]}})", eight)},
        {"negative dimension", withHeader(entry("F32", "[-2]", "[0,8]"), eight)},
        {"fractional dimension", withHeader(entry("F32", "[2.5]", "[0,8]"), eight)},
        {"dimension is text", withHeader(entry("F32", "[\"2\"]", "[0,8]"), eight)},
        {"shape is not a list", withHeader(entry("F32", "2", "[0,8]"), eight)},
        {"element count overflows", withHeader(entry("F32", "[4294967296,4294967296,16]", "[0,8]"), eight)},
        {"byte count overflows", withHeader(entry("F64", "[2305843009213693952]", "[0,8]"), eight)},
        {"dimension beyond int64", withHeader(entry("F32", "[18446744073709551615]", "[0,8]"), eight)},
        {"offsets past the data", withHeader(entry("F32", "[2]", "[0,16]"), eight)},
        {"offsets reversed", withHeader(entry("F32", "[0]", "[8,0]"), eight)},
        {"offsets negative", withHeader(entry("F32", "[2]", "[-8,0]"), eight)},
        {"offsets too few", withHeader(entry("F32", "[2]", "[8]"), eight)},
        {"offsets too many", withHeader(entry("F32", "[2]", "[0,8,8]"), eight)},
        {"offsets huge", withHeader(entry("F32", "[2]", "[18446744073709551608,18446744073709551615]"), eight)},
        {"size does not match the shape", withHeader(entry("F32", "[3]", "[0,8]"), eight)},
        {"metadata is a list", withHeader(R"({"__metadata__":[1]})")},
        {"metadata value is a number", withHeader(R"({"__metadata__":{"a":1}})")},
        {"deeply nested header", withHeader(std::string(200000, '[') + std::string(200000, ']'))},
        {"int64 value beyond int32", withHeader(entry("I64", "[1]", "[0,8]"), std::string("\0\0\0\0\1\0\0\0", 8))},
        {"uint64 value beyond int32", withHeader(entry("U64", "[1]", "[0,8]"), std::string(8, '\xff'))},
    };
}

// Each case must throw SafetensorsError of kind malformed. Acceptance and any other std::exception
// are recorded as failures and the loop goes on, so one run reports every case. A thrown object
// not derived from std::exception would end the test instead.
TEST(Safetensors, EveryMalformedFileIsAnErrorNeverACrash) {
    for (const MalformedCase& c : malformedCases()) {
        try {
            (void)array::parseSafetensors(c.bytes);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const SafetensorsError& e) {
            EXPECT_EQ(e.kind(), SafetensorsError::Kind::malformed) << c.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": wrong exception type: " << e.what();
        }
    }
}

TEST(Safetensors, EveryTruncationOfAValidFileIsAnError) {
    const std::string bytes =
        array::serializeSafetensors({{"a", Array::fromVector({1, 2, 3})}, {"b", Array::fromInt32({4, 5}, {2, 1})}});
    // Every prefix, from empty up to one byte short, must be rejected, which covers cuts inside
    // the length field, the header and each tensor's data. The full file then parsing shows the
    // failures come from the cut alone.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_THROW(array::parseSafetensors(std::string_view(bytes).substr(0, cut)), SafetensorsError) << cut;
    }
    EXPECT_NO_THROW(array::parseSafetensors(bytes));
}

TEST(Safetensors, RoundTripKeepsNamesShapesTypesValuesAndMetadata) {
    // The set covers float32, int32 with negatives, uint32 with its top bit set, bool, a tensor
    // with zero elements and a zero-dimensional scalar, each under a name the lookup by key must
    // find again.
    const std::map<std::string, Array> arrays = {
        {"encoder.0.conv.weight", array::randomNormal({4, 3, 2}, 1.0f, 1)},
        {"index", Array::fromInt32({-3, 0, 7}, {3})},
        {"packed", Array::fromUInt32({0xffffffffu, 1u}, {1, 2})},
        {"mask", Array::fromBool({true, false, true, true}, {2, 2})},
        {"empty", Array::zeros({0, 5})},
        {"scalar", Array::scalar(2.5f)},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("weights.safetensors").toStdString();
    array::saveSafetensors(path, arrays, {{"format", "pt"}});
    const auto loaded = array::loadSafetensors(path);
    EXPECT_EQ(loaded.metadata, (std::map<std::string, std::string>{{"format", "pt"}}));
    ASSERT_EQ(loaded.arrays.size(), arrays.size());
    for (const auto& [name, a] : arrays) {
        const Array& b = loaded.arrays.at(name);
        EXPECT_EQ(b.shape(), a.shape()) << name;
        EXPECT_EQ(b.dtype(), a.dtype()) << name;
        EXPECT_EQ(b.toVector(), a.toVector()) << name;
    }
    // toVector gives floats, and near 2^32 a float cannot tell 0xffffffff from its neighbours, so
    // the raw uint32 is read to prove the value survived bit for bit.
    EXPECT_EQ(loaded.arrays.at("packed").data<uint32_t>()[0], 0xffffffffu);
}

TEST(Safetensors, HalfPrecisionFilesBecomeFloat32) {
    const std::vector<float> values = {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 6.1e-5f, 5.96e-8f, 0.3333333f, 1e-3f, 1234.5678f};
    const Array x = Array::fromVector(values, {2, 5});
    // Tolerances follow the formats' precision: float16 keeps 10 fraction bits, a relative step
    // near 4.9e-4, and bfloat16 keeps 7, near 3.9e-3. The 6e-8 added in the check lets values at
    // the bottom of the half range, such as 5.96e-8, pass where a relative bound alone is too
    // tight.
    for (const auto& [storage, relative] : {std::pair{array::FloatStorage::float16, 1e-3}, std::pair{array::FloatStorage::bfloat16, 8e-3}}) {
        const auto loaded = array::parseSafetensors(array::serializeSafetensors({{"w", x}}, {}, storage));
        const Array& y = loaded.arrays.at("w");
        EXPECT_EQ(y.dtype(), Dtype::float32);
        EXPECT_EQ(y.shape(), x.shape());
        const std::vector<float> got = y.toVector();
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_NEAR(got[i], values[i], std::fabs(values[i]) * relative + 6e-8) << i;
        }
    }
    // Exact bit patterns: 1.0 in half is 0x3c00, in bfloat16 0x3f80; subnormal half 0x0001.
    const std::string half = withHeader(entry("F16", "[3]", "[0,6]"), std::string("\x00\x3c\x01\x00\x00\xfc", 6));
    // The third element is expected as negative infinity, so the conversion must carry infinities
    // as well as the subnormal.
    EXPECT_EQ(array::parseSafetensors(half).arrays.at("t").toVector(),
              (std::vector<float>{1.0f, 5.9604645e-8f, -std::numeric_limits<float>::infinity()}));
    const std::string bf = withHeader(entry("BF16", "[1]", "[0,2]"), std::string("\x80\x3f", 2));
    EXPECT_EQ(array::parseSafetensors(bf).arrays.at("t").toVector(), (std::vector<float>{1.0f}));
}

TEST(Safetensors, UnreadableAndUnwritableFilesAreReported) {
    // A missing path must report kind unreadable rather than malformed; saving into a folder that
    // does not exist and serializing a complex array must both throw SafetensorsError.
    try {
        (void)array::loadSafetensors("/nonexistent/weights.safetensors");
        ADD_FAILURE() << "no error";
    } catch (const SafetensorsError& e) {
        EXPECT_EQ(e.kind(), SafetensorsError::Kind::unreadable);
    }
    EXPECT_THROW(array::saveSafetensors("/nonexistent/folder/w.safetensors", {{"a", Array::zeros({1})}}), SafetensorsError);
    EXPECT_THROW(array::serializeSafetensors({{"z", array::makeComplex(Array::zeros({1}), Array::zeros({1}))}}), SafetensorsError);
}

}  // namespace
}  // namespace ostinel
