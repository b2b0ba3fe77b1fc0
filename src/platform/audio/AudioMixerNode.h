#pragma once
// The main mixer: sums any number of inputs into the output format (the device's).
//
// Each input keeps its own connection format: inputs at another sample rate are converted
// (a windowed-sinc converter whose delay is compensated, so timing holds across rates), mono
// inputs go to every output channel, inputs with more channels than the output are folded down
// (input channel c to output channel c mod n, averaged).
//
// Main thread: connect through AudioGraph::connect (each connection takes the next free input
// bus unless one is given), `setOutputVolume`. Render thread: sums; no allocation, lock or I/O.

#include "platform/audio/AudioNode.h"

#include <atomic>
#include <cstdint>

namespace ostinel {

class AudioMixerNode : public AudioNode {
public:
    AudioMixerNode();
    ~AudioMixerNode() override;

    /// Gain of the summed output, clamped to 0 ... 1 (NaN gives 0).
    void setOutputVolume(float volume) noexcept;
    float outputVolume() const noexcept { return outputVolume_.load(std::memory_order_relaxed); }

    /// The lowest input bus without a connection. Main thread.
    std::uint32_t nextAvailableInputBus() const;

    AudioFormat outputFormat(std::uint32_t bus = 0) const override;
    std::uint32_t numberOfInputs() const noexcept override;

private:
    struct State;

    void render(audio_detail::RenderContext& context, audio_detail::NodeRenderState* state,
                const audio_detail::RenderRequest& request, float* const* out,
                std::uint32_t channelCount) noexcept override;
    std::shared_ptr<audio_detail::NodeRenderState> makeRenderState(
        const audio_detail::PlanNode& planNode, std::uint32_t maximumFrames,
        const std::shared_ptr<audio_detail::NodeRenderState>& previous) override;

    std::atomic<float> outputVolume_{1.0f};
};

}  // namespace ostinel
