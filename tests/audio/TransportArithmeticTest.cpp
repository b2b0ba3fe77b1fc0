/*
 * Pins the transport's frame arithmetic: the count-in length in file frames, the pre-roll moved
 * onto the output clock, the countdown in beats and the snap of a position to the beat grid.
 * Besides ordinary values, each table holds zero, negative, NaN, infinite and overflowing inputs,
 * which must give 0 or nullopt.
 */
#include "audio/TransportArithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostinel {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Frames are beats × 60 / bpm × rate: 4 × 0.5 s × 48000 = 96000. Past two minutes the result is 0,
// not a clamped length: 240 beats at 120 bpm is exactly 120 s and plays, 241 does not.
TEST(TransportArithmetic, CountInFrames) {
    const struct {
        const char* name;
        bool enabled;
        std::int64_t beats;
        double bpm;
        double rate;
        std::uint32_t frames;
    } cases[] = {
        {"four beats at 120 bpm, 48 kHz", true, 4, 120.0, 48000.0, 96000},
        {"two beats", true, 2, 120.0, 48000.0, 48000},
        {"44.1 kHz", true, 4, 120.0, 44100.0, 88200},
        {"truncated", true, 1, 7.0, 44100.0, 378000},
        {"disabled", false, 4, 120.0, 48000.0, 0},
        {"zero beats", true, 0, 120.0, 48000.0, 0},
        {"negative beats", true, -3, 120.0, 48000.0, 0},
        {"zero bpm", true, 4, 0.0, 48000.0, 0},
        {"NaN bpm", true, 4, nan, 48000.0, 0},
        {"a tiny tempo does not overflow", true, 4, 1e-9, 48000.0, 0},
        {"a huge count-in does not overflow", true, std::numeric_limits<std::int64_t>::max(), 120.0, 192000.0, 0},
        {"two minutes is the longest count-in", true, 240, 120.0, 48000.0, 5760000},
        {"longer is not played", true, 241, 120.0, 48000.0, 0},
        {"a length beyond 32 bits is not played", true, 1, 60.0, 1e10, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(countInFrameCount(c.enabled, c.beats, c.bpm, c.rate), c.frames) << c.name;
    }
}

// The frames become seconds of file, are divided by the speed and counted at the output rate:
// 88200 / 44100 = 2 s, / 1.5 = 1.333 s, × 48000 = 64000. Zero frames give 0 even at speed 0.
TEST(TransportArithmetic, PreRollOnTheOutputClock) {
    const struct {
        const char* name;
        std::uint32_t frames;
        double fileRate, speed, outputRate;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"equal rates, speed 1", 96000, 48000, 1.0, 48000, 96000},
        {"half speed lasts twice as long", 96000, 48000, 0.5, 48000, 192000},
        {"speed 1.5", 96000, 48000, 1.5, 48000, 64000},
        {"44.1 kHz file to 48 kHz output", 88200, 44100, 1.0, 48000, 96000},
        {"44.1 kHz at speed 1.5", 88200, 44100, 1.5, 48000, 64000},
        {"no pre-roll", 0, 48000, 0.0, 48000, 0},
        {"speed 0 cannot be planned", 96000, 48000, 0.0, 48000, std::nullopt},
        {"NaN speed", 96000, 48000, nan, 48000, std::nullopt},
        {"infinite output rate", 96000, 48000, 1.0, inf, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preRollOutputFrames(c.frames, c.fileRate, c.speed, c.outputRate), c.expected) << c.name;
    }
}

TEST(TransportArithmetic, CountdownAndBeatSnap) {
    // The count is rounded up: 1.99 / 0.5 = 3.98 gives 4, and 0.01 s still gives one beat.
    EXPECT_EQ(countdownBeats(2.0, 0.5), 4);
    EXPECT_EQ(countdownBeats(1.99, 0.5), 4);
    EXPECT_EQ(countdownBeats(0.01, 0.5), 1);
    EXPECT_EQ(countdownBeats(1e300, 1e-10), std::nullopt);
    EXPECT_EQ(countdownBeats(nan, 0.5), std::nullopt);

    // At 120 bpm beats lie 0.5 s apart, counted from the offset: 10.3 with offset 0.1 snaps to
    // 10.1. Before 0.2 with offset 0.4 the beat would be -0.1, yet the result is 0.0; bpm 0
    // returns the position, while NaN and overflow give 0.
    const struct {
        double position, bpm, offset, expected;
    } snaps[] = {
        {10.3, 120.0, 0.1, 10.1}, {0.2, 120.0, 0.4, 0.0}, {10.0, 120.0, 0.0, 10.0},
        {7.0, 0.0, 0.0, 7.0},     {nan, 120.0, 0.0, 0.0}, {1e300, 1e-300, 0.0, 0.0},
    };
    for (const auto& s : snaps) {
        EXPECT_NEAR(snapToBeatAtOrBefore(s.position, s.bpm, s.offset), s.expected, 1e-9)
            << s.position << " @ " << s.bpm << " bpm, offset " << s.offset;
    }
}

}  // namespace
}  // namespace ostinel
