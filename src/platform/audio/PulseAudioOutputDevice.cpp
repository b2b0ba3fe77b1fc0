#include "platform/audio/PulseAudioOutputDevice.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/HostClock.h"

#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

namespace ostinel {

struct PulseAudioOutputDevice::Stream {
    pa_simple* simple = nullptr;
    ~Stream() {
        if (simple) pa_simple_free(simple);
    }
};

namespace {

const char* const applicationName = "Ostinel";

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
    attributes.tlength = std::uint32_t(std::lround(targetLatencySeconds * format_.sampleRate)) * frameBytes;
    attributes.prebuf = std::uint32_t(-1);
    attributes.minreq = blockFrames * frameBytes;
    attributes.fragsize = std::uint32_t(-1);
    int code = 0;
    pa_simple* simple =
        pa_simple_new(nullptr, applicationName, PA_STREAM_PLAYBACK, nullptr, "Playback", &spec, nullptr, &attributes, &code);
    if (!simple) {
        error = pa_strerror(code);
        return false;
    }
    stream_ = std::make_unique<Stream>();
    stream_->simple = simple;
    return true;
}

bool PulseAudioOutputDevice::measureStartDelay() {
    // The server starts playing once the buffer is full, which our thread fills at once; what
    // then passes until a frame is heard is the sink's share. Measured on silence, before any
    // block is rendered, so no time stamp ever has to move while something plays.
    const double rate = format_.sampleRate;
    std::vector<float> silence(2 * std::size_t(blockFrames), 0.0f);
    const std::int64_t fillFrames = std::int64_t(std::lround(targetLatencySeconds * rate)) + blockFrames;
    const std::uint64_t start = HostClock::now();
    std::int64_t written = 0;
    std::optional<std::int64_t> best;
    int code = 0;
    while (written < fillFrames + 8 * std::int64_t(blockFrames)) {
        if (pa_simple_write(stream_->simple, silence.data(), silence.size() * sizeof(float), &code) < 0) return false;
        written += blockFrames;
        if (written < fillFrames) continue;
        const pa_usec_t usec = pa_simple_get_latency(stream_->simple, &code);
        if (usec == pa_usec_t(-1) || usec > 2'000'000) continue;
        // The first frame was heard at now + latency - (written frames): its delay after start.
        const std::int64_t delay = HostClock::difference(HostClock::now() + std::uint64_t(usec) * 1000, start) -
                                   HostClock::ticksForFrames(written, rate);
        best = best ? std::min(*best, delay) : delay;  // late wake-ups only ever add
    }
    pa_simple_flush(stream_->simple, nullptr);
    if (best) startDelay_.store(std::clamp(double(*best) / 1e9, 0.0, targetLatencySeconds));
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

void PulseAudioOutputDevice::start(AudioRenderer& renderer) {
    if (running_.load()) return;
    stopRequested_.store(false);
    idle_.clear();
    idle_.setIdle(false);
    baseHostTime_ = 0;
    sampleTime_ = 0;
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
    float* channels[2] = {planar.data(), planar.data() + blockFrames};
    bool resync = true;
    bool reconnected = false;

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
            // The stream starts from empty: the next block is heard the start delay from now.
            // The first run sets the base; later ones skip the sample time over the gap.
            const std::uint64_t heard = HostClock::now() + HostClock::hostTimeForSeconds(startDelay_.load());
            if (baseHostTime_ == 0)
                baseHostTime_ = heard;
            else
                sampleTime_ = std::max(sampleTime_,
                                       HostClock::framesForTicks(HostClock::difference(heard, baseHostTime_), rate));
            resync = false;
        }
        const std::uint64_t host = baseHostTime_ + std::uint64_t(HostClock::ticksForFrames(sampleTime_, rate));
        renderer.renderBlock(AudioTime::with(host, sampleTime_, rate), blockFrames, channels);
        for (std::uint32_t i = 0; i < blockFrames; ++i) {
            interleaved[2 * i] = channels[0][i];
            interleaved[2 * i + 1] = channels[1][i];
        }
        int code = 0;
        if (pa_simple_write(stream_->simple, interleaved.data(), interleaved.size() * sizeof(float), &code) < 0) {
            stream_.reset();
            setLost("The sound server went away (" + std::string(pa_strerror(code)) + ")");
            continue;
        }
        sampleTime_ += blockFrames;
        if (std::exchange(reconnected, false)) setLost(std::nullopt);
        if (renderer.mayIdle()) {
            idle_.setIdle(true);
            while (!stopRequested_.load(std::memory_order_acquire) && !idle_.wait(3600.0)) {
            }
            idle_.setIdle(false);
            resync = true;
        }
    }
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
    if (stream_) pa_simple_flush(stream_->simple, nullptr);
    idle_.setIdle(false);
    running_.store(false);
}

}  // namespace ostinel
