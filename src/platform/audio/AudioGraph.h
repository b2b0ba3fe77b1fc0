#pragma once
// Our own small audio graph: an engine (`AudioGraph`) with a main mixer, an output node and
// any number of player nodes, time-pitch units and source nodes, rendered by one output device.
//
//   auto graph = AudioGraph();                        // default device (PortAudio, or the
//   auto player = std::make_shared<AudioPlayerNode>(); // null device when there is none)
//   auto speed = std::make_shared<AudioTimePitchNode>();
//   graph.attach(player); graph.attach(speed);
//   graph.connect(*player, *speed, buffer->format());
//   graph.connect(*speed, *graph.mainMixerNode(), buffer->format());
//   graph.start();
//   auto t = graph.outputNode()->lastRenderTime();    // after the first block
//   player->scheduleBuffer(buffer, AudioTime::withHostTime(t->hostTime + lead), /*loops*/ true);
//   player->play();
//
// Design contract
// - Threads. The main thread (the thread that owns the graph) makes every call on the graph
//   and on its nodes: attach, detach, connect, disconnect, prepare, start, stop, scheduling,
//   play/pause/stop, rates, volumes. The device's render thread runs `render` of the nodes,
//   pulled from the output node through the mixer. Two graphs are fully independent.
// - The render thread never allocates, never blocks on a lock and never does I/O. Commands from
//   the main thread (schedule, play, pause, stop, rate) cross through a lock-free single-producer
//   single-consumer queue and take effect at the start of a render block; a `CommandBatch` makes
//   a group of them take effect at the same block. Volumes cross as atomics.
// - Graph changes (attach, detach, connect, disconnect) build a new immutable render plan with
//   all working memory allocated on the main thread and publish it with one atomic pointer;
//   the render thread picks it up at the next block. Plans, nodes and buffers that the render
//   thread may still reach are retired and freed later on the main thread, never on the render
//   thread.
// - Timing. Every block's time stamp is a fixed host-time base plus its sample time converted
//   with integer arithmetic. Player start times are honoured sample-exactly (through a sample-
//   rate conversion to the nearest output frame, through a time-pitch unit within a
//   millisecond). A start must lie at least two device blocks ahead of the last render time
//   to be honoured exactly; a start already past starts at once.
// - Devices: PortAudio's default output; a null device that renders at real-time pace on its
//   own thread (chosen automatically when there is no sound system or output device, as on CI);
//   an offline device that a test pulls block by block with a manual clock.
// - Errors: `start` throws AudioGraphError carrying the device's message; graph calls with
//   nodes of another graph or impossible connections throw AudioGraphError too. Nothing on
//   the render thread throws.

#include "platform/audio/AudioFormat.h"
#include "platform/audio/AudioMixerNode.h"
#include "platform/audio/AudioNode.h"
#include "platform/audio/AudioOutputDevice.h"
#include "platform/audio/AudioOutputNode.h"
#include "platform/audio/AudioPlayerNode.h"
#include "platform/audio/AudioSourceNode.h"
#include "platform/audio/AudioTimePitchNode.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/PcmBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostinel {

class AudioGraphError : public std::runtime_error {
public:
    explicit AudioGraphError(const std::string& message) : std::runtime_error(message) {}
};

namespace audio_detail {
struct GraphCore;
}

class AudioGraph {
public:
    /// A graph on the default device (`AudioOutputDevice::makeDefault`).
    AudioGraph();
    /// A graph on `device` (an offline device in tests). A null pointer selects the default.
    explicit AudioGraph(std::unique_ptr<AudioOutputDevice> device);
    /// Stops the device and releases every node.
    ~AudioGraph();
    AudioGraph(const AudioGraph&) = delete;
    AudioGraph& operator=(const AudioGraph&) = delete;

    /// Takes a node into the graph (kept alive while attached). Attaching a node twice is a
    /// no-op; a node of another graph throws AudioGraphError.
    void attach(std::shared_ptr<AudioNode> node);
    /// Disconnects the node's inputs and output and releases it (once the render thread can no
    /// longer reach it). A node that is not attached is ignored.
    void detach(AudioNode& node);

    /// Connects the output of `from` to the next free input bus of `to` (a mixer) or to its
    /// only input, in `format`. An existing output connection of `from` and an existing
    /// connection into that bus are replaced. Throws AudioGraphError for a node that is not
    /// attached, an invalid format, a node with no inputs, or a cycle.
    void connect(AudioNode& from, AudioNode& to, const AudioFormat& format);
    void connect(AudioNode& from, AudioNode& to, std::uint32_t toBus, const AudioFormat& format);
    /// Removes the node's output connection (if any).
    void disconnectNodeOutput(AudioNode& node);
    /// Removes every connection into the node.
    void disconnectNodeInput(AudioNode& node);

    /// The main mixer, created with the graph and connected to the output node in the device's
    /// format.
    const std::shared_ptr<AudioMixerNode>& mainMixerNode() const noexcept;
    const std::shared_ptr<AudioOutputNode>& outputNode() const noexcept;

    /// Builds the render plan and its working memory.
    void prepare();
    /// Prepares if needed and starts the device; throws AudioGraphError with the device's
    /// message when it cannot start. Starting a running graph does nothing.
    void start();
    /// Stops the device (waits for the render thread to leave). Scheduled buffers stay queued.
    void stop();
    bool isRunning() const noexcept;
    /// When the device's output came back at another rate: stops, renders at the new rate from
    /// then on (the main mixer converts what feeds it) and starts again if it ran. True then.
    bool followDeviceFormat();

    /// While allowed, a device that can idles once nothing has been commanded for a short tail
    /// (its render thread sleeps instead of rendering silence). Any command or graph change
    /// wakes it; disallowing wakes it too (within a `CommandBatch`, when the batch's commands
    /// go out). Main thread.
    void setIdleAllowed(bool allowed);
    /// The output node's last render time, current: for a device asleep, the time stamp of
    /// its first block after a wake (it stays asleep until the next command or
    /// `setIdleAllowed(false)`, so commands given before reach that block); when the device
    /// has not rendered since it started, waits (half a second at most) for a block. Use it to
    /// plan starts. Main thread.
    std::optional<AudioTime> currentRenderTime();

    /// The device's clock: HostClock::now() for real devices, the manual clock for the offline
    /// device. Use it wherever "now" must agree with the render time stamps.
    std::uint64_t currentHostTime() const noexcept;

    AudioOutputDevice& device() noexcept;

    /// While one is alive, commands issued on this graph's nodes (schedule, play, pause, stop,
    /// rate) are held back and then take effect together at one render block boundary.
    /// Nestable. Main thread.
    class CommandBatch {
    public:
        explicit CommandBatch(AudioGraph& graph);
        ~CommandBatch();
        CommandBatch(const CommandBatch&) = delete;
        CommandBatch& operator=(const CommandBatch&) = delete;

    private:
        AudioGraph& graph_;
    };

    /// Main thread: frees what the render thread has finished with (retired plans, detached
    /// nodes, played buffers). Called by every graph operation; call it from a timer when the
    /// graph is left alone for long. True when nothing is left waiting for the render thread
    /// (no retired plan or node, no buffer kept by a player).
    bool collectGarbage();
    /// Main thread: waits until the render thread has taken every command issued so far (a
    /// block or two; half a second at most), then collects. After players were stopped, their
    /// buffers are handed back here instead of at some later graph call.
    bool collectGarbageAfterRender();
    /// Main thread: returns once the render thread has taken every command issued so far and
    /// the block it took them in has been heard (the device's latency has passed), half a second
    /// at most; at once when nothing renders. Before stopping a device that drops what it holds
    /// (a stop's fall would be lost with it).
    void waitUntilHeard();
    /// Main thread: what the device holds queued falls out a moment from now and is dropped
    /// (see AudioOutputDevice::dropQueued). For a pause, after its commands.
    void dropQueued();
    /// Main thread: see AudioOutputDevice::beginRewrite and endRewrite. Plan what is to be
    /// heard from the time stamp returned, give its commands, then end the rewrite.
    std::optional<AudioTime> beginRewrite(bool overRest = false);
    bool endRewrite(std::int64_t crossSampleTime, bool sameMusic = false);
    /// See AudioOutputDevice::isRewriting; false while stopped or rendering on the caller's thread.
    bool isRewriting() const noexcept;
    /// See AudioOutputDevice::isRenderingChange; false where `isRewriting` is.
    bool isRenderingChange() const noexcept;

private:
    friend class AudioNode;
    friend class AudioPlayerNode;
    std::unique_ptr<audio_detail::GraphCore> core_;
};

}  // namespace ostinel
