#pragma once
// Shared by the runtime tests.
//
// PassThroughModel: a separation model whose every source is its input: what any correct segmenting, shifting
// and batching must hand back unchanged. It records how it was called, can report progress
// like a network's stages, and can be told to misbehave the way a broken checkpoint would.

#include "separation/common/StemSeparationModel.h"
#include "separation/runtime/DemucsSeparator.h"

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
