#pragma once
// Writes the engine's practice settings into the loaded song: the only writer of a song's speed,
// loop, tempo, beat offset, beats per bar, metronome and count-in.
//
// It watches those eight engine values, whoever changes them (the pane's controls, the waveform,
// the window's keys and menu). The engine signals every write, also unchanged ones, so each
// signal is compared with the value last seen and only a real change counts. A change (re)starts
// one pending write; when the changes stop for the writer's delay, or at the latest the writer's
// longest wait after the first of them, one `Library::updateSongSettings` writes all eight values
// to the song. A dial drag therefore costs a save every 0.4 s, not one per movement.
//
// The pending write belongs to the song it was made for: changing the song flushes it first,
// and so does a new file in the engine (the values still belong to the song that was loaded).
// While suspended, changes are taken as the new baseline and not written: the window suspends
// while it pushes a newly selected song's stored settings into the engine.
//
// Main thread only.

#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "library/PracticeSettings.h"
#include "ui/common/CoalescingWriter.h"

#include <QObject>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace ostinel::ui {

class SongSettingsWriteBack : public QObject {
    Q_OBJECT
public:
    SongSettingsWriteBack(AudioEngine& engine, Library& library, int delayMs = 300, QObject* parent = nullptr);
    /// Flushes a pending write.
    ~SongSettingsWriteBack() override;

    const std::optional<QUuid>& songId() const { return songId_; }
    /// Flushes a pending write to the previous song, then takes the engine's current values as
    /// the baseline for the new one (nothing is written for them).
    void setSongId(std::optional<QUuid> id);

    /// Flushes, then ignores changes until `resume` (which takes the current values as baseline).
    void suspend();
    void resume();
    bool isSuspended() const { return suspended_; }

    /// Writes a pending change now.
    void flush();
    bool isPending() const { return writer_.isPending(); }

    /// Writes all eight engine values to the song at once (also used by `flush`).
    void writeNow();

signals:
    /// After a change of beats per bar has re-synced the metronome (tests, diagnostics).
    void beatsPerBarSynced();
    /// After each library write made by this object.
    void written(const QUuid& songId);

private:
    PracticeSettings read() const;
    void engineChanged();
    static bool same(double a, double b);

    AudioEngine& engine_;
    Library& library_;
    CoalescingWriter writer_;
    std::optional<QUuid> songId_;
    std::optional<QUuid> pendingSongId_;
    PracticeSettings lastSeen_;
    bool suspended_ = false;
};

}  // namespace ostinel::ui
