#include "platform/audio/AudioTimePitchNode.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioRenderTypes.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace ostinel {

using audio_detail::NodeCommand;
using RubberBand::RubberBandStretcher;

namespace {
constexpr std::uint32_t chunkFrames = 2048;  // largest input handed to the stretcher at once
constexpr std::size_t extraLead = 1024;      // music fed before a start pad (see `prime`)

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
    std::unique_ptr<RubberBandStretcher> stretcher;
    std::vector<float> pullMemory, mixMemory, zeroMemory, trashMemory;
    std::vector<float*> pullPointers, mixPointers, zeroPointers, trashPointers, outPointers;
    std::size_t startPad = 0;
    std::size_t startDelay = 0;
    std::size_t stretchDelay = 0;  // what a stretching unit holds: a new rate is heard that late

    bool fresh = true;
    std::size_t toDrop = 0;
    std::uint64_t inputBase = 0;
    std::int64_t pulled = 0;
    std::int64_t zerosFed = 0;
    std::uint64_t seenGeneration = 0;
    double appliedRate = 1.0;
    bool stretcherUsed = false;  // something was fed since the last reset

    // Passing through at exactly normal speed: the input is heard as it is, a fade's length late
    // (so that a stop still has something to fade), while the last input heard is kept so the
    // stretcher can take over from it without a seam when the speed moves.
    bool passing = false;
    std::uint32_t holdFrames = 0;  // the delay: one fade
    std::vector<float> fifoMemory;  // per channel: holdFrames + chunkFrames
    std::uint32_t fifoCount = 0;
    std::vector<float> historyMemory;  // per channel: historyFrames, a ring
    std::uint32_t historyFrames = 0;
    std::uint32_t historyWrite = 0;
    std::uint32_t historyCount = 0;
    // After a take-over, the stretcher's first frames are blended in from the pass-through's
    // own continuation (what waited in the delay): the stretcher's first window, built partly
    // from its start pad, does not join the pass-through to the sample.
    std::vector<float> blendMemory;  // per channel: holdFrames
    std::uint32_t blendDone = 0;
    std::uint32_t blendFrames = 0;
    // A start that rises, stretched: the stretcher's first frames rise over one fade of output as
    // well: the player's own rise, a few milliseconds of its input, does not come through the
    // stretcher's start intact, and at 1.25x and 1.5x a start began with a step.
    std::uint32_t riseDone = 0;
    std::uint32_t riseFrames = 0;
    std::uint32_t fifoCapacity = 0;  // per channel: the longest delay a hand-back keeps, and a chunk

    // Back at exactly normal speed, the stretcher hands the music back to the pass-through once
    // it plays the new rate: the pass-through is then delayed by what the stretcher held (the
    // input pulled ahead of what is heard), so the song stays where it was against the clock,
    // and the stretcher's last frames (in `handBackMemory`) are blended out over one fade.
    // The delay drops back to the short hold when the unit next comes to rest.
    std::vector<float> handBackMemory;  // per channel: holdFrames
    std::uint32_t handBackDone = 0;
    std::uint32_t handBackFrames = 0;

    // Where the stretcher's output is in its input, as the transport reckons it: the input frame
    // (counted like `pulled`) of the next frame heard, moving at each output frame by the rate
    // heard then; a new rate is heard `stretchDelay` output frames after it is set.
    double heardInput = 0.0;
    double heardRate = 1.0;
    std::int64_t outputIndex = 0;  // frames output since the stretcher started
    struct RateStep {
        std::int64_t at = 0;
        double rate = 1.0;
    };
    static constexpr std::size_t maximumSteps = 8;
    RateStep steps[maximumSteps];
    std::size_t stepCount = 0;
    std::int64_t steadySince = -1;  // output index from which it has played normal speed only

    float* blend(std::uint32_t c) noexcept { return blendMemory.data() + std::size_t(c) * holdFrames; }
    float* handBack(std::uint32_t c) noexcept { return handBackMemory.data() + std::size_t(c) * holdFrames; }
    float* fifo(std::uint32_t c) noexcept { return fifoMemory.data() + std::size_t(c) * fifoCapacity; }
    float* history(std::uint32_t c) noexcept { return historyMemory.data() + std::size_t(c) * historyFrames; }

    // The stretcher starts playing input frame `input` at `rate` now.
    void startHearing(double input, double rate) noexcept {
        heardInput = input;
        heardRate = rate;
        outputIndex = 0;
        stepCount = 0;
        steadySince = rate == 1.0 ? 0 : -1;
    }

    // A new rate, set while stretching: heard after the stretcher's delay.
    void rateSet(double rate) noexcept {
        if (stepCount == maximumSteps) {
            heardRate = steps[0].rate;
            std::copy(steps + 1, steps + stepCount, steps);
            --stepCount;
        }
        steps[stepCount++] = {outputIndex + std::int64_t(stretchDelay), rate};
        steadySince = -1;
    }

    // `n` more frames were output by the stretcher.
    void heard(std::int64_t n) noexcept {
        while (n > 0) {
            std::int64_t m = n;
            if (stepCount > 0) m = std::min(m, std::max<std::int64_t>(steps[0].at - outputIndex, 0));
            heardInput += double(m) * heardRate;
            outputIndex += m;
            n -= m;
            if (stepCount > 0 && outputIndex >= steps[0].at) {
                heardRate = steps[0].rate;
                std::copy(steps + 1, steps + stepCount, steps);
                --stepCount;
                if (heardRate == 1.0 && stepCount == 0) steadySince = outputIndex;
            }
        }
    }

    void reset() noexcept {
        if (stretcherUsed) stretcher->reset();
        stretcherUsed = false;
        fresh = true;
        passing = false;
        fifoCount = 0;
        blendFrames = 0;
        blendDone = 0;
        handBackFrames = 0;
        handBackDone = 0;
        riseDone = 0;
        riseFrames = 0;
        historyCount = 0;
        historyWrite = 0;
        toDrop = 0;
        pulled = 0;
        zerosFed = 0;
    }

    // Writes the next `frames` frames of output into out[][0, frames), falling from full level to
    // silence (feeding silence when the stretcher has less ready); returns `frames`.
    std::uint32_t fadeOut(float* const* out, std::uint32_t channelCount, std::uint32_t frames) noexcept {
        std::uint32_t done = 0;
        if (passing) {
            done = std::min(frames, fifoCount);
            for (std::uint32_t c = 0; c < channelCount; ++c) std::memcpy(out[c], fifo(c), sizeof(float) * done);
        }
        for (int silentFeeds = 0; !passing && done < frames;) {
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

    void feed(const float* const* channels, std::size_t frames) noexcept { stretcher->process(channels, frames, false); }

    // Feeds `frames` frames of silence in pieces the stretcher accepts.
    void feedSilence(std::size_t frames) noexcept {
        while (frames > 0) {
            const std::size_t n = std::min<std::size_t>(frames, chunkFrames);
            feed(zeroPointers.data(), n);
            frames -= n;
        }
    }

    // Primes a stretcher at rest so that its first output frame is the first input frame. Where
    // music lies before that frame (`mixLead(back, n)` mixes the n frames ending `back` frames
    // before it into mixPointers, false when there are none), it is primed with that: primed on
    // silence, it comes in some 13 dB low and takes 15 ms to reach full level, a dip where the
    // output crosses into it from what played before. Its start pad alone still leaves it 3 dB
    // low at first (the windows before the pad are missing); `extraLead` frames more, whose
    // output is dropped, bring it in at full level. Returns whether it had music.
    template <typename MixLead>
    bool prime(MixLead&& mixLead) noexcept {
        startPad = stretcher->getPreferredStartPad();
        startDelay = stretcher->getStartDelay();
        stretcherUsed = true;
        bool music = false;
        const std::size_t extra = mixLead(1, 1) ? extraLead : 0;
        const std::size_t lead = startPad + extra;
        for (std::size_t done = 0; done < lead;) {
            const auto n = std::uint32_t(std::min<std::size_t>(lead - done, chunkFrames));
            if (!mixLead(std::uint32_t(lead - done), n)) {
                feedSilence(n);
            } else {
                music = true;
                feed(mixPointers.data(), n);
            }
            done += n;
        }
        toDrop = startDelay + std::size_t(std::llround(double(extra) / appliedRate));
        fresh = false;
        passing = false;
        pulled = 0;
        zerosFed = 0;
        historyCount = 0;
        historyWrite = 0;
        startHearing(0.0, appliedRate);
        return music;
    }

    // From passing through to stretching: the stretcher is primed with what was heard last
    // instead of silence, and then given what waits in the delay, so its first output frame is
    // the next one the pass-through would have played, out of a window that already holds the
    // music (no fade-in, no gap).
    void takeOver(std::uint32_t channelCount) noexcept {
        if (stretcherUsed) stretcher->reset();
        stretcherUsed = true;
        startPad = stretcher->getPreferredStartPad();
        startDelay = stretcher->getStartDelay();
        const std::size_t fromHistory = std::min<std::size_t>(startPad, historyCount);
        feedSilence(startPad - fromHistory);
        std::size_t left = fromHistory;
        std::uint32_t read = (historyWrite + historyFrames - std::uint32_t(fromHistory)) % historyFrames;
        while (left > 0) {
            const std::size_t n = std::min<std::size_t>({left, chunkFrames, std::size_t(historyFrames - read)});
            for (std::uint32_t c = 0; c < channelCount; ++c) outPointers[c] = history(c) + read;
            feed(outPointers.data(), n);
            read = (read + std::uint32_t(n)) % historyFrames;
            left -= n;
        }
        // What waits in the delay follows, and is what the stretcher plays first: the new rate is
        // heard at once. (After a hand-back the delay is longer than one fade; the stretcher is
        // blended in over the first fade's length of it.)
        blendFrames = std::min(fifoCount, holdFrames);
        for (std::uint32_t c = 0; c < channelCount; ++c) std::memcpy(blend(c), fifo(c), sizeof(float) * blendFrames);
        for (std::uint32_t done = 0; done < fifoCount;) {
            const std::uint32_t n = std::min(fifoCount - done, chunkFrames);
            for (std::uint32_t c = 0; c < channelCount; ++c) outPointers[c] = fifo(c) + done;
            feed(outPointers.data(), n);
            done += n;
        }
        // The history now runs up to what was pulled: the stretcher takes its input from there on.
        remember(fifoMemory.data(), fifoCapacity, 0, channelCount, fifoCount);
        startHearing(double(pulled) - double(fifoCount), appliedRate);
        blendDone = 0;
        handBackFrames = 0;
        fifoCount = 0;
        toDrop = startDelay;
        passing = false;
        zerosFed = 0;
    }

    // Appends frames [from, from + frames) of the channels at `memory` (`stride` floats apart) to
    // the history.
    void remember(const float* memory, std::size_t stride, std::uint32_t from, std::uint32_t channelCount,
                  std::uint32_t frames) noexcept {
        if (frames > historyFrames) {
            from += frames - historyFrames;
            frames = historyFrames;
        }
        const std::uint32_t end = from + frames;
        while (from < end) {
            const std::uint32_t n = std::min(end - from, historyFrames - historyWrite);
            for (std::uint32_t c = 0; c < channelCount; ++c)
                std::memcpy(history(c) + historyWrite, memory + std::size_t(c) * stride + from, sizeof(float) * n);
            historyWrite = (historyWrite + n) % historyFrames;
            historyCount = std::min(historyCount + n, historyFrames);
            from += n;
        }
    }

    // Keeps the `frames` frames just played through (at fifo[0, frames)) as the latest heard.
    void remember(std::uint32_t channelCount, std::uint32_t frames) noexcept {
        remember(fifoMemory.data(), fifoCapacity, 0, channelCount, frames);
    }

    // The input frame whose continuation the stretcher's `kept` frames in handBack() match best,
    // within a millisecond of `heardFrame` (the transport's reckoning: the stretcher places the
    // music within some samples of it, and a blend between two copies of a tone a few samples
    // apart is heard as a slide of its pitch). Only a close match counts (noise, which the
    // stretcher does not keep sample for sample, leaves the reckoning as it is); the nearest of
    // equal ones wins, so a tone's other periods never pull it further away.
    std::int64_t alignedWithInput(std::int64_t heardFrame, std::uint32_t kept, std::uint32_t channelCount) noexcept {
        const auto reach = std::int64_t(std::max(1.0, std::round(0.001 * format.sampleRate)));
        std::int64_t best = heardFrame;
        double bestMatch = 0.9;
        double outputEnergy = 0.0;
        for (std::uint32_t c = 0; c < channelCount; ++c)
            for (std::uint32_t k = 0; k < kept; ++k) outputEnergy += double(handBack(c)[k]) * double(handBack(c)[k]);
        if (outputEnergy <= 0.0) return heardFrame;
        for (std::int64_t d = 0; d <= 2 * reach; ++d) {
            // 0, -1, +1, -2, +2, ...: of equal matches the nearer one stays.
            const std::int64_t frame = heardFrame + ((d % 2 == 1) ? -(d + 1) / 2 : d / 2);
            const std::int64_t back = pulled - frame;  // frames from `frame` to the newest pulled
            if (back < std::int64_t(kept) || back > std::int64_t(historyCount)) continue;
            const std::uint32_t start = (historyWrite + historyFrames - std::uint32_t(back)) % historyFrames;
            double product = 0.0, inputEnergy = 0.0;
            for (std::uint32_t c = 0; c < channelCount; ++c) {
                const float* input = history(c);
                const float* output = handBack(c);
                for (std::uint32_t k = 0, at = start; k < kept; ++k, at = at + 1 == historyFrames ? 0 : at + 1) {
                    product += double(output[k]) * double(input[at]);
                    inputEnergy += double(input[at]) * double(input[at]);
                }
            }
            if (inputEnergy <= 0.0) continue;
            const double match = product / std::sqrt(outputEnergy * inputEnergy);
            if (match > bestMatch + 1e-9) bestMatch = match, best = frame;
        }
        return best;
    }

    // Stretching at normal speed for a while, the stretcher's next `kept` frames taken into
    // handBack(): hands the music back to a pass-through delayed by what was pulled and not yet
    // heard (the history's last frames), so that what is heard goes on from the same input frame
    // at the same moment. `heardFrame` is the input frame of the first kept frame.
    void handBackFrom(std::int64_t heardFrame, std::uint32_t kept, std::uint32_t channelCount) noexcept {
        const auto delay = std::uint32_t(pulled - heardFrame);
        const std::uint32_t start = (historyWrite + historyFrames - delay) % historyFrames;
        for (std::uint32_t c = 0; c < channelCount; ++c) {
            const std::uint32_t first = std::min(delay, historyFrames - start);
            std::memcpy(fifo(c), history(c) + start, sizeof(float) * first);
            std::memcpy(fifo(c) + first, history(c), sizeof(float) * (delay - first));
        }
        fifoCount = delay;
        // The history again ends at what is heard, as the pass-through keeps it.
        historyWrite = start;
        historyCount -= delay;
        handBackFrames = kept;
        handBackDone = 0;
        blendFrames = 0;
        blendDone = 0;
        if (stretcherUsed) stretcher->reset();
        stretcherUsed = false;
        toDrop = 0;
        passing = true;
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
    // Inputs come and go (stems staged one by one) without touching the stretcher: the scratch
    // for pulling takes any channel count.
    if (auto* old = dynamic_cast<State*>(previous.get()); old && old->format == format) return previous;

    auto s = std::make_shared<State>();
    s->format = format;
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
    auto pointers = [](std::vector<float>& memory, std::vector<float*>& ptrs, std::uint32_t channels) {
        memory.assign(std::size_t(channels) * chunkFrames, 0.0f);
        ptrs.resize(channels);
        for (std::uint32_t c = 0; c < channels; ++c) ptrs[c] = memory.data() + std::size_t(c) * chunkFrames;
    };
    pointers(s->pullMemory, s->pullPointers, AudioFormat::maximumChannelCount);
    pointers(s->mixMemory, s->mixPointers, format.channelCount);
    pointers(s->zeroMemory, s->zeroPointers, format.channelCount);
    pointers(s->trashMemory, s->trashPointers, format.channelCount);
    // Run at the extremes once here: what the stretcher makes on its first use is then made on
    // this thread, since at normal speed its first use comes later, on the render thread.
    std::size_t largestPad = 0;
    for (const double r : {double(maximumRate), double(minimumRate), 1.0 / 1.5}) {
        s->stretcher->setTimeRatio(1.0 / r);
        largestPad = std::max(largestPad, s->stretcher->getPreferredStartPad());
    }
    for (int i = 0; i < 8 && s->stretcher->available() <= 0; ++i)
        s->stretcher->process(s->zeroPointers.data(), chunkFrames, false);
    while (s->stretcher->available() > 0)
        s->stretcher->retrieve(s->trashPointers.data(),
                               std::min<std::size_t>(std::size_t(s->stretcher->available()), chunkFrames));
    s->stretcher->setTimeRatio(1.0 / initialRate);
    s->stretcher->reset();
    s->appliedRate = initialRate;
    s->stretchDelay = s->stretcher->getStartDelay();
    rateChangeDelayFrames_.store(initialRate == 1.0 ? 0u : std::uint32_t(s->stretchDelay), std::memory_order_relaxed);
    s->outPointers.resize(format.channelCount);
    s->holdFrames = AudioPlayerNode::fadeFrames(format.sampleRate);
    s->blendMemory.assign(std::size_t(format.channelCount) * s->holdFrames, 0.0f);
    s->handBackMemory.assign(std::size_t(format.channelCount) * s->holdFrames, 0.0f);
    // The history keeps what the stretcher was last given: its start pad for a take-over, and
    // for a hand-back all it holds (its delay and a few chunks pulled ahead) and then some.
    s->historyFrames = std::uint32_t(std::max<std::size_t>(largestPad, 4 * s->stretchDelay) + 8 * chunkFrames);
    s->historyMemory.assign(std::size_t(format.channelCount) * s->historyFrames, 0.0f);
    s->fifoCapacity = s->historyFrames + chunkFrames;
    s->fifoMemory.assign(std::size_t(format.channelCount) * s->fifoCapacity, 0.0f);
    return s;
}

namespace {

// The players feeding the unit, in input order (nullptr where an input is no player).
struct Inputs {
    AudioPlayerNode* players[AudioTimePitchNode::maximumInputs] = {};
    std::uint32_t count = 0;
};

}  // namespace

void AudioTimePitchNode::render(audio_detail::RenderContext& context, audio_detail::NodeRenderState* state,
                                const audio_detail::RenderRequest& request, float* const* out,
                                std::uint32_t channelCount) noexcept {
    auto* s = static_cast<State*>(state);
    if (!s || context.inputCount() == 0 || channelCount != s->format.channelCount) return;
    // Whatever this block does, the delay a rate set before the next one will be heard after.
    struct StoreDelay {
        AudioTimePitchNode& unit;
        const State& state;
        ~StoreDelay() { unit.storeRateChangeDelay(state); }
    } storeDelay{*this, *s};
    // A block that starts the stretcher afresh is timed whole, up to its last output frame.
    struct TimeStart {
        std::atomic<std::int64_t>& cost;
        std::chrono::steady_clock::time_point from{};
        ~TimeStart() {
            if (from == std::chrono::steady_clock::time_point{}) return;
            const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from).count();
            cost.store(std::max<std::int64_t>(took, cost.load(std::memory_order_relaxed) / 4 * 3), std::memory_order_relaxed);
        }
    } timeStart{startCostNanos_};
    RubberBandStretcher& rb = *s->stretcher;

    // Several inputs (the stems of a song) are mixed and stretched as one: they are started,
    // stopped and paused together, so the first one stands for all in timing, and the unit comes
    // to rest only when every one has.
    Inputs inputs;
    inputs.count = std::min<std::uint32_t>(context.inputCount(), std::uint32_t(std::size(inputs.players)));
    std::uint64_t generation = 0;
    for (std::uint32_t i = 0; i < inputs.count; ++i) {
        inputs.players[i] = dynamic_cast<AudioPlayerNode*>(context.inputNode(i));
        if (inputs.players[i]) generation += inputs.players[i]->resetGeneration();
    }
    AudioPlayerNode* const player = inputs.players[0];
    auto allIdle = [&] {
        for (std::uint32_t i = 0; i < inputs.count; ++i)
            if (!inputs.players[i] || inputs.players[i]->activity(nullptr) != AudioPlayerNode::Activity::idle) return false;
        return true;
    };

    const std::uint32_t frames = request.frameCount;
    const double sr = request.sampleRate;
    std::uint32_t f = 0;
    if (generation != s->seenGeneration) {
        s->seenGeneration = generation;
        // The player was stopped (a seek, a new start, a stop): what the stretcher still holds
        // falls over a few milliseconds instead of breaking off. Not where the new start comes in
        // sharp, under the output's crossing from what it queued: nothing of this rendering is
        // heard before it, and the fall (a hop of the stretcher's work) only put off the new
        // stretcher's first block.
        const bool underCrossing = player && player->activity(nullptr) == AudioPlayerNode::Activity::waiting &&
                                   player->rise() == AudioPlayerNode::Rise::none;
        if (!s->fresh && !underCrossing) f = s->fadeOut(out, channelCount, std::min(frames, AudioPlayerNode::fadeFrames(sr)));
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
        if (!s->fresh && !s->passing) s->rateSet(rate);
    }

    // Mixes the next `n` input frames (all inputs) into mixPointers; false when every input is idle.
    auto pullInput = [&](std::uint32_t n) {
        for (std::uint32_t c = 0; c < channelCount; ++c) std::memset(s->mixPointers[c], 0, sizeof(float) * n);
        if (allIdle()) return false;
        audio_detail::RenderRequest input;
        input.frameCount = n;
        input.hostTime = s->inputBase + std::uint64_t(HostClock::ticksForFrames(s->pulled, sr));
        input.sampleTime = s->pulled;
        input.sampleRate = sr;
        for (std::uint32_t i = 0; i < inputs.count; ++i) {
            const std::uint32_t inChannels = context.inputFormat(i).channelCount;
            if (inputs.count == 1 && inChannels == channelCount) {
                context.pull(i, input, s->mixPointers.data());
                break;
            }
            context.pull(i, input, s->pullPointers.data());
            audio_detail::mixChannels(s->pullPointers.data(), inChannels, 0, s->mixPointers.data(), channelCount, 0, n,
                                      1.0f);
        }
        s->pulled += std::int64_t(n);
        // What the stretcher is given is kept, for a hand-back to the pass-through.
        if (!s->passing) s->remember(s->mixMemory.data(), chunkFrames, 0, channelCount, n);
        return true;
    };

    if (s->fresh) {
        std::uint64_t start = 0;
        const auto activity = player ? player->activity(&start) : AudioPlayerNode::Activity::active;
        if (activity == AudioPlayerNode::Activity::idle && allIdle()) return;
        s->inputBase = request.hostTime;
        if (activity == AudioPlayerNode::Activity::waiting) {
            const std::int64_t offset = HostClock::framesForTicks(HostClock::difference(start, request.hostTime), sr);
            if (offset >= std::int64_t(frames)) return;
            if (offset > std::int64_t(f)) f = std::uint32_t(offset);
            s->inputBase = start;
        }
        if (s->appliedRate == 1.0) {
            // At normal speed the stretcher stays out of the way until the speed moves.
            s->fresh = false;
            s->passing = true;
            s->pulled = 0;
            s->zerosFed = 0;
            s->fifoCount = 0;
            s->historyCount = 0;
            s->historyWrite = 0;
            pullInput(s->holdFrames);
            for (std::uint32_t c = 0; c < channelCount; ++c)
                std::memcpy(s->fifo(c), s->mixPointers[c], sizeof(float) * s->holdFrames);
            s->fifoCount = s->holdFrames;
        } else {
            const AudioPlayerNode::Rise rise = player ? player->rise() : AudioPlayerNode::Rise::none;
            timeStart.from = std::chrono::steady_clock::now();
            const bool music = s->prime([&](std::uint32_t back, std::uint32_t n) {
                for (std::uint32_t c = 0; c < channelCount; ++c) std::memset(s->mixPointers[c], 0, sizeof(float) * n);
                bool any = false;
                for (std::uint32_t i = 0; i < inputs.count; ++i) {
                    if (!inputs.players[i]) continue;
                    const std::uint32_t inChannels = context.inputFormat(i).channelCount;
                    for (std::uint32_t c = 0; c < inChannels; ++c) std::memset(s->pullPointers[c], 0, sizeof(float) * n);
                    if (!inputs.players[i]->mixBefore(back, n, s->pullPointers.data(), inChannels)) continue;
                    audio_detail::mixChannels(s->pullPointers.data(), inChannels, 0, s->mixPointers.data(), channelCount,
                                              0, n, 1.0f);
                    any = true;
                }
                return any;
            });
            // Started on the music before it, the players go on from it as it was given: a rising
            // start rises here, on the stretcher's full-level output, since a player's own rise
            // (or a volume's glide) would be a notch in the music the stretcher is given.
            if (music)
                for (std::uint32_t i = 0; i < inputs.count; ++i)
                    if (inputs.players[i]) inputs.players[i]->goOnFromBefore();
            s->riseDone = 0;
            // A quick rise is kept quick: a stretcher started from rest on a beat may give out its
            // first frame at any level, where the player's own quick rise no longer shows.
            s->riseFrames = rise == AudioPlayerNode::Rise::full    ? s->holdFrames
                            : rise == AudioPlayerNode::Rise::quick ? AudioPlayerNode::quickRiseFrames(sr)
                                                                   : 0;
        }
    }

    if (s->passing && s->appliedRate != 1.0) s->takeOver(channelCount);

    // Back at normal speed, once the stretcher has played it for a while (its delay, twice, so
    // that nothing of the last rate is left in its window), the pass-through takes over again.
    if (!s->fresh && !s->passing && s->appliedRate == 1.0 && s->steadySince >= 0 && f == 0 && s->toDrop == 0 &&
        s->blendDone >= s->blendFrames &&
        s->outputIndex - s->steadySince >= 2 * std::int64_t(s->stretchDelay) &&
        s->pulled - std::llround(s->heardInput) + 4 * std::int64_t(chunkFrames) <= std::int64_t(s->historyFrames) &&
        s->pulled - std::llround(s->heardInput) <= std::int64_t(s->historyCount)) {
        const std::int64_t heardFrame = std::llround(s->heardInput);
        // The stretcher's next fade's length, to blend out of; rarely it needs more input first.
        std::uint32_t kept = 0;
        for (int pulls = 0; kept < s->holdFrames;) {
            const int available = rb.available();
            if (available > 0) {
                const std::uint32_t n = std::min(std::uint32_t(available), s->holdFrames - kept);
                for (std::uint32_t c = 0; c < channelCount; ++c) s->outPointers[c] = s->handBack(c) + kept;
                rb.retrieve(s->outPointers.data(), n);
                kept += n;
                continue;
            }
            if (available < 0 || ++pulls > 4) break;
            std::size_t required = std::min<std::size_t>(rb.getSamplesRequired() ? rb.getSamplesRequired() : 256, chunkFrames);
            if (!pullInput(std::uint32_t(required))) break;
            rb.process(s->mixPointers.data(), required, false);
        }
        const std::int64_t alignedFrame = kept == s->holdFrames ? s->alignedWithInput(heardFrame, kept, channelCount) : heardFrame;
        if (kept == s->holdFrames && s->pulled - alignedFrame + std::int64_t(chunkFrames) <= std::int64_t(s->fifoCapacity) &&
            s->pulled - alignedFrame <= std::int64_t(s->historyCount) && alignedFrame <= s->pulled) {
            s->handBackFrom(alignedFrame, kept, channelCount);
        } else {
            // Not this time: what was taken out plays as it would have.
            for (std::uint32_t c = 0; c < channelCount; ++c) std::memcpy(out[c], s->handBack(c), sizeof(float) * kept);
            s->heard(kept);
            f = kept;
        }
    }

    if (s->passing) {
        while (f < frames) {
            const std::uint32_t n = std::min<std::uint32_t>(frames - f, chunkFrames);
            const bool sounding = pullInput(n);
            for (std::uint32_t c = 0; c < channelCount; ++c) {
                std::memcpy(s->fifo(c) + s->fifoCount, s->mixPointers[c], sizeof(float) * n);
                std::memcpy(out[c] + f, s->fifo(c), sizeof(float) * n);
            }
            // After a hand-back, the stretcher's last frames fall as the pass-through rises.
            for (std::uint32_t k = 0; k < n && s->handBackDone < s->handBackFrames; ++k, ++s->handBackDone) {
                const float w = float(s->handBackDone + 1) / float(s->handBackFrames + 1);
                for (std::uint32_t c = 0; c < channelCount; ++c)
                    out[c][f + k] = w * out[c][f + k] + (1.0f - w) * s->handBack(c)[s->handBackDone];
            }
            s->remember(channelCount, n);
            for (std::uint32_t c = 0; c < channelCount; ++c)
                std::memmove(s->fifo(c), s->fifo(c) + n, sizeof(float) * s->fifoCount);
            f += n;
            if (sounding) {
                s->zerosFed = 0;
            } else if ((s->zerosFed += n) >= std::int64_t(s->fifoCount)) {
                s->reset();  // the delay has played out: at rest
                break;
            }
        }
        return;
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
            s->heard(n);
            for (std::uint32_t k = 0; k < n && s->blendDone < s->blendFrames; ++k, ++s->blendDone) {
                const float w = float(s->blendDone + 1) / float(s->blendFrames + 1);
                for (std::uint32_t c = 0; c < channelCount; ++c)
                    out[c][f + k] = w * out[c][f + k] + (1.0f - w) * s->blend(c)[s->blendDone];
            }
            for (std::uint32_t k = 0; k < n && s->riseDone < s->riseFrames; ++k, ++s->riseDone) {
                const float g = float(s->riseDone + 1) / float(s->riseFrames + 1);
                for (std::uint32_t c = 0; c < channelCount; ++c) out[c][f + k] *= g;
            }
            f += n;
            continue;
        }
        if (available < 0) break;
        std::size_t required = rb.getSamplesRequired();
        if (required == 0) required = 256;
        required = std::min<std::size_t>(required, chunkFrames);
        if (!pullInput(std::uint32_t(required))) {
            // Let what is still inside the stretcher play out, then come to rest.
            if (s->zerosFed > drainLimit) {
                s->reset();
                break;
            }
            rb.process(s->zeroPointers.data(), required, false);
            s->zerosFed += std::int64_t(required);
            continue;
        }
        s->zerosFed = 0;
        rb.process(s->mixPointers.data(), required, false);
    }
}

void AudioTimePitchNode::storeRateChangeDelay(const State& s) noexcept {
    // Read by the main thread when it sets a new rate, which takes effect at the start of a
    // block: at rest or passing through, the new rate is heard from that block on; stretching,
    // after the stretcher's delay.
    rateChangeDelayFrames_.store(s.passing || (s.fresh && s.appliedRate == 1.0) ? 0u : std::uint32_t(s.stretchDelay),
                                 std::memory_order_relaxed);
}

}  // namespace ostinel
