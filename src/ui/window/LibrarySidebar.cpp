#include "ui/window/LibrarySidebar.h"

#include "library/Library.h"
#include "platform/CanonicalText.h"
#include "transcription/PatternStore.h"
#include "ui/common/Announce.h"
#include "ui/common/GeometryDump.h"
#include "ui/common/Icons.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/Painters.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"
#include "ui/window/SongLoading.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QKeyEvent>
#include <QHash>
#include <QHelpEvent>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace ostinel::ui {

namespace {

constexpr int songInsetTop = 4;
constexpr int songInsetLeading = 12;
constexpr int songInsetBottom = 4;
constexpr int songInsetTrailing = 10;
constexpr int songLinePadding = 6;
constexpr int patternLeading = 30;

bool inLibrary(const Library& library, const QUuid& id) {
    return std::any_of(library.songs().begin(), library.songs().end(), [&](const Song& s) { return s.id == id; });
}

}  // namespace

// --- Row --------------------------------------------------------------------------------------

SidebarRow::SidebarRow(Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);  // the list takes the keys and moves its highlight
    setAccessibleRole(this, kind == Kind::NoPatterns ? QAccessible::StaticText : QAccessible::ListItem);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    switch (kind) {
    case Kind::Song: setObjectName(QStringLiteral("songRow")); break;
    case Kind::Pattern: setObjectName(QStringLiteral("patternRow")); break;
    case Kind::NoPatterns: setObjectName(QStringLiteral("noPatternsRow")); break;
    }
}

int SidebarRow::heightFor(Kind kind) {
    switch (kind) {
    case Kind::Song: {
        const QFontMetrics title(Typography::font(TextStyle::Headline, QFont::DemiBold));
        const QFontMetrics date(Typography::font(TextStyle::Caption));
        return songInsetTop + songLinePadding + title.height() + 2 + date.height() + songLinePadding + songInsetBottom;
    }
    case Kind::Pattern: return QFontMetrics(Typography::font(TextStyle::Subheadline)).height() + 8 + 4;
    case Kind::NoPatterns: return QFontMetrics(Typography::font(TextStyle::Caption)).height() + 6 + 4;
    }
    return 0;
}

QSize SidebarRow::sizeHint() const {
    return {LibrarySidebar::idealWidth, heightFor(kind_)};
}

QRect SidebarRow::chevronRect() const {
    const int lineTop = songInsetTop;
    const int lineHeight = height() - songInsetTop - songInsetBottom;
    return {songInsetLeading, lineTop + (lineHeight - 18) / 2, 14, 18};
}

namespace {

int songTextLeft(const SidebarRow& row) { return row.chevronRect().right() + 1 + 8; }
int songTextWidth(const SidebarRow& row) { return row.width() - songTextLeft(row) - songInsetTrailing; }
int patternTextLeft() { return songInsetLeading + patternLeading + int(Typography::pixelSize(TextStyle::Caption)) + 8; }
const QString unsavedMark = QStringLiteral("not saved");
int unsavedMarkWidth(const SidebarRow& row) {
    return row.unsaved ? QFontMetrics(Typography::font(TextStyle::Caption)).horizontalAdvance(unsavedMark) + 8 : 0;
}
int patternTextWidth(const SidebarRow& row) {
    return row.width() - patternTextLeft() - songInsetTrailing - 4 - unsavedMarkWidth(row);
}

}  // namespace

QString SidebarRow::shownTitle() const {
    // Cut in the middle: titles of one suite or album often differ only at their end.
    if (kind_ == Kind::Song) {
        return QFontMetrics(Typography::font(TextStyle::Headline, QFont::DemiBold))
            .elidedText(title, Qt::ElideMiddle, songTextWidth(*this));
    }
    if (kind_ == Kind::Pattern) {
        return QFontMetrics(Typography::font(TextStyle::Subheadline)).elidedText(title, Qt::ElideMiddle, patternTextWidth(*this));
    }
    return title;
}

void SidebarRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = Theme::color(ThemeToken::Accent);

    if (kind_ == Kind::Song) {
        const QRectF card = QRectF(rect()).adjusted(4, 1, -4, -1);
        if (selectedAsSong) {
            QPainterPath path;
            path.addRoundedRect(card, 8, 8);
            p.fillPath(path, Theme::color(ThemeToken::Accent, 0.16));
        }
        if (highlighted) {
            p.setPen(QPen(Theme::color(ThemeToken::Accent), 1));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        }
        Icons::paint(p, QRectF(chevronRect()).adjusted(2, 4, -2, -4),
                     expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                     Theme::color(ThemeToken::SecondaryText));

        const int textLeft = songTextLeft(*this);
        const int textWidth = songTextWidth(*this);
        const QFont titleFont = Typography::font(TextStyle::Headline, QFont::DemiBold);
        const QFont dateFont = Typography::font(TextStyle::Caption);
        const QFontMetrics titleMetrics(titleFont);
        const QFontMetrics dateMetrics(dateFont);
        int y = songInsetTop + songLinePadding;
        p.setFont(titleFont);
        p.setPen(selected ? accent : Theme::color(ThemeToken::PrimaryText));
        p.drawText(QRect(textLeft, y, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   shownTitle());
        y += titleMetrics.height() + 2;
        p.setFont(dateFont);
        p.setPen(selected ? Theme::color(ThemeToken::Accent, 0.85) : Theme::color(ThemeToken::SecondaryText));
        p.drawText(QRect(textLeft, y, textWidth, dateMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, detail);
        return;
    }

    if (kind_ == Kind::NoPatterns) {
        p.setFont(Typography::font(TextStyle::Caption));
        p.setPen(Theme::color(ThemeToken::SecondaryText));
        p.drawText(rect().adjusted(patternLeading + songInsetLeading, 0, -songInsetTrailing, 0),
                   Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("No patterns"));
        return;
    }

    // Pattern row.
    const QRectF back = QRectF(rect()).adjusted(songInsetLeading + patternLeading - 8, 1, -songInsetTrailing, -1);
    if (selected) {
        QPainterPath path;
        path.addRoundedRect(back, 7, 7);
        p.fillPath(path, Theme::color(ThemeToken::Accent, 0.14));
    }
    if (highlighted) {
        p.setPen(QPen(Theme::color(ThemeToken::Accent), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(back.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    }
    const QFont nameFont = Typography::font(TextStyle::Subheadline);
    const int iconSize = int(Typography::pixelSize(TextStyle::Caption));
    const int left = songInsetLeading + patternLeading;
    Icons::paint(p, QRectF(left, (height() - iconSize) / 2.0, iconSize, iconSize), QStringLiteral("music.note"),
                 selected ? accent : Theme::color(ThemeToken::SecondaryText));
    p.setFont(nameFont);
    p.setPen(selected ? accent : Theme::color(ThemeToken::PrimaryText));
    p.drawText(QRect(patternTextLeft(), 0, patternTextWidth(*this), height()), Qt::AlignLeft | Qt::AlignVCenter,
               shownTitle());
    if (unsaved) {
        p.setFont(Typography::font(TextStyle::Caption));
        p.setPen(Theme::color(ThemeToken::SecondaryText));
        p.drawText(QRect(patternTextLeft() + patternTextWidth(*this), 0, unsavedMarkWidth(*this), height()),
                   Qt::AlignRight | Qt::AlignVCenter, unsavedMark);
    }
}

QString SidebarRow::toolTipAt(const QPoint& pos) const {
    if (kind_ == Kind::NoPatterns) return {};
    if (kind_ == Kind::Song && chevronRect().adjusted(-6, -6, 6, 6).contains(pos)) {
        return expanded ? QStringLiteral("Hide patterns (Return on the selected song)")
                        : QStringLiteral("Show patterns (Return on the selected song)");
    }
    if (unsaved) return title + QStringLiteral(" (not saved yet: it is written when the file can be saved)");
    return title;
}

bool SidebarRow::event(QEvent* event) {
    ++handling_;
    const struct Done {
        int& count;
        ~Done() { --count; }
    } done{handling_};
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = toolTipAt(help->pos());
        if (text.isEmpty()) {
            QToolTip::hideText();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        return true;
    }
    return QWidget::event(event);
}

void SidebarRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const bool onChevron =
        kind_ == Kind::Song && chevronRect().adjusted(-6, -6, 6, 6).contains(event->position().toPoint());
    emit clicked(this, onChevron);
}

void SidebarRow::contextMenuEvent(QContextMenuEvent* event) {
    emit menuRequested(this, event->globalPos());
}

// --- Column -----------------------------------------------------------------------------------

namespace {

/// The list's room above the first row and below the last.
constexpr int listMargin = 10;
/// In a long list, rows far out of view stop being widgets once more than this many are.
constexpr int widgetsKept = 300;
constexpr int rowsKeptAround = 40;
/// How long typing in the filter rests before a screen reader is told what it found.
constexpr int filterAnnounceDelayMs = 700;

}  // namespace

LibrarySidebar::LibrarySidebar(Library& library, PatternStore& patternStore, QWidget* parent)
    : QWidget(parent), library_(library), patternStore_(patternStore) {
    setObjectName(QStringLiteral("librarySidebar"));
    setMinimumWidth(minimumWidth);
    setMaximumWidth(maximumWidth);
    setAutoFillBackground(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerLayout = new QBoxLayout(QBoxLayout::LeftToRight, header);
    headerLayout->setContentsMargins(16, 12, 10, 6);
    auto* title = new QLabel(QStringLiteral("Library"), header);
    title->setObjectName(QStringLiteral("libraryTitle"));
    title->setFont(Typography::font(TextStyle::Title3, QFont::Bold));
    headerLayout->addWidget(title);
    headerLayout->addStretch(1);
    auto* add = new SymbolButton(QStringLiteral("plus"), header);
    add->setText(QStringLiteral("Add Song"));
    add->setTint(ThemeToken::Accent);
    add->setIdentifier(QStringLiteral("addSongButton"), QStringLiteral("Add Song"));
    connect(add, &SymbolButton::clicked, this, &LibrarySidebar::addSongRequested);
    headerLayout->addWidget(add);
    layout->addWidget(header);
    // A large desktop font opens the column as wide as its heading needs; narrower than that
    // (a small window), "Add Song" goes under "Library": neither is ever cut.
    headingLayout_ = headerLayout;
    headingWidth_ = header->sizeHint().width();
    shownIdealWidth_ = std::max<int>(idealWidth, headingWidth_);
    setMaximumWidth(std::max<int>(maximumWidth, headingWidth_));

    filter_ = new QLineEdit(this);
    filter_->setObjectName(QStringLiteral("libraryFilter"));
    filter_->setAccessibleName(QStringLiteral("Filter songs"));
    filter_->setPlaceholderText(QStringLiteral("Filter (Ctrl+F)"));
    filter_->setClearButtonEnabled(true);
    outlineTextField(filter_);
    // Reached by Ctrl+F, a click or Tab; the window's activation gives the keys to the window
    // itself (see ContentView), so the shortcuts keep them.
    filter_->setFocusPolicy(Qt::StrongFocus);
    filter_->installEventFilter(this);
    // What the filter found is told to a screen reader once typing rests, not at every key.
    announceTimer_ = new QTimer(this);
    announceTimer_->setSingleShot(true);
    announceTimer_->setInterval(filterAnnounceDelayMs);
    connect(announceTimer_, &QTimer::timeout, this, [this] {
        const QString text = filterResultText();
        if (text != std::exchange(filterAnnounced_, text)) announce(filter_, text);
    });
    connect(filter_, &QLineEdit::textChanged, this, [this] {
        rebuild(true);
        announceTimer_->start();
    });
    auto* filterRow = new QHBoxLayout;
    filterRow->setContentsMargins(12, 0, 10, 4);
    filterRow->addWidget(filter_);
    layout->addLayout(filterRow);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("songList"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    // The list takes the keyboard on a click or Tab so Up, Down, Return and Delete reach it;
    // Space and the shortcut keys are taken by the window's dispatcher before they get here.
    scroll_->setFocusPolicy(Qt::StrongFocus);
    // Before the name: the interface is made once, at the first change a reader hears of.
    setAccessibleRowList(scroll_, this);
    scroll_->setAccessibleName(QStringLiteral("Songs"));
    scroll_->installEventFilter(this);
    list_ = new QWidget(scroll_);
    list_->setAutoFillBackground(false);
    noMatch_ = new QLabel(list_);
    noMatch_->setObjectName(QStringLiteral("libraryNoMatch"));
    noMatch_->setWordWrap(true);
    noMatch_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    noMatch_->setContentsMargins(16, 12, 16, 12);
    noMatch_->setFont(Typography::font(TextStyle::Subheadline));
    noMatch_->setForegroundRole(QPalette::PlaceholderText);
    noMatch_->hide();
    scroll_->setWidget(list_);
    // The rows are placed by hand: a new width or a scroll places the rows in view.
    list_->installEventFilter(this);
    scroll_->viewport()->installEventFilter(this);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { syncRowWidgets(); });
    layout->addWidget(scroll_, 1);

    // Under the list while several files are added: how far the add is, and a way to end it.
    importProgress_ = new QWidget(this);
    importProgress_->setObjectName(QStringLiteral("importProgress"));
    auto* importLayout = new QGridLayout(importProgress_);
    importLayout->setContentsMargins(12, 6, 10, 10);
    importLayout->setHorizontalSpacing(8);
    importLayout->setVerticalSpacing(4);
    importLabel_ = new QLabel(importProgress_);
    importLabel_->setObjectName(QStringLiteral("importProgressLabel"));
    importLabel_->setFont(Typography::font(TextStyle::Caption));
    importBar_ = new QProgressBar(importProgress_);
    importBar_->setObjectName(QStringLiteral("importProgressBar"));
    importBar_->setTextVisible(false);
    importBar_->setMaximumHeight(6);
    auto* stop = new QPushButton(QStringLiteral("Stop"), importProgress_);
    stop->setObjectName(QStringLiteral("importStopButton"));
    stop->setAccessibleName(QStringLiteral("Stop adding songs"));
    connect(stop, &QPushButton::clicked, this, &LibrarySidebar::stopImportRequested);
    importLayout->addWidget(importLabel_, 0, 0);
    importLayout->addWidget(stop, 0, 1, 2, 1, Qt::AlignVCenter);
    importLayout->addWidget(importBar_, 1, 0);
    importLayout->setColumnStretch(0, 1);
    importProgress_->hide();
    layout->addWidget(importProgress_);
    importResult_ = new QLabel(this);
    importResult_->setObjectName(QStringLiteral("importResultLabel"));
    importResult_->setFont(Typography::font(TextStyle::Caption));
    importResult_->setWordWrap(true);
    importResult_->setContentsMargins(12, 6, 10, 10);
    importResult_->hide();
    layout->addWidget(importResult_);
    importResultTimer_ = new QTimer(this);
    importResultTimer_->setSingleShot(true);
    importResultTimer_->setInterval(12000);
    connect(importResultTimer_, &QTimer::timeout, importResult_, &QWidget::hide);

    // After a rename, an add or a delete the selected song's row is brought into view, wherever
    // the keyboard's highlight stands.
    connect(&library_, &Library::songsChanged, this, [this] {
        rebuild();
        // While an add brings its songs in batches the list is left where the musician put it;
        // the add's own song is shown when it ends.
        if (!importProgress_->isHidden()) return;
        revealSelection_ = true;
        revealHighlightLater();
    });
    connect(&patternStore_, &PatternStore::patternsChanged, this, [this] { rebuild(); });
    openTimer_ = new QTimer(this);
    openTimer_->setSingleShot(true);
    openTimer_->setInterval(openDelayMs);
    connect(openTimer_, &QTimer::timeout, this, &LibrarySidebar::openPendingSong);
    connect(Theme::instance(), &Theme::appearanceChanged, this, [this] { update(); });
    rebuild();
}

LibrarySidebar::~LibrarySidebar() = default;

void LibrarySidebar::showImportProgress(int done, int total) {
    const int shown = std::clamp(done + 1, 1, std::max(total, 1));
    const QString text = QStringLiteral("Adding %1 of %2…").arg(shown).arg(total);
    if (importLabel_->text() != text) {
        importLabel_->setText(text);
        importProgress_->setAccessibleName(text);
    }
    importBar_->setRange(0, std::max(total, 1));
    importBar_->setValue(std::clamp(done, 0, std::max(total, 1)));
    importBar_->setAccessibleName(text);
    importResult_->hide();
    importProgress_->show();
}

void LibrarySidebar::hideImportProgress() { importProgress_->hide(); }

void LibrarySidebar::showImportResult(const QString& text) {
    importResult_->setText(text);
    importResult_->show();
    importResultTimer_->start();
}

QString LibrarySidebar::filterResultText() const {
    const QString typed = filter_->text().trimmed();
    if (typed.isEmpty()) return {};
    int songs = 0;
    for (const RowPlan& plan : plan_) songs += plan.kind == SidebarRow::Kind::Song ? 1 : 0;
    if (songs == 0) return QStringLiteral("No song matches “%1”. Press Escape to clear the filter.").arg(typed);
    return songs == 1 ? QStringLiteral("1 song matches “%1”.").arg(typed)
                      : QStringLiteral("%1 songs match “%2”.").arg(QLocale().toString(songs), typed);
}

void LibrarySidebar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const QBoxLayout::Direction direction = width() >= headingWidth_ ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (headingLayout_ && headingLayout_->direction() != direction) {
        headingLayout_->setDirection(direction);
        for (int i = 0; i < headingLayout_->count(); ++i) {
            if (QWidget* w = headingLayout_->itemAt(i)->widget()) {
                headingLayout_->setAlignment(w, direction == QBoxLayout::TopToBottom ? Qt::AlignLeft : Qt::Alignment());
            }
        }
    }
}

QSize LibrarySidebar::sizeHint() const {
    return {shownIdealWidth_, QWidget::sizeHint().height()};
}

void LibrarySidebar::setSelection(std::optional<QUuid> songID, std::optional<Uuid> patternID) {
    // A song the keys chose stays the one shown as selected until it opens, whatever the window
    // tells meanwhile of the song still open (a save of it, its load ending).
    if (pendingOpen_) {
        songID = pendingOpen_;
        patternID.reset();
    }
    const bool changed = songID != selectedSong_ || patternID != selectedPattern_;
    selectedSong_ = songID;
    selectedPattern_ = patternID;
    for (SidebarRow* row : live_) {
        const bool was = row->selected;
        const bool wasAsSong = row->selectedAsSong;
        applyRowState(row);
        if (row->selected != was || row->selectedAsSong != wasAsSong) row->update();
        if (row->selected != was) announceRowSelected(row);
    }
    if (keptInView_ && keptInView_ != songID) {
        // Another song is chosen: a renamed one shows again only where the filter lets it.
        const int kept = indexOfSong(*std::exchange(keptInView_, std::nullopt));
        if (kept >= 0 && !passesFilter(plan_[static_cast<std::size_t>(kept)].title)) rebuild();
    }
    if (changed && songID) {
        // The keyboard goes on from the new selection, and its row is brought into view (a song
        // just added is inserted first, maybe above what the list shows).
        if (const int index = selectionRow(); index >= 0) highlight_ = index;
        applyHighlight();
    }
}

void LibrarySidebar::applyRowState(SidebarRow* row) const {
    const RowPlan& plan = plan_[static_cast<std::size_t>(row->listIndex)];
    if (plan.kind == SidebarRow::Kind::Song) {
        row->selected = selectedSong_ && plan.songID == *selectedSong_;
        row->selectedAsSong = row->selected && !selectedPattern_;
    } else if (plan.kind == SidebarRow::Kind::Pattern) {
        row->selected = selectedPattern_ && plan.patternID == *selectedPattern_;
    }
}

bool LibrarySidebar::isSelectedAsSong(int index) const {
    if (index < 0 || index >= rowCount()) return false;
    const RowPlan& plan = plan_[static_cast<std::size_t>(index)];
    return plan.kind == SidebarRow::Kind::Song && selectedSong_ && plan.songID == *selectedSong_ && !selectedPattern_;
}

int LibrarySidebar::selectionRow() const {
    // A pattern row where it is listed, else its song's row.
    if (!selectedSong_) return -1;
    int songIndex = -1;
    for (int i = 0; i < rowCount(); ++i) {
        const RowPlan& r = plan_[static_cast<std::size_t>(i)];
        if (r.songID != *selectedSong_) continue;
        if (selectedPattern_ && r.kind == SidebarRow::Kind::Pattern && r.patternID == *selectedPattern_) return i;
        if (r.kind == SidebarRow::Kind::Song) songIndex = i;
    }
    return songIndex;
}

void LibrarySidebar::toggleExpanded(const QUuid& songID) {
    QString told;
    if (expanded_.contains(songID)) {
        expanded_.remove(songID);
        told = QStringLiteral("Patterns hidden");
    } else {
        expanded_.insert(songID);
        // Opened at the list's edge, its patterns would be below it.
        revealPatternsOf_ = songID;
        const std::size_t count = patternStore_.patternsForSong(toUuid(songID)).size();
        told = count == 0   ? QStringLiteral("No patterns")
               : count == 1 ? QStringLiteral("1 pattern")
                            : QStringLiteral("%1 patterns").arg(QLocale().toString(static_cast<qlonglong>(count)));
    }
    rebuild();
    // The rows come and go below the one the keys stand on: without a word, Return seemed to do nothing.
    announce(scroll_, told);
}

int LibrarySidebar::rowCount() const {
    return static_cast<int>(plan_.size());
}

SidebarRow* LibrarySidebar::row(int index) const {
    if (index < 0 || index >= rowCount()) return nullptr;
    return materialize(index);
}

int LibrarySidebar::indexOfSong(const QUuid& songID) const {
    for (int i = 0; i < rowCount(); ++i) {
        const RowPlan& r = plan_[static_cast<std::size_t>(i)];
        if (r.kind == SidebarRow::Kind::Song && r.songID == songID) return i;
    }
    return -1;
}

SidebarRow* LibrarySidebar::songRow(const QUuid& songID) const {
    return row(indexOfSong(songID));
}

int LibrarySidebar::rowHeight(int index) const {
    return SidebarRow::heightFor(plan_[static_cast<std::size_t>(index)].kind);
}

QString LibrarySidebar::rowReads(const RowPlan& plan) {
    // What the row reads, for scripts and screen readers: a pattern's mark too.
    switch (plan.kind) {
    case SidebarRow::Kind::Song: return plan.title;
    case SidebarRow::Kind::Pattern: return plan.unsaved ? plan.title + QStringLiteral(", ") + unsavedMark : plan.title;
    case SidebarRow::Kind::NoPatterns: return QStringLiteral("No patterns");
    }
    return {};
}

QString LibrarySidebar::rowName(const RowPlan& plan) {
    switch (plan.kind) {
    case SidebarRow::Kind::Song: return QStringLiteral("songRow-%1").arg(plan.songIndex);
    case SidebarRow::Kind::Pattern: return QStringLiteral("patternRow-%1-%2").arg(plan.songIndex).arg(plan.patternIndex);
    case SidebarRow::Kind::NoPatterns: return QStringLiteral("noPatternsRow");
    }
    return {};
}

void LibrarySidebar::fill(SidebarRow* row, const RowPlan& plan) const {
    const QString name = rowName(plan);
    if (row->objectName() != name) row->setObjectName(name);
    row->songID = plan.songID;
    row->patternID = plan.patternID;
    const QString reads = rowReads(plan);
    const QString detail = plan.kind == SidebarRow::Kind::Song
                               ? QLocale().toString(Date{plan.date}.toDateTime().date(), QLocale::ShortFormat)
                               : QString();
    bool changed = row->detail != detail || row->expanded != plan.expanded;
    row->detail = detail;
    row->expanded = plan.expanded;
    if (row->title != plan.title || row->unsaved != plan.unsaved || row->property("text").toString() != reads) {
        changed = true;
        row->title = plan.title;
        row->unsaved = plan.unsaved;
        row->setProperty("text", reads);
        if (plan.kind != SidebarRow::Kind::NoPatterns) {
            row->setAccessibleName(reads);
            row->setToolTip(plan.title);
        }
    }
    if (changed) row->update();
}

SidebarRow* LibrarySidebar::materialize(int index) const {
    SidebarRow*& slot = slots_[static_cast<std::size_t>(index)];
    if (slot) return slot;
    const RowPlan& plan = plan_[static_cast<std::size_t>(index)];
    auto* row = new SidebarRow(plan.kind, list_);
    row->listIndex = index;
    // Before anything names it: a reader asks for its interface at the first change.
    if (plan.kind != SidebarRow::Kind::NoPatterns) setAccessibleRowOf(row, scroll_);
    // A row is made when it is first read (it shows, or a caller asks for it): the list itself
    // is not changed by that, only what of it is a widget.
    auto* self = const_cast<LibrarySidebar*>(this);
    connect(row, &SidebarRow::clicked, self, &LibrarySidebar::rowClicked);
    connect(row, &SidebarRow::menuRequested, self, [self](SidebarRow* r, const QPoint& at) { self->rowMenu(r, at, false); });
    fill(row, plan);
    applyRowState(row);
    row->highlighted = index == highlight_ && scroll_->hasFocus();
    row->setGeometry(0, tops_[static_cast<std::size_t>(index)], list_->width(), rowHeight(index));
    row->show();
    slot = row;
    live_.push_back(row);
    return row;
}

void LibrarySidebar::deleteRowWidget(SidebarRow* row) const {
    // Deleted at once, never hidden first: a hide tells a listening reader it no longer shows,
    // the reader asks about it later, and a row deleted by then answers nothing. A row may go
    // from inside its own click or menu (the click saves the library): it goes later, so no
    // handler returns into a deleted row.
    if (row->handlingEvent()) {
        row->hide();
        row->deleteLater();
    } else {
        delete row;
    }
}

void LibrarySidebar::layoutRows() {
    tops_.resize(plan_.size());
    int y = listMargin;
    for (std::size_t i = 0; i < plan_.size(); ++i) {
        tops_[i] = y;
        y += SidebarRow::heightFor(plan_[i].kind);
    }
    int height = y + listMargin;
    if (!noMatch_->isHidden()) {
        const int labelHeight = noMatch_->heightForWidth(list_->width());
        noMatch_->setGeometry(0, listMargin, list_->width(), labelHeight);
        height = std::max(height, listMargin + labelHeight + listMargin);
    }
    // Resized here, not on the layout's later turn, so a row can be scrolled to at once.
    list_->setMinimumHeight(height);
    if (list_->height() != std::max(height, scroll_->viewport()->height())) {
        list_->resize(scroll_->viewport()->width(), std::max(height, scroll_->viewport()->height()));
    }
}

void LibrarySidebar::syncRowWidgets() const {
    if (plan_.empty()) return;
    const int viewTop = -list_->y();
    const int viewBottom = viewTop + scroll_->viewport()->height();
    const auto firstAfter = std::upper_bound(tops_.begin(), tops_.end(), viewTop);
    const int first = std::max(0, static_cast<int>(firstAfter - tops_.begin()) - 1);
    int last = first;
    while (last + 1 < rowCount() && tops_[static_cast<std::size_t>(last + 1)] < viewBottom) ++last;
    for (int i = first; i <= last; ++i) materialize(i);
    const int width = list_->width();
    for (SidebarRow* row : live_) {
        const QRect place(0, tops_[static_cast<std::size_t>(row->listIndex)], width, rowHeight(row->listIndex));
        if (row->geometry() != place) row->setGeometry(place);
    }
    // Far rows stop being widgets, except while a screen reader holds on to them.
    if (static_cast<int>(live_.size()) <= widgetsKept || QAccessible::isActive()) return;
    const auto far = [&](const SidebarRow* row) {
        return (row->listIndex < first - rowsKeptAround || row->listIndex > last + rowsKeptAround) &&
               row->listIndex != highlight_ && !row->handlingEvent() && row != announcedRow_.data();
    };
    std::vector<SidebarRow*> kept;
    kept.reserve(live_.size());
    for (SidebarRow* row : live_) {
        if (far(row)) {
            slots_[static_cast<std::size_t>(row->listIndex)] = nullptr;
            delete row;
        } else {
            kept.push_back(row);
        }
    }
    live_ = std::move(kept);
}

QRect LibrarySidebar::rowRectInView(int index) const {
    return {0, tops_[static_cast<std::size_t>(index)] + list_->y(), list_->width(), rowHeight(index)};
}

bool LibrarySidebar::isInView(int index, bool whole) const {
    if (index < 0 || index >= rowCount()) return false;
    const QRect shown = rowRectInView(index);
    const QRect view = scroll_->viewport()->rect();
    return whole ? view.contains(shown) : view.intersects(shown);
}

void LibrarySidebar::revealRow(int index, int margin) {
    if (index < 0 || index >= rowCount()) return;
    QScrollBar* bar = scroll_->verticalScrollBar();
    const int top = tops_[static_cast<std::size_t>(index)];
    const int bottom = top + rowHeight(index);
    const int viewHeight = scroll_->viewport()->height();
    if (bottom + margin > bar->value() + viewHeight) bar->setValue(bottom + margin - viewHeight);
    if (top - margin < bar->value()) bar->setValue(top - margin);
}

void LibrarySidebar::rebuild(bool filterChanged) {
    // The selected song keeps its row through a rename that takes it out of the filter: it is
    // still the song played and the one Delete Song names. It goes when the filter changes.
    if (filterChanged) {
        keptInView_.reset();
    } else if (selectedSong_ && indexOfSong(*selectedSong_) >= 0) {
        keptInView_ = selectedSong_;
    }
    // Keep the highlight on the same song or pattern across the rebuild.
    std::optional<QUuid> highlightSong;
    std::optional<Uuid> highlightPattern;
    const int highlightWas = highlight_;
    if (highlight_ >= 0 && highlight_ < rowCount()) {
        const RowPlan& current = plan_[static_cast<std::size_t>(highlight_)];
        if (current.kind == SidebarRow::Kind::Pattern) highlightPattern = current.patternID;
        highlightSong = current.songID;
    }
    // The first row in view keeps its place on the screen when rows come or go above it (an
    // add puts its songs first): the row under the pointer stays under it.
    std::optional<RowPlan> anchor;
    int anchorOffset = 0;
    if (!filterChanged && !plan_.empty()) {
        const int viewTop = -list_->y();
        const auto firstAfter = std::upper_bound(tops_.begin(), tops_.end(), viewTop);
        const int first = std::max(0, static_cast<int>(firstAfter - tops_.begin()) - 1);
        anchor = plan_[static_cast<std::size_t>(first)];
        anchorOffset = tops_[static_cast<std::size_t>(first)] - viewTop;
    }

    // What the rows are to be, top to bottom.
    const QString typed = filter_->text().trimmed();
    const QString foldedTyped = searchFolded(filter_->text());
    std::vector<RowPlan> plan;
    plan.reserve(static_cast<std::size_t>(library_.songs().size()));
    int songIndex = 0;
    for (const Song& song : library_.songs()) {
        const bool passes = typed.isEmpty() || foldedTitle(song.title).contains(foldedTyped);
        if (!passes && !(keptInView_ == song.id && selectedSong_ == song.id)) continue;
        // Rows are named by position, so scripts and screen readers can find them.
        const int index = songIndex++;
        const bool open = expanded_.contains(song.id);
        plan.push_back({SidebarRow::Kind::Song, song.id, {}, song.title,
                        song.dateAdded.value_or(song.lastPlayed).secondsSinceReferenceDate, index, 0, open, false});
        if (!open) continue;
        const Uuid id = toUuid(song.id);
        bool any = false;
        int patternIndex = 0;
        for (const Pattern& pattern : patternStore_.patterns()) {
            if (pattern.songID != id) continue;
            any = true;
            plan.push_back({SidebarRow::Kind::Pattern, song.id, pattern.id, QString::fromStdString(pattern.name), 0,
                            index, patternIndex++, false, patternStore_.isUnsaved(pattern.id)});
        }
        if (!any) plan.push_back({SidebarRow::Kind::NoPatterns, song.id, {}, {}, 0, index, 0, false, false});
    }
    if (foldedTitles_.size() > 2 * library_.songs().size() + 64) foldedTitles_.clear();

    const auto samePlace = [](const RowPlan& a, const RowPlan& b) {
        return a.kind == b.kind && a.songID == b.songID && a.patternID == b.patternID;
    };
    // The same rows in the same order (a save of the speed, a play that stamps the song): the
    // widgets are kept and only what changed is written, so a screen reader hears no name change
    // and keeps its place.
    const bool sameRows = plan.size() == plan_.size() && std::equal(plan.begin(), plan.end(), plan_.begin(), samePlace);
    if (sameRows) {
        plan_ = std::move(plan);
    } else {
        // Each widget goes with its row to the row's new place; the widgets of rows that went
        // are deleted.
        std::vector<SidebarRow*> placed(plan.size(), nullptr);
        QHash<QUuid, int> songAt;
        if (!live_.empty()) {
            songAt.reserve(static_cast<qsizetype>(plan.size()));
            for (std::size_t i = 0; i < plan.size(); ++i) {
                if (plan[i].kind == SidebarRow::Kind::Song) songAt.insert(plan[i].songID, static_cast<int>(i));
            }
        }
        std::vector<SidebarRow*> kept;
        kept.reserve(live_.size());
        for (SidebarRow* row : live_) {
            const RowPlan& was = plan_[static_cast<std::size_t>(row->listIndex)];
            int now = -1;
            if (const auto song = songAt.constFind(was.songID); song != songAt.constEnd()) {
                for (int i = *song; i < static_cast<int>(plan.size()) && plan[static_cast<std::size_t>(i)].songID == was.songID; ++i) {
                    if (samePlace(plan[static_cast<std::size_t>(i)], was)) {
                        now = i;
                        break;
                    }
                }
            }
            if (now < 0) {
                deleteRowWidget(row);
                continue;
            }
            row->listIndex = now;
            placed[static_cast<std::size_t>(now)] = row;
            kept.push_back(row);
        }
        live_ = std::move(kept);
        slots_ = std::move(placed);
        plan_ = std::move(plan);
    }
    for (SidebarRow* row : live_) fill(row, plan_[static_cast<std::size_t>(row->listIndex)]);
    readerRows_.clear();
    readerRows_.reserve(plan_.size());
    for (std::size_t i = 0; i < plan_.size(); ++i) {
        if (plan_[i].kind != SidebarRow::Kind::NoPatterns) readerRows_.push_back(static_cast<int>(i));
    }

    if (rowCount() == 0 && !typed.isEmpty()) {
        // A long word typed would widen the list past the column: it is cut in the middle.
        const int room = minimumWidth - 40;
        const QString shown = QFontMetrics(noMatch_->font()).elidedText(typed, Qt::ElideMiddle, room);
        noMatch_->setText(QStringLiteral("No song matches “%1”.\nPress Escape to clear the filter.").arg(shown));
        // Said as it appears, as the eye sees it; what typing then finds is said once it rests.
        if (noMatch_->isHidden()) announce(filter_, filterAnnounced_ = filterResultText());
        noMatch_->show();
    } else {
        noMatch_->hide();
    }
    layoutRows();
    if (anchor) {
        for (int i = 0; i < rowCount(); ++i) {
            if (samePlace(plan_[static_cast<std::size_t>(i)], *anchor)) {
                scroll_->verticalScrollBar()->setValue(tops_[static_cast<std::size_t>(i)] - anchorOffset);
                break;
            }
        }
    }
    syncRowWidgets();
    if (sameRows) {
        setSelection(selectedSong_, selectedPattern_);
        return;
    }

    highlight_ = -1;
    for (int i = 0; i < rowCount(); ++i) {
        const RowPlan& r = plan_[static_cast<std::size_t>(i)];
        if (highlightPattern ? (r.kind == SidebarRow::Kind::Pattern && r.patternID == *highlightPattern)
                             : (highlightSong && r.kind == SidebarRow::Kind::Song && r.songID == *highlightSong)) {
            highlight_ = i;
            break;
        }
    }
    // Its song was deleted: the row that took its place is highlighted (the one above when it was
    // the last), so the keyboard goes on from there.
    if (highlight_ < 0 && highlightSong && !inLibrary(library_, *highlightSong) && rowCount() > 0) {
        highlight_ = std::min(highlightWas, rowCount() - 1);
        while (highlight_ > 0 && plan_[static_cast<std::size_t>(highlight_)].kind == SidebarRow::Kind::NoPatterns) {
            --highlight_;
        }
    } else if (highlight_ < 0) {
        // Its row is hidden by the filter, or there was none: the selection's row, when shown.
        highlight_ = selectionRow();
    }
    setSelection(selectedSong_, selectedPattern_);
    applyHighlight();
}

const QString& LibrarySidebar::foldedTitle(const QString& title) const {
    // Folding a title for search costs more than the search: each title is folded once.
    auto found = foldedTitles_.find(title);
    if (found == foldedTitles_.end()) found = foldedTitles_.insert(title, searchFolded(title));
    return *found;
}

void LibrarySidebar::rowClicked(SidebarRow* row, bool onChevron) {
    // A click decides: a song the keys chose and that has not opened yet does not open after it.
    if (!onChevron) {
        openTimer_->stop();
        pendingOpen_.reset();
    }
    scroll_->setFocus(Qt::MouseFocusReason);
    if (row->listIndex >= 0 && row->listIndex < rowCount() && slots_[static_cast<std::size_t>(row->listIndex)] == row) {
        highlight_ = row->listIndex;
    }
    applyHighlight();
    const QUuid songID = row->songID;
    const Uuid patternID = row->patternID;
    switch (row->kind()) {
    case SidebarRow::Kind::Song:
        if (onChevron) {
            toggleExpanded(songID);
        } else {
            emit songClicked(songID);
        }
        break;
    case SidebarRow::Kind::Pattern: emit patternClicked(songID, patternID); break;
    case SidebarRow::Kind::NoPatterns: break;
    }
}

void LibrarySidebar::rowMenu(SidebarRow* row, const QPoint& globalPos, bool fromKeyboard) {
    if (row->kind() == SidebarRow::Kind::NoPatterns) return;
    // The song or pattern pressed is the one the menu acts on, whatever rows an add brings
    // while the menu is open.
    const SidebarRow::Kind kind = row->kind();
    const QUuid songID = row->songID;
    const Uuid patternID = row->patternID;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("rowMenu"));
    QAction* remove = menu.addAction(QStringLiteral("Delete"));
    if (fromKeyboard) {
        // Opened by the Menu key: its first item is ready for Return, as in any desktop list.
        QTimer::singleShot(0, &menu, [&menu, remove] { menu.setActiveAction(remove); });
    }
    if (menu.exec(globalPos) != remove) return;
    if (kind == SidebarRow::Kind::Song) {
        emit deleteSongRequested(songID);
    } else {
        emit deletePatternRequested(patternID);
    }
}

void LibrarySidebar::moveHighlight(int step) {
    if (rowCount() == 0) return;
    int next = highlight_ + step;
    if (highlight_ < 0 || !isInView(highlight_, false)) {
        // Scrolled away from the highlight (or none yet): go on from the rows in view, the first
        // one going down, the last one going up.
        next = step > 0 ? 0 : rowCount() - 1;
        for (int i = 0; i < rowCount(); ++i) {
            const int index = step > 0 ? i : rowCount() - 1 - i;
            if (isInView(index, true)) {
                next = index;
                break;
            }
        }
    }
    next = std::clamp(next, 0, rowCount() - 1);
    // The "No patterns" line is not a place to stand on.
    while (plan_[static_cast<std::size_t>(next)].kind == SidebarRow::Kind::NoPatterns) {
        const int further = next + (step > 0 ? 1 : -1);
        if (further < 0 || further >= rowCount()) {
            next = highlight_;
            break;
        }
        next = further;
    }
    highlight_ = next;
    applyHighlight();
}

void LibrarySidebar::stepAndChoose(int step) {
    moveHighlight(step);
    if (highlight_ < 0 || highlight_ >= rowCount()) return;
    const RowPlan& r = plan_[static_cast<std::size_t>(highlight_)];
    if (r.kind != SidebarRow::Kind::Song) return;
    const bool chosen = isSelectedAsSong(highlight_);
    if (chosen && !pendingOpen_) return;
    // Chosen at once, as a music player's list does; opened when the keys rest.
    pendingOpen_ = r.songID;
    if (!chosen) setSelection(r.songID, std::nullopt);
    openTimer_->start();
}

int LibrarySidebar::pageStep() const {
    const int rowHeight = SidebarRow::heightFor(SidebarRow::Kind::Song);
    return std::max(1, scroll_->viewport()->height() / std::max(1, rowHeight) - 1);
}

void LibrarySidebar::openPendingSong() {
    openTimer_->stop();
    const std::optional<QUuid> song = std::exchange(pendingOpen_, std::nullopt);
    if (song && inLibrary(library_, *song)) emit songClicked(*song);
}

void LibrarySidebar::activateHighlight() {
    if (pendingOpen_) {
        // Chosen by the keys and not open yet: Return opens it now.
        openPendingSong();
        return;
    }
    SidebarRow* r = row(highlight_);
    if (!r) return;
    // The selected song's row is already chosen: Return again opens or closes its patterns. So it
    // is while a pattern of that song is selected (one just saved): taken as a tap on the song,
    // Return would unlink that pattern from the tool, in silence.
    const bool chosen = selectedSong_ && r->songID == *selectedSong_;
    rowClicked(r, r->kind() == SidebarRow::Kind::Song && chosen);
}

bool LibrarySidebar::passesFilter(const QString& title) const {
    const QString typed = filter_ ? filter_->text() : QString();
    return typed.trimmed().isEmpty() || foldedTitle(title).contains(searchFolded(typed));
}

void LibrarySidebar::focusFilter() {
    filter_->setFocus(Qt::ShortcutFocusReason);
    filter_->selectAll();
}

void LibrarySidebar::showSong(const QUuid& songID) {
    // Hidden by the filter, an add would leave no trace in the list, and a delete would remove a
    // song the list does not show.
    if (indexOfSong(songID) >= 0 || !inLibrary(library_, songID)) return;
    filter_->clear();
    // The keyboard goes on from it, as after any add.
    if (const int index = indexOfSong(songID); index >= 0) highlight_ = index;
    revealSelection_ = true;
    applyHighlight();
}

void LibrarySidebar::enterList(bool atFirstRow) {
    scroll_->setFocus(Qt::OtherFocusReason);
    if (atFirstRow || highlight_ < 0 || highlight_ >= rowCount()) {
        highlight_ = -1;
        for (int i = 0; i < rowCount(); ++i) {
            if (plan_[static_cast<std::size_t>(i)].kind == SidebarRow::Kind::Song) {
                highlight_ = i;
                break;
            }
        }
    }
    applyHighlight();
}

void LibrarySidebar::applyHighlight() {
    for (SidebarRow* r : live_) {
        const bool on = r->listIndex == highlight_ && scroll_->hasFocus();
        if (r->highlighted != on) {
            r->highlighted = on;
            r->update();
        }
    }
    // A reader hears the row as it becomes current: when the list takes the keyboard and at each
    // move, never again for the row it already told.
    QWidget* current = currentRow();
    if (current != announcedRow_) {
        announcedRow_ = current;
        // After the list's own focus, which Qt tells once the focus has moved (a row told
        // first would be talked over by the list).
        QMetaObject::invokeMethod(
            this, [this, row = QPointer<QWidget>(current)] { if (row && row == currentRow()) announceCurrentRow(row); },
            Qt::QueuedConnection);
    }
    revealHighlightLater();
}

QList<QWidget*> LibrarySidebar::accessibleRows() const {
    // Every row a reader may stand on, each made a widget: a reader asks through the calls
    // below, which make a widget only of the row it asks for.
    QList<QWidget*> rows;
    for (const int index : readerRows_) rows << row(index);
    return rows;
}

int LibrarySidebar::accessibleRowCount() const { return static_cast<int>(readerRows_.size()); }

QWidget* LibrarySidebar::accessibleRow(int index) const {
    if (index < 0 || index >= accessibleRowCount()) return nullptr;
    return row(readerRows_[static_cast<std::size_t>(index)]);
}

int LibrarySidebar::accessibleRowIndex(const QWidget* widget) const {
    const auto* r = qobject_cast<const SidebarRow*>(widget);
    if (!r || r->listIndex < 0 || r->listIndex >= rowCount() || slots_[static_cast<std::size_t>(r->listIndex)] != r) return -1;
    const auto at = std::lower_bound(readerRows_.begin(), readerRows_.end(), r->listIndex);
    return at != readerRows_.end() && *at == r->listIndex ? static_cast<int>(at - readerRows_.begin()) : -1;
}

QWidget* LibrarySidebar::accessibleRowAt(const QPoint& globalPos) const {
    if (!list_ || !scroll_->viewport()->rect().contains(scroll_->viewport()->mapFromGlobal(globalPos))) return nullptr;
    const int y = list_->mapFromGlobal(globalPos).y();
    const auto after = std::upper_bound(tops_.begin(), tops_.end(), y);
    const int index = static_cast<int>(after - tops_.begin()) - 1;
    if (index < 0 || index >= rowCount() || plan_[static_cast<std::size_t>(index)].kind == SidebarRow::Kind::NoPatterns) {
        return nullptr;
    }
    return row(index);
}

bool LibrarySidebar::isRowSelected(const QWidget* row) const {
    const auto* r = qobject_cast<const SidebarRow*>(row);
    return r && r->selected;
}

QWidget* LibrarySidebar::currentRow() const {
    if (!scroll_ || !scroll_->hasFocus() || highlight_ < 0 || highlight_ >= rowCount()) return nullptr;
    if (plan_[static_cast<std::size_t>(highlight_)].kind == SidebarRow::Kind::NoPatterns) return nullptr;
    return row(highlight_);
}

void LibrarySidebar::addGeometryEntries(QJsonArray& entries) const {
    // The rows that are not widgets now are listed too, where they would be, as a long list of
    // widgets listed them.
    if (!isVisible()) return;
    // Every row of a list of usual length; of a very long one the rows about the view (a file
    // of every row, rewritten at each change, would hold the window up).
    constexpr int listedWhole = 2000;
    constexpr int listedAround = 300;
    int first = 0;
    int end = rowCount();
    if (rowCount() > listedWhole) {
        const auto firstAfter = std::upper_bound(tops_.begin(), tops_.end(), -list_->y());
        const int inView = std::max(0, static_cast<int>(firstAfter - tops_.begin()) - 1);
        first = std::max(0, inView - listedAround);
        end = std::min(rowCount(), inView + listedAround);
    }
    for (int i = first; i < end; ++i) {
        const RowPlan& plan = plan_[static_cast<std::size_t>(i)];
        if (slots_[static_cast<std::size_t>(i)] || plan.kind == SidebarRow::Kind::NoPatterns) continue;
        const QRect place(list_->mapToGlobal(QPoint(0, tops_[static_cast<std::size_t>(i)])),
                          QSize(list_->width(), rowHeight(i)));
        GeometryDump::addEntry(entries, rowName(plan), place, true, rowReads(plan), true, false);
    }
}

void LibrarySidebar::revealHighlightLater() {
    // Rows made by a rebuild have no place yet: they are laid out before this runs.
    if (revealPending_) return;
    revealPending_ = true;
    QTimer::singleShot(0, this, [this] {
        revealPending_ = false;
        int target = highlight_;
        if (std::exchange(revealSelection_, false) && selectedSong_) {
            // After a change of the songs the selected row comes into view, not the highlight: a
            // pattern row where it is listed, else its song's row.
            target = selectionRow();
        }
        if (revealPatternsOf_) {
            // The song's last pattern row, then the song's own row (when they do not all fit).
            const int song = indexOfSong(*revealPatternsOf_);
            int last = -1;
            for (int i = std::max(song, 0); song >= 0 && i < rowCount() && plan_[static_cast<std::size_t>(i)].songID == *revealPatternsOf_; ++i) {
                last = i;
            }
            revealPatternsOf_.reset();
            revealRow(last);
            revealRow(song);
            return;
        }
        revealRow(target);
    });
}

bool LibrarySidebar::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == list_ || watched == scroll_->viewport()) && event->type() == QEvent::Resize) {
        if (watched == list_ && !noMatch_->isHidden()) {
            noMatch_->setGeometry(0, listMargin, list_->width(), noMatch_->heightForWidth(list_->width()));
        }
        syncRowWidgets();
        return false;
    }
    if (watched == filter_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        switch (key->key()) {
        case Qt::Key_Escape:
            // Clears the filter and hands the keys back to the list, where the highlight was.
            filter_->clear();
            enterList(false);
            return true;
        case Qt::Key_Down: enterList(!filter_->text().isEmpty()); return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The first song found is selected.
            if (filter_->text().isEmpty()) {
                enterList(false);
            } else {
                enterList(true);
                activateHighlight();
            }
            return true;
        default: return false;
        }
    }
    if (watched == scroll_) {
        if (event->type() == QEvent::FocusIn && (highlight_ < 0 || highlight_ >= rowCount())) {
            // The keys start from the song shown, else the first song: Return works at once.
            highlight_ = selectionRow();
            for (int i = 0; highlight_ < 0 && i < rowCount(); ++i) {
                if (plan_[static_cast<std::size_t>(i)].kind == SidebarRow::Kind::Song) highlight_ = i;
            }
        }
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) applyHighlight();
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
            const bool plain = mods == Qt::NoModifier;
            // The Menu key and Shift+F10 open the current row's menu, below its title.
            if ((plain && key->key() == Qt::Key_Menu) || (mods == Qt::ShiftModifier && key->key() == Qt::Key_F10)) {
                SidebarRow* r = row(highlight_);
                if (!r || r->kind() == SidebarRow::Kind::NoPatterns) return false;
                rowMenu(r, r->mapToGlobal(QPoint(r->width() / 4, r->height())), true);
                return true;
            }
            if (plain) {
                switch (key->key()) {
                case Qt::Key_Up: stepAndChoose(-1); return true;
                case Qt::Key_Down: stepAndChoose(+1); return true;
                case Qt::Key_PageUp: stepAndChoose(-pageStep()); return true;
                case Qt::Key_PageDown: stepAndChoose(+pageStep()); return true;
                case Qt::Key_Return:
                case Qt::Key_Enter: activateHighlight(); return true;
                case Qt::Key_Escape:
                    // As from the field: the filter goes and the highlight stays where it was.
                    if (filter_->text().isEmpty()) break;
                    filter_->clear();
                    applyHighlight();
                    return true;
                case Qt::Key_Delete:
                case Qt::Key_Backspace:
                    // The song the keys chose is the one shown while the question is asked.
                    if (pendingOpen_) openPendingSong();
                    if (highlight_ >= 0 && highlight_ < rowCount()) {
                        const RowPlan& r = plan_[static_cast<std::size_t>(highlight_)];
                        if (r.kind == SidebarRow::Kind::Song) emit deleteSongRequested(r.songID);
                        if (r.kind == SidebarRow::Kind::Pattern) emit deletePatternRequested(r.patternID);
                    }
                    return true;
                default: break;
                }
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace ostinel::ui
