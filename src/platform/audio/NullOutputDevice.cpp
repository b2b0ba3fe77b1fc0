/*
 * Drives an AudioRenderer from its own thread at the pace a real device would, rendering into a
 * private buffer that is never played. start fixes a base host time one block ahead and spawns
 * run. run renders a block, then sleeps until one block before the next block is heard. Every
 * block's host time is derived from that base and the running sample time. When the renderer may
 * idle, run parks on idle_ until a wake or a stop, then jumps its sample time past the idle span.
 * wakeTime and sampleTimeAfterWake read the published base and sample time to predict that jump.
 */
#include "platform/audio/NullOutputDevice.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/HostClock.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace ostinel {

NullOutputDevice::NullOutputDevice(AudioFormat format, std::uint32_t blockFrames)
    : format_(format), blockFrames_(blockFrames == 0 ? 256 : blockFrames) {}

NullOutputDevice::~NullOutputDevice() { stop(); }

void NullOutputDevice::start(AudioRenderer& renderer) {
    // Starting an already running device does nothing, and the renderer passed in is ignored.
    if (running_.load()) return;
    if (!format_.isValid()) throw AudioGraphError("Invalid null output format: " + format_.description());
    // The stop request is cleared before the thread begins, so run does not exit at once after an
    // earlier stop.
    stopRequested_.store(false);
    idle_.clear();
    // The first block is heard one block from now, as if it sat in a device buffer.
    const std::uint64_t base = HostClock::now() + std::uint64_t(HostClock::ticksForFrames(blockFrames_, format_.sampleRate));
    running_.store(true);
    // If creating the thread throws, running_ is reset, so a later start may try again.
    try {
        thread_ = std::thread([this, &renderer, base] { run(renderer, base); });
    } catch (const std::exception& e) {
        running_.store(false);
        throw AudioGraphError(std::string("Cannot start the null output thread: ") + e.what());
    }
}

std::int64_t NullOutputDevice::sampleTimeAfterWake(std::uint64_t now) const noexcept {
    // The next block is heard one block from now, as at start.
    const std::uint64_t blockTicks = std::uint64_t(HostClock::ticksForFrames(blockFrames_, format_.sampleRate));
    // Measures from the base to one block after now and converts that to frames. max keeps the
    // sample time from going backwards. Example: base 0, now 1 s, 48000 Hz and 256-frame blocks
    // give 48256 frames.
    const std::int64_t ahead = HostClock::difference(now + blockTicks, baseHostTime_.load(std::memory_order_relaxed));
    return std::max(sampleTime_.load(std::memory_order_relaxed), HostClock::framesForTicks(ahead, format_.sampleRate));
}

std::optional<AudioTime> NullOutputDevice::wakeTime() const noexcept {
    // Only an idle device has a wake time; while it renders, each block's time comes from run.
    if (!idle_.isIdle()) return std::nullopt;
    const std::int64_t sample = sampleTimeAfterWake(HostClock::now());
    // The predicted sample is stamped from the base, the same way run stamps its blocks.
    return AudioTime::with(baseHostTime_.load(std::memory_order_relaxed) +
                               std::uint64_t(HostClock::ticksForFrames(sample, format_.sampleRate)),
                           sample, format_.sampleRate);
}

void NullOutputDevice::run(AudioRenderer& renderer, std::uint64_t base) {
    // All allocation happens here, before the loop: one channel-major buffer plus a pointer to
    // each channel.
    std::vector<float> memory(std::size_t(format_.channelCount) * blockFrames_);
    std::vector<float*> channels(format_.channelCount);
    for (std::uint32_t c = 0; c < format_.channelCount; ++c) channels[c] = memory.data() + std::size_t(c) * blockFrames_;
    const std::int64_t blockTicks = HostClock::ticksForFrames(blockFrames_, format_.sampleRate);
    std::int64_t sampleTime = 0;
    baseHostTime_.store(base, std::memory_order_relaxed);
    while (!stopRequested_.load(std::memory_order_acquire)) {
        // Computed from the fixed base and the total sample time rather than by adding block
        // lengths, so rounding never accumulates.
        const std::uint64_t host = base + std::uint64_t(HostClock::ticksForFrames(sampleTime, format_.sampleRate));
        renderer.renderBlock(AudioTime::with(host, sampleTime, format_.sampleRate), blockFrames_, channels.data());
        sampleTime += blockFrames_;
        if (renderer.mayIdle()) {
            // The sample time is stored before idle is set, so wakeTime reads the value run will
            // resume from.
            sampleTime_.store(sampleTime, std::memory_order_relaxed);
            idle_.setIdle(true);
            // Keeps calling idle_.wait until it reports a wake or a stop is requested.
            while (!stopRequested_.load(std::memory_order_acquire) && !idle_.wait(3600.0)) {
            }
            idle_.setIdle(false);
            // Skip the idle span.
            sampleTime = sampleTimeAfterWake(HostClock::now());
            continue;
        }
        // Render the next block one block ahead of the moment it is heard.
        const std::uint64_t next = base + std::uint64_t(HostClock::ticksForFrames(sampleTime, format_.sampleRate));
        // Example at 48000 Hz with 256-frame blocks: after the first block, sampleTime is 256 and
        // next is base + 5333333. The thread therefore sleeps until base, when the block just
        // rendered starts being heard.
        const std::uint64_t wake = next - std::uint64_t(blockTicks);
        timespec ts{};
        ts.tv_sec = time_t(wake / HostClock::ticksPerSecond);
        ts.tv_nsec = long(wake % HostClock::ticksPerSecond);
        // A nonzero return (an interruption) resumes the sleep to the same absolute time unless a
        // stop was requested. A stop set during the sleep is only noticed once the sleep ends,
        // about one block later at most.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
            if (stopRequested_.load()) break;
        }
    }
}

void NullOutputDevice::stop() noexcept {
    if (!running_.load()) return;
    // The release store pairs with run's acquire loads. Waking idle_ ends an idle wait, so the
    // join below does not block on it.
    stopRequested_.store(true, std::memory_order_release);
    idle_.wake();
    if (thread_.joinable()) thread_.join();
    running_.store(false);
}

}  // namespace ostinel
