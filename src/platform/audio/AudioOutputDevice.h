#pragma once
// Where a graph's audio goes: an output device that calls the graph's renderer once per block
// from its render thread (or, for the offline device, from the test's thread).
//
// Contract for implementers: `start` begins calling `AudioRenderer::renderBlock` with blocks of
// at most `maximumBlockFrames` frames in `format()`, each with a time stamp whose sample time
// counts frames from 0 at start and whose host time is a fixed base (taken at start) plus the
// sample time converted with HostClock::ticksForFrames; `stop` returns only when no call is in
// progress and none will follow. Main thread: construction, start, stop.

#include "platform/audio/AudioFormat.h"

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostinel {

class AudioRenderer {
public:
    virtual ~AudioRenderer() = default;
    /// Render thread: fills `channels` (`format().channelCount` arrays of `frameCount` floats)
    /// with the block that is heard from `timeStamp`.
    virtual void renderBlock(const AudioTime& timeStamp, std::uint32_t frameCount,
                             float* const* channels) noexcept = 0;
    /// Render thread, after a block: true when nothing will sound until the main thread wakes
    /// the device, so a device that can may stop rendering (and stop waking the machine).
    virtual bool mayIdle() noexcept { return false; }
    /// Render thread: true while nothing is meant to sound until the main thread says otherwise
    /// (paused, stopped). A device with a deep queue then keeps only a little silence queued,
    /// so that a start planned from its last block is heard soon.
    virtual bool isQuiet() noexcept { return false; }
};

/// A device thread's idle wait: the thread sleeps in `wait` until `wake` (any thread).
class IdleWait {
public:
    void wake() noexcept;
    /// Sleeps until woken (returns true) or until `timeoutSeconds` pass (false). A wake that
    /// came before the wait ends it at once.
    bool wait(double timeoutSeconds);
    /// Forgets a wake that came while the thread was busy.
    void clear() noexcept;
    bool isIdle() const noexcept { return idle_.load(std::memory_order_acquire); }
    void setIdle(bool idle) noexcept { idle_.store(idle, std::memory_order_release); }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool woken_ = false;
    std::atomic<bool> idle_{false};
};

class AudioOutputDevice {
public:
    virtual ~AudioOutputDevice() = default;

    /// "PortAudio: <device>", "Null output", "Offline output".
    virtual std::string name() const = 0;
    /// Float32 non-interleaved; stereo at the device's rate.
    virtual AudioFormat format() const = 0;
    virtual std::uint32_t maximumBlockFrames() const = 0;
    /// Throws AudioGraphError with the device's message on failure.
    virtual void start(AudioRenderer& renderer) = 0;
    virtual void stop() noexcept = 0;
    virtual bool isRunning() const noexcept = 0;
    /// The clock the device's time stamps are taken from.
    virtual std::uint64_t currentHostTime() const noexcept;
    /// True when blocks are rendered on the caller's thread (the offline device), so the graph
    /// never has to wait for a render thread.
    virtual bool rendersOnCallerThread() const noexcept { return false; }

    /// Any thread: ends an idle wait (see AudioRenderer::mayIdle). Devices that never idle
    /// ignore it.
    virtual void wake() noexcept {}
    /// True while the device renders nothing because its renderer let it idle.
    virtual bool isIdle() const noexcept { return false; }
    /// Main thread, while idle: the time stamp the first block after a wake given now carries
    /// (on the device's clock, its latency taken in); that block may carry a later one when
    /// the wake is slow, never an earlier one. None while it renders or when it cannot tell.
    virtual std::optional<AudioTime> wakeTime() const noexcept { return std::nullopt; }
    /// Any thread: what is queued to be heard later than a moment from now falls out there and
    /// is dropped, so that a pause is heard at once rather than after the device's queue. What
    /// the renderer gives while it stays quiet after that is not heard until it has been silent
    /// for a block (a pause's own fall, rendered further on in the song). Devices without a
    /// queue of their own ignore it.
    virtual void dropQueued() noexcept {}
    /// Main thread: while a drop is under way, has the device go to sleep once its fall has been
    /// heard, rather than carry on from the end of what it dropped (true), so that a start
    /// planned meanwhile is planned from its wake (see wakeTime). False when no drop is under
    /// way or it is too late to ask; the device then carries on as it would have.
    virtual bool sleepAfterDrop() noexcept { return false; }
    /// True from a drop's request until the device has carried on after it (or gone to sleep).
    virtual bool isDropping() const noexcept { return false; }
    /// Main thread, while something plays: a change heard at once rather than after the
    /// device's queue. `beginRewrite` has the render thread go back to the first frame a
    /// rewrite of its queue can still reach and returns that frame's time stamp; the thread
    /// then waits (as long as its queue lets it: on a busy machine the main thread may be held
    /// up for a hundred milliseconds) for `endRewrite`, so that the commands given in
    /// between reach its first block. From `crossSampleTime` on (or later, where the device
    /// has played further by the time the new rendering is ready), what it renders replaces what
    /// was queued, crossfaded over a few milliseconds; before it, what was queued is heard.
    /// None: the device cannot (no queue of its own, asleep, or the server did not tell), and
    /// nothing changed. `endRewrite` is false when it came too late: the thread went on
    /// without it, and the commands reached a later block than the one planned for.
    /// `sameMusic`: the new rendering goes on with what was queued (a speed or a mix changed, not
    /// the place in the song), so the device may meet it a few milliseconds off where the two
    /// match best; a seek's new sound is crossed into where it was planned.
    /// `overRest`: a change that should be heard at once (a mixer change) does not wait for the
    /// rest the device keeps after the last change's rendering (see `isRenderingChange`).
    virtual std::optional<AudioTime> beginRewrite(bool overRest = false) noexcept {
        (void)overRest;
        return std::nullopt;
    }
    virtual bool endRewrite(std::int64_t crossSampleTime, bool sameMusic) noexcept {
        (void)crossSampleTime;
        (void)sameMusic;
        return true;
    }
    /// Any thread: a rewrite of the queue is still being made (or has just been, and the queue
    /// is not yet deep enough for another): a change asked now waits for it, so a change that can
    /// as well be heard a little later (a speed or a mix) is better given to what is rendered.
    virtual bool isRewriting() const noexcept { return false; }
    /// Any thread: a change's rendering is asked or still in flight, or the queue is not yet
    /// deep again after it, as distinct from the rest after that (`isRewriting` holds during
    /// all): a change asked in a rest, over it, is rendered at once.
    virtual bool isRenderingChange() const noexcept { return isRewriting(); }
    /// While running: why the sound went (the sound server went away); none while it plays.
    virtual std::optional<std::string> lostReason() const { return std::nullopt; }
    /// Any thread: the output came back at another rate than the device renders at (a sound
    /// server that restarted with its sink set differently); `adoptChangedFormat` takes it.
    virtual bool formatChangePending() const noexcept { return false; }
    /// Main thread, while stopped: takes the pending format (`format` changes); false when none.
    virtual bool adoptChangedFormat() { return false; }
    /// Called on the device's thread when the output goes and when it comes back (check
    /// `lostReason`). Main thread, while the device is stopped.
    void setStatusListener(std::function<void()> listener) { statusListener_ = std::move(listener); }

    /// The default output: the PulseAudio (or PipeWire) server when one answers; otherwise
    /// PortAudio's default output device (ALSA, JACK) when a sound system is present and
    /// PortAudio finds one; otherwise the null device (CI, Xvfb, containers).
    /// The environment variable OSTINEL_AUDIO_OUTPUT set to "null" forces the null device.
    /// PortAudio is not initialised when the null device is chosen without asking it.
    static std::unique_ptr<AudioOutputDevice> makeDefault();

protected:
    void notifyStatus() const {
        if (statusListener_) statusListener_();
    }

private:
    std::function<void()> statusListener_;
};

/// Render thread: asks the scheduler for real-time priority (or, where that is not permitted,
/// a raised one; either from RealtimeKit where the scheduler refuses), so busy programs beside
/// us cannot starve the output. Refused everywhere, it says so once on the console and goes on.
void raiseRenderThreadPriority() noexcept;

/// Puts the calling thread under a real-time CPU-time limit of `microseconds` (as RealtimeKit
/// requires before it grants real-time scheduling): should it run that long without blocking,
/// it is put back to normal scheduling at half the limit rather than the program being killed.
bool limitRealtimeTime(rlim_t microseconds) noexcept;

}  // namespace ostinel
