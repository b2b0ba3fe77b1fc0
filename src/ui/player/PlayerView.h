#pragma once
// The player pane: the detail area of the main window for the selected song.
//
// Top to bottom: a toolbar strip (the song's editable title in the middle, the "Mix" toggle at
// the trailing end), then the main column (the waveform slot, the alignment panel while aligning,
// and the bottom row with transport, Notate and the speed and tempo panels) beside the stem
// mixer column when it is shown. The window fills the two slots: `setWaveformWidget` with the
// waveform section, `setMixerWidget` with the stem mixer panel; the pane takes ownership.
//
// Arrangements: stand-alone (the pane fills the detail area; the column's content is centred
// vertically) or embedded above the transcription tool (`setEmbeddedWorkspace(true)`: tighter
// insets, content from the top). In both the column scrolls when the window is too short for
// it, so nothing is ever cut off.
//
// The mixer column is 320 px wide and the main column takes the width it leaves. While the mixer
// is shown the pane's minimum width holds both, so the window grows rather than letting one
// lie over the other.
//
// Settings: the pane is the only writer of a song's practice settings. It watches the engine
// (whoever changed it) and writes all settings of the loaded song once the changes rest for
// about 300 ms, and at the latest 400 ms after the first of them (SongSettingsWriteBack). The window calls `flushPendingWrites` at quit and at
// window close, and either switches songs with `setSongId` before it loads the new file, or
// wraps the loading and the restoring of the song's settings in `suspendWriteBack` /
// `resumeWriteBack` so the restored values are not written back.
//
// Buttons and dials never take keyboard focus; only the text fields do.

#include "ui/common/AppServices.h"

#include <QUuid>
#include <QWidget>

#include <optional>

class QScrollArea;

namespace ostinel::ui {

class AlignmentPanel;
class BottomRow;
class EditableTitleView;
class NotateButton;
class SongSettingsWriteBack;
class SpeedPanel;
class SymbolButton;
class TempoPanel;
class TransportRow;

class PlayerView : public QWidget {
    Q_OBJECT
public:
    static constexpr int mixerWidth = 320;

    explicit PlayerView(AppServices& services, QWidget* parent = nullptr);
    /// Flushes a pending settings write.
    ~PlayerView() override;

    const std::optional<QUuid>& songId() const;
    /// Flushes a pending write to the previous song, then shows `id`'s title and writes later
    /// changes to it.
    void setSongId(std::optional<QUuid> id);

    bool isEmbeddedWorkspace() const { return embedded_; }
    void setEmbeddedWorkspace(bool embedded);

    bool alignmentMode() const { return alignmentMode_; }
    void setAlignmentMode(bool on);
    /// Also kept in the setting "stemMixerVisible".
    bool stemMixerVisible() const { return stemMixerVisible_; }
    void setStemMixerVisible(bool visible);
    bool renamePresented() const { return renamePresented_; }
    void setRenamePresented(bool presented);

    /// The height that shows the whole pane without scrolling: the toolbar and the column's
    /// content as the current arrangement lays it out.
    int contentHeight() const;
    /// The height of the pane's bar (the title and the Mix toggle) above the column.
    int barHeight() const;
    /// The pane's height that shows Play, the time, Loop and Speed whole under a waveform of
    /// `waveformHeight`.
    int heightShowingTransport(int waveformHeight) const;
    /// Scrolls the column, as little as it can, to show the transport row with Notate (where the
    /// column is tall enough for both; else the transport row alone).
    void revealTransport();

    /// The width the pane has in the window: too narrow for the mixer beside the main column, the
    /// mixer goes under the player, in the column.
    void setRoomWidth(int width);
    bool isMixerBelow() const;
    /// Over the tool: whether the pane's height beside the tool shows the mixer's every strip.
    void setMixerFitsBesideTheTool(bool fits);

    void setWaveformWidget(QWidget* widget);
    void setMixerWidget(QWidget* widget);

    void suspendWriteBack();
    void resumeWriteBack();
    void flushPendingWrites();

    // The pieces (tests, the window's toolbar if it wants to host the title itself).
    EditableTitleView* titleView() const { return title_; }
    SymbolButton* stemMixerToggle() const { return mixToggle_; }
    TransportRow* transportRow() const { return transport_; }
    SpeedPanel* speedPanel() const { return speed_; }
    TempoPanel* tempoPanel() const { return tempo_; }
    AlignmentPanel* alignmentPanel() const { return alignment_; }
    NotateButton* notateButton() const { return notate_; }
    BottomRow* bottomRow() const { return bottomRow_; }
    QScrollArea* mainColumn() const { return column_; }
    QWidget* mixerColumn() const;
    SongSettingsWriteBack& writeBack() const { return *writeBack_; }
    bool isMixerAnimating() const;

signals:
    void alignmentModeChanged(bool on);
    void stemMixerVisibleChanged(bool visible);
    void renamePresentedChanged(bool presented);
    void notateSelectionRequested(double start, double end);

protected:
    void paintEvent(QPaintEvent* event) override;
    /// A change of the alignment panel's size (a hint line shown) keeps it in view.
    bool eventFilter(QObject* watched, QEvent* event) override;
    /// A click on the pane's background ends editing in its fields.
    void mousePressEvent(QMouseEvent* event) override;

private:
    void buildColumnLayout();
    void showTitle();
    void showLoop();
    void showAlignmentPanel();
    void showMixToggle();
    /// While aligning, scrolls the column so that the waveform and the alignment panel show
    /// together, with the tempo panel (Tap, the BPM field) where there is room for all three.
    void revealAlignmentControls();
    /// Keeps "Align" where it was pressed while the panel comes or goes above it: the column
    /// scrolls, with room added at an end where it cannot scroll far enough.
    void holdAlignInPlace();
    /// Scrolls the column to Play, the time, Loop and Speed (over the tool: Notate) where a
    /// resize left them out of view.
    void keepTransportInView();
    void keepPanelsWholeAtTheFoot();
    void keepFocusInColumnView();
    int columnMinimumWidth() const;
    /// The pane's narrowest width with the mixer beside the main column.
    int widthWithMixerBeside() const;
    void placeMixer();
    void fitMixerBelow();
    void showMixerBar();
    /// The mixer's whole height at a width of its content.
    int mixerHeightFor(int width) const;
    /// The mixer's whole height in its column beside the player, its own bar beside it.
    int mixerHeightBeside() const;
    /// Under the player, the mixer keeps the whole height of its width there.
    void holdMixerHeight();
    /// Gives the bottom row the width its form is chosen for.
    void updateBottomRowForm();
    int columnInset() const;
    /// The inset at the sides: the column's own, or less where the window is at its narrowest
    /// (800 wide beside the sidebar and the mixer).
    int columnSideInset() const;
    int columnSpacing() const;
    /// Stand-alone, a window too short for the design's insets gets tighter ones before it
    /// has to scroll.
    void updateDensity();

    class Body;
    AppServices& services_;
    SongSettingsWriteBack* writeBack_;
    EditableTitleView* title_;
    SymbolButton* mixToggle_;
    Body* body_ = nullptr;
    QScrollArea* column_;
    QWidget* columnContent_;
    QWidget* waveformSlot_;
    AlignmentPanel* alignment_;
    TransportRow* transport_;
    NotateButton* notate_;
    SpeedPanel* speed_;
    TempoPanel* tempo_;
    BottomRow* bottomRow_;
    QWidget* waveform_ = nullptr;

    bool embedded_ = false;
    bool compact_ = false;
    bool narrow_ = false;
    /// Where the column was scrolled before the tool came, to put it back when the tool goes.
    int scrollBeforeEmbedding_ = 0;
    bool alignmentMode_ = false;
    /// Where "Align" was in the window when it was pressed: it stays there, so that a second
    /// press in the same place presses it again. Kept while the window keeps its size.
    std::optional<int> alignPinnedAt_;
    QSize alignPinnedView_;
    bool pinningAlign_ = false;
    /// The window's size when Done left Align mode: while it keeps it, the column shows "Align"
    /// where it would scroll to the transport row.
    std::optional<QSize> alignShownAfterDone_;
    /// Room added above and below the column's content to hold "Align" in place.
    int alignRoomAbove_ = 0;
    int alignRoomBelow_ = 0;
    bool stemMixerVisible_ = false;
    int roomWidth_ = 0;
    /// Whether the pane's height shows the mixer's every strip beside the player (over the tool:
    /// as the window shares the height).
    bool mixerFitsBeside_ = true;
    QMetaObject::Connection focusWatch_;
    bool renamePresented_ = false;
    std::optional<QString> shownTitle_;
};

}  // namespace ostinel::ui
