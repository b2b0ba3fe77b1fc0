/*
 * Renders on demand rather than in real time. The caller pulls frames with render or renderInto,
 * and each block is stamped with a host time derived from baseHostTime_ plus the frames rendered
 * so far. start and stop only attach or detach the renderer and fold the elapsed frames into the
 * base, so the host clock runs on across stops. advanceClock moves the clock only while nothing is
 * attached. Frames pulled without a renderer are silence.
 */
#include "platform/audio/OfflineOutputDevice.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/HostClock.h"

#include <algorithm>
#include <cstring>

namespace ostinel {

OfflineOutputDevice::OfflineOutputDevice(AudioFormat format, std::uint32_t blockFrames, std::uint64_t startHostTime)
    : format_(format), blockFrames_(blockFrames == 0 ? 256 : blockFrames), baseHostTime_(startHostTime) {}

void OfflineOutputDevice::start(AudioRenderer& renderer) {
    // A second start keeps the renderer already attached.
    if (renderer_) return;
    if (!format_.isValid()) throw AudioGraphError("Invalid offline output format: " + format_.description());
    // A new stream: sample time from 0, host time from where the clock stands.
    baseHostTime_ = currentHostTime();
    sampleTime_ = 0;
    scratch_.assign(std::size_t(format_.channelCount) * blockFrames_, 0.0f);
    block_.resize(format_.channelCount);
    for (std::uint32_t c = 0; c < format_.channelCount; ++c) block_[c] = scratch_.data() + std::size_t(c) * blockFrames_;
    renderer_ = &renderer;
}

void OfflineOutputDevice::stop() noexcept {
    if (!renderer_) return;
    // Folding the rendered frames into the base keeps the clock where it stood, so a later start
    // continues from this host time instead of jumping back.
    baseHostTime_ = currentHostTime();
    sampleTime_ = 0;
    renderer_ = nullptr;
}

std::uint64_t OfflineOutputDevice::currentHostTime() const noexcept {
    return baseHostTime_ + std::uint64_t(HostClock::ticksForFrames(sampleTime_, format_.sampleRate));
}

void OfflineOutputDevice::advanceClock(std::uint64_t ticks) noexcept {
    // While a renderer is attached, time moves only with rendered frames, and a tick advance is
    // ignored.
    if (!renderer_) baseHostTime_ += ticks;
}

std::vector<float> OfflineOutputDevice::render(std::uint64_t frames) {
    const std::uint32_t channels = format_.channelCount;
    // Frames come back channel-major: all of channel 0, then all of channel 1, and so on.
    std::vector<float> result(std::size_t(channels) * frames, 0.0f);
    std::vector<float*> pointers(channels);
    for (std::uint32_t c = 0; c < channels; ++c) pointers[c] = result.data() + std::size_t(c) * frames;
    renderInto(frames, pointers.data());
    return result;
}

void OfflineOutputDevice::renderInto(std::uint64_t frames, float* const* channels) {
    const std::uint32_t channelCount = format_.channelCount;
    std::uint64_t done = 0;
    while (done < frames) {
        // Blocks never exceed blockFrames_, the size block_ was set up for: 600 frames with
        // 256-frame blocks render as 256, 256 and 88.
        const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(blockFrames_, frames - done));
        if (renderer_) {
            const std::uint64_t host = baseHostTime_ + std::uint64_t(HostClock::ticksForFrames(sampleTime_, format_.sampleRate));
            renderer_->renderBlock(AudioTime::with(host, sampleTime_, format_.sampleRate), n, block_.data());
            for (std::uint32_t c = 0; c < channelCount; ++c) std::memcpy(channels[c] + done, block_[c], sizeof(float) * n);
        } else {
            // When detached, the output is silence, but the sample time still advances below, so
            // the clock moves with the frames pulled.
            for (std::uint32_t c = 0; c < channelCount; ++c) std::memset(channels[c] + done, 0, sizeof(float) * n);
        }
        sampleTime_ += n;
        done += n;
    }
}

}  // namespace ostinel
