/*
 * Sums every connected input into the output buffers on the render thread, passing inputs at
 * another sample rate through their own SincResampler first. On the main thread, makeRenderState
 * builds a State with one Input per plan input, in plan order, each with scratch buffers allocated
 * in advance. render walks those inputs, pulls each one through the context, and mixes it in at
 * unity gain. It then scales all output channels by the output volume.
 */
#include "platform/audio/AudioMixerNode.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioRenderTypes.h"
#include "platform/audio/SincResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace ostinel {

namespace {
// Holds one block of channels × frames floats plus one pointer per channel. For example, 2
// channels of 512 frames give pointers at offsets 0 and 512. make reallocates, so it is only
// called from makeRenderState.
struct Scratch {
    std::vector<float> memory;
    std::vector<float*> pointers;
    void make(std::uint32_t channels, std::uint32_t frames) {
        memory.assign(std::size_t(channels) * frames, 0.0f);
        pointers.resize(channels);
        for (std::uint32_t c = 0; c < channels; ++c) pointers[c] = memory.data() + std::size_t(c) * frames;
    }
};
}  // namespace

struct AudioMixerNode::State : audio_detail::NodeRenderState {
    struct Input {
        std::uint32_t bus = 0;
        AudioFormat format;
        AudioFormat output;
        Scratch pulled;     // input frames as the source renders them
        Scratch converted;  // after rate conversion, at the output rate
        std::unique_ptr<audio_detail::SincResampler> resampler;
        bool originSet = false;
        // The host time of the request that began the current stream; the times of the converter's
        // pulls are counted from it.
        std::uint64_t originHostTime = 0;
        std::int64_t nextSampleTime = 0;  // output sample time expected next
    };
    AudioFormat output;
    std::uint32_t maximumFrames = 0;
    std::vector<std::shared_ptr<Input>> inputs;  // in plan input order
};

AudioMixerNode::AudioMixerNode() = default;
AudioMixerNode::~AudioMixerNode() = default;

void AudioMixerNode::setOutputVolume(float volume) noexcept {
    // A NaN fails the comparison and gives 0; a volume of 2.0 gives 1.
    outputVolume_.store(volume > 0.0f ? std::min(volume, 1.0f) : 0.0f, std::memory_order_relaxed);
}

// Returns the first bus from 0 upward whose input format is invalid, so with buses 0 and 2
// connected it returns 1.
std::uint32_t AudioMixerNode::nextAvailableInputBus() const {
    for (std::uint32_t bus = 0;; ++bus)
        if (!inputFormat(bus).isValid()) return bus;
}

AudioFormat AudioMixerNode::outputFormat(std::uint32_t bus) const { return AudioNode::outputFormat(bus); }

// The largest value stands for an unlimited number of inputs.
std::uint32_t AudioMixerNode::numberOfInputs() const noexcept { return std::numeric_limits<std::uint32_t>::max(); }

std::shared_ptr<audio_detail::NodeRenderState> AudioMixerNode::makeRenderState(
    const audio_detail::PlanNode& planNode, std::uint32_t maximumFrames,
    const std::shared_ptr<audio_detail::NodeRenderState>& previous) {
    auto* old = dynamic_cast<State*>(previous.get());
    auto s = std::make_shared<State>();
    s->output = planNode.format;
    s->maximumFrames = maximumFrames;
    for (const auto& in : planNode.inputs) {
        // An input whose connection did not change keeps its converter and its timing.
        std::shared_ptr<State::Input> reuse;
        // An input is reused only when the output format and frame limit are unchanged, because
        // its scratch sizes and converter ratio depend on them. If several old inputs match, the
        // last one wins.
        if (old && old->output == planNode.format && old->maximumFrames == maximumFrames)
            for (const auto& candidate : old->inputs)
                if (candidate->bus == in.bus && candidate->format == in.format) reuse = candidate;
        if (reuse) {
            s->inputs.push_back(reuse);
            continue;
        }
        auto input = std::make_shared<State::Input>();
        input->bus = in.bus;
        input->format = in.format;
        input->output = planNode.format;
        if (in.format.sampleRate != planNode.format.sampleRate) {
            input->resampler = std::make_unique<audio_detail::SincResampler>(
                in.format.sampleRate, planNode.format.sampleRate, in.format.channelCount, maximumFrames);
            // Producing maximumFrames output frames can take more input frames than that, so the
            // pull buffer is sized by the converter.
            input->pulled.make(in.format.channelCount, input->resampler->maximumInputFrames());
            input->converted.make(in.format.channelCount, maximumFrames);
        } else {
            input->pulled.make(in.format.channelCount, maximumFrames);
        }
        s->inputs.push_back(std::move(input));
    }
    return s;
}

void AudioMixerNode::render(audio_detail::RenderContext& context, audio_detail::NodeRenderState* state,
                            const audio_detail::RenderRequest& request, float* const* out,
                            std::uint32_t channelCount) noexcept {
    auto* s = static_cast<State*>(state);
    // The scratch buffers hold at most maximumFrames, so a larger request renders nothing and the
    // output stays as cleared.
    if (!s || request.frameCount > s->maximumFrames) return;
    const std::uint32_t frames = request.frameCount;
    // Inputs beyond either the context's count or the state's count are skipped.
    const std::uint32_t count = std::min<std::uint32_t>(context.inputCount(), std::uint32_t(s->inputs.size()));
    for (std::uint32_t i = 0; i < count; ++i) {
        State::Input& in = *s->inputs[i];
        const std::uint32_t inChannels = in.format.channelCount;
        if (!in.resampler) {
            context.pull(i, request, in.pulled.pointers.data());
            audio_detail::mixChannels(in.pulled.pointers.data(), inChannels, 0, out, channelCount, 0, frames, 1.0f);
            continue;
        }
        // A block that does not continue the last one starts a new stream; for example, 512 frames
        // at 0 followed by a block at 400. The converter is then reset and its origin re-anchored.
        if (!in.originSet || request.sampleTime != in.nextSampleTime) {
            // A new stream (first block, or the device restarted): start the converter afresh.
            if (in.originSet) in.resampler->reset();
            in.originSet = true;
            in.originHostTime = request.hostTime;
        }
        in.nextSampleTime = request.sampleTime + frames;
        // Input frame n is heard at origin + n / input rate: the converter has no delay.
        in.resampler->process(frames, in.converted.pointers.data(),
                              [&](std::int64_t first, std::uint32_t n, float* const* dest) {
                                  audio_detail::RenderRequest r;
                                  r.frameCount = n;
                                  r.sampleRate = in.format.sampleRate;
                                  r.sampleTime = first;
                                  // For example, input frame 48000 at 48000 Hz is heard one second
                                  // of ticks after the origin.
                                  r.hostTime = in.originHostTime +
                                               std::uint64_t(HostClock::ticksForFrames(first, in.format.sampleRate));
                                  // Pulls into this input's own buffer, then copies n frames per
                                  // channel into the converter's destination.
                                  context.pull(i, r, in.pulled.pointers.data());
                                  for (std::uint32_t c = 0; c < inChannels; ++c)
                                      std::memcpy(dest[c], in.pulled.pointers[c], sizeof(float) * n);
                              });
        audio_detail::mixChannels(in.converted.pointers.data(), inChannels, 0, out, channelCount, 0, frames, 1.0f);
    }
    const float volume = outputVolume_.load(std::memory_order_relaxed);
    // At unity gain the scaling pass is skipped.
    if (volume != 1.0f)
        for (std::uint32_t c = 0; c < channelCount; ++c)
            for (std::uint32_t k = 0; k < frames; ++k) out[c][k] *= volume;
}

}  // namespace ostinel
