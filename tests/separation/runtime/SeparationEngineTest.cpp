/*
 * Exercises SeparationEngine with PassThroughModel and two subclasses whose answers show how the
 * engine cuts a song, batches segments, rolls shifted passes back and overlap-adds the results.
 * Each test builds a model from smallDescriptor at 100 Hz and an engine from parameters(). It then
 * either calls run or calls segmenting, transitionWindow, rollRows or ShiftOffsetGenerator
 * directly. The checks look at the returned stems, the model's recorded calls, the monitor's
 * reports or a RecordingSink's pieces. Thrown errors go through expectDemucsError, which checks
 * the error's kind and returns its text.
 */
#include "RuntimeTestSupport.h"

#include "separation/common/DemucsError.h"
#include "separation/runtime/SeparationEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace ostinel {
namespace {

using testing::PassThroughModel;
using testing::RecordingSink;
using testing::testSignal;

// 100 Hz keeps segments short: half a second is 50 frames.
constexpr std::int64_t rate = 100;

// Builds a descriptor named "test" with sources named source0, source1 and so on, two channels at
// rate, and the given segment length in seconds; at the default 0.5 s a segment is 50 frames.
DemucsModelDescriptor smallDescriptor(std::int64_t sources = 4, double segmentSeconds = 0.5) {
    DemucsModelDescriptor descriptor{"test", {}, rate, 2, segmentSeconds};
    for (std::int64_t s = 0; s < sources; ++s) descriptor.sourceNames.push_back("source" + std::to_string(s));
    return descriptor;
}

// Orders the arguments as DemucsSeparationParameters takes them: shifts, overlap, split, segment
// override (none here, so the descriptor's length applies), batch size, seed. The default seed 7
// keeps shift offsets the same from run to run.
DemucsSeparationParameters parameters(std::int64_t shifts, float overlap, std::int64_t batchSize,
                                      std::optional<std::int64_t> seed = 7, bool split = true) {
    return {shifts, overlap, split, std::nullopt, batchSize, seed};
}

// Runs work and returns the what() text of the DemucsError it throws, after comparing its kind.
// Other exception types are not caught. A normal return adds a test failure and returns an empty
// string.
std::string expectDemucsError(const std::function<void()>& work, DemucsError::Kind kind) {
    try {
        work();
    } catch (const DemucsError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        return error.what();
    }
    ADD_FAILURE() << "no DemucsError";
    return {};
}

// Every combination must give each source back equal to the input, element for element. For that,
// cutting, padding, shifting, window weighting and reassembly must cancel out exactly for lengths
// below, at and above one segment plus a stride.
TEST(SeparationEngine, PassThroughGivesBackTheInputExactly) {
    const std::int64_t channels = 2;
    const std::int64_t sources = 3;
    // Around one segment (50), one segment plus a stride, and several segments with ragged ends.
    const std::int64_t lengths[] = {1, 49, 87, 88, 89, 200, 1001};
    // At 0.9 the stride is trunc(0.1 * 50) = 5 frames, so a frame can lie under up to ten segments
    // at once.
    const float overlaps[] = {0.0f, 0.25f, 0.5f, 0.9f};
    const std::int64_t batchSizes[] = {1, 3, 64};
    const std::int64_t shiftCounts[] = {0, 1, 2, 3, 5};
    for (const std::int64_t frames : lengths) {
        const std::vector<float> input = testSignal(channels, frames);
        for (const float overlap : overlaps) {
            for (const std::int64_t batch : batchSizes) {
                for (const std::int64_t shifts : shiftCounts) {
                    SCOPED_TRACE("frames " + std::to_string(frames) + " overlap " + std::to_string(overlap) +
                                 " batch " + std::to_string(batch) + " shifts " + std::to_string(shifts));
                    PassThroughModel model(smallDescriptor(sources));
                    // A new model and engine for each combination keep the recorded calls and any
                    // shift state from carrying over.
                    SeparationEngine engine(model, parameters(shifts, overlap, batch), std::nullopt);
                    const SourceSignals output = engine.run(input, channels, frames, rate);
                    ASSERT_EQ(output.size(), static_cast<std::size_t>(sources));
                    for (std::int64_t s = 0; s < sources; ++s) ASSERT_EQ(output[s], input) << "source " << s;
                }
            }
        }
    }
}

// A song is cut only when it is longer than length + stride. At 87 = 50 + 37 it still goes in one
// call. At 88 it needs segments at offsets 0, 37 and 74, and the last one runs past frame 88 but
// is still handed over as 50 frames. With split off, even 500 frames is a single call.
TEST(SeparationEngine, SegmentsOnlyWhenTheSongIsLongerThanOneSegmentAndAStride) {
    // L = 50, overlap 0.25: stride trunc(0.75 * 50) = 37, so up to 87 frames is one call.
    struct Case {
        std::int64_t frames;
        bool split;
        std::vector<std::int64_t> expectedCallFrames;
    };
    const Case cases[] = {
        {87, true, {87}},
        {88, true, {50, 50, 50}},  // offsets 0, 37, 74
        {500, false, {500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        PassThroughModel model(smallDescriptor());
        SeparationEngine engine(model, parameters(1, 0.25f, 1, 7, c.split), std::nullopt);
        engine.run(testSignal(2, c.frames), 2, c.frames, rate);
        std::vector<std::int64_t> callFrames;
        for (const auto& call : model.calls()) callFrames.push_back(call.frames);
        EXPECT_EQ(callFrames, c.expectedCallFrames);
    }
}

// Length is segmentSeconds * rate, and the stride is (1 - overlap) * length truncated to whole
// frames, never below 1. For example, 0.01 s gives 1 frame and 0.5 * 1 truncates to 0, so the
// stride is raised to 1. At 0.999, (1 - 0.999f) * 100 is about 0.1, which also becomes 1.
TEST(SeparationEngine, StrideIsTruncatedInSinglePrecision) {
    struct Case {
        double segmentSeconds;
        float overlap;
        std::int64_t length;
        std::int64_t stride;
    };
    const Case cases[] = {
        {0.5, 0.25f, 50, 37},
        {0.5, 0.0f, 50, 50},
        {0.01, 0.5f, 1, 1},   // one frame: the stride never drops to zero
        {1.0, 0.999f, 100, 1},
        {0.1, 0.7f, 10, 3},   // (1 - 0.7f) * 10 is 2.9999998 in float
    };
    for (const auto& c : cases) {
        PassThroughModel model(smallDescriptor(4, c.segmentSeconds));
        SeparationEngine engine(model, parameters(1, c.overlap, 1), std::nullopt);
        // A 100000-frame song is long enough that every case here produces a plan.
        const auto plan = engine.segmenting(100000, rate);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->length, c.length) << c.segmentSeconds;
        EXPECT_EQ(plan->stride, c.stride) << c.overlap;
    }
    // A segment as long as the song, or absurdly long, is one whole-song call.
    PassThroughModel model(smallDescriptor(4, 1e300));
    SeparationEngine engine(model, parameters(1, 0.25f, 1), std::nullopt);
    EXPECT_FALSE(engine.segmenting(1000, rate).has_value());
}

// Weights fall off linearly from 1 at the centre (length - 1) / 2 and are floored at 0.001. For
// length 5, index 1 gives 1 - 1/2 = 0.5, and the ends would be 0 but become 0.001. Length 2 uses a
// half-width of 1, not 0.5, giving 0.5 at both ends. Length 1 is just {1}.
TEST(SeparationEngine, TransitionWindowIsATriangleThatNeverReachesZero) {
    EXPECT_EQ(SeparationEngine::transitionWindow(1), std::vector<float>{1.0f});
    EXPECT_EQ(SeparationEngine::transitionWindow(2), (std::vector<float>{0.5f, 0.5f}));  // centre 0.5, half-width 1
    // Length 5: centre 2, half-width 2.
    EXPECT_EQ(SeparationEngine::transitionWindow(5), (std::vector<float>{0.001f, 0.5f, 1.0f, 0.5f, 0.001f}));
    // Length 4: centre 1.5, half-width 1.5.
    const std::vector<float> four = SeparationEngine::transitionWindow(4);
    EXPECT_FLOAT_EQ(four[1], 1.0f - 0.5f / 1.5f);
    EXPECT_FLOAT_EQ(four[0], 0.001f);
}

// The listed offsets pin the generator's exact output, so any change to its arithmetic shows up
// here. Negative seeds are accepted, and different seeds give different sequences.
TEST(SeparationEngine, ShiftOffsetsFollowTheSeededSequence) {
    struct Case {
        std::int64_t seed;
        std::int64_t sampleRate;
        std::vector<std::uint64_t> offsets;
    };
    const Case cases[] = {
        {0, 44100, {2460, 1787, 1162, 11617}},
        // Seed 0 starts from the same state as this bit pattern.
        {static_cast<std::int64_t>(0x9E3779B97F4A7C15ULL), 44100, {2460, 1787, 1162, 11617}},
        {42, 44100, {7950, 13748, 14246, 6985}},
        {-1, 44100, {456, 20379, 4742}},
        {42, 3, {0, 0, 0}},  // below 4 Hz nothing shifts
    };
    for (const auto& c : cases) {
        ShiftOffsetGenerator generator(c.seed, c.sampleRate);
        std::vector<std::uint64_t> offsets;
        // next() is called exactly as many times as there are expected values, so only that prefix
        // of each sequence is compared.
        for (std::size_t i = 0; i < c.offsets.size(); ++i) offsets.push_back(generator.next());
        EXPECT_EQ(offsets, c.offsets) << c.seed;
    }
}

// rollRows treats the buffer as rows of the given length and rotates each row right by shift,
// wrapping around. A shift of 2 brings 3,4 to the front of the first row. A shift of -1 rotates
// left. A shift of 7 acts like 2 (7 mod 5), and 5 gives the rows back unchanged.
TEST(SeparationEngine, RollIsCircular) {
    const std::vector<float> rows = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14};
    EXPECT_EQ(SeparationEngine::rollRows(rows, 2, 5, 2), (std::vector<float>{3, 4, 0, 1, 2, 13, 14, 10, 11, 12}));
    EXPECT_EQ(SeparationEngine::rollRows(rows, 2, 5, -1), (std::vector<float>{1, 2, 3, 4, 0, 11, 12, 13, 14, 10}));
    EXPECT_EQ(SeparationEngine::rollRows(rows, 2, 5, 7), SeparationEngine::rollRows(rows, 2, 5, 2));
    EXPECT_EQ(SeparationEngine::rollRows(rows, 2, 5, 5), rows);
}

// A model that adds a fixed per-frame marker tells whether each shifted pass was rolled back.
TEST(SeparationEngine, ShiftedPassesAreRolledBackBeforeAveraging) {
    PassThroughModel model(smallDescriptor(2));
    const std::int64_t frames = 300;
    // Four shifted passes with seed 0, two segments per call: if any pass were averaged in without
    // its roll undone, the output would no longer equal the ramp.
    SeparationEngine engine(model, parameters(4, 0.25f, 2, 0), std::nullopt);
    // The ramp 0..599 has no repeated value, so a stem misaligned by even one frame cannot match.
    std::vector<float> ramp(static_cast<std::size_t>(2 * frames));
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    const SourceSignals output = engine.run(ramp, 2, frames, rate);
    for (const auto& source : output) EXPECT_EQ(source, ramp);
}

TEST(SeparationEngine, BatchesAndProgressRangesCoverThePass) {
    // 7 segments: L = 50, stride 50 (overlap 0), 7 * 50 frames.
    PassThroughModel model(smallDescriptor());
    std::vector<std::pair<float, std::string>> reports;
    // No cancel token is given; the callback records every (fraction, stage) report in order.
    SeparationMonitor monitor{nullptr, [&](float fraction, const std::string& stage) { reports.emplace_back(fraction, stage); }};
    SeparationEngine engine(model, parameters(1, 0.0f, 3), monitor);
    engine.run(testSignal(2, 350), 2, 350, rate);

    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].batchSize, 3);
    EXPECT_EQ(calls[1].batchSize, 3);
    EXPECT_EQ(calls[2].batchSize, 1);
    // One "Separating" report comes first at 0. Then each batch reports "STFT" at the fraction of
    // segments done before it and "Output" after it, so the three calls cover 0–3/7, 3/7–6/7 and
    // 6/7–1 with no gaps.
    const std::vector<std::pair<float, std::string>> expected = {
        {0.0f, "Separating"},
        {0.0f, "STFT"}, {3.0f / 7.0f, "Output"},
        {3.0f / 7.0f, "STFT"}, {6.0f / 7.0f, "Output"},
        {6.0f / 7.0f, "STFT"}, {1.0f, "Output"},
    };
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ(reports[i].first, expected[i].first) << i;
        EXPECT_EQ(reports[i].second, expected[i].second) << i;
    }
}

TEST(SeparationEngine, ShiftStagesReportTheirPosition) {
    PassThroughModel model(smallDescriptor());
    std::vector<std::pair<float, std::string>> reports;
    SeparationMonitor monitor{nullptr, [&](float fraction, const std::string& stage) {
                                  // rfind with position 0 only matches at the start, so this keeps
                                  // the stages whose names begin with "Shift".
                                  if (stage.rfind("Shift", 0) == 0) reports.emplace_back(fraction, stage);
                              }};
    SeparationEngine engine(model, parameters(4, 0.25f, 1), monitor);
    // 40 frames fit in one call (40 ≤ 50 + 37), so each of the four shifts is a single call. Shift
    // k is reported as "Shift k/4" at fraction (k - 1) / 4.
    engine.run(testSignal(2, 40), 2, 40, rate);
    const std::vector<std::pair<float, std::string>> expected = {
        {0.0f, "Shift 1/4"}, {0.25f, "Shift 2/4"}, {0.5f, "Shift 3/4"}, {0.75f, "Shift 4/4"}};
    EXPECT_EQ(reports, expected);
}

TEST(SeparationEngine, CancellationStopsBeforeTheNextSegment) {
    // Already set: no model call at all.
    {
        PassThroughModel model(smallDescriptor());
        auto token = std::make_shared<DemucsCancelToken>();
        // Cancelled before run, so the engine must refuse at its first checkpoint without calling
        // the model.
        token->cancel();
        SeparationEngine engine(model, parameters(1, 0.25f, 1), SeparationMonitor{token, {}});
        const std::string message = expectDemucsError([&] { engine.run(testSignal(2, 1000), 2, 1000, rate); },
                                                      DemucsError::Kind::cancelled);
        EXPECT_EQ(message, "Separation was cancelled.");
        EXPECT_TRUE(model.calls().empty());
    }
    // Set during the third model call: the engine stops at its next checkpoint.
    {
        PassThroughModel model(smallDescriptor());
        auto token = std::make_shared<DemucsCancelToken>();
        int count = 0;
        // count goes up at the start of each model call, so the token is set only as the third
        // call begins. The 1000 frames still leave many segments after that call.
        model.beforePredict = [&] {
            if (++count == 3) token->cancel();
        };
        SeparationEngine engine(model, parameters(1, 0.25f, 1), SeparationMonitor{token, {}});
        expectDemucsError([&] { engine.run(testSignal(2, 1000), 2, 1000, rate); }, DemucsError::Kind::cancelled);
        EXPECT_EQ(model.calls().size(), 2u);  // the third call saw the token at its own checkpoint
    }
}

// The expected sample count is sources × channels × frames. That is 4 × 2 × 50 = 400 for one
// segment, and 4 × 2 × 60 = 480 for the unsplit 60-frame song. sizeChange makes the model's answer
// that many samples too long or too short.
TEST(SeparationEngine, BadInputAndMisfitModelOutputAreErrorsNotCrashes) {
    struct Case {
        const char* name;
        std::int64_t frames;
        std::int64_t sizeChange;
        bool split;
        const char* message;
    };
    const Case cases[] = {
        {"no frames", 0, 0, true, "Invalid audio data: frameCount must be > 0"},
        {"short segment answer", 500, -1, true, "Invalid audio data: model returned 399 samples, expected 400"},
        {"long segment answer", 500, 5, true, "Invalid audio data: model returned 405 samples, expected 400"},
        {"short whole-song answer", 60, -8, false, "Invalid audio data: model returned 472 samples, expected 480"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassThroughModel model(smallDescriptor(4));
        model.outputSizeChange = c.sizeChange;
        SeparationEngine engine(model, parameters(1, 0.25f, 1, 7, c.split), std::nullopt);
        const std::string message = expectDemucsError(
            [&] { engine.run(testSignal(2, c.frames), 2, c.frames, rate); }, DemucsError::Kind::invalidAudioData);
        EXPECT_EQ(message, c.message);
    }
    // Samples that do not match channels x frames are refused before anything is read.
    PassThroughModel model(smallDescriptor());
    SeparationEngine engine(model, parameters(1, 0.25f, 1), std::nullopt);
    // 10 samples cannot fill 2 channels × 6 frames = 12, so the call must be refused.
    expectDemucsError([&] { engine.run(std::vector<float>(10), 2, 6, rate); }, DemucsError::Kind::invalidAudioData);
}

TEST(SeparationEngine, WholeSongPassReturnsTheModelsAnswerUnweighted) {
    // A model that scales its input: with no splitting the scale must come back untouched.
    class ScalingModel : public PassThroughModel {
    public:
        using PassThroughModel::PassThroughModel;
        std::vector<float> predict(const std::vector<float>& samples, std::int64_t b, std::int64_t c, std::int64_t l,
                                   const std::optional<SeparationMonitor>& monitor) override {
            std::vector<float> out = PassThroughModel::predict(samples, b, c, l, monitor);
            for (auto& v : out) v *= 0.5f;
            return out;
        }
    } model(smallDescriptor(2));
    const std::vector<float> input = testSignal(2, 5000);
    // With split off, the 5000 frames go in one call. Its answer must come back with no window
    // weighting applied, so every sample is exactly half its input.
    SeparationEngine engine(model, parameters(1, 0.25f, 1, 7, false), std::nullopt);
    const SourceSignals output = engine.run(input, 2, 5000, rate);
    ASSERT_EQ(model.calls().size(), 1u);
    ASSERT_EQ(output.size(), 2u);
    for (const auto& source : output) {
        for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(source[i], input[i] * 0.5f);
    }
}

// Each segment's answer differs (by the segment's first sample) and from source to source, so
// the overlap-add's weights show in every frame.
class SegmentMarkingModel : public PassThroughModel {
public:
    using PassThroughModel::PassThroughModel;
    // Scales source k's part of each segment by 1 + 0.25k and adds that segment's first input
    // sample. With 3 sources, 2 channels and 50 frames, perSegment is 300 and perSource is 100. So
    // output 250 belongs to segment 0, source 2, and is scaled by 1.5. A wrong weight or a
    // misplaced segment then changes the stems.
    std::vector<float> predict(const std::vector<float>& samples, std::int64_t b, std::int64_t c, std::int64_t l,
                               const std::optional<SeparationMonitor>& monitor) override {
        std::vector<float> out = PassThroughModel::predict(samples, b, c, l, monitor);
        const std::size_t perSegment = out.size() / static_cast<std::size_t>(b);
        const std::size_t perSource = perSegment / descriptor().sourceNames.size();
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Input segments lie c * l samples apart, so segment k of the batch starts at k * c *
            // l.
            const float mark = samples[(i / perSegment) * static_cast<std::size_t>(c * l)];
            out[i] = out[i] * (1.0f + 0.25f * static_cast<float>((i % perSegment) / perSource)) + mark;
        }
        return out;
    }
};

// A long song's stems must not be held whole: with a sink, each source's frames leave as soon
// as no later segment touches them, and the pieces add up to exactly what the engine returns
// whole.
TEST(SeparationEngine, WithASinkTheFramesLeaveAsTheirSegmentsCompleteAndMatchTheWholeResult) {
    struct Case {
        const char* name;
        std::int64_t frames;
        std::int64_t shifts;
        float overlap;
        std::int64_t batch;
        bool streams;  // handed over during the pass, not at its end
    };
    // L = 50 at 100 Hz.
    const Case cases[] = {
        {"segments one by one", 1001, 1, 0.25f, 1, true},
        {"batches of three, half overlap", 997, 0, 0.5f, 3, true},
        {"no overlap", 400, 1, 0.0f, 1, true},
        {"averaged shifted passes", 600, 2, 0.25f, 1, false},
        {"one call for a short song", 80, 1, 0.25f, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> input = testSignal(2, c.frames);
        // This reference run keeps every stem in memory; the sink's pieces from the second run
        // must reassemble to exactly this result.
        SegmentMarkingModel wholeModel(smallDescriptor(3));
        const SourceSignals whole =
            SeparationEngine(wholeModel, parameters(c.shifts, c.overlap, c.batch), std::nullopt).run(input, 2, c.frames, rate);

        SegmentMarkingModel model(smallDescriptor(3));
        RecordingSink sink;
        // Gives the sink the model's running call count, so each piece can be compared with how
        // many calls came before it.
        sink.modelCalls = [&model] { return static_cast<int>(model.calls().size()); };
        sink.begin({"a", "b", "c"}, 2, rate, c.frames);  // the separator's part
        SeparationEngine engine(model, parameters(c.shifts, c.overlap, c.batch), std::nullopt);
        // With a sink, run hands everything to the sink and returns an empty result.
        EXPECT_TRUE(engine.run(input, 2, c.frames, rate, &sink).empty()) << "nothing is held for the caller";
        ASSERT_EQ(sink.stems.size(), whole.size());
        for (std::size_t s = 0; s < whole.size(); ++s) EXPECT_EQ(sink.channelMajor(s), whole[s]) << "source " << s;

        const int calls = static_cast<int>(model.calls().size());
        ASSERT_FALSE(sink.pieces.empty());
        if (c.streams) {
            // The first frames leave once the first batch's successor has been cut, long before
            // the last model call; no piece is longer than what one batch spans.
            EXPECT_LT(sink.pieces.front().modelCallsBefore, calls);
            // A batch of b segments spans (b - 1) * stride + 50 frames. For batches of three at
            // overlap 0.5, the stride is 25, so no piece may exceed 100 frames.
            const auto stride = static_cast<std::int64_t>((1.0f - c.overlap) * 50.0f);
            for (const auto& piece : sink.pieces) EXPECT_LE(piece.frames, (c.batch - 1) * stride + 50);
        } else {
            // When shifted passes are averaged, or the whole song is one call, the frames can only
            // leave after the last model call.
            EXPECT_EQ(sink.pieces.front().modelCallsBefore, calls);
        }
    }
}

}  // namespace
}  // namespace ostinel
