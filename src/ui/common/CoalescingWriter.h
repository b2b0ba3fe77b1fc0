#pragma once
// One pending write, restarted by every change: `schedule` (re)starts the timer, and the flush
// runs once when the changes stop for `delayMs`, or at the latest `longestWaitMs` after the first
// change it holds, so a long run of changes (a key pressed every quarter second) still reaches
// the disk as it goes. `flush` runs a pending write now (before a song switch, at quit); `cancel`
// drops it.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

namespace ostinel::ui {

class CoalescingWriter : public QObject {
    Q_OBJECT
public:
    explicit CoalescingWriter(std::function<void()> flush, int delayMs = 300, int longestWaitMs = 400,
                              QObject* parent = nullptr);
    /// Runs a pending write (a write left pending at destruction is flushed too).
    ~CoalescingWriter() override;

    void schedule();
    void flush();
    void cancel();
    bool isPending() const { return pending_; }
    int delayMs() const { return delayMs_; }
    int longestWaitMs() const { return longestWaitMs_; }

private:
    std::function<void()> flush_;
    QTimer timer_;
    QElapsedTimer firstChange_;  // since the oldest change the pending write holds
    int delayMs_;
    int longestWaitMs_;
    bool pending_ = false;
};

}  // namespace ostinel::ui
