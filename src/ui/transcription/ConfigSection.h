#pragma once
// The "Config" section of the transcription tool: how the taps are interpreted (tap note value,
// grid resolution, maximum granularity, time signature, swing) and the tempo the pattern plays
// at. Every change replaces the session's whole configuration at once; nothing here saves.
//
// The "BPM" field sets the pattern player's tempo: empty means the tempo derived from the taps,
// a number is kept within 20–400 so the player never gets a loop it has to refuse.

#include <QPointer>
#include <QWidget>

class QLineEdit;
class QSlider;

namespace ostinel {
class PatternPlayer;
class TranscriptionEngine;
}  // namespace ostinel

namespace ostinel::ui {
class FieldNotice;
class SymbolButton;
}

namespace ostinel::ui::transcription {

class FlowLayout;
class MenuPill;
class ThemedLabel;

class ConfigSection : public QWidget {
    Q_OBJECT
public:
    ConfigSection(PatternPlayer& player, QWidget* parent = nullptr);

    void setEngine(TranscriptionEngine* engine);
    /// Shows the engine's configuration and the player's tempo as they are now.
    void refresh();

    MenuPill* tapMenu() const { return tap_; }
    MenuPill* quantMenu() const { return quant_; }
    MenuPill* maxMenu() const { return max_; }
    MenuPill* timeMenu() const { return time_; }
    QSlider* swingSlider() const { return swing_; }
    QLineEdit* bpmField() const { return bpm_; }
    SymbolButton* detectedTempoButton() const { return detected_; }
    /// Beside the BPM field: why the last text typed was not taken.
    FieldNotice* bpmNotice() const { return bpmNotice_; }
    /// The settings one a line (false) or side by side, wrapping (true).
    void setFlowing(bool flowing);
    /// Reads the BPM field's text into the player (Return and focus loss do this).
    void commitBpmField();

private:
    template <class Change>
    void changeConfig(Change change);

    PatternPlayer& player_;
    QPointer<TranscriptionEngine> engine_;
    MenuPill* tap_;
    MenuPill* quant_;
    MenuPill* max_;
    MenuPill* time_;
    QSlider* swing_;
    ThemedLabel* swingText_;
    QLineEdit* bpm_;
    SymbolButton* detected_;
    FieldNotice* bpmNotice_ = nullptr;
    FlowLayout* rows_ = nullptr;
};

}  // namespace ostinel::ui::transcription
