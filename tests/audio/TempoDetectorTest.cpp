#include "audio/TempoDetector.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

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
        for (std::size_t i = 0; i < c.taps.size(); ++i) detector.tap(1.0);
        EXPECT_DOUBLE_EQ(detector.bpm(), c.expectedBpm) << c.name;
        EXPECT_EQ(detector.tapTimes(), c.expectedTapTimes) << c.name;
        EXPECT_EQ(detector.offset(), 0.0) << c.name;
        EXPECT_EQ(detector.timeSignatureNumerator(), 4) << c.name;
    }
}

// The tempo is the song's: a beat heard at half speed comes twice as far apart on the wall clock,
// and counts as the same beat of the song. A pause, though, is the musician's: wall time.
TEST(TempoDetector, TheSameBeatsGiveTheSameTempoAtEverySpeed) {
    struct SpeedCase {
        const char* name;
        std::vector<double> taps;    // monotonic seconds
        std::vector<double> speeds;  // the playback speed at each tap
        double expectedBpm;
        std::vector<double> expectedTapTimes;
    };
    const SpeedCase cases[] = {
        {"a 120 BPM song at 0.5x, tapped every second", {0.0, 1.0, 2.0, 3.0}, {0.5, 0.5, 0.5, 0.5}, 120.0, {0.0, 1.0, 2.0, 3.0}},
        {"an 80 BPM song at 1.5x, tapped every 0.5 s", {0.0, 0.5, 1.0}, {1.5, 1.5, 1.5}, 80.0, {0.0, 0.5, 1.0}},
        {"a 120 BPM song at 2x, tapped every 0.25 s", {0.0, 0.25, 0.5}, {2.0, 2.0, 2.0}, 120.0, {0.0, 0.25, 0.5}},
        {"the speed changed between taps", {0.0, 0.5, 1.5, 2.5}, {1.0, 1.0, 0.5, 0.5}, 120.0, {0.0, 0.5, 1.5, 2.5}},
        {"a wall gap over 2 s restarts even at 2x", {0.0, 0.25, 2.3}, {2.0, 2.0, 2.0}, 120.0, {2.3}},
        {"a wall gap of 1.9 s at 0.5x continues", {0.0, 1.9}, {0.5, 0.5}, 63.0, {0.0, 1.9}},
        {"the sixth tap drops the first interval too", {0.0, 0.1, 1.1, 2.1, 3.1, 4.1}, {2.0, 0.5, 0.5, 0.5, 0.5, 0.5},
         120.0, {0.1, 1.1, 2.1, 3.1, 4.1}},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        TempoDetector detector(nullptr, [&] { return c.taps[next++]; });
        for (std::size_t i = 0; i < c.taps.size(); ++i) detector.tap(c.speeds[i]);
        EXPECT_DOUBLE_EQ(detector.bpm(), c.expectedBpm) << c.name;
        EXPECT_EQ(detector.tapTimes(), c.expectedTapTimes) << c.name;
        EXPECT_EQ(detector.tapIntervals().size(), c.expectedTapTimes.size() - 1) << c.name;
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
