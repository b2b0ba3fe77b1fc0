/*
 * Debounces writes: each schedule() restarts a single-shot timer, and the flush callback runs once
 * when it fires, when flush() is called or when the writer is destroyed.
 */
#include "ui/common/CoalescingWriter.h"

#include <algorithm>

namespace ostinel::ui {

// A negative delay becomes 0, and the longest wait is raised to at least the delay.
CoalescingWriter::CoalescingWriter(std::function<void()> flush, int delayMs, int longestWaitMs, QObject* parent)
    : QObject(parent), flush_(std::move(flush)), delayMs_(qMax(0, delayMs)), longestWaitMs_(qMax(delayMs_, longestWaitMs)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &CoalescingWriter::flush);
}

CoalescingWriter::~CoalescingWriter() { flush(); }

void CoalescingWriter::schedule() {
    if (!pending_) firstChange_.start();
    pending_ = true;
    // With delay 300 and longest wait 400, a change at 250 ms leaves 150, so the write lands at
    // 400 ms, not 550.
    const qint64 left = longestWaitMs_ - firstChange_.elapsed();
    timer_.start(static_cast<int>(std::clamp<qint64>(left, 0, delayMs_)));
}

void CoalescingWriter::flush() {
    timer_.stop();
    if (!pending_) return;
    pending_ = false;  // before the call: a flush that schedules again stays pending
    if (flush_) flush_();
}

void CoalescingWriter::cancel() {
    timer_.stop();
    pending_ = false;
}

}  // namespace ostinel::ui
