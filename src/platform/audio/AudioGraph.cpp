#include "platform/audio/AudioGraph.h"

#include "platform/audio/AudioRenderTypes.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <iterator>
#include <cstring>
#include <thread>
#include <unordered_map>

namespace ostinel {
namespace audio_detail {

namespace {
constexpr std::size_t commandCapacity = 4096;
}

struct GraphCore final : AudioRenderer {
    struct Connection {
        AudioNode* from = nullptr;
        AudioNode* to = nullptr;
        std::uint32_t bus = 0;
        AudioFormat format;
    };
    struct Garbage {
        std::shared_ptr<void> item;
        std::uint64_t epochNeeded = 0;
        std::uint64_t writeMark = 0;
    };

    std::unique_ptr<AudioOutputDevice> device;
    std::shared_ptr<AudioMixerNode> mixer;
    std::shared_ptr<AudioOutputNode> output;
    std::vector<std::shared_ptr<AudioNode>> attached;
    std::vector<Connection> connections;
    std::unordered_map<AudioNode*, std::shared_ptr<NodeRenderState>> states;

    // Plans: `current` is what `published` points at; retired plans wait in `garbage`.
    std::shared_ptr<RenderPlan> current;
    std::atomic<RenderPlan*> published{nullptr};
    std::atomic<std::uint64_t> ackEpoch{0};
    std::uint64_t nextEpoch = 1;
    bool dirty = true;
    std::vector<Garbage> garbage;

    // Commands: single producer (main), single consumer (render).
    std::vector<NodeCommand> ring = std::vector<NodeCommand>(commandCapacity);
    std::atomic<std::uint64_t> writeIndex{0};
    std::atomic<std::uint64_t> readIndex{0};
    std::uint64_t pendingWrite = 0;
    int batchDepth = 0;
    bool running = false;

    // Idling: the main thread allows it while nothing sounds; any command, plan or wake since
    // then restarts the tail the render thread plays out before it lets the device sleep.
    static constexpr double idleTailSeconds = 0.25;
    std::atomic<bool> idleAllowed{false};
    std::atomic<bool> activity{false};
    std::int64_t quietFrames = 0;  // render thread

    // ---- render thread ----
    void drainCommands() noexcept {
        const std::uint64_t w = writeIndex.load(std::memory_order_acquire);
        std::uint64_t r = readIndex.load(std::memory_order_relaxed);
        for (; r < w; ++r) {
            const NodeCommand& c = ring[r % commandCapacity];
            if (c.node) c.node->apply(c);
        }
        readIndex.store(r, std::memory_order_release);
    }

    void renderBlock(const AudioTime& timeStamp, std::uint32_t frameCount, float* const* channels) noexcept override {
        RenderPlan* plan = published.load(std::memory_order_acquire);
        drainCommands();
        const AudioFormat format = device->format();
        for (std::uint32_t c = 0; c < format.channelCount; ++c)
            std::memset(channels[c], 0, sizeof(float) * frameCount);
        if (plan && plan->output >= 0 && plan->maximumFrames > 0) {
            RenderContext context;
            context.plan = plan;
            float* offsetChannels[AudioFormat::maximumChannelCount];
            std::uint32_t done = 0;
            while (done < frameCount) {
                const std::uint32_t n = std::min(frameCount - done, plan->maximumFrames);
                RenderRequest request;
                request.frameCount = n;
                request.sampleTime = timeStamp.sampleTime + done;
                request.hostTime = timeStamp.hostTime + std::uint64_t(HostClock::ticksForFrames(done, format.sampleRate));
                request.sampleRate = format.sampleRate;
                for (std::uint32_t c = 0; c < format.channelCount; ++c) offsetChannels[c] = channels[c] + done;
                context.renderNode(plan->output, request, offsetChannels);
                done += n;
            }
            ackEpoch.store(plan->epoch, std::memory_order_release);
        }
        output->publishRenderTime(timeStamp, frameCount);
        if (activity.exchange(false, std::memory_order_acq_rel) || !idleAllowed.load(std::memory_order_acquire))
            quietFrames = 0;
        else
            quietFrames += frameCount;
    }

    bool mayIdle() noexcept override {
        if (!idleAllowed.load(std::memory_order_acquire)) return false;
        if (quietFrames < std::int64_t(idleTailSeconds * device->format().sampleRate)) return false;
        const RenderPlan* plan = published.load(std::memory_order_acquire);
        if (plan && ackEpoch.load(std::memory_order_acquire) < plan->epoch) return false;
        return readIndex.load(std::memory_order_acquire) == writeIndex.load(std::memory_order_acquire);
    }

    bool isQuiet() noexcept override { return idleAllowed.load(std::memory_order_acquire); }

    /// Main thread: something changed for the render thread; an idle device renders again.
    void poke() noexcept {
        activity.store(true, std::memory_order_release);
        if (running) device->wake();
    }

    // ---- main thread ----
    bool rendererIsElsewhere() const noexcept { return running && !device->rendersOnCallerThread(); }

    void post(const NodeCommand& command) {
        if (!running) {
            command.node->apply(command);
            return;
        }
        auto pending = [&] { return pendingWrite - readIndex.load(std::memory_order_acquire); };
        if (pending() >= commandCapacity) {
            if (rendererIsElsewhere()) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (pending() >= commandCapacity && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (pending() >= commandCapacity) throw AudioGraphError("Too many pending audio commands");
        }
        ring[pendingWrite % commandCapacity] = command;
        ++pendingWrite;
        if (batchDepth == 0) commit();
    }

    void commit() {
        writeIndex.store(pendingWrite, std::memory_order_release);
        poke();
    }

    /// Applies, on the main thread, what the render thread did not get to (after stop).
    void drainOnMainThread() {
        commit();
        drainCommands();
    }

    void collect() {
        const bool idle = !running;
        const std::uint64_t ack = ackEpoch.load(std::memory_order_acquire);
        const std::uint64_t read = readIndex.load(std::memory_order_acquire);
        std::erase_if(garbage, [&](const Garbage& g) {
            return idle || (ack >= g.epochNeeded && read >= g.writeMark);
        });
        for (auto& node : attached)
            if (auto* player = dynamic_cast<AudioPlayerNode*>(node.get())) player->releaseFinishedBuffers();
    }

    /// Frees `item` once the render thread runs a plan of at least `epoch` (one that cannot
    /// reach it) and has applied every command posted so far.
    void retire(std::shared_ptr<void> item, std::uint64_t epoch) {
        garbage.push_back({std::move(item), epoch, pendingWrite});
    }

    std::shared_ptr<AudioNode> sharedNode(AudioNode* node) const {
        if (node == mixer.get()) return mixer;
        if (node == output.get()) return output;
        for (const auto& n : attached)
            if (n.get() == node) return n;
        return nullptr;
    }

    bool isAttached(const AudioNode* node) const {
        if (node == mixer.get() || node == output.get()) return true;
        return std::any_of(attached.begin(), attached.end(), [&](const auto& n) { return n.get() == node; });
    }

    void buildPlan() {
        auto plan = std::make_shared<RenderPlan>();
        plan->epoch = nextEpoch;
        plan->maximumFrames = std::max<std::uint32_t>(1, device->maximumBlockFrames());
        std::unordered_map<AudioNode*, std::int32_t> index;
        std::unordered_map<AudioNode*, std::shared_ptr<NodeRenderState>> newStates;

        // Depth-first from the output; connect() keeps the graph free of cycles.
        auto visit = [&](auto&& self, AudioNode* node) -> std::int32_t {
            if (auto it = index.find(node); it != index.end()) return it->second;
            const std::int32_t i = std::int32_t(plan->nodes.size());
            index[node] = i;
            plan->nodes.push_back({});
            PlanNode pn;
            pn.node = node;
            pn.format = node->outputFormat(0);
            std::vector<Connection> inputs;
            for (const auto& c : connections)
                if (c.to == node) inputs.push_back(c);
            std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.bus < b.bus; });
            for (const auto& c : inputs) {
                const std::int32_t source = self(self, c.from);
                pn.inputs.push_back({c.bus, source, c.format});
            }
            std::shared_ptr<NodeRenderState> previous;
            if (auto it = states.find(node); it != states.end()) previous = it->second;
            auto state = node->makeRenderState(pn, plan->maximumFrames, previous);
            pn.state = state.get();
            if (state) {
                newStates[node] = state;
                plan->keepStates.push_back(state);
            }
            plan->keepNodes.push_back(sharedNode(node));
            plan->nodes[std::size_t(i)] = std::move(pn);
            return i;
        };
        plan->output = visit(visit, output.get());
        states = std::move(newStates);

        if (current) retire(current, plan->epoch);
        current = plan;
        ++nextEpoch;
        published.store(plan.get(), std::memory_order_release);
        dirty = false;
        poke();
    }

    /// Returns once the render thread uses the current plan and has applied every command
    /// posted so far, so the main thread may touch a node that left the graph. Commits an open
    /// batch early.
    void waitForRenderer() {
        if (!running) return;
        commit();
        if (device->rendersOnCallerThread()) {
            // We are the render thread's only other user and no block is in progress.
            drainCommands();
            return;
        }
        const std::uint64_t epoch = current ? current->epoch : 0;
        // The output's queue is 200 ms deep; a busy machine may hold the render thread up as long again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        while ((ackEpoch.load(std::memory_order_acquire) < epoch ||
                readIndex.load(std::memory_order_acquire) < pendingWrite) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }

    void changed() {
        dirty = true;
        if (running) buildPlan();
        collect();
    }
};

// ---- RenderContext ----

std::uint32_t RenderContext::inputCount() const noexcept {
    return std::uint32_t(plan->nodes[std::size_t(current)].inputs.size());
}

const AudioFormat& RenderContext::inputFormat(std::uint32_t i) const noexcept {
    return plan->nodes[std::size_t(current)].inputs[i].format;
}

AudioNode* RenderContext::inputNode(std::uint32_t i) const noexcept {
    const auto& inputs = plan->nodes[std::size_t(current)].inputs;
    if (i >= inputs.size()) return nullptr;
    return plan->nodes[std::size_t(inputs[i].source)].node;
}

void RenderContext::pull(std::uint32_t i, const RenderRequest& request, float* const* out) noexcept {
    const auto& inputs = plan->nodes[std::size_t(current)].inputs;
    if (i >= inputs.size()) return;
    const PlanInput& input = inputs[i];
    for (std::uint32_t c = 0; c < input.format.channelCount; ++c)
        std::memset(out[c], 0, sizeof(float) * request.frameCount);
    renderNode(input.source, request, out);
}

void RenderContext::renderNode(std::int32_t index, const RenderRequest& request, float* const* out) noexcept {
    const PlanNode& pn = plan->nodes[std::size_t(index)];
    const std::int32_t saved = current;
    current = index;
    pn.node->render(*this, pn.state, request, out, pn.format.channelCount);
    current = saved;
}

namespace {

// How three to eight channels in their usual layouts (FFmpeg's defaults for the count: 2.1, 4.0,
// 5.0, 5.1, 6.1, 7.1) fold onto fewer: the coefficients FFmpeg's resampler uses by default for
// float audio (centre and surrounds at -3 dB, the LFE left out, no normalisation). Made once,
// before any render thread runs.
class DownmixTables {
public:
    static constexpr std::uint32_t largest = 8;

    DownmixTables() {
        // Rows of 64, the resampler's own width: with rows only as wide as the channels asked
        // for, building the tables overwrote memory beyond them.
        static double matrix[64 * 64];
        for (std::uint32_t in = 3; in <= largest; ++in) {
            for (std::uint32_t out = 1; out < in; ++out) {
                AVChannelLayout inLayout{}, outLayout{};
                av_channel_layout_default(&inLayout, int(in));
                av_channel_layout_default(&outLayout, int(out));
                std::fill(std::begin(matrix), std::end(matrix), 0.0);
                const bool built = swr_build_matrix2(&inLayout, &outLayout, M_SQRT1_2, M_SQRT1_2, 0.0, double(INT_MAX),
                                                     1.0, matrix, 64, AV_MATRIX_ENCODING_NONE, nullptr) == 0;
                av_channel_layout_uninit(&inLayout);
                av_channel_layout_uninit(&outLayout);
                known_[in][out] = built;
                for (std::uint32_t o = 0; built && o < out; ++o)
                    for (std::uint32_t i = 0; i < in; ++i) gains_[in][out][o][i] = float(matrix[o * 64 + i]);
            }
        }
    }
    /// The gain of input channel i in output channel o, or none when the fold has no table.
    const float (*find(std::uint32_t in, std::uint32_t out) const noexcept)[largest] {
        if (in > largest || out >= in || !known_[in][out]) return nullptr;
        return gains_[in][out];
    }

private:
    bool known_[largest + 1][largest + 1] = {};
    float gains_[largest + 1][largest + 1][largest][largest] = {};
};

const DownmixTables downmixTables;

}  // namespace

void mixChannels(const float* const* in, std::uint32_t inChannels, std::uint32_t inOffset, float* const* out,
                 std::uint32_t outChannels, std::uint32_t outOffset, std::uint32_t frames, float gain) noexcept {
    if (inChannels == 0 || outChannels == 0 || frames == 0) return;
    auto add = [&](const float* src, float* dst, float g) {
        src += inOffset;
        dst += outOffset;
        for (std::uint32_t i = 0; i < frames; ++i) dst[i] += src[i] * g;
    };
    if (inChannels == 1) {
        for (std::uint32_t o = 0; o < outChannels; ++o) add(in[0], out[o], gain);
    } else if (inChannels <= outChannels) {
        for (std::uint32_t c = 0; c < inChannels; ++c) add(in[c], out[c], gain);
    } else if (const auto gains = downmixTables.find(inChannels, outChannels)) {
        for (std::uint32_t o = 0; o < outChannels; ++o)
            for (std::uint32_t c = 0; c < inChannels; ++c)
                if (gains[o][c] != 0.0f) add(in[c], out[o], gain * gains[o][c]);
    } else {
        // Stereo onto mono, or more channels than any usual layout: averages, channel by channel
        // in turn onto the outputs.
        for (std::uint32_t o = 0; o < outChannels; ++o) {
            const std::uint32_t count = (inChannels - o + outChannels - 1) / outChannels;
            const float g = gain / float(count);
            for (std::uint32_t c = o; c < inChannels; c += outChannels) add(in[c], out[o], g);
        }
    }
}

}  // namespace audio_detail

using audio_detail::GraphCore;

// ---- AudioNode ----

AudioNode::~AudioNode() = default;

AudioFormat AudioNode::outputFormat(std::uint32_t) const {
    if (graph_) {
        for (const auto& c : graph_->core_->connections)
            if (c.from == this) return c.format;
    }
    return AudioFormat(44100.0, 2);
}

AudioFormat AudioNode::inputFormat(std::uint32_t bus) const {
    if (graph_) {
        for (const auto& c : graph_->core_->connections)
            if (c.to == this && c.bus == bus) return c.format;
    }
    return {};
}

void AudioNode::post(const audio_detail::NodeCommand& command) {
    if (graph_)
        graph_->core_->post(command);
    else
        apply(command);
}

void AudioNode::apply(const audio_detail::NodeCommand&) noexcept {}

std::shared_ptr<audio_detail::NodeRenderState> AudioNode::makeRenderState(
    const audio_detail::PlanNode&, std::uint32_t, const std::shared_ptr<audio_detail::NodeRenderState>&) {
    return nullptr;
}

// ---- AudioGraph ----

AudioGraph::AudioGraph() : AudioGraph(nullptr) {}

AudioGraph::AudioGraph(std::unique_ptr<AudioOutputDevice> device) : core_(std::make_unique<GraphCore>()) {
    core_->device = device ? std::move(device) : AudioOutputDevice::makeDefault();
    core_->output = std::make_shared<AudioOutputNode>();
    core_->output->deviceFormat_ = core_->device->format();
    core_->output->graph_ = this;
    core_->mixer = std::make_shared<AudioMixerNode>();
    core_->mixer->graph_ = this;
    core_->connections.push_back({core_->mixer.get(), core_->output.get(), 0, core_->device->format()});
}

AudioGraph::~AudioGraph() {
    stop();
    for (auto& node : core_->attached) node->graph_ = nullptr;
    core_->mixer->graph_ = nullptr;
    core_->output->graph_ = nullptr;
}

void AudioGraph::attach(std::shared_ptr<AudioNode> node) {
    if (!node) throw AudioGraphError("Cannot attach a null audio node");
    if (node->graph_ == this) return;
    if (node->graph_) throw AudioGraphError("The audio node is attached to another graph");
    node->graph_ = this;
    core_->attached.push_back(std::move(node));
    core_->collect();
}

void AudioGraph::detach(AudioNode& node) {
    if (node.graph_ != this || &node == core_->mixer.get() || &node == core_->output.get()) return;
    auto shared = core_->sharedNode(&node);
    std::erase_if(core_->connections, [&](const auto& c) { return c.from == &node || c.to == &node; });
    std::erase_if(core_->attached, [&](const auto& n) { return n.get() == &node; });
    core_->changed();
    core_->waitForRenderer();
    core_->retire(shared, core_->current ? core_->current->epoch : 0);
    node.graph_ = nullptr;
    core_->collect();
}

void AudioGraph::connect(AudioNode& from, AudioNode& to, const AudioFormat& format) {
    std::uint32_t bus = 0;
    if (&to == core_->mixer.get()) bus = core_->mixer->nextAvailableInputBus();
    connect(from, to, bus, format);
}

void AudioGraph::connect(AudioNode& from, AudioNode& to, std::uint32_t toBus, const AudioFormat& format) {
    if (!core_->isAttached(&from) || !core_->isAttached(&to) || from.graph_ != this || to.graph_ != this)
        throw AudioGraphError("Cannot connect audio nodes that are not attached to this graph");
    if (!format.isValid()) throw AudioGraphError("Invalid connection format: " + format.description());
    if (&from == &to || toBus >= to.numberOfInputs() || &from == core_->output.get())
        throw AudioGraphError("Invalid audio connection");
    // Each node has at most one output, so following outputs from `to` finds any cycle.
    for (AudioNode* n = &to; n;) {
        if (n == &from) throw AudioGraphError("Audio connection would form a cycle");
        AudioNode* next = nullptr;
        for (const auto& c : core_->connections)
            if (c.from == n) next = c.to;
        n = next;
    }
    std::erase_if(core_->connections, [&](const auto& c) { return c.from == &from || (c.to == &to && c.bus == toBus); });
    core_->connections.push_back({&from, &to, toBus, format});
    core_->changed();
}

void AudioGraph::disconnectNodeOutput(AudioNode& node) {
    if (&node == core_->mixer.get()) return;  // the mixer always feeds the output
    const auto before = core_->connections.size();
    std::erase_if(core_->connections, [&](const auto& c) { return c.from == &node; });
    if (core_->connections.size() != before) core_->changed();
}

void AudioGraph::disconnectNodeInput(AudioNode& node) {
    if (&node == core_->output.get()) return;
    const auto before = core_->connections.size();
    std::erase_if(core_->connections, [&](const auto& c) { return c.to == &node; });
    if (core_->connections.size() != before) core_->changed();
}

const std::shared_ptr<AudioMixerNode>& AudioGraph::mainMixerNode() const noexcept { return core_->mixer; }
const std::shared_ptr<AudioOutputNode>& AudioGraph::outputNode() const noexcept { return core_->output; }

void AudioGraph::prepare() {
    if (core_->dirty || !core_->current) core_->buildPlan();
    core_->collect();
}

void AudioGraph::start() {
    if (core_->running) return;
    prepare();
    // A time stamp of an earlier run counts samples from another start: none until this run's
    // first block. A device its caller pulls keeps the last one: its blocks come only when pulled,
    // and a start planned from it waits for no clock.
    if (!core_->device->rendersOnCallerThread()) core_->output->clearRenderTime();
    core_->running = true;
    try {
        core_->device->start(*core_);
    } catch (const AudioGraphError&) {
        core_->running = false;
        throw;
    } catch (const std::exception& e) {
        core_->running = false;
        throw AudioGraphError(e.what());
    }
}

void AudioGraph::stop() {
    if (!core_->running) return;
    core_->device->stop();
    core_->running = false;
    core_->drainOnMainThread();
    core_->collect();
}

bool AudioGraph::isRunning() const noexcept { return core_->running; }

bool AudioGraph::followDeviceFormat() {
    if (!core_->device->formatChangePending()) return false;
    const bool wasRunning = core_->running;
    stop();
    const bool changed = core_->device->adoptChangedFormat();
    if (changed) {
        const AudioFormat format = core_->device->format();
        core_->output->deviceFormat_ = format;
        for (auto& c : core_->connections)
            if (c.from == core_->mixer.get() && c.to == core_->output.get()) c.format = format;
        core_->changed();
    }
    if (wasRunning) start();
    return changed;
}

void AudioGraph::setIdleAllowed(bool allowed) {
    core_->idleAllowed.store(allowed, std::memory_order_release);
    // Within a batch the commit wakes the device, with the commands: woken before them, a
    // sleeping one would render ahead of a start planned from its wake.
    if (!allowed && core_->batchDepth == 0) core_->poke();
}

std::optional<AudioTime> AudioGraph::currentRenderTime() {
    const auto& output = core_->output;
    if (!core_->running || core_->device->rendersOnCallerThread()) return output->lastRenderTime();
    // Paused a moment ago, the queue still being dropped: its last time stamp lies at the old
    // queue's end, 200 ms ahead. The device sleeps once the pause's fall has been heard (a few
    // tens of milliseconds), and the start is planned from its wake.
    if (core_->device->sleepAfterDrop()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        while (core_->device->isDropping() && !core_->device->isIdle() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Asleep: the time stamp its first block will carry, without waking it, so that the
    // commands of a start reach that very block. Woken first, it would fill its buffer in a
    // burst of blocks before a start planned from any of them could land.
    if (core_->device->isIdle()) {
        if (const std::optional<AudioTime> wake = core_->device->wakeTime()) return wake;
    }
    const std::optional<AudioTime> before = output->lastRenderTime();
    if (before && !core_->device->isIdle()) return before;
    // Idle (its last time stamp lies in the past) or not yet rendered since start: wait for a
    // block, which an idle device renders a moment after the wake.
    const std::uint64_t sequence = output->renderSequence();
    core_->poke();
    // The output's queue is 200 ms deep; a busy machine may hold the render thread up as long again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (output->renderSequence() == sequence && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return output->lastRenderTime();
}

std::uint64_t AudioGraph::currentHostTime() const noexcept { return core_->device->currentHostTime(); }

AudioOutputDevice& AudioGraph::device() noexcept { return *core_->device; }

bool AudioGraph::collectGarbage() {
    core_->collect();
    if (!core_->garbage.empty()) return false;
    return std::none_of(core_->attached.begin(), core_->attached.end(), [](const auto& node) {
        const auto* player = dynamic_cast<const AudioPlayerNode*>(node.get());
        return player && player->holdsBuffers();
    });
}

bool AudioGraph::collectGarbageAfterRender() {
    core_->waitForRenderer();
    return collectGarbage();
}

void AudioGraph::waitUntilHeard() {
    if (!core_->running || core_->device->rendersOnCallerThread() || core_->device->isIdle()) return;
    core_->waitForRenderer();
    const auto& output = core_->output;
    // The output's queue is 200 ms deep; a busy machine may hold the render thread up as long again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    // The block that took the commands may still be rendering: its time stamp comes at its end.
    const std::uint64_t sequence = output->renderSequence();
    while (output->renderSequence() == sequence && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::optional<AudioTime> last = output->lastRenderTime();
    if (!last || !last->isHostTimeValid) return;
    const std::uint64_t heard =
        last->hostTime + std::uint64_t(HostClock::ticksForFrames(core_->device->maximumBlockFrames(),
                                                                 core_->device->format().sampleRate));
    while (HostClock::difference(heard, core_->device->currentHostTime()) > 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void AudioGraph::dropQueued() {
    if (core_->running && !core_->device->rendersOnCallerThread()) core_->device->dropQueued();
}

std::optional<AudioTime> AudioGraph::beginRewrite(bool overRest) {
    if (!core_->running || core_->device->rendersOnCallerThread() || core_->device->isIdle()) return std::nullopt;
    return core_->device->beginRewrite(overRest);
}

bool AudioGraph::endRewrite(std::int64_t crossSampleTime, bool sameMusic) {
    return core_->device->endRewrite(crossSampleTime, sameMusic);
}

bool AudioGraph::isRewriting() const noexcept {
    return core_->running && !core_->device->rendersOnCallerThread() && core_->device->isRewriting();
}

bool AudioGraph::isRenderingChange() const noexcept {
    return core_->running && !core_->device->rendersOnCallerThread() && core_->device->isRenderingChange();
}

AudioGraph::CommandBatch::CommandBatch(AudioGraph& graph) : graph_(graph) { ++graph_.core_->batchDepth; }

AudioGraph::CommandBatch::~CommandBatch() {
    if (--graph_.core_->batchDepth == 0) graph_.core_->commit();
}

}  // namespace ostinel
