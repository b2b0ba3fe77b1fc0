/*
 * Tests the JSON layer. encodeJsonCompact writes fields in insertion order without spaces and
 * escapes slashes. It refuses NaN and infinities, naming the path of the bad value, and writes
 * numbers that parse back exactly, floats included through jsonNumberForFloat. JsonObjectReader
 * reads each field only as its exact type and reports the full coding path of any failure, while
 * parseJsonDocument throws JsonDecodeError on malformed input.
 */
#include "platform/StrictJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

using namespace ostinel;

TEST(StrictJson, WritesCompactInFieldOrderWithEscapedSlashes) {
    OrderedJson object;
    object["zeta"] = "a/b";
    object["alpha"] = 120.0;
    object["mid"] = OrderedJson::array({1, -2, true, nullptr});
    object["text"] = "quote\" back\\ tab\t nl\n ctl\x01 é";
    object["frac"] = 757382400.125;
    EXPECT_EQ(encodeJsonCompact(object),
              "{\"zeta\":\"a\\/b\",\"alpha\":120,\"mid\":[1,-2,true,null],"
              "\"text\":\"quote\\\" back\\\\ tab\\t nl\\n ctl\\u0001 é\",\"frac\":757382400.125}");
}

TEST(StrictJson, RefusesNonFiniteNumbersNamingWhere) {
    struct Case { double value; const char* path; };
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "[0].songs[1].bpm"},
        {std::numeric_limits<double>::infinity(), "[0].songs[1].bpm"},
        {-std::numeric_limits<double>::infinity(), "[0].songs[1].bpm"},
    };
    for (const Case& c : cases) {
        OrderedJson song;
        song["bpm"] = c.value;
        // The expected path is built from array index 0, key songs, index 1 and key bpm.
        OrderedJson document = OrderedJson::array({{{"songs", OrderedJson::array({OrderedJson::object(), song})}}});
        try {
            encodeJsonCompact(document);
            ADD_FAILURE() << c.value;
        } catch (const JsonEncodeError& error) {
            EXPECT_NE(std::string(error.what()).find(c.path), std::string::npos) << error.what();
        }
    }
}

TEST(StrictJson, NumbersReadBackExactly) {
    for (const double value : {0.1, 1.0 / 3.0, 120.0, -0.5, 1e21, 5e-324, 1.7976931348623157e308, 757382400.123456}) {
        const OrderedJson parsed = parseJsonDocument(encodeJsonCompact(OrderedJson::array({value})));
        // The value is put under key v in a fresh object so that requireDouble, which reads only
        // object fields, can read it.
        EXPECT_EQ(JsonObjectReader(OrderedJson{{"v", parsed[0]}}, "").requireDouble("v"), value);
    }
    struct FloatCase { float value; const char* text; };
    // Floats take the shortest text that reads back as the same float, so 0.7f is written "0.7"
    // even though its exact double value is longer.
    const FloatCase floats[] = {{0.7f, "0.7"}, {1.0f, "1"}, {0.1f, "0.1"}, {0.33333334f, "0.33333334"},
                                {3.4028235e38f, "3.4028235e+38"}, {1e-45f, "1e-45"}};
    for (const FloatCase& c : floats) {
        const std::string text = encodeJsonCompact(jsonNumberForFloat(c.value));
        EXPECT_EQ(text, c.text);
        const OrderedJson parsed = parseJsonDocument("{\"v\":" + text + "}");
        EXPECT_EQ(JsonObjectReader(parsed, "").requireFloat("v"), c.value) << text;
    }
}

TEST(StrictJson, EveryFloatReadsBackAsItself) {
    // Spread over all exponents and mantissas, both signs, subnormals included.
    std::uint32_t bits = 0x9E3779B9u;
    for (int i = 0; i < 20000; ++i) {
        // Each step is a linear congruential update whose 32 bits are copied into a float;
        // non-finite patterns are skipped because they cannot be encoded.
        bits = bits * 1664525u + 1013904223u;
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = encodeJsonCompact(OrderedJson{{"v", jsonNumberForFloat(value)}});
        ASSERT_EQ(JsonObjectReader(parseJsonDocument(text), "").requireFloat("v"), value) << text;
    }
}

TEST(StrictJson, ReadsSlashEscapedOrNot) {
    for (const char* text : {"{\"p\":\"a\\/b\"}", "{\"p\":\"a/b\"}"}) {
        EXPECT_EQ(JsonObjectReader(parseJsonDocument(text), "").requireString("p"), "a/b");
    }
}

TEST(StrictJson, StrictTypesPerField) {
    const OrderedJson doc = parseJsonDocument(
        R"({"int":4,"neg":-4,"intFloat":4.0,"big":18446744073709551615,"huge":-1e308,"str":"4",)"
        R"("bool":true,"nul":null,"flt":2.5,"fltHuge":1e39,"arr":[],"obj":{}})");
    // The "[3]" prefix is joined with each key to form the coding paths that the failure table
    // expects.
    const JsonObjectReader r(doc, "[3]");
    EXPECT_EQ(r.requireInteger("int"), 4);
    EXPECT_EQ(r.requireInteger("neg"), -4);
    EXPECT_EQ(r.requireDouble("int"), 4.0);
    EXPECT_EQ(r.requireFloat("flt"), 2.5f);
    EXPECT_TRUE(r.requireBool("bool"));
    // null reads as absent for an optional field, while requireString on the same null throws.
    EXPECT_FALSE(r.optionalString("nul").has_value());
    EXPECT_FALSE(r.optionalString("absent").has_value());
    EXPECT_TRUE(r.optionalArray("arr")->empty());

    using Read = void (*)(const JsonObjectReader&);
    struct Case { Read read; const char* path; };
    // Each read must throw on a value of the wrong exact type: 4.0 is not an integer, 2^64-1
    // overflows, -1e308 and 1e39 exceed float range, null or absent fails a required read, and
    // arrays and objects do not stand in for each other.
    const Case failures[] = {
        {[](const JsonObjectReader& x) { x.requireInteger("intFloat"); }, "[3].intFloat"},
        {[](const JsonObjectReader& x) { x.requireInteger("big"); }, "[3].big"},
        {[](const JsonObjectReader& x) { x.requireFloat("huge"); }, "[3].huge"},
        {[](const JsonObjectReader& x) { x.requireDouble("str"); }, "[3].str"},
        {[](const JsonObjectReader& x) { x.requireString("int"); }, "[3].int"},
        {[](const JsonObjectReader& x) { x.requireBool("int"); }, "[3].int"},
        {[](const JsonObjectReader& x) { x.requireString("nul"); }, "[3].nul"},
        {[](const JsonObjectReader& x) { x.requireString("absent"); }, "[3].absent"},
        {[](const JsonObjectReader& x) { x.requireFloat("fltHuge"); }, "[3].fltHuge"},
        {[](const JsonObjectReader& x) { x.optionalArray("obj"); }, "[3].obj"},
        {[](const JsonObjectReader& x) { x.optionalObject("arr"); }, "[3].arr"},
        {[](const JsonObjectReader& x) { x.optionalInteger("str"); }, "[3].str"},
    };
    for (const Case& c : failures) {
        try {
            c.read(r);
            ADD_FAILURE() << c.path;
        } catch (const JsonDecodeError& error) {
            EXPECT_EQ(error.codingPath(), c.path);
        }
    }
}

TEST(StrictJson, MalformedDocumentsAreErrorsNotCrashes) {
    // A hundred thousand nested brackets must give JsonDecodeError rather than a crash.
    const std::string deep(100000, '[');
    for (const std::string& text : {std::string(""), std::string("[1,]"), std::string("[1] 2"),
                                    std::string("\"\xff\xfe\""), std::string("{\"a\":"), deep,
                                    std::string("[\"\\ud800\"]"), std::string("[1e999]"), std::string("{\"bpm\":-1e400}")}) {
        EXPECT_THROW(parseJsonDocument(text), JsonDecodeError) << text.substr(0, 20);
    }
    // A reader must be given an object; an array root throws at construction.
    EXPECT_THROW(JsonObjectReader(parseJsonDocument("[]"), ""), JsonDecodeError);
}
