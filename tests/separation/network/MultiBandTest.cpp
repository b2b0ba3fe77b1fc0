// The band arithmetic of the multi-band levels: the worked example, rounding of halves, one band
// without ratios, the GELU applied once after joining, and the band flag restored.

#include "NetworkTestSupport.h"

#include "separation/common/DemucsError.h"
#include "separation/network/MultiBand.h"

namespace ostinel {
namespace {

// This encoder maps 2 channels to 4 with a single normalisation group, and every other setting is
// left at its default; the tests below share it.
HEncLayerSettings smallEncoder() {
    HEncLayerSettings s;
    s.chin = 2;
    s.chout = 4;
    s.normGroups = 1;
    s.useNorm = true;
    return s;
}

// The flag `last` is the only setting the tests vary; the GELU test relies on it to tell the two
// decoders apart.
HDecLayerSettings smallDecoder(bool last) {
    HDecLayerSettings s;
    s.chin = 4;
    s.chout = 2;
    s.last = last;
    s.normGroups = 1;
    s.useNorm = true;
    s.contextFreq = false;
    return s;
}

TEST(MultiBandTest, WorkedExampleKernel8Stride4HalfSplit) {
    // With 512 rows and ratio 0.5, the split falls at row 256, but the bands overlap: the first
    // ends at 258 and the second starts at 254, so each band holds 258 rows.
    const auto ranges = multiBandEncoderRanges(512, 8, 4, {0.5f});
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].start, 0);
    EXPECT_EQ(ranges[0].limit, 258);
    EXPECT_EQ(ranges[1].start, 254);
    EXPECT_EQ(ranges[1].limit, 512);
    EXPECT_EQ(multiBandEncoderRows(512, 8, 4, {0.5f}), 128);
    // Going back, the decoder's row count is 258 + 254, which restores the original 512 rows.
    EXPECT_EQ(multiBandDecoderRows(128, 8, 4, {0.5f}), 258 + 254);

    // The same through real layers: 512 rows -> 128 -> 512.
    MultiWrapEnc encoder(smallEncoder(), {0.5f});
    EXPECT_EQ(encoder.layers.size(), 2u);
    EXPECT_EQ(encoder.layers[0].padValue, 0) << "band layers never pad themselves";
    const Array encoded = encoder.forward(array::randomNormal({1, 2, 512, 3}, 1.0f, 1), std::nullopt);
    EXPECT_EQ(encoded.shape(), (Shape{1, 4, 128, 3}));
    MultiWrapDec decoder(smallDecoder(false), {0.5f});
    // The skip is a random array with the same shape as the encoded input; the returned "pre"
    // array has a single element here.
    const auto [decoded, pre] = decoder.forward(encoded, array::randomNormal({1, 4, 128, 3}, 1.0f, 2), 0);
    EXPECT_EQ(decoded.shape(), (Shape{1, 2, 512, 3}));
    EXPECT_EQ(pre.shape(), Shape{1});
}

TEST(MultiBandTest, HalvesRoundAwayFromZero) {
    struct Case {
        float value;
        std::int64_t expected;
    };
    // Halves go away from zero: 62.5 becomes 63 and -2.5 becomes -3, where rounding half to even
    // would give 62 and -2.
    for (const Case c : {Case{63.5f, 64}, Case{62.5f, 63}, Case{62.4f, 62}, Case{0.5f, 1}, Case{-2.5f, -3},
                         Case{-2.4f, -2}}) {
        EXPECT_EQ(nearestInteger(c.value), c.expected) << c.value;
    }
}

TEST(MultiBandTest, WithoutRatiosOneBandPadsBothEnds) {
    // An empty ratio list still yields one band, which covers all 32 rows.
    EXPECT_EQ(multiBandEncoderRanges(32, 8, 4, {}).size(), 1u);
    EXPECT_EQ(multiBandEncoderRows(32, 8, 4, {}), 8);    // (32 + 2 + 2 - 8) / 4 + 1
    EXPECT_EQ(multiBandDecoderRows(8, 8, 4, {}), 32);    // 36 rows, 2 dropped at each end
    MultiWrapEnc encoder(smallEncoder(), {});
    EXPECT_EQ(encoder.forward(array::randomNormal({1, 2, 32, 2}, 1.0f, 3), std::nullopt).shape(),
              (Shape{1, 4, 8, 2}));
    MultiWrapDec decoder(smallDecoder(true), {});
    EXPECT_EQ(decoder.forward(Array::zeros({1, 4, 8, 2}), Array::zeros({1, 4, 8, 2}), 0).first.shape(),
              (Shape{1, 2, 32, 2}));
}

TEST(MultiBandTest, GELUOnceAfterJoiningAndFlagsRestored) {
    // Two ratios make three bands (hence k < 3 below); the two decoders differ only in `last`.
    MultiWrapDec activated(smallDecoder(false), {0.25f, 0.5f});
    MultiWrapDec plain(smallDecoder(true), {0.25f, 0.5f});
    std::map<std::string, Array> weights;
    std::uint64_t seed = 10;
    // Each parameter of `activated` gets its own seed and a 0.1 offset, and the same values are
    // then loaded into `plain`, so the only difference between the two decoders is the flag.
    for (auto& [key, value] : activated.parameters()) {
        *value = array::randomNormal(value->shape(), 0.3f, seed++) + 0.1f;
        weights.emplace(key, *value);
    }
    plain.update(weights);
    const Array x = array::randomNormal({1, 4, 32, 3}, 1.0f, 4);
    const Array skip = array::randomNormal({1, 4, 32, 3}, 1.0f, 5);
    const Array withGelu = activated.forward(x, skip, 0).first;
    const Array without = plain.forward(x, skip, 0).first;
    // The non-last output equals GELU applied to the joined output of the last-style decoder, so
    // the activation runs once on the joined result and not once in each band.
    EXPECT_LE(array::maxAbsDifference(withGelu, array::gelu(without)), 1e-6);
    // After forward, every band layer still carries the flag it was built with.
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_FALSE(activated.layers[k].last);
        EXPECT_TRUE(plain.layers[k].last);
    }
}

TEST(MultiBandTest, BandsEndingBeforeTheirStartAreRefused) {
    // Ratios that go backwards put a band's limit before its start.
    EXPECT_THROW(multiBandEncoderRanges(64, 8, 4, {0.5f, 0.1f}), DemucsError);
    EXPECT_THROW(multiBandDecoderRows(16, 8, 4, {0.5f, 0.1f}), DemucsError);
    // Building the encoder with backward ratios does not throw; the error comes only when forward
    // computes the ranges.
    MultiWrapEnc encoder(smallEncoder(), {0.5f, 0.1f});
    EXPECT_THROW(encoder.forward(Array::zeros({1, 2, 64, 2}), std::nullopt), DemucsError);
}

}  // namespace
}  // namespace ostinel
