#pragma once
// The click track: an accent on the first beat of every bar and a plain click on the others,
// laid on the song's beat grid. It never reads the song's audio; it turns the host time of each
// rendered output sample into track time through the transport anchor, so the clicks follow
// speed changes, seeks, loop wrap-arounds and the count-in silence without being rescheduled.
//
// Threads: the main thread writes the shared `State` only through `withStateLock` and flips
// `isEnabled`; the audio render thread runs `render` once per output buffer. `render` copies the
// State under the lock (a bounded try; on contention it keeps the previous buffer's copy) and
// does all its work outside it. `render` never allocates, never blocks and does at most one
// buffer's worth of work whatever tempo, rate or loop it is given: chunks never outnumber the
// buffer's frames and each chunk starts at most a fixed number of clicks.
//
// A beat that falls on a buffer (or chunk) boundary lies in the start windows of both sides;
// it starts once. When the output goes back in time (it rewrites its queue for a change heard at
// once), the clicks that sounded there in what was rendered go on at their own phase (up to the
// change, that is what was heard), and no beat of the plan then in force starts under them: a
// click under way where a seek, a loop, a speed change or a new count-in falls is neither cut
// nor begun again.
// A loop's end is not part of the loop: a beat on it (or within a frame and a
// half before it) does not click, since what is heard there is the loop's start, whose own beat
// (if it starts on one) clicks.

#include "audio/SpinLock.h"
#include "audio/TransportAnchor.h"
#include "platform/audio/AudioSourceNode.h"

#include <QObject>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ostinel {

class Metronome : public QObject {
    Q_OBJECT

public:
    /// The record shared between the main thread (writer) and the render thread (reader).
    struct State {
        std::optional<TransportAnchor> anchor;
        /// The plan heard before `anchor` takes over at its start host time (a speed change
        /// is heard only once the stretchers have played out what they hold); none after a start.
        std::optional<TransportAnchor> heldAnchor;
        double bpm = 120.0;
        double offset = 0.0;
        std::int64_t beatsPerBar = 4;
        bool isEnabled = false;
        float volume = 0.5f;
    };

    /// Samples of one click (50 ms at 48 kHz).
    static constexpr int clickLength = 2400;
    /// Clicks that may sound at once; more (only at absurd tempos) are dropped, never allocated.
    static constexpr std::size_t maximumActiveClicks = 16;
    static constexpr float accentFrequency = 1500.0f;
    static constexpr float regularFrequency = 800.0f;

    explicit Metronome(QObject* parent = nullptr);
    ~Metronome() override;

    bool isEnabled() const { return isEnabled_; }
    /// Stores the switch (observers notified) and copies it into the State.
    void setEnabled(bool enabled);

    /// Runs `body(State&)` with the lock held. Main thread; keep the body to a copy.
    template <typename Body>
    void withStateLock(Body&& body) {
        core_->lock.lock();
        body(core_->state);
        core_->lock.unlock();
    }
    /// State.isEnabled = the switch. Call with the lock held (inside withStateLock).
    void copyEnabledToState(State& state) const { state.isEnabled = isEnabled_; }
    /// The tempo update: bpm, offset and beats per bar (raised to at least 1).
    static void applyTempo(State& state, double bpm, double offset, std::int64_t beatsPerBar);

    /// A copy of the State taken under the lock (tests, diagnostics).
    State stateSnapshot();

    /// Renders one output buffer of `frameCount` frames whose first frame sounds at `hostTime`.
    /// `buffers` are per-channel sample arrays; the first two are written (the second as a copy
    /// of the first), any further ones are left alone. Render thread; real-time safe.
    void render(bool& isSilence, std::uint64_t hostTime, std::uint32_t frameCount,
                float* const* buffers, std::size_t bufferCount) noexcept {
        core_->render(isSilence, hostTime, frameCount, buffers, bufferCount);
    }

    /// The source node whose render callback is `render`; the audio engine attaches it and
    /// connects it to the main mixer. The callback keeps what it uses alive by itself.
    const std::shared_ptr<AudioSourceNode>& sourceNode() const { return sourceNode_; }

    /// A click of `clickLength` samples: sin(2 pi f t) x exp(-80 t) at 48 kHz.
    static std::vector<float> makeClickBuffer(float frequency);

    const std::vector<float>& highClickBuffer() const { return core_->highClick; }
    const std::vector<float>& lowClickBuffer() const { return core_->lowClick; }

signals:
    void isEnabledChanged();

private:
    struct ActiveClick {
        int bufferIndex = 0;        // 0 accent, 1 regular
        std::int64_t position = 0;  // < 0: starts that many frames into the chunk; >= 0: played
    };
    struct StartedBeat {
        std::int64_t index = 0;
        std::uint64_t startHostTime = 0;
        int bufferIndex = 0;
    };
    // Everything the render callback uses: the lock with the State it guards, the render
    // context (render thread only) and the click buffers (never written after creation).
    struct Core {
        SpinLock lock;
        State state;

        std::array<ActiveClick, maximumActiveClicks> clicks{};
        std::size_t clickCount = 0;
        // The last few beats started, to keep a boundary beat from starting twice.
        std::array<StartedBeat, 4> started{};
        std::size_t startedCount = 0;
        std::size_t startedNext = 0;
        State lastCopy;  // used when the lock is contended
        // The host time the last buffer ended at: a buffer that starts well before it is a
        // rewrite of the output's queue, which renders that stretch again.
        std::uint64_t renderedUpTo = 0;
        // After going back: the host times the clicks carried over from what was rendered sound
        // in; no beat starts there (a click under way where a change falls is not begun again).
        std::uint64_t carriedFrom = 0;
        std::uint64_t carriedUntil = 0;
        // After going back: clicks the queue begins past where the change was planned to be
        // heard. Where the new rendering comes so late that the output is about to play one
        // from the queue when its block is rendered, the crossing falls after its start, so it
        // is carried then.
        std::array<StartedBeat, 4> maybeHeard{};
        std::size_t maybeHeardCount = 0;
        // The host time gone back to, and when (on the host clock) its block was rendered.
        std::uint64_t wentBackTo = 0;
        std::uint64_t wentBackAt = 0;

        std::vector<float> highClick;
        std::vector<float> lowClick;

        void render(bool& isSilence, std::uint64_t hostTime, std::uint32_t frameCount,
                    float* const* buffers, std::size_t bufferCount) noexcept;
        void rememberStarted(const StartedBeat& beat) noexcept {
            started[startedNext] = beat;
            startedNext = (startedNext + 1) % started.size();
            startedCount = std::min(startedCount + 1, started.size());
        }
        void clearClicks() noexcept {
            clickCount = 0;
            startedCount = 0;
            startedNext = 0;
        }
        /// Going back to `hostTime`, with what was rendered before heard up to `heardUntil`: keeps
        /// the clicks that sound there or begin before it, at their phase.
        void carryClicksUnderWay(std::uint64_t hostTime, std::uint64_t heardUntil, double sampleRate) noexcept;
        /// Before rendering [hostTime, blockEnd) after going back: carries a click of `maybeHeard`
        /// beginning there that the queue plays before the crossing can come.
        void carryClicksHeardLate(std::uint64_t hostTime, std::uint64_t blockEnd, double sampleRate) noexcept;
        void startClicks(const State& copy, double t0, double t1, double limit, double tol, double lookBack, double beat,
                         std::int64_t beatsPerBar, double rate, double sampleRate,
                         std::uint64_t cursor, std::uint64_t ticksPerFrame) noexcept;
        void mixClicks(float* out, std::uint32_t chunkFrames) noexcept;
    };

    bool isEnabled_ = false;
    std::shared_ptr<Core> core_;
    std::shared_ptr<AudioSourceNode> sourceNode_;
};

}  // namespace ostinel
