#include "platform/audio/AudioPlayerNode.h"

#include "platform/audio/AudioGraph.h"
#include "platform/audio/AudioRenderTypes.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ostinel {

using audio_detail::NodeCommand;

struct AudioPlayerNode::Entry {
    const PcmBuffer* buffer = nullptr;
    const PcmBuffer* seam = nullptr;
    std::uint64_t index = 0;
    std::uint64_t hostTime = 0;
    bool hasTime = false;
    bool loops = false;
    bool continues = false;
};

// Touched only by the render thread (or by the main thread while nothing renders).
struct AudioPlayerNode::RenderQueue {
    std::array<Entry, maximumScheduledBuffers> ring{};
    std::uint32_t head = 0;
    std::uint32_t count = 0;
    bool playing = false;
    bool headStarted = false;
    std::uint32_t position = 0;  // frames of the head entry already played
    std::uint64_t appliedUpTo = 0;
    std::uint64_t resetGeneration = 0;
    std::atomic<std::uint64_t> releasedBelow{0};
    // Sound starts and pauses are ramped, so that neither clicks. `rampIn`: frames of the
    // fade-in already played (none due when it reaches the fade length); `rampOut`: frames of
    // the pause's fade-out still to play (the player stops after them).
    std::uint32_t rampIn = 0;
    std::uint32_t rampOut = 0;
    bool fadingOut = false;
    bool quickRise = false;  // the fade-in is a quick one (`Start::quick`)
    // The volume as heard: a change while the player sounds glides there, at most full scale per
    // fade length, since a step mid-wave clicks. Silent, the player takes a new volume at once.
    float gain = 0.0f;
    bool sounded = false;  // the last block had sound from this player

    void publishReleased() noexcept {
        releasedBelow.store(count > 0 ? ring[head].index : appliedUpTo, std::memory_order_release);
    }
    void pop() noexcept {
        head = (head + 1) % maximumScheduledBuffers;
        --count;
        headStarted = false;
        position = 0;
        publishReleased();
    }
};

AudioPlayerNode::AudioPlayerNode() : queue_(std::make_unique<RenderQueue>()) {}

AudioPlayerNode::~AudioPlayerNode() = default;

void AudioPlayerNode::scheduleBuffer(SharedPcmBuffer buffer, std::optional<AudioTime> at, bool loops,
                                     bool continues) {
    scheduleBuffer(std::move(buffer), nullptr, at, loops, continues);
}

void AudioPlayerNode::scheduleBuffer(SharedPcmBuffer buffer, SharedPcmBuffer seam, std::optional<AudioTime> at,
                                     bool loops, bool continues) {
    releaseFinishedBuffers();
    if (!buffer || buffer->frameLength() == 0) return;
    if (held_.size() >= maximumScheduledBuffers) throw AudioGraphError("Too many buffers scheduled on a player node");
    NodeCommand command;
    command.type = NodeCommand::Type::schedule;
    command.node = this;
    command.buffer = buffer.get();
    command.entryIndex = nextEntryIndex_++;
    command.hasTime = at && at->isHostTimeValid;
    command.hostTime = command.hasTime ? at->hostTime : 0;
    command.loops = loops;
    command.continues = continues;
    if (seam && seam->frameLength() > 0 && seam->format().channelCount == buffer->format().channelCount) {
        command.seam = seam.get();
        held_.emplace_back(command.entryIndex, std::move(seam));  // released with the buffer (same index)
    }
    held_.emplace_back(command.entryIndex, std::move(buffer));
    post(command);
}

void AudioPlayerNode::play(Start start) {
    playing_ = true;
    NodeCommand command;
    command.type = NodeCommand::Type::play;
    command.sharp = start == Start::sharp;
    command.quick = start == Start::quick;
    command.node = this;
    post(command);
}

void AudioPlayerNode::pause() {
    playing_ = false;
    NodeCommand command;
    command.type = NodeCommand::Type::pause;
    command.node = this;
    post(command);
}

void AudioPlayerNode::stop() {
    playing_ = false;
    NodeCommand command;
    command.type = NodeCommand::Type::stop;
    command.node = this;
    post(command);
    releaseFinishedBuffers();
}

void AudioPlayerNode::setVolume(float volume) noexcept {
    const float v = volume > 0.0f ? std::min(volume, 1.0f) : 0.0f;  // NaN fails the test: 0
    volume_.store(v, std::memory_order_relaxed);
}

void AudioPlayerNode::setFades(bool fades) noexcept { fades_.store(fades, std::memory_order_relaxed); }

void AudioPlayerNode::releaseFinishedBuffers() {
    const std::uint64_t released = queue_->releasedBelow.load(std::memory_order_acquire);
    while (!held_.empty() && held_.front().first < released) held_.pop_front();
}

void AudioPlayerNode::apply(const NodeCommand& command) noexcept {
    RenderQueue& q = *queue_;
    switch (command.type) {
    case NodeCommand::Type::schedule:
        q.appliedUpTo = command.entryIndex + 1;
        if (q.count < maximumScheduledBuffers) {
            q.ring[(q.head + q.count) % maximumScheduledBuffers] =
                Entry{command.buffer, command.seam, command.entryIndex, command.hostTime, command.hasTime, command.loops,
                      command.continues};
            ++q.count;
        }
        q.publishReleased();
        break;
    case NodeCommand::Type::play:
        if (q.fadingOut) {
            // Played again within a pause's fade: rise from where the fade has got to.
            q.fadingOut = false;
            q.rampIn = q.rampOut == fadeFramesUnknown ? 0 : q.rampOut;
        } else if (!q.playing) {
            q.rampIn = fades_.load(std::memory_order_relaxed) && !command.sharp ? 0 : fadeFramesUnknown;
        }
        q.quickRise = command.quick;
        q.playing = true;
        break;
    case NodeCommand::Type::pause:
        if (fades_.load(std::memory_order_relaxed) && q.playing && q.count > 0 && q.headStarted && !q.fadingOut) {
            // Sounding: fade out first (from the level the fade-in has reached, if it is still rising).
            q.fadingOut = true;
            q.rampOut = fadeFramesUnknown;
        } else if (!q.fadingOut) {
            q.playing = false;
        }
        break;
    case NodeCommand::Type::stop:
        q.playing = false;
        q.fadingOut = false;
        q.count = 0;
        q.headStarted = false;
        q.position = 0;
        ++q.resetGeneration;
        q.publishReleased();
        break;
    case NodeCommand::Type::setRate:
        break;
    }
}

AudioPlayerNode::Activity AudioPlayerNode::activity(std::uint64_t* startHostTime) const noexcept {
    const RenderQueue& q = *queue_;
    if (!q.playing || q.count == 0) return Activity::idle;
    if (q.fadingOut) return Activity::pausing;
    const Entry& e = q.ring[q.head];
    if (!q.headStarted && e.hasTime) {
        if (startHostTime) *startHostTime = e.hostTime;
        return Activity::waiting;
    }
    return Activity::active;
}

std::uint64_t AudioPlayerNode::resetGeneration() const noexcept { return queue_->resetGeneration; }

AudioPlayerNode::Rise AudioPlayerNode::rise() const noexcept {
    if (queue_->rampIn != 0) return Rise::none;
    return queue_->quickRise ? Rise::quick : Rise::full;
}

bool AudioPlayerNode::mixBefore(std::uint32_t back, std::uint32_t frames, float* const* out,
                                std::uint32_t channelCount) const noexcept {
    const RenderQueue& q = *queue_;
    if (q.count == 0) return false;
    const Entry& e = q.ring[q.head];
    const PcmBuffer& b = *e.buffer;
    const std::uint32_t position = q.headStarted ? q.position : 0;
    const std::int64_t readable = std::int64_t(position) + (e.continues ? b.framesBefore() : 0);
    // Frames [first, first + frames) counted from the next one to play; only those from -readable on exist.
    const std::int64_t first = -std::int64_t(back);
    const std::int64_t from = std::max(first, -readable);
    const std::int64_t to = first + std::int64_t(frames);
    if (readable == 0 || to <= from) return false;
    const float* in[AudioFormat::maximumChannelCount];
    const std::uint32_t inChannels = std::min(b.format().channelCount, AudioFormat::maximumChannelCount);
    for (std::uint32_t c = 0; c < inChannels; ++c) in[c] = b.channelData(c) + std::int64_t(position) + from;
    audio_detail::mixChannels(in, std::min(inChannels, inChannels == 1 ? 1u : channelCount), 0, out, channelCount,
                              std::uint32_t(from - first), std::uint32_t(to - from), volume_.load(std::memory_order_relaxed));
    return true;
}

void AudioPlayerNode::goOnFromBefore() noexcept {
    RenderQueue& q = *queue_;
    if (q.rampIn == 0) q.rampIn = fadeFramesUnknown;
    q.sounded = false;
}

std::uint32_t AudioPlayerNode::quickRiseFrames(double sampleRate) noexcept {
    return std::max<std::uint32_t>(1, std::uint32_t(std::lround(quickRiseSeconds * sampleRate)));
}

std::uint32_t AudioPlayerNode::fadeFrames(double sampleRate) noexcept {
    return std::max<std::uint32_t>(1, std::uint32_t(std::lround(fadeSeconds * sampleRate)));
}

void AudioPlayerNode::render(audio_detail::RenderContext&, audio_detail::NodeRenderState*,
                             const audio_detail::RenderRequest& request, float* const* out,
                             std::uint32_t channelCount) noexcept {
    RenderQueue& q = *queue_;
    if (!q.playing) {
        q.sounded = false;
        return;
    }
    const float target = volume_.load(std::memory_order_relaxed);
    if (!q.sounded) q.gain = target;
    const bool gliding = q.gain != target;
    const float gain = gliding ? 1.0f : target;  // a glide is applied frame by frame below
    const std::uint32_t frames = request.frameCount;
    const std::uint32_t fade = fadeFrames(request.sampleRate);
    if (q.fadingOut && q.rampOut == fadeFramesUnknown) q.rampOut = std::min(fade, q.rampIn);
    // A quick rise covers the fade's levels in fewer frames.
    const std::uint32_t riseStep = q.quickRise ? std::max<std::uint32_t>(1, fade / quickRiseFrames(request.sampleRate)) : 1;
    std::uint32_t f = 0;
    std::uint32_t soundFrom = frames;  // first frame of this block that sounds
    while (f < frames && q.count > 0) {
        const Entry& e = q.ring[q.head];
        if (!q.headStarted) {
            if (e.hasTime) {
                // The output frame whose host time is nearest to the start time.
                const std::int64_t offset =
                    HostClock::framesForTicks(HostClock::difference(e.hostTime, request.hostTime), request.sampleRate);
                if (offset >= std::int64_t(frames)) break;
                if (offset > std::int64_t(f)) f = std::uint32_t(offset);
            }
            q.headStarted = true;
            q.position = 0;
        }
        soundFrom = std::min(soundFrom, f);
        const std::uint32_t length = e.buffer->frameLength();
        const std::uint32_t n = std::min(frames - f, length - q.position);
        const auto mix = [&](const PcmBuffer& b, std::uint32_t from, std::uint32_t at, std::uint32_t count) {
            const float* in[AudioFormat::maximumChannelCount];
            const std::uint32_t inChannels = std::min(b.format().channelCount, AudioFormat::maximumChannelCount);
            for (std::uint32_t c = 0; c < inChannels; ++c) in[c] = b.channelData(c);
            // A player maps channels but never folds: extra channels are dropped.
            audio_detail::mixChannels(in, std::min(inChannels, inChannels == 1 ? 1u : channelCount), from, out,
                                      channelCount, at, count, gain);
        };
        const std::uint32_t seamLength = e.seam ? std::min(e.seam->frameLength(), length) : 0;
        const std::uint32_t seamFrom = length - seamLength;  // the seam ends with the buffer
        const std::uint32_t own = q.position < seamFrom ? std::min(n, seamFrom - q.position) : 0;
        if (own > 0) mix(*e.buffer, q.position, f, own);
        if (n > own) mix(*e.seam, q.position + own - seamFrom + (e.seam->frameLength() - seamLength), f + own, n - own);
        f += n;
        q.position += n;
        if (q.position >= length) {
            if (e.loops)
                q.position = 0;
            else
                q.pop();
        }
    }
    if (soundFrom >= frames) {
        if (q.fadingOut) q.rampOut = 0;  // nothing left to fade: the queue ran out
    }
    q.sounded = soundFrom < frames;
    if (gliding) {
        const float step = 1.0f / float(fade);
        for (std::uint32_t k = 0; k < frames; ++k) {
            const float d = target - q.gain;
            q.gain = std::fabs(d) <= step ? target : q.gain + (d > 0.0f ? step : -step);
            for (std::uint32_t c = 0; c < channelCount; ++c) out[c][k] *= q.gain;
        }
    }
    // The ramps: a rising one from the sound's start, a falling one to the pause.
    for (std::uint32_t k = soundFrom; k < frames && (q.fadingOut || q.rampIn < fade); ++k) {
        float g = 1.0f;
        if (q.fadingOut) {
            if (q.rampOut == 0) {
                g = 0.0f;
            } else {
                --q.rampOut;
                g = float(q.rampOut) / float(fade);
            }
        } else {
            q.rampIn = std::min(fade, q.rampIn + riseStep);
            g = float(q.rampIn) / float(fade);
        }
        for (std::uint32_t c = 0; c < channelCount; ++c) out[c][k] *= g;
    }
    if (q.fadingOut && q.rampOut == 0) {
        q.fadingOut = false;
        q.playing = false;
    }
}

}  // namespace ostinel
