#include "separation/runtime/ProgressInterpolator.h"

#include "separation/runtime/MainThreadDispatch.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>

namespace ostinel {

std::shared_ptr<ProgressInterpolator> ProgressInterpolator::make(Callback callback, SeparationClock clock) {
    return std::shared_ptr<ProgressInterpolator>(new ProgressInterpolator(std::move(callback), std::move(clock)));
}

ProgressInterpolator::ProgressInterpolator(Callback callback, SeparationClock clock)
    : userCallback_(std::move(callback)), clock_(std::move(clock)), startTime_(clock_()), lastRealTime_(startTime_) {}

ProgressInterpolator::~ProgressInterpolator() {
    if (timer_ == nullptr) return;
    // While the application object goes away, its queue of posted events is emptied under the
    // queue's lock, and dropping a queued step may end us right there: posting the timer's
    // deletion would then wait for that lock forever. The timer goes with the process instead.
    if (QCoreApplication::closingDown()) return;
    // deleteLater is safe from any thread; the tick handler holds us weakly and does nothing now.
    timer_->deleteLater();
}

void ProgressInterpolator::report(const std::string& stage, float fraction) {
    const double now = clock_();
    postToMainThread([weak = weak_from_this(), stage, fraction, now] {
        if (auto self = weak.lock()) self->handleReport(stage, fraction, now);
    });
}

void ProgressInterpolator::stop() {
    // Held strongly: the timer must be released on the main thread before we can go away.
    postToMainThread([self = shared_from_this()] { self->stopNow(); });
}

void ProgressInterpolator::stopNow() {
    stopped_ = true;
    if (timer_ != nullptr) {
        timer_->stop();
        timer_->deleteLater();
        timer_ = nullptr;
    }
}

void ProgressInterpolator::handleReport(const std::string& stage, float fraction, double time) {
    if (stopped_) return;
    const double elapsed = time - startTime_;
    const double gap = time - lastRealTime_;
    if (gap > silenceThreshold && lastRealFraction_ > 0.0f) {
        completedBatchEndFractions_.push_back(lastRealFraction_);
        completedGapDurations_.push_back(gap);
        updateEstimates();
    }
    lastRealFraction_ = fraction;
    lastRealTime_ = time;
    lastStage_ = stage;
    // A real fraction below one already shown (the model restarting in the next shift) would
    // make the bar jump back; it is not passed on.
    if (fraction >= lastEmittedFraction_) {
        lastEmittedFraction_ = fraction;
        userCallback_(DemucsSeparationProgress::make(fraction, stage, elapsed));
    }
    startTimer();
}

void ProgressInterpolator::updateEstimates() {
    float rangeSum = 0.0f;
    float previous = 0.0f;
    for (float end : completedBatchEndFractions_) {
        rangeSum += end - previous;
        previous = end;
    }
    avgBatchRange_ = rangeSum / static_cast<float>(completedBatchEndFractions_.size());
    double gapSum = 0.0;
    for (double gap : completedGapDurations_) gapSum += gap;
    avgGapDuration_ = gapSum / static_cast<double>(completedGapDurations_.size());
    hasEstimates_ = true;
}

void ProgressInterpolator::startTimer() {
    if (timer_ != nullptr || stopped_) return;
    timer_ = new QTimer;
    timer_->setInterval(tickMilliseconds);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, timer_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tick();
    });
    timer_->start();
}

void ProgressInterpolator::tick() {
    if (stopped_ || !hasEstimates_) return;
    const double now = clock_();
    const double gap = now - lastRealTime_;
    if (!(gap > silenceThreshold)) return;
    const auto ratio = static_cast<float>(gap / avgGapDuration_);
    float predicted = lastRealFraction_ + std::min(ratio, 0.95f) * avgBatchRange_;
    predicted = std::min(predicted, 0.99f);
    if (!(predicted > lastEmittedFraction_ + 0.001f)) return;
    lastEmittedFraction_ = predicted;
    userCallback_(DemucsSeparationProgress::make(predicted, lastStage_, now - startTime_));
}

}  // namespace ostinel
