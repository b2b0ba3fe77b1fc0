#include "ui/window/ContentView.h"

#include "platform/Console.h"
#include "transcription/PatternPlayer.h"
#include "transcription/PatternStore.h"
#include "transcription/TranscriptionEngine.h"
#include "ui/common/Announce.h"
#include "ui/common/Focus.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/Theme.h"
#include "ui/common/UnsavedFiles.h"
#include "ui/player/AlignmentPanel.h"
#include "ui/player/PlayerView.h"
#include "ui/player/TransportRow.h"
#include "ui/stems/StemMixerPanel.h"
#include "ui/transcription/TranscriptionView.h"
#include "ui/waveform/WaveformSection.h"
#include "ui/waveform/WaveformView.h"
#include "ui/window/DetailViews.h"
#include "ui/window/LibrarySidebar.h"
#include "ui/window/SongImport.h"
#include "ui/window/SongLoading.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QSettings>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

namespace ostinel::ui {

namespace {

const QString stemMixerVisibleKey = QStringLiteral("stemMixerVisible");
const QString sidebarWidthKey = QStringLiteral("mainWindow/sidebarWidth");
const QString playerHeightWithToolKey = QStringLiteral("mainWindow/playerHeightWithTool");

/// The detail area's background behind the workspace split.
class WorkspaceBackground : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Theme::color(ThemeToken::Background));
    }
};

/// Holds the player and the tool, and is the one area that scrolls them together. It asks the
/// window for their whole minimum only up to what the window's own smallest size leaves it, so the
/// window's minimum stays the usual one whatever the font: beyond that (texts twice the size on a
/// screen that does not scale) the pair keeps its own minimum inside and scrolls as one, every
/// control a scroll away, instead of pinning the window at the screen's whole size.
class WorkspaceScroll : public QScrollArea {
public:
    /// The workspace's room in the window at its smallest (800 x 600): the sidebar at its
    /// narrowest beside it, the menu bar of a font twice the size above it.
    static constexpr QSize roomInTheSmallestWindow{800 - LibrarySidebar::minimumWidth - 1, 600 - 80};

    explicit WorkspaceScroll(QWidget* parent) : QScrollArea(parent) {
        setObjectName(QStringLiteral("workspaceScroll"));
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setFocusPolicy(Qt::NoFocus);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        viewport()->setAutoFillBackground(false);
    }

    QSize minimumSizeHint() const override {
        if (!widget()) return QScrollArea::minimumSizeHint();
        return widget()->minimumSizeHint().boundedTo(roomInTheSmallestWindow);
    }
    QSize sizeHint() const override { return widget() ? widget()->sizeHint() : QScrollArea::sizeHint(); }

protected:
    bool viewportEvent(QEvent* event) override {
        // The pair's minimum changed (the mixer shown, the tool opened): the window hears of it.
        if (event->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::viewportEvent(event);
    }
};

/// The waveform's place: it asks for its usual height and gives way down to its minimum, before
/// the transport row below it is pushed out of view.
class WaveformSlot : public QStackedWidget {
public:
    void setPreferredHeight(int height) {
        if (height == preferred_) return;
        preferred_ = height;
        updateGeometry();
    }
    QSize sizeHint() const override { return {QStackedWidget::sizeHint().width(), preferred_}; }

private:
    int preferred_ = WaveformSection::sectionHeight;
};

/// The split of the player above the tool. Its divider is a hairline with a grip of dots centred
/// under the player's main column: the style's own grip sits at the middle of the whole width,
/// which with the stem mixer open lies under the mixer column, away from what it resizes.
class WorkspaceSplit : public QSplitter {
public:
    WorkspaceSplit() : QSplitter(Qt::Vertical) {}

    /// The column the grip is centred under (none: the divider's middle).
    void setGripColumn(QWidget* column) { gripColumn_ = column; }
    QRect gripColumnRect() const {
        if (!gripColumn_) return {};
        return QRect(gripColumn_->mapTo(this, QPoint()), gripColumn_->size());
    }

protected:
    QSplitterHandle* createHandle() override;

private:
    QPointer<QWidget> gripColumn_;
};

class WorkspaceSplitHandle : public QSplitterHandle {
public:
    WorkspaceSplitHandle(Qt::Orientation orientation, WorkspaceSplit* parent)
        : QSplitterHandle(orientation, parent), split_(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Theme::color(ThemeToken::Background));
        p.fillRect(QRect(0, height() / 2, width(), 1), Theme::color(ThemeToken::SecondaryText, 0.18));
        QRect under = split_->gripColumnRect();
        if (!under.isValid()) under = rect();
        const int centre = under.center().x();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::color(ThemeToken::SecondaryText, 0.6));
        for (int i = -2; i <= 2; ++i) p.drawEllipse(QPointF(centre + i * 5, height() / 2.0), 1.2, 1.2);
    }

private:
    WorkspaceSplit* split_;
};

QSplitterHandle* WorkspaceSplit::createHandle() { return new WorkspaceSplitHandle(orientation(), this); }

/// The sidebar's background: the theme background at 0.92 over the window.
class SidebarBackground : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Theme::color(ThemeToken::Background, 0.92));
        p.fillRect(QRect(width() - 1, 0, 1, height()), Theme::color(ThemeToken::SecondaryText, 0.18));
    }
};

/// Calls back when a widget is resized or shown.
class ResizeWatcher : public QObject {
public:
    ResizeWatcher(QWidget* watched, std::function<void()> changed) : QObject(watched), changed_(std::move(changed)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show) changed_();
        return false;
    }

private:
    std::function<void()> changed_;
};

}  // namespace

void ContentView::SessionDeleter::operator()(TranscriptionEngine* session) const {
    // A session may be replaced from inside one of its own view's signals; it goes once the
    // event loop is back, after every caller up the stack has returned.
    if (session) session->deleteLater();
}

ContentView::ContentView(AppServices& services, QWidget* parent)
    : QWidget(parent), services_(services), patternPlayer_(std::make_unique<PatternPlayer>()) {
    setObjectName(QStringLiteral("contentView"));
    installKeyboardAccess();  // the focus ring and the screen reader's view of the hand-drawn controls
    songlessSession_ = makeSession(std::nullopt);
    current_ = songlessSession_.get();
    stemMixerVisible_ = QSettings().value(stemMixerVisibleKey, false).toBool();

    buildLayout();
    bindCurrentSession();

    connect(&services_.library, &Library::songsChanged, this, [this] {
        updateDetail();
        updateWindowTitle();
    });
    connect(&services_.patternStore, &PatternStore::patternsChanged, this, [this] {
        updateMarkers();
        if (transcriptionView_) transcriptionView_->setLoadedPattern(loadedPattern());
    });
    // What a full disk kept in memory is written as soon as the disk takes files again.
    retryUnsavedFiles(services_, this);

    qApp->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (const std::optional<Part> part = partOf(now)) {
            lastFocusInPart_[*part] = now;
            lastPart_ = part;
        }
    });
    updateDetail();
    updateWindowTitle();
}

ContentView::~ContentView() {
    qApp->removeEventFilter(this);
    // The last settings write changes the library; the window being torn down around the
    // sidebar must not rebuild its rows in answer.
    QObject::disconnect(&services_.library, nullptr, sidebar_, nullptr);
    QObject::disconnect(&services_.library, nullptr, this, nullptr);
    if (player_) player_->flushPendingWrites();
    if (transcriptionView_) transcriptionView_->setSession(nullptr);
    patternPlayer_->stop();
    // The views hold the pattern player and the sessions: they go first.
    delete splitter_;
    splitter_ = nullptr;
    player_ = nullptr;
    transcriptionView_ = nullptr;
}

// --- Layout -----------------------------------------------------------------------------------

void ContentView::buildLayout() {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName(QStringLiteral("mainSplit"));
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);
    layout->addWidget(splitter_);

    auto* sidebarHost = new SidebarBackground(splitter_);
    auto* sidebarLayout = new QVBoxLayout(sidebarHost);
    sidebarLayout->setContentsMargins(0, 0, 1, 0);  // the divider line stays visible
    sidebar_ = new LibrarySidebar(services_.library, services_.patternStore, sidebarHost);
    sidebarLayout->addWidget(sidebar_);
    sidebarHost->setMinimumWidth(LibrarySidebar::minimumWidth);
    sidebarHost->setMaximumWidth(sidebar_->QWidget::maximumWidth());
    connect(sidebar_, &LibrarySidebar::addSongRequested, this, &ContentView::requestOpenPanel);
    connect(sidebar_, &LibrarySidebar::songClicked, this, &ContentView::selectSong);
    connect(sidebar_, &LibrarySidebar::patternClicked, this, &ContentView::selectPattern);
    connect(sidebar_, &LibrarySidebar::deleteSongRequested, this, &ContentView::requestDeleteSong);
    connect(sidebar_, &LibrarySidebar::deletePatternRequested, this, &ContentView::requestDeletePattern);
    import_ = new SongImport(this);
    importTimer_ = new QTimer(this);
    // Often enough that the list fills as the files are read, seldom enough that a batch (and its
    // one save) stays small beside what the window has to draw.
    importTimer_->setInterval(150);
    connect(importTimer_, &QTimer::timeout, this, [this] {
        takeImportResults();
        showImportProgress();
    });
    connect(import_, &SongImport::finished, this, &ContentView::finishImport);
    connect(sidebar_, &LibrarySidebar::stopImportRequested, this, &ContentView::stopImport);

    detail_ = new QStackedWidget(splitter_);
    detail_->setObjectName(QStringLiteral("detail"));
    // Stacks only lay out their pages: a reader would call out a nameless "layered pane" each
    // time the keyboard enters one.
    setAccessibleRole(detail_, QAccessible::Client);
    emptyState_ = new EmptyStateView(detail_);
    connect(emptyState_, &EmptyStateView::addSongRequested, this, &ContentView::requestOpenPanel);
    connect(emptyState_, &EmptyStateView::filesDropped, this, &ContentView::importFiles);
    failureView_ = new LoadFailureView(detail_);
    connect(failureView_, &LoadFailureView::locateRequested, this, &ContentView::locateFailedSong);
    connect(failureView_, &LoadFailureView::removeRequested, this, [this] {
        if (loadFailure_) requestDeleteSong(loadFailure_->songID);
    });
    buildWorkspace();
    detail_->addWidget(emptyState_);
    detail_->addWidget(failureView_);
    detail_->addWidget(workspace_);

    splitter_->addWidget(sidebarHost);
    splitter_->addWidget(detail_);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    // The library column comes back as wide as the musician left it.
    const int keptWidth = QSettings().value(sidebarWidthKey, 0).toInt();
    splitter_->setSizes({keptWidth > 0 ? keptWidth : sidebar_->sizeHint().width(), 10000});
    connect(splitter_, &QSplitter::splitterMoved, this,
            [this] { QSettings().setValue(sidebarWidthKey, splitter_->sizes().value(0)); });
}

void ContentView::buildWorkspace() {
    workspace_ = new WorkspaceBackground(detail_);
    workspace_->setObjectName(QStringLiteral("workspace"));
    auto* layout = new QVBoxLayout(workspace_);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new WorkspaceScroll(workspace_);
    auto* split = new WorkspaceSplit;
    workspaceSplit_ = split;
    workspaceSplit_->setObjectName(QStringLiteral("workspaceSplit"));
    workspaceSplit_->setChildrenCollapsible(false);
    scroll->setWidget(workspaceSplit_);
    layout->addWidget(scroll);

    // One pane for the window's life: the arrangements only show or hide the tool below it, so
    // the pane's state and the waveform's zoom survive.
    player_ = new PlayerView(services_, workspaceSplit_);
    setIdentifier(player_, QStringLiteral("playerView"));
    player_->transportRow()->setPlayPressHandler([this] { return takePlayPressWhileLoading(); });
    waveform_ = new WaveformSection(services_.engine);
    // While a song's file is decoded a spinner stands in the waveform's place; the section's
    // own spinner follows there while it computes the peaks.
    waveformSlot_ = new WaveformSlot;
    waveformSlot_->setObjectName(QStringLiteral("waveformSlot"));
    setAccessibleRole(waveformSlot_, QAccessible::Client);
    loadingView_ = new SongLoadingView(waveformSlot_);
    waveformSlot_->addWidget(waveform_);
    waveformSlot_->addWidget(loadingView_);
    // As tall as the section may be: a tall pane gives it its spare room, up to its largest.
    waveform_->setMinimumHeight(WaveformSection::heightBesideTheTool);
    waveformSlot_->setMinimumHeight(WaveformSection::heightBesideTheTool);
    waveformSlot_->setMaximumHeight(waveform_->maximumHeight());
    waveformSlot_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    waveformSlot_->setCurrentWidget(waveform_);
    player_->setWaveformWidget(waveformSlot_);
    mixer_ = new StemMixerPanel(services_);
    player_->setMixerWidget(mixer_);
    // The mixer's column grows or shrinks (its cards filled in, a split's strips): the height
    // beside the tool is shared anew.
    if (auto* area = mixer_->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly); area && area->widget()) {
        new ResizeWatcher(area->widget(), [this] { QTimer::singleShot(0, this, &ContentView::sizeToolSplit); });
    }
    player_->setStemMixerVisible(stemMixerVisible_);
    connect(player_, &PlayerView::alignmentModeChanged, this, &ContentView::setAlignmentMode);
    connect(player_, &PlayerView::renamePresentedChanged, this, &ContentView::setRenamePresented);
    connect(player_, &PlayerView::stemMixerVisibleChanged, this, &ContentView::setStemMixerVisible);
    connect(player_, &PlayerView::notateSelectionRequested, this,
            [this](double start, double end) { requestNotate({start, end}); });
    connect(waveform_, &WaveformSection::markerTapped, this, &ContentView::markerTapped);
    // The Align hint says to zoom in while the waveform's beats are too close to grab.
    connect(waveform_->view(), &WaveformView::zoomToGrabBeatsChanged, player_->alignmentPanel(),
            &AlignmentPanel::setZoomNeededToGrabBeats);
    player_->alignmentPanel()->setZoomNeededToGrabBeats(waveform_->view()->needsZoomToGrabBeats());

    transcriptionView_ = new TranscriptionView(*patternPlayer_, workspaceSplit_);
    setIdentifier(transcriptionView_, QStringLiteral("transcriptionView"));
    transcriptionView_->setMinimumHeight(toolMinimumHeight);
    transcriptionView_->setCurrentSongTime([engine = &services_.engine] { return engine->heardPosition(); });
    transcriptionView_->setPlaybackSpeed([engine = &services_.engine] { return engine->playbackSpeed(); });
    connect(transcriptionView_, &TranscriptionView::savePatternRequested, this, &ContentView::savePattern);
    // A save that works again after a failing one (a full disk freed) is told as the failure was.
    connect(&services_.patternStore, &PatternStore::saveFailureChanged, this,
            [this, failing = services_.patternStore.hasUnsavedChanges()]() mutable {
                const bool now = services_.patternStore.hasUnsavedChanges();
                if (failing && !now) announce(this, QStringLiteral("Patterns saved"));
                failing = now;
            });
    connect(transcriptionView_, &TranscriptionView::updatePatternRequested, this, &ContentView::updateLoadedPattern);
    connect(transcriptionView_, &TranscriptionView::addTagRequested, this, &ContentView::addTag);
    connect(transcriptionView_, &TranscriptionView::removeTagRequested, this, &ContentView::removeTag);
    connect(transcriptionView_, &TranscriptionView::renameTagRequested, this, &ContentView::renameTag);
    connect(transcriptionView_, &TranscriptionView::closeRequested, this, &ContentView::requestCloseTool);
    workspaceSplit_->addWidget(player_);
    workspaceSplit_->addWidget(transcriptionView_);
    workspaceSplit_->setStretchFactor(0, 0);
    workspaceSplit_->setStretchFactor(1, 1);
    transcriptionView_->hide();
    // The player's height over the tool comes back as the musician last dragged it.
    if (const int kept = QSettings().value(playerHeightWithToolKey, 0).toInt(); kept > 0) keptPlayerHeightWithTool_ = kept;
    connect(workspaceSplit_, &QSplitter::splitterMoved, this, [this] {
        toolSplitSizedByUser_ = true;
        keptPlayerHeightWithTool_ = workspaceSplit_->sizes().value(0);
        QSettings().setValue(playerHeightWithToolKey, *keptPlayerHeightWithTool_);
    });
    // The split is sized after the splitter has laid out its new size itself.
    new ResizeWatcher(workspaceSplit_, [this] { QTimer::singleShot(0, this, &ContentView::sizeToolSplit); });
    // The player places the mixer beside or under it by the room the window leaves it, the
    // library column given up to its narrowest.
    new ResizeWatcher(scroll->viewport(), [this, scroll] {
        QWidget* sidebar = splitter_ ? splitter_->widget(0) : nullptr;
        // The splitter narrows it to its set minimum, else to its hint's.
        const int narrowest = sidebar && sidebar->minimumWidth() > 0 ? sidebar->minimumWidth()
                                                                     : (sidebar ? sidebar->minimumSizeHint().width() : 0);
        const int spare = sidebar ? std::max(0, sidebar->width() - narrowest) : 0;
        player_->setRoomWidth(scroll->viewport()->width() + spare);
    });
    // The divider's grip lies under the player's main column, and follows it as the mixer
    // slides in and narrows it.
    split->setGripColumn(player_->mainColumn());
    new ResizeWatcher(player_->mainColumn(), [split = QPointer<QSplitter>(split)] {
        if (split && split->count() > 1) split->handle(1)->update();
    });
}

void ContentView::setWaveformPreferredHeight(int height) { static_cast<WaveformSlot*>(waveformSlot_)->setPreferredHeight(height); }

WaveformView* ContentView::waveformView() const { return waveform_->view(); }

QWidget* ContentView::currentDetail() const {
    return detail_->currentWidget();
}

bool ContentView::isShowingLoadFailure() const {
    return detail_->currentWidget() == failureView_;
}

void ContentView::updateDetail() {
    const bool selectedExists = selectedSongId_ && services_.library.songs().end() !=
                                                       std::find_if(services_.library.songs().begin(),
                                                                    services_.library.songs().end(),
                                                                    [this](const Song& s) { return s.id == *selectedSongId_; });
    QWidget* page = emptyState_;
    if (selectedExists) {
        page = (loadFailure_ && loadFailure_->songID == *selectedSongId_) ? static_cast<QWidget*>(failureView_)
                                                                            : workspace_;
    }
    if (detail_->currentWidget() != page) detail_->setCurrentWidget(page);
    updateSidebarSelection();
}

void ContentView::updateSidebarSelection() {
    sidebar_->setSelection(selectedSongId_, selectedPatternId_);
}

QString ContentView::windowTitleText() const {
    if (selectedSongId_) {
        for (const Song& song : services_.library.songs()) {
            if (song.id == *selectedSongId_) return song.title + QStringLiteral(" — Ostinel");
        }
    }
    return QStringLiteral("Ostinel");
}

void ContentView::updateWindowTitle() {
    const QString title = windowTitleText();
    if (title == lastWindowTitle_) return;
    lastWindowTitle_ = title;
    emit windowTitleTextChanged(title);
}

void ContentView::flushPendingWrites() {
    if (player_) player_->flushPendingWrites();
}

// --- Flags ------------------------------------------------------------------------------------

void ContentView::setAlignmentMode(bool on) {
    if (alignmentMode_ == on) return;
    alignmentMode_ = on;
    if (player_->alignmentMode() != on) player_->setAlignmentMode(on);
    waveform_->setAlignmentMode(on);
}

void ContentView::setRenamePresented(bool on) {
    if (renamePresented_ == on) return;
    renamePresented_ = on;
    if (player_->renamePresented() != on) player_->setRenamePresented(on);
}

void ContentView::setStemMixerVisible(bool on) {
    if (stemMixerVisible_ == on) return;
    stemMixerVisible_ = on;
    QSettings().setValue(stemMixerVisibleKey, on);
    if (player_->stemMixerVisible() != on) player_->setStemMixerVisible(on);
    // Beside the tool, the player makes room for the mixer's strips where the window has it.
    if (showTool_) QTimer::singleShot(0, this, &ContentView::sizeToolSplit);
}

// --- Pattern markers --------------------------------------------------------------------------

QList<WaveformTagMarker> ContentView::patternMarkers() const {
    QList<WaveformTagMarker> markers;
    if (!loadedSongId_) return markers;
    const Uuid song = toUuid(*loadedSongId_);
    for (const Pattern& pattern : services_.patternStore.patterns()) {
        if (pattern.songID != song) continue;
        for (const PatternTag& tag : pattern.tags) {
            WaveformTagMarker marker;
            marker.id = toQUuid(tag.id);
            marker.patternID = toQUuid(pattern.id);
            marker.timestamp = tag.timestamp;
            marker.endTimestamp = tag.endTimestamp;
            marker.label = QString::fromStdString(tag.label.value_or(pattern.name));
            markers.append(marker);
        }
    }
    return markers;
}

void ContentView::updateMarkers() {
    if (waveform_) waveform_->setPatternMarkers(patternMarkers());
}

}  // namespace ostinel::ui
