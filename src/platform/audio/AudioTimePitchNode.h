#pragma once
// A time-pitch unit: changes the speed of what its input plays without changing its pitch
// (Rubber Band in real-time mode). One output; one input, or several (a song's stems) that are
// mixed as they come and stretched once, all in the output's rate (channel counts may differ).
// The inputs are players commanded together (in one `AudioGraph::CommandBatch`): the first one's
// start time, pause and stop stand for all.
//
// At exactly normal speed (1.0) the unit passes its input through untouched, a fade's length
// (`AudioPlayerNode::fadeSeconds`) behind, which is all a stop needs to fall without a click,
// and the stretcher costs nothing. When the speed moves off 1.0 the stretcher takes over without
// a seam, primed with the music just heard. Back at exactly 1.0, once the stretcher plays it (after
// twice its delay), it hands the music back to a pass-through delayed by exactly what it held,
// crossfaded over one fade: what is heard keeps its place in time (the transport's reckoning of
// a rate heard after `rateChangeDelayFrames`) and is the input bit for bit again. That longer delay
// drops back to one fade when the unit next comes to rest (a stop, a seek, a pause, the end).
//
// Main thread: `setRate`. The rate takes effect at the next render block boundary; rates set
// inside one `AudioGraph::CommandBatch` on several units take effect at the same boundary, so
// stems re-rated together never drift apart.
//
// Timing: the stretcher's latency is compensated. Whenever the unit starts from rest (after
// creation, after its player was stopped, or after its input ran dry), it primes the stretcher
// with its preferred start pad and drops its start delay, so the first frame of a buffer
// scheduled for host time T on the feeding player is heard at T (within a millisecond). When
// the feeding player stops or pauses, what is heard falls to silence over the player's fade
// length (rather than breaking off, or playing on for the stretcher's latency) and the
// stretcher is cleared.
// The start pad is silence at the start of a song or after a count-in; where the players go on
// from music before their start (`AudioPlayerNode::scheduleBuffer`'s `continues`: a seek, a
// change heard while playing, a Play after a pause), it is that music, each stem at the volume
// it plays at, so the first frames are at full level rather than rising from a third of it;
// a start that rises then rises on the unit's output.
//
// Render thread: never allocates, locks or does I/O; the stretcher is made on the main thread
// when the unit is connected.

#include "platform/audio/AudioNode.h"

#include <atomic>
#include <cstdint>

namespace ostinel {

enum class TimePitchEngine {
    faster,  // Rubber Band R2
    finer,   // Rubber Band R3: better sound, speed changes without a glitch; costlier
};

class AudioTimePitchNode : public AudioNode {
public:
    static constexpr float minimumRate = 0.25f;
    static constexpr float maximumRate = 4.0f;
    /// A stretcher whose ratio comes to exactly 1 while it plays locks its phases to the input
    /// again, and one whose ratio crosses 1 changes how it steps through the input: either is
    /// heard as a dip and a pitch slide lasting some 20 ms. A pitch a hundred-thousandth low
    /// (0.02 cent, far below hearing) keeps it off 1 and on one side of it at every normal speed
    /// and above, while the tempo stays exact.
    static constexpr double pitchScale = 1.0 - 1e-5;

    /// The engine new units use unless told otherwise (chosen by measurement, see the bench).
    static TimePitchEngine defaultEngine() noexcept;

    explicit AudioTimePitchNode(TimePitchEngine engine = defaultEngine());
    ~AudioTimePitchNode() override;

    /// Playback rate (1.0 = normal speed), clamped to minimumRate ... maximumRate; a
    /// non-finite value is ignored. Pitch is unchanged.
    void setRate(float rate);
    float rate() const noexcept { return rate_; }

    TimePitchEngine engine() const noexcept { return engine_; }

    /// Output frames between the block at which a new rate takes effect and the moment it is
    /// heard: what the stretcher holds while it plays (its output delay), none while the unit
    /// passes its input through, after a short or a handed-back delay alike (the stretcher then
    /// takes over from what is heard next). Any thread.
    std::uint32_t rateChangeDelayFrames() const noexcept { return rateChangeDelayFrames_.load(std::memory_order_relaxed); }

    /// Seconds the render thread took, lately, over the block in which the stretcher started
    /// afresh (its costliest: it works through its whole delay at once); it follows a slower
    /// start at once and a quicker one by a quarter at a time. Any thread.
    double startCostSeconds() const noexcept { return double(startCostNanos_.load(std::memory_order_relaxed)) * 1e-9; }

    static constexpr std::uint32_t maximumInputs = 16;
    std::uint32_t numberOfInputs() const noexcept override { return maximumInputs; }

private:
    struct State;

    void render(audio_detail::RenderContext& context, audio_detail::NodeRenderState* state,
                const audio_detail::RenderRequest& request, float* const* out,
                std::uint32_t channelCount) noexcept override;
    void apply(const audio_detail::NodeCommand& command) noexcept override;
    void storeRateChangeDelay(const State& state) noexcept;
    std::shared_ptr<audio_detail::NodeRenderState> makeRenderState(
        const audio_detail::PlanNode& planNode, std::uint32_t maximumFrames,
        const std::shared_ptr<audio_detail::NodeRenderState>& previous) override;

    TimePitchEngine engine_;
    float rate_ = 1.0f;          // main thread
    std::atomic<double> renderRate_{1.0};  // render thread (main thread while nothing renders)
    std::atomic<std::uint32_t> rateChangeDelayFrames_{0};
    std::atomic<std::int64_t> startCostNanos_{0};
};

}  // namespace ostinel
