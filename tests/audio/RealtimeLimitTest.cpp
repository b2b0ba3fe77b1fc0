// A real-time render thread that outruns its CPU-time limit must not take the program down.

#include "platform/audio/AudioOutputDevice.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <thread>

namespace ostinel {
namespace {

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The thread spins real-time well past the whole limit without blocking: the kernel would kill
// the process at the limit's end; instead the thread is back at normal scheduling and runs on.
TEST(RealtimeLimit, AThreadThatRunsAwayGoesBackToNormalSchedulingInsteadOfBeingKilled) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &before), 0);
    int policyAfter = -1;
    bool granted = true;
    bool limited = false;
    std::thread spinner([&] {
        limited = limitRealtimeTime(100000);
        sched_param parameter{};
        parameter.sched_priority = 1;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter) != 0) {
            granted = false;
            return;
        }
        const double start = threadSeconds();
        volatile double sink = 0;
        while (threadSeconds() - start < 0.3) sink = sink + 1.0;
        policyAfter = sched_getscheduler(0);
    });
    spinner.join();
    setrlimit(RLIMIT_RTTIME, &before);
    if (!granted) GTEST_SKIP() << "this machine grants no real-time scheduling";
    EXPECT_TRUE(limited);
    EXPECT_EQ(policyAfter, SCHED_OTHER);
}

}  // namespace
}  // namespace ostinel
