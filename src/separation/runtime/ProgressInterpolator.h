#pragma once
// Smooths a separation's progress for the user. A model reports in bursts (one per batch of
// segments) separated by long silences while it computes; this turns them into a fraction
// that keeps rising during the silences, towards but never past the next expected batch end,
// with a time estimate.
//
// Threads: made anywhere (the separation worker makes it); `report` and `stop` may be called
// from any thread and only read the clock before posting to the main thread. Everything else,
// the 20 Hz timer included, runs on the main thread, so the callback is only ever called there
// and never after the stop step has run. Held by shared_ptr: posted steps and ticks hold it
// weakly, except the stop step, which keeps it alive until the timer is gone.
// The clock is injectable so the smoothing can be checked without waiting.

#include "separation/runtime/DemucsSeparationProgress.h"
#include "separation/runtime/SeparationClock.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTimer;

namespace ostinel {

class ProgressInterpolator : public std::enable_shared_from_this<ProgressInterpolator> {
public:
    using Callback = std::function<void(const DemucsSeparationProgress&)>;

    static constexpr double silenceThreshold = 0.1;  // seconds between reports that end a burst
    static constexpr int tickMilliseconds = 50;

    static std::shared_ptr<ProgressInterpolator> make(Callback callback,
                                                      SeparationClock clock = absoluteTimeSeconds);
    ~ProgressInterpolator();

    ProgressInterpolator(const ProgressInterpolator&) = delete;
    ProgressInterpolator& operator=(const ProgressInterpolator&) = delete;

    /// Any thread: stamps the report with the clock and posts it to the main thread.
    void report(const std::string& stage, float fraction);
    /// Any thread: posts the stop step; nothing is delivered after it has run.
    void stop();

    // The main-thread steps, public so the smoothing can be driven directly.
    void handleReport(const std::string& stage, float fraction, double time);
    void tick();
    void stopNow();

    double startTime() const { return startTime_; }
    float lastEmittedFraction() const { return lastEmittedFraction_; }
    float averageBatchRange() const { return avgBatchRange_; }
    double averageGapDuration() const { return avgGapDuration_; }
    bool hasEstimates() const { return hasEstimates_; }
    bool isTimerRunning() const { return timer_ != nullptr; }
    bool isStopped() const { return stopped_; }

private:
    ProgressInterpolator(Callback callback, SeparationClock clock);
    void updateEstimates();
    void startTimer();

    Callback userCallback_;
    SeparationClock clock_;
    double startTime_;
    float lastRealFraction_ = 0.0f;
    double lastRealTime_;
    float lastEmittedFraction_ = -1.0f;
    std::string lastStage_;
    std::vector<float> completedBatchEndFractions_;
    std::vector<double> completedGapDurations_;
    float avgBatchRange_ = 0.0f;
    double avgGapDuration_ = 0.0;
    bool hasEstimates_ = false;
    QTimer* timer_ = nullptr;  // main thread only; released with deleteLater (left alone at quit)
    bool stopped_ = false;
};

}  // namespace ostinel
