#include "platform/audio/AudioTimePitchNode.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioRenderTypes.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace ostinel {

using audio_detail::NodeCommand;
using RubberBand::RubberBandStretcher;

namespace {
constexpr std::uint32_t chunkFrames = 2048;  // largest input handed to the stretcher at once

int optionsFor(TimePitchEngine engine) {
    int options = RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionThreadingNever |
                  RubberBandStretcher::OptionChannelsTogether;
    // The faster engine's default "crisp" transients reset phases on steady tones as well and
    // pull a held note off pitch by a percent or two; "mixed" keeps attacks crisp above the
    // range of fundamentals and leaves the pitch alone. The finer engine ignores the option (and
    // keeps its standard window: with the short one, some speed changes still slide off pitch).
    options |= engine == TimePitchEngine::finer
                   ? RubberBandStretcher::OptionEngineFiner
                   : RubberBandStretcher::OptionEngineFaster | RubberBandStretcher::OptionTransientsMixed;
    return options;
}
}  // namespace

struct AudioTimePitchNode::State : audio_detail::NodeRenderState {
    AudioFormat format;
    std::uint32_t inputChannels = 0;
    std::unique_ptr<RubberBandStretcher> stretcher;
    std::vector<float> pullMemory, mapMemory, zeroMemory, trashMemory;
    std::vector<float*> pullPointers, stretchPointers, zeroPointers, trashPointers, outPointers;
    std::size_t startPad = 0;
    std::size_t startDelay = 0;

    bool fresh = true;
    std::size_t toDrop = 0;
    std::uint64_t inputBase = 0;
    std::int64_t pulled = 0;
    std::int64_t zerosFed = 0;
    std::uint64_t seenGeneration = 0;
    double appliedRate = 1.0;

    void reset() noexcept {
        stretcher->reset();
        fresh = true;
        toDrop = 0;
        pulled = 0;
        zerosFed = 0;
    }

    // Writes the next `frames` frames of output into out[][0, frames), falling from full level to
    // silence (feeding silence when the stretcher has less ready); returns `frames`.
    std::uint32_t fadeOut(float* const* out, std::uint32_t channelCount, std::uint32_t frames) noexcept {
        std::uint32_t done = 0;
        for (int silentFeeds = 0; done < frames;) {
            const int available = stretcher->available();
            if (available < 0) break;
            if (available == 0) {
                if (++silentFeeds > 64) break;  // nothing more comes out
                const std::size_t n = std::min<std::size_t>(std::max<std::size_t>(stretcher->getSamplesRequired(), 256), chunkFrames);
                stretcher->process(zeroPointers.data(), n, false);
                continue;
            }
            if (toDrop > 0) {
                const std::size_t n = std::min({std::size_t(available), toDrop, std::size_t(chunkFrames)});
                stretcher->retrieve(trashPointers.data(), n);
                toDrop -= n;
                continue;
            }
            const std::uint32_t n = std::min(std::uint32_t(available), frames - done);
            for (std::uint32_t c = 0; c < channelCount; ++c) outPointers[c] = out[c] + done;
            stretcher->retrieve(outPointers.data(), n);
            done += n;
        }
        for (std::uint32_t k = 0; k < done; ++k) {
            const float g = float(frames - 1 - k) / float(frames);
            for (std::uint32_t c = 0; c < channelCount; ++c) out[c][k] *= g;
        }
        return frames;
    }

    // Primes a stretcher at rest so that its first output frame is the first input frame.
    void prime() noexcept {
        startPad = stretcher->getPreferredStartPad();
        startDelay = stretcher->getStartDelay();
        std::size_t left = startPad;
        while (left > 0) {
            const std::size_t n = std::min<std::size_t>(left, chunkFrames);
            stretcher->process(zeroPointers.data(), n, false);
            left -= n;
        }
        toDrop = startDelay;
        fresh = false;
        pulled = 0;
        zerosFed = 0;
    }
};

// The faster engine loses a fifth of the level of a held tone at half speed, more after a pause,
// and dips and slides off pitch for 10 to 60 ms at nearly every speed change; the finer one does
// neither, so it is the default although it costs more (platform_audio_bench): one stereo song
// about 0.1 to 0.2 of one core, six stereo stems at 0.75x about 0.65 (1.15 on a busy machine)
// against 0.27 (0.41) with the faster engine.
TimePitchEngine AudioTimePitchNode::defaultEngine() noexcept { return TimePitchEngine::finer; }

AudioTimePitchNode::AudioTimePitchNode(TimePitchEngine engine) : engine_(engine) {}

AudioTimePitchNode::~AudioTimePitchNode() = default;

void AudioTimePitchNode::setRate(float rate) {
    if (!std::isfinite(rate)) return;
    rate_ = std::clamp(rate, minimumRate, maximumRate);
    NodeCommand command;
    command.type = NodeCommand::Type::setRate;
    command.node = this;
    command.value = rate_;
    post(command);
}

void AudioTimePitchNode::apply(const NodeCommand& command) noexcept {
    if (command.type == NodeCommand::Type::setRate) renderRate_.store(command.value, std::memory_order_relaxed);
}

std::shared_ptr<audio_detail::NodeRenderState> AudioTimePitchNode::makeRenderState(
    const audio_detail::PlanNode& planNode, std::uint32_t, const std::shared_ptr<audio_detail::NodeRenderState>& previous) {
    const AudioFormat format = planNode.format;
    const std::uint32_t inputChannels = planNode.inputs.empty() ? format.channelCount : planNode.inputs[0].format.channelCount;
    if (auto* old = dynamic_cast<State*>(previous.get()); old && old->format == format && old->inputChannels == inputChannels)
        return previous;

    auto s = std::make_shared<State>();
    s->format = format;
    s->inputChannels = inputChannels;
    const std::size_t rate = std::size_t(std::max(1.0, std::round(format.sampleRate)));
    const double initialRate = renderRate_.load(std::memory_order_relaxed);
    // Created at the slowest rate and then taken through the fastest, so that every buffer a
    // later rate change needs is already as large as it will ever be: the render thread only
    // changes the ratio, and the stretcher then never reallocates there.
    s->stretcher = std::make_unique<RubberBandStretcher>(rate, format.channelCount, optionsFor(engine_),
                                                         1.0 / double(minimumRate), 1.0);
    s->stretcher->setMaxProcessSize(chunkFrames);
    s->stretcher->setPitchScale(pitchScale);
    s->stretcher->setTimeRatio(1.0 / double(maximumRate));
    s->stretcher->setTimeRatio(1.0 / initialRate);
    s->stretcher->reset();
    s->appliedRate = initialRate;
    rateChangeDelayFrames_.store(std::uint32_t(s->stretcher->getStartDelay()), std::memory_order_relaxed);
    auto pointers = [](std::vector<float>& memory, std::vector<float*>& ptrs, std::uint32_t channels) {
        memory.assign(std::size_t(channels) * chunkFrames, 0.0f);
        ptrs.resize(channels);
        for (std::uint32_t c = 0; c < channels; ++c) ptrs[c] = memory.data() + std::size_t(c) * chunkFrames;
    };
    pointers(s->pullMemory, s->pullPointers, inputChannels);
    pointers(s->mapMemory, s->stretchPointers, format.channelCount);
    if (inputChannels == format.channelCount) s->stretchPointers = s->pullPointers;
    pointers(s->zeroMemory, s->zeroPointers, format.channelCount);
    pointers(s->trashMemory, s->trashPointers, format.channelCount);
    s->outPointers.resize(format.channelCount);
    return s;
}

void AudioTimePitchNode::render(audio_detail::RenderContext& context, audio_detail::NodeRenderState* state,
                                const audio_detail::RenderRequest& request, float* const* out,
                                std::uint32_t channelCount) noexcept {
    auto* s = static_cast<State*>(state);
    if (!s || context.inputCount() == 0 || channelCount != s->format.channelCount) return;
    auto* player = dynamic_cast<AudioPlayerNode*>(context.inputNode(0));
    RubberBandStretcher& rb = *s->stretcher;

    const std::uint32_t frames = request.frameCount;
    const double sr = request.sampleRate;
    std::uint32_t f = 0;
    const std::uint64_t generation = player ? player->resetGeneration() : 0;
    if (generation != s->seenGeneration) {
        s->seenGeneration = generation;
        // The player was stopped (a seek, a new start, a stop): what the stretcher still holds
        // falls over a few milliseconds instead of breaking off.
        if (!s->fresh) f = s->fadeOut(out, channelCount, std::min(frames, AudioPlayerNode::fadeFrames(sr)));
        s->reset();
    }
    if (player && player->activity(nullptr) == AudioPlayerNode::Activity::pausing) {
        // Paused: what is heard falls at once, rather than after the stretcher's latency, and
        // nothing more is taken from the player until it plays again.
        if (!s->fresh) {
            s->fadeOut(out, channelCount, std::min(frames, AudioPlayerNode::fadeFrames(sr)));
            s->reset();
        }
        return;
    }
    if (const double rate = renderRate_.load(std::memory_order_relaxed); rate != s->appliedRate) {
        rb.setTimeRatio(1.0 / rate);
        s->appliedRate = rate;
    }

    if (s->fresh) {
        std::uint64_t start = 0;
        const auto activity = player ? player->activity(&start) : AudioPlayerNode::Activity::active;
        if (activity == AudioPlayerNode::Activity::idle) return;
        s->inputBase = request.hostTime;
        if (activity == AudioPlayerNode::Activity::waiting) {
            const std::int64_t offset = HostClock::framesForTicks(HostClock::difference(start, request.hostTime), sr);
            if (offset >= std::int64_t(frames)) return;
            if (offset > std::int64_t(f)) f = std::uint32_t(offset);
            s->inputBase = start;
        }
        s->prime();
    }

    const std::int64_t drainLimit = std::int64_t(s->startPad + 2 * s->startDelay) + 4 * chunkFrames;
    while (f < frames) {
        const int available = rb.available();
        if (available > 0) {
            if (s->toDrop > 0) {
                const std::size_t n = std::min({std::size_t(available), s->toDrop, std::size_t(chunkFrames)});
                rb.retrieve(s->trashPointers.data(), n);
                s->toDrop -= n;
                continue;
            }
            const std::uint32_t n = std::min(std::uint32_t(available), frames - f);
            for (std::uint32_t c = 0; c < channelCount; ++c) s->outPointers[c] = out[c] + f;
            rb.retrieve(s->outPointers.data(), n);
            f += n;
            continue;
        }
        if (available < 0) break;
        std::size_t required = rb.getSamplesRequired();
        if (required == 0) required = 256;
        required = std::min<std::size_t>(required, chunkFrames);
        const auto activity = player ? player->activity(nullptr) : AudioPlayerNode::Activity::active;
        if (activity == AudioPlayerNode::Activity::idle) {
            // Let what is still inside the stretcher play out, then come to rest.
            if (s->zerosFed > drainLimit) {
                s->reset();
                break;
            }
            rb.process(s->zeroPointers.data(), required, false);
            s->zerosFed += std::int64_t(required);
            continue;
        }
        audio_detail::RenderRequest input;
        input.frameCount = std::uint32_t(required);
        input.hostTime = s->inputBase + std::uint64_t(HostClock::ticksForFrames(s->pulled, sr));
        input.sampleTime = s->pulled;
        input.sampleRate = sr;
        context.pull(0, input, s->pullPointers.data());
        if (s->inputChannels != channelCount) {
            for (std::uint32_t c = 0; c < channelCount; ++c) std::memset(s->stretchPointers[c], 0, sizeof(float) * required);
            audio_detail::mixChannels(s->pullPointers.data(), s->inputChannels, 0, s->stretchPointers.data(), channelCount,
                                      0, std::uint32_t(required), 1.0f);
        }
        s->pulled += std::int64_t(required);
        s->zerosFed = 0;
        rb.process(s->stretchPointers.data(), required, false);
    }
}

}  // namespace ostinel
