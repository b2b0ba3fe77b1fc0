#include "ui/player/PlayerView.h"

#include "ui/common/Announce.h"
#include "ui/common/DialogService.h"
#include "ui/common/EditableTitleView.h"
#include "ui/common/FocusInView.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/NumberInput.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/Theme.h"
#include "ui/player/AlignmentPanel.h"
#include "ui/player/BottomRow.h"
#include "ui/player/LinkButton.h"
#include "ui/player/NotateButton.h"
#include "ui/player/SongSettingsWriteBack.h"
#include "ui/player/TempoPanels.h"
#include "ui/player/TransportRow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

namespace {

const QString stemMixerVisibleKey = QStringLiteral("stemMixerVisible");
constexpr int toolbarHeight = 44;

/// The stem mixer column's frame: the page background with a faint accent rule on its leading
/// edge, so it reads as a column beside the main column.
class MixerHost : public QWidget {
public:
    explicit MixerHost(QWidget* parent) : QWidget(parent) {
        setObjectName("stemMixerInspector");
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);  // the panel is the column's whole 320
        layout->setSpacing(0);
        connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::color(ThemeToken::Background));
        painter.fillRect(QRect(0, 0, 1, height()), Theme::color(ThemeToken::Accent, 0.12));
    }
};

/// The main column's scroll area. Its content keeps one width whether the bar shows or not: the
/// bar's room stays free beside it, so nothing moves sideways when a panel (Align's) brings the
/// bar, and nothing moves back when it goes.
class ColumnScroll : public QScrollArea {
public:
    ColumnScroll() {
        connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &ColumnScroll::keepBarRoom);
        keepBarRoom();
    }

    /// Leaves the view's last `height` pixels empty: what would show only its top there is not
    /// shown at all.
    void setFootCover(int height) {
        if (height == footCover_) return;
        footCover_ = height;
        keepBarRoom();
    }
    int footCover() const { return footCover_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        keepBarRoom();
    }

private:
    void keepBarRoom() {
        const bool barShown = verticalScrollBar()->maximum() > verticalScrollBar()->minimum();
        const int room = barShown ? 0 : verticalScrollBar()->sizeHint().width();
        if (viewportMargins() != QMargins(0, 0, room, footCover_)) setViewportMargins(0, 0, room, footCover_);
    }

    int footCover_ = 0;
};

}  // namespace

// --- Body: the main column and the sliding mixer column ---------------------------------------

class PlayerView::Body : public QWidget {
public:
    Body(QScrollArea* column, std::function<int()> columnMinimum, std::function<void()> arranged, QWidget* parent)
        : QWidget(parent),
          column_(column),
          columnMinimum_(std::move(columnMinimum)),
          arranged_(std::move(arranged)),
          mixer_(new MixerHost(this)) {
        setObjectName("playerBody");
        column_->setParent(this);
        mixer_->hide();
        animation_.setDuration(280);
        animation_.setEasingCurve(QEasingCurve::OutCubic);
        QObject::connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            progress_ = value.toDouble();
            arrange();
        });
    }

    MixerHost* mixer() const { return mixer_; }
    bool isAnimating() const { return animation_.state() == QAbstractAnimation::Running; }
    bool isMixerBelow() const { return below_; }

    /// The mixer under the player, in the main column's scrolling content (which then holds it),
    /// or beside it in a column of its own.
    void setMixerBelow(bool below) {
        if (below == below_) return;
        below_ = below;
        animation_.stop();
        progress_ = mixerShown_ ? 1.0 : 0.0;
        if (!below) {
            mixer_->setParent(this);
            mixer_->setMinimumHeight(0);
        }
        refreshMinimum();
        arrange();
    }

    void setMixerShown(bool shown, bool animated) {
        if (shown != mixerShown_) {
            // The window makes room for the mixer at once: it never lies over the column.
            mixerShown_ = shown;
            refreshMinimum();
        }
        const double target = shown ? 1.0 : 0.0;
        animation_.stop();
        if (!animated || !isVisible() || below_) {
            progress_ = target;
            arrange();
            return;
        }
        animation_.setStartValue(progress_);
        animation_.setEndValue(target);
        animation_.start();
    }

    /// The column's narrowest width, beside the mixer's 320 (more with a larger font) while the
    /// mixer is shown.
    QSize minimumSizeHint() const override {
        return QSize(columnMinimum_() + (mixerShown_ && !below_ ? mixerColumnWidth() : 0), 0);
    }

    int mixerColumnWidth() const { return std::max(mixerWidth, mixer_->minimumSizeHint().width()); }

    /// Tells the layouts above when the column's narrowest width changed.
    void refreshMinimum() {
        const int minimum = minimumSizeHint().width();
        if (minimum == lastMinimum_) return;
        lastMinimum_ = minimum;
        updateGeometry();
    }

    void arrange() {
        const int w = width();
        const int h = height();
        if (below_) {
            // The column lays the mixer out under the player.
            column_->setGeometry(0, 0, w, h);
            mixer_->setVisible(mixerShown_);
            arranged_();
            return;
        }
        // The main column takes the width the mixer leaves, also while it slides.
        const int mixerWidth = mixerColumnWidth();
        const int shown = int(std::lround(mixerWidth * progress_));
        column_->setGeometry(0, 0, std::max(0, w - shown), h);
        mixer_->setGeometry(w - shown, 0, mixerWidth, h);
        mixer_->setVisible(shown > 0);
        arranged_();
    }

protected:
    void resizeEvent(QResizeEvent*) override { arrange(); }
    bool event(QEvent* event) override {
        // The mixer asks for more width (a larger font): the column gives it up, or the pane grows.
        if (event->type() == QEvent::LayoutRequest) {
            refreshMinimum();
            arrange();
        }
        return QWidget::event(event);
    }

private:
    QScrollArea* column_;
    std::function<int()> columnMinimum_;
    std::function<void()> arranged_;
    MixerHost* mixer_;
    QVariantAnimation animation_;
    double progress_ = 0.0;
    bool mixerShown_ = false;
    bool below_ = false;
    int lastMinimum_ = -1;
};

// --- PlayerView ------------------------------------------------------------------------------

PlayerView::PlayerView(AppServices& services, QWidget* parent)
    : QWidget(parent),
      services_(services),
      writeBack_(new SongSettingsWriteBack(services.engine, services.library, 300, this)),
      title_(new EditableTitleView(this)),
      mixToggle_(new SymbolButton(QStringLiteral("slider.horizontal.3"), this)),
      column_(new ColumnScroll),
      columnContent_(new QWidget),
      waveformSlot_(new QWidget),
      alignment_(new AlignmentPanel(services.engine)),
      transport_(new TransportRow(services.engine)),
      notate_(new NotateButton),
      speed_(new SpeedPanel(services.engine)),
      tempo_(new TempoPanel(services.engine)),
      bottomRow_(new BottomRow(transport_, notate_, speed_, tempo_)) {
    setObjectName("playerView");
    AudioEngine& engine = services_.engine;

    // Toolbar strip: the title centred, the Mix toggle at the trailing end.
    auto* toolbar = new QWidget(this);
    toolbar->setObjectName("playerToolbar");
    toolbar->setFixedHeight(toolbarHeight);
    auto* bar = new QHBoxLayout(toolbar);
    bar->setContentsMargins(12, 4, 12, 4);
    mixToggle_->setCheckable(true);
    mixToggle_->setFocusPolicy(Qt::TabFocus);
    mixToggle_->setSymbolSize(18);
    mixToggle_->setContentPadding(8, 6);
    mixToggle_->setTint(ThemeToken::SecondaryText);
    mixToggle_->setCheckedTint(ThemeToken::Accent);
    bar->addSpacing(mixToggle_->sizeHint().width());
    bar->addStretch(1);
    bar->addWidget(title_, 0, Qt::AlignCenter);
    bar->addStretch(1);
    bar->addWidget(mixToggle_, 0, Qt::AlignVCenter);

    // Main column: scrolls when the window is too short, never cuts a control off.
    column_->setObjectName("playerMainColumn");
    column_->setFrameShape(QFrame::NoFrame);
    column_->setWidgetResizable(true);
    column_->setFocusPolicy(Qt::NoFocus);
    column_->viewport()->setAutoFillBackground(false);
    column_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    column_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    columnContent_->setObjectName("playerColumnContent");
    columnContent_->setAutoFillBackground(false);
    waveformSlot_->setObjectName("waveformSlot");
    auto* slotLayout = new QVBoxLayout(waveformSlot_);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    slotLayout->setSpacing(0);
    // The slot is no taller than the waveform may be: past that, a tall pane's room goes to the
    // spaces around the player, not between the waveform and the transport row.
    slotLayout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    alignment_->setParent(columnContent_);
    alignment_->hide();
    alignment_->installEventFilter(this);
    waveformSlot_->setParent(columnContent_);
    bottomRow_->setParent(columnContent_);
    buildColumnLayout();
    column_->setWidget(columnContent_);

    body_ = new Body(
        column_, [this] { return columnMinimumWidth(); }, [this] {
            updateBottomRowForm();
            updateDensity();
            keepTransportInView();
            keepPanelsWholeAtTheFoot();
            revealAlignmentControls();
            if (!embedded_) QMetaObject::invokeMethod(this, &PlayerView::fitMixerBelow, Qt::QueuedConnection);
        },
        this);
    connect(bottomRow_, &BottomRow::formChanged, this, &PlayerView::updateDensity, Qt::QueuedConnection);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(toolbar);
    stack->addWidget(body_, 1);

    // Title and rename.
    connect(&services_.library, &Library::songsChanged, this, &PlayerView::showTitle);
    connect(title_, &EditableTitleView::renameRequested, this, [this](const QString& title) {
        if (!songId()) return;
        const QString old = title_->title();
        // Two songs of one title could not be told apart in the library, which refuses it.
        if (!services_.library.renameSong(*songId(), title) && services_.library.isTitleInUse(title, songId())) {
            DialogService::instance().warn(
                this, QStringLiteral("Couldn't rename “%1”").arg(old),
                QStringLiteral("Another song in the library is already called “%1”. Choose a title no other song has.")
                    .arg(title));
        }
    });
    connect(title_, &EditableTitleView::popoverPresentedChanged, this, [this](bool presented) {
        if (presented == renamePresented_) return;
        renamePresented_ = presented;
        emit renamePresentedChanged(presented);
    });

    // Mix toggle and the stored visibility.
    stemMixerVisible_ = QSettings().value(stemMixerVisibleKey, false).toBool();
    connect(mixToggle_, &QAbstractButton::clicked, this, [this] { setStemMixerVisible(!stemMixerVisible_); });
    showMixToggle();
    body_->setMixerShown(stemMixerVisible_, false);

    // Controls that reach the pane.
    // The buttons keep the keyboard where it was: what they did is told.
    connect(tempo_, &TempoPanel::alignmentToggleRequested, this, [this] {
        // The panel comes (or goes) above "Align": it stays under the pointer that pressed it
        // (where it was in view to be pressed).
        // Held in the window's frame, not the column's: the panel may widen the column (a large
        // font), which is no reason to let Align go.
        QWidget* align = tempo_->alignButton();
        const QRect shown(align->mapTo(column_->viewport(), QPoint()), align->size());
        alignPinnedAt_.reset();
        if (column_->viewport()->rect().contains(shown)) alignPinnedAt_ = align->mapTo(window(), QPoint()).y();
        alignPinnedView_ = window()->size();
        pinningAlign_ = true;
        setAlignmentMode(!alignmentMode_);
        pinningAlign_ = false;
        QTimer::singleShot(0, this, &PlayerView::holdAlignInPlace);
        announce(this, alignmentMode_ ? tr("Align metronome on") : tr("Align metronome off"));
    });
    connect(alignment_, &AlignmentPanel::doneRequested, this, [this] {
        if (!alignmentMode_) return;
        setAlignmentMode(false);
        // Back where the mode was opened: "Align" in view (the keyboard goes back to it), also
        // when the tool's pane resizes for the panel gone and asks for the transport row.
        alignShownAfterDone_ = window()->size();
        QTimer::singleShot(0, this, [this] {
            if (alignmentMode_) return;
            if (QLayout* layout = columnContent_->layout()) layout->activate();
            column_->ensureWidgetVisible(tempo_->alignButton(), 0, 8);
        });
        announce(this, tr("Align metronome off"));
    });
    connect(notate_, &QAbstractButton::clicked, this, [this] {
        if (const auto& loop = services_.engine.loopRegion()) {
            emit notateSelectionRequested(loop->lowerBound, loop->upperBound);
        }
    });
    connect(&engine, &AudioEngine::loopRegionChanged, this, &PlayerView::showLoop);
    // A placement held while the keyboard was in the mixer is made once it has left.
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this] {
        if (stemMixerVisible_) placeMixer();
    });
    // Notate takes the width of the song's longest region when the song comes, not when a loop
    // does: nothing moves when it appears.
    const auto fitNotate = [this] { notate_->setLongestTime(services_.engine.duration()); };
    connect(&engine, &AudioEngine::durationChanged, this, fitNotate);
    fitNotate();
    connect(&engine, &AudioEngine::audioFileURLChanged, this, &PlayerView::showAlignmentPanel);
    // Quitting with a dial just released must not lose the last change.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &PlayerView::flushPendingWrites);

    showLoop();
    showTitle();
}

PlayerView::~PlayerView() {
    // The pane's widgets go after this: a focus moved among them finds no pane to place.
    disconnect(focusWatch_);
    writeBack_->flush();
}

const std::optional<QUuid>& PlayerView::songId() const { return writeBack_->songId(); }

void PlayerView::setSongId(std::optional<QUuid> id) {
    // A refusal beside a field speaks of the text typed for the song on show, not of the next one.
    if (id != songId()) {
        speed_->fieldNotice()->say({});
        tempo_->bpmNotice()->say({});
        tempo_->countInNotice()->say({});
    }
    writeBack_->setSongId(id);
    showTitle();
}

void PlayerView::buildColumnLayout() {
    delete columnContent_->layout();
    auto* stack = new QVBoxLayout(columnContent_);
    const int inset = columnInset();
    const int side = columnSideInset();
    stack->setContentsMargins(side, inset, side, inset);
    stack->setSpacing(0);
    const int spacing = columnSpacing();
    if (alignRoomAbove_ > 0) stack->addSpacing(alignRoomAbove_);
    // Stand-alone, two flexible spaces centre the content vertically.
    if (!embedded_) stack->addStretch(1);
    // Stand-alone, a tall pane's spare room goes to the waveform (up to its largest height), the
    // rest to the two spaces, so the controls stay together under it.
    stack->addWidget(waveformSlot_, embedded_ ? 1 : 6);
    if (!alignment_->isHidden()) stack->addSpacing(12);  // the waveform section's spacing
    stack->addWidget(alignment_);
    stack->addSpacing(spacing + 8);
    stack->addWidget(bottomRow_);
    if (body_ && body_->isMixerBelow()) {
        stack->addSpacing(spacing + 8);
        stack->addWidget(body_->mixer(), 0, Qt::AlignHCenter);
        // Only its height here: a new placement would rebuild this very layout under us. Whether
        // it still belongs here is asked once the layout is built.
        holdMixerHeight();
        if (!embedded_) QMetaObject::invokeMethod(this, &PlayerView::fitMixerBelow, Qt::QueuedConnection);
    }
    if (!embedded_) stack->addStretch(1);
    if (alignRoomBelow_ > 0) stack->addSpacing(alignRoomBelow_);
    column_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void PlayerView::setEmbeddedWorkspace(bool embedded) {
    if (embedded == embedded_) return;
    alignShownAfterDone_.reset();
    QScrollBar* bar = column_->verticalScrollBar();
    if (embedded) scrollBeforeEmbedding_ = bar->value();
    embedded_ = embedded;
    if (!embedded) keepPanelsWholeAtTheFoot();
    buildColumnLayout();
    updateBottomRowForm();
    updateDensity();
    placeMixer();
    if (embedded) return;
    // The tool scrolled the column to its transport row; without the tool the pane is as it was
    // (the waveform's top in view), once the layout has its new height.
    const int before = scrollBeforeEmbedding_;
    bar->setValue(before);
    QTimer::singleShot(0, this, [this, before] {
        if (!embedded_) column_->verticalScrollBar()->setValue(before);
    });
}

void PlayerView::setAlignmentMode(bool on) {
    if (on == alignmentMode_) return;
    alignmentMode_ = on;
    // Room added to hold "Align" in place goes with the mode it was added for; a mode changed
    // another way (a key, the menu) lays the pane out as usual.
    alignRoomAbove_ = 0;
    alignRoomBelow_ = 0;
    if (!pinningAlign_) alignPinnedAt_.reset();
    alignShownAfterDone_.reset();
    tempo_->setAlignmentMode(on);
    // Focus inside the panel that goes away returns to "Align", which opened it; else Qt would
    // hand it to whatever control comes next.
    QWidget* focused = QApplication::focusWidget();
    if (!on && focused && alignment_->isAncestorOf(focused)) tempo_->alignButton()->setFocus(Qt::OtherFocusReason);
    showAlignmentPanel();
    emit alignmentModeChanged(on);
}

void PlayerView::setStemMixerVisible(bool visible) {
    if (visible == stemMixerVisible_) return;
    stemMixerVisible_ = visible;
    QSettings().setValue(stemMixerVisibleKey, visible);
    showMixToggle();
    body_->setMixerShown(visible, true);
    placeMixer();
    emit stemMixerVisibleChanged(visible);
}

void PlayerView::setRenamePresented(bool presented) {
    if (presented == renamePresented_) return;
    renamePresented_ = presented;
    // Without a song there is no title to rename; the flag still reads back as set.
    if (title_->isVisible() || !presented) title_->setPopoverPresented(presented);
    emit renamePresentedChanged(presented);
}

void PlayerView::setWaveformWidget(QWidget* widget) {
    if (widget == waveform_) return;
    if (waveform_) waveform_->deleteLater();
    waveform_ = widget;
    if (widget) waveformSlot_->layout()->addWidget(widget);
    buildColumnLayout();
    updateDensity();
}

void PlayerView::setMixerWidget(QWidget* widget) {
    QLayout* layout = body_->mixer()->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* old = item->widget(); old && old != widget) old->deleteLater();
        delete item;
    }
    if (widget) layout->addWidget(widget);
    if (auto* area = widget ? widget->findChild<QScrollArea*>() : nullptr; area && area->widget()) {
        area->widget()->installEventFilter(this);
    }
}

QWidget* PlayerView::mixerColumn() const { return body_->mixer(); }
bool PlayerView::isMixerAnimating() const { return body_->isAnimating(); }

void PlayerView::suspendWriteBack() { writeBack_->suspend(); }
void PlayerView::resumeWriteBack() { writeBack_->resume(); }
void PlayerView::flushPendingWrites() { writeBack_->flush(); }

namespace {
// The sides' inset at the narrowest: what an 800-wide window leaves beside the sidebar (220) and
// the mixer (320) holds the transport row, its scroll bar and this.
constexpr int narrowSideInset = 12;
}  // namespace

int PlayerView::columnInset() const { return embedded_ ? 24 : (compact_ ? 16 : 32); }
int PlayerView::columnSideInset() const { return narrow_ ? narrowSideInset : columnInset(); }
int PlayerView::columnSpacing() const { return embedded_ ? 18 : (compact_ ? 12 : 24); }

void PlayerView::updateDensity() {
    if (!body_) return;
    body_->refreshMinimum();
    // The scroll area sizes its content from the content's minimum only when the content is
    // resized; a form change of the bottom row alone would leave the pieces squeezed.
    const QSize minimum = columnContent_->minimumSizeHint();
    if (columnContent_->width() < minimum.width() || columnContent_->height() < minimum.height()) {
        columnContent_->resize(columnContent_->size().expandedTo(minimum));
    }
    // The sides' inset gives way before the window grows: the narrowest content with the
    // column's own inset decides, so a change of inset never flips it back.
    const int contentWidth = columnContent_->minimumSizeHint().width() - 2 * columnSideInset();
    const int scrollBar = column_->verticalScrollBar()->sizeHint().width();
    const bool narrow = column_->width() - scrollBar < contentWidth + 2 * columnInset();
    bool compact = false;
    if (!embedded_) {
        const auto chrome = [](int inset, int spacing) { return 2 * inset + spacing + 8; };
        const int current = chrome(columnInset(), columnSpacing());
        const int needed = columnContent_->minimumSizeHint().height() - current + chrome(32, 24);
        compact = column_->height() < needed;
    }
    if (compact == compact_ && narrow == narrow_) return;
    compact_ = compact;
    narrow_ = narrow;
    buildColumnLayout();
    body_->refreshMinimum();
}

int PlayerView::barHeight() const { return toolbarHeight; }

int PlayerView::heightShowingTransport(int waveformHeight) const {
    // Down to the speed panel's foot, with the waveform at the given height: the pane's bar, the
    // column's top inset and what lies between.
    const int speedFoot = speed_->mapTo(columnContent_, QPoint(0, speed_->height())).y();
    const int waveform = waveformSlot_->height();
    return toolbarHeight + speedFoot - waveform + waveformHeight + columnInset();
}

void PlayerView::keepTransportInView() {
    // A column too short for the whole player shows Play, the time, Loop and Speed (over the
    // tool: with Notate) rather than the top of the waveform, which has already given up its
    // height: after a resize, or a new form of the bottom row as the mixer slides in.
    if (alignmentMode_ || !isVisible()) return;
    if (QLayout* layout = columnContent_->layout()) layout->activate();
    const QRect view(QPoint(0, column_->verticalScrollBar()->value()), column_->viewport()->size());
    const auto inContent = [this](QWidget* w) { return QRect(w->mapTo(columnContent_, QPoint()), w->size()); };
    QRect wanted = inContent(transport_);
    if (!embedded_) wanted |= inContent(speed_);
    if (embedded_ && !notate_->isHidden()) wanted |= inContent(notate_);
    if (view.top() <= wanted.top() && view.bottom() >= wanted.bottom()) return;
    revealTransport();
}

int PlayerView::contentHeight() const {
    return toolbarHeight + columnContent_->sizeHint().height();
}

void PlayerView::revealTransport() {
    // The pane resized for the panel that came with a press on "Align": Align stays under the
    // pointer rather than the column scrolling Notate there.
    if (alignPinnedAt_) {
        holdAlignInPlace();
        return;
    }
    if (QLayout* layout = columnContent_->layout()) layout->activate();
    if (alignShownAfterDone_ && *alignShownAfterDone_ == window()->size() && !alignmentMode_) {
        column_->ensureWidgetVisible(tempo_->alignButton(), 0, 8);
        return;
    }
    alignShownAfterDone_.reset();
    const auto inContent = [this](QWidget* w) { return QRect(w->mapTo(columnContent_, QPoint()), w->size()); };
    // Play, the time and Loop with Notate; alone, Speed too where the column has room for it
    // (over the tool, the waves keep that room).
    QRect wanted = inContent(transport_);
    if (!notate_->isHidden()) wanted |= inContent(notate_);
    constexpr int margin = 8;
    const int room = column_->viewport()->height();
    if (const QRect withSpeed = wanted | inContent(speed_); !embedded_ && withSpeed.height() + 2 * margin <= room) {
        wanted = withSpeed;
    }
    if (wanted.height() + 2 * margin > room) {
        column_->ensureWidgetVisible(transport_, 0, margin);
    } else {
        const QPoint centre = wanted.center();
        column_->ensureVisible(centre.x(), centre.y(), wanted.width() / 2, wanted.height() / 2 + margin);
    }
    keepPanelsWholeAtTheFoot();
}

void PlayerView::keepPanelsWholeAtTheFoot() {
    // Over the tool the column's foot is the divider: Speed or Tempo whose top would show there
    // is neither read nor safely clicked. The column scrolls back the pixels that showed, more of
    // the waveform above; where it cannot, it leaves them empty. Play, the time, Loop and Notate
    // above the panels stay whole either way.
    auto* scroll = static_cast<ColumnScroll*>(column_);
    int cover = 0;
    if (embedded_) {
        QScrollBar* bar = column_->verticalScrollBar();
        const auto inContent = [this](QWidget* w) { return QRect(w->mapTo(columnContent_, QPoint()), w->size()); };
        const auto showing = [&](int foot) {
            int shown = 0;
            for (QWidget* panel : {static_cast<QWidget*>(speed_), static_cast<QWidget*>(tempo_)}) {
                const QRect r = inContent(panel);
                if (!panel->isHidden() && r.top() < foot && r.bottom() >= foot) shown = std::max(shown, foot - r.top());
            }
            return shown;
        };
        const int room = column_->viewport()->height() + scroll->footCover();
        const int shown = showing(bar->value() + room);
        if (shown > 0 && bar->value() - shown >= bar->minimum()) {
            bar->setValue(bar->value() - shown);
        } else {
            const int foot = bar->value() + room;
            cover = shown;
            QRect transport = inContent(transport_);
            if (!notate_->isHidden()) transport |= inContent(notate_);
            if (transport.bottom() >= foot - cover) cover = 0;
        }
    }
    scroll->setFootCover(cover);
}

void PlayerView::holdAlignInPlace() {
    if (!alignPinnedAt_) return;
    if (window()->size() != alignPinnedView_) {
        // The window changed size since: the pane is laid out anew, as for any size.
        alignPinnedAt_.reset();
        return;
    }
    QWidget* align = tempo_->alignButton();
    QScrollBar* bar = column_->verticalScrollBar();
    const auto settle = [this] {
        if (QLayout* layout = columnContent_->layout()) layout->activate();
        const QSize view = column_->viewport()->size();
        columnContent_->resize(view.expandedTo(columnContent_->minimumSizeHint()));
    };
    for (int pass = 0; pass < 6; ++pass) {
        settle();
        const int delta = align->mapTo(window(), QPoint()).y() - *alignPinnedAt_;
        if (delta == 0) break;
        const int target = bar->value() + delta;
        if (target >= bar->minimum() && target <= bar->maximum()) {
            bar->setValue(target);
            continue;
        }
        // Not far enough to scroll: room at the end the content must move away from. Content
        // centred in a taller view moves half the room it gets.
        const bool centred = !embedded_ && bar->maximum() == 0;
        const int missing = delta > 0 ? target - bar->maximum() : bar->minimum() - target;
        bar->setValue(std::clamp(target, bar->minimum(), bar->maximum()));
        (delta > 0 ? alignRoomBelow_ : alignRoomAbove_) += centred ? 2 * missing : missing;
        buildColumnLayout();
    }
    if (!alignmentMode_) alignPinnedAt_.reset();
    keepFocusInColumnView();
}

void PlayerView::revealAlignmentControls() {
    if (alignment_->isHidden()) return;
    // Opened by a press on "Align": it stays under the pointer, and the panel shows above it.
    if (alignPinnedAt_) {
        holdAlignInPlace();
        return;
    }
    columnContent_->layout()->activate();
    QScrollBar* bar = column_->verticalScrollBar();
    const int viewport = column_->viewport()->height();
    const int first = bar->value();
    // The least scrolling that shows top...bottom; false when the column is too short for it.
    const auto reveal = [&](int top, int bottom) {
        if (bottom - top > viewport) return false;
        if (top < first || bottom > first + viewport) bar->setValue(std::clamp(first, bottom - viewport, top));
        return true;
    };
    // Align works on the waveform's beat markers with the panel's nudges and Done: those two
    // show together, and the tempo panel too where the column has room for all three (with a
    // little room around them where it has that too).
    const int margin = 8;
    const int waveformTop = waveformSlot_->geometry().top();
    const int panelBottom = alignment_->geometry().bottom() + margin;
    const int tempoBottom = tempo_->mapTo(columnContent_, QPoint(0, tempo_->height())).y();
    if (!(reveal(waveformTop - margin, tempoBottom + margin) || reveal(waveformTop, tempoBottom) ||
          reveal(waveformTop - margin, panelBottom))) {
        // Shorter still: the whole panel, with as much of the waveform above it as fits.
        bar->setValue(panelBottom - viewport);
    }
    keepFocusInColumnView();
}

void PlayerView::keepFocusInColumnView() {
    // A focused control is always in view. The panel was opened from "Align": where the column
    // scrolled it away, the keys go on into the panel, as into any pane that opens; any other
    // control is scrolled back into view.
    QWidget* focused = QApplication::focusWidget();
    if (!focused || !columnContent_->isAncestorOf(focused)) return;
    const QRect shown(column_->viewport()->mapToGlobal(QPoint()), column_->viewport()->size());
    if (shown.contains(QRect(focused->mapToGlobal(QPoint()), focused->size()))) return;
    if (focused == tempo_->alignButton() && !alignment_->isHidden()) {
        for (QWidget* w = alignment_->nextInFocusChain(); w && w != alignment_; w = w->nextInFocusChain()) {
            if (alignment_->isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
                w->setFocus(Qt::TabFocusReason);
                return;
            }
            if (w == focused) break;  // around the chain once
        }
    }
    scrollIntoView(focused);
}

void PlayerView::setMixerFitsBesideTheTool(bool fits) {
    if (!embedded_ || fits == mixerFitsBeside_) return;
    mixerFitsBeside_ = fits;
    placeMixer();
}

void PlayerView::setRoomWidth(int width) {
    if (width == roomWidth_) return;
    roomWidth_ = width;
    placeMixer();
}

bool PlayerView::isMixerBelow() const { return body_->isMixerBelow(); }

int PlayerView::widthWithMixerBeside() const {
    // The column's narrowest content without the mixer (the bottom row's narrowest form, whatever
    // form it has now), at the narrowest side insets, beside its scroll bar, and the mixer's column.
    const int content = std::max(waveformSlot_->minimumSizeHint().width(), bottomRow_->minimumWidth());
    const int mixer = std::max(mixerWidth, body_->mixer()->minimumSizeHint().width());
    return content + 2 * narrowSideInset + column_->verticalScrollBar()->sizeHint().width() + mixer;
}

void PlayerView::placeMixer() {
    // A pane too narrow for the mixer beside the player takes it under the player, in the one
    // column that scrolls, rather than scrolling sideways.
    // A pane too short for the mixer's strips beside the player takes it under too: one column
    // scrolls, not the player's and the mixer's each.
    const bool below =
        stemMixerVisible_ && ((roomWidth_ > 0 && roomWidth_ < widthWithMixerBeside()) || !mixerFitsBeside_);
    if (below == body_->isMixerBelow()) return;
    // The mixer does not move from under the keyboard: it moves once the focus has left it.
    QWidget* focused = QApplication::focusWidget();
    if (focused && body_->mixer()->isAncestorOf(focused)) return;
    body_->setMixerBelow(below);
    showMixerBar();
    buildColumnLayout();
    updateDensity();
    body_->arrange();
}

void PlayerView::showMixerBar() {
    // Under the player the mixer's own bar stays off: come for a moment before the mixer has its
    // whole height, it would narrow the strips, lengthen them, and keep itself there.
    auto* area = body_->mixer()->findChild<QScrollArea*>();
    const Qt::ScrollBarPolicy policy = body_->isMixerBelow() ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
    // Set only when it changes: setting it lays the area out again, at every change of the mixer.
    if (area && area->verticalScrollBarPolicy() != policy) area->setVerticalScrollBarPolicy(policy);
}

int PlayerView::mixerHeightFor(int width) const {
    auto* area = body_->mixer()->findChild<QScrollArea*>();
    if (!area || !area->widget()) return 0;
    QWidget* content = area->widget();
    const int forWidth = content->hasHeightForWidth() ? content->heightForWidth(width) : -1;
    return std::max(content->sizeHint().height(), forWidth);
}

int PlayerView::mixerHeightBeside() const {
    // Beside the player the mixer's strips share its column's width with its own bar.
    auto* area = body_->mixer()->findChild<QScrollArea*>();
    if (!area) return 0;
    return mixerHeightFor(body_->mixer()->minimumSizeHint().width() - area->verticalScrollBar()->sizeHint().width() - 1);
}

void PlayerView::holdMixerHeight() {
    // Under the player the mixer has its whole width, with no bar of its own: its height is the
    // one for that width (counted beside a bar, its cards' texts took more lines than they do, and
    // left the column a stretch of empty mixer below the last card).
    showMixerBar();
    if (!body_->isMixerBelow()) return;
    auto* area = body_->mixer()->findChild<QScrollArea*>();
    const int width = area && area->contentsRect().width() > 0 ? area->contentsRect().width() : 0;
    body_->mixer()->setMinimumHeight(width > 0 ? mixerHeightFor(width) : mixerHeightBeside());
}

void PlayerView::fitMixerBelow() {
    // Under the player the mixer shows every strip: the column scrolls, not the mixer.
    holdMixerHeight();
    // Alone, the pane's height decides whether the strips fit beside the player. Asked of the
    // height beside, wherever the mixer is now: under the player, without a bar, a card's text can
    // take a line less, and a pane between the two heights would send it back and forth.
    if (!embedded_ && body_->height() > 0) {
        const bool fits = body_->height() >= mixerHeightBeside();
        if (fits != mixerFitsBeside_) {
            mixerFitsBeside_ = fits;
            placeMixer();
        }
    }
}

int PlayerView::columnMinimumWidth() const {
    // The narrowest the content goes (the bottom row stacks its pieces, the alignment panel
    // takes its column form), plus room for the scroll bar: never a sideways scroll.
    // The sides count at their narrowest inset: the window may be that narrow.
    return columnContent_->minimumSizeHint().width() - 2 * (columnSideInset() - narrowSideInset) +
           column_->verticalScrollBar()->sizeHint().width();
}

void PlayerView::updateBottomRowForm() {
    // The form is the one for the column beside its scroll bar, shown or not. Chosen for the
    // width the bar leaves, it would be bistable: a taller form brings the bar, the narrower
    // column keeps the taller form, and any relayout (Notate coming) could tip it either way,
    // moving the transport row from under the pointer.
    const int inset = embedded_ ? 24 : 32;
    const int width = column_->width() - column_->verticalScrollBar()->sizeHint().width();
    bottomRow_->setFormWidth(width - 2 * (narrow_ ? narrowSideInset : inset));
}

void PlayerView::showTitle() {
    std::optional<QString> title;
    if (const auto& id = songId()) {
        for (const Song& song : services_.library.songs()) {
            if (song.id == *id) {
                title = song.title;
                break;
            }
        }
    }
    if (title == shownTitle_) return;
    shownTitle_ = title;
    title_->setVisible(title.has_value());
    if (title) title_->setTitle(*title);
}

void PlayerView::showLoop() {
    const auto& loop = services_.engine.loopRegion();
    if (loop) notate_->setRegion(loop->lowerBound, loop->upperBound);
    bottomRow_->setNotateVisible(loop.has_value());
}

void PlayerView::showAlignmentPanel() {
    const bool shown = alignmentMode_ && services_.engine.audioFileURL().has_value();
    if (shown == !alignment_->isHidden()) return;
    alignment_->setVisible(shown);
    buildColumnLayout();
    updateDensity();
    if (shown) QTimer::singleShot(0, this, &PlayerView::revealAlignmentControls);
}

void PlayerView::showMixToggle() {
    mixToggle_->setChecked(stemMixerVisible_);
    mixToggle_->setIdentifier("stemMixerToggleButton",
                              stemMixerVisible_ ? tr("Hide the stem mixer") : tr("Show the stem mixer"));
    setReadableName(mixToggle_, stemMixerVisible_ ? tr("Hide Stem Mixer") : tr("Show Stem Mixer"));
}

void PlayerView::mousePressEvent(QMouseEvent* event) {
    QWidget* focused = QApplication::focusWidget();
    if (focused && isAncestorOf(focused) && qobject_cast<QLineEdit*>(focused)) focused->clearFocus();
    QWidget::mousePressEvent(event);
}

bool PlayerView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == alignment_ && event->type() == QEvent::Resize) {
        QMetaObject::invokeMethod(this, &PlayerView::revealAlignmentControls, Qt::QueuedConnection);
    }
    // The mixer's content grew or shrank (its cards filled in, a split's strips): under the
    // player it keeps its whole height.
    if (watched != alignment_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)) {
        QMetaObject::invokeMethod(this, &PlayerView::fitMixerBelow, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void PlayerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::color(ThemeToken::Background));
}

}  // namespace ostinel::ui
