/*
 * Tests of the pure text helpers of the transcription screen: song and tag times, count wording,
 * take notices and their spoken short forms, tempo and swing readouts, the playback tempo field,
 * key characters, pattern name checks, and spoken note positions. No widget is built; each test
 * calls the functions directly. Most tests are tables of inputs and expected results, with the
 * input streamed into each failure message. One test checks formatSongTime against the general
 * formatTime over a wide sweep of values.
 */
#include "transcription/TranscriptionEngine.h"
#include "ui/transcription/SaveDialog.h"
#include "ui/transcription/TranscriptionText.h"
#include "ui/common/TimeFormat.h"

#include <QKeyEvent>
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>

namespace ostinel::ui::transcription {
namespace {

// NaN and infinity are shared by several tables to check bad inputs.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(TranscriptionText, SongTimesTruncateHundredthsAndGuardBadValues) {
    // Hundredths are truncated, not rounded: 59.999 gives 0:59.99, not 1:00.00. Minutes do not
    // roll into hours: 3725.5 gives 62:05.50. NaN, infinity and negatives give 0:00.00. 1.17 as a
    // double lies just below 1.17, so truncation gives 0:01.16.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0:00.00"},      {65.437, "1:05.43"}, {600.0, "10:00.00"}, {3725.5, "62:05.50"},
        {59.999, "0:59.99"},   {nan, "0:00.00"},    {inf, "0:00.00"},    {-1.0, "0:00.00"},
        {1.17, "0:01.16"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(formatSongTime(seconds), QString::fromUtf8(text)) << seconds;
}

TEST(TranscriptionText, ATagTimeReadsAsThePlayerShowsTheSameMoment) {
    // The Notate button and the tag row show one moment the same way.
    for (int i = 0; i <= 20000; ++i) {
        // i runs from 0 to 20000, covering 0 to 200 s in hundredths. (i % 7) * 0.0003 adds up to
        // 0.0018 s, so many values fall between hundredths. ASSERT stops at the first mismatch
        // rather than reporting thousands.
        const double seconds = i * 0.01 + (i % 7) * 0.0003;
        ASSERT_EQ(formatSongTime(seconds), formatTime(seconds)) << seconds;
    }
    // Bad values, a huge 1e300, and 0.29 and 1.17, whose doubles lie just below the decimal, must
    // also agree.
    for (double seconds : {nan, inf, -1.0, 1e300, 0.29, 1.17}) {
        EXPECT_EQ(formatSongTime(seconds), formatTime(seconds)) << seconds;
    }
}

TEST(TranscriptionText, TagTimes) {
    PatternTag point{Uuid::random(), 10.0, std::nullopt, std::nullopt};
    // With no end, only the start is shown.
    EXPECT_EQ(tagTimeText(point), "0:10.00");
    PatternTag span{Uuid::random(), 10.0, 12.5, std::nullopt};
    EXPECT_EQ(tagTimeText(span), QStringLiteral("0:10.00\u20130:12.50"));
    PatternTag empty{Uuid::random(), 10.0, 10.0, std::nullopt};
    // An end equal to the start reads the same as no end.
    EXPECT_EQ(tagTimeText(empty), "0:10.00");
}

TEST(TranscriptionText, CountsAreWordedForTheirNumber) {
    // Only a count of 1 takes the singular; 0 and 2 take the plural.
    const std::tuple<std::size_t, const char*, const char*, const char*> cases[] = {
        {0, "0 positions", "0 passes recorded", "Clear 0 passes?"},
        {1, "1 position", "1 pass recorded", "Clear 1 pass?"},
        {2, "2 positions", "2 passes recorded", "Clear 2 passes?"},
    };
    for (const auto& [count, positions, passes, clear] : cases) {
        // positionCountText takes a signed count, so the size_t is cast.
        EXPECT_EQ(positionCountText(static_cast<std::int64_t>(count)).toStdString(), positions);
        EXPECT_EQ(passCountText(count).toStdString(), passes);
        EXPECT_EQ(clearQuestionText(count).toStdString(), clear);
    }
}

// Each way a take ends by itself or is not kept, said with why and what to do.
TEST(TranscriptionText, TakeNoticesSayWhyAndWhatToDo) {
    using Stop = TakeNotice::Stop;
    using Result = TakeNotice::Result;
    // Each case pairs a stop reason with a result. The 1.8 passed to takeNoticeText appears in the
    // texts as the pause length, "1.8 s".
    const std::pair<TakeNotice, const char*> cases[] = {
        {{Stop::onPause, Result::kept, 4, 3, 0},
         "Recording stopped: no J tap for 1.8 s of the song. The take up to the pause was kept; the J after it was "
         "not recorded. Keep tapping J on the beat through quiet bars, or press \u25CF Rec to go on."},
        {{Stop::onPause, Result::tooFewTaps, 1, 0, 0},
         "Recording stopped: no J tap for 1.8 s of the song. That take was not kept: a first pass needs at least 2 J "
         "taps to lay down the grid, and it had 1. Press \u25CF Rec and tap J on the beat, with no pause over 1.8 s "
         "of the song."},
        {{Stop::onPause, Result::unplaced, 1, 2, 5},
         "Recording stopped: no J tap for 1.8 s of the song. That pass was not kept: it had only 1 J tap, so its hits "
         "could not be placed on the grid. To overdub, tap J along from the pattern's first beat while you play."},
        {{Stop::atPatternEnd, Result::kept, 5, 2, 5},
         "Recording stopped at the end of the pattern: this take had as many J taps as the first pass (5). The take "
         "was kept; the J after its last tap was not recorded. Press \u25CF Rec to record another overdub."},
        {{Stop::byUser, Result::tooFewTaps, 0, 1, 0},
         "That take was not kept: a first pass needs at least 2 J taps to lay down the grid, and it had none (its "
         "drum hit went with it). Press \u25CF Rec and tap J on the beat while you play."},
        {{Stop::byUser, Result::unplaced, 0, 2, 5},
         "That pass was not kept: it had no J taps, so its hits could not be placed on the grid. To overdub, tap J "
         "along from the pattern's first beat while you play."},
    };
    for (const auto& [notice, text] : cases) EXPECT_EQ(takeNoticeText(notice, 1.8), QString::fromUtf8(text));
    // A reader is told what happened, short enough to be heard before the drummer's next key.
    const char* spoken[] = {"Recording stopped. The take up to the pause was kept.",
                            "Recording stopped. That take was not kept.",
                            "Recording stopped. That pass was not kept.",
                            "Recording stopped at the end of the pattern. The take was kept.",
                            "That take was not kept.",
                            "That pass was not kept."};
    // Each spoken form is derived from the full notice text, so cases[i] and spoken[i] must stay
    // in the same order.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(spokenNoticeText(takeNoticeText(cases[i].first, 1.8)), QString::fromUtf8(spoken[i]));
    }
}

TEST(TranscriptionText, Readouts) {
    // 119.9 shows as 119 in both readouts, so tempo is truncated. The header shows "--" for NaN.
    EXPECT_EQ(headerTempoText(119.9), QStringLiteral("\u2669\u2248 119"));
    EXPECT_EQ(gridTempoText(119.9), QStringLiteral("\u2669= ~119"));
    EXPECT_EQ(headerTempoText(nan), QStringLiteral("\u2669\u2248 --"));
    // 0.29 * 100 is just under 29 in doubles, and truncation gives 28%.
    EXPECT_EQ(swingPercentText(0.29), "28%");
    EXPECT_EQ(swingPercentText(1.0), "100%");
    EXPECT_EQ(swingPercentText(0.0), "0%");
    EXPECT_EQ(passCountText(1), "1 pass recorded");
    EXPECT_EQ(passCountText(3), "3 passes recorded");
    EXPECT_EQ(clearQuestionText(1), "Clear 1 pass?");
    EXPECT_EQ(clearQuestionText(4), "Clear 4 passes?");
    // The note reads as the voice's short label, "@" and its position.
    EXPECT_EQ(selectedNoteText({DrumVoice::snare, 12}), "SN@12");
    EXPECT_EQ(directiveLabel(TimeSignatureChange{{3, 4}}), QStringLiteral("Time \u2192 3/4"));
    EXPECT_EQ(directiveLabel(QuantizeChange{NoteValue::tripletEighth}), QStringLiteral("Quantize \u2192 Triplet Eighth"));
}

TEST(TranscriptionText, PlaybackTempoFieldClampsAndTreatsEmptyAsDerived) {
    struct Case {
        const char* text;
        std::optional<double> bpm;
    };
    // Empty or blank text gives 0.0, the derived tempo. Numbers are clamped to 20 to 400: 10, 0
    // and -50 give 20, and 1000 gives 400. Text that is not a finite number gives nullopt.
    const Case cases[] = {
        {"", 0.0},      {"   ", 0.0},   {"90", 90.0},     {"92.5", 92.5}, {"10", 20.0},       {"0", 20.0},
        {"-50", 20.0},  {"1000", 400.0}, {"400", 400.0}, {"abc", std::nullopt}, {"nan", std::nullopt},
        {"inf", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePlaybackBPM(QString::fromUtf8(c.text)), c.bpm) << c.text;
    // Here 119.6 rounds to 120, unlike the truncated readouts. Zero or negative gives empty text,
    // which parses back to 0.0.
    EXPECT_EQ(playbackBPMText(120.0), "120");
    EXPECT_EQ(playbackBPMText(119.6), "120");
    EXPECT_EQ(playbackBPMText(0.0), "");
    EXPECT_EQ(playbackBPMText(-3.0), "");
}

TEST(TranscriptionText, KeyCharactersIgnoreModifiers) {
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        const char* text;
        const char* character;
    };
    // The character comes from the key code: Shift and Control still give the lowercase letter,
    // even when the event's text differs. Escape, Backspace and the arrows give an empty string.
    const Case cases[] = {
        {Qt::Key_J, Qt::NoModifier, "j", "j"},
        {Qt::Key_S, Qt::ShiftModifier, "S", "s"},
        {Qt::Key_S, Qt::ControlModifier, "\x13", "s"},
        {Qt::Key_2, Qt::NoModifier, "2", "2"},
        {Qt::Key_Left, Qt::NoModifier, "", ""},
        {Qt::Key_Escape, Qt::NoModifier, "\x1b", ""},
        {Qt::Key_Backspace, Qt::ControlModifier, "\x08", ""},
        {Qt::Key_Comma, Qt::NoModifier, ",", ","},
    };
    for (const auto& c : cases) {
        QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, QString::fromLatin1(c.text));
        EXPECT_EQ(keyCharacter(event), QString::fromLatin1(c.character)) << c.key;
    }
}

TEST(TranscriptionText, PatternNamesNeedMoreThanSpacesAndTabs) {
    // Only spaces and tabs count as blank, so a lone newline is savable.
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"   ", false}, {"\t \t", false}, {"  Groove  ", true}, {"A", true}, {"\n", true},
    };
    for (const auto& [name, savable] : cases) EXPECT_EQ(isSavablePatternName(QString::fromUtf8(name)), savable) << name;
}

TEST(TranscriptionText, Names) {
    EXPECT_EQ(drumVoiceDisplayName(DrumVoice::closedHiHat), "Closed Hi-Hat");
    EXPECT_EQ(drumVoiceShortLabel(DrumVoice::floorTom), "FT");
    EXPECT_EQ(noteValueDisplayName(NoteValue::tripletSixteenth), "Triplet Sixteenth");
    EXPECT_EQ(timeSignatureText({6, 8}), "6/8");
}

TEST(TranscriptionText, NotesReadByBarAndBeat) {
    struct Case {
        NoteIdentifier note;
        std::int64_t bar, beat;
        const char* spoken;
    };
    // The two numbers are steps per bar and steps per beat. Snare at 6 with 16 and 4: bar 6 / 16 +
    // 1 = 1, beat 6 / 4 + 1 = 2, step 6 % 4 + 1 = 3. With no beat size only bar and step are read.
    // With no bar size the step is the position plus one.
    const Case cases[] = {
        {{DrumVoice::kick, 0}, 16, 4, "Kick, bar 1, beat 1"},           // 4/4 in sixteenths
        {{DrumVoice::snare, 6}, 16, 4, "Snare, bar 1, beat 2, step 3"},  // the "and" of 2
        {{DrumVoice::kick, 16}, 16, 4, "Kick, bar 2, beat 1"},
        {{DrumVoice::ride, 11}, 12, 6, "Ride, bar 1, beat 2, step 6"},   // 6/8: two beats of six
        {{DrumVoice::crash, 6}, 5, 0, "Crash, bar 2, step 2"},           // no beat to count
        {{DrumVoice::snare, 3}, 0, 0, "Snare, step 4"},                  // no bar to count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spoken);
        EXPECT_EQ(spokenNoteText(c.note, c.bar, c.beat), QString::fromUtf8(c.spoken));
    }
}

}  // namespace
}  // namespace ostinel::ui::transcription
