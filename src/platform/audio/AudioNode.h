#pragma once
// Base of every node of the audio graph (player, time-pitch unit, source, mixer, output).
//
// A node is created on the main thread, attached to one `AudioGraph` and connected there; its
// public operations are main-thread operations (see each node). What a node does on the render
// thread is private to the graph: `render` fills the node's output for one request, working
// only on memory prepared beforehand on the main thread (`makeRenderState`). Nodes are shared
// (`std::shared_ptr`): the graph keeps every attached node alive until the render thread can no
// longer reach it, and drops it on the main thread.

#include "platform/audio/AudioFormat.h"

#include <cstdint>
#include <memory>

namespace ostinel {

class AudioGraph;

namespace audio_detail {
struct RenderContext;
struct RenderRequest;
struct NodeCommand;
struct PlanNode;
struct GraphCore;
/// Render-thread working memory of one node in one format (a stretcher, a resampler, scratch
/// buffers). Made and freed on the main thread.
struct NodeRenderState {
    virtual ~NodeRenderState() = default;
};
}  // namespace audio_detail

class AudioNode {
public:
    virtual ~AudioNode();
    AudioNode(const AudioNode&) = delete;
    AudioNode& operator=(const AudioNode&) = delete;

    /// The graph the node is attached to, or nullptr. Main thread.
    AudioGraph* graph() const noexcept { return graph_; }

    /// The format of the node's output connection; when unconnected, the node's default
    /// (44100 Hz stereo for players and sources; the device format for mixer and output).
    /// Main thread.
    virtual AudioFormat outputFormat(std::uint32_t bus = 0) const;

    /// The format of the connection into input bus `bus`, or an invalid format when none.
    /// Main thread.
    AudioFormat inputFormat(std::uint32_t bus = 0) const;

    /// How many input buses the node has (0 for players and sources, 1 for the output, 16 for
    /// the time-pitch unit, unlimited for the mixer).
    virtual std::uint32_t numberOfInputs() const noexcept = 0;

protected:
    AudioNode() = default;

    /// Posts a command to the render thread (or applies it at once when no render thread can
    /// run). Main thread.
    void post(const audio_detail::NodeCommand& command);

private:
    friend class AudioGraph;
    friend struct audio_detail::RenderContext;
    friend struct audio_detail::GraphCore;

    /// Render thread: fills `out` (channels of the node's output format, cleared beforehand)
    /// for `request`; never allocates, locks or does I/O.
    virtual void render(audio_detail::RenderContext& context, audio_detail::NodeRenderState* state,
                        const audio_detail::RenderRequest& request, float* const* out,
                        std::uint32_t channelCount) noexcept = 0;

    /// Render thread (or main thread while nothing renders): applies a command posted by `post`.
    virtual void apply(const audio_detail::NodeCommand& command) noexcept;

    /// Main thread: the working memory for rendering as `planNode` says (output format, input
    /// connections) in requests of up to `maximumFrames`. `previous` is the state in use;
    /// returning it keeps it (and what it holds, such as a stretcher in mid-flight).
    virtual std::shared_ptr<audio_detail::NodeRenderState> makeRenderState(
        const audio_detail::PlanNode& planNode, std::uint32_t maximumFrames,
        const std::shared_ptr<audio_detail::NodeRenderState>& previous);

    AudioGraph* graph_ = nullptr;
};

}  // namespace ostinel
