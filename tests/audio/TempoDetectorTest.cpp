#include "audio/TempoDetector.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ostinel {
namespace {

struct TapCase {
    const char* name;
    std::vector<double> taps;  // monotonic seconds
    double expectedBpm;
    std::vector<double> expectedTapTimes;
};

TEST(TempoDetector, DerivesTheTempoFromTaps) {
    const TapCase cases[] = {
        {"a single tap only records", {10.0}, 120.0, {10.0}},
        {"two taps 0.5 s apart", {0.0, 0.5}, 120.0, {0.0, 0.5}},
        {"three taps 0.6 s apart", {0.0, 0.6, 1.2}, 100.0, {0.0, 0.6, 1.2}},
        {"taps 0.4 s apart", {0.0, 0.4, 0.8}, 150.0, {0.0, 0.4, 0.8}},
        {"taps 0.48 s apart", {0.0, 0.48, 0.96}, 125.0, {0.0, 0.48, 0.96}},
        {"100.50x rounds up", {0.0, 0.597}, 101.0, {0.0, 0.597}},
        {"100.42 rounds down", {0.0, 0.5975}, 100.0, {0.0, 0.5975}},
        {"a gap of exactly 2 s continues the series", {0.0, 2.0}, 30.0, {0.0, 2.0}},
        {"a gap over 2 s restarts the series", {0.0, 0.4, 2.41}, 150.0, {2.41}},
        {"the tap after a restart sets the tempo", {0.0, 0.4, 3.0, 3.6}, 100.0, {3.0, 3.6}},
        {"the sixth tap drops the first", {0.0, 1.0, 2.0, 3.0, 4.0, 4.5}, 69.0, {1.0, 2.0, 3.0, 4.0, 4.5}},
        {"a clock running backwards changes nothing", {5.0, 4.0}, 120.0, {5.0, 4.0}},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        TempoDetector detector(nullptr, [&] { return c.taps[next++]; });
        for (std::size_t i = 0; i < c.taps.size(); ++i) detector.tap();
        EXPECT_DOUBLE_EQ(detector.bpm(), c.expectedBpm) << c.name;
        EXPECT_EQ(detector.tapTimes(), c.expectedTapTimes) << c.name;
        EXPECT_EQ(detector.offset(), 0.0) << c.name;
        EXPECT_EQ(detector.timeSignatureNumerator(), 4) << c.name;
    }
}

// What happens at one moment of the monotonic clock: a tap, or the playback speed changing.
struct Step {
    double at;
    std::optional<double> speed;  // set: the speed changes to it; unset: a tap
};
Step tapAt(double at) { return {at, std::nullopt}; }
Step speedAt(double at, double speed) { return {at, speed}; }

// The tempo is the song's: a beat heard at half speed comes twice as far apart on the wall clock,
// and counts as the same beat of the song. Each stretch of an interval counts at the speed heard
// while it ran, so a speed change within a series changes nothing. A pause, though, is the
// musician's: wall time.
TEST(TempoDetector, TheSameBeatsGiveTheSameTempoAtEverySpeed) {
    struct SpeedCase {
        const char* name;
        std::vector<Step> steps;
        double expectedBpm;
        std::vector<double> expectedTapTimes;
        std::vector<double> expectedIntervals;
    };
    const SpeedCase cases[] = {
        {"a 120 BPM song at 0.5x, tapped every second",
         {speedAt(-1.0, 0.5), tapAt(0.0), tapAt(1.0), tapAt(2.0), tapAt(3.0)},
         120.0, {0.0, 1.0, 2.0, 3.0}, {0.5, 0.5, 0.5}},
        {"an 80 BPM song at 1.5x, tapped every 0.5 s",
         {speedAt(-1.0, 1.5), tapAt(0.0), tapAt(0.5), tapAt(1.0)}, 80.0, {0.0, 0.5, 1.0}, {0.75, 0.75}},
        {"a 120 BPM song at 2x, tapped every 0.25 s",
         {speedAt(-1.0, 2.0), tapAt(0.0), tapAt(0.25), tapAt(0.5)}, 120.0, {0.0, 0.25, 0.5}, {0.5, 0.5}},
        {"the speed changed right after a tap",
         {tapAt(0.0), tapAt(0.5), speedAt(0.5, 0.5), tapAt(1.5), tapAt(2.5)},
         120.0, {0.0, 0.5, 1.5, 2.5}, {0.5, 0.5, 0.5}},
        // The musician's report: a 100 BPM song, four taps at 0.5x, then 1.0x and two more taps.
        // The change came 0.4 s after the fourth tap (0.2 s of the song), the next beat 0.4 s later.
        {"0.5x then 1.0x in one series, the interval split at the change",
         {speedAt(-1.0, 0.5), tapAt(0.0), tapAt(1.2), tapAt(2.4), tapAt(3.6), speedAt(4.0, 1.0), tapAt(4.4), tapAt(5.0)},
         100.0, {1.2, 2.4, 3.6, 4.4, 5.0}, {0.6, 0.6, 0.6, 0.6}},
        {"2x and back to 1x between two taps",
         {tapAt(0.0), tapAt(0.6), speedAt(0.8, 2.0), speedAt(0.9, 1.0), tapAt(1.1)},
         100.0, {0.0, 0.6, 1.1}, {0.6, 0.6}},
        {"every write of the speed, also an unchanged one, keeps the interval",
         {speedAt(-1.0, 0.5), tapAt(0.0), speedAt(0.3, 0.5), speedAt(0.7, 0.5), tapAt(1.2)},
         100.0, {0.0, 1.2}, {0.6}},
        {"a wall gap over 2 s restarts even at 2x",
         {speedAt(-1.0, 2.0), tapAt(0.0), tapAt(0.25), tapAt(2.3)}, 120.0, {2.3}, {}},
        {"a speed change in a pause over 2 s does not bridge it",
         {tapAt(0.0), tapAt(0.6), speedAt(1.0, 0.5), tapAt(2.61), tapAt(3.81)}, 100.0, {2.61, 3.81}, {0.6}},
        {"a wall gap of 1.9 s at 0.5x continues",
         {speedAt(-1.0, 0.5), tapAt(0.0), tapAt(1.9)}, 63.0, {0.0, 1.9}, {0.95}},
        {"the sixth tap drops the first interval too",
         {speedAt(-1.0, 2.0), tapAt(0.0), speedAt(0.0, 0.5), tapAt(0.1), tapAt(1.1), tapAt(2.1), tapAt(3.1), tapAt(4.1)},
         120.0, {0.1, 1.1, 2.1, 3.1, 4.1}, {0.5, 0.5, 0.5, 0.5}},
    };
    for (const auto& c : cases) {
        double now = 0.0;
        TempoDetector detector(nullptr, [&] { return now; });
        for (const Step& step : c.steps) {
            now = step.at;
            if (step.speed) {
                detector.setPlaybackSpeed(*step.speed);
            } else {
                detector.tap();
            }
        }
        EXPECT_DOUBLE_EQ(detector.bpm(), c.expectedBpm) << c.name;
        EXPECT_EQ(detector.tapTimes(), c.expectedTapTimes) << c.name;
        ASSERT_EQ(detector.tapIntervals().size(), c.expectedIntervals.size()) << c.name;
        for (std::size_t i = 0; i < c.expectedIntervals.size(); ++i) {
            EXPECT_NEAR(detector.tapIntervals()[i], c.expectedIntervals[i], 1e-9) << c.name << " interval " << i;
        }
    }
}

TEST(TempoDetector, EveryWriteNotifiesAlsoWhenUnchanged) {
    TempoDetector detector;
    QSignalSpy bpm(&detector, &TempoDetector::bpmChanged);
    QSignalSpy offset(&detector, &TempoDetector::offsetChanged);
    QSignalSpy numerator(&detector, &TempoDetector::timeSignatureNumeratorChanged);
    detector.setBpm(120.0);
    detector.setOffset(0.0);
    detector.setTimeSignatureNumerator(4);
    EXPECT_EQ(bpm.count(), 1);
    EXPECT_EQ(offset.count(), 1);
    EXPECT_EQ(numerator.count(), 1);
}

TEST(TempoDetector, DefaultClockIsMonotonic) {
    const double a = TempoDetector::monotonicSeconds();
    const double b = TempoDetector::monotonicSeconds();
    EXPECT_LE(a, b);
}

}  // namespace
}  // namespace ostinel
