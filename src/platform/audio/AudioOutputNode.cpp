/*
 * Passes the node's single input straight to the device and lets the render thread publish each
 * block's time stamp through a seqlock that other threads read without locking. publishRenderTime
 * is the only writer. lastRenderTime and nextRenderTime both go through readRenderTime, which
 * retries until it reads the fields between two equal, even sequence values.
 */
#include "platform/audio/AudioOutputNode.h"

#include "platform/audio/AudioRenderTypes.h"
#include "platform/audio/HostClock.h"

namespace ostinel {

AudioOutputNode::AudioOutputNode() = default;
AudioOutputNode::~AudioOutputNode() = default;

AudioFormat AudioOutputNode::outputFormat(std::uint32_t) const { return deviceFormat_; }

// Input 0 is the only input. pull clears out and renders that input into it, so the device gets
// its samples unchanged.
void AudioOutputNode::render(audio_detail::RenderContext& context, audio_detail::NodeRenderState*,
                             const audio_detail::RenderRequest& request, float* const* out, std::uint32_t) noexcept {
    context.pull(0, request, out);
}

void AudioOutputNode::publishRenderTime(const AudioTime& time, std::uint32_t frameCount) noexcept {
    // Seqlock: the single writer makes the count odd while it writes; readers retry.
    const std::uint64_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);
    // The fence keeps the odd count ahead of the field stores.
    std::atomic_thread_fence(std::memory_order_release);
    sampleTime_.store(time.sampleTime, std::memory_order_relaxed);
    hostTime_.store(time.hostTime, std::memory_order_relaxed);
    sampleRate_.store(time.sampleRate, std::memory_order_relaxed);
    frameCount_.store(frameCount, std::memory_order_relaxed);
    // From 0, the first publish leaves 2, so a published stamp never reads as absent.
    sequence_.store(s + 2, std::memory_order_release);
}

std::optional<AudioTime> AudioOutputNode::lastRenderTime() const noexcept { return readRenderTime(false); }

std::optional<AudioTime> AudioOutputNode::nextRenderTime() const noexcept { return readRenderTime(true); }

std::optional<AudioTime> AudioOutputNode::readRenderTime(bool next) const noexcept {
    for (;;) {
        const std::uint64_t before = sequence_.load(std::memory_order_acquire);
        // Zero means nothing has been published since the graph started or clearRenderTime.
        if (before == 0) return std::nullopt;
        if (before & 1) continue;
        const std::int64_t sample = sampleTime_.load(std::memory_order_relaxed);
        const std::uint64_t host = hostTime_.load(std::memory_order_relaxed);
        const double rate = sampleRate_.load(std::memory_order_relaxed);
        // For next, a 512-frame block stamped at sample 1000 gives sample 1512, with the host time
        // advanced by 512 frames.
        const std::uint32_t frames = next ? frameCount_.load(std::memory_order_relaxed) : 0;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before)
            return AudioTime::with(host + std::uint64_t(HostClock::ticksForFrames(frames, rate)), sample + frames, rate);
    }
}

}  // namespace ostinel
