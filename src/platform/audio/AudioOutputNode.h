#pragma once
// The graph's output node: hands the main mixer's output to the output device, and records
// the time stamp of every block it renders.
//
// `lastRenderTime` is the time stamp of the first frame of the most recent block: its sample
// time (frames since the device started) and the host time at which that frame is heard. The
// host time of every block is the device's fixed base plus the sample time converted in
// integer arithmetic, so it agrees exactly with the time stamps handed to source nodes and
// with the start times honoured by player nodes. Readable from any thread.

#include "platform/audio/AudioNode.h"

#include <atomic>
#include <cstdint>
#include <optional>

namespace ostinel {

class AudioOutputNode : public AudioNode {
public:
    AudioOutputNode();
    ~AudioOutputNode() override;

    /// None until the first block has been rendered since the graph was (re)started.
    std::optional<AudioTime> lastRenderTime() const noexcept;
    /// The time stamp of the block after the last one: where a command given now takes effect.
    std::optional<AudioTime> nextRenderTime() const noexcept;

    /// The device's format.
    AudioFormat outputFormat(std::uint32_t bus = 0) const override;
    std::uint32_t numberOfInputs() const noexcept override { return 1; }

private:
    friend class AudioGraph;
    friend struct audio_detail::GraphCore;

    void render(audio_detail::RenderContext& context, audio_detail::NodeRenderState* state,
                const audio_detail::RenderRequest& request, float* const* out,
                std::uint32_t channelCount) noexcept override;
    /// Main thread, while the device is stopped: forgets the last time stamp.
    void clearRenderTime() noexcept { sequence_.store(0, std::memory_order_release); }
    /// Changes with every published time stamp.
    std::uint64_t renderSequence() const noexcept { return sequence_.load(std::memory_order_acquire); }
    /// Render thread: publishes a block's time stamp (seqlock; never blocks the writer).
    void publishRenderTime(const AudioTime& time, std::uint32_t frameCount) noexcept;

    std::optional<AudioTime> readRenderTime(bool next) const noexcept;

    AudioFormat deviceFormat_;
    mutable std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::int64_t> sampleTime_{0};
    std::atomic<std::uint64_t> hostTime_{0};
    std::atomic<double> sampleRate_{0.0};
    std::atomic<std::uint32_t> frameCount_{0};
};

}  // namespace ostinel
