#pragma once
// The transport row: the round play/pause button, the position text and the round loop toggle.
// It shows the engine's state and calls the engine's transport; the loop write-back to the song
// happens in the pane's settings write-back like every other setting.

#include "audio/AudioEngine.h"

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include <functional>

namespace ostinel::ui {

/// The 56 px accent disc with the play or pause symbol and its accent shadow.
class PlayPauseButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PlayPauseButton(QWidget* parent = nullptr);
    void setPlaying(bool playing);
    bool isPlayingShown() const { return playing_; }
    /// Play was pressed while the song loads: the button shows Pause (a press cancels) inside a
    /// dashed ring, until the song plays or the wait is cancelled.
    void setPending(bool pending);
    bool isPendingShown() const { return pending_; }
    QString symbolName() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    QRectF disc() const;
    void updateName();
    bool playing_ = false;
    bool pending_ = false;
};

/// The 44 px surface disc with the "repeat" symbol, accent while a loop is on.
class LoopToggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit LoopToggle(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

class TransportRow : public QWidget {
    Q_OBJECT
public:
    explicit TransportRow(AudioEngine& engine, QWidget* parent = nullptr);

    PlayPauseButton* playPauseButton() const { return playPause_; }
    QLabel* positionLabel() const { return position_; }
    LoopToggle* loopToggle() const { return loop_; }

    /// The loop toggle's flag (the pane's `loopEnabled`): follows the engine's loop region.
    bool loopEnabled() const { return loopEnabled_; }

    /// Play/pause as the button does it: pause when playing; resume without count-in when
    /// inside the song; otherwise play (from the loop start or 0, with count-in when on).
    void togglePlayPause();
    /// Asked first by every press of the button: true when it took the press (the window keeps
    /// a press made while a song loads).
    void setPlayPressHandler(std::function<bool()> handler) { playPressHandler_ = std::move(handler); }
    /// Clears the loop, or sets 25 % ... 75 % of the duration; restarts playback when playing.
    void toggleLoop();

    /// Reads every shown value from the engine again.
    void refresh();

private:
    void showPosition();
    void showLoop();

    AudioEngine& engine_;
    PlayPauseButton* playPause_;
    QLabel* position_;
    LoopToggle* loop_;
    bool loopEnabled_ = false;
    QString positionText_;
    std::function<bool()> playPressHandler_;
};

}  // namespace ostinel::ui
