#pragma once
// The one way the rest of the program separates music into sources.
//
//   auto separator = DemucsSeparator::make("htdemucs", DemucsSeparationParameters::stemSplit(), installFolder);
//   separator->separateAudioAsync(audio, token, /*interpolateProgress*/ true,
//       [](const DemucsSeparationProgress& p) { ... },          // main thread
//       [](DemucsSeparationOutcome outcome) { ... });           // main thread, after all progress
//
// Construction looks the model up in the registry, validates the parameters and loads the
// network once (the only step that touches model files; it runs on the caller's thread). Each
// separation converts the input to the model's channel count and rate, runs the segmenting
// engine and returns one stem per source name.
//
// Threads: the synchronous forms run on the caller's thread, without progress or cancellation.
// The queued forms return at once; the work runs on the process's one serial separation worker
// (SeparationQueue), never two at a time, and progress and the completion are delivered on the
// main thread in order, the completion last. A queued job copies the parameters when it is
// submitted, so changing them afterwards never races with a running separation, and it keeps
// the separator, the token and the callbacks alive until its completion has been posted.
// Nothing is thrown to the caller of a queued form: every failure reaches the completion.
// A synchronous form called while a queued separation of the same separator runs waits for it.

#include "separation/common/DemucsAudio.h"
#include "separation/common/DemucsError.h"
#include "separation/common/StemSeparationModel.h"
#include "separation/runtime/DemucsSeparationParameters.h"
#include "separation/runtime/DemucsSeparationProgress.h"
#include "separation/runtime/DemucsSeparationResult.h"
#include "separation/runtime/SeparationClock.h"
#include "separation/runtime/StemSink.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostinel {

/// The end of a queued separation: a result, or the failure (a DemucsError, or another error
/// such as the array library's or an allocation failure).
struct DemucsSeparationOutcome {
    std::optional<DemucsSeparationResult> result;
    std::exception_ptr error;

    bool succeeded() const { return result.has_value(); }
    /// The failure's message as the user should see it; empty on success.
    std::string errorMessage() const;
    /// The DemucsError kind of the failure, when it is one.
    std::optional<DemucsError::Kind> errorKind() const;
    /// The result, or rethrows the failure.
    DemucsSeparationResult takeResult();
};

class DemucsSeparator : public std::enable_shared_from_this<DemucsSeparator> {
public:
    using ModelDirectory = std::optional<std::filesystem::path>;
    /// Loads the network for a registry row from an optional folder; may throw.
    using ModelLoader =
        std::function<std::shared_ptr<StemSeparationModel>(const DemucsModelDescriptor&, const ModelDirectory&)>;
    using ProgressCallback = std::function<void(const DemucsSeparationProgress&)>;
    using CompletionCallback = std::function<void(DemucsSeparationOutcome)>;

    /// Loads the network from the model's checkpoint files with the network's checkpoint loader,
    /// searching `modelDirectory` first (the application passes its install folder).
    /// Throws as the overload below.
    static std::shared_ptr<DemucsSeparator> make(const std::string& modelName, DemucsSeparationParameters parameters,
                                                 ModelDirectory modelDirectory = std::nullopt);

    /// With a loader of the caller's (tests, tools).
    /// Throws DemucsError::unknownModel (before anything is loaded), DemucsError::invalidParameter,
    /// the loader's failure unchanged, or DemucsError::unsupportedModelBackend when the loaded
    /// network yields fewer sources than the registry names.
    static std::shared_ptr<DemucsSeparator> make(const std::string& modelName, DemucsSeparationParameters parameters,
                                                 ModelDirectory modelDirectory, const ModelLoader& loader);

    const std::string& modelName() const { return modelName_; }
    const DemucsModelDescriptor& descriptor() const { return descriptor_; }
    const std::vector<std::string>& sourceNames() const { return descriptor_.sourceNames; }
    std::int64_t sampleRate() const { return descriptor_.sampleRate; }
    std::int64_t audioChannels() const { return descriptor_.audioChannels; }
    StemSeparationModel& model() const { return *model_; }

    const DemucsSeparationParameters& parameters() const { return parameters_; }
    /// Stores without a check; the next separation refuses invalid values.
    void setParameters(const DemucsSeparationParameters& parameters) { parameters_ = parameters; }
    /// Validates, then stores; on failure the stored parameters stay as they were.
    void updateParameters(const DemucsSeparationParameters& parameters) { parameters_ = parameters.validated(); }

    /// Synchronous, on the caller's thread; no progress, no cancellation.
    DemucsSeparationResult separateAudio(DemucsAudio audio) const;
    /// Reads the whole file first; an unreadable file is DemucsError::audioIO.
    DemucsSeparationResult separateFile(const std::filesystem::path& url) const;

    /// Queued on the separation worker; see the header comment for the threading contract.
    /// With a sink, the stems go to it as the separation makes them (see `separate`); the job
    /// holds the sink until it ends.
    void separateAudioAsync(DemucsAudio audio, std::shared_ptr<DemucsCancelToken> cancelToken,
                            bool interpolateProgress, ProgressCallback progress, CompletionCallback completion,
                            std::shared_ptr<StemSink> sink = nullptr);

    /// As separateAudioAsync, reading the file on the worker first. With interpolation the
    /// elapsed time counts from before the read; without, from after it.
    void separateFileAsync(std::filesystem::path url, std::shared_ptr<DemucsCancelToken> cancelToken,
                           bool interpolateProgress, ProgressCallback progress, CompletionCallback completion,
                           std::shared_ptr<StemSink> sink = nullptr);

    /// The core run with explicit parameters (validated again here) and an optional monitor.
    /// With a sink, the stems are not held: the sink is begun with the source names and the
    /// converted input's format, takes every source's samples as they become final and is
    /// finished before "Complete" (or discarded on any failure, cancellation included, which
    /// then ends the run at once); the result then holds the input and no stems.
    DemucsSeparationResult separate(DemucsAudio audio, const DemucsSeparationParameters& parameters,
                                    const std::optional<SeparationMonitor>& monitor,
                                    StemSink* sink = nullptr) const;

    /// The direct progress path: posts one progress value to the main thread.
    static void emitRawProgress(const std::string& stage, float fraction, const ProgressCallback& callback,
                                double startTime, const SeparationClock& clock = absoluteTimeSeconds);

private:
    DemucsSeparator(std::string modelName, DemucsModelDescriptor descriptor, DemucsSeparationParameters parameters,
                    std::shared_ptr<StemSeparationModel> model);

    using AudioSource = std::function<DemucsAudio()>;
    void submit(AudioSource source, std::shared_ptr<DemucsCancelToken> cancelToken, bool interpolateProgress,
                ProgressCallback progress, CompletionCallback completion, std::shared_ptr<StemSink> sink);

    std::string modelName_;
    DemucsModelDescriptor descriptor_;
    DemucsSeparationParameters parameters_;
    std::shared_ptr<StemSeparationModel> model_;
    // A network serves one pass at a time; a synchronous call made while a queued one runs
    // waits here instead of sharing the network's working state.
    mutable std::mutex modelLock_;
};

}  // namespace ostinel
