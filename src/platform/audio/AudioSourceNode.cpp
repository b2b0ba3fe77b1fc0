/*
 * Renders a source node by passing each render request to its stored callback, with a time stamp
 * built from the request and one output array per channel.
 */
#include "platform/audio/AudioSourceNode.h"

#include "platform/audio/AudioRenderTypes.h"

namespace ostinel {

AudioSourceNode::AudioSourceNode(RenderCallback callback) : callback_(std::move(callback)) {}

AudioSourceNode::~AudioSourceNode() = default;

void AudioSourceNode::render(audio_detail::RenderContext&, audio_detail::NodeRenderState*,
                             const audio_detail::RenderRequest& request, float* const* out,
                             std::uint32_t channelCount) noexcept {
    // With an empty callback, the output buffers are left untouched.
    if (!callback_) return;
    bool isSilence = false;
    const AudioTime timeStamp = AudioTime::with(request.hostTime, request.sampleTime, request.sampleRate);
    callback_(isSilence, timeStamp, request.frameCount, std::span<float* const>(out, channelCount));
}

}  // namespace ostinel
