#pragma once
// The sound server's default sink (PulseAudio, or PipeWire through its PulseAudio protocol),
// fed by our own render thread through a stereo float32 stream at the sink's own rate.
//
// The stream keeps `queueSeconds` queued in the server, in blocks of `blockFrames`: deep enough
// that a render thread held up (a busy machine, or a virtual machine whose host takes a core
// away for tens of milliseconds) never empties it. The sink itself holds only about a block, so
// a start from a corked, empty stream is heard at once; what changes while playing (speed,
// volume, a seek, a pause) is heard about the queue's depth after it is rendered. The thread
// waits for room for `writeBlocks` blocks at a time, so it wakes once per chunk (a drop or a
// rewrite asked wakes it at once). The time
// stamps' host times carry the sink's share (measured once on silence when the device opens)
// from the moment a stream starts, so what the program shows and clicks lines up with what is
// heard.
//
// Quiet (paused, stopped): once its last block was silent, the thread renders only as the
// queue falls to `quietBlocks`, so that a Play soon after a pause or a load is heard soon; an
// empty queue then costs nothing but silence.
// Dropping the queue (a pause): the thread rewrites it from a block past the server's read
// index with a fall of what it held there (it keeps a copy of what it wrote) and silence after,
// waits until the fall has been heard, corks the stream (dropping the silence) and starts again
// from the fall's end, so the time stamps go on from what was heard.
// Rewriting the queue (a seek, a loop, a speed or a mix change while playing): the thread goes
// back to a block past the server's read index, as for a drop, and renders from there. Each
// chunk it renders is then spliced into the queue: from the frame the change asks for, or
// later where the server has got further meanwhile (a slow render), what the queue held
// crosses into the new rendering over `dropFallSeconds`; short of the queue's end, the chunk
// crosses back into what the queue held after it, which is written again behind it, so the
// queue keeps its depth. The next chunk takes over from there, and once the new rendering
// reaches the queue's end the thread adds to it as before. However late a chunk comes, the
// server always has the old queue to play on: a change is heard a little later then, never as
// a hole. The time stamps go back with it, so they stay what is heard.
// Idle: when the renderer allows it (nothing sounds) and all that sounded has left the queue,
// the thread corks the stream (dropping the silence it holds, so the server may suspend the
// sink) and sleeps until woken; the wake uncorks it and it starts again from empty, heard the
// start delay later. The sample time skips the idle span, so host times stay base + samples,
// and the latency is taken in once, from the measurement at open: no reading is taken from a
// corked or waking stream.
// Running dry: the server stands the stream still and plays what follows later than its time
// stamps say. The stamps stay (what was planned with them keeps in step), and once the stream
// plays again the thread measures how far behind them it is heard; `currentHostTime` runs that
// much behind the host clock, so every position taken from it is what is heard, however many
// holes came. A stream that starts again from empty (a pause, a sleep) is on time again.
// Lost server: a failed write closes the stream, reports the reason (`lostReason`) and the
// thread tries again twice a second; the first block heard on a new stream reports it back.
// A server back with its sink at another rate is played at the old one (the server converts)
// until the graph takes the new one (`adoptChangedFormat`), so nothing is resampled twice.

#include "platform/audio/AudioOutputDevice.h"
#include "platform/audio/HostClock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ostinel {

class PulseAudioOutputDevice : public AudioOutputDevice {
public:
    static constexpr double queueSeconds = 0.2;
    // A stream that runs dry while it plays (a busy machine held this thread up for longer than
    // the queue lasts) keeps `queueStepSeconds` more queued from then on, up to
    // `maximumQueueSeconds`; after `calmSeconds` without running dry it gives a step back. What
    // changes while playing is written over the queue, so a deeper one is not heard later; the
    // safe depth a change keeps grows by as much (a change in a burst is heard that much later).
    static constexpr double queueStepSeconds = 0.1;
    static constexpr double maximumQueueSeconds = 0.5;
    static constexpr double calmSeconds = 30.0;
    static constexpr std::uint32_t blockFrames = 512;
    // Rendered back to back: no more than the transport's start lead (1024 frames), or a start
    // planned from the first block of a run lands after the run has passed it and is heard late.
    static constexpr std::uint32_t writeBlocks = 2;
    // Written together when a stream starts from empty: the server starts playing on them.
    static constexpr std::uint32_t startBlocks = 2;
    // Queued at most while the renderer is quiet and its last block was silent: a start is then
    // planned from a block heard this soon, not the whole queue later.
    static constexpr std::uint32_t quietBlocks = 4;
    // A dropped queue falls out over this, from the sound it held.
    static constexpr double dropFallSeconds = 0.005;
    // While a change is spliced in, the server keeps at least this much queued: the new
    // rendering replaces all the queue held after it once it reaches this far past the server's
    // read index, so a change costs the rendering of this much, not of the whole queue.
    static constexpr double safeDepthSeconds = 0.1;
    // After a splice the queue is held at the safe depth for this long of playing before another
    // change is taken: a burst of changes then costs one rendering of the safe depth per rest,
    // not one of the whole queue per change. (Rendered at the pace it is heard, so each rest is
    // this long.) The queue fills up again after the last. A rendering that came in late, as
    // the old queue ran out, leaves the queue shallower: the rest then first fills it up to the
    // safe depth, and a change over the rest waits for that too (taken at once, a burst of mute
    // toggles left it shallower at each until it ran dry).
    static constexpr double restSeconds = 0.1;
    // A burst that goes on (a speed drag, a mute held toggling: from its third change taken
    // within `burstGapSeconds` of a rest's end, having gone to the queue's end meanwhile rather
    // than holding its caller up) rests this long after each splice, at half the renderings. A
    // change that comes in a rest is rendered at once at the queue's end, the safe depth ahead,
    // so it is heard hardly later than after a short rest.
    static constexpr double burstRestSeconds = 0.25;
    static constexpr double burstGapSeconds = 0.05;
    // A change asked while another is still being spliced in (or in the rest after it) waits
    // this long at most for it: a burst of changes keeps one rendering in flight, each taking
    // the place of the one asked before it, and the queue keeps its depth.
    static constexpr double spliceWaitSeconds = 0.25;
    // A new rendering of the same music (a speed or a mix changed) may meet the queue up to
    // this much earlier or later than planned, where the two match best: two renderings of one
    // tone crossed out of phase would cancel halfway. What is heard then stands off its time
    // stamps by the sum of these offsets, which is kept within this much too.
    static constexpr double alignSeconds = 0.005;

    /// The server's default sink, or nullptr when no server answers within a second or two.
    static std::unique_ptr<PulseAudioOutputDevice> openDefault();
    ~PulseAudioOutputDevice() override;

    std::string name() const override { return "PulseAudio: " + sinkName_; }
    AudioFormat format() const override { return format_; }
    std::uint32_t maximumBlockFrames() const override { return blockFrames; }
    void start(AudioRenderer& renderer) override;
    void stop() noexcept override;
    bool isRunning() const noexcept override { return running_.load(); }
    void wake() noexcept override { idle_.wake(); }
    bool isIdle() const noexcept override { return idle_.isIdle(); }
    std::optional<AudioTime> wakeTime() const noexcept override;
    void dropQueued() noexcept override;
    bool sleepAfterDrop() noexcept override;
    bool isDropping() const noexcept override { return dropState_.load() != noDrop; }
    std::optional<AudioTime> beginRewrite(bool overRest = false) noexcept override;
    bool endRewrite(std::int64_t crossSampleTime, bool sameMusic) noexcept override;
    bool isRewriting() const noexcept override { return splicing_.load() || rewrite_.load() != noRewrite; }
    bool isRenderingChange() const noexcept override {
        return (splicing_.load() && !resting_.load()) || rewrite_.load() != noRewrite;
    }
    /// Times the stream ran dry while it played, or woke later than a start was planned from
    /// (the render thread fell behind): each delays what follows it. Any thread.
    std::uint64_t underflowCount() const noexcept { return underflows_.load(); }
    /// The moment on the time stamps' clock that is heard now: the host clock less what dry runs
    /// have held the stream back by since it last started from empty.
    std::uint64_t currentHostTime() const noexcept override;
    /// How far behind the host clock what is heard runs (see `currentHostTime`); seconds.
    double heardLagSeconds() const noexcept { return double(heardLag_.load()) / double(HostClock::ticksPerSecond); }
    std::optional<std::string> lostReason() const override;
    bool formatChangePending() const noexcept override { return sinkRate_.load() != 0; }
    bool adoptChangedFormat() override;

    struct Stream;

private:
    PulseAudioOutputDevice(std::string sinkName, AudioFormat format);
    void run(AudioRenderer& renderer);
    bool openStream(std::string& error);
    /// Measures `startDelay_` on the fresh stream with silence; false when the server went.
    bool measureStartDelay();
    void setLost(std::optional<std::string> reason);
    /// The sample time of the first block written at `now` into a stream that starts from
    /// empty: heard the start delay later, the idle span skipped.
    std::int64_t sampleTimeFrom(std::uint64_t now) const noexcept;

    /// Any thread: wakes the render thread for a drop or a rewrite just asked.
    void wakeForChange() noexcept;
    /// Sets a rewrite's step (or the splice's state) and wakes whoever waits for either.
    void setRewriteStep(int step) noexcept;
    void setSplicing(bool splicing) noexcept;
    /// Waits (without spinning) until `done` holds or `deadline` passes; `done`'s last value.
    template <typename Done> bool waitForRewrite(Done done, std::chrono::steady_clock::time_point deadline);

    std::string sinkName_;
    AudioFormat format_;
    std::unique_ptr<Stream> stream_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> dropRequested_{false};
    // A rewrite's steps: none, asked (main thread), gone back to `rewoundFrom_` (render thread),
    // ended with `crossAt_` (main thread), refused (render thread).
    enum RewriteStep : int { noRewrite, rewriteAsked, rewound, rewriteEnded, rewriteRefused };
    std::atomic<int> rewrite_{noRewrite};
    // Render thread: a new rendering is being spliced into the queue.
    std::atomic<bool> splicing_{false};
    // Render thread: of `splicing_`, only the rest after a splice is left (the queue deep again).
    std::atomic<bool> resting_{false};
    // The rewrite asked last waited for a splice or a rest to end (main thread).
    std::atomic<bool> askWaited_{false};
    // Wakes the main thread waiting for a step of a rewrite, or the render thread waiting for its end.
    std::mutex rewriteMutex_;
    std::condition_variable rewriteChanged_;
    // Set with a drop or a rewrite asked: the render thread, waiting for room, goes to take it
    // at once rather than after up to two blocks.
    std::atomic<bool> changeWake_{false};
    // Held while the render thread replaces `stream_`, and by the main thread to wake it.
    std::mutex streamMutex_;
    std::atomic<std::int64_t> rewoundFrom_{0};
    std::atomic<std::int64_t> crossAt_{0};
    std::atomic<bool> sameMusic_{false};
    // Render thread (read by the main thread while it waits for it, or sleeps): the time stamps
    // given to the renderer run this far ahead of the frames' places in the server's queue, by
    // the offsets renderings were met at.
    std::atomic<std::int64_t> stampShift_{0};
    std::atomic<std::uint64_t> underflows_{0};
    // Host ticks by which what is heard runs behind the time stamps' clock (see `currentHostTime`).
    std::atomic<std::int64_t> heardLag_{0};
    // The queue the stream keeps now (see `queueStepSeconds`); the render thread's (before it
    // starts, the opening thread's).
    double queueTarget_ = queueSeconds;
    // From the first write into an empty stream to the moment its first frame is heard.
    std::atomic<double> startDelay_{0.0};
    // The sink's rate when the server came back at another one; 0 when none is pending.
    std::atomic<std::uint32_t> sinkRate_{0};
    // Render thread; read by the main thread only while the thread sleeps.
    std::atomic<std::uint64_t> baseHostTime_{0};
    std::atomic<std::int64_t> sampleTime_{0};
    // The first sample time a sleeping thread's next block was promised (`wakeTime`); -1: none.
    mutable std::atomic<std::int64_t> promisedWake_{-1};
    // A drop under way (`dropQueued`), and whether the thread is to sleep after it.
    static constexpr int noDrop = 0, dropping = 1, droppingToSleep = 2;
    std::atomic<int> dropState_{noDrop};
    IdleWait idle_;
    mutable std::mutex lostMutex_;
    std::optional<std::string> lost_;
    std::thread thread_;
};

}  // namespace ostinel
