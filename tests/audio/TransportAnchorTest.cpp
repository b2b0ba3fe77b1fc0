/*
 * Checks that TransportAnchor::trackTime turns a host clock tick into track seconds from the
 * anchor's start host time, start frame, rate and optional loop. Each table case runs with no
 * render rate and with 44.1 and 96 kHz, and must give the same answer every time, so the render
 * rate must not enter the mapping. A last test covers a host time earlier than the start.
 */
#include "platform/audio/HostClock.h"
#include "audio/TransportAnchor.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ostinel {
namespace {

// The start sits 100 s into the host clock so that count-in cases with negative elapsed time, down
// to -2 s, still map to a tick count above zero.
constexpr double startSeconds = 100.0;

struct AnchorCase {
    const char* name;
    std::int64_t trackStartFrame;
    double rate;
    std::optional<std::int64_t> loopStartFrame;
    std::optional<std::uint32_t> loopLengthFrames;
    double elapsedSeconds;  // host time relative to engineStartHostTime
    double expected;        // track seconds
};

TransportAnchor makeAnchor(const AnchorCase& c, std::optional<double> renderRate) {
    TransportAnchor anchor;
    anchor.engineStartHostTime = HostClock::hostTimeForSeconds(startSeconds);
    anchor.trackStartFrame = c.trackStartFrame;
    anchor.rate = c.rate;
    anchor.loopStartFrame = c.loopStartFrame;
    anchor.loopLengthFrames = c.loopLengthFrames;
    // Frames in the cases are file frames at this rate, so 96000 is 2.0 s and 48000 is one second
    // of loop.
    anchor.fileSampleRate = 48000.0;
    anchor.renderSampleRate = renderRate;
    return anchor;
}

TEST(TransportAnchor, MapsHostTimeToTrackTime) {
    // Inside the second pass: start 2.0 s plus 1.25 s at rate 1 is 3.25 s, past the loop end of
    // 3.0 s (96000 + 48000 frames), so it wraps back to 2.25 s.
    const AnchorCase cases[] = {
        {"count-in before the start runs backwards", 96000, 1.0, {}, {}, -0.5, 1.5},
        {"at the start", 96000, 1.0, {}, {}, 0.0, 2.0},
        {"rate two doubles the advance", 0, 2.0, {}, {}, 1.0, 2.0},
        {"rate zero freezes", 96000, 0.0, {}, {}, 37.0, 2.0},
        {"rate half", 48000, 0.5, {}, {}, 2.0, 2.0},
        {"before the loop start is not wrapped", 50000, 1.0, 96000, 48000, 0.0, 50000.0 / 48000.0},
        {"loop end wraps to the loop start", 96000, 1.0, 96000, 48000, 1.0, 2.0},
        {"one more pass wraps again", 96000, 1.0, 96000, 48000, 2.0, 2.0},
        {"inside the second pass", 96000, 1.0, 96000, 48000, 1.25, 2.25},
        {"zero loop length never wraps", 96000, 1.0, 96000, 0u, 5.0, 7.0},
        {"loop start without length never wraps", 96000, 1.0, 96000, {}, 5.0, 7.0},
        {"count-in into a loop from before it", 96000, 1.0, 96000, 48000, -2.0, 0.0},
    };
    for (const auto& c : cases) {
        const std::uint64_t host = HostClock::hostTimeForSeconds(startSeconds + c.elapsedSeconds);
        for (std::optional<double> renderRate : {std::optional<double>{}, std::optional<double>{44100.0},
                                                 std::optional<double>{96000.0}}) {
            EXPECT_NEAR(makeAnchor(c, renderRate).trackTime(host), c.expected, 1e-6) << c.name;
        }
    }
}

// Host time 0 lies one second before the start, so the difference has to come out as -1.0 s and
// not as an unsigned wrap to a huge tick count.
TEST(TransportAnchor, HostTimeBeforeAnEarlyStartDoesNotWrapTheTickCount) {
    TransportAnchor anchor;
    anchor.engineStartHostTime = HostClock::hostTimeForSeconds(1.0);
    anchor.trackStartFrame = 0;
    anchor.fileSampleRate = 48000.0;
    EXPECT_NEAR(anchor.trackTime(0), -1.0, 1e-9);
}

}  // namespace
}  // namespace ostinel
