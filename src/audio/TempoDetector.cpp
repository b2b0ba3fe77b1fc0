/*
 * Holds the beat grid and turns taps into a tempo. setPlaybackSpeed and tap share a running count
 * of song time since the last tap. Each stretch of clock time is folded into songTimeSinceTap_ at
 * the speed that ruled it, and speedSince_ marks where the current stretch began. tap turns that
 * count into an interval, trims the series and sets the BPM from the mean of the kept intervals.
 */
#include "audio/TempoDetector.h"

#include <chrono>
#include <cmath>

namespace ostinel {

TempoDetector::TempoDetector(QObject* parent, Clock clock)
    : QObject(parent), clock_(clock ? std::move(clock) : Clock(&TempoDetector::monotonicSeconds)) {}

double TempoDetector::monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void TempoDetector::setBpm(double bpm) {
    bpm_ = bpm;
    emit bpmChanged();
}

void TempoDetector::setOffset(double offset) {
    offset_ = offset;
    emit offsetChanged();
}

void TempoDetector::setTimeSignatureNumerator(std::int64_t beatsPerBar) {
    timeSignatureNumerator_ = beatsPerBar;
    emit timeSignatureNumeratorChanged();
}

void TempoDetector::setPlaybackSpeed(double speed) {
    const double now = clock_();
    // Before the first tap there is no interval to accumulate. speedSince_ still moves, so
    // counting starts from the later of the speed change and the tap.
    if (!tapTimes_.empty()) songTimeSinceTap_ += (now - speedSince_) * speed_;
    speedSince_ = now;
    speed_ = speed;
}

void TempoDetector::tap() {
    const double now = clock_();
    // Example: tap at 10 s, speed set to 0.5 at 11 s, tap at 12 s. That is 1 s at 1.0 plus 1 s at
    // 0.5, giving 1.5 s of song time.
    const double songInterval = songTimeSinceTap_ + (now - speedSince_) * speed_;
    songTimeSinceTap_ = 0.0;
    speedSince_ = now;
    tapTimes_.push_back(now);
    emit tapTimesChanged();

    if (tapTimes_.size() >= 2) {
        const double previous = tapTimes_[tapTimes_.size() - 2];
        // The gap is judged on the stored clock times, not on song time. A long pause keeps only
        // this tap and drops every interval, so no tempo is set.
        if (now - previous > maximumTapGap) {
            tapTimes_.assign(1, now);
            tapIntervals_.clear();
            emit tapTimesChanged();
            return;
        }
        tapIntervals_.push_back(songInterval);
    }
    if (tapTimes_.size() < 2) return;
    // Each tap adds one, so the size passes the cap by one at most. Dropping the oldest tap and
    // oldest interval together keeps one interval fewer than taps.
    if (tapTimes_.size() > static_cast<std::size_t>(maximumTapCount)) {
        tapTimes_.erase(tapTimes_.begin());
        tapIntervals_.erase(tapIntervals_.begin());
        emit tapTimesChanged();
    }

    double sum = 0.0;
    for (const double interval : tapIntervals_) sum += interval;
    const double mean = sum / static_cast<double>(tapIntervals_.size());
    // Example: intervals 0.5, 0.5, 0.6 and 0.4 average 0.5 s, giving 120 BPM. A non-positive mean
    // leaves the tempo as it was.
    if (mean > 0) setBpm(std::round(60.0 / mean));
}

}  // namespace ostinel
