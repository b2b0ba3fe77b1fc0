#pragma once
// Shared by the runtime tests.
//
// PassThroughModel: a separation model whose every source is its input: what any correct segmenting, shifting
// and batching must hand back unchanged. It records how it was called, can report progress
// like a network's stages, and can be told to misbehave the way a broken checkpoint would.

#include "separation/common/StemSeparationModel.h"
#include "separation/runtime/DemucsSeparator.h"
#include "separation/runtime/StemSink.h"

#include "WavWriter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <cmath>
#include <numbers>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostinel::testing {

struct PredictCall {
    std::int64_t batchSize;
    std::int64_t channels;
    std::int64_t frames;
    bool hadMonitor;
    std::vector<float> reportedFractions;  // what the caller's handler saw, after mapping
};

class PassThroughModel : public StemSeparationModel {
public:
    explicit PassThroughModel(DemucsModelDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

    const DemucsModelDescriptor& descriptor() const override { return descriptor_; }

    std::vector<float> predict(const std::vector<float>& samples, std::int64_t batchSize, std::int64_t channels,
                               std::int64_t frames, const std::optional<SeparationMonitor>& monitor) override {
        PredictCall call{batchSize, channels, frames, monitor.has_value(), {}};
        if (beforePredict) beforePredict();
        checkCancellation(monitor);
        const auto sources = static_cast<std::int64_t>(descriptor_.sourceNames.size());
        std::vector<float> out;
        out.reserve(static_cast<std::size_t>(batchSize * sources * channels * frames));
        for (std::int64_t b = 0; b < batchSize; ++b) {
            const auto item = samples.begin() + b * channels * frames;
            for (std::int64_t s = 0; s < sources; ++s) out.insert(out.end(), item, item + channels * frames);
        }
        if (monitor && monitor->progressHandler) {
            for (const char* stage : {"STFT", "Output"}) {
                const float fraction = std::string(stage) == "STFT" ? 0.0f : 1.0f;
                monitor->progressHandler(fraction, stage);
                call.reportedFractions.push_back(fraction);
            }
        }
        if (outputSizeChange != 0) out.resize(static_cast<std::size_t>(static_cast<std::int64_t>(out.size()) + outputSizeChange));
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(std::move(call));
        return out;
    }

    std::vector<PredictCall> calls() const {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }

    /// Added to the size of every answer (a checkpoint that does not fit its descriptor).
    std::int64_t outputSizeChange = 0;
    /// Runs at the start of every call, on the calling thread.
    std::function<void()> beforePredict;

private:
    DemucsModelDescriptor descriptor_;
    mutable std::mutex lock_;
    std::vector<PredictCall> calls_;
};

/// A sink that keeps what it is given, notes when each piece came (after how many model calls,
/// by `modelCalls`), and can fail at a given append as a full disk would.
class RecordingSink : public StemSink {
public:
    struct Piece {
        std::size_t source;
        std::int64_t frames;
        int modelCallsBefore;
    };

    void begin(const std::vector<std::string>& names, std::int64_t channels, std::int64_t rate,
               std::int64_t frames) override {
        ++begun;
        sourceNames = names;
        channels_ = channels;
        sampleRate = rate;
        totalFrames = frames;
    }
    void append(std::size_t source, const float* samples, std::int64_t frames, std::int64_t rowStride) override {
        if (failAtAppend && ++appendsSeen_ == *failAtAppend) {
            modelCallsAtFailure = modelCalls ? modelCalls() : 0;
            throw std::runtime_error("No space left on device");
        }
        if (stems.size() <= source) stems.resize(source + 1);
        auto& rows = stems[source];
        if (rows.empty()) rows.resize(static_cast<std::size_t>(channels_));
        for (std::int64_t c = 0; c < channels_; ++c) {
            rows[static_cast<std::size_t>(c)].insert(rows[static_cast<std::size_t>(c)].end(), samples + c * rowStride,
                                                     samples + c * rowStride + frames);
        }
        pieces.push_back({source, frames, modelCalls ? modelCalls() : 0});
    }
    void finish() override { ++finished; }
    void discard() noexcept override { ++discarded; }

    /// Source `s` as one channel-major block, as the engine returns it without a sink.
    std::vector<float> channelMajor(std::size_t s) const {
        std::vector<float> out;
        if (s >= stems.size()) return out;
        for (const auto& row : stems[s]) out.insert(out.end(), row.begin(), row.end());
        return out;
    }

    std::function<int()> modelCalls;
    std::optional<int> failAtAppend;  // 1 = the first append fails
    int modelCallsAtFailure = -1;
    std::vector<std::string> sourceNames;
    std::int64_t sampleRate = 0;
    std::int64_t totalFrames = 0;
    std::vector<std::vector<std::vector<float>>> stems;  // source, channel, frames
    std::vector<Piece> pieces;
    int begun = 0;
    int finished = 0;
    int discarded = 0;

private:
    std::int64_t channels_ = 0;
    int appendsSeen_ = 0;
};

/// Spins the main event loop until `done` holds or `seconds` pass; returns `done()`.
inline bool waitUntil(const std::function<bool()>& done, double seconds = 20.0) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < static_cast<qint64>(seconds * 1000)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return done();
}

/// A deterministic test signal: distinct values per channel and frame, not a round number.
inline std::vector<float> testSignal(std::int64_t channels, std::int64_t frames) {
    std::vector<float> samples(static_cast<std::size_t>(channels * frames));
    std::uint32_t state = 12345u;
    for (auto& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<float>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    }
    return samples;
}

/// A short stereo "song": bass and a chord tone on separate channels, plus clicks every 0.1 s.
inline std::vector<float> generatedSong(std::int64_t frames, std::int64_t rate) {
    std::vector<float> samples(static_cast<std::size_t>(2 * frames));
    for (std::int64_t t = 0; t < frames; ++t) {
        const double time = static_cast<double>(t) / static_cast<double>(rate);
        const float click = (t % (rate / 10)) < 40 ? 0.5f : 0.0f;
        samples[static_cast<std::size_t>(t)] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 110 * time)) + click;
        samples[static_cast<std::size_t>(frames + t)] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 330 * time)) + click;
    }
    return samples;
}

// Loads a pass-through model shaped like the registry row, optionally with another source count.
struct Loader {
    std::shared_ptr<PassThroughModel> last;
    std::optional<std::size_t> sourceCount;
    int calls = 0;

    DemucsSeparator::ModelLoader function() {
        return [this](const DemucsModelDescriptor& descriptor, const DemucsSeparator::ModelDirectory&) {
            ++calls;
            DemucsModelDescriptor shaped = descriptor;
            if (sourceCount) shaped.sourceNames.resize(*sourceCount, "extra");
            last = std::make_shared<PassThroughModel>(shaped);
            return last;
        };
    }
};

inline DemucsSeparationParameters shortSegments(std::int64_t shifts = 1) {
    // 0.01 s at 44.1 kHz: 441-frame segments, so a few thousand frames are already many segments.
    return {shifts, 0.25f, true, 0.01, 2, 3};
}

inline std::string failureMessage(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

struct QueuedRun {
    std::vector<DemucsSeparationProgress> progress;
    std::optional<DemucsSeparationOutcome> outcome;
    std::vector<bool> progressOnMainThread;
    bool completionOnMainThread = false;
    std::size_t progressCountAtCompletion = 0;

    DemucsSeparator::ProgressCallback progressCallback() {
        return [this](const DemucsSeparationProgress& p) {
            progress.push_back(p);
            progressOnMainThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
        };
    }
    DemucsSeparator::CompletionCallback completionCallback() {
        return [this](DemucsSeparationOutcome o) {
            completionOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            progressCountAtCompletion = progress.size();
            outcome = std::move(o);
        };
    }
    bool wait(double seconds = 20.0) { return waitUntil([this] { return outcome.has_value(); }, seconds); }
};

}  // namespace ostinel::testing
