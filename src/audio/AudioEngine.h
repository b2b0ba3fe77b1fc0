#pragma once
// The application's one audio object: it owns the audio graph, the file player with the loaded
// song (or its stems), the metronome and the tap-tempo grid, and carries the observable state
// that the main window, the player pane and the stem mixer show and bind to.
//
//     AudioEngine engine;                      // default output device; no stem model installed
//     engine.loadFile("/music/song.flac");
//     engine.setLoopRegion(LoopRegion{10.0, 14.0});
//     engine.setIsCountInEnabled(true);
//     engine.play();                           // counts in, then loops 10-14 s
//
// Threads: every operation runs on the thread that created the object (the main thread),
// including the position timer. The render thread never touches these fields; it sees the
// transport only through the metronome's state (copied under its lock) and the scheduled,
// immutable buffers.
//
// Observation: every field has a change signal, emitted on every write, also when the value
// is unchanged; setters with side effects (speed, loop region, count-in) run them on every
// write.
//
// Transport: playback starts at a planned host time a little ahead of the last rendered block;
// that plan is the `TransportAnchor`, from which the displayed position, the count-in countdown
// and the metronome clicks are all derived. The count-in before playback is the players' wait
// for the music's planned start (its length on the output clock is the count-in at the file's
// rate divided by the speed), so exactly the configured beats click and the music starts on
// the anchor at every speed and rate pair; between loop passes it is silence in the loop buffer.
//
// Stem jobs (split, saved-stem load, model download) live with the separation code and drive
// this object through its public stem setters, `pause`, `filePlayer().loadStems`,
// `restartEngine` and `resume`.

#include "audio/FilePlayer.h"
#include "audio/LoopInfo.h"
#include "audio/Metronome.h"
#include "audio/StemMixerChannel.h"
#include "audio/TempoDetector.h"
#include "audio/TransportAnchor.h"
#include "library/DemucsStemSeparationModel.h"
#include "library/StemSeparationResult.h"
#include "platform/audio/AudioGraph.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace ostinel {

class AudioEngine : public QObject {
    Q_OBJECT

public:
    /// Which of the given models are installed; asked once at construction.
    using InstalledModelsQuery =
        std::function<std::vector<DemucsStemSeparationModel>(const std::vector<DemucsStemSeparationModel>&)>;

    /// Output frames between the last rendered block and the planned start (before a count-in).
    static constexpr std::int64_t schedulingLead = 1024;
    static constexpr int positionTimerIntervalMilliseconds = 33;  // 1/30 s
    static constexpr int releaseRetryMilliseconds = 20;
    static constexpr int catchUpIntervalMilliseconds = 5;
    // Besides the stretcher's first block, a change's rendering takes the main thread's plan and
    // the questions to the sound server around it.
    static constexpr double changeSlackSeconds = 0.002;
    static constexpr double endTolerance = 0.001;
    static constexpr double beatWithoutTempo = 0.5;
    static constexpr double fallbackFileSampleRate = 48000.0;

    /// `installedModels`: none means no model is installed. `device`: where the audio goes
    /// (none: the default output). Prints "🎵 AudioEngine started" or "Failed to start audio
    /// engine: <error>"; never fails.
    explicit AudioEngine(InstalledModelsQuery installedModels = {},
                         std::unique_ptr<AudioOutputDevice> device = nullptr, QObject* parent = nullptr);
    /// Stops playback and the position timer.
    ~AudioEngine() override;

    // --- Observable fields --------------------------------------------------------------------
    bool isPlaying() const { return isPlaying_; }
    double currentPosition() const { return currentPosition_; }
    double duration() const { return duration_; }
    const std::optional<std::filesystem::path>& audioFileURL() const { return audioFileURL_; }
    std::optional<int> countInRemaining() const { return countInRemaining_; }
    bool isSeparatingStems() const { return isSeparatingStems_; }
    const std::optional<QString>& stemSeparationError() const { return stemSeparationError_; }
    const std::optional<QString>& stemSeparationStatus() const { return stemSeparationStatus_; }
    std::optional<double> stemSeparationProgress() const { return stemSeparationProgress_; }
    const std::optional<StemSeparationResult>& lastStemSeparationResult() const { return lastStemSeparationResult_; }
    const std::vector<StemMixerChannel>& stemMixerChannels() const { return stemMixerChannels_; }
    bool isDownloadingStemModel() const { return isDownloadingStemModel_; }
    const std::optional<QString>& stemModelDownloadStatus() const { return stemModelDownloadStatus_; }
    std::optional<double> stemModelDownloadProgress() const { return stemModelDownloadProgress_; }
    const std::optional<QString>& stemModelDownloadError() const { return stemModelDownloadError_; }
    const std::set<DemucsStemSeparationModel>& availableStemSeparationModels() const {
        return availableStemSeparationModels_;
    }
    double playbackSpeed() const { return playbackSpeed_; }
    bool isCountInEnabled() const { return isCountInEnabled_; }
    std::int64_t countInBeats() const { return countInBeats_; }
    const std::optional<LoopRegion>& loopRegion() const { return loopRegion_; }
    const std::optional<TransportAnchor>& transportAnchor() const { return transportAnchor_; }
    std::optional<double> preRollTargetTime() const { return preRollTargetTime_; }
    std::uint64_t loadedTrackRevision() const { return loadedTrackRevision_; }
    /// The song position heard at this very moment: while playing, the anchor's track time now
    /// (the start position during a count-in, the loop's start in the silence between passes);
    /// otherwise `currentPosition`. What a key press is placed by, rather than the position
    /// timer's last reading, which lags by up to one of its ticks.
    double heardPosition() const;

    /// The loaded song file's own length, also while stems play in its place (`duration` is
    /// then the stems'); none without a file. Saved stems are checked against it.
    std::optional<double> loadedFileDuration() const;

    // Not observable: the graph and the file player.
    AudioGraph& engine() { return *engine_; }
    FilePlayer& filePlayer() { return *filePlayer_; }
    Metronome& metronome() { return *metronome_; }
    TempoDetector& tempo() { return *tempo_; }
    /// The position timer (stopped, not destroyed, when playback stops).
    const QTimer& positionTimer() const { return positionTimer_; }

    // --- Setters with side effects (the practice settings) ------------------------------------
    /// Stores the speed, sets the file player's rate and every time-pitch unit's rate, and
    /// re-anchors the transport while playing. Not clamped here.
    void setPlaybackSpeed(double speed);
    /// Stores the region and applies it to the file player with the count-in padding; while
    /// playing re-anchors (what is already scheduled plays on until the next play).
    void setLoopRegion(std::optional<LoopRegion> region);
    /// Each stores the value and, with a loop region set, writes the region again.
    void setIsCountInEnabled(bool enabled);
    void setCountInBeats(std::int64_t beats);

    // --- Setters for the stem jobs (plain stores with notification) ---------------------------
    void setCurrentPosition(double position);
    void setDuration(double duration);
    void setIsSeparatingStems(bool value);
    void setStemSeparationError(std::optional<QString> value);
    void setStemSeparationStatus(std::optional<QString> value);
    void setStemSeparationProgress(std::optional<double> value);
    void setLastStemSeparationResult(std::optional<StemSeparationResult> value);
    void setStemMixerChannels(std::vector<StemMixerChannel> channels);
    void setIsDownloadingStemModel(bool value);
    void setStemModelDownloadStatus(std::optional<QString> value);
    void setStemModelDownloadProgress(std::optional<double> value);
    void setStemModelDownloadError(std::optional<QString> value);
    void setAvailableStemSeparationModels(std::set<DemucsStemSeparationModel> models);

    // --- Loading and the graph ----------------------------------------------------------------
    /// Stops, decodes the whole file into the file player, resets the per-track state and
    /// restarts the graph. Throws the file player's error (AudioFileError, FilePlayerError; then
    /// nothing of the track state changed) or the graph's start error (AudioGraphError).
    void loadFile(const std::filesystem::path& url);
    /// `loadFile` for a file already decoded off the main thread (`FilePlayer::decodeFile`):
    /// the same steps and signals without reading anything, so it returns quickly. Throws
    /// FilePlayerError for a null buffer (then nothing changed) or AudioGraphError.
    void loadDecoded(const std::filesystem::path& url, SharedPcmBuffer buffer);
    /// Prepares and starts the graph after a graph change; throws AudioGraphError.
    void restartEngine();
    /// Stops playback and returns the position to 0.
    void stop();
    /// Stops playback and forgets the loaded file: no file, no stems, duration 0, position 0,
    /// no loop. The graph stays running. Used when a song failed to load or was removed, so
    /// that nothing of it keeps playing or can be written to the newly selected one. Its
    /// decoded audio and stems are handed back before this returns, playing or not (should the
    /// render thread lag behind, as soon as it has caught up).
    void unload();
    /// Why the output did not start when the engine was made (the device's message); none
    /// when it started. The device itself is `engine().device()`.
    const std::optional<QString>& outputStartError() const { return outputStartError_; }
    /// Why the running output went silent (the sound server went away); none while it plays.
    /// Playback pauses where it was when the output goes and, if it was playing, goes on when
    /// the output is back; a Play meanwhile waits for it.
    const std::optional<QString>& outputLostReason() const { return outputLostReason_; }

    // --- Transport ----------------------------------------------------------------------------
    void play();
    void resume(bool withCountIn);
    void pause();
    void seek(double time);
    void togglePlayPause();
    bool isAtEnd() const;
    void startPositionTimer();
    /// One tick of the position timer (also called directly by tests).
    void updatePosition();
    void finishPlayback();
    void reanchorTransport(std::optional<LoopInfo> loopInfo);
    /// True while playing and the count-in before the music is still to be heard for longer
    /// than a start's lead: players put in place now (stems that came in) can still start on the
    /// music's planned beat.
    bool isCountingIn() const;
    /// Playing, with other players in place of the ones that played (stems that came in on a
    /// running graph): a count-in goes on and the new players start on its planned beat; past
    /// it, they go on from what is heard now.
    void continueOnNewPlayers();

    // --- Loop, speed, count-in ----------------------------------------------------------------
    void applyLoopRegion();
    void shiftLoop(double delta);
    void syncMetronomeTempo();
    /// Count-in length in frames at `sampleRate` from the current settings.
    std::uint32_t countInFrames(double sampleRate) const;

    // --- Stem mixer ---------------------------------------------------------------------------
    void setStemVolume(const QString& name, float volume);
    void toggleStemMute(const QString& name);
    void toggleStemSolo(const QString& name);
    void applyStemMix();
    /// `applyStemMix`, heard at once while playing. `overRest`: with the output's next rendering,
    /// over the rest it keeps between renderings (a mute or a solo); a volume dragged keeps the
    /// rest, which holds the drag's cost down.
    void applyStemMixHeard(bool overRest = false);

signals:
    void isPlayingChanged();
    void outputLostReasonChanged();
    void currentPositionChanged();
    void durationChanged();
    void audioFileURLChanged();
    void countInRemainingChanged();
    void isSeparatingStemsChanged();
    void stemSeparationErrorChanged();
    void stemSeparationStatusChanged();
    void stemSeparationProgressChanged();
    void lastStemSeparationResultChanged();
    void stemMixerChannelsChanged();
    void isDownloadingStemModelChanged();
    void stemModelDownloadStatusChanged();
    void stemModelDownloadProgressChanged();
    void stemModelDownloadErrorChanged();
    void availableStemSeparationModelsChanged();
    void playbackSpeedChanged();
    void isCountInEnabledChanged();
    void countInBeatsChanged();
    void loopRegionChanged();
    void transportAnchorChanged();
    void preRollTargetTimeChanged();
    void loadedTrackRevisionChanged();

private:
    struct StartPlan {
        std::int64_t startSample = 0;
        std::uint64_t startHostTime = 0;
        std::uint32_t preRollFrames = 0;
    };

    void setUpEngine();
    /// The end of a load, once the file player holds the new file.
    void finishLoad(const std::filesystem::path& url);
    /// `stop`, and when something sounded (or an unload stopped it since), returns once its
    /// fall has been heard.
    void stopHeard();
    void setIsPlaying(bool value);
    /// Main thread: the device said its output went or came back.
    void handleOutputStatus();
    /// True (and the start kept for when the output is back) while the output is lost.
    bool deferWhileOutputLost();
    void setAudioFileURL(std::optional<std::filesystem::path> url);
    void setCountInRemaining(std::optional<int> value);
    void setTransportAnchor(std::optional<TransportAnchor> anchor);
    void setPreRollTargetTime(std::optional<double> value);
    void incrementLoadedTrackRevision();
    void releaseUnloadedAudio();

    double renderSampleRate() const;
    /// The lead before a start: 1024 frames, or two device blocks when the device's
    /// blocks are larger (a start closer than that cannot be honoured on time).
    std::int64_t startLead() const;
    /// What a start from a sleeping output adds to `startLead` away from normal speed: the
    /// stretcher's first block, started afresh, is the costliest it renders.
    std::int64_t stretchStartLead() const;
    /// The lead after the frame an output went back to for a rewrite of its queue: a block,
    /// since its render thread takes the commands with its first block from there.
    std::int64_t rewriteLead() const;
    /// The lead a mixer change while playing is planned with (see `restartHeard`): `rewriteLead`,
    /// or away from normal speed where the stretcher started afresh will have its first block.
    std::int64_t mixChangeLead() const;
    /// What the stretchers' first blocks took lately (each unit's once); seconds.
    double stretchStartCostSeconds() const;
    /// Start sample and host time for a start `preRollFrames` (file frames) from now; the
    /// pre-roll is dropped when its length on the output clock cannot be represented.
    StartPlan planStart(const AudioTime& lastRender, std::uint32_t preRollFrames, double fileRate,
                        double renderRate, std::optional<std::int64_t> lead = std::nullopt) const;
    TransportAnchor makeAnchor(std::uint64_t hostTime, double position, double fileRate,
                               const std::optional<LoopInfo>& loopInfo) const;
    /// Hands the anchor (and the held one, see `heldAnchor_`) to the metronome; none clears both.
    void handAnchorToMetronome(const std::optional<TransportAnchor>& anchor);
    /// Output frames from `rewound` to where a count-in begun at once starts: on the click heard.
    std::int64_t countInLead(const AudioTime& rewound, double renderRate) const;
    /// The track time heard at `hostTime`: the held anchor's before the current one takes over.
    double heardTrackTime(std::uint64_t hostTime) const;
    /// Re-anchors for a change that takes effect at the block `takesEffect` and is heard
    /// `heardAfterFrames` output frames later (a speed change through the stretchers).
    void reanchorAt(const AudioTime& takesEffect, std::uint32_t heardAfterFrames, std::optional<LoopInfo> loopInfo);
    void pushTempoToMetronome();
    /// Where the players start a take asked to start at `position`: the loop's start when the
    /// position lies outside the loop (or within FilePlayer::minimumLoopOffset after its start).
    static double heardStartPosition(double position, const std::optional<LoopInfo>& loopInfo);
    /// Anchors a start from `startPosition` (play and resume), hands the anchor to the
    /// metronome, then schedules the players and plays them at one block.
    void startPlayback(const StartPlan& plan, const std::optional<LoopInfo>& loopInfo, double startPosition,
                       double fileRate, double renderRate, const std::optional<AudioTime>& rewound = std::nullopt);
    /// `resume`, planned from `rewound` when the output went back for a rewrite of its queue
    /// (which this then ends).
    void resumeFrom(bool withCountIn, const std::optional<AudioTime>& rewound);
    /// A change while playing heard at once: the output goes back to the first frame a rewrite
    /// of its queue can reach, and the players start again, a start's lead after it, from what
    /// the plan so far has there. During a count-in the count-in goes on from there and the
    /// music waits for the rest of it. A seek gives where the music then starts
    /// (`afterCountIn`), and where it starts at once when the count-in is over there (`now`).
    /// `change` (volumes, rates) goes with their commands. False when the output cannot: nothing
    /// was done (`change` neither).
    struct SeekTarget {
        double afterCountIn;
        double now;
    };
    /// `overRest`: a mixer change, heard with the next rendering rather than after the output's
    /// rest from the last (see AudioOutputDevice::beginRewrite).
    bool restartHeard(const std::function<void()>& change, std::optional<SeekTarget> seekTo = std::nullopt,
                      bool retried = false, bool overRest = false);

    // Observable state, in the order of the design.
    bool isPlaying_ = false;
    double currentPosition_ = 0.0;
    double duration_ = 0.0;
    std::optional<std::filesystem::path> audioFileURL_;
    std::optional<int> countInRemaining_;
    bool isSeparatingStems_ = false;
    std::optional<QString> stemSeparationError_;
    std::optional<QString> stemSeparationStatus_;
    std::optional<double> stemSeparationProgress_;
    std::optional<StemSeparationResult> lastStemSeparationResult_;
    std::vector<StemMixerChannel> stemMixerChannels_;
    bool isDownloadingStemModel_ = false;
    std::optional<QString> stemModelDownloadStatus_;
    std::optional<double> stemModelDownloadProgress_;
    std::optional<QString> stemModelDownloadError_;
    std::set<DemucsStemSeparationModel> availableStemSeparationModels_;
    double playbackSpeed_ = 1.0;
    bool isCountInEnabled_ = false;
    std::int64_t countInBeats_ = 4;
    std::optional<LoopRegion> loopRegion_;

    // The plan before a speed change, which goes on being heard until the stretchers have
    // played out what they hold (the current anchor's start); none after any start.
    std::optional<TransportAnchor> heldAnchor_;
    std::shared_ptr<AudioGraph> engine_;
    std::unique_ptr<FilePlayer> filePlayer_;
    Metronome* metronome_ = nullptr;   // child object
    TempoDetector* tempo_ = nullptr;   // child object
    std::optional<TransportAnchor> transportAnchor_;
    QTimer positionTimer_;
    QTimer releaseTimer_;  // retries handing back an unloaded song's audio
    // A speed or mix change that came while the output was still rewriting its queue for the
    // last one went to what is rendered; once the output is free, the take starts again from
    // what is heard, so the latest of a burst is heard at once (one rendering in flight).
    QTimer catchUpTimer_;
    // What the catch-up makes heard holds a mixer change: it goes as soon as the rendering in
    // flight is in the queue, over the rest after it.
    bool mixCatchUp_ = false;
    // An unload stopped a song that sounded: its fall may still be queued in the output, which
    // the next load's stop of the device would drop.
    bool fallQueuedByUnload_ = false;
    std::optional<double> preRollTargetTime_;
    std::uint64_t loadedTrackRevision_ = 0;
    std::optional<QString> outputStartError_;
    std::optional<QString> outputLostReason_;
    bool resumeWhenOutputBack_ = false;
};

}  // namespace ostinel
