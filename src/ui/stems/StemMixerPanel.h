#pragma once
// The stem mixer column beside the player: a header with the stem folder button, then either
// the empty state (model choice and status line) or one channel strip per stem, the status line
// and the model change card. 320 wide; a vertical scroll area with its content at the top.
//
//     auto* mixer = new StemMixerPanel(services, window);
//     mixer->setSongId(selectedSong);         // the song the engine has loaded
//     player->setMixerWidget(mixer);
//     player->setStemMixerToggle(makeStemMixerToggle(player));
//
// Everything shown is worked out from the engine's stem fields and what the column's actions
// know (StemMixerState); it is rebuilt on the next turn of the event loop after any change, so
// a burst of engine signals costs one rebuild. Strips are kept per stem across rebuilds, so a
// drag goes on while the engine reports the volumes it moves. Main thread; nothing in the
// column takes the keyboard focus.

#include "ui/common/AppServices.h"
#include "ui/stems/StemActions.h"
#include "ui/stems/StemMixerState.h"

#include <QHash>
#include <QWidget>

#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace ostinel::ui {

class StemChannelStrip;
class StemMixerStatusLine;
class StemModelChangeCard;
class StemModelChoiceButton;
class SymbolButton;
class StemSymbolBadge;
class StemLabel;

class StemMixerPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int columnWidth = 320;
    /// The height that shows the whole column (every strip) with no scrolling.
    int wholeHeight() const;

    explicit StemMixerPanel(AppServices& services, QWidget* parent = nullptr);

    /// The song the engine has loaded (none: no song).
    void setSongId(std::optional<QUuid> songId);
    std::optional<QUuid> songId() const { return actions_.songId(); }

    /// The player pane's stem actions: split the shown song (its saved split of that model
    /// first) and reveal the folder of the shown stems.
    void splitStems(DemucsStemSeparationModel model) { actions_.splitStems(model); }
    void openStemFolder();

    StemActions& actions() { return actions_; }

    /// While held (a take records) the column tells nothing and moves no focus: a split's end,
    /// its messages and its progress are said once at the release, and the keys go on where they
    /// were (a vanished Cancel hands them on then).
    void setHeld(bool held);
    bool isHeld() const { return held_; }
    /// What the column shows now (rebuilt when due).
    const StemMixerState& state();
    /// Rebuilds at once instead of on the next turn of the event loop.
    void refreshNow();

    // The parts, for tests.
    StemModelChoiceButton* modelButton(DemucsStemSeparationModel model) const;
    StemChannelStrip* strip(const QString& channelId) const;
    QList<StemChannelStrip*> strips() const;
    StemMixerStatusLine* statusLine() const;
    StemModelChangeCard* changeCard() const { return changeCard_; }
    SymbolButton* folderButton() const { return folderButton_; }
    QWidget* emptyState() const { return emptyState_; }
    StemLabel* subtitleLabel() const { return subtitle_; }
    StemLabel* emptyTitleLabel() const { return emptyTitle_; }
    StemLabel* emptyCaptionLabel() const { return emptyCaption_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void scheduleRefresh();
    void apply(const StemMixerState& state);
    void applyContent(const StemMixerState& state);
    void applyStrips(const StemMixerState& state);
    StemMixerStatusLine* activeStatusLine() const;
    /// Where the keyboard goes when the control that had it went away: the Cancel of a running
    /// job, else the first strip, else the first model that can be chosen, else the card.
    QWidget* nearestControl() const;
    /// The control with the keys in this window, or the one they come back to when a dialog closes.
    QWidget* windowFocus() const;
    /// Moves the keys on to the nearest control when the one that had them went away meanwhile.
    void placeLostFocus();

    AppServices& services_;
    StemActions actions_;
    QuitDuringSplitGuard quitGuard_;
    StemMixerState state_;
    bool refreshPending_ = false;
    bool wasBusy_ = false;  // the shown song's split ran at the last apply
    bool applying_ = false;  // a state is being shown: the keyboard waits for its new place
    bool held_ = false;
    bool focusPending_ = false;  // the control with the keys went while they could not move
    QString heldReady_;          // "N stems ready", held

    QScrollArea* scroll_ = nullptr;
    StemLabel* subtitle_ = nullptr;
    SymbolButton* folderButton_ = nullptr;
    QWidget* emptyState_ = nullptr;
    StemLabel* emptyTitle_ = nullptr;
    StemLabel* emptyCaption_ = nullptr;
    QWidget* modelButtonsBox_ = nullptr;
    StemModelChoiceButton* modelButtons_[2] = {nullptr, nullptr};
    StemMixerStatusLine* emptyStatusLine_ = nullptr;
    QWidget* stripsBox_ = nullptr;
    QVBoxLayout* stripsLayout_ = nullptr;
    QList<StemChannelStrip*> strips_;
    QWidget* statusRoom_ = nullptr;
    StemMixerStatusLine* stripsStatusLine_ = nullptr;
    StemModelChangeCard* changeCard_ = nullptr;
};

/// The "Mix" toolbar button of the player pane: "slider.horizontal.3", checkable, its checked
/// state the mixer's visibility, read from and written to the QSettings key "stemMixerVisible"
/// (default false). Accent while checked, secondary text otherwise; its name and tool tip say
/// "Hide"/"Show". Object name "stemMixerToggleButton".
SymbolButton* makeStemMixerToggle(QWidget* parent);

}  // namespace ostinel::ui
