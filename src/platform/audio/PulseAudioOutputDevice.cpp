#include "platform/audio/PulseAudioOutputDevice.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/HostClock.h"

#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <system_error>
#include <utility>
#include <vector>

namespace ostinel {

namespace {

const char* const applicationName = "Ostinel";

struct CrossGains {
    float old;
    float fresh;
};

/// The gains `into` frames into a cross of `length` frames: linear (alike sounds keep their
/// level), or of equal power (unlike ones keep their summed power rather than dipping halfway).
CrossGains crossGains(float into, float length, bool equalPower) {
    const float x = std::clamp(into / length, 0.0f, 1.0f);
    if (!equalPower) return {1.0f - x, x};
    const float angle = 0.5f * float(std::numbers::pi) * x;
    return {std::cos(angle), std::sin(angle)};
}

}  // namespace

// One playback stream on its own connection, driven by the client library's thread; every call
// here blocks the calling (render) thread only as a blocking write would. The stream can be
// corked, which lets the server suspend the sink while nothing plays.
// The client library's thread wakes a waiting writer only when what it waits for has come: room
// for its whole block, or the timing it asked for. Woken at every write request and timing
// report instead, the render thread woke six to seven times per block. Timing is asked for only
// when wanted (at the start delay's measurement), not after every write.
struct PulseAudioOutputDevice::Stream {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    int error = 0;
    bool corked = false;
    // Lock held: the writable bytes a waiting writer needs (0: nobody waits for room).
    std::size_t wantWritable = 0;
    std::atomic<std::uint64_t>* underflows = nullptr;
    // Lock held: a timing report asked for and not yet read (see `polledPlayingLatency`).
    pa_operation* timingRequest = nullptr;

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
        if (!loop) return;
        pa_threaded_mainloop_stop(loop);
        if (timingRequest) pa_operation_unref(timingRequest);
        if (stream) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_free(loop);
    }

    static void signal(void* user) { pa_threaded_mainloop_signal(static_cast<Stream*>(user)->loop, 0); }

    /// Lock held: the connection and the stream are usable; otherwise `error` says why.
    bool good() {
        if (!context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
            (stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))) {
            error = context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED;
            if (error == PA_OK) error = PA_ERR_CONNECTIONTERMINATED;
            return false;
        }
        return true;
    }

    /// Lock held: waits for an operation; false when it failed or the connection went.
    bool await(pa_operation* operation) {
        if (!operation) {
            good();
            return false;
        }
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            if (!good()) {
                pa_operation_cancel(operation);
                break;
            }
            pa_threaded_mainloop_wait(loop);
        }
        pa_operation_unref(operation);
        return good();
    }

    bool open(const pa_sample_spec& spec, const pa_buffer_attr& attributes) {
        loop = pa_threaded_mainloop_new();
        if (!loop) return false;
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), applicationName);
        if (!context) return false;
        pa_context_set_state_callback(context, [](pa_context*, void* user) { signal(user); }, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error = pa_context_errno(context);
            return false;
        }
        pa_threaded_mainloop_lock(loop);
        if (pa_threaded_mainloop_start(loop) < 0) {
            pa_threaded_mainloop_unlock(loop);
            return false;
        }
        bool ok = false;
        while (good() && pa_context_get_state(context) != PA_CONTEXT_READY) pa_threaded_mainloop_wait(loop);
        if (good()) stream = pa_stream_new(context, "Playback", &spec, nullptr);
        if (stream) {
            pa_stream_set_state_callback(stream, [](pa_stream*, void* user) { signal(user); }, this);
            pa_stream_set_write_callback(
                stream,
                [](pa_stream*, std::size_t writable, void* user) {
                    auto* self = static_cast<Stream*>(user);
                    if (self->wantWritable > 0 && writable >= self->wantWritable) signal(user);
                },
                this);
            pa_stream_set_underflow_callback(
                stream,
                [](pa_stream*, void* user) {
                    if (auto* count = static_cast<Stream*>(user)->underflows) count->fetch_add(1);
                },
                this);
            // Early requests: the server asks the sink for only `minreq` of latency (a start from
            // a corked stream is heard that soon) and keeps `tlength` as our queue, which rides
            // out a thread that is held up. Adjusted latency would give half of it to the sink.
            const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_EARLY_REQUESTS);
            if (pa_stream_connect_playback(stream, nullptr, &attributes, flags, nullptr, nullptr) >= 0) {
                while (good() && pa_stream_get_state(stream) != PA_STREAM_READY) pa_threaded_mainloop_wait(loop);
                ok = good();
            } else {
                good();
            }
        } else if (error == PA_OK) {
            error = pa_context_errno(context);
        }
        pa_threaded_mainloop_unlock(loop);
        return ok;
    }

    /// With the loop locked: waits until the stream has room for `bytes` (at most half its
    /// queue, so that a block goes in one piece after one wake); false when it went.
    bool awaitRoomLocked(std::size_t bytes, const std::atomic<bool>* interrupt = nullptr) {
        if (const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream))
            bytes = std::min<std::size_t>(bytes, std::max<std::size_t>(attributes->tlength / 2, 1));
        return awaitWritableLocked(bytes, interrupt);
    }

    bool awaitWritableLocked(std::size_t bytes, const std::atomic<bool>* interrupt = nullptr) {
        while (true) {
            if (!good()) return false;
            const std::size_t writable = pa_stream_writable_size(stream);
            if (writable == std::size_t(-1)) return good() && false;
            if (writable >= bytes || (interrupt && interrupt->load())) return true;
            wantWritable = bytes;
            pa_threaded_mainloop_wait(loop);
            wantWritable = 0;
        }
    }

    /// Waits until the stream has room for `bytes` (at most half its queue), or until
    /// `interrupt` is set and `wake` called; false when it went.
    bool waitForRoom(std::size_t bytes, const std::atomic<bool>& interrupt) {
        pa_threaded_mainloop_lock(loop);
        const bool ok = awaitRoomLocked(bytes, &interrupt);
        pa_threaded_mainloop_unlock(loop);
        return ok;
    }

    /// Any thread: a waiting writer looks again at what it waits for. Not under the loop's
    /// lock: on cores shared with heavy work the loop's own thread and the writer take it back
    /// and forth, and a caller waiting its turn was held up for more than a second (a mixer
    /// change or a Pause with it). A writer about to wait as the signal goes misses it and
    /// looks again at the server's next request instead, a block later.
    void wake() { pa_threaded_mainloop_signal(loop, 0); }

    /// Waits until the stream holds at most `bytes` queued (or until `interrupt` is set and
    /// `wake` called); false when it went.
    bool waitUntilQueuedAtMost(std::size_t bytes, const std::atomic<bool>* interrupt = nullptr) {
        pa_threaded_mainloop_lock(loop);
        const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream);
        const bool ok = attributes ? awaitWritableLocked(attributes->tlength > bytes ? attributes->tlength - bytes : 1, interrupt)
                                   : good();
        pa_threaded_mainloop_unlock(loop);
        return ok;
    }

    /// Writes all of `data`, waiting while the stream is full.
    bool write(const float* data, std::size_t bytes) {
        pa_threaded_mainloop_lock(loop);
        const auto* at = reinterpret_cast<const std::uint8_t*>(data);
        bool ok = true;
        while (bytes > 0) {
            if (!awaitRoomLocked(bytes)) {
                ok = false;
                break;
            }
            const std::size_t writable = pa_stream_writable_size(stream);
            const std::size_t n = std::min(writable, bytes);
            if (pa_stream_write(stream, at, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                error = pa_context_errno(context);
                ok = false;
                break;
            }
            at += n;
            bytes -= n;
        }
        pa_threaded_mainloop_unlock(loop);
        return ok;
    }

    /// The stream's latency from a timing report asked for now (interpolated to the moment of
    /// the call); none when the stream went.
    std::optional<pa_usec_t> latency() {
        pa_threaded_mainloop_lock(loop);
        std::optional<pa_usec_t> result;
        // A report that crossed a write can leave it unknown: asked again then.
        for (int tries = 0; tries < 4 && !result; ++tries) {
            if (!await(pa_stream_update_timing_info(stream, [](pa_stream*, int, void* user) { signal(user); }, this)))
                break;
            pa_usec_t usec = 0;
            int negative = 0;
            if (pa_stream_get_latency(stream, &usec, &negative) >= 0) {
                result = negative ? 0 : usec;
            } else if (pa_context_errno(context) != PA_ERR_NODATA) {
                good();
                break;
            }
        }
        pa_threaded_mainloop_unlock(loop);
        return result;
    }

    /// As `latency`, without waiting for the server: the first call asks for a timing report,
    /// a later one reads it once it has come (and asks again when it came while the server did
    /// not play the stream, as after running dry until its start blocks are in). None until then.
    /// Right after a dry run the queue is nearly empty, and a wait for the server's answer on a
    /// busy machine would run it dry again.
    std::optional<pa_usec_t> polledPlayingLatency() {
        pa_threaded_mainloop_lock(loop);
        std::optional<pa_usec_t> result;
        if (!timingRequest) {
            timingRequest = pa_stream_update_timing_info(stream, [](pa_stream*, int, void*) {}, nullptr);
        } else if (const pa_operation_state_t state = pa_operation_get_state(timingRequest); state != PA_OPERATION_RUNNING) {
            pa_operation_unref(timingRequest);
            timingRequest = nullptr;
            const pa_timing_info* info = state == PA_OPERATION_DONE ? pa_stream_get_timing_info(stream) : nullptr;
            pa_usec_t usec = 0;
            int negative = 0;
            if (info && info->playing && !info->read_index_corrupt && !info->write_index_corrupt &&
                pa_stream_get_latency(stream, &usec, &negative) >= 0)
                result = negative ? 0 : usec;
        }
        pa_threaded_mainloop_unlock(loop);
        return result;
    }

    /// Forgets a timing report asked for by `polledPlayingLatency` (it tells of a stream since
    /// gone dry or started again).
    void forgetTimingRequest() {
        pa_threaded_mainloop_lock(loop);
        if (timingRequest) {
            pa_operation_cancel(timingRequest);
            pa_operation_unref(timingRequest);
            timingRequest = nullptr;
        }
        pa_threaded_mainloop_unlock(loop);
    }

    /// The server's read and write index (bytes) from a timing report asked for now; none when
    /// the server cannot tell or the stream went.
    std::optional<std::pair<std::int64_t, std::int64_t>> indexes() {
        pa_threaded_mainloop_lock(loop);
        std::optional<std::pair<std::int64_t, std::int64_t>> result;
        if (await(pa_stream_update_timing_info(stream, [](pa_stream*, int, void* user) { signal(user); }, this))) {
            const pa_timing_info* info = pa_stream_get_timing_info(stream);
            if (info && !info->read_index_corrupt && !info->write_index_corrupt)
                result = std::make_pair(std::int64_t(info->read_index), std::int64_t(info->write_index));
        }
        pa_threaded_mainloop_unlock(loop);
        return result;
    }

    /// Writes `data` over what the queue holds from byte `index` on.
    bool writeAt(std::int64_t index, const float* data, std::size_t bytes) {
        pa_threaded_mainloop_lock(loop);
        bool ok = good() && pa_stream_write(stream, data, bytes, nullptr, index, PA_SEEK_ABSOLUTE) >= 0;
        if (!ok && error == PA_OK) error = pa_context_errno(context);
        pa_threaded_mainloop_unlock(loop);
        return ok;
    }

    /// Asks the server to keep `bytes` queued from now on; false when the stream went.
    bool setQueueLength(std::uint32_t bytes) {
        pa_threaded_mainloop_lock(loop);
        bool ok = good();
        if (const pa_buffer_attr* current = ok ? pa_stream_get_buffer_attr(stream) : nullptr) {
            pa_buffer_attr attributes = *current;
            attributes.tlength = bytes;
            ok = await(pa_stream_set_buffer_attr(stream, &attributes, [](pa_stream*, int, void* user) { signal(user); }, this));
        }
        pa_threaded_mainloop_unlock(loop);
        return ok;
    }

    /// Corks the stream and drops what it holds (true), or uncorks it. Corked before the drop,
    /// so it never runs dry while playing.
    bool cork(bool corked) {
        pa_threaded_mainloop_lock(loop);
        bool ok = await(pa_stream_cork(stream, corked ? 1 : 0, [](pa_stream*, int, void* user) { signal(user); }, this));
        if (ok && corked) ok = await(pa_stream_flush(stream, [](pa_stream*, int, void* user) { signal(user); }, this));
        pa_threaded_mainloop_unlock(loop);
        if (ok) this->corked = corked;
        return ok;
    }
};

namespace {

// Asks the server for its default sink's name and rate. Bounded: a server that does not answer
// within the deadline counts as absent.
struct SinkQuery {
    bool done = false;
    std::string defaultSink;
    std::string description;
    std::uint32_t rate = 0;
};

bool querySink(SinkQuery& query) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), applicationName);
    bool ok = false;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        enum class Step { connecting, serverInfo, sinkInfo, finished } step = Step::connecting;
        while (step != Step::finished && std::chrono::steady_clock::now() < deadline) {
            if (pa_mainloop_prepare(loop, 100'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                break;
            if (step == Step::connecting) {
                const pa_context_state_t state = pa_context_get_state(context);
                if (!PA_CONTEXT_IS_GOOD(state)) break;
                if (state != PA_CONTEXT_READY) continue;
                step = Step::serverInfo;
                pa_operation* op = pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* user) {
                        auto* q = static_cast<SinkQuery*>(user);
                        if (info && info->default_sink_name) q->defaultSink = info->default_sink_name;
                        if (info) q->rate = info->sample_spec.rate;
                        q->done = true;
                    },
                    &query);
                if (!op) break;
                pa_operation_unref(op);
            } else if (step == Step::serverInfo && query.done) {
                query.done = false;
                if (query.defaultSink.empty()) {
                    step = Step::finished;
                    ok = true;
                    continue;
                }
                step = Step::sinkInfo;
                pa_operation* op = pa_context_get_sink_info_by_name(
                    context, query.defaultSink.c_str(),
                    [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                        auto* q = static_cast<SinkQuery*>(user);
                        if (info) {
                            q->rate = info->sample_spec.rate;
                            if (info->description) q->description = info->description;
                        }
                        if (eol != 0) q->done = true;
                    },
                    &query);
                if (!op) break;
                pa_operation_unref(op);
            } else if (step == Step::sinkInfo && query.done) {
                step = Step::finished;
                ok = true;  // a sink that vanished meanwhile still leaves the server's rate
            }
        }
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return ok;
}

}  // namespace

std::unique_ptr<PulseAudioOutputDevice> PulseAudioOutputDevice::openDefault() {
    SinkQuery query;
    if (!querySink(query)) return nullptr;
    double rate = query.rate;
    if (!(rate >= 8000.0 && rate <= 384000.0)) rate = 48000.0;
    std::string name = !query.description.empty() ? query.description
                       : !query.defaultSink.empty() ? query.defaultSink
                                                    : std::string("default");
    auto device = std::unique_ptr<PulseAudioOutputDevice>(new PulseAudioOutputDevice(std::move(name), AudioFormat(rate, 2)));
    std::string error;
    if (!device->openStream(error) || !device->measureStartDelay()) return nullptr;
    // The render thread opens its own stream: the client library's thread, created then,
    // inherits the render thread's priority.
    device->stream_.reset();
    return device;
}

PulseAudioOutputDevice::PulseAudioOutputDevice(std::string sinkName, AudioFormat format)
    : sinkName_(std::move(sinkName)), format_(format) {}

PulseAudioOutputDevice::~PulseAudioOutputDevice() { stop(); }

bool PulseAudioOutputDevice::openStream(std::string& error) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = static_cast<std::uint32_t>(std::lround(format_.sampleRate));
    spec.channels = 2;
    const std::uint32_t frameBytes = 2 * sizeof(float);
    pa_buffer_attr attributes{};
    attributes.maxlength = std::uint32_t(-1);
    attributes.tlength = std::uint32_t(std::lround(queueTarget_ * format_.sampleRate)) * frameBytes;
    // A start from empty plays as soon as its first blocks arrive, not once the queue is full.
    attributes.prebuf = startBlocks * blockFrames * frameBytes;
    attributes.minreq = blockFrames * frameBytes;
    attributes.fragsize = std::uint32_t(-1);
    auto stream = std::make_unique<Stream>();
    stream->underflows = &underflows_;
    if (!stream->open(spec, attributes)) {
        error = pa_strerror(stream->error != PA_OK ? stream->error : PA_ERR_INTERNAL);
        return false;
    }
    std::lock_guard lock(streamMutex_);
    stream_ = std::move(stream);
    return true;
}

bool PulseAudioOutputDevice::measureStartDelay() {
    // The server starts playing once the first blocks are in; what then passes until a frame is
    // heard is the sink's share. Measured on silence, before any block is rendered, so no time
    // stamp ever has to move while something plays.
    const double rate = format_.sampleRate;
    std::vector<float> silence(2 * std::size_t(blockFrames), 0.0f);
    const std::int64_t fillFrames = 4 * std::int64_t(blockFrames);
    const std::uint64_t start = HostClock::now();
    std::int64_t written = 0;
    std::optional<std::int64_t> best;
    while (written < fillFrames + 8 * std::int64_t(blockFrames)) {
        if (!stream_->write(silence.data(), silence.size() * sizeof(float))) return false;
        written += blockFrames;
        if (written < fillFrames) continue;
        const std::optional<pa_usec_t> usec = stream_->latency();
        if (!usec) return false;
        if (*usec > 2'000'000) continue;
        // The first frame was heard at now + latency - (written frames): its delay after start.
        const std::int64_t delay = HostClock::difference(HostClock::now() + std::uint64_t(*usec) * 1000, start) -
                                   HostClock::ticksForFrames(written, rate);
        best = best ? std::min(*best, delay) : delay;  // late wake-ups only ever add
    }
    // Corked and emptied: the render thread's first start uncorks it.
    if (!stream_->cork(true)) return false;
    if (best) startDelay_.store(std::clamp(double(*best) / 1e9, 0.0, queueSeconds));
    return true;
}

std::optional<std::string> PulseAudioOutputDevice::lostReason() const {
    std::lock_guard lock(lostMutex_);
    return lost_;
}

void PulseAudioOutputDevice::setLost(std::optional<std::string> reason) {
    {
        std::lock_guard lock(lostMutex_);
        if (lost_.has_value() == reason.has_value()) return;
        lost_ = std::move(reason);
    }
    notifyStatus();
}

std::int64_t PulseAudioOutputDevice::sampleTimeFrom(std::uint64_t now) const noexcept {
    const std::uint64_t heard = now + HostClock::hostTimeForSeconds(startDelay_.load());
    return std::max(sampleTime_.load(),
                    HostClock::framesForTicks(HostClock::difference(heard, baseHostTime_.load()), format_.sampleRate));
}

std::optional<AudioTime> PulseAudioOutputDevice::wakeTime() const noexcept {
    // The thread sleeps: its clock fields hold still until the wake.
    if (!idle_.isIdle() || baseHostTime_.load() == 0) return std::nullopt;
    const std::int64_t sample = sampleTimeFrom(HostClock::now());
    promisedWake_.store(sample);
    const std::int64_t stamp = sample + stampShift_.load();
    return AudioTime::with(baseHostTime_.load() + std::uint64_t(HostClock::ticksForFrames(stamp, format_.sampleRate)),
                           stamp, format_.sampleRate);
}

std::uint64_t PulseAudioOutputDevice::currentHostTime() const noexcept {
    return HostClock::now() - std::uint64_t(heardLag_.load());
}

void PulseAudioOutputDevice::wakeForChange() noexcept {
    // A thread waiting for room in the server's queue (up to two blocks) is woken to take it.
    changeWake_.store(true);
    try {
        std::lock_guard lock(streamMutex_);
        if (stream_) stream_->wake();
    } catch (const std::system_error&) {
        // Not woken: the thread takes the change once there is room.
    }
}

void PulseAudioOutputDevice::dropQueued() noexcept {
    int none = noDrop;
    dropState_.compare_exchange_strong(none, dropping);
    dropRequested_.store(true);
    wakeForChange();
}

bool PulseAudioOutputDevice::sleepAfterDrop() noexcept {
    int state = dropping;
    return dropState_.compare_exchange_strong(state, droppingToSleep) || state == droppingToSleep;
}

void PulseAudioOutputDevice::setRewriteStep(int step) noexcept {
    {
        std::lock_guard lock(rewriteMutex_);
        rewrite_.store(step);
    }
    rewriteChanged_.notify_all();
}

void PulseAudioOutputDevice::setSplicing(bool splicing) noexcept {
    resting_.store(false);
    if (splicing_.load() == splicing) return;
    {
        std::lock_guard lock(rewriteMutex_);
        splicing_.store(splicing);
    }
    rewriteChanged_.notify_all();
}

template <typename Done>
bool PulseAudioOutputDevice::waitForRewrite(Done done, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(rewriteMutex_);
    return rewriteChanged_.wait_until(lock, deadline, done);
}

std::optional<AudioTime> PulseAudioOutputDevice::beginRewrite(bool overRest) noexcept {
    if (!running_.load() || idle_.isIdle()) return std::nullopt;
    try {
        // A change that comes while the last one is still being spliced in waits for it (its
        // rendering is not thrown away half done, which would leave the queue to run dry under
        // a burst) and then takes its place from where the server is then.
        // One that waited keeps the short rest after it: the caller (a seek, a start) is held
        // up for as long as a rest lasts.
        // One over the rest is taken as soon as the rendering in flight is in the queue.
        askWaited_.store(splicing_.load() && !(overRest && resting_.load()));
        waitForRewrite([this, overRest] { return !splicing_.load() || (overRest && resting_.load()) || stopRequested_.load(); },
                       std::chrono::steady_clock::now() +
                           std::chrono::microseconds(std::lround(spliceWaitSeconds * 1e6)));
        int step = noRewrite;
        if (!rewrite_.compare_exchange_strong(step, rewriteAsked)) return std::nullopt;
        wakeForChange();
        // The thread takes it when it next comes round (it waits for room two blocks at a time),
        // after one question to the server. A thread held up longer is not waited for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        waitForRewrite([this] { return rewrite_.load() != rewriteAsked; }, deadline);
        step = rewrite_.load();
        if (step == rewound) {
            const std::int64_t from = rewoundFrom_.load();
            return AudioTime::with(baseHostTime_.load() + std::uint64_t(HostClock::ticksForFrames(from, format_.sampleRate)),
                                   from, format_.sampleRate);
        }
        if (step == rewriteRefused) {
            setRewriteStep(noRewrite);
            return std::nullopt;
        }
        // Taken, and given up on before this thread came round to see it (a busy machine): the
        // thread went on from where it went back. Nothing is waited for any more.
        if (step == noRewrite) return std::nullopt;
        step = rewriteAsked;
        if (rewrite_.compare_exchange_strong(step, noRewrite)) return std::nullopt;
        // Taken just now.
        if (step == rewound) {
            const std::int64_t from = rewoundFrom_.load();
            return AudioTime::with(baseHostTime_.load() + std::uint64_t(HostClock::ticksForFrames(from, format_.sampleRate)),
                                   from, format_.sampleRate);
        }
        if (step == rewriteRefused) setRewriteStep(noRewrite);
        return std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

bool PulseAudioOutputDevice::endRewrite(std::int64_t crossSampleTime, bool sameMusic) noexcept {
    crossAt_.store(crossSampleTime);
    sameMusic_.store(sameMusic);
    bool ended = false;
    {
        std::lock_guard lock(rewriteMutex_);
        int step = rewound;
        ended = rewrite_.compare_exchange_strong(step, rewriteEnded);
    }
    rewriteChanged_.notify_all();
    return ended;
}

void PulseAudioOutputDevice::start(AudioRenderer& renderer) {
    if (running_.load()) return;
    stopRequested_.store(false);
    idle_.clear();
    idle_.setIdle(false);
    baseHostTime_.store(0);
    sampleTime_.store(0);
    running_.store(true);
    try {
        thread_ = std::thread([this, &renderer] { run(renderer); });
    } catch (const std::exception& e) {
        running_.store(false);
        throw AudioGraphError(std::string("Cannot start the audio output thread: ") + e.what());
    }
}

void PulseAudioOutputDevice::run(AudioRenderer& renderer) {
    raiseRenderThreadPriority();
    const double rate = format_.sampleRate;
    std::vector<float> planar(2 * std::size_t(blockFrames));
    std::vector<float> interleaved(2 * std::size_t(blockFrames));
    static_assert(startBlocks <= writeBlocks);
    std::vector<float> chunk(2 * std::size_t(blockFrames) * writeBlocks);
    float* channels[2] = {planar.data(), planar.data() + blockFrames};
    std::int64_t queueFrames = std::lround(queueTarget_ * rate);
    // Below this a sample is silence to the ear (-80 dB): a stretcher's decaying tail may never
    // reach zero.
    constexpr float quiet = 1e-4f;
    std::int64_t lastSoundEnd = 0;
    bool resync = true;
    bool starting = true;
    std::uint32_t filling = 0;
    bool reconnected = false;
    // A copy of what was written, by sample time, for the fall of a dropped queue.
    std::int64_t keptFrames = 1;
    while (keptFrames < 2 * std::lround(maximumQueueSeconds * rate) + 8 * std::int64_t(blockFrames)) keptFrames *= 2;
    std::vector<float> kept(2 * std::size_t(keptFrames), 0.0f);
    auto keep = [&](const float* data, std::int64_t first, std::int64_t frames) {
        for (std::int64_t i = 0; i < frames; ++i) {
            const std::size_t at = 2 * std::size_t((first + i) & (keptFrames - 1));
            kept[at] = data ? data[2 * i] : 0.0f;
            kept[at + 1] = data ? data[2 * i + 1] : 0.0f;
        }
    };
    const std::int64_t dropFallFrames = std::max<std::int64_t>(1, std::lround(dropFallSeconds * rate));
    std::vector<float> rewrite;
    rewrite.reserve(kept.size());
    // What the server holds ends at this sample time (its write index); `kept` mirrors it.
    std::int64_t queuedEnd = 0;
    // Splicing (after a rewrite): what is rendered replaces what the queue holds, new from
    // `freshFrom` on, until it reaches the queue's end.
    bool splicing = false;
    std::int64_t freshFrom = 0;
    const std::int64_t pendingFrames = 32 * std::int64_t(blockFrames);
    std::vector<float> pending(2 * std::size_t(pendingFrames), 0.0f);
    std::int64_t pendStart = 0;
    std::int64_t pendCount = 0;
    bool pendHeard = false;  // the queue holds the new sound up to `pendStart`
    bool align = false;      // the new rendering is yet to be met where it matches the queue best
    const std::int64_t alignFrames = std::lround(alignSeconds * rate);
    // Splicing: what is rendered (`pending`, from `pendStart` to `sampleTime_`) replaces the queue
    // from the first frame the server has not yet got to when it is written, and no sooner than
    // `freshFrom`: where the server already plays what was queued, the new sound crosses in from
    // it over `dropFallFrames`. It is written only once it reaches `spliceLead` past that frame,
    // so that the next chunk comes before the server has played it out. Short of the queue's
    // end, it crosses back into what was queued after it (the rest of the queue is written again
    // behind it, so the queue keeps its depth), and its last frames stay pending for the next
    // write to begin under. Should the next write come late, the old sound plays on there for a
    // moment rather than a hole. Where the server has got past what is pending, nothing is
    // written; the queue plays on and the new sound goes in later.
    constexpr std::int64_t spliceLead = 2 * std::int64_t(blockFrames);
    // The first write of a new rendering goes out once it reaches a block past where it crosses
    // in (and its crossing in and back out, whole): the change is heard that much sooner, and the
    // server is still a block and the write's margin from the end of what it wrote when the next
    // block comes.
    const std::int64_t firstSpliceLead = std::max<std::int64_t>(blockFrames, 2 * dropFallFrames);
    // Of the first block rendered for a change, only this many frames (when not 0): the blocks
    // after it then begin where the change comes in, and the block that starts a stretcher
    // afresh there is enough for the first write.
    std::uint32_t shortBlock = 0;
    // Deeper by as much as the queue has grown (see `queueStepSeconds`): a machine that ran the
    // stream dry holds the render thread up at a change as long as in steady play.
    const auto safeFramesFor = [&](double queue) {
        return std::max<std::int64_t>(std::lround((safeDepthSeconds + queue - queueSeconds) * rate),
                                      spliceLead + std::int64_t(blockFrames));
    };
    std::int64_t safeFrames = safeFramesFor(queueTarget_);
    // A rewrite's commands are waited for until the server holds no more than this: enough to
    // render what it then has to catch up with before the queue runs out.
    std::int64_t lateFloorFrames = safeFrames / 2;
    const auto dropPendingBefore = [&](std::int64_t first) {
        const std::int64_t d = std::clamp<std::int64_t>(first - pendStart, 0, pendCount);
        if (d == 0) return;
        std::copy(pending.begin() + 2 * std::ptrdiff_t(d), pending.begin() + 2 * std::ptrdiff_t(pendCount), pending.begin());
        pendStart += d;
        pendCount -= d;
        pendHeard = false;  // the queue holds what it held before there
    };
    // After a splice, a rest (see `restSeconds`) at the safe depth before another change is
    // taken: up to this sample time.
    std::int64_t restUntil = -1;
    const std::int64_t restFrames = std::lround(restSeconds * rate);
    const std::int64_t burstRestFrames = std::lround(burstRestSeconds * rate);
    // A change taken as soon as a rest ended was waiting for it: the burst goes on, and from its
    // third change on the rest after each is the longer one (a change or two in quick succession
    // keep the short rest).
    std::chrono::steady_clock::time_point restEnded{};
    int burstChanges = 0;
    // The rest after a splice begins with the queue filled up again to the safe depth: a change
    // ended with the queue shallower (the new rendering came late and took over only as the old
    // queue ran out) and one taken over the rest at once would leave it shallower still, until a
    // burst ran it dry. Until then a change over the rest waits too (`resting_` is not yet set).
    bool refilling = false;
    const auto endSplice = [&](std::int64_t end) {
        splicing = false;
        align = false;
        restUntil = end + (burstChanges >= 2 ? burstRestFrames : restFrames);
        refilling = true;
    };
    // The server's read and write index, and how far past the read index a write may begin
    // that it is sure to reach before the server does: a block (what the sink may have taken
    // ahead), and as long again as the question took (on a busy machine the answer is old by
    // the time it comes, and the write takes as long to arrive). A write that began where the
    // server already was would be heard from its middle: a cut, where a cross was meant.
    const auto askIndexes = [&](std::int64_t& margin) {
        const std::uint64_t asked = HostClock::now();
        const std::optional<std::pair<std::int64_t, std::int64_t>> at = stream_->indexes();
        const std::int64_t took = HostClock::framesForTicks(HostClock::difference(HostClock::now(), asked), rate);
        margin = std::int64_t(blockFrames) + 2 * std::max<std::int64_t>(took, 0);
        return at;
    };
    // How alike what the queue holds over [from, to) and the new rendering `d` later are (sample
    // times, both at hand there): their normalized correlation; none where either is silent.
    const auto likeness = [&](std::int64_t from, std::int64_t to, std::int64_t d) -> std::optional<double> {
        double product = 0.0, oldEnergy = 0.0, newEnergy = 0.0;
        for (std::int64_t t = from; t < to; ++t) {
            const std::size_t q = 2 * std::size_t(t & (keptFrames - 1));
            const std::size_t k = 2 * std::size_t(t + d - pendStart);
            for (std::size_t c = 0; c < 2; ++c) {
                product += double(kept[q + c]) * double(pending[k + c]);
                oldEnergy += double(kept[q + c]) * double(kept[q + c]);
                newEnergy += double(pending[k + c]) * double(pending[k + c]);
            }
        }
        if (oldEnergy <= 0.0 || newEnergy <= 0.0) return std::nullopt;
        return product / std::sqrt(oldEnergy * newEnergy);
    };
    // Whether what the queue holds and the new rendering differ over [from, to) so much that a
    // plain cross would dip: two renderings of one tone that meet out of phase, or different
    // music. Then the cross keeps their summed power instead.
    const auto crossesUnlike = [&](std::int64_t from, std::int64_t to) {
        const std::optional<double> alike = likeness(std::max(from, pendStart), std::min(to, pendStart + pendCount), 0);
        return alike && *alike < 0.5;
    };
    // The offset of the new rendering where it matches best what the queue holds over a
    // crossing, by normalized cross-correlation: `d` later in it than planned, crossed into at
    // `start` (or, for an earlier one, `-d` later in the queue: the new rendering has nothing
    // before its planned start). 0 when they match nowhere well (a plain cross of unlike sound
    // follows). Within `alignFrames` either way; of offsets that match about as well, the one
    // that takes the stamps' shift nearest to none.
    std::vector<double> matches(2 * std::size_t(alignFrames) + 1);
    const auto alignmentAt = [&](std::int64_t start) {
        const std::int64_t shift = stampShift_.load();
        const auto match = [&](std::int64_t d) {
            const std::int64_t at = start + std::max<std::int64_t>(0, -d);
            if (at + dropFallFrames > queuedEnd || at + d + dropFallFrames > pendStart + pendCount) return -1.0;
            return likeness(at, at + dropFallFrames, d).value_or(-1.0);
        };
        const std::int64_t lo = std::max(-alignFrames, -alignFrames - shift);
        const std::int64_t hi = std::min(alignFrames, alignFrames - shift);
        double bestMatch = -1.0;
        std::int64_t best = 0;
        for (std::int64_t d = lo; d <= hi; ++d)
            if ((matches[std::size_t(d - lo)] = match(d)) > bestMatch) {
                bestMatch = matches[std::size_t(d - lo)];
                best = d;
            }
        if (bestMatch < 0.5) return std::int64_t(0);  // unlike sound: met where planned
        for (std::int64_t d = lo; d <= hi; ++d)
            if (matches[std::size_t(d - lo)] >= bestMatch - 0.02 && std::abs(shift + d) < std::abs(shift + best)) best = d;
        return best;
    };
    auto splice = [&]() {
        constexpr std::int64_t frameBytes = 2 * sizeof(float);
        std::int64_t margin = 0;
        const std::optional<std::pair<std::int64_t, std::int64_t>> at = askIndexes(margin);
        const std::int64_t read = at ? queuedEnd - (at->second - at->first) / frameBytes : 0;
        std::int64_t start = std::max({freshFrom, pendStart, read + margin});
        if (align && at && !pendHeard && start + dropFallFrames <= queuedEnd && queuedEnd - start < keptFrames &&
            pendStart + pendCount - start >= firstSpliceLead) {
            align = false;
            // The rendering's frames go `d` earlier in the queue than stamped from here on.
            const std::int64_t d = alignmentAt(start);
            freshFrom = start + std::max<std::int64_t>(0, -d);
            pendStart -= d;
            sampleTime_.store(sampleTime_.load() - d);
            stampShift_.store(stampShift_.load() + d);
            start = freshFrom;
        }
        const std::int64_t c1 = pendStart + pendCount;
        // Once the new rendering reaches a safe depth past the server, it replaces the rest of
        // the queue (which ends with it) and is added to as in steady play.
        const bool last = c1 + dropFallFrames > queuedEnd || (at && c1 - read >= safeFrames);
        if (!at || start + dropFallFrames > c1 || queuedEnd - start >= keptFrames) {
            if (c1 <= queuedEnd) return true;
            // The queue ends before what is pending (the server is about to reach its end): what
            // goes past it is added, and the splice is over. Where the server has not yet got to
            // the queue's last frames, the old sound crosses into the new one there rather than
            // meeting it in a step.
            std::int64_t first = std::max(queuedEnd, pendStart);
            const std::int64_t crossFrom = first - dropFallFrames;
            const bool cross = at && crossFrom >= pendStart && crossFrom >= read + margin &&
                               queuedEnd - crossFrom < keptFrames;
            endSplice(c1);
            if (cross) {
                const bool unlike = crossesUnlike(crossFrom, first);
                rewrite.assign(2 * std::size_t(c1 - crossFrom), 0.0f);
                for (std::int64_t t = crossFrom; t < c1; ++t) {
                    const std::size_t k = 2 * std::size_t(t - pendStart);
                    float* out = rewrite.data() + 2 * std::size_t(t - crossFrom);
                    const CrossGains g = t < first ? crossGains(float(t - crossFrom) + 0.5f, float(dropFallFrames), unlike)
                                                   : CrossGains{0.0f, 1.0f};
                    const std::size_t q = 2 * std::size_t(t & (keptFrames - 1));
                    out[0] = g.old * kept[q] + g.fresh * pending[k];
                    out[1] = g.old * kept[q + 1] + g.fresh * pending[k + 1];
                }
                if (!stream_->writeAt(at->second - (queuedEnd - crossFrom) * frameBytes, rewrite.data(),
                                      rewrite.size() * sizeof(float)))
                    return false;
                keep(rewrite.data(), crossFrom, c1 - crossFrom);
                queuedEnd = c1;
                return true;
            }
            const float* data = pending.data() + 2 * std::size_t(first - pendStart);
            if (!stream_->write(data, std::size_t(c1 - first) * frameBytes)) return false;
            keep(data, first, c1 - first);
            queuedEnd = c1;
            return true;
        }
        if (!last && c1 - start < (pendHeard ? spliceLead : firstSpliceLead)) return true;
        const std::int64_t end = last ? c1 : queuedEnd;
        // Where the server plays the new sound already (written last time up to `pendStart`),
        // it goes on without a cross.
        const bool crossIn = !(pendHeard && start == pendStart);
        const bool equalPower = crossIn && crossesUnlike(start, std::min(start + dropFallFrames, c1));
        rewrite.assign(2 * std::size_t(end - start), 0.0f);
        for (std::int64_t t = start; t < end; ++t) {
            float fresh[2] = {0.0f, 0.0f};
            if (t < c1) {
                const std::size_t k = 2 * std::size_t(t - pendStart);
                fresh[0] = pending[k];
                fresh[1] = pending[k + 1];
            }
            float* out = rewrite.data() + 2 * std::size_t(t - start);
            if (t >= queuedEnd) {
                out[0] = fresh[0];
                out[1] = fresh[1];
                continue;
            }
            const std::size_t k = 2 * std::size_t(t & (keptFrames - 1));
            if (equalPower && t - start < dropFallFrames) {
                const CrossGains g = crossGains(float(t - start) + 0.5f, float(dropFallFrames), true);
                out[0] = g.old * kept[k] + g.fresh * fresh[0];
                out[1] = g.old * kept[k + 1] + g.fresh * fresh[1];
                continue;
            }
            float gain = 1.0f;
            if (crossIn && t - start < dropFallFrames) gain = (float(t - start) + 0.5f) / float(dropFallFrames);
            if (!last && t >= c1 - dropFallFrames)
                gain *= t < c1 ? (float(c1 - t) - 0.5f) / float(dropFallFrames) : 0.0f;
            out[0] = kept[k] + gain * (fresh[0] - kept[k]);
            out[1] = kept[k + 1] + gain * (fresh[1] - kept[k + 1]);
        }
        if (!stream_->writeAt(at->second - (queuedEnd - start) * frameBytes, rewrite.data(), rewrite.size() * sizeof(float)))
            return false;
        keep(rewrite.data(), start, end - start);
        if (last) {
            queuedEnd = end;
            endSplice(end);
        } else {
            dropPendingBefore(c1 - dropFallFrames);
            pendHeard = true;
        }
        return true;
    };
    // After a drop, what the renderer gives while quiet is not heard until a silent block: the
    // pause's own fall, rendered where the song had got to ahead of what was heard.
    bool mutedAfterDrop = false;
    bool waking = false;
    bool afterDrop = false;  // corked after a drop: a Play may be waiting (see `sleepAfterDrop`)
    bool dropEndsAtBlock = false;  // the drop counts as under way until the next block is rendered
    auto lose = [&](int code) {
        {
            std::lock_guard lock(streamMutex_);
            stream_.reset();
        }
        setLost("The sound server went away (" + std::string(pa_strerror(code)) + ")");
    };
    // A block rendered at sample time `at`, stamped as the queue will play it.
    const auto renderAt = [&](std::int64_t at, std::uint32_t frames = blockFrames) {
        const std::int64_t stamp = at + stampShift_.load();
        const std::uint64_t host = baseHostTime_.load() + std::uint64_t(HostClock::ticksForFrames(stamp, rate));
        renderer.renderBlock(AudioTime::with(host, stamp, rate), frames, channels);
    };
    // Corked and idle: sleeps until a wake. Still idle to the callers until the first block after
    // it has its time stamp (`waking`): until then the last one is that of the block before the
    // sleep, and a start planned from it (on a busy machine this thread may take a while to come
    // round) would lie as far in the past as the sleep lasted.
    const auto sleepUntilWoken = [&] {
        while (!stopRequested_.load(std::memory_order_acquire) && !idle_.wait(3600.0)) {
        }
        waking = true;
        resync = true;
    };

    // Running dry deepens the queue a step, a calm spell gives a step back (see `queueStepSeconds`).
    std::uint64_t seenUnderflows = underflows_.load();
    auto calmSince = std::chrono::steady_clock::now();
    // After a dry run: how far behind its time stamps the stream is heard is measured once it
    // plays again (see `currentHostTime`).
    bool measureLag = false;
    bool lagKnown = false;
    const auto measureHeardLag = [&] {
        const std::optional<pa_usec_t> usec = stream_->polledPlayingLatency();
        if (!usec) return false;
        // The last frame written is heard the latency from now; its stamp says when it should be.
        const std::uint64_t now = HostClock::now();
        const std::uint64_t stamped = baseHostTime_.load() +
                                      std::uint64_t(HostClock::ticksForFrames(queuedEnd + stampShift_.load(), rate));
        heardLag_.store(HostClock::difference(now + std::uint64_t(*usec) * 1000, stamped));
        return true;
    };
    const auto setQueueTarget = [&](double seconds) {
        queueTarget_ = seconds;
        queueFrames = std::lround(seconds * rate);
        safeFrames = safeFramesFor(seconds);
        lateFloorFrames = safeFrames / 2;
        if (!stream_->setQueueLength(std::uint32_t(queueFrames) * 2 * sizeof(float))) lose(stream_->error);
    };

    while (!stopRequested_.load(std::memory_order_acquire)) {
        if (!stream_) {
            // Coming back: the sink's rate is asked before our stream exists, since a server
            // may set an idle sink to the rate of the first stream that comes.
            std::uint32_t sinkRate = 0;
            if (lostReason()) {
                SinkQuery query;
                if (querySink(query)) sinkRate = query.rate;
            }
            std::string error;
            if (!openStream(error)) {
                setLost("The sound server went away (" + error + ")");
                idle_.wait(0.5);
                continue;
            }
            if (lostReason()) {
                // Another server may start its sink differently: measure again (nothing plays).
                if (!measureStartDelay()) {
                    std::lock_guard lock(streamMutex_);
                    stream_.reset();
                    continue;
                }
                if (sinkRate >= 8000 && sinkRate <= 384000 && sinkRate != std::uint32_t(std::lround(format_.sampleRate)))
                    sinkRate_.store(sinkRate);
                reconnected = true;
            }
            resync = true;
        }
        if (resync) {
            std::int64_t lateFrames = 0;
            if (stream_->corked && !stream_->cork(false)) {
                lose(stream_->error);
                continue;
            }
            // The stream starts from empty: the next block is heard the start delay from now.
            // The first run sets the base; later ones skip the sample time over the gap. A wake
            // sooner than the blocks dropped at the cork would have been heard keeps their time
            // stamps: silence fills up to them, so no time stamp is ever given twice.
            const std::uint64_t now = HostClock::now();
            if (baseHostTime_.load() == 0) {
                baseHostTime_.store(now + HostClock::hostTimeForSeconds(startDelay_.load()));
            } else {
                const std::int64_t next = sampleTimeFrom(now);
                const std::uint64_t heard = now + HostClock::hostTimeForSeconds(startDelay_.load());
                std::int64_t fill = next - HostClock::framesForTicks(HostClock::difference(heard, baseHostTime_.load()), rate);
                std::fill(interleaved.begin(), interleaved.end(), 0.0f);
                keep(nullptr, next - std::max<std::int64_t>(fill, 0), std::max<std::int64_t>(fill, 0));
                while (fill > 0 && stream_) {
                    const std::int64_t n = std::min<std::int64_t>(fill, blockFrames);
                    if (!stream_->write(interleaved.data(), std::size_t(n) * 2 * sizeof(float))) lose(stream_->error);
                    fill -= n;
                }
                if (!stream_) continue;
                // Woken later than a start was planned from (a busy machine kept this thread
                // from running): the thread goes on from the frame it promised, so nothing that
                // was planned is skipped (a count-in's first click lay a few milliseconds after
                // the start and went unheard), and all of it is heard that much late, as after a
                // dry run (and counted so): the clock runs behind by as much.
                const std::int64_t promised = promisedWake_.exchange(-1);
                // (A promise much older than a held-up thread is late by was not a start's.)
                if (promised >= 0 && next > promised && next - promised <= std::lround(maximumQueueSeconds * rate))
                    lateFrames = next - promised;
                if (promised >= 0 && next > promised + std::int64_t(blockFrames)) {
                    underflows_.fetch_add(1);
                    lagKnown = lateFrames > 0;  // and by how much: nothing to ask the server
                }
                sampleTime_.store(next - lateFrames);
            }
            resync = false;
            starting = true;
            // From empty, the stream is heard on its time stamps again, or as late as its wake.
            heardLag_.store(HostClock::ticksForFrames(std::exchange(lateFrames, 0), rate));
            measureLag = false;
            stream_->forgetTimingRequest();
            dropRequested_.store(false);  // nothing of what was to be dropped is queued
            if (!afterDrop) {
                dropState_.store(noDrop);
                dropEndsAtBlock = false;
            }
            queuedEnd = sampleTime_.load();
            splicing = false;  // nor of what was to be rewritten
            shortBlock = 0;
            restUntil = -1;
            refilling = false;
            setSplicing(false);
        }
        if (const std::uint64_t dry = underflows_.load(); dry != seenUnderflows) {
            measureLag = dry - seenUnderflows > 1 || !lagKnown;
            lagKnown = false;
            seenUnderflows = dry;
            calmSince = std::chrono::steady_clock::now();
            if (measureLag) stream_->forgetTimingRequest();
            if (queueTarget_ < maximumQueueSeconds - 1e-9) setQueueTarget(std::min(queueTarget_ + queueStepSeconds, maximumQueueSeconds));
        } else if (queueTarget_ > queueSeconds + 1e-9 &&
                   std::chrono::steady_clock::now() - calmSince > std::chrono::duration<double>(calmSeconds)) {
            calmSince = std::chrono::steady_clock::now();
            setQueueTarget(std::max(queueTarget_ - queueStepSeconds, queueSeconds));
        }
        if (!stream_) continue;
        if (std::exchange(afterDrop, false)) {
            // A Play that came while a pause's fall was heard waits for this: planned from the
            // last block, it would lie at the end of the queue just dropped, 200 ms and more
            // ahead. The output sleeps instead (corked again, so that the silence just queued
            // does not run it dry), and the start is planned from its wake, as from a sleeping
            // output. Asleep before the question is settled, so that the Play never finds it
            // neither dropping nor asleep; a wake from before (a command while playing) is
            // forgotten.
            if (dropState_.load() == droppingToSleep) {
                // The pause itself is rendered first, and not heard: the players' fall through
                // the time-pitch units, which would otherwise still hold the music from before
                // it and give it out at full level at the start, a click. A block or two, until
                // one comes out silent.
                for (int b = 0; b < 16; ++b) {
                    const std::int64_t at = sampleTime_.load();
                    renderAt(at);
                    sampleTime_.store(at + blockFrames);
                    if (std::all_of(planar.begin(), planar.end(), [&](float x) { return std::abs(x) <= quiet; })) break;
                }
            }
            idle_.clear();
            idle_.setIdle(true);
            int state = droppingToSleep;
            if (dropState_.compare_exchange_strong(state, noDrop)) {
                if (!stream_->cork(true)) {
                    idle_.setIdle(false);
                    lose(stream_->error);
                    continue;
                }
                sleepUntilWoken();
                continue;
            }
            idle_.setIdle(false);
            // Not asked: a Play from now on waits for the first block after the drop instead,
            // and is planned from its time stamp.
            dropEndsAtBlock = true;
        }
        if (dropRequested_.exchange(false)) {
            // Whatever ends the drop but its cork (a refusal, a lost server) carries on as before.
            struct DropEnd {
                std::atomic<int>& state;
                bool carriesOn = false;
                ~DropEnd() {
                    if (!carriesOn) state.store(noDrop);
                }
            } dropEnd{dropState_};
            // From a block past the read index on (not yet handed to the sink when the write
            // arrives): a fall of what the queue held there, then silence to its end.
            std::int64_t margin = 0;
            const std::optional<std::pair<std::int64_t, std::int64_t>> at = askIndexes(margin);
            const std::uint64_t asked = HostClock::now();
            const std::int64_t frameBytes = 2 * sizeof(float);
            const std::int64_t written = queuedEnd;
            const std::int64_t from = at ? written - (at->second - at->first) / frameBytes + margin : written;
            if (at && from + dropFallFrames <= written && written - from < keptFrames) {
                rewrite.assign(2 * std::size_t(written - from), 0.0f);
                for (std::int64_t i = 0; i < dropFallFrames; ++i) {
                    const float gain = 1.0f - (float(i) + 0.5f) / float(dropFallFrames);
                    const std::size_t k = 2 * std::size_t((from + i) & (keptFrames - 1));
                    rewrite[2 * std::size_t(i)] = gain * kept[k];
                    rewrite[2 * std::size_t(i) + 1] = gain * kept[k + 1];
                }
                if (!stream_->writeAt(at->second - (written - from) * frameBytes, rewrite.data(),
                                      rewrite.size() * sizeof(float))) {
                    lose(stream_->error);
                    continue;
                }
                keep(rewrite.data(), from, written - from);
                // Once the fall has been heard (reckoned from the read index, which holds when the
                // stream once ran dry and its time stamps came late) the silence after it is
                // dropped, and the stream starts again from the fall's end. The fall begins the
                // margin past the read index, and the margin grows with a slow answer: a wait of a
                // fixed length corked a busy machine's pause before its fall was heard (a hard cut).
                const std::int64_t end = from + dropFallFrames;
                const std::uint64_t heard = asked + HostClock::hostTimeForSeconds(startDelay_.load()) +
                                            std::uint64_t(HostClock::ticksForFrames(margin + blockFrames + dropFallFrames, rate));
                // Not cut short by a stop: a stop corks, which would cut the fall.
                for (std::int64_t left = HostClock::difference(heard, HostClock::now()); left > 0;
                     left = HostClock::difference(heard, HostClock::now()))
                    std::this_thread::sleep_for(std::chrono::nanoseconds(left));
                if (!stream_->cork(true)) {
                    lose(stream_->error);
                    continue;
                }
                sampleTime_.store(end);
                lastSoundEnd = std::min(lastSoundEnd, end);
                mutedAfterDrop = true;
                resync = true;
                dropEnd.carriesOn = true;  // until the first block after it (see below)
                afterDrop = true;
                continue;
            }
        }
        if (rewrite_.load() == rewriteAsked) {
            // As for a drop: from a block past the read index. What is rendered from there is
            // not written at once: each chunk replaces the queue only from where the server has
            // not yet got to when it is ready (see `splice`), so a slow first block (a stretcher
            // planned anew renders its start) is heard a little later, never as a hole.
            std::int64_t margin = 0;
            const std::optional<std::pair<std::int64_t, std::int64_t>> at = askIndexes(margin);
            const std::int64_t frameBytes = 2 * sizeof(float);
            const std::int64_t written = queuedEnd;
            const std::int64_t from = at ? written - (at->second - at->first) / frameBytes + margin : written;
            int step = rewriteAsked;
            if (at && from + dropFallFrames <= written && written - from < keptFrames) {
                rewoundFrom_.store(from + stampShift_.load());
                bool taken = false;
                {
                    std::lock_guard lock(rewriteMutex_);
                    taken = rewrite_.compare_exchange_strong(step, rewound);
                }
                rewriteChanged_.notify_all();
                if (taken) {
                    const bool waited = std::chrono::steady_clock::now() - restEnded <
                                        std::chrono::microseconds(std::lround(burstGapSeconds * 1e6));
                    burstChanges = waited && !askWaited_.load() ? burstChanges + 1 : 0;
                    sampleTime_.store(from);
                    lastSoundEnd = std::min(lastSoundEnd, from);
                    // The change's commands are given now: they must reach the first block, since
                    // they were planned from it (a player stopped before, as for a split's stems,
                    // has left its fall and silence in the queue, which only they replace). A main
                    // thread on a busy machine is often held up for tens of milliseconds, at times
                    // for a hundred, between the two calls: the thread waits for them as long as
                    // the server keeps `lateFloorFrames` queued to play while it catches up.
                    const std::int64_t queued = (at->second - at->first) / frameBytes;
                    const auto waitFor = std::chrono::microseconds(std::max<std::int64_t>(
                        40'000, std::llround(double(queued - lateFloorFrames) / rate * 1e6)));
                    waitForRewrite([this] { return rewrite_.load() != rewound || stopRequested_.load(); },
                                   std::chrono::steady_clock::now() + waitFor);
                    std::optional<std::int64_t> crossAt;
                    {
                        std::lock_guard lock(rewriteMutex_);
                        step = rewound;
                        if (!rewrite_.compare_exchange_strong(step, noRewrite)) {
                            crossAt = crossAt_.load() - stampShift_.load();
                            align = sameMusic_.load();
                            rewrite_.store(noRewrite);
                        }
                    }
                    rewriteChanged_.notify_all();
                    refilling = false;
                    if (crossAt) {
                        freshFrom = std::clamp(*crossAt, from, written - dropFallFrames);
                        shortBlock = std::uint32_t((freshFrom - from) % std::int64_t(blockFrames));
                        splicing = true;
                        setSplicing(true);
                        pendStart = from;
                        pendCount = 0;
                        pendHeard = false;
                    } else {
                        // Not ended even then: nothing planned reaches the block at `from`, where
                        // the players' restart would only have left a fall and silence up to a
                        // start not yet given. The queue goes on as it was; the engine, told its
                        // end came too late, makes the change again from where the server is then.
                        sampleTime_.store(written);
                    }
                }
            } else {
                {
                    std::lock_guard lock(rewriteMutex_);
                    rewrite_.compare_exchange_strong(step, rewriteRefused);
                }
                rewriteChanged_.notify_all();
            }
        }
        // One wake per chunk: room for `writeBlocks` blocks is waited for, then they are rendered
        // and written together. After a start the first `startBlocks` go out at once (the server
        // plays from then on), and then each block as it is rendered until the queue holds a
        // few chunks, so that a slow first render does not run it dry.
        // Quiet after a silent block, the queue first runs down so that the chunk leaves at most
        // `quietBlocks` of silence queued.
        std::uint32_t blocks = writeBlocks;
        const std::size_t blockBytes = std::size_t(blockFrames) * 2 * sizeof(float);
        const bool runDown = !splicing && renderer.isQuiet() && lastSoundEnd < sampleTime_.load();
        const bool fromEmpty = starting;
        if (starting) {
            blocks = startBlocks;
            filling = 2 * writeBlocks;
            starting = false;
        } else if (splicing) {
            // Replacing what is queued rather than adding to it: no room is needed, and the
            // sooner each chunk comes, the sooner the change is heard. Up to the first write a
            // block at a time, each offered to the queue as soon as it is rendered.
            if (!pendHeard) blocks = 1;
        } else if (runDown) {
            static_assert(writeBlocks < quietBlocks);
            if (!stream_->waitUntilQueuedAtMost((quietBlocks - writeBlocks) * blockBytes)) {
                lose(stream_->error);
                continue;
            }
        } else if (filling > 0) {
            blocks = 1;
            --filling;
        } else if (restUntil >= 0) {
            // Resting after a splice: the queue stays at the safe depth.
            const std::size_t depth = std::size_t(std::max<std::int64_t>(safeFrames - blocks * std::int64_t(blockFrames), 0));
            // (Asked of the server: the client library's reckoning of the room left runs ahead
            // after a splice's writes over the queue.) Three quarters of it: a held mute's
            // let-go waited for the whole depth as well and was heard 60-150 ms late, while half
            // of it left a burst on two busy cores a hole in every run.
            std::int64_t margin = 0;
            const std::optional<std::pair<std::int64_t, std::int64_t>> at = refilling ? askIndexes(margin) : std::nullopt;
            if (at && (at->second - at->first) / std::int64_t(2 * sizeof(float)) >= std::int64_t(depth) * 3 / 4) {
                refilling = false;
                {
                    std::lock_guard lock(rewriteMutex_);
                    resting_.store(true);
                }
                rewriteChanged_.notify_all();
            }
            if (!stream_->waitUntilQueuedAtMost(depth * 2 * sizeof(float), &changeWake_)) {
                lose(stream_->error);
                continue;
            }
            if (changeWake_.exchange(false)) continue;  // woken for a drop, which is taken first
        } else if (!stream_->waitForRoom(blocks * blockBytes, changeWake_)) {
            lose(stream_->error);
            continue;
        } else if (changeWake_.exchange(false)) {
            continue;  // woken for a drop or a rewrite, which is taken first
        }
        std::uint32_t filled = 0;
        bool idle = false;
        for (std::uint32_t b = 0; b < blocks && !idle; ++b) {
            // A drop goes before the rest of the chunk (what is rendered so far is written as
            // usual, and the drop taken next): on cores shared with heavy work a block can take
            // tens of milliseconds, and a splice renders them back to back.
            if (b > 0 && dropRequested_.load()) break;
            const std::int64_t sampleTime = sampleTime_.load();
            const std::uint32_t frames = splicing && shortBlock > 0 ? shortBlock : blockFrames;
            shortBlock = 0;
            renderAt(sampleTime, frames);
            if (std::exchange(waking, false)) idle_.setIdle(false);
            if (std::exchange(dropEndsAtBlock, false)) dropState_.store(noDrop);
            float* out = chunk.data() + 2 * std::size_t(filled);
            bool sounds = false;
            for (std::uint32_t i = 0; i < frames; ++i) {
                const float left = channels[0][i];
                const float right = channels[1][i];
                out[2 * i] = left;
                out[2 * i + 1] = right;
                sounds = sounds || std::abs(left) > quiet || std::abs(right) > quiet;
            }
            if (mutedAfterDrop && sounds && renderer.isQuiet()) {
                std::fill(out, out + 2 * std::size_t(frames), 0.0f);
                sounds = false;
            } else {
                mutedAfterDrop = false;
            }
            filled += frames;
            sampleTime_.store(sampleTime + frames);
            if (sounds) lastSoundEnd = sampleTime + frames;
            // Corking drops the queue: only once all that sounded has left it (a pause's fade
            // plays out whole), with the sink's share of a block after it.
            idle = !splicing && renderer.mayIdle() && sampleTime + frames - lastSoundEnd >= queueFrames + blockFrames;
        }
        // A dry run stands the stream still: what follows is heard later than its time stamps
        // say. Quiet, with only a little silence queued, a held-up thread runs it dry often, and
        // a Play planned from late stamps would leave the playhead behind the music for the
        // whole take. A chunk stamped more than a block sooner than a stream starting from empty
        // could play it shows that the stream stood still (a thread merely woken late, with the
        // queue not yet empty, stays within a block): its silent frames up to the soonest one
        // that can still be heard on time are left out, so the clock stays as it was. Moving the
        // clock instead would put what a start planned in the chunk (a Play that came meanwhile:
        // a player's start, fixed in frames) and what is placed by the clock after it (the
        // metronome's clicks) apart by the move. Playing, the stamps stay, since what was
        // planned with them must stay in step; so they do for a stream's first chunk, stamped
        // from the moment it started (late only by its rendering): left out, it would leave the
        // server less than it starts playing on.
        std::uint32_t late = 0;
        if (runDown && !fromEmpty) {
            const std::int64_t behind = HostClock::difference(
                currentHostTime() + HostClock::hostTimeForSeconds(startDelay_.load()),
                baseHostTime_.load() + std::uint64_t(HostClock::ticksForFrames(sampleTime_.load() - filled, rate)));
            if (behind > HostClock::ticksForFrames(blockFrames, rate)) {
                late = std::uint32_t(std::min<std::int64_t>(HostClock::framesForTicks(behind, rate), filled));
                // Never from a sound's middle (a click cut there is heard off its beat): what
                // sounds from before the frame that could be on time is heard whole and late,
                // with all after it, which counts as a dry run.
                const auto sounds = std::find_if(chunk.begin(), chunk.begin() + 2 * std::ptrdiff_t(late),
                                                 [&](float x) { return std::abs(x) > quiet; });
                measureLag = true;
                stream_->forgetTimingRequest();
                if (sounds != chunk.begin() + 2 * std::ptrdiff_t(late)) {
                    late = std::uint32_t((sounds - chunk.begin()) / 2);
                    underflows_.fetch_add(1);
                } else if (late == filled && renderer.isQuiet()) {
                    // Stood still for longer than the chunk: the sample time goes on past the
                    // rest at once, as after a sleep, rather than chunk by chunk. Not once a Play
                    // has come: its start lies a lead ahead, and the jump would skip it; it is
                    // heard late instead, as after a dry run.
                    const std::int64_t rest = HostClock::framesForTicks(behind, rate) - filled;
                    sampleTime_.store(sampleTime_.load() + std::max<std::int64_t>(rest, 0));
                }
            }
        }
        bool wrote = true;
        if (splicing) {
            // Room for this chunk: the oldest goes first (the server has long got past it).
            dropPendingBefore(pendStart + pendCount + std::int64_t(filled) - pendingFrames);
            std::copy(chunk.begin(), chunk.begin() + 2 * std::ptrdiff_t(filled), pending.begin() + 2 * std::ptrdiff_t(pendCount));
            pendCount += filled;
            wrote = splice();
        } else {
            const float* heard = chunk.data() + 2 * std::ptrdiff_t(late);
            wrote = stream_->write(heard, std::size_t(filled - late) * 2 * sizeof(float));
            if (wrote) keep(heard, sampleTime_.load() - (filled - late), filled - late);
            queuedEnd = sampleTime_.load();
        }
        if (!wrote) {
            lose(stream_->error);
            continue;
        }
        if (measureLag && !stream_->corked && measureHeardLag()) measureLag = false;
        if (!splicing && restUntil >= 0 && queuedEnd >= restUntil) {
            restUntil = -1;
            refilling = false;
            restEnded = std::chrono::steady_clock::now();
            setSplicing(false);
        }
        if (std::exchange(reconnected, false)) setLost(std::nullopt);
        if (idle) {
            // The queue plays out first (what it holds is silence), so that what it held is not
            // dropped: a start after the cork would otherwise wait for the sample times the
            // dropped blocks had. Corked a block short of its end, it never runs dry. A wake in
            // between plays on from the queue without a seam.
            const std::uint64_t end = baseHostTime_.load() + std::uint64_t(heardLag_.load()) +
                                      std::uint64_t(HostClock::ticksForFrames(sampleTime_.load() - blockFrames, rate));
            bool woken = false;
            while (!woken && !stopRequested_.load(std::memory_order_acquire)) {
                const std::int64_t left = HostClock::difference(end, HostClock::now());
                if (left <= 0) break;
                woken = idle_.wait(double(left) / 1e9);
            }
            if (woken && HostClock::difference(end, HostClock::now()) > 0) continue;
            // Corked, with what is buffered dropped, the server may let the sink sleep too;
            // the wake uncorks it.
            if (!stream_->cork(true)) {
                lose(stream_->error);
                continue;
            }
            heardLag_.store(0);  // a start from here is planned on the host clock (`wakeTime`)
            // A wake that came as the queue ran out starts again at once rather than sleeping.
            if (!woken) {
                idle_.setIdle(true);
                sleepUntilWoken();
            }
            resync = true;
        }
    }
    setSplicing(false);
}

bool PulseAudioOutputDevice::adoptChangedFormat() {
    const std::uint32_t rate = sinkRate_.exchange(0);
    if (rate == 0 || running_.load()) return false;
    format_ = AudioFormat(double(rate), 2);
    // As at opening: the start delay measured on a stream of our own, which the render thread
    // then opens again.
    stream_.reset();
    std::string error;
    if (openStream(error)) measureStartDelay();
    stream_.reset();
    return true;
}

void PulseAudioOutputDevice::stop() noexcept {
    if (!running_.load()) return;
    stopRequested_.store(true, std::memory_order_release);
    idle_.wake();
    if (thread_.joinable()) thread_.join();
    // What is still buffered belongs to what was stopped.
    if (stream_) stream_->cork(true);
    idle_.setIdle(false);
    running_.store(false);
}

}  // namespace ostinel
