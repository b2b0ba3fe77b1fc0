/*
 * Exercises DemucsSeparator with a test loader that hands out a pass-through model, whose every
 * stem equals the converted mix. The covered areas are construction checks, conversion of the
 * input to the model's stereo 44.1 kHz format, stem naming, parameter validation, and asynchronous
 * runs. Loader records how often it was called, and loader.last is the model it handed out. That
 * model's beforePredict hook runs before each prediction, and an empty calls() list is read here
 * as the model never having run. Asynchronous runs report progress and completion through
 * QueuedRun, which records whether each callback arrived on the main thread. Sinks receive
 * streamed stems through RecordingSink, which counts begin, finish and discard.
 */
#include "RuntimeTestSupport.h"

#include "separation/runtime/DemucsModelRegistry.h"
#include "separation/runtime/DemucsSeparator.h"

#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

namespace ostinel {
namespace {

using testing::failureMessage;
using testing::Loader;
using testing::PassThroughModel;
using testing::QueuedRun;
using testing::RecordingSink;
using testing::shortSegments;
using testing::testSignal;
using testing::waitUntil;

// Positional parameters read as shifts, overlap, a flag, segmentSeconds, batchSize and an
// optional, as the expected messages show. loaderCalled false proves that names and parameters are
// checked before any model is loaded. Only the source-count mismatch needs the loaded model.
TEST(DemucsSeparator, ConstructionRefusesBadNamesParametersAndMisfitModels) {
    struct Case {
        const char* name;
        std::string model;
        DemucsSeparationParameters parameters;
        std::optional<std::size_t> sourceCount;
        std::string message;
        bool loaderCalled;
    };
    const auto ok = DemucsSeparationParameters::stemSplit();
    const Case cases[] = {
        {"unknown model", "htdemucs_7s", ok, std::nullopt, "Unknown model 'htdemucs_7s'.", false},
        {"overlap", "htdemucs", {1, 1.0f, true, std::nullopt, 1, std::nullopt}, std::nullopt,
         "Invalid separation parameter: overlap must be in [0, 1)", false},
        {"batch", "htdemucs", {1, 0.25f, true, std::nullopt, 0, std::nullopt}, std::nullopt,
         "Invalid separation parameter: batchSize must be > 0", false},
        {"shifts", "htdemucs", {-1, 0.25f, true, std::nullopt, 1, std::nullopt}, std::nullopt,
         "Invalid separation parameter: shifts must be >= 0", false},
        {"segment", "htdemucs", {1, 0.25f, true, 0.0, 1, std::nullopt}, std::nullopt,
         "Invalid separation parameter: segmentSeconds must be > 0 when provided", false},
        {"fewer sources", "htdemucs_6s", ok, 4,
         "Unsupported model backend: Model htdemucs_6s produces 4 sources but 6 are expected", true},
    };
    for (const auto& c : cases) {
        Loader loader;
        // htdemucs_6s expects six sources, so a model reporting four is refused after loading,
        // with both counts in the message.
        loader.sourceCount = c.sourceCount;
        EXPECT_EQ(failureMessage([&] { DemucsSeparator::make(c.model, c.parameters, std::nullopt, loader.function()); }),
                  c.message)
            << c.name;
        EXPECT_EQ(loader.calls > 0, c.loaderCalled) << c.name;
    }
    // The loader's own failure passes through unchanged.
    const auto failing = [](const DemucsModelDescriptor&, const DemucsSeparator::ModelDirectory&)
        -> std::shared_ptr<StemSeparationModel> {
        throw DemucsError::unsupportedModelBackend("Could not find model directory for htdemucs.");
    };
    EXPECT_EQ(failureMessage([&] { DemucsSeparator::make("htdemucs", ok, std::nullopt, failing); }),
              "Unsupported model backend: Could not find model directory for htdemucs.");
    // Extra sources of a model are not looked at.
    Loader extra;
    // Five sources against four expected is accepted, and only the registry's four stems come
    // back.
    extra.sourceCount = 5;
    auto separator = DemucsSeparator::make("htdemucs", ok, std::nullopt, extra.function());
    EXPECT_EQ(separator->separateAudio(DemucsAudio::make(testSignal(2, 100), 2, 44100)).stems.size(), 4u);
}

TEST(DemucsSeparator, ConvertsTheInputToTheModelsFormat) {
    struct Case {
        const char* name;
        std::int64_t channels;
        std::int64_t rate;
        std::int64_t frames;
        std::int64_t expectedFrames;
    };
    // Frame counts scale by 44100 divided by the input rate: 4800 at 48 kHz gives 4410, and 1001
    // at 22.05 kHz gives 2002.
    const Case cases[] = {
        {"stereo 44.1 kHz passes unchanged", 2, 44100, 3000, 3000},
        {"mono becomes two equal channels", 1, 44100, 3000, 3000},
        {"48 kHz is resampled", 2, 48000, 4800, 4410},
        {"22.05 kHz mono", 1, 22050, 1001, 2002},
        {"four channels keep the first two", 4, 44100, 500, 500},
    };
    Loader loader;
    // One separator serves every case, so a conversion must leave no state that affects the next
    // input.
    auto separator = DemucsSeparator::make("htdemucs", shortSegments(), std::nullopt, loader.function());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> samples = testSignal(c.channels, c.frames);
        const DemucsSeparationResult result = separator->separateAudio(DemucsAudio::make(samples, c.channels, c.rate));
        EXPECT_EQ(result.input.channels, 2);
        EXPECT_EQ(result.input.sampleRate, 44100);
        EXPECT_EQ(result.input.frameCount(), c.expectedFrames);
        // Samples are compared exactly only where no resampling happens. The layout is
        // channel-major, so channel ch sits at [ch*frames, (ch+1)*frames). For mono, from is 0,
        // and both output channels must equal the single input channel.
        if (c.rate == 44100) {
            for (std::int64_t ch = 0; ch < 2; ++ch) {
                const std::int64_t from = c.channels == 1 ? 0 : ch;
                const std::vector<float> expected(samples.begin() + from * c.frames,
                                                  samples.begin() + (from + 1) * c.frames);
                EXPECT_EQ(std::vector<float>(result.input.channel(ch), result.input.channel(ch) + c.frames), expected);
            }
        }
        ASSERT_EQ(result.stems.size(), 4u);
        for (const auto& [name, stem] : result.stems) {
            EXPECT_EQ(stem, result.input) << name;  // pass-through: every stem is the converted mix
        }
    }
}

// Every registry source must appear as a stem key, with no extra keys. sourceNames() must list the
// sources in registry order.
TEST(DemucsSeparator, StemsAreNamedAfterTheRegistrySources) {
    for (const std::string model : {"htdemucs", "htdemucs_6s"}) {
        Loader loader;
        auto separator = DemucsSeparator::make(model, DemucsSeparationParameters::stemSplit(), std::nullopt,
                                               loader.function());
        const auto result = separator->separateAudio(DemucsAudio::make(testSignal(2, 64), 2, 44100));
        std::vector<std::string> names;
        for (const auto& name : DemucsModelRegistry::descriptor(model).sourceNames) {
            EXPECT_TRUE(result.stems.count(name)) << name;
            names.push_back(name);
        }
        EXPECT_EQ(result.stems.size(), names.size());
        EXPECT_EQ(separator->sourceNames(), names);
    }
}

// The argument to shortSegments is the shift count, since 2 yields "Shift 1/2" below. Zero shifts
// must give exactly the stems of one shift.
TEST(DemucsSeparator, ZeroShiftsEqualsOneShift) {
    Loader loader;
    auto separator = DemucsSeparator::make("htdemucs", shortSegments(0), std::nullopt, loader.function());
    const auto audio = DemucsAudio::make(testSignal(2, 5000), 2, 44100);
    const auto zero = separator->separateAudio(audio);
    separator->updateParameters(shortSegments(1));
    const auto one = separator->separateAudio(audio);
    EXPECT_EQ(zero.stems, one.stems);
}

// updateParameters validates and, on refusal, keeps the old parameters. setParameters stores
// without a check, so separateAudio validates again at each call.
TEST(DemucsSeparator, ParametersAndAudioAreCheckedOnEverySeparation) {
    Loader loader;
    auto separator =
        DemucsSeparator::make("htdemucs", DemucsSeparationParameters::stemSplit(), std::nullopt, loader.function());
    const auto audio = DemucsAudio::make(testSignal(2, 100), 2, 44100);

    // updateParameters refuses and keeps what it had.
    EXPECT_EQ(failureMessage([&] { separator->updateParameters({1, 0.25f, true, std::nullopt, 0, std::nullopt}); }),
              "Invalid separation parameter: batchSize must be > 0");
    EXPECT_EQ(separator->parameters(), DemucsSeparationParameters::stemSplit());

    // Written directly, the next separation refuses them.
    separator->setParameters({1, 0.25f, true, -2.0, 1, std::nullopt});
    EXPECT_EQ(failureMessage([&] { separator->separateAudio(audio); }),
              "Invalid separation parameter: segmentSeconds must be > 0 when provided");
    // Restores valid parameters so that the cases below fail only on their audio.
    separator->setParameters(DemucsSeparationParameters::stemSplit());

    struct Case {
        const char* name;
        DemucsAudio audio;
        std::string message;
    };
    DemucsAudio tampered = audio;
    tampered.channels = 3;  // fields are public; 200 samples are not 3 channels
    DemucsAudio noRate = audio;
    noRate.sampleRate = 0;
    // An empty sample list fails on frameCount whatever its channel count or rate, since that
    // check comes first.
    const Case cases[] = {
        {"no frames", DemucsAudio::make({}, 2, 44100), "Invalid audio data: frameCount must be > 0"},
        {"no frames at another rate", DemucsAudio::make({}, 1, 48000), "Invalid audio data: frameCount must be > 0"},
        {"tampered channels", tampered, "Invalid audio data: channelMajor.count must be divisible by channels"},
        {"tampered rate", noRate, "Invalid audio data: sampleRate must be > 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(failureMessage([&] { separator->separateAudio(c.audio); }), c.message) << c.name;
    // None of the parameter or audio failures reached the model.
    EXPECT_TRUE(loader.last->calls().empty());
}

TEST(DemucsSeparator, QueuedRunDeliversEveryReportInOrderThenTheCompletion) {
    Loader loader;
    auto separator = DemucsSeparator::make("htdemucs", shortSegments(2), std::nullopt, loader.function());
    const auto audio = DemucsAudio::make(testSignal(2, 4000), 2, 44100);
    QueuedRun run;
    separator->separateAudioAsync(audio, nullptr, false, run.progressCallback(), run.completionCallback());
    // The completion is still empty right after the call, so the work runs elsewhere and is
    // delivered later.
    EXPECT_FALSE(run.outcome.has_value());  // returns at once
    ASSERT_TRUE(run.wait());
    ASSERT_TRUE(run.outcome->succeeded()) << run.outcome->errorMessage();
    EXPECT_TRUE(run.completionOnMainThread);
    for (bool onMain : run.progressOnMainThread) EXPECT_TRUE(onMain);

    // The completion comes after the last report; nothing arrives later.
    waitUntil([] { return false; }, 0.2);
    // The number of reports seen when the completion ran equals the final number, so no report
    // arrived after it.
    EXPECT_EQ(run.progressCountAtCompletion, run.progress.size());

    ASSERT_GE(run.progress.size(), 4u);
    EXPECT_EQ(run.progress.front().stage, "Starting separation");
    EXPECT_EQ(run.progress[1].stage, "Shift 1/2");
    EXPECT_EQ(run.progress.back().stage, "Complete");
    EXPECT_EQ(run.progress.back().fraction, 1.0f);
    // The direct path passes on the model's fraction restarting in the second shift.
    bool sawDrop = false;
    for (std::size_t i = 1; i < run.progress.size(); ++i) {
        if (run.progress[i].fraction < run.progress[i - 1].fraction) sawDrop = true;
    }
    EXPECT_TRUE(sawDrop);
    // The input is already stereo 44.1 kHz and the model passes it through, so the vocals stem
    // equals the original audio.
    EXPECT_EQ(run.outcome->takeResult().stems.at("vocals"), audio);
}

// With interpolation on, fractions must not drop between shifts, unlike the direct path above.
TEST(DemucsSeparator, QueuedRunWithInterpolationNeverGoesBackwards) {
    Loader loader;
    auto separator = DemucsSeparator::make("htdemucs", shortSegments(2), std::nullopt, loader.function());
    QueuedRun run;
    separator->separateAudioAsync(DemucsAudio::make(testSignal(2, 4000), 2, 44100), std::make_shared<DemucsCancelToken>(),
                                  true, run.progressCallback(), run.completionCallback());
    ASSERT_TRUE(run.wait());
    ASSERT_TRUE(run.outcome->succeeded()) << run.outcome->errorMessage();
    waitUntil([] { return false; }, 0.2);
    EXPECT_EQ(run.progressCountAtCompletion, run.progress.size());
    ASSERT_FALSE(run.progress.empty());
    for (std::size_t i = 1; i < run.progress.size(); ++i) {
        EXPECT_GE(run.progress[i].fraction, run.progress[i - 1].fraction) << i;
    }
    EXPECT_EQ(run.progress.back().stage, "Complete");
}

// A token cancelled before submission must give a cancelled completion with no progress at all, in
// both interpolation modes. The loaded model must never run.
TEST(DemucsSeparator, ATokenSetBeforeTheStartGivesNoProgressAndACancelledCompletion) {
    Loader loader;
    auto separator = DemucsSeparator::make("htdemucs", shortSegments(), std::nullopt, loader.function());
    for (const bool interpolate : {false, true}) {
        auto token = std::make_shared<DemucsCancelToken>();
        token->cancel();
        QueuedRun run;
        separator->separateAudioAsync(DemucsAudio::make(testSignal(2, 4000), 2, 44100), token, interpolate,
                                      run.progressCallback(), run.completionCallback());
        ASSERT_TRUE(run.wait());
        EXPECT_TRUE(run.progress.empty());
        EXPECT_EQ(run.outcome->errorKind(), DemucsError::Kind::cancelled);
        EXPECT_EQ(run.outcome->errorMessage(), "Separation was cancelled.");
    }
    EXPECT_TRUE(loader.last->calls().empty());
}

// The token is cancelled inside the third prediction. Exactly three calls prove the separator
// checks the token before the next prediction, and no "Complete" report may follow.
TEST(DemucsSeparator, CancellingMidSongStopsAtTheNextCheckpoint) {
    Loader loader;
    auto separator = DemucsSeparator::make("htdemucs", shortSegments(), std::nullopt, loader.function());
    auto token = std::make_shared<DemucsCancelToken>();
    std::atomic<int> calls{0};
    loader.last->beforePredict = [&] {
        if (++calls == 3) token->cancel();  // the user presses stop while the third batch runs
    };
    QueuedRun run;
    separator->separateAudioAsync(DemucsAudio::make(testSignal(2, 44100), 2, 44100), token, false,
                                  run.progressCallback(), run.completionCallback());
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(run.outcome->errorMessage(), "Separation was cancelled.");
    EXPECT_FALSE(run.outcome->succeeded());
    EXPECT_EQ(calls.load(), 3);
    ASSERT_FALSE(run.progress.empty());
    for (const auto& p : run.progress) EXPECT_NE(p.stage, "Complete");
}

// The first model blocks inside its first prediction until release is set, and the second model
// records no call meanwhile. At most one prediction runs at a time, completions keep submission
// order, and every prediction runs on a thread named "com.demucs.separation".
TEST(DemucsSeparator, SeparationsShareOneSerialWorkerAndCopyTheirParameters) {
    Loader firstLoader;
    Loader secondLoader;
    auto first = DemucsSeparator::make("htdemucs", shortSegments(), std::nullopt, firstLoader.function());
    auto second = DemucsSeparator::make("htdemucs_6s", shortSegments(), std::nullopt, secondLoader.function());

    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<bool> release{false};
    std::vector<std::string> workerNames;
    std::mutex namesLock;
    auto track = [&](bool block) {
        // Returns a beforePredict hook. block is captured by value and the shared counters by
        // reference, so both hooks update the same running count.
        return [&, block] {
            const int now = ++running;
            mostAtOnce = std::max(mostAtOnce.load(), now);
            {
                std::lock_guard<std::mutex> guard(namesLock);
                workerNames.push_back(QThread::currentThread()->objectName().toStdString());
            }
            while (block && !release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --running;
        };
    };
    firstLoader.last->beforePredict = track(true);
    secondLoader.last->beforePredict = track(false);

    std::vector<std::string> completionOrder;
    QueuedRun a;
    QueuedRun b;
    const auto audio = DemucsAudio::make(testSignal(2, 2000), 2, 44100);
    first->separateAudioAsync(audio, nullptr, false, nullptr, [&](DemucsSeparationOutcome o) {
        completionOrder.push_back("first");
        a.outcome = std::move(o);
    });
    second->separateAudioAsync(audio, nullptr, false, nullptr, [&](DemucsSeparationOutcome o) {
        completionOrder.push_back("second");
        b.outcome = std::move(o);
    });
    // The second job was submitted with valid parameters; changing them now must not reach it.
    second->setParameters({1, 0.25f, true, std::nullopt, 0, std::nullopt});
    waitUntil([] { return false; }, 0.1);
    EXPECT_TRUE(secondLoader.last->calls().empty());  // waits behind the first
    release = true;
    ASSERT_TRUE(a.wait());
    ASSERT_TRUE(b.wait());
    // The second job succeeds although batchSize 0 was set after it was submitted, so the job kept
    // the parameters valid at submission.
    EXPECT_TRUE(a.outcome->succeeded()) << a.outcome->errorMessage();
    EXPECT_TRUE(b.outcome->succeeded()) << b.outcome->errorMessage();
    EXPECT_EQ(mostAtOnce.load(), 1);
    EXPECT_EQ(completionOrder, (std::vector<std::string>{"first", "second"}));
    for (const auto& name : workerNames) EXPECT_EQ(name, "com.demucs.separation");
}

TEST(DemucsSeparator, WithASinkTheStemsGoToItAndTheResultHoldsOnlyTheInput) {
    Loader loader;
    auto separator = DemucsSeparator::make("htdemucs", shortSegments(), std::nullopt, loader.function());
    // 48 kHz mono in: the sink gets the model's format, as the stems would have it.
    const DemucsAudio audio = DemucsAudio::make(testSignal(1, 4800), 1, 48000);
    // A synchronous separation of the same audio provides the expected stems for the sink
    // comparison below.
    const DemucsSeparationResult whole = separator->separateAudio(audio);

    auto sink = std::make_shared<RecordingSink>();
    QueuedRun run;
    separator->separateAudioAsync(audio, std::make_shared<DemucsCancelToken>(), false, run.progressCallback(),
                                  run.completionCallback(), sink);
    ASSERT_TRUE(run.wait());
    ASSERT_TRUE(run.outcome->succeeded()) << run.outcome->errorMessage();
    const DemucsSeparationResult result = run.outcome->takeResult();
    // With a sink, the result keeps the converted input but carries no stems.
    EXPECT_EQ(result.input, whole.input);
    EXPECT_TRUE(result.stems.empty());
    EXPECT_EQ(run.progress.back().stage, "Complete");
    EXPECT_EQ(sink->begun, 1);
    EXPECT_EQ(sink->finished, 1);
    EXPECT_EQ(sink->discarded, 0);
    EXPECT_EQ(sink->sourceNames, separator->sourceNames());
    EXPECT_EQ(sink->sampleRate, 44100);
    // 4800 frames at 48 kHz become 4410 at 44.1 kHz, the model's format, which is what the sink
    // must receive.
    EXPECT_EQ(sink->totalFrames, 4410);
    for (std::size_t s = 0; s < sink->sourceNames.size(); ++s) {
        // Each source the sink assembled must equal, sample for sample, the matching stem from the
        // synchronous run.
        EXPECT_EQ(sink->channelMajor(s), whole.stems.at(sink->sourceNames[s]).channelMajorSamples) << s;
    }
}

// A full disk, a cancel or a failing network: the run ends at once, the sink is told to drop
// what it got, and nothing is finished.
TEST(DemucsSeparator, WithASinkAFailureEndsTheRunAtOnceAndDiscardsTheSink) {
    enum class Failure { write, cancel, network };
    const std::pair<Failure, const char*> cases[] = {
        {Failure::write, "No space left on device"},
        {Failure::cancel, "Separation was cancelled."},
        {Failure::network, "the network broke"},
    };
    for (const auto& [failure, message] : cases) {
        SCOPED_TRACE(message);
        Loader loader;
        auto separator = DemucsSeparator::make("htdemucs", shortSegments(), std::nullopt, loader.function());
        auto token = std::make_shared<DemucsCancelToken>();
        std::atomic<int> calls{0};
        loader.last->beforePredict = [&] {
            ++calls;
            // A cancel or a network exception is triggered inside the sixth prediction.
            if (calls == 6 && failure == Failure::cancel) token->cancel();
            if (calls == 6 && failure == Failure::network) throw std::runtime_error("the network broke");
        };
        auto sink = std::make_shared<RecordingSink>();
        // Lets the sink record how many predictions had run when its append failed.
        sink->modelCalls = [&calls] { return calls.load(); };
        if (failure == Failure::write) sink->failAtAppend = 5;  // the disk is full at the fifth piece
        QueuedRun run;
        separator->separateAudioAsync(DemucsAudio::make(testSignal(2, 44100), 2, 44100), token, false,
                                      run.progressCallback(), run.completionCallback(), sink);
        ASSERT_TRUE(run.wait());
        ASSERT_FALSE(run.outcome->succeeded());
        EXPECT_EQ(run.outcome->errorMessage(), message);
        EXPECT_EQ(sink->begun, 1);
        EXPECT_EQ(sink->discarded, 1);
        EXPECT_EQ(sink->finished, 0);
        // After the failed write, the call count must not have grown, so no prediction started
        // once the sink failed.
        if (failure == Failure::write) {
            ASSERT_GT(sink->modelCallsAtFailure, 0);
            EXPECT_EQ(calls.load(), sink->modelCallsAtFailure) << "no network call after the failed write";
        } else {
            // A cancel or a network failure during the sixth prediction must leave the count at
            // six, with no later prediction.
            EXPECT_EQ(calls.load(), 6);
        }
        for (const auto& p : run.progress) EXPECT_NE(p.stage, "Complete");
    }
}

}  // namespace
}  // namespace ostinel
