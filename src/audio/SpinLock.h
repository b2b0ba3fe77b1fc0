#pragma once
// A tiny lock for state shared between the main thread and the audio render thread, held only
// for copying a small fixed-size record. The render thread never waits on it for long: it
// tries a bounded number of times and otherwise keeps working on its previous copy.

#include <atomic>

namespace ostinel {

class SpinLock {
public:
    void lock() noexcept {
        while (flag_.exchange(true, std::memory_order_acquire)) {
            while (flag_.load(std::memory_order_relaxed)) {
            }
        }
    }
    bool tryLock() noexcept { return !flag_.exchange(true, std::memory_order_acquire); }
    void unlock() noexcept { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

}  // namespace ostinel
