#pragma once
// The audio engine's stem jobs: split the loaded song into stems with a chosen model, load a
// song's saved stems back into playback, and install the models a split needs. They drive an
// `AudioEngine` through its public stem setters, `pause`, the file player's stem loading,
// `restartEngine` and `resume`, so the engine itself knows nothing of the separation code.
//
//     AudioEngine engine(&installedModels);
//     StemJobs jobs(engine);
//     jobs.splitStems(DemucsStemSeparationModel::htdemucs, [&](const AsyncResult<SongStemReference>& r) {
//         try { library.setActiveStemReference(songID, r.get()); } catch (const std::exception& e) { ... }
//     });
//
// Threading: a QObject of the main thread, like the engine. The asynchronous operations
// (`splitStems`, `runStemSeparation`, `ensureModelInstalled`, `downloadModel`) return at once
// and call their completion exactly once, later, on the main thread through the event loop (a
// completion is never called from inside the call that started it). From the request on, the
// engine shows the run ("Listening…", the last run's error gone) while the model's files are
// looked at and the model is read and built on pool workers; its percentage only goes forward.
// The separation itself runs
// on the separator's worker and writes the stem files as it makes them (a StemFileWriter), so a
// split holds no stem whole and a failed write (a full disk) ends it at once; its progress and
// end arrive on the main thread. Moving the finished files into the split's folder and, for a
// split, reading them back for playback run on a pool worker; the main thread
// then attaches the stems one per turn of its event loop and switches to them in one short step,
// checking the track at each step. It never waits for a worker. `loadSavedStems` is synchronous
// and reads every stem file before it returns; `loadSavedStemsAsync` reads them on a pool worker
// and attaches them the way a split does, so the song plays on meanwhile.
//
// A running split can be cancelled (`cancelSplit`): during the model download the download
// stops, during the separation and the writing of its stems the separator stops at its next
// check (between segments and network stages), while the stems are read back the worker stops
// before its next file, and while they are attached the next step stops. Its completion then reports
// DemucsError::cancelled, and no split folder is left (the folder of a split cancelled after its
// stems were complete is removed too: nothing references it). A split's stems appear in their
// folder all at once, and the reference is only handed out after that, so a song's reference
// never names an unfinished folder. Destroying this object (quitting) cancels a running split,
// so the separation worker stops within its next check and a stem writer removes what it wrote.
//
// What it never does: run two splits at once (a second `splitStems` while one runs is refused
// with an error), remove a stem folder or stem file that a reference can name, or touch the
// player when the song changed during the split. The engine must outlive this object; when this
// object goes first, pending completions are dropped. At creation it clears what killed splits
// left behind.

#include "audio/AudioEngine.h"
#include "library/DemucsStemSeparationModel.h"
#include "library/RecordingIdentity.h"
#include "library/Song.h"
#include "library/StemSeparationResult.h"
#include "separation/runtime/DemucsSeparationParameters.h"
#include "separation/runtime/DemucsSeparator.h"
#include "separation/stems/AsyncResult.h"
#include "separation/stems/ModelStore.h"
#include "separation/stems/SplitPreflight.h"
#include "separation/stems/StemFiles.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostinel {

class StemJobs : public QObject {
    Q_OBJECT
public:
    /// Makes the separator for a model name, its parameters and its install folder (may throw).
    using SeparatorFactory = std::function<std::shared_ptr<DemucsSeparator>(
        const std::string& modelName, const DemucsSeparationParameters& parameters,
        const std::filesystem::path& modelDirectory)>;
    using SplitCompletion = std::function<void(const AsyncResult<SongStemReference>&)>;
    using SeparationCompletion = std::function<void(const AsyncResult<StemSeparationResult>&)>;

    /// The separators of the separation network's checkpoint loader.
    static SeparatorFactory networkSeparators();
    /// What the engine asks at construction: the installed models of the build's catalog.
    static std::vector<DemucsStemSeparationModel> installedModels(const std::vector<DemucsStemSeparationModel>& models);

    explicit StemJobs(AudioEngine& engine, ModelDownloadSource source = ModelDownloadSource::configured(),
                      SeparatorFactory separators = networkSeparators(), QObject* parent = nullptr);
    ~StemJobs() override;

    /// Splits the loaded song and, when the same song is still loaded at the end, plays the
    /// stems in its place. Succeeds with the reference the song library records. Fails with
    /// StemSeparationError (noTrackLoaded, trackChanged, or invalidConfiguration while another
    /// split runs or when the split cannot fit the free disk space or memory, see
    /// SplitPreflight.h), the model store's errors, StemPlatformError for the output folder, or
    /// the separator's, writer's, player's or graph's error. A split refused before it starts
    /// changes nothing: no download, no folder, no engine field.
    void splitStems(DemucsStemSeparationModel model, SplitCompletion completion);
    /// Where a split's disk and memory needs are checked (the machine's own by default).
    void setSplitResources(SplitResources resources) { resources_ = std::move(resources); }
    bool isSplitting() const { return isSplitting_; }
    /// The running separation's own progress, 0...1, from its first report until the split
    /// ends; none otherwise. Unlike the engine's separation field, which a load of another song
    /// (and of its saved stems) writes too, it only ever tells this separation's, and only goes
    /// forward.
    std::optional<double> splitProgress() const { return splitProgress_; }
    /// Cancels the running split and its model download (see above); nothing when none runs.
    /// The split's completion follows later with DemucsError::cancelled; the engine's separation
    /// fields are cleared without an error.
    void cancelSplit();

    /// Separates `input` with the model in `modelDirectory` and writes the stems into
    /// `outputDirectory`; writes the engine's separation fields but never touches the player.
    void runStemSeparation(const std::filesystem::path& input, DemucsStemSeparationModel model,
                           const std::filesystem::path& modelDirectory, const std::filesystem::path& outputDirectory,
                           SeparationCompletion completion);

    /// Loads a saved split into playback with its saved volumes. Throws StemSeparationError when
    /// the reference has no stems, a stem file is missing, or the split was made from another
    /// recording than the loaded one (`fitsLoadedRecording`; nothing changed then), or the player's
    /// or graph's error (the engine's error field then holds its description).
    void loadSavedStems(const SongStemReference& reference);

    using SavedStemsCompletion = std::function<void(std::exception_ptr error)>;
    /// `loadSavedStems` without holding up the main thread: the stem files are read on a pool
    /// worker, attached one per turn of the event loop, then switched to in one short step. The
    /// completion runs later on the main thread, exactly once (never from inside this call): a
    /// null error when the stems play, else what `loadSavedStems` would throw, or
    /// StemSeparationError::trackChanged when another file was loaded (or another stem load
    /// took over) meanwhile; the player is untouched then. Dropped when this object goes first.
    void loadSavedStemsAsync(const SongStemReference& reference, SavedStemsCompletion completion);

    /// The loaded song file's identity as it was when it was loaded (its size, modification time
    /// and audio fingerprint); nothing known without a file.
    RecordingIdentity loadedRecording() const;
    /// True when `reference` was made from the loaded recording (its length and, as far as the
    /// split stored them, its file and audio are the same), or when no file is loaded. A split of
    /// the recording the file held before it was replaced is never the one to play.
    bool fitsLoadedRecording(const SongStemReference& reference) const;

    /// True when the same song is still loaded: the revision is unchanged and the loaded file's
    /// standardized path is `standardizedPath`.
    bool isSameTrack(const std::filesystem::path& standardizedPath, std::uint64_t revision) const;

    // Model installation, writing the engine's download fields and available models.
    void ensureModelInstalled(DemucsStemSeparationModel model, ModelStore::InstallCompletion completion);
    void downloadModel(DemucsStemSeparationModel model, const QString& installFolder,
                       ModelStore::InstallCompletion completion);
    void refreshModelAvailability(DemucsStemSeparationModel model);
    ModelStore& modelStore() { return *modelStore_; }

    /// Looks for both models again (ModelLookup.h) on a pool worker and then, on the main
    /// thread, updates the engine's available models and `modelVerdict`. Cheap when nothing
    /// changed on disk; a request while a look runs is folded into one more look after it. Made
    /// once at creation, and by the views when the mixer is shown or the window becomes active.
    void recheckModels();
    /// The latest look's judgement of the model (absent before the first look ends).
    std::optional<ModelFolderVerdict> modelVerdict(DemucsStemSeparationModel model) const;
    /// True while a look runs or waits that will judge files of the model not judged yet in
    /// their present state (found, but neither known usable nor known unusable).
    bool isCheckingModel(DemucsStemSeparationModel model) const { return checkingModels_.count(model) != 0; }
    /// The song file names (without extension) of splits that a kill stopped before their stems
    /// were in place, found at creation; their unfinished staging was removed then.
    const QStringList& interruptedSplits() const { return interruptedSplits_; }

signals:
    /// A look at the models ended (whether or not anything changed).
    void modelsRechecked();
    /// The set of models being checked changed (`isCheckingModel`).
    void modelsCheckingChanged();
    /// `isSplitting` changed: a split was accepted, or it ended (its completion runs next).
    void splittingChanged(bool splitting);
    /// `splitProgress` changed.
    void splitProgressChanged();

private:
    QStringList interruptedSplits_;
    struct SplitRequest;
    struct WrittenStems;
    struct StemHandover;
    struct SavedStemsLoad;
    class EngineModelFields;
    /// The stems of a finished separation read back for playback (or why they could not be).
    struct PlaybackStems {
        std::vector<FilePlayer::DecodedStem> decoded;
        std::exception_ptr error;
    };
    using SeparationEnd = std::function<void(const AsyncResult<StemSeparationResult>&, PlaybackStems)>;

    void startSeparation(const std::filesystem::path& input, DemucsStemSeparationModel model,
                         const std::filesystem::path& modelDirectory, const std::filesystem::path& outputDirectory,
                         bool readBackForPlayback, const RecordingIdentity& recording, SeparationEnd end);
    void separationEnded(const std::filesystem::path& input, bool accessGranted, DemucsStemSeparationModel model,
                         const std::string& digest, const std::filesystem::path& outputDirectory,
                         bool readBackForPlayback, const RecordingIdentity& recording, DemucsSeparationOutcome outcome,
                         const std::shared_ptr<StemFileWriter>& files, const SeparationEnd& end);
    void stemsWritten(const std::filesystem::path& input, bool accessGranted, const std::filesystem::path& outputDirectory,
                      bool readBackForPlayback, StemSeparationResult result, WrittenStems written,
                      const SeparationEnd& end);
    void stageNextStem(const std::shared_ptr<StemHandover>& handover);
    void savedStemsDecoded(const std::shared_ptr<SavedStemsLoad>& load);
    void stageNextSavedStem(const std::shared_ptr<SavedStemsLoad>& load);
    void finishSavedStems(const std::shared_ptr<SavedStemsLoad>& load, std::exception_ptr error);
    void applySavedStems(const SongStemReference& reference, const StemSeparationResult& saved, bool useStaged);
    /// Takes the player's staging area for a new operation; whatever another one staged is dropped.
    std::uint64_t takeStaging();
    void publishSeparationResult(const StemSeparationResult& result);
    /// The separation's percentage goes forward to `fraction` (never back), in splitProgress
    /// and in the engine's field.
    void advanceSplitProgress(double fraction);
    void clearSplitProgress();
    void playSplitStems(const StemSeparationResult& result, bool useStaged);
    void finishSplit(const SplitCompletion& completion, const AsyncResult<SongStemReference>& result);
    void modelsJudged(const std::map<DemucsStemSeparationModel, ModelFolderVerdict>& verdicts,
                      std::uint64_t availabilityWritesBefore);

    /// The song the separator will read, as the player decoded it.
    SongAudioShape loadedSongShape() const;

    AudioEngine& engine_;
    SeparatorFactory separators_;
    SplitResources resources_ = SplitResources::system();
    std::uint64_t availabilityWrites_ = 0;  // counted by modelFields_, so declared before it
    std::unique_ptr<EngineModelFields> modelFields_;
    std::unique_ptr<ModelStore> modelStore_;
    bool isSplitting_ = false;
    std::optional<double> splitProgress_;
    bool cancelRequested_ = false;
    std::optional<DemucsStemSeparationModel> installingModel_;
    std::shared_ptr<DemucsCancelToken> runningToken_;
    std::filesystem::path runningOutputDirectory_;
    bool isWritingStems_ = false;  // a worker owns the output folder until it reports back
    bool isStagingStems_ = false;  // the split's stems are complete and being attached
    std::uint64_t stagingOwner_ = 0;  // the operation whose stems the player has staged (0: none)
    std::uint64_t lastStagingTicket_ = 0;
    bool isRecheckingModels_ = false;
    bool recheckAgain_ = false;
    std::set<DemucsStemSeparationModel> checkingModels_;
    /// Adds the models whose files a look is about to judge for the first time in their present state.
    void noteModelsToCheck();
    std::map<DemucsStemSeparationModel, ModelFolderVerdict> modelVerdicts_;
    // Taken when a file is loaded (the revision it belongs to), so that a file replaced later
    // is not mistaken for the one that plays.
    mutable RecordingIdentity loadedRecording_;
    mutable std::optional<std::uint64_t> loadedRecordingRevision_;
};

}  // namespace ostinel
