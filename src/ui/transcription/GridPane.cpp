/*
 * Shows one transcription session as a header, the sequencer grid and a list of rendering
 * directives. The header holds the detected tempo, the time signature, edit buttons for the
 * selected note and the position count. Nothing here keeps its own copy of the session: refresh()
 * reads everything from the engine again. Every edit goes straight to the engine, then refresh()
 * runs, then announce() speaks what happened. gridModel() turns the engine's state into the view's
 * model, and gridVoices() picks which voices get a row.
 */
#include "ui/transcription/GridPane.h"

#include "transcription/TranscriptionEngine.h"
#include "ui/common/Announce.h"
#include "ui/common/Identifiers.h"
#include "ui/transcription/SequencerGridView.h"
#include "ui/transcription/ToolWidgets.h"
#include "ui/transcription/TranscriptionText.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace ostinel::ui::transcription {

// Voices keep the order of drumVoiceGridRowOrder. A voice gets a row only when some key is
// assigned to it or some note uses it, so a session with neither has no rows.
std::vector<DrumVoice> gridVoices(const TranscriptionEngine& engine, const std::vector<GridNote>& notes) {
    std::vector<DrumVoice> voices;
    for (const DrumVoice voice : drumVoiceGridRowOrder) {
        const bool assigned = std::any_of(engine.keyAssignments().begin(), engine.keyAssignments().end(),
                                          [&](const KeyAssignment& a) { return a.voice == voice; });
        const bool used =
            std::any_of(notes.begin(), notes.end(), [&](const GridNote& n) { return n.voice == voice; });
        if (assigned || used) voices.push_back(voice);
    }
    return voices;
}

SequencerGridModel gridModel(const TranscriptionEngine& engine) {
    SequencerGridModel model;
    model.gridNotes = engine.gridNotes();
    model.ghostNotes = engine.ghostNotes();
    const std::size_t references = engine.referenceTaps().size();
    // The positions span the gaps between reference taps: 5 taps at 4 steps a tap give 4 × 4 = 16
    // positions, and fewer than two taps give 0.
    model.totalPositions = references > 1 ? static_cast<std::int64_t>(references - 1) * engine.stepsPerTap() : 0;
    model.positionsPerBar = engine.stepsPerBar();
    const BeatLayout beats = engine.beatLayout();
    model.positionsPerBeat = beats.stepsPerBeat;
    model.positionsPerSubBeat = beats.stepsPerSubBeat;
    model.voices = gridVoices(engine, model.gridNotes);
    model.selectedNote = engine.selectedNote();
    model.cellSize = 22.0;
    model.labelWidth = 36.0;
    model.rowHeight = 24.0;
    return model;
}

GridPane::GridPane(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("transcriptionGridPane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    // Header row.
    auto* header = new QWidget(this);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 12, 16, 0);
    headerLayout->setSpacing(16);
    tempo_ = new ThemedLabel(QString(), ThemeToken::Accent, 1.0, Typography::monospacedDigits(TextStyle::Body, QFont::Bold), header);
    tempo_->setObjectName(QStringLiteral("transcriptionGridTempo"));
    signature_ = new ThemedLabel(QString(), ThemeToken::PrimaryText, 1.0, Typography::monospacedDigits(TextStyle::Body), header);
    signature_->setObjectName(QStringLiteral("transcriptionGridTimeSignature"));
    headerLayout->addWidget(tempo_);
    headerLayout->addWidget(signature_);
    headerLayout->addStretch(1);

    noteControls_ = new QWidget(header);
    noteControls_->setObjectName(QStringLiteral("transcriptionNoteControls"));
    auto* controls = new QHBoxLayout(noteControls_);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(8);
    readout_ = new ThemedLabel(QString(), ThemeToken::Highlight, 1.0,
                               Typography::monospacedDigits(TextStyle::Caption, QFont::Bold), noteControls_);
    readout_->setObjectName(QStringLiteral("transcriptionSelectedNote"));
    controls->addWidget(readout_);
    // Each button's index is cast to NoteEdit when clicked, so this table's order must follow that
    // enum's order.
    struct Edit {
        const char* symbol;
        const char* id;
        const char* help;
    };
    const Edit edits[] = {
        {"arrow.left", "transcriptionNudgeLeft", "Move one step earlier"},
        {"arrow.right", "transcriptionNudgeRight", "Move one step later"},
        {"arrow.up", "transcriptionVoiceUp", "Previous voice"},
        {"arrow.down", "transcriptionVoiceDown", "Next voice"},
        {"trash", "transcriptionDeleteNote", "Delete note"},
        {"arrow.uturn.backward", "transcriptionReviveNote", "Bring the deleted note back"},
    };
    // The count of 6 must match the entries in edits.
    for (int i = 0; i < 6; ++i) {
        auto* button = new SymbolButton(QString::fromLatin1(edits[i].symbol), noteControls_);
        button->setIdentifier(QString::fromLatin1(edits[i].id), QString::fromLatin1(edits[i].help));
        button->setSymbolSize(Typography::pixelSize(TextStyle::Caption) + 2);
        button->setContentPadding(2, 2);
        // The delete and revive buttons are kept so that refresh can show exactly one of them for
        // the selected note.
        if (i == 4) {
            button->setTint(Theme::red(0.7));
            deleteButton_ = button;
        } else if (i == 5) {
            button->setTint(ThemeToken::Accent);
            reviveButton_ = button;
        } else {
            button->setTint(ThemeToken::Accent);
        }
        connect(button, &QAbstractButton::clicked, this, [this, i] { editSelected(static_cast<NoteEdit>(i)); });
        controls->addWidget(button);
    }
    auto* divider = new Divider(Qt::Vertical, noteControls_);
    divider->setFixedHeight(14);
    controls->addWidget(divider);
    headerLayout->addWidget(noteControls_);
    positions_ = new ThemedLabel(QString(), ThemeToken::SecondaryText, 1.0, Typography::font(TextStyle::Caption), header);
    positions_->setObjectName(QStringLiteral("transcriptionPositionCount"));
    headerLayout->addWidget(positions_);
    layout->addWidget(header);

    // The grid.
    auto* gridHolder = new QWidget(this);
    auto* gridLayout = new QHBoxLayout(gridHolder);
    gridLayout->setContentsMargins(12, 0, 12, 12);
    grid_ = new SequencerGridView(gridHolder);
    gridLayout->addWidget(grid_);
    layout->addWidget(gridHolder);
    connect(grid_, &SequencerGridView::noteSelected, this, [this](std::optional<NoteIdentifier> note) {
        if (!engine_) return;
        engine_->setSelectedNote(note);
        // At once, not at the view's next redraw: the next key, pressed faster than any redraw,
        // is the note's (a move) or the grid's (a walk) by the selection it finds.
        refresh();
        // What is spoken is read back from the engine after the selection is set, so it tells what
        // the engine now holds.
        const auto selected = engine_->selectedNote();
        if (!selected) {
            announce(this, QStringLiteral("No note selected"));
            return;
        }
        // A deleted note can still be selected, so that it can be brought back; it is spoken as
        // deleted so the listener knows which edits apply.
        const bool deleted = engine_->showsDeletedNoteAt(selected->voice, selected->gridPosition);
        announce(this, grid_->spokenNote(*selected) + (deleted ? QStringLiteral(", deleted,") : QString()) +
                           QStringLiteral(" selected"));
    });

    // Directives.
    directives_ = new QWidget(this);
    directives_->setObjectName(QStringLiteral("transcriptionDirectives"));
    auto* directivesLayout = new QVBoxLayout(directives_);
    directivesLayout->setContentsMargins(16, 0, 16, 8);
    directivesLayout->setSpacing(4);
    directivesLayout->addWidget(makeSectionTitle(QStringLiteral("Directives"), directives_));
    auto* rows = new QWidget(directives_);
    directiveRows_ = new QVBoxLayout(rows);
    directiveRows_->setContentsMargins(0, 0, 0, 0);
    directiveRows_->setSpacing(4);
    directivesLayout->addWidget(rows);
    layout->addWidget(directives_);
    layout->addStretch(1);
    refresh();
}

// Does nothing without an engine or a selected note. The moves ask the engine to shift by −1 or +1
// step or voice. Delete and revive speak the note as it was before the edit, while a move speaks
// where the note ends up.
void GridPane::editSelected(NoteEdit edit) {
    if (!engine_ || !engine_->selectedNote()) return;
    const NoteIdentifier note = *engine_->selectedNote();
    QString told;
    switch (edit) {
        case NoteEdit::earlier: engine_->nudgeNote(note.voice, note.gridPosition, -1); break;
        case NoteEdit::later: engine_->nudgeNote(note.voice, note.gridPosition, 1); break;
        case NoteEdit::voiceUp: engine_->changeNoteVoice(note.voice, note.gridPosition, -1); break;
        case NoteEdit::voiceDown: engine_->changeNoteVoice(note.voice, note.gridPosition, 1); break;
        case NoteEdit::remove:
            engine_->deleteNote(note.voice, note.gridPosition);
            told = grid_->spokenNote(note) + QStringLiteral(" deleted");
            break;
        case NoteEdit::revive:
            engine_->reviveNote(note.voice, note.gridPosition);
            told = grid_->spokenNote(note) + QStringLiteral(" brought back");
            break;
    }
    refresh();
    if (told.isEmpty()) {
        // A move says where the note is now; at the grid's edge, that it stayed.
        const auto now = engine_->selectedNote();
        // If the engine no longer has a selection, the note as it was before the move is spoken.
        told = grid_->spokenNote(now.value_or(note));
        // An unchanged selection, with the same voice and position, means the engine did not move
        // the note, so the edge it met is named.
        if (now == note) {
            switch (edit) {
                case NoteEdit::earlier: told += QStringLiteral(", no earlier step"); break;
                case NoteEdit::later: told += QStringLiteral(", no later step"); break;
                case NoteEdit::voiceUp: told += QStringLiteral(", no voice above"); break;
                case NoteEdit::voiceDown: told += QStringLiteral(", no voice below"); break;
                default: break;
            }
        }
    }
    announce(this, told);
}

// With nothing selected this stays silent, so letting go a second time announces nothing.
void GridPane::letGoOfSelection() {
    if (!engine_ || !engine_->selectedNote()) return;
    engine_->setSelectedNote(std::nullopt);
    refresh();
    announce(this, QStringLiteral("No note selected"));
}

// Forgetting the last selection makes the new session's selection scroll into view, even if it
// equals the old one.
void GridPane::setEngine(TranscriptionEngine* engine) {
    engine_ = engine;
    lastSelection_.reset();
    refresh();
}

void GridPane::refresh() {
    // Without an engine the grid gets an empty model and the note controls and directives are
    // hidden.
    if (!engine_) {
        grid_->setModel({});
        noteControls_->hide();
        directives_->hide();
        return;
    }
    const auto& derived = engine_->derivedTempoBPM();
    tempo_->setVisible(derived.has_value());
    if (derived) tempo_->setText(gridTempoText(*derived));
    signature_->setText(timeSignatureText(engine_->config().timeSignature));

    SequencerGridModel model = gridModel(*engine_);
    positions_->setText(positionCountText(model.totalPositions));
    const auto selected = engine_->selectedNote();
    noteControls_->setVisible(selected.has_value());
    if (selected) {
        // A deleted note is selected to be brought back: the trash gives way to the revive button.
        const bool deleted = engine_->showsDeletedNoteAt(selected->voice, selected->gridPosition);
        readout_->setText(selectedNoteText(*selected) + (deleted ? QStringLiteral(" deleted") : QString()));
        deleteButton_->setVisible(!deleted);
        reviveButton_->setVisible(deleted);
    }
    grid_->setModel(std::move(model));
    // The grid scrolls only when the selection changed, including when a move changed its
    // position. A refresh that leaves the same note selected keeps the user's scroll position.
    if (selected && selected != lastSelection_) grid_->ensureVisible(*selected);
    lastSelection_ = selected;

    // This runs on every refresh; rebuildDirectives skips the work when nothing changed.
    rebuildDirectives(engine_->renderingDirectives());
}

void GridPane::rebuildDirectives(const std::vector<RenderingDirective>& directives) {
    directives_->setVisible(!directives.empty());
    // An equal list with the same number of rows is already shown, so the rows are left as they
    // are.
    if (directives == shownDirectives_ && directiveRows_->count() == static_cast<int>(directives.size())) return;
    shownDirectives_ = directives;
    // Old rows are hidden at once and deleted through deleteLater, which defers the deletion to
    // the event loop.
    while (QLayoutItem* item = directiveRows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (const RenderingDirective& directive : directives) {
        // The row has no parent yet; adding it to directiveRows_ gives it the rows widget as its
        // parent.
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(new ThemedLabel(QStringLiteral("@") + QString::number(directive.gridPosition),
                                          ThemeToken::Highlight, 1.0, Typography::monospacedDigits(TextStyle::Caption), row));
        layout->addWidget(new ThemedLabel(directiveLabel(directive.type), ThemeToken::PrimaryText, 1.0,
                                          Typography::font(TextStyle::Caption), row));
        layout->addStretch(1);
        auto* remove = new SymbolButton(QStringLiteral("xmark.circle.fill"), row);
        remove->setIdentifier(QStringLiteral("transcriptionRemoveDirective_") + QString::fromStdString(directive.id.toString()),
                              QStringLiteral("Remove directive"));
        remove->setSymbolSize(Typography::pixelSize(TextStyle::Caption));
        remove->setTint(ThemeToken::SecondaryText);
        remove->setContentPadding(2, 2);
        // The id is copied so the handler holds its own value and does not depend on the directive
        // element from this loop.
        const Uuid id = directive.id;
        // engine_ is checked when the button is clicked, because the session may have changed or
        // gone by then.
        connect(remove, &QAbstractButton::clicked, this, [this, id] {
            if (engine_) engine_->removeRenderingDirective(id);
        });
        layout->addWidget(remove);
        directiveRows_->addWidget(row);
    }
}

}  // namespace ostinel::ui::transcription
