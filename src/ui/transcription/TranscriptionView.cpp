#include "ui/transcription/TranscriptionView.h"

#include "transcription/PatternPlayer.h"
#include "transcription/TranscriptionEngine.h"
#include "ui/common/Announce.h"
#include "ui/common/DialogService.h"
#include "ui/common/Focus.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/transcription/ConfigSection.h"
#include "ui/transcription/FlowLayout.h"
#include "ui/transcription/GridPane.h"
#include "ui/transcription/RecordingSection.h"
#include "ui/transcription/SaveDialog.h"
#include "ui/transcription/SequencerGridView.h"
#include "ui/transcription/TagSection.h"
#include "ui/transcription/ToolWidgets.h"
#include "ui/transcription/TranscriptionText.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <vector>

namespace ostinel::ui {

using namespace transcription;

namespace {

double monotonicSeconds() {
    // steady_clock is CLOCK_MONOTONIC here: it never jumps with the wall clock, like uptime.
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

/// Paints its background in a theme colour (the left column's surface).
class ThemedBackground : public QWidget {
public:
    ThemedBackground(ThemeToken token, QWidget* parent) : QWidget(parent), token_(token) {
        connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::color(token_));
    }

private:
    ThemeToken token_;
};

QScrollArea* plainScrollArea(QWidget* parent) {
    auto* area = new QScrollArea(parent);
    area->setFocusPolicy(Qt::NoFocus);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    return area;
}

/// The settings: beside the grid a column 180 to 240 wide, and never narrower than its content
/// with its scroll bar (a larger font), which it would otherwise cut at the side with no way to
/// scroll to it; under the grid (a narrow tool) as wide as the tool.
class LeftColumnScroll : public QScrollArea {
public:
    static constexpr int narrowest = 180;
    static constexpr int widest = 240;

    explicit LeftColumnScroll(QWidget* parent) : QScrollArea(parent) {
        setFocusPolicy(Qt::NoFocus);
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setAutoFillBackground(false);
        viewport()->setAutoFillBackground(false);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setMinimumWidth(narrowest);
        setMaximumWidth(widest);
    }

    /// The width its content needs, with the scroll bar beside it.
    int neededWidth() const {
        return widget() ? widget()->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width() : narrowest;
    }
    /// Its narrowest as the column beside the grid.
    int columnWidth() const { return std::max(narrowest, neededWidth()); }

    void setUnderTheGrid(bool under) {
        under_ = under;
        fitContent();
    }

    void fitContent() {
        if (!widget()) return;
        const int needed = neededWidth();
        setMinimumWidth(under_ ? needed : std::max(narrowest, needed));
        setMaximumWidth(under_ ? QWIDGETSIZE_MAX : std::max(widest, needed));
    }

protected:
    bool viewportEvent(QEvent* event) override {
        // The content's minimum changed (a larger font, a longer text): the column follows.
        if (event->type() == QEvent::LayoutRequest) fitContent();
        return QScrollArea::viewportEvent(event);
    }

private:
    bool under_ = false;
};

constexpr Qt::KeyboardModifiers shortcutModifiers =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

}  // namespace

struct TranscriptionView::Private {
    PatternPlayer& player;
    QPointer<TranscriptionEngine> engine;
    std::vector<QMetaObject::Connection> engineConnections;
    std::optional<Pattern> loadedPattern;
    std::function<double()> currentSongTime = [] { return 0.0; };
    std::function<double()> playbackSpeed = [] { return 1.0; };
    Clock clock = monotonicSeconds;
    bool saveSheetShown = false;
    bool shownBefore = false;
    bool lastRecording = false;
    QTimer* refreshTimer = nullptr;
    LeftColumnScroll* leftScroll = nullptr;
    QSplitter* split = nullptr;
    QWidget* left = nullptr;
    QWidget* right = nullptr;
    QVBoxLayout* headerLayout = nullptr;
    QHBoxLayout* headerTop = nullptr;
    QWidget* actions = nullptr;
    // The settings lie under the grid: the tool is too narrow for their column beside it.
    bool narrow = false;
    // The header's buttons lie on a line of their own: the header is too narrow for one line.
    bool headerWraps = false;

    ConfigSection* config = nullptr;
    VoiceLegend* legend = nullptr;
    RecordingControls* recording = nullptr;
    Divider* tagDivider = nullptr;
    TagSection* tags = nullptr;
    ThemedLabel* headerTempo = nullptr;
    ThemedLabel* playbackError = nullptr;
    ThemedLabel* notice = nullptr;
    SymbolButton* play = nullptr;
    SymbolButton* update = nullptr;
    SymbolButton* saveAs = nullptr;
    SymbolButton* close = nullptr;
    QStackedWidget* content = nullptr;
    GridPane* grid = nullptr;
    EmptyPrompt* emptyPrompt = nullptr;
    SaveDialog* saveDialog = nullptr;

    explicit Private(PatternPlayer& p) : player(p) {}

    static int widthOf(const QWidget* widget) { return std::max(widget->sizeHint().width(), widget->minimumWidth()); }

    /// The grid's pane beside the settings column: 300 at the design's font size, more with a
    /// larger platform font, so that the header's buttons and close lie on one line.
    int wideRightWidth() const {
        const QMargins margins = headerLayout->contentsMargins();
        int line = margins.left() + margins.right() + widthOf(close) + 4 * headerTop->spacing();
        for (const QWidget* button : {play, update, saveAs}) line += widthOf(button);
        return std::max(300, line);
    }
    /// The header on one line: the tempo, the room for a message, the buttons and close.
    int headerLineWidth() const {
        const QMargins margins = headerLayout->contentsMargins();
        const int tempo = headerTempo->fontMetrics().horizontalAdvance(headerTempoText(999.0));
        int line = margins.left() + margins.right() + tempo + playbackError->minimumWidth() + widthOf(close) +
                   5 * headerTop->spacing();
        for (const QWidget* button : {play, update, saveAs}) line += widthOf(button);
        return line;
    }
    /// The tool's narrowest with the settings column beside the grid.
    int wideWidth() const { return leftScroll->columnWidth() + split->handleWidth() + wideRightWidth(); }
    /// The header's narrowest with its buttons on a line of their own: the tempo, the room for a
    /// message and close above them.
    int narrowRightWidth() const {
        const QMargins margins = headerLayout->contentsMargins();
        const int tempo = headerTempo->fontMetrics().horizontalAdvance(headerTempoText(999.0));
        const int top = tempo + playbackError->minimumWidth() + widthOf(close) + 2 * headerTop->spacing();
        int widest = 0;
        for (const QWidget* button : {play, update, saveAs}) widest = std::max(widest, widthOf(button));
        return margins.left() + margins.right() + std::max(top, widest);
    }
    /// The tool's narrowest: with the settings under the grid, as wide as its widest setting.
    int narrowWidth() const { return std::max(leftScroll->neededWidth(), narrowRightWidth()); }
    /// The settings' height under the grid that shows all of them, at the width they have there.
    int settingsHeightUnderTheGrid() const {
        const int width = std::max(0, leftScroll->width() - leftScroll->verticalScrollBar()->sizeHint().width());
        return left->hasHeightForWidth() ? left->heightForWidth(width) : left->sizeHint().height();
    }

    std::int64_t totalPositions() const {
        if (!engine) return 0;
        const std::size_t references = engine->referenceTaps().size();
        return references > 1 ? static_cast<std::int64_t>(references - 1) * engine->stepsPerTap() : 0;
    }
};

TranscriptionView::TranscriptionView(PatternPlayer& patternPlayer, QWidget* parent)
    : QWidget(parent), d(std::make_unique<Private>(patternPlayer)) {
    setObjectName(QStringLiteral("transcriptionView"));
    setAccessibleName(QStringLiteral("Transcription tool"));
    setFocusPolicy(Qt::NoFocus);
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));

    d->refreshTimer = new QTimer(this);
    d->refreshTimer->setSingleShot(true);
    d->refreshTimer->setInterval(0);
    connect(d->refreshTimer, &QTimer::timeout, this, &TranscriptionView::refreshNow);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The tool's narrowest is its own (minimumSizeHint): as a window of its own (tests) it is not
    // held at the width of the settings column beside the grid.
    outer->setSizeConstraint(QLayout::SetNoConstraint);
    auto* split = new QSplitter(Qt::Horizontal, this);
    d->split = split;
    split->setObjectName(QStringLiteral("transcriptionSplit"));
    split->setChildrenCollapsible(false);
    split->setHandleWidth(1);
    split->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(split);

    // ---- left column ----
    auto* leftScroll = new LeftColumnScroll(split);
    d->leftScroll = leftScroll;
    leftScroll->setObjectName(QStringLiteral("transcriptionLeftColumn"));
    auto* left = new ThemedBackground(ThemeToken::Surface, leftScroll);
    d->left = left;
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(16, 16, 16, 16);
    leftLayout->setSpacing(20);
    d->config = new ConfigSection(d->player, left);
    leftLayout->addWidget(d->config);
    leftLayout->addWidget(new Divider(Qt::Horizontal, left));
    // "● Rec" and the pass line come before the nine-row voice legend, so that they stay in
    // view above a player pane that shows its transport row.
    d->recording = new RecordingControls(left);
    leftLayout->addWidget(d->recording);
    leftLayout->addWidget(new Divider(Qt::Horizontal, left));
    d->legend = new VoiceLegend(left);
    leftLayout->addWidget(d->legend);
    d->tagDivider = new Divider(Qt::Horizontal, left);
    leftLayout->addWidget(d->tagDivider);
    d->tags = new TagSection(left);
    leftLayout->addWidget(d->tags);
    leftLayout->addStretch(1);
    leftScroll->setWidget(left);
    leftScroll->fitContent();
    connect(d->recording, &RecordingControls::recordClicked, this, &TranscriptionView::toggleRecording);
    connect(d->recording, &RecordingControls::clearClicked, this, &TranscriptionView::requestClear);
    connect(d->tags, &TagSection::addTagRequested, this, &TranscriptionView::addTagRequested);
    connect(d->tags, &TagSection::removeTagRequested, this, &TranscriptionView::removeTagRequested);
    connect(d->tags, &TagSection::renameTagRequested, this, &TranscriptionView::renameTagRequested);
    connect(d->tags, &TagSection::tagRefused, this, &TranscriptionView::showPlaybackError);
    d->tags->setSongTime([this] { return d->currentSongTime(); });

    // ---- right pane ----
    auto* right = new QWidget(split);
    d->right = right;
    right->setObjectName(QStringLiteral("transcriptionRightPane"));
    right->setMinimumWidth(300);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(0);

    auto* header = new QWidget(right);
    header->setObjectName(QStringLiteral("transcriptionHeader"));
    d->headerLayout = new QVBoxLayout(header);
    d->headerLayout->setContentsMargins(16, 12, 16, 6);
    d->headerLayout->setSpacing(6);
    auto* headerLayout = new QHBoxLayout;
    d->headerTop = headerLayout;
    headerLayout->setSpacing(10);
    d->headerLayout->addLayout(headerLayout);
    d->headerTempo = new ThemedLabel(QString(), ThemeToken::Accent, 1.0,
                                     Typography::monospacedDigits(TextStyle::Body, QFont::Bold), header);
    d->headerTempo->setObjectName(QStringLiteral("transcriptionTempo"));
    headerLayout->addWidget(d->headerTempo);
    d->playbackError = new ThemedLabel(QString(), ThemeToken::PrimaryText, 1.0, Typography::font(TextStyle::Caption), header);
    d->playbackError->setColor(Theme::redText());
    d->playbackError->setObjectName(QStringLiteral("transcriptionPlaybackError"));
    d->playbackError->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    d->playbackError->setMinimumWidth(40);
    d->playbackError->hide();
    connect(Theme::instance(), &Theme::appearanceChanged, d->playbackError, [this] { d->playbackError->setColor(Theme::redText()); });
    headerLayout->addWidget(d->playbackError, 1);
    headerLayout->addStretch(0);

    const QFont subheadline = Typography::font(TextStyle::Subheadline);
    // The pattern's buttons: beside the tempo, or on a line of their own in a narrow tool, where
    // each goes to the next line rather than under another.
    d->actions = new QWidget(header);
    d->actions->setObjectName(QStringLiteral("transcriptionHeaderButtons"));
    auto* actionsLayout = new FlowLayout(d->actions, 10, 6);
    actionsLayout->setFlowing(true);
    d->play = makeTextButton(QStringLiteral("Play"), QStringLiteral("play.fill"), subheadline, d->actions);
    d->play->setIdentifier(QStringLiteral("transcriptionPlayButton"), QStringLiteral("Play the pattern (P)"));
    reserveTextWidth(d->play, {QStringLiteral("Play"), QStringLiteral("Stop")});
    d->play->setAccessibleName(QStringLiteral("Play pattern"));
    d->update = makeTextButton(QStringLiteral("Update"), QStringLiteral("arrow.triangle.2.circlepath"), subheadline, d->actions);
    d->update->setIdentifier(QStringLiteral("transcriptionUpdateButton"), QStringLiteral("Update the saved pattern (Ctrl+S)"));
    d->saveAs = makeTextButton(QStringLiteral("Save As\u2026"), QStringLiteral("square.and.arrow.down"), subheadline, d->actions);
    d->saveAs->setIdentifier(QStringLiteral("transcriptionSaveAsButton"), QStringLiteral("Save as a new pattern (Ctrl+Shift+S)"));
    for (SymbolButton* button : {d->play, d->update, d->saveAs}) {
        button->setTint(ThemeToken::Accent);
        actionsLayout->addWidget(button);
    }
    headerLayout->addWidget(d->actions);
    d->close = new SymbolButton(QStringLiteral("xmark.circle.fill"), header);
    d->close->setIdentifier(QStringLiteral("transcriptionCloseButton"), QStringLiteral("Close transcription tool"));
    d->close->setSymbolSize(16);
    d->close->setTint(ThemeToken::SecondaryText);
    d->close->setContentPadding(2, 2);
    headerLayout->addWidget(d->close);
    rightLayout->addWidget(header);
    right->setMinimumWidth(d->wideRightWidth());
    connect(d->play, &QAbstractButton::clicked, this, &TranscriptionView::togglePatternPlayback);
    connect(d->update, &QAbstractButton::clicked, this, &TranscriptionView::updatePatternRequested);
    connect(d->saveAs, &QAbstractButton::clicked, this, &TranscriptionView::presentSaveSheet);
    connect(d->close, &QAbstractButton::clicked, this, &TranscriptionView::closeRequested);

    d->content = new QStackedWidget(right);
    setAccessibleRole(d->content, QAccessible::Client);  // a plain container, as the window's stacks
    d->emptyPrompt = new EmptyPrompt(d->content);
    d->content->addWidget(d->emptyPrompt);
    auto* gridScroll = plainScrollArea(d->content);
    gridScroll->setObjectName(QStringLiteral("transcriptionGridScroll"));
    gridScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    d->grid = new GridPane(gridScroll);
    gridScroll->setWidget(d->grid);
    d->content->addWidget(gridScroll);
    rightLayout->addWidget(d->content, 1);
    // What happened to a take shows here, beside "● Rec" and in view at every size: the left
    // column may hold "● Rec" at its lower edge, and a line there would move it or fall out of
    // view. Below the grid, its coming and going moves no control.
    d->notice = new ThemedLabel(QString(), ThemeToken::PrimaryText, 1.0, Typography::font(TextStyle::Caption), right);
    d->notice->setObjectName(QStringLiteral("transcriptionNotice"));
    d->notice->setWordWrap(true);
    d->notice->setColor(Theme::redText());
    d->notice->setContentsMargins(16, 6, 16, 10);
    d->notice->hide();
    connect(Theme::instance(), &Theme::appearanceChanged, d->notice, [this] { d->notice->setColor(Theme::redText()); });
    rightLayout->addWidget(d->notice);

    split->addWidget(leftScroll);
    split->addWidget(right);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    // The ideal 200 of content plus the room its scroll bar takes.
    split->setSizes({220, 600});

    // ---- save dialog ----
    d->saveDialog = new SaveDialog(this);
    d->saveDialog->setWindowModality(Qt::WindowModal);
    connect(d->saveDialog, &SaveDialog::saveRequested, this, &TranscriptionView::savePatternRequested);
    connect(d->saveDialog, &QDialog::finished, this, [this] {
        d->saveSheetShown = false;
        scheduleRefresh();
    });

    // ---- the player ----
    connect(&d->player, &PatternPlayer::isPlayingChanged, this, [this] {
        if (d->player.isPlaying()) showPlaybackError({});
        scheduleRefresh();
    });
    connect(&d->player, &PatternPlayer::playbackFailed, this, &TranscriptionView::showPlaybackError);

    refreshNow();
}

TranscriptionView::~TranscriptionView() = default;

void TranscriptionView::setSession(TranscriptionEngine* engine) {
    if (engine == d->engine) return;
    for (const auto& connection : d->engineConnections) disconnect(connection);
    d->engineConnections.clear();
    d->engine = engine;
    // Another session: the pattern that played was the old one's.
    d->player.stop();
    showPlaybackError({});
    d->config->setEngine(engine);
    d->recording->setEngine(engine);
    d->grid->setEngine(engine);
    if (engine) {
        using E = TranscriptionEngine;
        for (auto signal : {&E::passesChanged, &E::configChanged, &E::keyAssignmentsChanged, &E::tapKeyChanged,
                            &E::isRecordingChanged, &E::derivedTempoBPMChanged, &E::recordingModeChanged,
                            &E::deletedNotesChanged, &E::nudgesChanged, &E::voiceNudgesChanged,
                            &E::selectedNoteChanged, &E::renderingDirectivesChanged, &E::editingPatternIDChanged,
                            &E::lastTakeNoticeChanged}) {
            d->engineConnections.push_back(connect(engine, signal, this, &TranscriptionView::scheduleRefresh));
        }
        d->engineConnections.push_back(connect(engine, &E::historyChanged, this, [this] {
            // "Nothing to undo." is no longer true once there is something.
            const QString shown = playbackErrorText();
            if (shown == QLatin1String("Nothing to undo.") || shown == QLatin1String("Nothing to redo.")) {
                showPlaybackError({});
            }
            emit undoAvailabilityChanged();
        }));
        d->engineConnections.push_back(connect(engine, &QObject::destroyed, this, [this] {
            d->engineConnections.clear();
            scheduleRefresh();
        }));
    }
    refreshNow();
    emit undoAvailabilityChanged();
}

TranscriptionEngine* TranscriptionView::session() const { return d->engine; }

void TranscriptionView::setLoadedPattern(std::optional<Pattern> pattern) {
    d->loadedPattern = std::move(pattern);
    scheduleRefresh();
}

const std::optional<Pattern>& TranscriptionView::loadedPattern() const { return d->loadedPattern; }

namespace {
/// The room kept around "● Rec" and the pass line: the left column's own margin.
constexpr int recordingMargin = 16;
}  // namespace

int TranscriptionView::heightShowingRecordingControls() const {
    QWidget* content = d->leftScroll->widget();
    if (QLayout* layout = content->layout()) layout->activate();
    const int recordingBottom = d->recording->mapTo(content, QPoint(0, d->recording->height())).y() + recordingMargin;
    // Under the grid: the header and the grid above them.
    if (d->narrow) return d->right->sizeHint().height() + d->split->handleWidth() + recordingBottom;
    return recordingBottom;
}

int TranscriptionView::heightShowingSettings() const {
    QWidget* content = d->leftScroll->widget();
    if (QLayout* layout = content->layout()) layout->activate();
    if (d->narrow) return d->right->sizeHint().height() + d->split->handleWidth() + d->settingsHeightUnderTheGrid();
    return content->sizeHint().height();
}

QSize TranscriptionView::minimumSizeHint() const {
    // As narrow as the tool goes with its settings under the grid: where the settings column
    // beside the grid does not fit, they go there, and nothing needs a sideways scroll.
    return {d->narrowWidth(), QWidget::minimumSizeHint().height()};
}

void TranscriptionView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool narrow = width() < d->wideWidth();
    arrange(narrow);
    wrapHeader(narrow && width() < d->headerLineWidth());
    if (d->narrow) placeSettingsUnderTheGrid();
}

void TranscriptionView::arrange(bool narrow) {
    if (narrow == d->narrow) return;
    d->narrow = narrow;
    // Under the grid "● Rec", its mode and the pass line come first, right under the grid and in
    // view; the settings flow side by side after them.
    auto* settings = static_cast<QVBoxLayout*>(d->left->layout());
    settings->removeWidget(d->recording);
    settings->removeWidget(d->config);
    settings->insertWidget(0, narrow ? static_cast<QWidget*>(d->recording) : d->config);
    settings->insertWidget(2, narrow ? static_cast<QWidget*>(d->config) : d->recording);
    d->config->setFlowing(narrow);
    d->legend->setFlowing(narrow);
    d->leftScroll->setUnderTheGrid(narrow);
    d->right->setMinimumWidth(narrow ? d->narrowRightWidth() : d->wideRightWidth());
    d->split->setOrientation(narrow ? Qt::Vertical : Qt::Horizontal);
    d->split->insertWidget(0, narrow ? d->right : static_cast<QWidget*>(d->leftScroll));
    d->split->setStretchFactor(0, narrow ? 1 : 0);
    d->split->setStretchFactor(1, narrow ? 0 : 1);
    if (!narrow) d->split->setSizes({220, std::max(0, width() - 220 - d->split->handleWidth())});
    d->leftScroll->verticalScrollBar()->setValue(0);
}

void TranscriptionView::wrapHeader(bool wrap) {
    if (wrap == d->headerWraps) return;
    d->headerWraps = wrap;
    // The pattern's buttons go on a line of their own under the tempo and close.
    if (wrap) {
        d->headerTop->removeWidget(d->actions);
        d->headerLayout->addWidget(d->actions);
    } else {
        d->headerLayout->removeWidget(d->actions);
        d->headerTop->insertWidget(3, d->actions);
    }
}

namespace {

/// The rows of the settings column as the eye reads them: a section stacked top to bottom is
/// looked into, anything else (a labelled picker, "● Rec", the mode's chips) is one row.
void collectRows(QWidget* widget, QWidget* content, std::vector<QRect>& rows) {
    if (widget->isHidden()) return;
    if (qobject_cast<QVBoxLayout*>(widget->layout()) || qobject_cast<FlowLayout*>(widget->layout())) {
        QLayout* layout = widget->layout();
        for (int i = 0; i < layout->count(); ++i) {
            if (QWidget* child = layout->itemAt(i)->widget()) collectRows(child, content, rows);
        }
        return;
    }
    rows.emplace_back(widget->mapTo(content, QPoint()), widget->size());
}

/// The part of `viewport` the window shows, in its own coordinates: the scroll areas around it
/// (the workspace's, on a screen too small for the player and the tool) may hide its ends.
QRect shownPart(QWidget* viewport) {
    QRect shown = viewport->rect();
    for (QWidget* up = viewport->parentWidget(); up; up = up->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(up->parentWidget());
        if ((area && area->viewport() == up) || up->isWindow()) {
            shown &= QRect(viewport->mapFrom(up, QPoint()), up->size());
        }
        if (up->isWindow()) break;
    }
    return shown;
}

}  // namespace

void TranscriptionView::placeSettingsUnderTheGrid() {
    // The grid's pane takes the height it asks for; the settings the rest, never less than shows
    // "● Rec" whole (its mode and the pass line may lie a scroll away: the grid's rows count
    // more), and never more than shows them all.
    if (QLayout* layout = d->left->layout()) layout->activate();
    const int total = height() - d->split->handleWidth();
    QWidget* rec = d->recording->recordButton();
    const int recShown = rec->mapTo(d->left, QPoint(0, rec->height())).y() + recordingMargin / 2;
    const int least = std::min(total, recShown);
    const int whole = std::max(least, d->settingsHeightUnderTheGrid());
    int settings = std::clamp(total - d->right->sizeHint().height(), least, whole);
    // Where the window shows only the tool's top (a short window under a notice: the rest is a
    // scroll of the workspace away), "● Rec" still comes up into the part shown, above the cut.
    const QRect shown = shownPart(this);
    const int hidden = shown.isEmpty() ? 0 : height() - (shown.bottom() + 1);
    if (hidden > 0) {
        // The cut falls under "● Rec" and above the row after it, so that row shows whole or not at all.
        const int recBottom = rec->mapTo(d->left, QPoint(0, rec->height())).y();
        std::vector<QRect> rows;
        collectRows(d->left, d->left, rows);
        int upTo = least;
        for (const QRect& row : rows)
            if (row.top() >= recBottom) upTo = std::min(upTo, row.top());
        const int gridLeast = d->right->minimumSizeHint().height();
        settings = std::max(settings, std::min(upTo + hidden, total - gridLeast));
    }
    d->split->setSizes({total - settings, settings});
}

void TranscriptionView::revealRecordingControls() {
    // Under the grid the settings begin with "● Rec": it is brought up into what the window shows.
    if (d->narrow) {
        placeSettingsUnderTheGrid();
        d->leftScroll->verticalScrollBar()->setValue(0);
        return;
    }
    QWidget* content = d->leftScroll->widget();
    if (QLayout* layout = content->layout()) layout->activate();
    const QRect controls(d->recording->mapTo(content, QPoint()), d->recording->size());
    QScrollBar* bar = d->leftScroll->verticalScrollBar();
    // Where the window shows only part of the column, that part is what is scrolled to Rec.
    const QRect shown = shownPart(d->leftScroll->viewport());
    if (shown.isEmpty()) return;
    const int above = shown.top();
    const int view = shown.height();
    const auto scrollTo = [&](int contentTop) { bar->setValue(contentTop - above); };
    const auto firstShown = [&] { return bar->value() + above; };
    int top = controls.top() - recordingMargin;
    int bottom = controls.bottom() + 1 + recordingMargin;
    if (bottom - top > view) {
        top = controls.top();
        bottom = controls.bottom() + 1;
    }
    // Too short for all of them: "● Rec" at the top, the mode and the pass line a scroll away.
    if (bottom - top > view) {
        if (top < firstShown() || top + d->recording->height() > firstShown() + view) scrollTo(top);
        return;
    }
    if (bottom > firstShown() + view) scrollTo(bottom - view);
    else if (top < firstShown()) scrollTo(top);
    // A setting cut at the top edge shows whole where Rec and the mode still show under it (the
    // room around them gives way first), else it goes out of view: a picker half under the
    // divider is neither read nor safely clicked.
    std::vector<QRect> rows;
    collectRows(content, content, rows);
    const int edge = firstShown();
    int cutTop = edge;
    int cutBottom = edge;
    for (const QRect& row : rows) {
        if (row.top() < edge && row.bottom() >= edge) {
            cutTop = std::min(cutTop, row.top());
            cutBottom = std::max(cutBottom, row.bottom() + 1);
        }
    }
    if (cutTop == edge) return;
    if (cutTop + view >= controls.bottom() + 1) {
        scrollTo(cutTop);
    } else if (cutBottom <= controls.top()) {
        scrollTo(cutBottom);
    }
}

void TranscriptionView::setCurrentSongTime(std::function<double()> currentSongTime) {
    if (currentSongTime) {
        d->currentSongTime = std::move(currentSongTime);
    } else {
        d->currentSongTime = [] { return 0.0; };
    }
    d->tags->tagButton()->update();
}

void TranscriptionView::setPlaybackSpeed(std::function<double()> playbackSpeed) {
    d->playbackSpeed = playbackSpeed ? std::move(playbackSpeed) : [] { return 1.0; };
}

void TranscriptionView::setClockForTesting(Clock clock) { d->clock = clock ? std::move(clock) : monotonicSeconds; }

ConfigSection* TranscriptionView::configSection() const { return d->config; }
RecordingControls* TranscriptionView::recordingControls() const { return d->recording; }

int TranscriptionView::recordingControlsHeight() const {
    QWidget* content = d->leftScroll->widget();
    content->layout()->activate();
    int bottom = d->recording->y() + d->recording->sizeHint().height();
    // The pass line shows once a pass is recorded: leave room for it now.
    if (auto* passCount = d->recording->findChild<QWidget*>(QStringLiteral("transcriptionPassCount"))) {
        QWidget* passLine = passCount->parentWidget();
        if (passLine->isHidden()) bottom += passLine->sizeHint().height() + d->recording->layout()->spacing();
    }
    return bottom + content->layout()->contentsMargins().bottom();
}
TagSection* TranscriptionView::tagSection() const { return d->tags; }
GridPane* TranscriptionView::gridPane() const { return d->grid; }
SaveDialog* TranscriptionView::saveDialog() const { return d->saveDialog; }
bool TranscriptionView::isSaveSheetShown() const { return d->saveSheetShown; }
QString TranscriptionView::playbackErrorText() const {
    return d->playbackError->isHidden() ? QString() : d->playbackError->text();
}
QString TranscriptionView::noticeText() const { return d->notice->isHidden() ? QString() : d->notice->text(); }

void TranscriptionView::scheduleRefresh() { d->refreshTimer->start(); }

void TranscriptionView::refreshNow() {
    d->refreshTimer->stop();
    TranscriptionEngine* engine = d->engine;
    const bool hasPasses = engine && !engine->passes().empty();

    d->config->refresh();
    if (engine) d->legend->setAssignments(engine->keyAssignments());
    d->recording->refresh();
    // The record button may sit below the fold of a short tool: bring it into view when a pass
    // starts or ends, so the red "Stop" is seen. A button already in view stays where it is, so
    // that a second click at the same place hits it.
    const bool recording = engine && engine->isRecording();
    if (recording != d->lastRecording) {
        d->lastRecording = recording;
        QWidget* button = d->recording->recordButton();
        QWidget* viewport = d->leftScroll->viewport();
        const QRect inViewport(button->mapTo(viewport, QPoint(0, 0)), button->size());
        if (!viewport->rect().contains(inViewport)) d->leftScroll->ensureWidgetVisible(button, 0, 16);
    }

    QString notice;
    if (engine && engine->lastTakeNotice()) {
        notice = takeNoticeText(*engine->lastTakeNotice(), engine->tapTimeoutInterval());
    } else if (const std::size_t unplaced = engine ? engine->unplacedPassCount() : 0; unplaced > 0) {
        notice = unplacedKeptPassesText(unplaced);
    }
    if (notice != d->notice->text()) {
        d->notice->setText(notice);
        announce(this, spokenNoticeText(notice));  // a lost take is heard as it is shown, briefly
    }
    d->notice->setVisible(!notice.isEmpty());

    const bool tagsShown = d->loadedPattern.has_value();
    d->tagDivider->setVisible(tagsShown);
    d->tags->setVisible(tagsShown);
    d->tags->tagButton()->setEnabled(tagsShown);
    d->tags->setTags(tagsShown ? d->loadedPattern->tags : std::vector<PatternTag>{});

    const auto derived = engine ? engine->derivedTempoBPM() : std::nullopt;
    d->headerTempo->setVisible(derived.has_value());
    if (derived) d->headerTempo->setText(headerTempoText(*derived));
    const bool playing = d->player.isPlaying();
    d->play->setText(playing ? QStringLiteral("Stop") : QStringLiteral("Play"));
    // Apart from the song's own Play.
    setReadableName(d->play, playing ? QStringLiteral("Stop pattern") : QStringLiteral("Play pattern"));
    d->play->setSymbol(playing ? QStringLiteral("stop.fill") : QStringLiteral("play.fill"));
    d->play->setVisible(hasPasses);
    d->play->setEnabled(d->totalPositions() > 0);
    d->update->setVisible(hasPasses && engine->editingPatternID().has_value());
    d->saveAs->setVisible(hasPasses);
    // With none of its buttons, their line takes no room under a narrow tool's tempo.
    d->actions->setVisible(hasPasses);

    if (hasPasses) {
        d->grid->refresh();
        d->content->setCurrentIndex(1);
    } else {
        d->content->setCurrentIndex(0);
    }
}

void TranscriptionView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::color(ThemeToken::Background));
}

void TranscriptionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    // Shown anew: the view's own state starts from its defaults.
    if (d->shownBefore) {
        d->saveDialog->nameField()->clear();
        d->tags->resetState();
        showPlaybackError({});
    }
    d->shownBefore = true;
    refreshNow();
    emit undoAvailabilityChanged();
}

void TranscriptionView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous()) return;
    d->player.stop();
    if (d->saveDialog->isVisible()) d->saveDialog->reject();
    d->saveSheetShown = false;
    d->tags->resetState();
    // Asked once the view counts as hidden.
    QMetaObject::invokeMethod(this, &TranscriptionView::undoAvailabilityChanged, Qt::QueuedConnection);
}

// ---- actions ---------------------------------------------------------------------------------

void TranscriptionView::togglePatternPlayback() {
    if (d->player.isPlaying()) {
        d->player.stop();
        return;
    }
    if (!d->engine) return;
    showPlaybackError({});
    d->player.play(*d->engine);
}

void TranscriptionView::toggleRecording() {
    TranscriptionEngine* engine = d->engine;
    if (!engine) return;
    if (engine->isRecording()) {
        const std::size_t passes = engine->passes().size();
        engine->finishRecording();
        // A take with no tap keeps nothing and shows no notice: a reader hears that it ended.
        if (engine->passes().size() == passes && !engine->lastTakeNotice()) {
            announce(this, QStringLiteral("Stopped, nothing recorded"));
        }
        return;
    }
    // Taps are heard against the song, not against the pattern of the last pass.
    d->player.stop();
    engine->startRecording();
}

void TranscriptionView::requestClear() {
    TranscriptionEngine* engine = d->engine;
    if (!engine || engine->passes().empty()) return;
    ConfirmRequest request;
    request.title = clearQuestionText(engine->passes().size());
    request.text = QStringLiteral("The recorded passes, note edits and directives of this transcription will be removed.");
    request.confirmLabel = QStringLiteral("Clear");
    request.subject = QStringLiteral("Clear transcription");
    request.destructive = true;
    const QPointer<TranscriptionEngine> asked = engine;
    const Uuid sessionID = engine->sessionID();
    const QPointer<TranscriptionView> self = this;
    DialogService::instance().confirm(this, request, [self, asked, sessionID](bool confirmed) {
        // Only the session that was asked about is cleared, and only while it is still shown.
        if (!confirmed || !self || !asked || self->d->engine != asked || asked->sessionID() != sessionID) return;
        self->d->player.stop();
        asked->clear();
    });
}

namespace {

void announceHistory(QWidget* from, const TranscriptionEngine* engine, std::optional<TranscriptionEngine::HistoryKind> kind,
                     bool undone, const std::optional<NoteIdentifier>& before, const SequencerGridView* grid) {
    if (!kind || !engine || !grid) return;
    // What was taken back, and for a note where it shows now.
    using Kind = TranscriptionEngine::HistoryKind;
    QString what = *kind == Kind::take ? QStringLiteral("Take") : *kind == Kind::clear ? QStringLiteral("Clear")
                                                                                      : QStringLiteral("Note edit");
    what += undone ? QStringLiteral(" undone") : QStringLiteral(" redone");
    if (*kind == Kind::noteEdit) {
        if (const auto note = engine->selectedNote()) {
            what += QStringLiteral(", ") + grid->spokenNote(*note);
            if (engine->showsDeletedNoteAt(note->voice, note->gridPosition)) what += QStringLiteral(", deleted");
        } else if (before && !undone) {
            // A redone deletion leaves nothing selected: the note it took is what was redone.
            what += QStringLiteral(", ") + grid->spokenNote(*before) + QStringLiteral(", deleted");
        }
    }
    announce(from, what);
}

}  // namespace

bool TranscriptionView::canUndo() const { return isVisible() && d->engine && d->engine->canUndo(); }
bool TranscriptionView::canRedo() const { return isVisible() && d->engine && d->engine->canRedo(); }

void TranscriptionView::undo() {
    // A take stands on its grid: Undo and Redo wait for it to end, and say so briefly.
    if (!isVisible() || !d->engine) return;
    if (d->engine->isRecording()) {
        announce(this, QStringLiteral("Not while recording"));
        return;
    }
    if (!d->engine->canUndo()) {
        showPlaybackError(QStringLiteral("Nothing to undo."));
        return;
    }
    showPlaybackError({});
    const auto kind = d->engine->nextUndo();
    const auto before = d->engine->selectedNote();
    d->engine->undo();
    announceHistory(this, d->engine, kind, true, before, d->grid->grid());
}

void TranscriptionView::redo() {
    if (!isVisible() || !d->engine) return;
    if (d->engine->isRecording()) {
        announce(this, QStringLiteral("Not while recording"));
        return;
    }
    if (!d->engine->canRedo()) {
        showPlaybackError(QStringLiteral("Nothing to redo."));
        return;
    }
    showPlaybackError({});
    const auto kind = d->engine->nextRedo();
    const auto before = d->engine->selectedNote();
    d->engine->redo();
    announceHistory(this, d->engine, kind, false, before, d->grid->grid());
}



void TranscriptionView::presentSaveSheet() {
    if (d->saveSheetShown) return;
    d->saveSheetShown = true;
    // Opened on the next turn of the event loop, never inside the key or mouse handler.
    QTimer::singleShot(0, this, [this] {
        if (!d->saveSheetShown || !isVisible()) {
            d->saveSheetShown = false;
            return;
        }
        d->saveDialog->open();
        d->saveDialog->nameField()->setFocus(Qt::OtherFocusReason);
    });
}

void TranscriptionView::showPlaybackError(const QString& message) {
    if (message != d->playbackError->text()) announce(this, message);
    d->playbackError->setText(message);
    d->playbackError->setToolTip(message);
    d->playbackError->setVisible(!message.isEmpty());
}

// ---- keys -------------------------------------------------------------------------------------

bool TranscriptionView::handleKey(QKeyEvent* event) {
    TranscriptionEngine* engine = d->engine;
    if (!event || event->type() != QEvent::KeyPress || !engine || !isVisible()) return false;
    // The save dialog and every text field keep their keys.
    if (d->saveSheetShown || d->saveDialog->isVisible() || isTextInputFocused()) return false;

    if (handleCommandShortcut(event)) return true;
    if (handlePlainShortcut(event)) return true;

    const int key = event->key();
    // Only the plain keys edit a selected note: Alt+arrows move the loop, as they do everywhere
    // else in the window, and must not nudge a note left selected in the grid.
    const bool plainEditKey = !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (plainEditKey && !engine->isRecording() && engine->selectedNote()) {
        if (event->isAutoRepeat()) return false;
        const NoteIdentifier note = *engine->selectedNote();
        using Edit = GridPane::NoteEdit;
        switch (key) {
            case Qt::Key_Backspace:
            case Qt::Key_Delete:
                // On a deleted note, shown faintly, the same key brings it back.
                d->grid->editSelected(engine->showsDeletedNoteAt(note.voice, note.gridPosition) ? Edit::revive : Edit::remove);
                return true;
            case Qt::Key_Escape: d->grid->letGoOfSelection(); return true;
            case Qt::Key_Left: d->grid->editSelected(Edit::earlier); return true;
            case Qt::Key_Right: d->grid->editSelected(Edit::later); return true;
            case Qt::Key_Down: d->grid->editSelected(Edit::voiceDown); return true;
            case Qt::Key_Up: d->grid->editSelected(Edit::voiceUp); return true;
            default: break;
        }
    }

    if (event->isAutoRepeat()) return false;
    const QString character = keyCharacter(*event);
    if (character.isEmpty()) return false;
    // The time is read now, while the key is handled, from the monotonic clock, and the speed
    // the song plays at with it.
    engine->setPlaybackSpeed(d->playbackSpeed());
    return engine->handleKey(character, d->clock());
}

bool TranscriptionView::handleCommandShortcut(QKeyEvent* event) {
    const Qt::KeyboardModifiers modifiers = event->modifiers() & shortcutModifiers;
    if (!(modifiers & Qt::ControlModifier) || (modifiers & (Qt::AltModifier | Qt::MetaModifier)) || event->isAutoRepeat()) {
        return false;
    }
    TranscriptionEngine* engine = d->engine;
    const bool shift = modifiers & Qt::ShiftModifier;
    const int key = event->key();
    const bool hasPasses = !engine->passes().empty();

    if ((key == Qt::Key_Backspace || key == Qt::Key_Delete) && !shift) {
        if (hasPasses) requestClear();
        return true;
    }
    const QString character = keyCharacter(*event);
    if (character == QLatin1String("z")) {
        if (shift) {
            redo();
        } else {
            undo();
        }
        return true;
    }
    if (shift) {
        if (character == QLatin1String("s")) {
            if (hasPasses) presentSaveSheet();
            return true;
        }
        return false;
    }
    if (character == QLatin1String("s")) {
        if (engine->editingPatternID()) {
            emit updatePatternRequested();
        } else if (hasPasses) {
            presentSaveSheet();
        }
        return true;
    }
    if (character == QLatin1String("t")) {
        if (d->loadedPattern) d->tags->addTagAtSongTime();
        return true;
    }
    if (character == QLatin1String("w")) {
        emit closeRequested();
        return true;
    }
    return false;
}

bool TranscriptionView::handlePlainShortcut(QKeyEvent* event) {
    if ((event->modifiers() & shortcutModifiers) != Qt::NoModifier || event->isAutoRepeat()) return false;
    TranscriptionEngine* engine = d->engine;
    const QString character = keyCharacter(*event);
    if (character == QLatin1String("r")) {
        toggleRecording();
        return true;
    }
    if (character == QLatin1String("p")) {
        // The keys stay where they are: what "p" did is told.
        if (engine->passes().empty() || d->totalPositions() < 1) {
            announce(this, QStringLiteral("No pattern to play"));
            return true;
        }
        const bool wasPlaying = d->player.isPlaying();
        togglePatternPlayback();
        if (wasPlaying) {
            announce(this, QStringLiteral("Pattern stopped"));
        } else if (d->player.isPlaying()) {
            announce(this, QStringLiteral("Pattern playing"));
        }
        return true;
    }
    if (character == QLatin1String("1")) {
        engine->setRecordingMode(RecordingMode::add);
        return true;
    }
    if (character == QLatin1String("2")) {
        engine->setRecordingMode(RecordingMode::replace);
        return true;
    }
    return false;
}

}  // namespace ostinel::ui
