#pragma once
// The library column: the songs newest first, each with its title and date, expandable to list
// the song's saved patterns. A click selects. Up, Down, Page Up and Page Down move the keyboard
// highlight and choose the song they land on: its row is selected at once and the song opens
// once the keys rest for a moment (openDelayMs), so running through the list does not load every
// song on the way. On a pattern row they only move the highlight (Return opens the pattern).
// Return opens a chosen song at once; on the song already open it opens or closes its pattern
// list, as its chevron does.
// The window owns the selection; this view shows it and reports what the user asked for.
//
// A filter field above the list (the window gives it Ctrl+F; Escape, in the field or the list,
// clears it) shows only the songs whose title contains the typed text, whatever the case and the
// accents; when none does, the list says so and how to clear it. The selection is kept while its
// row is hidden, and a selected song renamed out of the filter keeps its row until the filter
// changes. A title too long for its row is cut in the middle, so both ends show, and the whole
// title is the row's tooltip.
//
// The highlight keeps its place: after a delete it goes to the row that took the deleted one's
// place, and when the view was scrolled away from it (the wheel, PageDown), Up and Down go on
// from the rows in view. While an add brings songs in (they come first), the rows in view stay
// where they are: the list keeps the first row shown at its place, so the row under the pointer
// and the highlighted one do not move away.
//
// The rows are data (one small plan entry a song); only the rows in view, and those a caller or
// a screen reader asks for, are widgets, placed at their row's height in the list. So a filter
// key, a scroll step or an arrow costs the rows in view, not the library.

#include "transcription/Uuid.h"
#include "ui/common/GeometryDump.h"
#include "ui/common/KeyboardAccess.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QScrollArea;
class QTimer;

namespace ostinel {
class Library;
class PatternStore;
}  // namespace ostinel

namespace ostinel::ui {

class SidebarRow;

class LibrarySidebar : public QWidget, public AccessibleRowList, public GeometryEntrySource {
    Q_OBJECT

public:
    static constexpr int minimumWidth = 220;
    static constexpr int idealWidth = 260;
    static constexpr int maximumWidth = 320;

    LibrarySidebar(Library& library, PatternStore& patternStore, QWidget* parent = nullptr);
    ~LibrarySidebar() override;

    /// What the window has selected (drawn as the tinted row).
    void setSelection(std::optional<QUuid> songID, std::optional<Uuid> patternID);

    bool isExpanded(const QUuid& songID) const { return expanded_.contains(songID); }
    void toggleExpanded(const QUuid& songID);

    /// The rows as shown, top to bottom (tests and the keyboard highlight). A row asked for is
    /// made a widget if it was not one yet.
    int rowCount() const;
    SidebarRow* row(int index) const;
    SidebarRow* songRow(const QUuid& songID) const;
    /// How many rows are widgets now (the rows in view and a few asked for).
    int rowWidgetCount() const { return static_cast<int>(live_.size()); }
    /// The keyboard highlight: a row index, or -1.
    int highlightedRow() const { return highlight_; }
    void moveHighlight(int step);
    /// How long the keys must rest before the song they chose opens.
    static constexpr int openDelayMs = 250;
    /// A song chosen by the keys that has not opened yet.
    const std::optional<QUuid>& songAboutToOpen() const { return pendingOpen_; }
    /// Return on the highlight: selects its song or opens its pattern; on the selected song,
    /// opens or closes its pattern list.
    void activateHighlight();

    /// The filter field takes the keyboard, its text selected (Ctrl+F).
    void focusFilter();
    /// The song has its row in the list, scrolled into view (the song an add chose, the song a
    /// delete asks about): a filter that hides it is cleared.
    void showSong(const QUuid& songID);
    QLineEdit* filterField() const { return filter_; }
    /// True when `title` is shown under the current filter.
    bool passesFilter(const QString& title) const;

    /// The strip under the list while an add of several files runs: "Adding 37 of 200…", a bar
    /// and a Stop button (stopImportRequested).
    void showImportProgress(int done, int total);
    void hideImportProgress();
    /// The line under the list that says how an add ended ("Stopped: 120 songs added, 80 not
    /// added."), shown for a while.
    void showImportResult(const QString& text);
    QLabel* importResult() const { return importResult_; }
    /// How many songs the current filter shows ("No song matches" when none): what a screen
    /// reader is told once typing rests.
    QString filterResultText() const;
    QWidget* importProgress() const { return importProgress_; }

    QSize sizeHint() const override;

    // What a screen reader sees of the list: the song and pattern rows, the selected one, and the
    // highlighted one as current while the list has the keyboard.
    QList<QWidget*> accessibleRows() const override;
    bool isRowSelected(const QWidget* row) const override;
    QWidget* currentRow() const override;
    /// The rows that are not widgets, for the geometry file scenarios read.
    void addGeometryEntries(QJsonArray& entries) const override;

signals:
    void addSongRequested();
    void songClicked(const QUuid& songID);
    void patternClicked(const QUuid& songID, const ostinel::Uuid& patternID);
    void deleteSongRequested(const QUuid& songID);
    void deletePatternRequested(const ostinel::Uuid& patternID);
    void stopImportRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// One row as it is to be shown.
    struct RowPlan;
    void fill(SidebarRow* row, const RowPlan& plan) const;
    static QString rowReads(const RowPlan& plan);
    static QString rowName(const RowPlan& plan);
    /// Selected and tinted as the window's selection says.
    void applyRowState(SidebarRow* row) const;
    bool isSelectedAsSong(int index) const;
    const QString& foldedTitle(const QString& title) const;
    /// The widget of row `index`, made (and placed) when it had none.
    SidebarRow* materialize(int index) const;
    /// Makes the rows in view widgets, places them, and lets go of far ones in a long list.
    void syncRowWidgets() const;
    /// Where each row starts, the list's height, and the "no match" line.
    void layoutRows();
    int rowHeight(int index) const;
    /// Scrolls so row `index` shows whole, with `margin` around it.
    void revealRow(int index, int margin = 4);
    /// The row's place in the list's viewport.
    QRect rowRectInView(int index) const;
    int indexOfSong(const QUuid& songID) const;
    void deleteRowWidget(SidebarRow* row) const;
    /// `filterChanged`: the filter's text changed, so a renamed song kept in view goes.
    void rebuild(bool filterChanged = false);
    void rowClicked(SidebarRow* row, bool onChevron);
    void rowMenu(SidebarRow* row, const QPoint& globalPos, bool fromKeyboard = false);
    void applyHighlight();
    /// Scrolls the highlighted row into view once the rows are laid out.
    void revealHighlightLater();
    /// The row of the selected pattern where it is listed, else of the selected song; -1.
    int selectionRow() const;
    /// True when some of the row shows in the list's viewport.
    bool isInView(int index, bool whole) const;
    /// From the filter field to the list: the first row shown is highlighted when asked, or when
    /// nothing is.
    void enterList(bool atFirstRow);
    /// Up, Down, Page Up, Page Down: the highlight moves and the song it lands on is chosen.
    void stepAndChoose(int step);
    /// The rows one page of the list holds.
    int pageStep() const;
    /// Opens the song the keys chose now (Return, or the keys rested).
    void openPendingSong();

    Library& library_;
    PatternStore& patternStore_;
    QLineEdit* filter_ = nullptr;
    QLabel* noMatch_ = nullptr;
    QWidget* importProgress_ = nullptr;
    QLabel* importLabel_ = nullptr;
    QProgressBar* importBar_ = nullptr;
    QLabel* importResult_ = nullptr;
    QTimer* importResultTimer_ = nullptr;  // in place of the rows when the filter finds no song
    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QTimer* announceTimer_ = nullptr;
    QString filterAnnounced_;  // what a reader was last told of the filter
    /// Every row shown, top to bottom, and where each starts in the list.
    std::vector<RowPlan> plan_;
    std::vector<int> tops_;
    /// The widget of each row, or null; and the widgets that exist, in no order.
    mutable std::vector<SidebarRow*> slots_;
    mutable std::vector<SidebarRow*> live_;
    /// Titles as the filter compares them, each folded once.
    mutable QHash<QString, QString> foldedTitles_;
    QSet<QUuid> expanded_;
    std::optional<QUuid> selectedSong_;
    std::optional<Uuid> selectedPattern_;
    int highlight_ = -1;
    QTimer* openTimer_ = nullptr;
    std::optional<QUuid> pendingOpen_;
    bool rebuildPending_ = false;
    bool revealPending_ = false;
    bool revealSelection_ = false;  // the next reveal shows the selected row (the songs changed)
    std::optional<QUuid> revealPatternsOf_;  // the next reveal shows this song's pattern rows too
    /// The selected song, listed under a filter its title no longer passes (it was renamed).
    std::optional<QUuid> keptInView_;
    /// The row last told to a screen reader as current (none while the list lacks the keyboard).
    QPointer<QWidget> announcedRow_;
};

/// One row of the column: a song, one of its patterns, or the "No patterns" line.
class SidebarRow : public QWidget {
    Q_OBJECT

public:
    enum class Kind { Song, Pattern, NoPatterns };

    SidebarRow(Kind kind, QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    QUuid songID;
    Uuid patternID;
    QString title;
    QString detail;  // the song's date
    bool expanded = false;
    bool selected = false;
    bool selectedAsSong = false;  // tinted row (a song selected with no pattern)
    bool highlighted = false;
    bool unsaved = false;  // a pattern not yet written to its file

    /// The chevron's box (song rows).
    QRect chevronRect() const;
    /// The title as drawn at the row's width: cut in the middle when too long.
    QString shownTitle() const;

    QSize sizeHint() const override;
    static int heightFor(Kind kind);
    /// Its place in the list, top to bottom.
    int listIndex = -1;
    /// What the tooltip says at `pos`: the chevron's key, elsewhere the whole title.
    QString toolTipAt(const QPoint& pos) const;
    /// True while one of its own events is handled (a click, its menu): it may not be deleted then.
    bool handlingEvent() const { return handling_ > 0; }

signals:
    void clicked(SidebarRow* row, bool onChevron);
    void menuRequested(SidebarRow* row, const QPoint& globalPos);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    Kind kind_;
    int handling_ = 0;
};

struct LibrarySidebar::RowPlan {
    SidebarRow::Kind kind;
    QUuid songID;
    Uuid patternID;
    QString title;
    double date = 0;  // the song's, seconds since 2001 (written as text only for a row in view)
    int songIndex = 0;  // its place among the songs shown; names the row ("songRow-3")
    int patternIndex = 0;
    bool expanded = false;
    bool unsaved = false;
};

}  // namespace ostinel::ui
