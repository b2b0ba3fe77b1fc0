#pragma once
// The two control panels of the player: speed (dial, field, Reset) and tempo (dial, BPM field,
// count-in toggle and beats, Tap, Downbeat, Align, and the metronome switch in its corner).
// Every control writes straight into the engine; the pane's write-back saves the song.

#include "audio/AudioEngine.h"
#include "ui/common/Painters.h"

#include <QAbstractButton>
#include <QLabel>

namespace ostinel::ui {

class FieldNotice;
class LinkButton;
class RotaryDial;
class SymbolButton;
class ValueField;

/// A section title: caption-2 bold, upper case, spaced letters, secondary text colour.
class SectionTitle : public QLabel {
    Q_OBJECT
public:
    explicit SectionTitle(const QString& text, QWidget* parent = nullptr);
};

/// The metronome's on/off switch: a 26 px disc with the "power" symbol.
class MetronomeToggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit MetronomeToggle(QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(26, 26); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// Taps the engine's tempo, hands the result to the metronome and returns what a reader is told
/// of it: the tempo the tap gives, at every tap from a series' second on (also when it is the
/// tempo already set), and that a series began at its first tap.
QString tapTempo(AudioEngine& engine);
/// What `tapTempo` tells after a tap of `tempo`.
QString tapAnnouncement(const TempoDetector& tempo);

class SpeedPanel : public ThemedPanel {
    Q_OBJECT
public:
    explicit SpeedPanel(AudioEngine& engine, QWidget* parent = nullptr);

    RotaryDial* dial() const { return dial_; }
    ValueField* field() const { return field_; }
    /// Beside the field: why the last text typed was not taken.
    FieldNotice* fieldNotice() const { return notice_; }
    LinkButton* resetButton() const { return reset_; }

    /// Reads the typed speed: a finite number is clamped to 0.5 ... 2.0 and set; the field then
    /// shows the engine's speed (the clamped value, or the old one for text that did not read,
    /// which the notice beside the field names).
    void commitField();
    void resetSpeed();
    void refresh();

private:
    AudioEngine& engine_;
    RotaryDial* dial_;
    ValueField* field_;
    FieldNotice* notice_;
    LinkButton* reset_;
};

class TempoPanel : public ThemedPanel {
    Q_OBJECT
public:
    explicit TempoPanel(AudioEngine& engine, QWidget* parent = nullptr);

    RotaryDial* dial() const { return dial_; }
    ValueField* bpmField() const { return bpmField_; }
    /// Beside the BPM field: why the last tempo typed was not taken.
    FieldNotice* bpmNotice() const { return bpmNotice_; }
    SymbolButton* countInToggle() const { return countInToggle_; }
    ValueField* countInBeatsField() const { return countInBeats_; }
    /// Under the controls: why the last count-in length typed was not taken.
    FieldNotice* countInNotice() const { return countInNotice_; }
    LinkButton* tapButton() const { return tap_; }
    LinkButton* downbeatButton() const { return downbeat_; }
    LinkButton* alignButton() const { return align_; }
    MetronomeToggle* metronomeToggle() const { return metronome_; }

    /// Return in the BPM field: a finite tempo within 10 ... 500 is set and the metronome
    /// re-synced; the field then shows the engine's tempo (the notice beside it says why other
    /// text was not taken); focus leaves the field.
    void commitBPM();
    /// Focus left the BPM field without Return: the typed text is dropped.
    void restoreBPMText();
    /// The beats field (Return or focus leaving): a whole number, clamped to 0 ... 32.
    void commitCountInBeats();
    void tapTempo();
    void setDownbeat();
    void toggleCountIn();
    void toggleMetronome();

    /// The Align button's colour follows the alignment mode.
    void setAlignmentMode(bool on);
    void refresh();

signals:
    void alignmentToggleRequested();

private:
    void showBPM();
    void showCountIn();

    AudioEngine& engine_;
    RotaryDial* dial_;
    ValueField* bpmField_;
    FieldNotice* bpmNotice_;
    SymbolButton* countInToggle_;
    ValueField* countInBeats_;
    FieldNotice* countInNotice_;
    LinkButton* tap_;
    LinkButton* downbeat_;
    LinkButton* align_;
    MetronomeToggle* metronome_;
};

}  // namespace ostinel::ui
