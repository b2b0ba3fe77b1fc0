#pragma once
// The playback graph of the open song: a player node feeding a time-pitch unit feeding the main
// mixer, with the whole file decoded into one immutable buffer; after a stem split, one such
// chain per stem, which then replaces the main player. It turns loop regions into frames
// (`LoopInfo`), builds loop buffers (the loop's frames followed by count-in silence) and
// schedules the song, the loop or the stems so that every active player starts at one host time.
//
// Main thread only (the audio engine drives it), except the static `decodeFile` and
// `decodeStem`, which a worker may run so that reading a large song or stem files does not
// hold up the main thread. It never touches a buffer after handing it to a player; a cached
// loop buffer is scheduled again on later starts but never modified. The render thread only
// sees the graph's nodes and the shared immutable buffers.

#include "audio/LoopInfo.h"
#include "library/StemSeparationResult.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioIO.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostinel {

/// Errors of the file player itself (file reading errors pass through as AudioFileError).
class FilePlayerError : public std::runtime_error {
public:
    enum class Kind {
        bufferCreationFailed,  // a buffer of the file's whole length cannot be made
        fileLoadFailed,        // loadStems was given no stem files
        engineNotAttached,     // loadStems found no engine or no mixer
    };
    explicit FilePlayerError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    bool operator==(const FilePlayerError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

class FilePlayer {
public:
    /// A start closer than this (seconds) to a loop's start plays the whole loop from its start.
    static constexpr double minimumLoopOffset = 0.01;

    /// One loaded stem: its own player, buffer and loop cache, and the time-pitch unit it feeds
    /// (shared by the stems of one rate: they are mixed and stretched once).
    struct StemPlayback {
        QString name;
        std::filesystem::path fileURL;
        std::shared_ptr<AudioPlayerNode> playerNode;
        std::shared_ptr<AudioTimePitchNode> speedControl;
        /// The decoded file's format (its own rate and channel count).
        AudioFormat fileFormat;
        SharedPcmBuffer audioBuffer;
        std::optional<LoopRegion> cachedLoopRegion;
        SharedPcmBuffer cachedLoopBuffer;
        SharedPcmBuffer cachedLoopSeam;
    };

    /// One stem's file decoded and ready to be attached: made on any thread by `decodeStem`,
    /// handed to `stageStem` on the main thread.
    struct DecodedStem {
        std::string name;
        std::filesystem::path fileURL;
        SharedPcmBuffer buffer;
    };

    FilePlayer();
    ~FilePlayer();
    FilePlayer(const FilePlayer&) = delete;
    FilePlayer& operator=(const FilePlayer&) = delete;

    /// The engine and its main mixer, held weakly (the audio engine owns them).
    void setEngine(const std::shared_ptr<AudioGraph>& engine);

    /// Stops, drops the stems, decodes the whole file and reconnects the main chain in the
    /// file's format. Throws AudioFileError (unreadable file) or FilePlayerError.
    void load(const std::filesystem::path& url);
    /// The slow part of `load`, safe on any thread (it touches no player state): decodes the
    /// whole file into one buffer in its own format, telling `progress` how far it has got.
    /// Throws AudioFileError or FilePlayerError.
    static SharedPcmBuffer decodeFile(const std::filesystem::path& url, const AudioIO::Progress& progress = {});
    /// The quick part of `load`: stops, drops the stems and plays `buffer` (decoded from `url`
    /// by `decodeFile`) through the main chain. Throws FilePlayerError for a null buffer,
    /// before anything changes.
    void loadDecoded(const std::filesystem::path& url, SharedPcmBuffer buffer);
    /// Replaces the active player by one chain per stem. Throws FilePlayerError (before anything
    /// changes for an empty list or a missing engine) or AudioFileError (a stem that cannot be
    /// read: then no stems are loaded and the main chain is connected again, so the song plays).
    void loadStems(const std::vector<StemSeparatedFile>& stems);

    // `loadStems` in short steps, for a caller that must not hold up the main thread: decode the
    // stems on a worker, stage them one per step (each step builds one chain's render units, the
    // costly part of a graph change), then switch to them in one quick step.

    /// Safe on any thread (it touches no player state): reads the whole stem file. Throws
    /// AudioFileError (unreadable file) or FilePlayerError.
    static DecodedStem decodeStem(const StemSeparatedFile& stem);
    /// Attaches the stem's chain and connects it to the mixer, silent (its player stays idle),
    /// and builds its render units now; what plays is untouched. Throws FilePlayerError
    /// (engineNotAttached, bufferCreationFailed) or the graph's error, staging nothing then.
    void stageStem(DecodedStem stem);
    /// Replaces the active player by the staged chains, in staging order, at the current rate.
    /// Throws FilePlayerError before anything changes when nothing is staged or the engine is
    /// missing.
    void attachStagedStems();
    /// Detaches the staged chains (a new load or `removeStems` does so too).
    void discardStagedStems();
    std::size_t stagedStemCount() const { return staged_.size(); }

    /// Stops, disconnects and detaches every stem's nodes, staged ones too; empties the stem list.
    void removeStems();

    /// Rate of the first stem's file, else of the song file, else none.
    std::optional<double> sampleRate() const;
    /// The song file's own length in seconds, also while stems play in its place; none without
    /// a file.
    std::optional<double> fileDuration() const;
    std::vector<std::shared_ptr<AudioPlayerNode>> stemPlayerNodes() const;

    /// Stores the region and its frame form (also returned); none without a region or a file.
    std::optional<LoopInfo> setLoopRegion(std::optional<LoopRegion> region, std::uint32_t paddingFrames);

    /// Stops the active players and queues them from `startTime` (track seconds) so that the
    /// music starts at output sample `startSample` (on the output node's timeline). The
    /// count-in before it (`preRollFrames` file frames, already part of `startSample`) is the
    /// wait for that start; only a start that has already passed plays the count-in as a
    /// silence buffer first. `reckonedFrom`: the render time `startSample` is reckoned from
    /// (the output gone back for a rewrite of its queue); none: the output node's last one.
    void schedule(std::int64_t startSample, const std::optional<LoopInfo>& loopInfo,
                  std::uint32_t preRollFrames, double startTime, double renderSampleRate,
                  const std::optional<AudioTime>& reckonedFrom = std::nullopt);

    /// How the players' start comes in (see AudioPlayerNode::play).
    void play(AudioPlayerNode::Start start = AudioPlayerNode::Start::rises);
    void pause();
    /// Stops and resets the main player and every stem player.
    void stop();

    // State (read by the audio engine; written only through the operations above, except
    // `rate`, which the engine's speed setter writes together with the units' rates).
    bool isLoaded = false;
    double duration = 0.0;
    std::optional<std::filesystem::path> audioFileURL;
    std::optional<LoopRegion> loopRegion;
    std::optional<LoopInfo> currentLoopInfo;
    double rate = 1.0;
    std::shared_ptr<AudioPlayerNode> playerNode;
    std::shared_ptr<AudioTimePitchNode> speedControl;
    /// Format of the open song file; none before the first load.
    std::optional<AudioFormat> audioFileFormat;
    SharedPcmBuffer audioBuffer;
    std::optional<LoopRegion> cachedLoopRegion;
    SharedPcmBuffer cachedLoopBuffer;
    /// Heard in place of the cached loop's last frames, so that its wrap joins smoothly.
    SharedPcmBuffer cachedLoopSeam;
    std::vector<std::shared_ptr<StemPlayback>> stemPlaybacks;

private:
    struct LoopTarget {
        AudioPlayerNode& node;
        const AudioFormat& format;
        const SharedPcmBuffer& buffer;
        std::optional<LoopRegion>& cachedRegion;
        SharedPcmBuffer& cachedBuffer;
        SharedPcmBuffer& cachedSeam;
        bool isMain;
    };
    // `continues`: the start goes on from the music before it (no count-in's silence precedes it).
    void scheduleLoop(LoopTarget target, const LoopInfo& loopInfo, std::optional<AudioTime> time, double offset,
                      bool continues);
    static void scheduleSlice(AudioPlayerNode& node, const SharedPcmBuffer& buffer, std::int64_t startFrame,
                              std::optional<AudioTime> time, bool continues);
    static void schedulePreRoll(AudioPlayerNode& node, const AudioFormat& format, std::uint32_t frames,
                                std::optional<AudioTime> time);
    void connectMainChain();
    std::shared_ptr<StemPlayback> makePlayback(DecodedStem stem) const;
    /// Attaches the stem's player and connects it to the unit of `group`'s stems of its rate
    /// (a new unit at `rate`, connected to the mixer, when there is none); sets its speedControl.
    static void connectStem(AudioGraph& engine, AudioMixerNode& mixer, StemPlayback& stem,
                            const std::vector<std::shared_ptr<StemPlayback>>& group, double rate);
    static void detachStems(AudioGraph& engine, const std::vector<std::shared_ptr<StemPlayback>>& stems);
    bool isSounding() const;
    /// Returns once a stop just issued has been rendered (its fall heard), when the graph runs.
    void awaitFade();
    void activateStems(std::vector<std::shared_ptr<StemPlayback>> stems, AudioGraph& engine);

    std::weak_ptr<AudioGraph> engine_;
    std::weak_ptr<AudioMixerNode> mixer_;
    std::vector<std::shared_ptr<StemPlayback>> staged_;
};

}  // namespace ostinel
