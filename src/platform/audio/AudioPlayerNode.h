#pragma once
// A node that plays scheduled PCM buffers (a player node).
//
// Main thread: schedule buffers, play, pause, stop, set the volume. Buffers are immutable and
// shared (`SharedPcmBuffer`); the player keeps them until the render thread has finished with
// them and releases them on the main thread.
//
// Timing: a buffer scheduled with a host time starts at that host time, sample-exactly at the
// player's output (the output frame whose host time is nearest to it); one scheduled without a
// time follows the previous buffer without a gap, or starts at once when nothing precedes it.
// A start time that has already passed when the render thread first sees it starts at once.
// A looping buffer repeats sample-exactly until the player is stopped; buffers scheduled after
// it never play. Nothing sounds until `play`; `pause` keeps the queue and the position;
// with `setFades`, sound that starts (from `play`, or a timed start) rises over `fadeSeconds`
// and a `pause` while sounding falls over `fadeSeconds` before the player stops, so neither
// clicks (the rise begins on the start time, which is kept);
// `stop` drops everything scheduled and resets the position (and resets a time-pitch unit fed
// by this player).
//
// Operations issued together inside an `AudioGraph::CommandBatch` take effect at one render
// block boundary, so several players started or stopped together stay sample-aligned.

#include "platform/audio/AudioNode.h"
#include "platform/audio/PcmBuffer.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>

namespace ostinel {

class AudioPlayerNode : public AudioNode {
public:
    /// Buffers that may be scheduled and not yet finished at one time.
    static constexpr std::uint32_t maximumScheduledBuffers = 256;
    /// Length of the rise at a start and of the fall at a pause (also used by a time-pitch unit
    /// for the fall when its player is stopped while sounding).
    static constexpr double fadeSeconds = 0.005;
    /// Length of a quick rise (`Start::quick`): short enough to keep a beat's attack, long enough
    /// that music entering mid-wave does not step.
    static constexpr double quickRiseSeconds = 0.0005;
    static std::uint32_t quickRiseFrames(double sampleRate) noexcept;
    static std::uint32_t fadeFrames(double sampleRate) noexcept;

    AudioPlayerNode();
    ~AudioPlayerNode() override;

    /// Queues `buffer` (its first `frameLength` frames). `at`: a host time for the first frame,
    /// or none (or a time without a valid host time) to follow the previous buffer. `loops`:
    /// repeat until stopped. A null or empty buffer is ignored. Throws AudioGraphError when
    /// `maximumScheduledBuffers` are pending. The buffer's channels are mapped onto the
    /// connection's (mono to all, extra channels dropped); its rate is not converted.
    /// `continues`: the buffer goes on from the music before it in its source (a slice of a song
    /// played from a position, `PcmBuffer::framesBefore`); a time-pitch unit that starts on it
    /// primes its stretcher with that music instead of silence, so the start is at full level.
    void scheduleBuffer(SharedPcmBuffer buffer, std::optional<AudioTime> at = std::nullopt,
                        bool loops = false, bool continues = false);
    /// As above, with `seam` heard in place of the buffer's last `seam->frameLength()` frames
    /// (of its last frames only, when the buffer is the shorter): a loop's join can then differ
    /// from the shared samples it repeats without copying them.
    void scheduleBuffer(SharedPcmBuffer buffer, SharedPcmBuffer seam, std::optional<AudioTime> at, bool loops,
                        bool continues = false);

    /// How a start comes in, with fades: rising over the fade; quick (a start on a beat after
    /// silence, which keeps its attack); or sharp (under a crossfade of the output).
    enum class Start { rises, quick, sharp };
    void play(Start start = Start::rises);
    void pause();
    /// Stops and resets: drops every scheduled buffer.
    void stop();
    /// True from `play` until `pause` or `stop` (main-thread view).
    bool isPlaying() const noexcept { return playing_; }

    /// Ramps starts and pauses (off by default, so that a pattern's first hit keeps its attack).
    void setFades(bool fades) noexcept;

    /// Gain applied to the output, clamped to 0 ... 1 (NaN gives 0). Read by the render thread
    /// at every block; while the player sounds, a change glides there over at most `fadeSeconds`.
    void setVolume(float volume) noexcept;
    float volume() const noexcept { return volume_.load(std::memory_order_relaxed); }

    std::uint32_t numberOfInputs() const noexcept override { return 0; }

    /// Main thread: drops the references to buffers the render thread has finished with.
    void releaseFinishedBuffers();
    /// Main thread: some scheduled buffer is still kept (queued, playing, or not yet known to
    /// be finished by the render thread).
    bool holdsBuffers() const noexcept { return !held_.empty(); }

private:
    struct Entry;
    struct RenderQueue;

    void render(audio_detail::RenderContext& context, audio_detail::NodeRenderState* state,
                const audio_detail::RenderRequest& request, float* const* out,
                std::uint32_t channelCount) noexcept override;
    void apply(const audio_detail::NodeCommand& command) noexcept override;

    friend class AudioTimePitchNode;
    /// Render thread: when idle and waiting for a timed start, that host time; used by a
    /// time-pitch unit to start its stretcher exactly.
    /// `pausing`: fading out for a pause (a time-pitch unit fades its own output at once).
    enum class Activity { idle, waiting, active, pausing };
    Activity activity(std::uint64_t* startHostTime) const noexcept;
    std::uint64_t resetGeneration() const noexcept;
    /// Render thread: how the sound about to start rises, where its fade-in has not yet begun:
    /// over the fade, quickly (`Start::quick`), or not at all.
    enum class Rise { none, full, quick };
    Rise rise() const noexcept;
    /// Render thread: adds to out[][0, frames) (`channelCount` channels, as this player maps them)
    /// the frames that end `back` frames before the next frame it plays, at the volume it will
    /// play at; what lies before the music it can read adds nothing. False when it can read none.
    bool mixBefore(std::uint32_t back, std::uint32_t frames, float* const* out, std::uint32_t channelCount) const noexcept;
    /// Render thread: a time-pitch unit was primed with `mixBefore`: what starts goes on from that
    /// at the volume it had there (no glide from an earlier one), and does not rise here (the
    /// unit makes a rise itself, on its output).
    void goOnFromBefore() noexcept;

    static constexpr std::uint32_t fadeFramesUnknown = 0xFFFFFFFFu;  // a fall whose length the render sets

    bool playing_ = false;
    std::atomic<float> volume_{1.0f};
    std::atomic<bool> fades_{false};
    std::uint64_t nextEntryIndex_ = 0;
    std::deque<std::pair<std::uint64_t, SharedPcmBuffer>> held_;  // main thread
    std::unique_ptr<RenderQueue> queue_;                             // render thread
};

}  // namespace ostinel
