#include "ui/player/SongSettingsWriteBack.h"

#include <cmath>

namespace ostinel::ui {

SongSettingsWriteBack::SongSettingsWriteBack(AudioEngine& engine, Library& library, int delayMs, QObject* parent)
    : QObject(parent),
      engine_(engine),
      library_(library),
      writer_([this] { writeNow(); }, delayMs) {
    lastSeen_ = read();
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

SongSettingsWriteBack::Values SongSettingsWriteBack::read() const {
    Values v;
    v.speed = engine_.playbackSpeed();
    v.loop = engine_.loopRegion();
    v.bpm = engine_.tempo().bpm();
    v.offset = engine_.tempo().offset();
    v.beatsPerBar = engine_.tempo().timeSignatureNumerator();
    v.metronome = engine_.metronome().isEnabled();
    v.countIn = engine_.isCountInEnabled();
    v.countInBeats = engine_.countInBeats();
    return v;
}

bool SongSettingsWriteBack::same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void SongSettingsWriteBack::engineChanged() {
    const Values now = read();
    const auto sameLoop = [](const std::optional<LoopRegion>& a, const std::optional<LoopRegion>& b) {
        if (a.has_value() != b.has_value()) return false;
        return !a || (same(a->lowerBound, b->lowerBound) && same(a->upperBound, b->upperBound));
    };
    const bool beatsPerBarChanged = now.beatsPerBar != lastSeen_.beatsPerBar;
    const bool changed = !same(now.speed, lastSeen_.speed) || !sameLoop(now.loop, lastSeen_.loop) ||
                         !same(now.bpm, lastSeen_.bpm) || !same(now.offset, lastSeen_.offset) ||
                         beatsPerBarChanged || now.metronome != lastSeen_.metronome ||
                         now.countIn != lastSeen_.countIn || now.countInBeats != lastSeen_.countInBeats;
    lastSeen_ = now;
    if (!changed) return;
    // The click follows a new bar length at once, whoever changed it.
    if (beatsPerBarChanged) {
        engine_.syncMetronomeTempo();
        emit beatsPerBarSynced();
    }
    if (suspended_ || !songId_) return;
    if (pendingSongId_ && *pendingSongId_ != *songId_) writer_.flush();
    pendingSongId_ = songId_;
    writer_.schedule();
}

void SongSettingsWriteBack::setSongId(std::optional<QUuid> id) {
    if (id == songId_) return;
    flush();
    songId_ = id;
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
    const std::optional<QUuid> target = pendingSongId_ ? pendingSongId_ : songId_;
    pendingSongId_.reset();
    if (!target) return;
    const Values v = read();
    library_.updateSongSettings(*target, v.speed, v.loop, v.bpm, v.offset, v.beatsPerBar, v.metronome, v.countIn,
                                v.countInBeats);
    emit written(*target);
}

}  // namespace ostinel::ui
