#pragma once
// The right pane's content once a pass exists: a header with the tempo, the time signature, the
// controls of the selected note and the number of grid positions; the step grid; and the list of
// rendering directives a loaded pattern brings.
//
// Everything is read from the session when it is refreshed; the edit controls and the grid act
// on the session directly (select, nudge, change voice, delete or bring back, remove a directive).

#include "transcription/TranscriptionTypes.h"

#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace ostinel {
class TranscriptionEngine;
}

namespace ostinel::ui {
class SymbolButton;
}

namespace ostinel::ui::transcription {

class SequencerGridView;
struct SequencerGridModel;
class ThemedLabel;

/// The grid's rows: the voices of the grid order that have a key or a note.
std::vector<DrumVoice> gridVoices(const TranscriptionEngine& engine, const std::vector<GridNote>& notes);
/// What the step grid shows for the session now.
SequencerGridModel gridModel(const TranscriptionEngine& engine);

class GridPane : public QWidget {
    Q_OBJECT
public:
    explicit GridPane(QWidget* parent = nullptr);
    void setEngine(TranscriptionEngine* engine);
    void refresh();

    /// The edits of the selected note, from its buttons or the tool's keys; each is told to a
    /// listening screen reader with its result ("Mid Tom, step 2").
    enum class NoteEdit { earlier, later, voiceUp, voiceDown, remove, revive };
    void editSelected(NoteEdit edit);
    /// The selection cleared from the keyboard (Escape), told to a reader.
    void letGoOfSelection();

    SequencerGridView* grid() const { return grid_; }
    ThemedLabel* positionCount() const { return positions_; }
    ThemedLabel* selectionReadout() const { return readout_; }
    QWidget* noteControls() const { return noteControls_; }
    QWidget* directivesSection() const { return directives_; }

private:
    void rebuildDirectives(const std::vector<RenderingDirective>& directives);

    QPointer<TranscriptionEngine> engine_;
    ThemedLabel* tempo_;
    ThemedLabel* signature_;
    QWidget* noteControls_;
    ThemedLabel* readout_;
    SymbolButton* deleteButton_ = nullptr;
    SymbolButton* reviveButton_ = nullptr;
    ThemedLabel* positions_;
    SequencerGridView* grid_;
    QWidget* directives_;
    QVBoxLayout* directiveRows_;
    std::vector<RenderingDirective> shownDirectives_;
    std::optional<NoteIdentifier> lastSelection_;
};

}  // namespace ostinel::ui::transcription
