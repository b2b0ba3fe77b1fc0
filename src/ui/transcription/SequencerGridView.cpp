/*
 * Draws and drives the step grid. Free functions turn a SequencerGridModel into line kinds, click
 * results and keyboard targets. The canvas paints only the exposed columns, found in cell lists it
 * keeps sorted by (step, row). The view wraps the canvas with a row-label column and a horizontal
 * scroll area. The view's setModel is the one way in: it rebuilds the reading order and the reader
 * keys, then hands the model to the labels and the canvas. A canvas click comes out through the
 * view's noteSelected, as Return does, while the arrow keys only move current_ and its dashed
 * ring.
 */
#include "ui/transcription/SequencerGridView.h"

#include "platform/CheckedConversion.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"
#include "ui/transcription/TranscriptionText.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <set>

namespace ostinel::ui::transcription {

namespace {

// The view's fixed height while the model is empty and only the placeholder text is painted.
constexpr double placeholderHeight = 100.0;

// The row of `voice`, with the top row as 0, or -1 when no row shows it. If a voice is listed
// twice, the first row is always the one returned.
int rowOf(const std::vector<DrumVoice>& voices, DrumVoice voice) {
    const auto found = std::find(voices.begin(), voices.end(), voice);
    return found == voices.end() ? -1 : static_cast<int>(found - voices.begin());
}

/// Widgets cannot be wider than this; a grid beyond it (only from a damaged file) is cut off.
constexpr int maximumExtent = QWIDGETSIZE_MAX;

int extent(double length) { return std::clamp(saturatingInteger<int>(std::ceil(length)), 0, maximumExtent); }

using Cell = std::pair<std::int64_t, int>;  // (step, row): reading order

// The cells of `notes` that lie on the grid, in reading order, each once.
std::vector<Cell> cellsOnGrid(const SequencerGridModel& model, const std::vector<GridNote>& notes) {
    std::vector<Cell> cells;
    // An empty model has no rows to place notes in, so any given notes yield nothing.
    if (model.isEmpty()) return cells;
    cells.reserve(notes.size());
    for (const GridNote& note : notes) {
        const int row = rowOf(model.voices, note.voice);
        // Drops notes whose voice has no row or whose step lies outside [0, totalPositions).
        if (row < 0 || note.gridPosition < 0 || note.gridPosition >= model.totalPositions) continue;
        cells.emplace_back(note.gridPosition, row);
    }
    // Pairs sort by step, then row, and unique keeps each cell once. For example, (3, 1), (0, 2),
    // (3, 1) become (0, 2), (3, 1).
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    return cells;
}

}  // namespace

bool SequencerGridModel::isEmpty() const {
    // The tests are written as !(x > 0.0), so a NaN cell size or row height also counts as empty.
    // This keeps the later divisions by these values out of the hit test and the paint code.
    return voices.empty() || totalPositions <= 0 || !(cellSize > 0.0) || !(rowHeight > 0.0);
}

double SequencerGridModel::gridWidth() const {
    // A negative position count gives a width of 0 rather than a negative one.
    return static_cast<double>(std::max<std::int64_t>(totalPositions, 0)) * cellSize;
}

double SequencerGridModel::gridHeight() const { return static_cast<double>(voices.size()) * rowHeight; }

std::int64_t gridBeatLength(std::int64_t positionsPerBar, std::optional<std::int64_t> positionsPerBeat) {
    // A given beat length wins, even 0, which turns beat lines off.
    if (positionsPerBeat) return *positionsPerBeat;
    if (positionsPerBar <= 0) return 0;
    // With no given beat length, 4, 3 and 2 beats a bar are tried in that order. So 16 steps give
    // 4, 12 give 3, 6 give 2 (6 % 4 != 0), and 5 or 7 give 0.
    for (const std::int64_t beats : {4, 3, 2}) {
        if (positionsPerBar % beats == 0) return positionsPerBar / beats;
    }
    return 0;
}

GridLineKind gridLineKind(std::int64_t index, std::int64_t totalPositions, std::int64_t positionsPerBar,
                          std::optional<std::int64_t> positionsPerBeat, std::int64_t positionsPerSubBeat) {
    // With no bar length the whole grid is one bar: only edge 0 and edge `totalPositions` are bar
    // lines. When bar is also 0 or below, every edge is treated as a bar line.
    const std::int64_t bar = positionsPerBar >= 1 ? positionsPerBar : totalPositions;
    if (bar <= 0 || index % bar == 0) return GridLineKind::bar;
    const std::int64_t beat = gridBeatLength(bar, positionsPerBeat);
    // Beats are counted from the bar line, so a bar that is not a whole number of beats starts
    // its count afresh.
    const std::int64_t inBar = index % bar;
    // Take bar 10 and beat 4: edges 4 and 8 are beat lines and 10 is a bar line. Then edges 14 and
    // 18 are beat lines (inBar 4 and 8), not 12.
    if (beat > 0 && inBar % beat == 0) return GridLineKind::beat;
    // Sub-beats are also counted from the bar line. The beat test runs first, so an edge that is
    // both a beat and a sub-beat edge is drawn as a beat line.
    if (positionsPerSubBeat > 0 && inBar % positionsPerSubBeat == 0) return GridLineKind::subBeat;
    return GridLineKind::step;
}

std::optional<NoteIdentifier> sequencerHitTest(const SequencerGridModel& model, QPointF point) {
    // Ruling out negative coordinates here leaves only the upper bounds to check after the
    // division.
    if (model.isEmpty() || point.x() < 0.0 || point.y() < 0.0) return std::nullopt;
    const auto column = checkedInteger<std::int64_t>(point.x() / model.cellSize);
    const auto row = checkedInteger<std::int64_t>(point.y() / model.rowHeight);
    // Take cells of 22 × 24: the point (50, 30) lands in column 2, row 1. An empty result from
    // checkedInteger is reported as a miss.
    if (!column || !row) return std::nullopt;
    if (*column >= model.totalPositions || *row >= static_cast<std::int64_t>(model.voices.size())) return std::nullopt;
    const NoteIdentifier cell{model.voices[static_cast<std::size_t>(*row)], *column};
    const auto atCell = [&](const GridNote& note) {
        return note.voice == cell.voice && note.gridPosition == cell.gridPosition;
    };
    const bool holdsNote = std::any_of(model.gridNotes.begin(), model.gridNotes.end(), atCell) ||
                           std::any_of(model.ghostNotes.begin(), model.ghostNotes.end(), atCell);
    if (!holdsNote) return std::nullopt;
    // This check runs after the note check. The caller therefore gets none both for an empty cell
    // and for the selected cell, and cannot tell the two apart.
    if (model.selectedNote == cell) return std::nullopt;
    return cell;
}

std::optional<NoteIdentifier> sequencerKeyTarget(const SequencerGridModel& model, const std::optional<NoteIdentifier>& after,
                                                 bool forward) {
    // A deleted note still shows, faintly, for the pointer to bring back; the keys and a reader
    // go past it (Ctrl+Z brings it back by keys).
    std::vector<Cell> cells = cellsOnGrid(model, model.gridNotes);
    if (cells.empty()) return std::nullopt;
    std::sort(cells.begin(), cells.end());
    std::optional<Cell> pick;
    if (!after) {
        // With no starting note, forward (Right, Down, Home) takes the first cell and backward
        // (Left, Up, End) takes the last.
        pick = forward ? cells.front() : cells.back();
    } else {
        // If the starting voice has no row, afterRow is -1. That sorts before row 0 of the same
        // step, so the walk resumes from that step.
        const int afterRow = rowOf(model.voices, after->voice);
        const Cell from{after->gridPosition, afterRow};
        if (forward) {
            // upper_bound skips the starting cell itself, and past the last note the walk stays on
            // that note. Take cells (0,1), (4,0), (4,2): forward from (4,0) gives (4,2), and
            // forward from (4,2) stays on (4,2).
            const auto next = std::upper_bound(cells.begin(), cells.end(), from);
            pick = next != cells.end() ? *next : cells.back();
        } else {
            // lower_bound, then one step back, gives the cell strictly before the start; at the
            // first note the walk stays put. In the example above, backward from (4,0) gives
            // (0,1).
            const auto next = std::lower_bound(cells.begin(), cells.end(), from);
            pick = next != cells.begin() ? *std::prev(next) : cells.front();
        }
    }
    // The row comes from cellsOnGrid, so it always indexes `voices` within range.
    return NoteIdentifier{model.voices[static_cast<std::size_t>(pick->second)], pick->first};
}

// ---- canvas ------------------------------------------------------------------------------

SequencerGridCanvas::SequencerGridCanvas(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("sequencerGridCanvas"));
    // The canvas never takes focus: keys and the dashed ring belong to the view.
    setFocusPolicy(Qt::NoFocus);
    // paintGrid fills every exposed pixel itself, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
}

void SequencerGridCanvas::setKeyboardNote(std::optional<NoteIdentifier> note) {
    // Repaints only on a change, because the view calls this on every focus change and key step.
    if (note == keyboardNote_) return;
    keyboardNote_ = note;
    update();
}

void SequencerGridCanvas::setModel(SequencerGridModel model) {
    model_ = std::move(model);
    // The cell lists are rebuilt from the new model because paintGrid and notesInColumns
    // binary-search them.
    cells_ = cellsOnGrid(model_, model_.gridNotes);
    ghostCells_ = cellsOnGrid(model_, model_.ghostNotes);
    // A fixed size lets the scroll area scroll the canvas. For example, 64 steps of 22 px and 5
    // rows of 24 px give 1408 × 120.
    setFixedSize(extent(model_.gridWidth()), extent(model_.gridHeight()));
    update();
}

std::vector<std::pair<std::int64_t, int>> SequencerGridCanvas::notesInColumns(std::int64_t first,
                                                                              std::int64_t last) const {
    // The sentinels take in whole columns: (first, -1) sorts before every row of column `first`,
    // and (last, INT32_MAX) after every row of column `last`. For example, first 2 and last 3 over
    // (1,0), (2,1), (3,0), (4,2) give (2,1), (3,0).
    const auto begin = std::lower_bound(cells_.begin(), cells_.end(), std::pair<std::int64_t, int>{first, -1});
    const auto end = std::upper_bound(begin, cells_.end(), std::pair<std::int64_t, int>{last, INT32_MAX});
    return {begin, end};
}

void SequencerGridCanvas::paintEvent(QPaintEvent* event) {
    if (model_.isEmpty()) return;
    QPainter painter(this);
    paintGrid(painter, QRectF(event->rect()));
}

void SequencerGridCanvas::paintGrid(QPainter& painter, const QRectF& area) const {
    if (model_.isEmpty()) return;
    const QRect canvasRect(0, 0, width(), height());
    // The two-pixel margin takes in a bar line that straddles the exposed edge, since bar lines
    // start at x - 1 and are two pixels wide.
    const QRect exposed = area.toAlignedRect().adjusted(-2, -2, 2, 2).intersected(canvasRect);
    if (exposed.isEmpty()) return;
    const double cell = model_.cellSize;
    const double rowHeight = model_.rowHeight;
    const std::int64_t total = model_.totalPositions;

    // Only the column edges and cells that touch the exposed rectangle.
    const std::int64_t first = std::clamp<std::int64_t>(
        saturatingInteger<std::int64_t>(std::floor(exposed.left() / cell)), 0, total);
    const std::int64_t last = std::clamp<std::int64_t>(
        saturatingInteger<std::int64_t>(std::ceil((exposed.right() + 1) / cell)), 0, total);

    // The grid is opaque, and its lines are drawn in the colours they take over the background:
    // translucent strokes make the raster engine blend every scanline (and hand tall ones to a
    // thread pool), which costs far more than the few dozen solid rectangles drawn here.
    const QColor background = Theme::color(ThemeToken::Background);
    const QColor ink = Theme::color(ThemeToken::SecondaryText);
    // over(t) moves the colour from the background toward the ink by t: 0 gives the background and
    // 1 the ink. Each line thus gets a solid colour that matches a translucent stroke.
    auto over = [&](qreal opacity) {
        return QColor::fromRgbF(background.redF() + (ink.redF() - background.redF()) * opacity,
                                background.greenF() + (ink.greenF() - background.greenF()) * opacity,
                                background.blueF() + (ink.blueF() - background.blueF()) * opacity);
    };
    painter.fillRect(exposed, background);

    // Line positions are held to the last pixel row, so the closing row line at the grid's bottom
    // edge still lands on the canvas.
    const int bottom = std::max(0, height() - 1);
    const QColor rowLine = over(0.2);
    // There is one more line than rows: the top edge, each boundary between rows, and the bottom
    // edge.
    for (std::size_t j = 0; j <= model_.voices.size(); ++j) {
        const int y = std::min(saturatingInteger<int>(static_cast<double>(j) * rowHeight), bottom);
        painter.fillRect(QRect(exposed.left(), y, exposed.width(), 1), rowLine);
    }

    // Indexed by GridLineKind: bar lines 1.5 wide (two pixels) at 0.6, beat lines at 0.4,
    // sub-beat lines at 0.25, step lines at 0.15, drawn step lines first so bar lines lie on top.
    const QColor lineColors[] = {over(0.6), over(0.4), over(0.25), over(0.15)};
    const int right = std::max(0, width() - 1);
    for (const GridLineKind kind : {GridLineKind::step, GridLineKind::subBeat, GridLineKind::beat, GridLineKind::bar}) {
        const QColor& color = lineColors[static_cast<std::size_t>(kind)];
        // The range includes edge `last`, which is the right edge of the last visible column.
        for (std::int64_t i = first; i <= last; ++i) {
            if (gridLineKind(i, total, model_.positionsPerBar, model_.positionsPerBeat,
                             model_.positionsPerSubBeat) != kind) {
                continue;
            }
            // The edge is held to the last pixel column. A bar line is shifted so that both of its
            // pixels stay on the canvas: at x 0 it covers pixels 0 and 1, and at the right edge it
            // covers right - 1 and right.
            const int x = std::min(saturatingInteger<int>(static_cast<double>(i) * cell), right);
            if (kind == GridLineKind::bar) {
                painter.fillRect(QRect(std::clamp(x - 1, 0, std::max(0, right - 1)), 0, 2, height()), color);
            } else {
                painter.fillRect(QRect(x, 0, 1, height()), color);
            }
        }
    }

    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor accent = Theme::color(ThemeToken::Accent);
    const QColor highlight = Theme::color(ThemeToken::Highlight);
    // Edge `last` may equal `total`, which has no cell, so notes are looked up only up to column
    // total - 1.
    const std::int64_t lastColumn = std::min(last, total - 1);
    // Deleted notes: a faint dot, ringed like any note when selected.
    const auto ghostBegin =
        std::lower_bound(ghostCells_.begin(), ghostCells_.end(), std::pair<std::int64_t, int>{first, -1});
    const auto ghostEnd =
        std::upper_bound(ghostBegin, ghostCells_.end(), std::pair<std::int64_t, int>{lastColumn, INT32_MAX});
    // Uses the same blend as over(), but at a fixed 30 % toward the note's own colour.
    const auto faint = [&](const QColor& ink) {
        return QColor::fromRgbF(background.redF() + (ink.redF() - background.redF()) * 0.3,
                                background.greenF() + (ink.greenF() - background.greenF()) * 0.3,
                                background.blueF() + (ink.blueF() - background.blueF()) * 0.3);
    };
    const auto drawNote = [&](std::int64_t column, int row, bool ghost) {
        const QPointF centre(static_cast<double>(column) * cell + cell / 2.0,
                             static_cast<double>(row) * rowHeight + rowHeight / 2.0);
        // Ghost and live notes are both compared with the selection, so a selected deleted note
        // gets the ring and a faint highlight dot.
        const bool selected =
            model_.selectedNote == NoteIdentifier{model_.voices[static_cast<std::size_t>(row)], column};
        if (selected) {
            painter.setPen(QPen(highlight, 2.0));
            painter.setBrush(Qt::NoBrush);
            // The 8-pixel ring sits outside the 5-pixel dot.
            painter.drawEllipse(centre, 8.0, 8.0);
        }
        const QColor ink = selected ? highlight : accent;
        painter.setPen(Qt::NoPen);
        painter.setBrush(ghost ? faint(ink) : ink);
        painter.drawEllipse(centre, 5.0, 5.0);
    };
    // Ghosts are drawn first, so a live note in the same spot would be drawn over them.
    for (auto it = ghostBegin; it != ghostEnd; ++it) drawNote(it->first, it->second, true);
    for (const auto& [column, row] : notesInColumns(first, lastColumn)) drawNote(column, row, false);

    // Where the keys stand: a dashed ring, apart from the selected note's solid one.
    if (keyboardNote_ && keyboardNote_ != model_.selectedNote) {
        const int row = rowOf(model_.voices, keyboardNote_->voice);
        // Drawn only when its column is in the exposed range and its voice has a row.
        if (row >= 0 && keyboardNote_->gridPosition >= first && keyboardNote_->gridPosition <= lastColumn) {
            const QPointF centre(static_cast<double>(keyboardNote_->gridPosition) * cell + cell / 2.0,
                                 static_cast<double>(row) * rowHeight + rowHeight / 2.0);
            QPen pen(highlight, 2.0);
            pen.setDashPattern({2.0, 1.5});
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(centre, 9.0, 9.0);
        }
    }
}

void SequencerGridCanvas::mousePressEvent(QMouseEvent* event) {
    // Only the left button selects; other buttons are handed to QWidget.
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Emits on every left press, misses included: an empty result tells the listener to clear the
    // selection.
    emit noteSelected(sequencerHitTest(model_, event->position()));
}

void SequencerGridCanvas::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

// ---- the grid with its labels ----------------------------------------------------------------

class SequencerGridView::LabelColumn : public QWidget {
public:
    explicit LabelColumn(QWidget* parent) : QWidget(parent) { setFocusPolicy(Qt::NoFocus); }

    // Keeps only the voices and the row height. It takes the grid's height, so each label is
    // centred on its row.
    void setModel(const SequencerGridModel& model) {
        voices_ = model.voices;
        rowHeight_ = model.rowHeight;
        setFixedSize(extent(model.labelWidth), extent(model.gridHeight()));
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::color(ThemeToken::Background));
        painter.setFont(Typography::monospacedDigits(TextStyle::Caption, QFont::Bold));
        painter.setPen(Theme::color(ThemeToken::PrimaryText));
        for (std::size_t row = 0; row < voices_.size(); ++row) {
            const QRectF box(0.0, static_cast<double>(row) * rowHeight_, width(), rowHeight_);
            painter.drawText(box, Qt::AlignCenter, drumVoiceShortLabel(voices_[row]));
        }
    }

private:
    std::vector<DrumVoice> voices_;
    double rowHeight_ = 24.0;
};

SequencerGridView::SequencerGridView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("sequencerGrid"));
    setAccessibleName(QStringLiteral("Notes"));
    // TabFocus: the view takes focus from Tab, not from clicks, so the dashed ring appears only
    // after tabbing in.
    setFocusPolicy(Qt::TabFocus);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    labels_ = new LabelColumn(this);
    layout->addWidget(labels_, 0, Qt::AlignTop);
    scrollArea_ = new QScrollArea(this);
    scrollArea_->setObjectName(QStringLiteral("sequencerGridScroll"));
    scrollArea_->setFocusPolicy(Qt::NoFocus);
    scrollArea_->setFrameShape(QFrame::NoFrame);
    // The view fixes its height to the canvas plus the horizontal bar. That bar is always shown so
    // the height does not jump as the grid widens, and vertical scrolling is never needed.
    scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea_->horizontalScrollBar()->setFocusPolicy(Qt::NoFocus);
    // Not resizable: the canvas keeps its own fixed size and the area scrolls it.
    scrollArea_->setWidgetResizable(false);
    scrollArea_->setAutoFillBackground(false);
    scrollArea_->viewport()->setAutoFillBackground(false);
    // Created without a parent; setWidget places it in the scroll area's viewport.
    canvas_ = new SequencerGridCanvas;
    scrollArea_->setWidget(canvas_);
    layout->addWidget(scrollArea_, 1, Qt::AlignTop);
    // Canvas clicks come out as the view's own signal, the same one that Return emits.
    connect(canvas_, &SequencerGridCanvas::noteSelected, this, &SequencerGridView::noteSelected);
    // Starts from an empty model, so the placeholder shows at placeholderHeight.
    setModel({});
}

const SequencerGridModel& SequencerGridView::model() const { return canvas_->model(); }

void SequencerGridView::setModel(SequencerGridModel model) {
    // Read here because the model is moved into the canvas further down.
    const bool empty = model.isEmpty();
    // A selected note is where the keys stand; once let go, they stay on it.
    if (model.selectedNote) current_ = model.selectedNote;
    order_.clear();
    if (!empty) {
        // The notes a reader's list holds: those played, not the deleted ones drawn faintly.
        std::vector<Cell> cells = cellsOnGrid(model, model.gridNotes);
        std::sort(cells.begin(), cells.end());
        for (const Cell& cell : cells) {
            const NoteIdentifier note{model.voices[static_cast<std::size_t>(cell.second)], cell.first};
            if (order_.empty() || order_.back() != note) order_.push_back(note);
        }
    }
    // A note that stays keeps its key. A note that moved keeps it too: the selection went from a
    // note now gone to one that is new, or one note went and one came (an undo of a nudge).
    std::map<NoteIdentifier, qint64> keys;
    std::vector<NoteIdentifier> appeared;
    for (const NoteIdentifier& note : order_) {
        if (const auto found = keys_.find(note); found != keys_.end()) {
            keys.insert(*found);
        } else {
            appeared.push_back(note);
        }
    }
    std::vector<NoteIdentifier> vanished;
    for (const auto& [note, key] : keys_) {
        if (!keys.contains(note)) vanished.push_back(note);
    }
    // The selection of the model the canvas still holds, which is the previous one.
    const std::optional<NoteIdentifier>& before = canvas_->model().selectedNote;
    const auto isIn = [](const std::vector<NoteIdentifier>& notes, const std::optional<NoteIdentifier>& note) {
        return note && std::find(notes.begin(), notes.end(), *note) != notes.end();
    };
    // When the old selection vanished and the new one appeared, the key follows the selection,
    // even if other notes came and went too. keys_.at is safe because vanished notes come from
    // keys_.
    if (isIn(vanished, before) && isIn(appeared, model.selectedNote)) {
        keys.insert({*model.selectedNote, keys_.at(*before)});
    } else if (vanished.size() == 1 && appeared.size() == 1) {
        keys.insert({appeared.front(), keys_.at(vanished.front())});
    }
    for (const NoteIdentifier& note : appeared) {
        // Every other new note gets a fresh key that is never reused. The contains check skips a
        // note that already inherited a key.
        if (!keys.contains(note)) keys.insert({note, nextKey_++});
    }
    keys_ = std::move(keys);
    // The labels copy what they need before the model is moved into the canvas. From here on, the
    // model is read through canvas_->model().
    labels_->setModel(model);
    canvas_->setModel(std::move(model));
    // Rechecks the dashed ring against the new order and selection.
    showKeyboardNote();
    accessibleItemsChanged(this);
    labels_->setVisible(!empty);
    scrollArea_->setVisible(!empty);
    if (empty) {
        setFixedHeight(static_cast<int>(placeholderHeight));
    } else {
        // The height is the canvas plus the scroll bar's hint. For example, 5 rows of 24 px and a
        // 12-pixel bar give 132.
        const int bar = scrollArea_->horizontalScrollBar()->sizeHint().height();
        scrollArea_->setFixedHeight(canvas_->height() + bar);
        setFixedHeight(canvas_->height() + bar);
    }
    update();
}

bool SequencerGridView::takesKey(const QKeyEvent* event) const {
    // With a note selected, the keys go on to the tool, which moves that note. With an empty grid
    // there is nothing to walk.
    if (canvas_->model().selectedNote || canvas_->model().isEmpty()) return false;
    // Any modifier other than the keypad flag hands the key on. So Shift+Right and Ctrl+Home are
    // not taken, while keypad arrows are.
    if ((event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_Return:
    case Qt::Key_Enter: return true;
    default: return false;
    }
}

void SequencerGridView::keyPressEvent(QKeyEvent* event) {
    if (!takesKey(event)) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    // current_ may name a note that has since gone; Return then falls back to the first note.
    const bool present = current_ && std::find(order_.begin(), order_.end(), *current_) != order_.end();
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // A held Return selects once, not over and over.
        if (event->isAutoRepeat()) return;
        // The note the keys stand on, or the first one.
        const auto note = present ? current_ : sequencerKeyTarget(canvas_->model(), std::nullopt, true);
        if (note) emit noteSelected(note);
        return;
    }
    // Walking changes nothing, so a held arrow keeps walking.
    // Home and End go to the first and the last note.
    const bool ends = event->key() == Qt::Key_Home || event->key() == Qt::Key_End;
    const bool forward = event->key() == Qt::Key_Right || event->key() == Qt::Key_Down || event->key() == Qt::Key_Home;
    // From a current_ that has gone, the walk still starts at that note's position.
    const auto note = sequencerKeyTarget(canvas_->model(), ends ? std::nullopt : current_, forward);
    // No target means the grid holds no live note; the key stays accepted anyway.
    if (!note) return;
    current_ = note;
    showKeyboardNote();
    ensureVisible(*note);
    announceCurrentItem(this);
}

void SequencerGridView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    showKeyboardNote();
    // The reader hears the list first, then the note the keys stand on.
    QTimer::singleShot(0, this, [this] {
        if (hasFocus()) announceCurrentItem(this);
    });
}

void SequencerGridView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // Losing focus takes the dashed ring away.
    showKeyboardNote();
}

void SequencerGridView::showKeyboardNote() {
    // The ring shows only with focus, no selection, and a current note still in the order.
    const bool shown = hasFocus() && !canvas_->model().selectedNote && current_ &&
                       std::find(order_.begin(), order_.end(), *current_) != order_.end();
    canvas_->setKeyboardNote(shown ? current_ : std::nullopt);
}

int SequencerGridView::accessibleItemCount() const { return static_cast<int>(order_.size()); }

qint64 SequencerGridView::accessibleItemKey(int index) const {
    if (index < 0 || index >= accessibleItemCount()) return -1;
    const auto found = keys_.find(order_[static_cast<std::size_t>(index)]);
    // setModel gives every note in order_ a key, so -1 comes from an out-of-range index.
    return found == keys_.end() ? -1 : found->second;
}

QString SequencerGridView::accessibleItemName(int index) const {
    if (index < 0 || index >= accessibleItemCount()) return {};
    return spokenNote(order_[static_cast<std::size_t>(index)]);
}

QString SequencerGridView::spokenNote(const NoteIdentifier& note) const {
    const SequencerGridModel& grid = model();
    // The beats the lines show are the beats the reader counts.
    const std::int64_t bar = grid.positionsPerBar >= 1 ? grid.positionsPerBar : grid.totalPositions;
    return spokenNoteText(note, bar, gridBeatLength(bar, grid.positionsPerBeat));
}

bool SequencerGridView::accessibleItemSelected(int index) const {
    return index >= 0 && index < accessibleItemCount() &&
           canvas_->model().selectedNote == order_[static_cast<std::size_t>(index)];
}

int SequencerGridView::accessibleCurrentItem() const {
    if (!current_) return -1;
    const auto found = std::find(order_.begin(), order_.end(), *current_);
    // -1 when there is no current note or it has left the order.
    return found == order_.end() ? -1 : static_cast<int>(found - order_.begin());
}

QRect SequencerGridView::accessibleItemRect(int index) const {
    if (index < 0 || index >= accessibleItemCount()) return {};
    const SequencerGridModel& m = canvas_->model();
    const NoteIdentifier& note = order_[static_cast<std::size_t>(index)];
    const int row = rowOf(m.voices, note.voice);
    const QRectF cell(static_cast<double>(note.gridPosition) * m.cellSize, row * m.rowHeight, m.cellSize, m.rowHeight);
    // The cell's rectangle in canvas coordinates, mapped to the screen through the canvas so that
    // scrolling is taken into account.
    return QRect(canvas_->mapToGlobal(cell.topLeft().toPoint()), cell.size().toSize());
}

QString SequencerGridView::accessibleItemsDescription() const {
    if (order_.empty()) return QStringLiteral("No notes to display");
    // For example, "1 note" for one note and "7 notes" for seven.
    const QString count = order_.size() == 1 ? QStringLiteral("1 note") : QStringLiteral("%1 notes").arg(order_.size());
    return count + QStringLiteral(". The arrows go from note to note, Return selects one to edit");
}

void SequencerGridView::ensureVisible(const NoteIdentifier& note) {
    const SequencerGridModel& m = canvas_->model();
    const int row = rowOf(m.voices, note.voice);
    // Notes off the grid, or with a voice that has no row, leave the scroll position alone.
    if (m.isEmpty() || row < 0 || note.gridPosition < 0 || note.gridPosition >= m.totalPositions) return;
    const double x = static_cast<double>(note.gridPosition) * m.cellSize + m.cellSize / 2.0;
    const double y = row * m.rowHeight + m.rowHeight / 2.0;
    // Asks for the cell's centre with a horizontal margin of two cells, so the note's neighbours
    // come into view too. There is no vertical margin, since the area never scrolls vertically.
    scrollArea_->ensureVisible(saturatingInteger<int>(x), saturatingInteger<int>(y),
                               saturatingInteger<int>(m.cellSize * 2), 0);
}

void SequencerGridView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath shape;
    // The view paints its own rounded background, with radius 8 around the placeholder and 6
    // around the grid. The labels and the canvas fill theirs on top.
    shape.addRoundedRect(QRectF(rect()), model().isEmpty() ? 8.0 : 6.0, model().isEmpty() ? 8.0 : 6.0);
    painter.fillPath(shape, Theme::color(ThemeToken::Background));
    if (model().isEmpty()) {
        painter.setFont(Typography::font(TextStyle::Caption));
        painter.setPen(Theme::color(ThemeToken::SecondaryText));
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("No notes to display"));
    }
}

}  // namespace ostinel::ui::transcription
