/*
 * Separates audio with a model chosen by name. make looks up the registry row, validates the
 * parameters, loads the model and checks its source count. separate re-checks the audio, remixes
 * and resamples it under mapped large blocks, and runs the engine under modelLock_. It then either
 * streams the stems to a sink or collects them into the result. The async entry points wrap their
 * input in a source callable and queue a job. That job separates, hands memory back, and posts an
 * outcome holding either a result or an exception to the main thread.
 */
#include "separation/runtime/DemucsSeparator.h"

#include "array/Array.h"
#include "platform/audio/AudioFileError.h"
#include "platform/audio/AudioIO.h"
#include "separation/network/CheckpointLoader.h"
#include "separation/network/SeparationMemory.h"
#include "separation/runtime/DemucsModelRegistry.h"
#include "separation/runtime/MainThreadDispatch.h"
#include "separation/runtime/ProgressInterpolator.h"
#include "separation/runtime/SeparationEngine.h"
#include "separation/runtime/SeparationQueue.h"
#include "separation/runtime/SignalRoutines.h"

namespace ostinel {

// Rethrowing is the only way to reach the stored exception; anything not derived from
// std::exception reports "Unknown error".
std::string DemucsSeparationOutcome::errorMessage() const {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Unknown error";
    }
}

// Only a DemucsError has a kind; every other failure, and success, gives nullopt.
std::optional<DemucsError::Kind> DemucsSeparationOutcome::errorKind() const {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const DemucsError& failure) {
        return failure.kind();
    } catch (...) {
        return std::nullopt;
    }
}

// Rethrows a stored failure; otherwise moves the result out, so the result is meant to be taken
// once.
DemucsSeparationResult DemucsSeparationOutcome::takeResult() {
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

namespace {

// Audio-file failures reach callers as audioIO; a DemucsError from inside passes unchanged. A
// set token stops the read too: decoding a long song takes a while.
DemucsAudio readAudioFile(const std::filesystem::path& url, const std::shared_ptr<DemucsCancelToken>& token = nullptr) {
    // The order of the handlers matters: DemucsError and bad_alloc are rethrown before the general
    // std::exception branch can relabel them as audioIO.
    try {
        // Without a token, an empty StopRequest is passed, and the read has no way to stop early.
        return AudioIO::read(url, token ? AudioIO::StopRequest([token] { return token->isCancelled(); })
                                        : AudioIO::StopRequest());
    } catch (const DemucsError&) {
        throw;
    } catch (const AudioFileError& failure) {
        throw DemucsError::fromAudioFile(failure);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& failure) {
        throw DemucsError::audioIO(failure.what());
    }
}

}  // namespace

std::shared_ptr<DemucsSeparator> DemucsSeparator::make(const std::string& modelName,
                                                       DemucsSeparationParameters parameters,
                                                       ModelDirectory modelDirectory) {
    // Adapts loadDemucsModel to the ModelLoader signature; the overload below does the work.
    return make(modelName, parameters, std::move(modelDirectory),
                [](const DemucsModelDescriptor& descriptor, const ModelDirectory& directory) {
                    return std::shared_ptr<StemSeparationModel>(loadDemucsModel(descriptor, directory));
                });
}

std::shared_ptr<DemucsSeparator> DemucsSeparator::make(const std::string& modelName,
                                                       DemucsSeparationParameters parameters,
                                                       ModelDirectory modelDirectory, const ModelLoader& loader) {
    // The steps go from cheapest to most costly: an unknown name or bad parameters throw before
    // anything is loaded.
    const DemucsModelDescriptor& descriptor = DemucsModelRegistry::descriptor(modelName);
    const DemucsSeparationParameters checked = parameters.validated();
    std::shared_ptr<StemSeparationModel> model = loader(descriptor, modelDirectory);
    if (!model) throw DemucsError::unsupportedModelBackend("No model was loaded for " + modelName);
    // A checkpoint with fewer sources than the registry names would leave stems without audio;
    // better to refuse it now than after minutes of separating.
    const std::size_t produced = model->descriptor().sourceNames.size();
    if (produced < descriptor.sourceNames.size()) {
        throw DemucsError::unsupportedModelBackend("Model " + modelName + " produces " + std::to_string(produced) +
                                                   " sources but " + std::to_string(descriptor.sourceNames.size()) +
                                                   " are expected");
    }
    // Held by a shared pointer because submit takes shared_from_this to keep the separator alive
    // during queued jobs.
    return std::shared_ptr<DemucsSeparator>(new DemucsSeparator(modelName, descriptor, checked, std::move(model)));
}

DemucsSeparator::DemucsSeparator(std::string modelName, DemucsModelDescriptor descriptor,
                                 DemucsSeparationParameters parameters, std::shared_ptr<StemSeparationModel> model)
    : modelName_(std::move(modelName)),
      descriptor_(std::move(descriptor)),
      parameters_(parameters),
      model_(std::move(model)) {}

DemucsSeparationResult DemucsSeparator::separateAudio(DemucsAudio audio) const {
    return separate(std::move(audio), parameters_, std::nullopt);
}

DemucsSeparationResult DemucsSeparator::separateFile(const std::filesystem::path& url) const {
    return separate(readAudioFile(url), parameters_, std::nullopt);
}

DemucsSeparationResult DemucsSeparator::separate(DemucsAudio audio, const DemucsSeparationParameters& parameters,
                                                 const std::optional<SeparationMonitor>& monitor,
                                                 StemSink* sink) const {
    // The parameters are validated again here because a caller may pass others than the ones
    // checked in make.
    const DemucsSeparationParameters checked = parameters.validated();
    checkCancellation(monitor);

    // The fields of an audio value are public: check them again rather than trust them.
    const std::int64_t inputRate = audio.sampleRate;
    const std::int64_t inputChannels = audio.channels;
    // makeDemucsAudio checks the channel count, rate and sample count again, and the samples are
    // moved, not copied.
    audio = makeDemucsAudio(std::move(audio.channelMajorSamples), inputChannels, inputRate);
    const std::int64_t frames = audio.frameCount();
    if (frames == 0) throw DemucsError::invalidAudioData("frameCount must be > 0");

    const std::int64_t channels = descriptor_.audioChannels;
    const std::int64_t rate = descriptor_.sampleRate;
    // The block scope ends the MappedLargeBlocks before the network runs; buffers allocated inside
    // it stay mapped until they are freed.
    ResampledSignal converted;
    {
        // Whole-song buffers stay out of the heap the network recycles (see SeparationMemory.h).
        const MappedLargeBlocks mapped;
        std::vector<float> remixed =
            remixChannels(std::move(audio.channelMajorSamples), inputChannels, channels, frames);
        // Resampling changes the frame count, e.g. 48000 frames at 48000 Hz become about 44100 at
        // 44100 Hz, so length comes from converted, not from frames.
        converted = resampleLinear(std::move(remixed), channels, inputRate, rate, frames);
    }

    DemucsSeparationResult result;
    // The result keeps the mix exactly as the model sees it, and the stems match its frame count.
    result.input = makeDemucsAudio(std::move(converted.samples), channels, rate);
    const std::int64_t length = converted.frames;

    checkCancellation(monitor);
    reportProgress(monitor, 0.0f, "Starting separation");

    const std::size_t expected = descriptor_.sourceNames.size();
    const auto requireSources = [expected](std::size_t produced) {
        if (produced < expected) {
            throw DemucsError::invalidAudioData("model produced " + std::to_string(produced) + " sources, expected " +
                                                std::to_string(expected));
        }
    };
    SourceSignals separated;
    if (sink != nullptr) {
        // The stems leave as they are made; a failure anywhere leaves the sink nothing to keep.
        requireSources(model_->descriptor().sourceNames.size());
        sink->begin(descriptor_.sourceNames, channels, rate, length);
        try {
            {
                // modelLock_ lets only one thread at a time run this separator's model.
                std::lock_guard<std::mutex> guard(modelLock_);
                SeparationEngine engine(*model_, checked, monitor);
                engine.run(result.input.channelMajorSamples, channels, length, rate, sink);
            }
            // Cancellation is checked on both sides of finish, so a cancel that arrives while
            // finishing still ends in discard.
            checkCancellation(monitor);
            sink->finish();
            checkCancellation(monitor);
        } catch (...) {
            sink->discard();
            throw;
        }
        reportProgress(monitor, 1.0f, "Complete");
        return result;
    }
    {
        std::lock_guard<std::mutex> guard(modelLock_);
        SeparationEngine engine(*model_, checked, monitor);
        separated = engine.run(result.input.channelMajorSamples, channels, length, rate);
    }

    checkCancellation(monitor);
    // A model may produce more sources than the registry lists: the loop below keeps only the
    // first expected blocks.
    requireSources(separated.size());
    reportProgress(monitor, 1.0f, "Complete");

    // Each source's block becomes its stem as it is: no second copy of the song.
    for (std::size_t i = 0; i < expected; ++i) {
        // A name listed twice keeps the later rows.
        result.stems.insert_or_assign(descriptor_.sourceNames[i],
                                      makeDemucsAudio(std::move(separated[i]), channels, rate));
    }
    return result;
}

void DemucsSeparator::emitRawProgress(const std::string& stage, float fraction, const ProgressCallback& callback,
                                      double startTime, const SeparationClock& clock) {
    // The clock is passed in, and elapsed time is measured from the start time the caller
    // captured.
    const double elapsed = clock() - startTime;
    // The progress value is built on the worker and copied into the posted task, so the callback
    // runs on the main thread with its own copy.
    postToMainThread([callback, progress = DemucsSeparationProgress::make(fraction, stage, elapsed)] {
        callback(progress);
    });
}

void DemucsSeparator::separateAudioAsync(DemucsAudio audio, std::shared_ptr<DemucsCancelToken> cancelToken,
                                         bool interpolateProgress, ProgressCallback progress,
                                         CompletionCallback completion, std::shared_ptr<StemSink> sink) {
    // The task captures only the pointer; the samples are moved out once when the queued job calls
    // the source.
    auto held = std::make_shared<DemucsAudio>(std::move(audio));
    submit([held] { return std::move(*held); }, std::move(cancelToken), interpolateProgress, std::move(progress),
           std::move(completion), std::move(sink));
}

void DemucsSeparator::separateFileAsync(std::filesystem::path url, std::shared_ptr<DemucsCancelToken> cancelToken,
                                        bool interpolateProgress, ProgressCallback progress,
                                        CompletionCallback completion, std::shared_ptr<StemSink> sink) {
    // Decoding is deferred to the queued job, so the caller's thread does not wait on it; the
    // token can stop the read as well.
    AudioSource source = [url = std::move(url), cancelToken] { return readAudioFile(url, cancelToken); };
    submit(std::move(source), std::move(cancelToken), interpolateProgress, std::move(progress), std::move(completion),
           std::move(sink));
}

void DemucsSeparator::submit(AudioSource source, std::shared_ptr<DemucsCancelToken> cancelToken,
                             bool interpolateProgress, ProgressCallback progress, CompletionCallback completion,
                             std::shared_ptr<StemSink> sink) {
    // self keeps the separator alive until the job ends, and parameters_ is copied when the job is
    // submitted.
    SeparationQueue::submit([self = shared_from_this(), parameters = parameters_, source = std::move(source),
                             cancelToken = std::move(cancelToken), interpolateProgress, progress = std::move(progress),
                             completion = std::move(completion), sink = std::move(sink)] {
        std::shared_ptr<ProgressInterpolator> interpolator;
        // Interpolation needs a callback to feed; without one, no progress is reported at all.
        if (progress && interpolateProgress) interpolator = ProgressInterpolator::make(progress);
        auto outcome = std::make_shared<DemucsSeparationOutcome>();
        try {
            // Failures of the source, such as a read error or cancellation during decoding, go
            // into the outcome like separation failures.
            DemucsAudio audio = source();
            SeparationMonitor monitor{cancelToken, {}};
            if (interpolator) {
                monitor.progressHandler = [interpolator](float fraction, const std::string& stage) {
                    interpolator->report(stage, fraction);
                };
            } else if (progress) {
                // Without interpolation the clock starts once the input is at hand.
                monitor.progressHandler = [progress, start = absoluteTimeSeconds()](float fraction,
                                                                                   const std::string& stage) {
                    emitRawProgress(stage, fraction, progress, start);
                };
            }
            // The raw sink pointer stays valid because the task holds the sink's shared pointer
            // until it returns.
            outcome->result = self->separate(std::move(audio), parameters, monitor, sink.get());
        } catch (...) {
            // Every failure, cancellation included, is stored rather than thrown, so the
            // completion runs in every case.
            outcome->error = std::current_exception();
        }
        // The job is over: give its cached array buffers and freed heap back so an idle app stays small.
        array::clearBufferCache();
        releaseSeparationMemory();
        // Stop first: the stop step is posted before the completion, so no progress can follow it.
        if (interpolator) interpolator->stop();
        // The outcome is shared so the posted task can be copied; the completion receives it by
        // move on the main thread.
        postToMainThread([outcome, completion] { completion(std::move(*outcome)); });
    });
}

}  // namespace ostinel
