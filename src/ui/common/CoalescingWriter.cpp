#include "ui/common/CoalescingWriter.h"

namespace ostinel::ui {

CoalescingWriter::CoalescingWriter(std::function<void()> flush, int delayMs, QObject* parent)
    : QObject(parent), flush_(std::move(flush)) {
    timer_.setSingleShot(true);
    timer_.setInterval(qMax(0, delayMs));
    connect(&timer_, &QTimer::timeout, this, &CoalescingWriter::flush);
}

CoalescingWriter::~CoalescingWriter() { flush(); }

void CoalescingWriter::schedule() {
    pending_ = true;
    timer_.start();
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
