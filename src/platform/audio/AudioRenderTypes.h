#pragma once
// Internal to the audio graph: what crosses between the main thread and the render thread,
// and the context a node renders in. Not for use outside src/platform/audio.

#include "platform/audio/AudioFormat.h"
#include "platform/audio/AudioNode.h"

#include <cstdint>
#include <vector>

namespace ostinel {

class PcmBuffer;

namespace audio_detail {

/// One render request to a node: `frameCount` frames of the node's output format whose first
/// frame is heard at `hostTime`; `sampleTime` counts frames on the requester's timeline.
struct RenderRequest {
    std::uint32_t frameCount = 0;
    std::uint64_t hostTime = 0;
    std::int64_t sampleTime = 0;
    double sampleRate = 0.0;
};

/// A command from the main thread to one node, applied at the start of a render block.
struct NodeCommand {
    enum class Type : std::uint8_t { schedule, play, pause, stop, setRate };
    Type type = Type::play;
    AudioNode* node = nullptr;
    const PcmBuffer* buffer = nullptr;  // schedule: kept alive by the player until released
    const PcmBuffer* seam = nullptr;    // schedule: played in place of the buffer's last frames
    std::uint64_t entryIndex = 0;        // schedule
    std::uint64_t hostTime = 0;          // schedule, when hasTime
    bool hasTime = false;
    bool loops = false;
    bool continues = false;              // schedule: the buffer goes on from its source's frames before it
    bool sharp = false;                  // play: the start does not rise
    bool quick = false;                  // play: the start rises quickly
    double value = 0.0;                  // setRate
};

struct PlanInput {
    std::uint32_t bus = 0;
    std::int32_t source = -1;  // index into RenderPlan::nodes
    AudioFormat format;
};

struct PlanNode {
    AudioNode* node = nullptr;
    NodeRenderState* state = nullptr;
    AudioFormat format;  // output format
    std::vector<PlanInput> inputs;  // sorted by bus
};

struct RenderPlan;

/// Passed down the pull chain on the render thread.
struct RenderContext {
    const RenderPlan* plan = nullptr;
    std::int32_t current = -1;

    /// Number of input connections of the current node.
    std::uint32_t inputCount() const noexcept;
    /// Format of the current node's `index`-th input connection.
    const AudioFormat& inputFormat(std::uint32_t index) const noexcept;
    /// Clears `out` (channels of that input's format, `request.frameCount` frames) and renders
    /// the `index`-th input of the current node into it.
    void pull(std::uint32_t index, const RenderRequest& request, float* const* out) noexcept;
    /// The node feeding the current node's `index`-th input, or nullptr.
    AudioNode* inputNode(std::uint32_t index) const noexcept;
    /// Renders a node of the plan (the entry point for the output node).
    void renderNode(std::int32_t index, const RenderRequest& request, float* const* out) noexcept;
};

struct RenderPlan {
    std::uint64_t epoch = 0;
    std::vector<PlanNode> nodes;
    std::int32_t output = -1;
    std::uint32_t maximumFrames = 0;
    // Ownership, released on the main thread when the plan is retired.
    std::vector<std::shared_ptr<AudioNode>> keepNodes;
    std::vector<std::shared_ptr<NodeRenderState>> keepStates;
};

/// Adds `frames` frames of `in` (inChannels arrays) into `out` (outChannels arrays) at
/// `outOffset`, scaled by `gain`: same count 1:1; mono to every channel; three to eight inputs
/// onto fewer outputs folded as a standard downmix (FFmpeg's default: front left and right on
/// their sides, centre and surrounds at -3 dB, LFE left out); other folds (stereo onto mono,
/// more than eight channels) input c to output c mod outChannels, averaged; fewer (not mono) 1:1.
void mixChannels(const float* const* in, std::uint32_t inChannels, std::uint32_t inOffset, float* const* out,
                 std::uint32_t outChannels, std::uint32_t outOffset, std::uint32_t frames, float gain) noexcept;

}  // namespace audio_detail
}  // namespace ostinel
