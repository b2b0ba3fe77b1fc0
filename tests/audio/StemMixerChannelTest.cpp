/*
 * Checks the free functions stemMixGains and clampStemVolume with tables of cases, each paired
 * with its exact expected result. In these cases, stemMixGains turns a list of channels into one
 * gain per channel: mute silences a channel even when it is soloed, any solo silences every
 * channel not soloed, and otherwise each channel plays at its clamped volume. clampStemVolume is
 * tried with both double and float inputs, including NaN and both infinities.
 */
#include "audio/StemMixerChannel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostinel {
namespace {

// Fills the first two fields with the same name, so the cases differ only in volume, mute and
// solo.
StemMixerChannel channel(const char* name, float volume, bool muted = false, bool soloed = false) {
    return StemMixerChannel{name, name, volume, muted, soloed};
}

struct MixCase {
    const char* name;
    std::vector<StemMixerChannel> channels;
    // Expected gains, one per channel and in the same order.
    std::vector<float> gains;
};

TEST(StemMixerChannel, GainsFollowMuteSoloAndVolume) {
    const MixCase cases[] = {
        {"no solo, bass muted",
         {channel("drums", 0.8f), channel("bass", 0.9f, true), channel("vocals", 0.7f), channel("other", 1.0f)},
         {0.8f, 0.0f, 0.7f, 1.0f}},
        {"solo vocals",
         {channel("drums", 0.8f), channel("bass", 0.9f, true), channel("vocals", 0.7f, false, true), channel("other", 1.0f)},
         {0.0f, 0.0f, 0.7f, 0.0f}},
        {"solo a muted channel: mute wins",
         {channel("drums", 0.8f), channel("bass", 0.9f, true, true), channel("vocals", 0.7f, false, true), channel("other", 1.0f)},
         {0.0f, 0.0f, 0.7f, 0.0f}},
        {"unmute the soloed bass",
         {channel("drums", 0.8f), channel("bass", 0.9f, false, true), channel("vocals", 0.7f, false, true), channel("other", 1.0f)},
         {0.0f, 0.9f, 0.7f, 0.0f}},
        {"clearing the last solo restores each volume",
         {channel("drums", 0.8f), channel("bass", 0.9f), channel("vocals", 0.7f), channel("other", 0.25f)},
         {0.8f, 0.9f, 0.7f, 0.25f}},
        {"stored volumes out of range are clamped",
         {channel("drums", 1.7f), channel("bass", -0.2f), channel("vocals", std::numeric_limits<float>::quiet_NaN())},
         {1.0f, 0.0f, 0.0f}},
        {"no channels", {}, {}},
    };
    // Vector equality compares the lengths and then each float exactly, so the empty case must
    // give an empty vector.
    for (const auto& c : cases) EXPECT_EQ(stemMixGains(c.channels), c.gains) << c.name;
}

TEST(StemMixerChannel, ClampsVolumes) {
    const struct {
        double in;
        float out;
    } cases[] = {{1.7, 1.0f}, {1.0, 1.0f}, {0.5, 0.5f}, {0.0, 0.0f}, {-0.2, 0.0f},
                 {std::numeric_limits<double>::quiet_NaN(), 0.0f},
                 {std::numeric_limits<double>::infinity(), 1.0f},
                 {-std::numeric_limits<double>::infinity(), 0.0f}};
    for (const auto& c : cases) {
        EXPECT_EQ(clampStemVolume(c.in), c.out) << c.in;
        // The casts keep NaN and the infinities, so the float overload must also map NaN to 0 and
        // positive infinity to 1.
        EXPECT_EQ(clampStemVolume(static_cast<float>(c.in)), c.out) << c.in;
    }
}

}  // namespace
}  // namespace ostinel
