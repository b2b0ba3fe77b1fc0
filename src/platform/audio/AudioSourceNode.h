#pragma once
// A node whose output is written by a render callback (a source node), such as a metronome.
//
// The callback runs on the render thread once per render request of the node: it gets the time
// stamp of the first frame of its buffer (sample time on the node's timeline and the host time
// at which that frame is heard, both valid), the frame count and one cleared output array per
// channel of the connection format, and it sets `isSilence` when it wrote nothing. It must not
// allocate, block on a lock (a short spin on a lock held only for a copy is the limit) or do
// I/O. The callback object is copied on construction and destroyed with the node, on the main
// thread.

#include "platform/audio/AudioNode.h"

#include <cstdint>
#include <functional>
#include <span>

namespace ostinel {

class AudioSourceNode : public AudioNode {
public:
    using RenderCallback = std::function<void(bool& isSilence, const AudioTime& timeStamp,
                                              std::uint32_t frameCount,
                                              std::span<float* const> channels)>;

    explicit AudioSourceNode(RenderCallback callback);
    ~AudioSourceNode() override;

    std::uint32_t numberOfInputs() const noexcept override { return 0; }

private:
    void render(audio_detail::RenderContext& context, audio_detail::NodeRenderState* state,
                const audio_detail::RenderRequest& request, float* const* out,
                std::uint32_t channelCount) noexcept override;

    RenderCallback callback_;
};

}  // namespace ostinel
