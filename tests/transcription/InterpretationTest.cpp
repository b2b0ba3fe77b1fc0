#include "transcription/Interpretation.h"

#include "TranscriptionFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostinel {
namespace {

using testing::hit;
using testing::makePass;

InterpretationConfig config(NoteValue tap, NoteValue resolution, TimeSignature signature = {}) {
    InterpretationConfig c;
    c.tapSubdivision = tap;
    c.quantizeResolution = resolution;
    c.timeSignature = signature;
    return c;
}

TEST(NoteValueTable, CountsNotesPerQuarterBeat) {
    const double expected[] = {0.25, 0.5, 1.0, 2.0, 4.0, 1.5, 3.0, 6.0};
    for (std::size_t i = 0; i < allNoteValues.size(); ++i) {
        EXPECT_EQ(notesPerBeat(allNoteValues[i]), expected[i]) << rawValue(allNoteValues[i]);
        EXPECT_EQ(noteValueFromRawValue(rawValue(allNoteValues[i])), allNoteValues[i]);
    }
    EXPECT_EQ(drumVoiceFromRawValue("Kick"), std::nullopt);
    EXPECT_EQ(drumVoiceFromRawValue("floorTom"), DrumVoice::floorTom);
    EXPECT_EQ(noteValueFromRawValue("tripletSixteenth"), NoteValue::tripletSixteenth);
    EXPECT_EQ(recordingModeFromRawValue("Replace"), RecordingMode::replace);
    EXPECT_EQ(recordingModeFromRawValue("replace"), std::nullopt);
    EXPECT_EQ((GridNote{DrumVoice::closedHiHat, 0, 0.0}.id()), "closedHiHat_0");
    EXPECT_EQ((GridNote{DrumVoice::floorTom, 31, 0.0}.id()), "floorTom_31");
    EXPECT_EQ((GridNote{DrumVoice::kick, -2, 0.0}.id()), "kick_-2");
}

TEST(GridSize, StepsPerTapAndPerBar) {
    struct Case {
        NoteValue tap;
        NoteValue resolution;
        TimeSignature signature;
        std::int64_t perTap;
        std::int64_t perBar;
    };
    const Case cases[] = {
        {NoteValue::quarter, NoteValue::sixteenth, {4, 4}, 4, 16},
        {NoteValue::eighth, NoteValue::sixteenth, {3, 4}, 2, 12},
        {NoteValue::quarter, NoteValue::tripletEighth, {5, 4}, 3, 15},
        // 0.25 rounds to 0, hence 1: the steps are the sixteenth taps, sixteen to a bar.
        {NoteValue::sixteenth, NoteValue::quarter, {4, 4}, 1, 16},
        {NoteValue::quarter, NoteValue::eighth, {6, 8}, 2, 6},
        {NoteValue::quarter, NoteValue::sixteenth, {7, 8}, 4, 14},
        {NoteValue::quarter, NoteValue::tripletSixteenth, {4, 4}, 6, 24},
        // 1.5 triplet quarters a tap round half away to 2 steps: the steps are eighths.
        {NoteValue::quarter, NoteValue::tripletQuarter, {4, 4}, 2, 8},
        {NoteValue::tripletQuarter, NoteValue::tripletEighth, {4, 4}, 2, 12},
        {NoteValue::tripletQuarter, NoteValue::sixteenth, {4, 4}, 3, 18}, // 2.666 rounds to 3: ninths of a beat
        {NoteValue::half, NoteValue::quarter, {4, 4}, 2, 4},
        {NoteValue::whole, NoteValue::eighth, {4, 4}, 8, 8},
        {NoteValue::eighth, NoteValue::tripletEighth, {4, 4}, 2, 16},     // 1.5 rounds to 2, not to even
        {NoteValue::tripletEighth, NoteValue::quarter, {4, 4}, 1, 12},    // the steps are the taps
        // Bar lengths the grid cannot draw fall back to a positive one.
        {NoteValue::quarter, NoteValue::sixteenth, {4, 0}, 4, 16},
        {NoteValue::quarter, NoteValue::sixteenth, {-3, 4}, 4, 16},
        {NoteValue::quarter, NoteValue::sixteenth, {std::numeric_limits<std::int64_t>::max(), 1}, 4, 16},
        // A bar that ends inside a step has no line: half a quarter-note step.
        {NoteValue::quarter, NoteValue::whole, {1, 8}, 1, 0},
    };
    for (const auto& c : cases) {
        const auto cfg = config(c.tap, c.resolution, c.signature);
        EXPECT_EQ(stepsPerTap(cfg), c.perTap) << rawValue(c.tap) << " / " << rawValue(c.resolution);
        EXPECT_EQ(stepsPerBar(cfg), c.perBar) << c.signature.beatsPerBar << "/" << c.signature.beatValue << " at "
                                              << rawValue(c.resolution);
    }
}

TEST(GridSize, BeatsFollowTheTimeSignature) {
    struct Case {
        TimeSignature signature;
        NoteValue resolution;
        std::int64_t perBeat;
        std::int64_t perSubBeat;
    };
    const Case cases[] = {
        {{4, 4}, NoteValue::sixteenth, 4, 0},
        {{3, 4}, NoteValue::sixteenth, 4, 0},  // three beats of four steps, not four of three
        {{3, 4}, NoteValue::eighth, 2, 0},
        {{3, 4}, NoteValue::tripletEighth, 3, 0},
        {{5, 4}, NoteValue::sixteenth, 4, 0},
        {{2, 2}, NoteValue::sixteenth, 8, 0},
        {{7, 8}, NoteValue::sixteenth, 2, 0},
        {{3, 8}, NoteValue::sixteenth, 2, 0},
        // Compound metres: dotted-quarter beats, their eighths lighter.
        {{6, 8}, NoteValue::sixteenth, 6, 2},
        {{6, 8}, NoteValue::eighth, 3, 1},
        {{6, 8}, NoteValue::tripletSixteenth, 9, 3},
        {{9, 8}, NoteValue::sixteenth, 6, 2},
        {{12, 8}, NoteValue::eighth, 3, 1},
        // A beat that falls between two steps has no line.
        {{6, 8}, NoteValue::quarter, 0, 0},
        {{6, 8}, NoteValue::tripletEighth, 0, 0},
        // Steps as drawn: eighths (two a quarter tap) and quarter taps.
        {{4, 4}, NoteValue::tripletQuarter, 2, 0},
        {{4, 4}, NoteValue::half, 1, 0},
        // A signature the bar length refuses counts as 4/4 here too.
        {{4, 0}, NoteValue::sixteenth, 4, 0},
        {{-6, 8}, NoteValue::sixteenth, 4, 0},
    };
    for (const auto& c : cases) {
        const BeatLayout beats = beatLayout(config(NoteValue::quarter, c.resolution, c.signature));
        EXPECT_EQ(beats.stepsPerBeat, c.perBeat) << c.signature.beatsPerBar << "/" << c.signature.beatValue << " at "
                                                 << rawValue(c.resolution);
        EXPECT_EQ(beats.stepsPerSubBeat, c.perSubBeat) << c.signature.beatsPerBar << "/" << c.signature.beatValue
                                                       << " at " << rawValue(c.resolution);
    }
}

// Bar and beat lines stand where bars and beats are, at every tap, resolution and offered time
// signature: a step is a tap divided into `stepsPerTap` steps, whatever resolution was asked for,
// so a bar line every `stepsPerBar` steps must span exactly a bar of the signature. A resolution
// that cannot be the step says why, and one that can draws every bar.
TEST(GridSize, BarAndBeatLinesAreTrueAtEveryResolution) {
    const TimeSignature signatures[] = {{4, 4}, {3, 4}, {6, 8}};
    for (const NoteValue tap : allNoteValues) {
        for (const NoteValue resolution : allNoteValues) {
            for (const TimeSignature& signature : signatures) {
                const auto cfg = config(tap, resolution, signature);
                const std::string what = std::string(rawValue(tap)) + " taps, " + std::string(rawValue(resolution)) + ", " +
                                         std::to_string(signature.beatsPerBar) + "/" +
                                         std::to_string(signature.beatValue);
                // Quarter-note beats of one step, as the taps lay it down.
                const double step = 1.0 / (notesPerBeat(tap) * static_cast<double>(stepsPerTap(cfg)));
                const double bar = 4.0 / signature.beatValue * signature.beatsPerBar;
                const bool compound = signature.beatValue == 8;
                const std::int64_t perBar = stepsPerBar(cfg);
                if (perBar > 0) {
                    EXPECT_NEAR(static_cast<double>(perBar) * step, bar, 1e-9) << what;
                }
                const BeatLayout beats = beatLayout(cfg);
                if (beats.stepsPerBeat > 0) {
                    EXPECT_NEAR(static_cast<double>(beats.stepsPerBeat) * step, compound ? 1.5 : 1.0, 1e-9) << what;
                }
                if (beats.stepsPerSubBeat > 0) {
                    EXPECT_NEAR(static_cast<double>(beats.stepsPerSubBeat) * step, 0.5, 1e-9) << what;
                }

                const QuantizeFit fit = quantizeFit(config(tap, NoteValue::sixteenth, signature), resolution);
                EXPECT_EQ(fit == QuantizeFit::longerThanTap, notesPerBeat(resolution) < notesPerBeat(tap)) << what;
                if (fit == QuantizeFit::fits) {
                    EXPECT_GT(perBar, 0) << what;
                    EXPECT_NEAR(step, 1.0 / notesPerBeat(resolution), 1e-12) << what;
                }
            }
        }
    }
    // What the menu says of the values it does not offer on quarter taps.
    const auto quarterTaps = config(NoteValue::quarter, NoteValue::sixteenth);
    EXPECT_EQ(quantizeFit(quarterTaps, NoteValue::whole), QuantizeFit::longerThanTap);
    EXPECT_EQ(quantizeFit(quarterTaps, NoteValue::half), QuantizeFit::longerThanTap);
    EXPECT_EQ(quantizeFit(quarterTaps, NoteValue::tripletQuarter), QuantizeFit::splitsTap);
    EXPECT_EQ(quantizeFit(quarterTaps, NoteValue::quarter), QuantizeFit::fits);
    EXPECT_EQ(quantizeFit(quarterTaps, NoteValue::tripletSixteenth), QuantizeFit::fits);
    EXPECT_EQ(quantizeFit(config(NoteValue::half, NoteValue::quarter, {3, 4}), NoteValue::half), QuantizeFit::splitsBar);
    // Quarter taps at Whole in 4/4: the steps are the taps, four to a bar, each one a beat.
    const auto whole = config(NoteValue::quarter, NoteValue::whole);
    EXPECT_EQ(stepsPerBar(whole), 4);
    EXPECT_EQ(beatLayout(whole).stepsPerBeat, 1);
}

TEST(GridNotes, QuantisesAgainstTheReferencePulse) {
    // Taps one second apart, quarter taps at sixteenth resolution: S = 4, N = 3, T = 12.
    struct Case {
        double time;
        std::optional<std::int64_t> step;
    };
    const Case cases[] = {
        {0.5, 2},        {0.125, 1},      // f × S = 0.5 rounds away from zero
        {0.1, 0},        {-0.5, 0},       // before the first tap: step 0
        {1.0, 4},        {2.375, 10},     {2.6249, 10}, {2.625, 11},
        {2.87, 11},      {2.9, std::nullopt},  // 3.6 rounds to 4: step 12 = T, dropped
        {3.0, std::nullopt}, {3.5, std::nullopt},  // at or after the last tap
        {0.49999999999999994 / 4.0, 0},
    };
    for (const auto& c : cases) {
        const std::vector passes{makePass({0.0, 1.0, 2.0, 3.0}, {hit(DrumVoice::kick, c.time)})};
        const auto notes = gridNotes(passes, config(NoteValue::quarter, NoteValue::sixteenth), EditState{});
        if (c.step) {
            ASSERT_EQ(notes.size(), 1u) << c.time;
            EXPECT_EQ(notes[0].gridPosition, *c.step) << c.time;
            EXPECT_EQ(notes[0].rawTimestamp, c.time);
        } else {
            EXPECT_TRUE(notes.empty()) << c.time;
        }
    }
    EXPECT_EQ(totalGridSteps({makePass({3.0, 0.0, 2.0, 1.0})}, config(NoteValue::quarter, NoteValue::sixteenth)), 12);
}

TEST(GridNotes, FirstNoteOfAnIdentityWinsAndOutputIsSortedByStep) {
    const std::vector passes{
        makePass({0.0, 1.0, 2.0, 3.0},
                 {hit(DrumVoice::snare, 2.0), hit(DrumVoice::kick, 0.5), hit(DrumVoice::kick, 0.52),
                  hit(DrumVoice::closedHiHat, 0.5)}),
        makePass({}, {hit(DrumVoice::kick, 0.49), hit(DrumVoice::ride, 0.0)}),
    };
    const auto notes = gridNotes(passes, config(NoteValue::quarter, NoteValue::sixteenth), EditState{});
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].id(), "ride_0");
    EXPECT_EQ(notes[1].id(), "kick_2");
    EXPECT_EQ(notes[1].rawTimestamp, 0.5);
    EXPECT_EQ(notes[2].id(), "closedHiHat_2");
    EXPECT_EQ(notes[3].id(), "snare_8");
}

TEST(GridNotes, OverdubsAreMeasuredAgainstTheirOwnTaps) {
    const auto cfg = config(NoteValue::quarter, NoteValue::sixteenth);
    const auto reference = makePass({0.0, 1.0, 2.0, 3.0});
    struct Case {
        const char* what;
        TranscriptionPass overdub;
        std::vector<std::int64_t> steps;
    };
    const Case cases[] = {
        {"own faster pulse", makePass({10.0, 10.6, 11.2, 11.8}, {hit(DrumVoice::snare, 10.9)}), {6}},
        {"no taps: the reference's pulse and clock", makePass({}, {hit(DrumVoice::snare, 1.5)}), {6}},
        {"one tap is no pulse", makePass({50.0}, {hit(DrumVoice::snare, 2.25)}), {9}},
        {"after the last tap of a shorter pass", makePass({10.0, 10.5}, {hit(DrumVoice::snare, 11.0)}), {4}},
        {"before its first tap", makePass({10.0, 10.5, 11.0}, {hit(DrumVoice::snare, 9.0)}), {0}},
        {"six taps against four: hits from the fourth tap on are lost",
         makePass({0, 1, 2, 3, 4, 5}, {hit(DrumVoice::snare, 2.5), hit(DrumVoice::kick, 3.0), hit(DrumVoice::ride, 4.5)}),
         {10}},
        {"two equal taps give no interval", makePass({5.0, 5.0, 6.0}, {hit(DrumVoice::snare, 4.0)}), {}},
    };
    for (const auto& c : cases) {
        const auto notes = gridNotes({reference, c.overdub}, cfg, EditState{});
        std::vector<std::int64_t> steps;
        for (const auto& n : notes) steps.push_back(n.gridPosition);
        EXPECT_EQ(steps, c.steps) << c.what;
    }
}

TEST(GridNotes, HumanTimingJitterLandsOnTheIntendedSteps) {
    // Sixteenths at 120 bpm, tapped and played by hand: the pulse wavers by up to 10 ms and each
    // hit by up to 15 ms, well inside half a step (62.5 ms).
    std::uint32_t state = 12345;
    const auto jitter = [&](double amount) {
        state = state * 1664525u + 1013904223u;
        return (static_cast<double>(state >> 8) / 16777216.0 * 2.0 - 1.0) * amount;
    };
    std::vector<double> taps;
    for (int i = 0; i < 5; ++i) taps.push_back(20.0 + 0.5 * i + jitter(0.010));
    std::vector<InstrumentEvent> hits;
    const DrumVoice voices[] = {DrumVoice::kick, DrumVoice::closedHiHat, DrumVoice::snare, DrumVoice::closedHiHat};
    for (int step = 0; step < 16; ++step) {
        hits.push_back(hit(voices[step % 4], 20.0 + 0.125 * step + jitter(0.015)));
    }
    const auto notes = gridNotes({makePass(taps, hits)}, config(NoteValue::quarter, NoteValue::sixteenth), EditState{});
    ASSERT_EQ(notes.size(), 16u);
    for (int step = 0; step < 16; ++step) {
        EXPECT_EQ(notes[static_cast<std::size_t>(step)].gridPosition, step);
        EXPECT_EQ(notes[static_cast<std::size_t>(step)].voice, voices[step % 4]);
    }
}

TEST(GridNotes, EditsApplyAfterDeletionByUneditedIdentity) {
    const std::vector passes{makePass({0.0, 1.0, 2.0, 3.0}, {hit(DrumVoice::kick, 0.0), hit(DrumVoice::kick, 0.5),
                                                              hit(DrumVoice::snare, 1.0)}),
                             makePass({}, {hit(DrumVoice::kick, 0.25)})};
    EditState edits;
    edits.nudges[{DrumVoice::kick, 0}] = 2;        // onto the kick at step 2: the earlier press stays
    edits.deletedNotes.insert({DrumVoice::snare, 4});
    edits.nudges[{DrumVoice::snare, 4}] = 7;       // deleted wins over nudged
    edits.voiceNudges[{DrumVoice::kick, 1}] = DrumVoice::crash;
    const auto notes = gridNotes(passes, config(NoteValue::quarter, NoteValue::sixteenth), edits);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].id(), "crash_1");
    EXPECT_EQ(notes[1].id(), "kick_2");
    EXPECT_EQ(notes[1].rawTimestamp, 0.0);  // the moved note came first in pass order
}

TEST(Tempo, DerivedFromTheMeanTapGap) {
    struct Case {
        std::vector<double> taps;
        NoteValue subdivision;
        std::optional<double> bpm;
    };
    const Case cases[] = {
        {{0.0, 0.5, 1.0, 1.5}, NoteValue::quarter, 120.0},
        {{1.5, 0.0, 1.0, 0.5}, NoteValue::eighth, 60.0},
        {{0.0, 1.0}, NoteValue::tripletQuarter, 40.0},  // three taps span two beats
        {{0.0, 0.5}, NoteValue::half, 240.0},
        {{3.0}, NoteValue::quarter, std::nullopt},
        {{2.0, 2.0, 2.0}, NoteValue::quarter, std::nullopt},
        {{-1e308, 1e308}, NoteValue::quarter, std::nullopt},  // a gap that overflows
        {{0.0, 1e-320}, NoteValue::quarter, std::nullopt},    // a tempo that overflows
    };
    for (const auto& c : cases) {
        InterpretationConfig cfg;
        cfg.tapSubdivision = c.subdivision;
        EXPECT_EQ(deriveTempoBPM(makePass(c.taps), cfg), c.bpm) << rawValue(c.subdivision);
    }
}

}  // namespace
}  // namespace ostinel
