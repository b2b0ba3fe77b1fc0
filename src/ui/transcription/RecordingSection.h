#pragma once
// The "Voices" legend (which key plays which drum), the recording controls (record button,
// Add/Replace mode, pass count and Clear) and the empty prompt shown before the first pass.

#include "transcription/TranscriptionTypes.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <vector>

class QVariantAnimation;

namespace ostinel {
class TranscriptionEngine;
}

namespace ostinel::ui {
class SymbolButton;
}

namespace ostinel::ui::transcription {

class FlowLayout;
class ThemedLabel;

class VoiceLegend : public QWidget {
    Q_OBJECT
public:
    explicit VoiceLegend(QWidget* parent = nullptr);
    /// Rebuilds the rows when the key assignments differ from the ones shown.
    void setAssignments(const std::vector<KeyAssignment>& assignments);
    /// The keys one a line (false) or side by side, wrapping (true).
    void setFlowing(bool flowing);

private:
    std::vector<KeyAssignment> shown_;
    QWidget* rows_;
    FlowLayout* rowsLayout_ = nullptr;
};

/// "● Rec" / "■ Stop" with the red indicator whose ring pulses while a pass is recorded.
class RecordButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit RecordButton(QWidget* parent = nullptr);
    void setRecording(bool recording, bool animate);
    bool isRecording() const { return recording_; }
    /// The pulse ring's opacity now (0 to 1).
    double ringOpacity() const { return ring_; }
    /// What is written beside the indicator: "Rec" while idle (the indicator is its dot),
    /// "■ Stop" while recording.
    QString paintedText() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool recording_ = false;
    double ring_ = 0.0;
    QVariantAnimation* pulse_;
};

class RecordingControls : public QWidget {
    Q_OBJECT
public:
    explicit RecordingControls(QWidget* parent = nullptr);
    void setEngine(TranscriptionEngine* engine);
    void refresh();

    RecordButton* recordButton() const { return record_; }
    SymbolButton* addChip() const { return add_; }
    SymbolButton* replaceChip() const { return replace_; }
    SymbolButton* clearButton() const { return clear_; }
    ThemedLabel* passCountLabel() const { return passCount_; }

signals:
    /// The record button was clicked (the view starts or finishes the pass).
    void recordClicked();
    /// "Clear" was clicked (the view asks first).
    void clearClicked();

private:
    QPointer<TranscriptionEngine> engine_;
    RecordButton* record_;
    SymbolButton* add_;
    SymbolButton* replace_;
    QWidget* passLine_;
    ThemedLabel* passCount_;
    SymbolButton* clear_;
    bool lastRecording_ = false;
    std::size_t shownPasses_ = 0;  // the count the pass line was last told with
};

/// The right pane's content before the first pass: a piano-keys symbol and how to begin.
class EmptyPrompt : public QWidget {
    Q_OBJECT
public:
    explicit EmptyPrompt(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace ostinel::ui::transcription
