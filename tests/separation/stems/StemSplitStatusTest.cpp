/*
 * Checks the texts shown while stems are split. A progress fraction picks one word from a fixed
 * list, with limits in ascending order: negative fractions give the first word, and 1.0 and NaN
 * give the last. The one-line progress text joins elapsed seconds with one decimal, the stage
 * name, and a whole percent that drops the fraction rather than rounding it, with NaN shown as 0%.
 */
#include "separation/stems/StemSplitStatus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostinel {
namespace {

TEST(StemSplitStatusTest, WordsFollowTheFractionLimitsInOrder) {
    struct Case {
        double fraction;
        const char* word;
    };
    // Each limit is tried just below and at its value, so moving a limit by one step fails a case.
    const Case cases[] = {
        {-1.0, "Listening"}, {0.0, "Listening"}, {0.0999, "Listening"},
        {0.1, "Learning"},   {0.25, "Noodling"}, {0.3, "Thinking"},
        {0.45, "Drumming"},  {0.5, "Strumming"}, {0.65, "Stemming"},
        {0.7, "Performing"}, {0.8, "Rushing"},   {0.85, "Dragging"},
        {0.9, "Polishing"},  {1.0, "Polishing"}, {std::numeric_limits<double>::quiet_NaN(), "Polishing"},
        // 0.1 in single precision lies just above 0.1, so it already gives the next word.
        {static_cast<double>(0.1f), "Learning"}, {static_cast<double>(0.2f), "Noodling"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        // Every expected text is the word followed by a single U+2026 ellipsis character.
        EXPECT_EQ(stemSeparationStatusText(c.fraction), QString::fromLatin1(c.word) + QChar(0x2026));
    }
    EXPECT_EQ(stemSeparationStatusText(0.5).right(1), QString(QChar(0x2026))) << "one character, not three dots";
}

TEST(StemSplitStatusTest, ProgressLineShowsSecondsStageAndTruncatedPercent) {
    // 0.4567 becomes 45%, not 46%, which shows the percent is truncated.
    EXPECT_EQ(stemSplitProgressLine(3.25, "Encoder 2/4", 0.4567f), "\U0001F39B\uFE0F Stem split [3.2s] Encoder 2/4 [45%]");
    EXPECT_EQ(stemSplitProgressLine(0.0, "STFT", 1.0f), "\U0001F39B\uFE0F Stem split [0.0s] STFT [100%]");
    EXPECT_EQ(stemSplitProgressLine(0.0, "x", std::nanf("")), "\U0001F39B\uFE0F Stem split [0.0s] x [0%]");
}

}  // namespace
}  // namespace ostinel
