// A split runs on the separation queue's thread and on the array workers it hands chunks to:
// every one of them below normal priority, so neither the sound nor the desktop waits for it.

#include "array/Parallel.h"
#include "separation/runtime/SeparationQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostinel {
namespace {

TEST(SplitPriority, EveryThreadOfASplitRunsBelowNormalPriority) {
    std::promise<std::map<long, int>> done;
    SeparationQueue::submit([&done] {
        std::mutex lock;
        std::map<long, int> niceByThread;
        // Chunks long enough that the sleeping workers wake and take some.
        array::parallelFor(64, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const long thread = syscall(SYS_gettid);
            const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
            std::lock_guard<std::mutex> guard(lock);
            niceByThread[thread] = nice;
        });
        done.set_value(niceByThread);
    });
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::map<long, int> niceByThread = result.get();
    ASSERT_FALSE(niceByThread.empty());
    if (array::workerCount() > 1) {
        EXPECT_GT(niceByThread.size(), 1u) << "the workers took no chunk";
    }
    for (const auto& [thread, nice] : niceByThread) EXPECT_GT(nice, 0) << "thread " << thread;
}

}  // namespace
}  // namespace ostinel
