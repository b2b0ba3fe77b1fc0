#pragma once
// Waiting for a state inside a GoogleTest test, with the Qt event loop running meanwhile.
//
// QtTest's QTRY_* macros cannot be used here: on a timeout they record the failure for QtTest's
// own runner, which GoogleTest never sees, and return early, so the test passes.

#include <QDeadlineTimer>
#include <QTest>

#include <gtest/gtest.h>

namespace ostinel::testing {

/// Runs the event loop until `condition()` holds or `timeoutMs` has passed; its last value.
template <typename Condition> bool eventually(Condition&& condition, int timeoutMs = 5000) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) return condition();
        QTest::qWait(10);
    }
    return true;
}

}  // namespace ostinel::testing

/// Fails (and leaves) the test when `condition` is not true within `timeoutMs`.
#define ASSERT_EVENTUALLY(condition, timeoutMs)                                                      \
    ASSERT_TRUE(::ostinel::testing::eventually([&] { return bool(condition); }, (timeoutMs)))      \
        << "not true within " << (timeoutMs) << " ms: " #condition

/// Fails (and leaves) the test when `actual` does not equal `expected` within `timeoutMs`,
/// printing both.
#define ASSERT_EVENTUALLY_EQ(actual, expected, timeoutMs)                                            \
    do {                                                                                             \
        ::ostinel::testing::eventually([&] { return bool((actual) == (expected)); }, (timeoutMs)); \
        ASSERT_EQ((actual), (expected)) << "within " << (timeoutMs) << " ms";                        \
    } while (false)
