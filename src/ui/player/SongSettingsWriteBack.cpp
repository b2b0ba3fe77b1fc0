/*
 * Keeps one song's stored practice settings in step with the engine. `read` takes a snapshot of
 * the eight engine values. `engineChanged` compares that snapshot with `lastSeen_` and, on a real
 * change, asks `writer_` for a coalesced write. `writeNow`, run by the writer, saves a fresh
 * snapshot to `pendingSongId_`, or to `songId_` when nothing is pending. `setSongId`, `suspend`
 * and `resume` each reset `lastSeen_` to the engine's present values, so values that came from
 * outside are not written back as edits.
 */
#include "ui/player/SongSettingsWriteBack.h"

#include <cmath>

namespace ostinel::ui {

SongSettingsWriteBack::SongSettingsWriteBack(AudioEngine& engine, Library& library, int delayMs, QObject* parent)
    : QObject(parent),
      engine_(engine),
      library_(library),
      writer_([this] { writeNow(); }, delayMs) {
    // Baseline taken at construction, so the first signal counts only values that differ from what
    // the engine held then.
    lastSeen_ = read();
    // Generic lambda: one `connect` per watched signal, each routed to `engineChanged`, whatever
    // the sender's type.
    const auto watch = [this](auto* sender, auto signal) {
        connect(sender, signal, this, &SongSettingsWriteBack::engineChanged);
    };
    watch(&engine_, &AudioEngine::playbackSpeedChanged);
    watch(&engine_, &AudioEngine::loopRegionChanged);
    watch(&engine_, &AudioEngine::isCountInEnabledChanged);
    watch(&engine_, &AudioEngine::countInBeatsChanged);
    watch(&engine_.tempo(), &TempoDetector::bpmChanged);
    watch(&engine_.tempo(), &TempoDetector::offsetChanged);
    watch(&engine_.tempo(), &TempoDetector::timeSignatureNumeratorChanged);
    watch(&engine_.metronome(), &Metronome::isEnabledChanged);
    // A new file: what is pending still describes the song that was loaded.
    connect(&engine_, &AudioEngine::audioFileURLChanged, this, &SongSettingsWriteBack::flush);
}

SongSettingsWriteBack::~SongSettingsWriteBack() { flush(); }

PracticeSettings SongSettingsWriteBack::read() const {
    PracticeSettings v;
    v.playbackSpeed = engine_.playbackSpeed();
    v.loopRegion = engine_.loopRegion();
    v.bpm = engine_.tempo().bpm();
    v.beatOffset = engine_.tempo().offset();
    v.beatsPerBar = engine_.tempo().timeSignatureNumerator();
    v.isMetronomeEnabled = engine_.metronome().isEnabled();
    v.isCountInEnabled = engine_.isCountInEnabled();
    v.countInBeats = engine_.countInBeats();
    return v;
}

// NaN never equals itself, so a value that is NaN on both sides would otherwise count as a change
// on every signal.
bool SongSettingsWriteBack::same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void SongSettingsWriteBack::engineChanged() {
    const PracticeSettings now = read();
    const auto sameLoop = [](const std::optional<LoopRegion>& a, const std::optional<LoopRegion>& b) {
        if (a.has_value() != b.has_value()) return false;
        return !a || (same(a->lowerBound, b->lowerBound) && same(a->upperBound, b->upperBound));
    };
    // Computed before `lastSeen_` is overwritten below, because the metronome re-sync needs it.
    const bool beatsPerBarChanged = now.beatsPerBar != lastSeen_.beatsPerBar;
    const bool changed = !same(now.playbackSpeed, lastSeen_.playbackSpeed) ||
                         !sameLoop(now.loopRegion, lastSeen_.loopRegion) || !same(now.bpm, lastSeen_.bpm) ||
                         !same(now.beatOffset, lastSeen_.beatOffset) || beatsPerBarChanged ||
                         now.isMetronomeEnabled != lastSeen_.isMetronomeEnabled ||
                         now.isCountInEnabled != lastSeen_.isCountInEnabled || now.countInBeats != lastSeen_.countInBeats;
    // The baseline moves even when nothing will be written (suspended, or no song), so those
    // values never turn into a write later.
    lastSeen_ = now;
    if (!changed) return;
    // The click follows a new bar length at once, whoever changed it.
    if (beatsPerBarChanged) {
        engine_.syncMetronomeTempo();
        emit beatsPerBarSynced();
    }
    // The metronome re-sync above still happened; only the library write is skipped.
    if (suspended_ || !songId_) return;
    // A write still pending for another song goes out now, before the target is switched to the
    // current song.
    if (pendingSongId_ && *pendingSongId_ != *songId_) writer_.flush();
    pendingSongId_ = songId_;
    writer_.schedule();
}

void SongSettingsWriteBack::setSongId(std::optional<QUuid> id) {
    // Same id, including both empty: no flush, and the baseline is kept.
    if (id == songId_) return;
    flush();
    songId_ = id;
    // The new baseline is the engine's current state, so values pushed in for the new song are not
    // taken as edits.
    lastSeen_ = read();
}

void SongSettingsWriteBack::suspend() {
    flush();
    suspended_ = true;
}

void SongSettingsWriteBack::resume() {
    suspended_ = false;
    lastSeen_ = read();
}

void SongSettingsWriteBack::flush() { writer_.flush(); }

void SongSettingsWriteBack::writeNow() {
    // Falls back to the current song when nothing is pending, as when `writeNow` is called
    // directly.
    const std::optional<QUuid> target = pendingSongId_ ? pendingSongId_ : songId_;
    pendingSongId_.reset();
    if (!target) return;
    // Values are read at write time, so a coalesced burst saves its final state, not the state at
    // its first change.
    const PracticeSettings v = read();
    library_.updateSongSettings(*target, v.playbackSpeed, v.loopRegion, v.bpm, v.beatOffset, v.beatsPerBar,
                                v.isMetronomeEnabled, v.isCountInEnabled, v.countInBeats);
    emit written(*target);
}

}  // namespace ostinel::ui
