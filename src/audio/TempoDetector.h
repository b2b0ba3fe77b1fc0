#pragma once
// The song's beat grid as the player sees it (tempo, downbeat offset, beats per bar) and the tap
// tempo that derives the tempo from the user's taps.
//
// Main thread only; an observable QObject: every write of a field emits its change signal, also
// when the value is unchanged. The metronome never reads this object: the audio engine copies
// the grid into the metronome's state. Nothing here clamps the grid values.
//
// Taps are read from a monotonic clock (seconds), so a wall clock that jumps cannot fake or
// swallow a tempo; tests inject their own clock. The tempo is the song's: each interval between
// taps counts as song time, every stretch of it at the playback speed in force while it ran (an
// interval across a speed change is split at the change), so the same beats give the same BPM at
// every speed, also when the speed changes within a series. A pause between taps is judged in
// wall time.

#include <QObject>

#include <cstdint>
#include <functional>
#include <vector>

namespace ostinel {

class TempoDetector : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<double()>;

    /// A longer gap between two taps starts a new series.
    static constexpr double maximumTapGap = 2.0;
    /// Taps kept after a tap has been handled (so at most 4 intervals count).
    static constexpr int maximumTapCount = 5;

    /// `clock` returns monotonic seconds; the default reads the process's steady clock.
    explicit TempoDetector(QObject* parent = nullptr, Clock clock = {});

    double bpm() const { return bpm_; }
    double offset() const { return offset_; }
    std::int64_t timeSignatureNumerator() const { return timeSignatureNumerator_; }
    /// The recent taps in monotonic seconds, oldest first.
    const std::vector<double>& tapTimes() const { return tapTimes_; }
    /// The song time between each pair of neighbouring taps in tapTimes(), in seconds.
    const std::vector<double>& tapIntervals() const { return tapIntervals_; }

    void setBpm(double bpm);
    void setOffset(double offset);
    void setTimeSignatureNumerator(std::int64_t beatsPerBar);

    /// The playback speed heard from now on (1.0 is the song's own speed); the audio engine
    /// reports every write of its speed here.
    void setPlaybackSpeed(double speed);
    double playbackSpeed() const { return speed_; }

    /// Records a tap now; with two or more taps in the series the tempo becomes 60 / the mean
    /// interval in song time, rounded to a whole number. Never touches `offset` or the numerator.
    void tap();

    /// The steady clock the default detector reads, in seconds.
    static double monotonicSeconds();

signals:
    void bpmChanged();
    void offsetChanged();
    void timeSignatureNumeratorChanged();
    void tapTimesChanged();

private:
    Clock clock_;
    double bpm_ = 120.0;
    double offset_ = 0.0;
    std::int64_t timeSignatureNumerator_ = 4;
    std::vector<double> tapTimes_;
    std::vector<double> tapIntervals_;
    double speed_ = 1.0;
    double speedSince_ = 0.0;        // when speed_ took over, or the last tap if later
    double songTimeSinceTap_ = 0.0;  // song time from the last tap up to speedSince_
};

}  // namespace ostinel
