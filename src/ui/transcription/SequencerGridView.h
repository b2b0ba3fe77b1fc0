#pragma once
// The step grid: one row per drum voice, one column per grid step, bar, beat and step lines, a
// dot on every cell that holds a note, a faint dot where a deleted note stays to be brought
// back, and a ring around the selected note. Clicking a note, deleted or not, selects it;
// clicking it again, or an empty cell, clears the selection. From the keyboard, Tab reaches the
// grid; with no note selected the arrows walk from note to note without changing any (right or
// down the next in reading order, left or up the one before), a dashed ring showing where the
// keys stand, and Return selects that note; the tool's note keys then move it, and Escape lets it
// go with the keys still standing on it. A screen reader sees the grid as a list of its notes,
// "Snare, step 3", each with its place and whether it is selected.
//
// The grid only shows what it is given and reports clicks; the selection lives with the
// transcription engine. A pattern can be thousands of steps wide, so the canvas paints only the
// exposed part: the lines and notes of the visible columns, found by a binary search in the notes
// sorted by column.

#include "transcription/TranscriptionTypes.h"
#include "ui/common/KeyboardAccess.h"

#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QPainter;
class QScrollArea;

namespace ostinel::ui::transcription {

/// Everything the grid shows, in the units it is drawn in (pixels).
struct SequencerGridModel {
    std::vector<GridNote> gridNotes;
    /// Deleted notes, drawn faintly and selectable, in cells no note of `gridNotes` holds.
    std::vector<GridNote> ghostNotes;
    std::int64_t totalPositions = 0;
    std::int64_t positionsPerBar = 0;  ///< below 1: the whole grid is one bar
    /// Steps per beat as the time signature counts them, 0 for no beat lines; none: guessed from
    /// the bar length alone (4, 3 or 2 beats).
    std::optional<std::int64_t> positionsPerBeat;
    /// The lighter lines inside a beat (the eighths of a dotted-quarter beat); 0 for none.
    std::int64_t positionsPerSubBeat = 0;
    std::vector<DrumVoice> voices;      ///< rows, top to bottom
    std::optional<NoteIdentifier> selectedNote;
    double cellSize = 22.0;
    double labelWidth = 36.0;
    double rowHeight = 24.0;

    /// No voices, no positions or a degenerate cell: only the placeholder is shown.
    bool isEmpty() const;
    double gridWidth() const;
    double gridHeight() const;
};

enum class GridLineKind { bar, beat, subBeat, step };

/// The kind of the vertical line at column edge `index`: a bar line on every multiple of the bar
/// length, a beat line on every multiple of the beat length counted from the bar line (without a
/// given beat length: 4, 3 or 2 beats a bar, none for an odd bar length), a sub-beat line on
/// every multiple of the sub-beat length, a step line otherwise.
GridLineKind gridLineKind(std::int64_t index, std::int64_t totalPositions, std::int64_t positionsPerBar,
                          std::optional<std::int64_t> positionsPerBeat = std::nullopt,
                          std::int64_t positionsPerSubBeat = 0);

/// The steps of a beat: the given length, or without one the bar's in 4, 3 or 2 beats; 0 for none.
std::int64_t gridBeatLength(std::int64_t positionsPerBar, std::optional<std::int64_t> positionsPerBeat);

/// What a click at `point` (canvas coordinates) reports: the note in that cell, deleted or not, or
/// none for an empty cell, the selected note again, or a point outside the grid.
std::optional<NoteIdentifier> sequencerHitTest(const SequencerGridModel& model, QPointF point);

/// The drawing surface of the grid, exactly grid width × grid height.
class SequencerGridCanvas : public QWidget {
    Q_OBJECT
public:
    explicit SequencerGridCanvas(QWidget* parent = nullptr);

    void setModel(SequencerGridModel model);
    const SequencerGridModel& model() const { return model_; }

    /// The note the keys stand on while nothing is selected, drawn with a dashed ring; none: no ring.
    void setKeyboardNote(std::optional<NoteIdentifier> note);
    const std::optional<NoteIdentifier>& keyboardNote() const { return keyboardNote_; }

    /// Draws the lines and notes that touch `exposed` (canvas coordinates); what paintEvent does.
    void paintGrid(QPainter& painter, const QRectF& exposed) const;

    /// The notes drawn in the columns [first, last], as (column, row), for tests and benchmarks.
    std::vector<std::pair<std::int64_t, int>> notesInColumns(std::int64_t first, std::int64_t last) const;

signals:
    void noteSelected(std::optional<ostinel::NoteIdentifier> note);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    /// The second press of a double click already arrived as a press; nothing more to do.
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    SequencerGridModel model_;
    std::optional<NoteIdentifier> keyboardNote_;
    /// The drawable notes as (column, row), sorted, duplicates removed.
    std::vector<std::pair<std::int64_t, int>> cells_;
    /// The same for the deleted notes.
    std::vector<std::pair<std::int64_t, int>> ghostCells_;
};

/// The note an arrow key selects when none is: the first note (a deleted one is not) after `after` in
/// reading order (by step, then row) for `forward`, else the last one before it; without `after`
/// the first or the last note. None when the grid holds no note.
std::optional<NoteIdentifier> sequencerKeyTarget(const SequencerGridModel& model, const std::optional<NoteIdentifier>& after,
                                                 bool forward);

/// The grid with its row labels and horizontal scrolling, or the "No notes to display"
/// placeholder when there is nothing to draw.
class SequencerGridView : public QWidget, public KeyboardControl, public AccessibleItems {
    Q_OBJECT
public:
    explicit SequencerGridView(QWidget* parent = nullptr);

    void setModel(SequencerGridModel model);
    const SequencerGridModel& model() const;
    SequencerGridCanvas* canvas() const { return canvas_; }
    QScrollArea* scrollArea() const { return scrollArea_; }
    /// The note as a reader hears it, placed by the grid's bars and beats.
    QString spokenNote(const NoteIdentifier& note) const;
    /// Scrolls so that the note's cell is in view.
    void ensureVisible(const NoteIdentifier& note);

    /// The arrows and Return, while no note is selected (with one, the arrows are the tool's
    /// note keys).
    bool takesKey(const QKeyEvent* event) const override;
    /// The note the keys stand on (the selected one while there is one), or none.
    const std::optional<NoteIdentifier>& currentNote() const { return current_; }
    /// The notes (deleted ones included) in reading order, as a reader walks them.
    const std::vector<NoteIdentifier>& readingOrder() const { return order_; }

    // What a screen reader is given: the notes.
    int accessibleItemCount() const override;
    qint64 accessibleItemKey(int index) const override;
    QString accessibleItemName(int index) const override;
    bool accessibleItemSelected(int index) const override;
    int accessibleCurrentItem() const override;
    QRect accessibleItemRect(int index) const override;
    QString accessibleItemsDescription() const override;

signals:
    void noteSelected(std::optional<ostinel::NoteIdentifier> note);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    class LabelColumn;
    void showKeyboardNote();
    std::optional<NoteIdentifier> current_;
    std::vector<NoteIdentifier> order_;
    // Each note's identity for a reader, kept by a note that moves (a nudge, a voice change), so
    // the object a reader holds as focused or selected outlives the move.
    std::map<NoteIdentifier, qint64> keys_;
    qint64 nextKey_ = 0;
    LabelColumn* labels_;
    QScrollArea* scrollArea_;
    SequencerGridCanvas* canvas_;
};

}  // namespace ostinel::ui::transcription
