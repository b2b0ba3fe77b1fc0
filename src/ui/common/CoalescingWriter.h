#pragma once
// One pending write, restarted by every change: `schedule` (re)starts the timer, and the flush
// runs once when the changes stop for `delayMs`. `flush` runs a pending write now (before a song
// switch, at quit); `cancel` drops it.

#include <QObject>
#include <QTimer>

#include <functional>

namespace ostinel::ui {

class CoalescingWriter : public QObject {
    Q_OBJECT
public:
    explicit CoalescingWriter(std::function<void()> flush, int delayMs = 300, QObject* parent = nullptr);
    /// Runs a pending write (a write left pending at destruction is flushed too).
    ~CoalescingWriter() override;

    void schedule();
    void flush();
    void cancel();
    bool isPending() const { return pending_; }
    int delayMs() const { return timer_.interval(); }

private:
    std::function<void()> flush_;
    QTimer timer_;
    bool pending_ = false;
};

}  // namespace ostinel::ui
