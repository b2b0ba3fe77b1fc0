#include "audio/Metronome.h"

#include "platform/audio/HostClock.h"
#include "platform/CheckedConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostinel {

namespace {

// The render thread tries the lock this many times before keeping its previous copy.
constexpr int lockAttempts = 64;
// Beats examined per chunk beyond the free click slots: the window's margins hold at most two
// beats that do not start, and a boundary duplicate is skipped.
constexpr std::int64_t extraBeatCandidates = 4;

std::uint64_t distance(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : b - a; }

}  // namespace

Metronome::Metronome(QObject* parent) : QObject(parent), core_(std::make_shared<Core>()) {
    core_->highClick = makeClickBuffer(accentFrequency);
    core_->lowClick = makeClickBuffer(regularFrequency);
    sourceNode_ = std::make_shared<AudioSourceNode>(
        [core = core_](bool& isSilence, const AudioTime& timeStamp, std::uint32_t frameCount,
                       std::span<float* const> channels) {
            core->render(isSilence, timeStamp.hostTime, frameCount, channels.data(), channels.size());
        });
}

Metronome::~Metronome() = default;

std::vector<float> Metronome::makeClickBuffer(float frequency) {
    std::vector<float> click(clickLength);
    const float twoPi = 6.283185f;
    for (int n = 0; n < clickLength; ++n) {
        const float t = static_cast<float>(n) / 48000.0f;
        click[static_cast<std::size_t>(n)] = std::sin(t * (frequency * twoPi)) * std::exp(t * -80.0f);
    }
    return click;
}

void Metronome::setEnabled(bool enabled) {
    isEnabled_ = enabled;
    emit isEnabledChanged();
    withStateLock([this](State& state) { copyEnabledToState(state); });
}

void Metronome::applyTempo(State& state, double bpm, double offset, std::int64_t beatsPerBar) {
    state.bpm = bpm;
    state.offset = offset;
    state.beatsPerBar = beatsPerBar < 1 ? 1 : beatsPerBar;
}

Metronome::State Metronome::stateSnapshot() {
    State copy;
    withStateLock([&copy](State& state) { copy = state; });
    return copy;
}

void Metronome::Core::render(bool& isSilence, std::uint64_t hostTime, std::uint32_t frameCount,
                             float* const* buffers, std::size_t bufferCount) noexcept {
    // Copy the shared state; all work happens on the copy.
    for (int attempt = 0; attempt < lockAttempts; ++attempt) {
        if (lock.tryLock()) {
            lastCopy = this->state;
            lock.unlock();
            break;
        }
    }
    const State state = lastCopy;

    isSilence = false;
    if (bufferCount == 0 || buffers == nullptr || buffers[0] == nullptr) {
        isSilence = true;
        return;
    }
    float* const out = buffers[0];
    float* const second = bufferCount >= 2 ? buffers[1] : nullptr;
    std::fill_n(out, frameCount, 0.0f);
    if (second) std::fill_n(second, frameCount, 0.0f);

    if (!state.isEnabled || !state.anchor) {
        clearClicks();
        maybeHeardCount = 0;
        isSilence = true;
        return;
    }
    const TransportAnchor& current = *state.anchor;
    if (current.rate == 0.0 && !state.heldAnchor) {  // frozen: silence, clicks kept
        maybeHeardCount = 0;  // what was queued past the change is not heard after a stop
        return;
    }

    double sampleRate = current.renderSampleRate.value_or(48000.0);
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) sampleRate = 48000.0;
    const auto ticks = static_cast<std::uint64_t>(HostClock::ticksForFrames(1, sampleRate));
    // Gone back: what was rendered from here on is not heard; clicks start again, and a click
    // that began in what was rendered up to a click's length before sounds on from where it
    // has got to (whatever the plan now says: up to here, that rendering was heard). So does
    // one that begins before the change is heard: the output crosses into this rendering a
    // block on (the change's lead), no later than the new plan's start, and a click of the
    // queue begun before that would be cut there. Away from normal speed the stretcher's
    // restart often holds the crossing up by a block or two: clicks the queue begins up to
    // there sound on too.
    const bool wentBack = hostTime + 2 * ticks < renderedUpTo;
    const std::uint64_t blockEnd = hostTime + static_cast<std::uint64_t>(HostClock::ticksForFrames(frameCount, sampleRate));
    renderedUpTo = blockEnd;
    if (wentBack) {
        std::uint64_t heardUntil = std::clamp(current.engineStartHostTime, hostTime, blockEnd);
        if (std::abs(current.rate) != 1.0 && current.engineStartHostTime <= blockEnd)
            heardUntil = hostTime + static_cast<std::uint64_t>(HostClock::ticksForFrames(3 * std::int64_t(frameCount), sampleRate));
        carryClicksUnderWay(hostTime, heardUntil, sampleRate);
        wentBackTo = hostTime;
        wentBackAt = HostClock::now();
    }
    if (maybeHeardCount > 0) carryClicksHeardLate(hostTime, blockEnd, sampleRate);
    const double beat = 60.0 / state.bpm;
    const std::int64_t beatsPerBar = state.beatsPerBar < 1 ? 1 : state.beatsPerBar;

    // Chunk starts are placed from the buffer's host time in exact integer arithmetic, as the
    // graph stamps its blocks, so no rounding accumulates across a buffer.
    std::uint64_t cursor = hostTime;
    std::uint32_t done = 0;
    std::uint32_t remaining = frameCount;
    while (remaining > 0) {
        // Before the current plan takes over, the held one is what is heard; a chunk ends there.
        const bool held = state.heldAnchor && cursor < current.engineStartHostTime;
        const TransportAnchor& anchor = held ? *state.heldAnchor : current;
        const double rate = anchor.rate;
        const double tol = std::abs(rate) * 1.5 / sampleRate;
        const bool hasLoop = anchor.loopStartFrame && anchor.loopLengthFrames && rate > 0;
        const double loopEnd = hasLoop ? static_cast<double>(*anchor.loopStartFrame) +
                                             static_cast<double>(*anchor.loopLengthFrames)
                                       : 0.0;
        const double t0 = anchor.trackTime(cursor);
        std::uint32_t chunk = remaining;
        if (held) {
            const std::int64_t untilCurrent =
                HostClock::framesForTicks(HostClock::difference(current.engineStartHostTime, cursor), sampleRate);
            if (untilCurrent < std::int64_t(chunk)) chunk = std::uint32_t(std::max<std::int64_t>(untilCurrent, 1));
        }
        if (hasLoop) {
            const double currentFrame = anchor.fileSampleRate * t0;
            if (loopEnd > currentFrame) {
                const double framesToLoopEnd =
                    (loopEnd - currentFrame) / anchor.fileSampleRate / std::abs(rate) * sampleRate;
                if (static_cast<double>(chunk) > framesToLoopEnd) {
                    chunk = checkedIntegerOr<std::uint32_t>(framesToLoopEnd, 0);
                }
            }
        }
        if (chunk == 0) chunk = 1;
        const double t1 = t0 + static_cast<double>(chunk) / sampleRate * rate;
        // Beats from the loop's end on are never heard there: the loop's start is.
        const double limit = hasLoop ? std::min(t1, loopEnd / anchor.fileSampleRate - tol) : t1;

        if (rate != 0.0 && std::isfinite(beat) && beat > 0 && std::isfinite(t0) && std::isfinite(t1)) {
            startClicks(state, t0, t1, limit, tol, 0.0, beat, beatsPerBar, rate, sampleRate, cursor, ticks);
        }
        mixClicks(out + done, chunk);

        remaining -= chunk;
        done += chunk;
        cursor = hostTime + static_cast<std::uint64_t>(HostClock::ticksForFrames(done, sampleRate));
    }

    if (second) std::memcpy(second, out, sizeof(float) * frameCount);
    if (state.volume != 1.0f) {
        for (std::uint32_t i = 0; i < frameCount; ++i) out[i] *= state.volume;
        if (second) {
            for (std::uint32_t i = 0; i < frameCount; ++i) second[i] *= state.volume;
        }
    }
}

void Metronome::Core::carryClicksUnderWay(std::uint64_t hostTime, std::uint64_t heardUntil, double sampleRate) noexcept {
    const auto clickTicks = static_cast<std::uint64_t>(HostClock::ticksForFrames(clickLength, sampleRate));
    // A beat of the new plan this soon after a click heard would be heard as a flam.
    const std::uint64_t guardTicks = 2 * clickTicks;
    std::array<StartedBeat, 4> recent{};
    std::size_t count = 0;
    maybeHeardCount = 0;
    for (std::size_t i = 0; i < startedCount; ++i) {
        const std::uint64_t start = started[i].startHostTime;
        if (start < std::max(heardUntil, hostTime + 1) && (start > hostTime || hostTime - start < guardTicks))
            recent[count++] = started[i];
        else if (start >= std::max(heardUntil, hostTime + 1))
            maybeHeard[maybeHeardCount++] = started[i];
    }
    clearClicks();
    carriedFrom = carriedUntil = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const StartedBeat& beat = recent[i];
        // No beat of the new plan starts this soon before one yet to begin either: its click
        // would be heard, and then the carried one.
        const std::uint64_t clearFrom =
            beat.startHostTime > hostTime ? std::max(beat.startHostTime - guardTicks, hostTime) : beat.startHostTime;
        carriedFrom = i == 0 ? clearFrom : std::min(carriedFrom, clearFrom);
        carriedUntil = std::max(carriedUntil, beat.startHostTime + guardTicks);
        rememberStarted(beat);
        if (beat.startHostTime > hostTime) {  // yet to begin, in this block
            const std::int64_t wait = HostClock::framesForTicks(std::int64_t(beat.startHostTime - hostTime), sampleRate);
            clicks[clickCount++] = ActiveClick{beat.bufferIndex, -wait};
            continue;
        }
        if (hostTime - beat.startHostTime >= clickTicks) continue;  // over
        const std::int64_t played = HostClock::framesForTicks(std::int64_t(hostTime - beat.startHostTime), sampleRate);
        clicks[clickCount++] = ActiveClick{beat.bufferIndex, std::clamp<std::int64_t>(played, 0, clickLength - 1)};
    }
}

void Metronome::Core::carryClicksHeardLate(std::uint64_t hostTime, std::uint64_t blockEnd, double sampleRate) noexcept {
    const std::uint64_t guardTicks = 2 * static_cast<std::uint64_t>(HostClock::ticksForFrames(clickLength, sampleRate));
    // The output went back to a block past where the server was, and crosses into the new
    // rendering a block or more past where the server is once the rendering's first blocks are
    // ready: no sooner than where it went back to plus the time since. A click the queue begins
    // before that (and a block's leeway after it) is heard from the queue. Reckoned from the
    // going back, not from the clock's now, so that a sink's own latency does not count.
    const std::int64_t since = std::max<std::int64_t>(HostClock::difference(HostClock::now(), wentBackAt), 0);
    const std::uint64_t surelyHeard = wentBackTo + std::uint64_t(since) + (blockEnd - hostTime);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < maybeHeardCount; ++i) {
        const StartedBeat beat = maybeHeard[i];
        if (beat.startHostTime >= blockEnd) {  // a block still to come decides
            maybeHeard[kept++] = beat;
            continue;
        }
        // Its block, rendered ahead of the output: the crossing comes before it and the queue's
        // click is not heard. Nor is it carried under a beat begun near it (a flam), or when
        // there is no room.
        if (beat.startHostTime < hostTime || beat.startHostTime >= surelyHeard || clickCount >= maximumActiveClicks)
            continue;
        bool near = false;
        for (std::size_t j = 0; j < startedCount; ++j)
            near = near || distance(started[j].startHostTime, beat.startHostTime) < guardTicks;
        if (near) continue;
        const std::uint64_t clearFrom = std::max(beat.startHostTime - guardTicks, hostTime);
        carriedFrom = carriedUntil > 0 ? std::min(carriedFrom, clearFrom) : clearFrom;
        carriedUntil = std::max(carriedUntil, beat.startHostTime + guardTicks);
        rememberStarted(beat);
        const std::int64_t wait = HostClock::framesForTicks(std::int64_t(beat.startHostTime - hostTime), sampleRate);
        clicks[clickCount++] = ActiveClick{beat.bufferIndex, -wait};
    }
    maybeHeardCount = kept;
}

void Metronome::Core::startClicks(const State& state, double t0, double t1, double limit, double tol, double lookBack,
                                  double beat,
                                  std::int64_t beatsPerBar, double rate, double sampleRate,
                                  std::uint64_t cursor, std::uint64_t ticksPerFrame) noexcept {
    const double windowStart = t0 - tol - lookBack;
    // Beat indices come from doubles: a tiny beat or a far position may not fit, in which case
    // no click starts in this chunk.
    const auto first = checkedInteger<std::int64_t>(std::floor((windowStart - state.offset) / beat) - 1.0);
    const auto last = checkedInteger<std::int64_t>(std::floor((t1 - state.offset) / beat) + 1.0);
    if (!first || !last) return;

    const std::int64_t freeSlots =
        static_cast<std::int64_t>(maximumActiveClicks - clickCount);
    std::int64_t examined = 0;
    for (std::int64_t k = *first; k <= *last && examined < freeSlots + extraBeatCandidates;
         ++k, ++examined) {
        const double b = static_cast<double>(k) * beat + state.offset;
        if (!(windowStart <= b && b < t1 && b < limit)) continue;
        const auto p = checkedInteger<std::int64_t>((b - t0) / rate * sampleRate);
        if (!p) continue;

        // Where the click starts on the host clock; the same beat seen again from the next
        // window starts within a couple of frames of it.
        const std::uint64_t offsetTicks =
            static_cast<std::uint64_t>(*p < 0 ? -*p : *p) * ticksPerFrame;
        const std::uint64_t startHost =
            *p >= 0 ? cursor + offsetTicks : (cursor > offsetTicks ? cursor - offsetTicks : 0);
        bool duplicate = false;
        for (std::size_t i = 0; i < startedCount; ++i) {
            const StartedBeat& s = started[i];
            if (s.index == k && distance(s.startHostTime, startHost) <= 3 * ticksPerFrame) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;
        const int bufferIndex = k % beatsPerBar == 0 ? 0 : 1;
        // Under a click carried over from before going back: that click is this moment's, with
        // the sound the queue began it with (the queue plays it up to the crossing, and a beat
        // crossed into an accent halfway is heard as two clicks).
        if (carriedUntil > 0 && startHost + 3 * ticksPerFrame >= carriedFrom && startHost < carriedUntil) continue;
        if (clickCount >= maximumActiveClicks) break;

        clicks[clickCount++] = ActiveClick{bufferIndex, -*p};
        rememberStarted(StartedBeat{k, startHost, bufferIndex});
    }
}

void Metronome::Core::mixClicks(float* out, std::uint32_t chunkFrames) noexcept {
    const std::int64_t c = chunkFrames;
    for (std::size_t i = clickCount; i-- > 0;) {
        ActiveClick& click = clicks[i];
        if (click.position < 0 && -click.position >= c) {
            click.position += c;
            continue;
        }
        const std::int64_t w = click.position < 0 ? -click.position : 0;
        const std::int64_t r = click.position < 0 ? 0 : click.position;
        const std::int64_t n = std::min<std::int64_t>(clickLength - r, c - w);
        const float* source = (click.bufferIndex == 0 ? highClick : lowClick).data() + r;
        for (std::int64_t j = 0; j < n; ++j) out[w + j] += source[j];
        if (click.position + c >= clickLength) {
            for (std::size_t j = i + 1; j < clickCount; ++j) {
                clicks[j - 1] = clicks[j];
            }
            --clickCount;
        } else {
            click.position += c;
        }
    }
}

}  // namespace ostinel
