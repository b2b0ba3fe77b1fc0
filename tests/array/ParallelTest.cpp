// The array workers exist only while there is work: idle for the timeout they end (their
// threads leave the process), and the next loop starts them again with the same results.

#include "array/Parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <dirent.h>
#include <thread>

namespace ostinel::array {
namespace {

// Counts the entries of /proc/self/task, one per thread on Linux, skipping those named with a dot.
// If the directory cannot be opened, it returns 0.
int threadsInProcess() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// Polls every 10 ms until done holds, and returns false once the limit has passed without it.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int64_t sumOfIndices(int64_t count) {
    std::atomic<int64_t> sum{0};
    // Each chunk sums its indices locally and adds to the atomic once, so concurrent chunks never
    // lose an update.
    parallelFor(count, 64, [&](int64_t begin, int64_t end) {
        int64_t part = 0;
        for (int64_t i = begin; i < end; ++i) part += i;
        sum += part;
    });
    return sum.load();
}

TEST(ParallelWorkers, EndWhenIdleAndComeBackForTheNextLoop) {
    if (workerCount() < 2) GTEST_SKIP() << "one core: no worker threads";
    // The process-wide timeout is saved so the end of the test can restore it for later tests.
    const auto kept = idleWorkerTimeout();
    setIdleWorkerTimeout(std::chrono::milliseconds(300));
    // The expected sum, n * (n - 1) / 2, is 19,999,900,000 for n = 200000, past the int32 range,
    // so int64_t is used.
    const int64_t n = 200000;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(sumOfIndices(n), n * (n - 1) / 2);
        // Right after the loop, workerCount() - 1 worker threads must be alive.
        EXPECT_EQ(liveWorkerCount(), workerCount() - 1);
        const int busy = threadsInProcess();
        ASSERT_TRUE(waitUntil([] { return liveWorkerCount() == 0; }, std::chrono::seconds(20)))
            << liveWorkerCount() << " workers still running";
        // Ending workers must also end their threads, so the count falls by at least the number of
        // workers that were alive.
        EXPECT_TRUE(waitUntil([&] { return threadsInProcess() <= busy - (workerCount() - 1); }, std::chrono::seconds(5)))
            << threadsInProcess() << " threads, " << busy << " while working";
    }
    setIdleWorkerTimeout(kept);
}

}  // namespace
}  // namespace ostinel::array
