#include "RuntimeTestSupport.h"

#include "separation/runtime/ProgressInterpolator.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <thread>

namespace ostinel {
namespace {

using testing::waitUntil;

struct InterpolatorFixture : ::testing::Test {
    double now = 100.0;
    std::vector<DemucsSeparationProgress> delivered;
    std::shared_ptr<ProgressInterpolator> interpolator = ProgressInterpolator::make(
        [this](const DemucsSeparationProgress& progress) { delivered.push_back(progress); }, [this] { return now; });

    std::vector<float> fractions() const {
        std::vector<float> out;
        for (const auto& p : delivered) out.push_back(p.fraction);
        return out;
    }
};

TEST_F(InterpolatorFixture, FillsTheSilenceAfterABurstTowardsTheNextBatchEnd) {
    interpolator->handleReport("STFT", 0.0f, 100.00);
    interpolator->handleReport("Encoder 1/4", 0.1f, 100.01);
    interpolator->handleReport("Output", 0.2f, 100.02);
    EXPECT_FALSE(interpolator->hasEstimates());
    now = 101.0;
    interpolator->tick();  // no estimates yet: only real reports pass
    EXPECT_EQ(fractions(), (std::vector<float>{0.0f, 0.1f, 0.2f}));

    interpolator->handleReport("STFT", 0.3f, 102.02);  // ends the first burst: 0.2 after 2 s
    ASSERT_TRUE(interpolator->hasEstimates());
    EXPECT_FLOAT_EQ(interpolator->averageBatchRange(), 0.2f);
    EXPECT_DOUBLE_EQ(interpolator->averageGapDuration(), 2.0);

    struct Tick {
        double after;
        std::optional<float> emitted;
    };
    const Tick ticks[] = {
        {0.05, std::nullopt},  // not yet 0.1 s of silence
        {0.2, 0.32f},          // 0.3 + 0.1 * 0.2
        {1.0, 0.40f},
        {1.9, 0.49f},          // 0.95 of a batch range: the ceiling
        {5.0, std::nullopt},   // stays below the next expected end
    };
    for (const auto& t : ticks) {
        const std::size_t before = delivered.size();
        now = 102.02 + t.after;
        interpolator->tick();
        if (!t.emitted) {
            EXPECT_EQ(delivered.size(), before) << t.after;
            continue;
        }
        ASSERT_EQ(delivered.size(), before + 1) << t.after;
        EXPECT_NEAR(delivered.back().fraction, *t.emitted, 1e-5) << t.after;
        EXPECT_EQ(delivered.back().stage, "STFT");
        EXPECT_DOUBLE_EQ(delivered.back().elapsedTime, now - 100.0);
        EXPECT_TRUE(delivered.back().estimatedTimeRemaining.has_value());
    }

    // A real report lower than what is shown (the next shift restarting) is held back.
    interpolator->handleReport("STFT", 0.05f, 108.0);
    EXPECT_NEAR(delivered.back().fraction, 0.49f, 1e-5);
    interpolator->handleReport("Output", 0.6f, 108.5);
    EXPECT_FLOAT_EQ(delivered.back().fraction, 0.6f);
    interpolator->stopNow();
}

TEST_F(InterpolatorFixture, NeverAboveNinetyNinePercent) {
    interpolator->handleReport("a", 0.5f, 100.0);
    interpolator->handleReport("b", 0.9f, 101.0);  // batch end 0.5 after 1 s: range 0.5
    now = 110.0;
    interpolator->tick();
    EXPECT_FLOAT_EQ(delivered.back().fraction, 0.99f);
    interpolator->stopNow();
}

TEST_F(InterpolatorFixture, NothingIsDeliveredAfterStop) {
    interpolator->handleReport("a", 0.1f, 100.0);
    interpolator->handleReport("b", 0.2f, 101.0);
    EXPECT_TRUE(interpolator->isTimerRunning());
    interpolator->stop();
    ASSERT_TRUE(waitUntil([&] { return interpolator->isStopped(); }));
    EXPECT_FALSE(interpolator->isTimerRunning());
    const std::size_t before = delivered.size();
    interpolator->handleReport("c", 0.5f, 102.0);
    now = 105.0;
    interpolator->tick();
    EXPECT_EQ(delivered.size(), before);
}

TEST_F(InterpolatorFixture, ReportsFromAWorkerReachTheMainThreadAndTheTimerTicks) {
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::thread::id> callbackThreads;
    auto threaded = ProgressInterpolator::make(
        [&](const DemucsSeparationProgress& progress) {
            callbackThreads.push_back(std::this_thread::get_id());
            delivered.push_back(progress);
        },
        [this] { return now; });
    std::thread worker([&] {
        threaded->report("STFT", 0.1f);
        now = 100.5;  // a silence between two bursts, as the worker sees it
        threaded->report("STFT", 0.2f);
    });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return delivered.size() == 2; }));
    ASSERT_TRUE(threaded->hasEstimates());
    // Move the clock on; the real 50 ms timer must notice the silence by itself.
    now = 101.0;
    ASSERT_TRUE(waitUntil([&] { return delivered.size() >= 3; }, 5.0));
    EXPECT_GT(delivered.back().fraction, 0.2f);
    for (const auto id : callbackThreads) EXPECT_EQ(id, mainThread);
    threaded->stop();
    ASSERT_TRUE(waitUntil([&] { return threaded->isStopped(); }));
}

// Quitting during a split used to hang for good: the last reference went with a queued step
// dropped while the application was torn down, and the timer's deletion waited on a lock held
// right there.
TEST(ProgressInterpolatorAtQuit, AProcessQuittingWhileItRunsEnds) {
    QProcess probe;
    probe.start(QStringLiteral(OSTINEL_PROGRESS_QUIT_PROBE), {});
    ASSERT_TRUE(probe.waitForStarted(10000)) << probe.errorString().toStdString();
    const bool ended = probe.waitForFinished(20000);
    if (!ended) {
        probe.kill();
        probe.waitForFinished(5000);
    }
    ASSERT_TRUE(ended) << "the process hung at quit";
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0);
}

}  // namespace
}  // namespace ostinel
