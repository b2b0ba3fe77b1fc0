#pragma once
// One stem's row in the mixer: its name, solo and mute buttons, the volume slider and the
// volume in percent. Drawn dimmed when the stem is muted, silenced by another stem's solo, or
// turned down to 0.01 or less.
//
// The strip shows the channel it is given and reports the user's edits; its owner applies them
// to the engine and gives the strip the engine's new state. Main thread; the strip itself takes no focus, Tab reaches its S, M and volume.

#include "audio/StemMixerChannel.h"

#include <QWidget>

#include <optional>

namespace ostinel::ui {

class StemTrackModeButton;
class StemVolumeSlider;
class StemLabel;

class StemChannelStrip : public QWidget {
    Q_OBJECT
public:
    explicit StemChannelStrip(const StemMixerChannel& channel, QWidget* parent = nullptr);

    /// The channel's flags and name, whether any stem is soloed, and the volume to show.
    void setState(const StemMixerChannel& channel, bool hasSoloedStem, double volume);
    const StemMixerChannel& channel() const { return channel_; }

    bool isDimmed() const;
    bool isHighlighted() const;

    StemVolumeSlider* slider() const { return slider_; }
    StemTrackModeButton* soloButton() const { return solo_; }
    StemTrackModeButton* muteButton() const { return mute_; }
    QString percentText() const;

signals:
    void volumeGestureStarted(const QString& name);
    void volumeEdited(const QString& name, double volume);
    void volumeGestureEnded(const QString& name, double volume);
    void soloToggled(const QString& name);
    void muteToggled(const QString& name);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyState();

    StemMixerChannel channel_;
    bool hasSoloedStem_ = false;
    double volume_ = 1.0;
    std::optional<bool> shownHighlighted_;  // as last drawn
    StemLabel* name_ = nullptr;
    StemTrackModeButton* solo_ = nullptr;
    StemTrackModeButton* mute_ = nullptr;
    StemVolumeSlider* slider_ = nullptr;
    StemLabel* percent_ = nullptr;
};

}  // namespace ostinel::ui
