#include "ui/stems/StemMixerPanel.h"

#include "ui/common/Announce.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/Theme.h"
#include "ui/stems/StemChannelStrip.h"
#include "ui/stems/StemMixerStatusLine.h"
#include "ui/stems/StemModelChangeCard.h"
#include "ui/stems/StemModelChoiceButton.h"
#include "ui/stems/StemParts.h"
#include "ui/stems/StemTrackModeButton.h"
#include "ui/stems/StemVolumeSlider.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <utility>

namespace ostinel::ui {

namespace {

// The strips' stack spacing (10) less the room each strip keeps below itself for its shadow.
constexpr int stripSpacing = 4;

// The empty state's card: rounded, surface-filled, accent outline.
class EmptyStateCard : public QWidget {
public:
    explicit EmptyStateCard(QWidget* parent) : QWidget(parent) {
        connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::color(ThemeToken::Accent, 0.16), 1.0));
        painter.setBrush(Theme::color(ThemeToken::Surface, 0.56));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20.0, 20.0);
    }
};

/// Calls back when the content of a scroll area asks for another size.
class ContentSizeWatcher : public QObject {
public:
    ContentSizeWatcher(QWidget* viewport, std::function<void()> changed)
        : QObject(viewport), changed_(std::move(changed)) {
        viewport->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) changed_();
        return false;
    }

private:
    std::function<void()> changed_;
};

}  // namespace

StemMixerPanel::StemMixerPanel(AppServices& services, QWidget* parent)
    : QWidget(parent), services_(services), actions_(services), quitGuard_(services.stemJobs) {
    setFixedWidth(columnWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("stemMixerPanel"));
    setAccessibleName(QStringLiteral("Stem Mixer"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(1, 0, 0, 0);  // the leading rule
    outer->setSpacing(0);
    scroll_ = new QScrollArea(this);
    scroll_->setFocusPolicy(Qt::NoFocus);  // Tab goes to the controls inside, which it scrolls into view
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setAlignment(Qt::AlignTop);
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_);

    auto* content = new QWidget(scroll_);
    content->setAutoFillBackground(false);
    content->setObjectName(QStringLiteral("stemMixerContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(16);

    // Header.
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = new StemLabel(TextStyle::Headline, QFont::Bold, ThemeToken::PrimaryText, 1.0, content);
    title->setText(QStringLiteral("Stem Mixer"));
    title->setObjectName(QStringLiteral("stemMixerTitle"));
    subtitle_ = new StemLabel(TextStyle::Caption, QFont::Normal, ThemeToken::SecondaryText, 1.0, content);
    subtitle_->setObjectName(QStringLiteral("stemMixerSubtitle"));
    // At a larger font the heading wraps beside the folder button instead of widening the
    // column past what its strips need (and the player's pane out of the window).
    title->setWordWrap(true);
    subtitle_->setWordWrap(true);
    titles->addWidget(title);
    titles->addWidget(subtitle_);
    // The heading takes the row's room up to the button, so it wraps only where it must.
    header->addLayout(titles, 1);
    header->addSpacing(16);
    folderButton_ = new SymbolButton(QStringLiteral("folder"), content);
    folderButton_->setFont(Typography::monospacedDigits(TextStyle::Caption2, QFont::DemiBold));
    folderButton_->setSymbolSize(12);
    folderButton_->setTint(ThemeToken::Accent);
    folderButton_->setFillShape(SymbolButton::FillShape::Capsule);
    folderButton_->setFillColor(ThemeToken::Accent, 0.13);
    folderButton_->setContentPadding(8, 4);
    folderButton_->setIdentifier(QStringLiteral("stemFolderButton"),
                                 QStringLiteral("Open separated stems in the file manager"));
    header->addWidget(folderButton_, 0, Qt::AlignTop);
    column->addLayout(header);

    // Empty state.
    emptyState_ = new EmptyStateCard(content);
    emptyState_->setObjectName(QStringLiteral("stemMixerEmptyState"));
    auto* empty = new QVBoxLayout(emptyState_);
    empty->setContentsMargins(18, 18, 18, 18);
    empty->setSpacing(14);
    empty->addWidget(new StemSymbolBadge(QStringLiteral("waveform.badge.magnifyingglass"), 54, 24, emptyState_), 0,
                     Qt::AlignHCenter);
    auto* emptyTexts = new QVBoxLayout;
    emptyTexts->setSpacing(5);
    emptyTitle_ = new StemLabel(TextStyle::Subheadline, QFont::Bold, ThemeToken::PrimaryText, 1.0, emptyState_);
    emptyTitle_->setObjectName(QStringLiteral("stemMixerEmptyTitle"));
    emptyTitle_->setAlignment(Qt::AlignHCenter);
    emptyCaption_ = new StemLabel(TextStyle::Caption, QFont::Normal, ThemeToken::SecondaryText, 1.0, emptyState_);
    emptyCaption_->setObjectName(QStringLiteral("stemMixerEmptyCaption"));
    emptyCaption_->setAlignment(Qt::AlignHCenter);
    emptyCaption_->setWordWrap(true);
    emptyTexts->addWidget(emptyTitle_);
    emptyTexts->addWidget(emptyCaption_);
    empty->addLayout(emptyTexts);
    modelButtonsBox_ = new QWidget(emptyState_);
    auto* choices = new QVBoxLayout(modelButtonsBox_);
    choices->setContentsMargins(0, 0, 0, 0);
    choices->setSpacing(8);
    for (const DemucsStemSeparationModel model : allDemucsStemSeparationModels()) {
        auto* button = new StemModelChoiceButton(model, modelButtonsBox_);
        modelButtons_[model == DemucsStemSeparationModel::htdemucs ? 0 : 1] = button;
        choices->addWidget(button);
        connect(button, &QAbstractButton::clicked, this, [this, model] { actions_.splitStems(model); });
    }
    empty->addWidget(modelButtonsBox_);
    emptyStatusLine_ = new StemMixerStatusLine(emptyState_);
    empty->addWidget(emptyStatusLine_);
    column->addWidget(emptyState_);

    // Strips, status line and model change card.
    stripsBox_ = new QWidget(content);
    stripsBox_->setObjectName(QStringLiteral("stemChannelStrips"));
    stripsLayout_ = new QVBoxLayout(stripsBox_);
    stripsLayout_->setContentsMargins(0, 0, 0, 0);
    stripsLayout_->setSpacing(stripSpacing);
    column->addWidget(stripsBox_);
    // Above the card the line has a room of its own, kept while the line is empty.
    statusRoom_ = new QWidget(content);
    statusRoom_->setObjectName(QStringLiteral("stemStatusRoom"));
    auto* room = new QVBoxLayout(statusRoom_);
    room->setContentsMargins(0, 0, 0, 0);
    stripsStatusLine_ = new StemMixerStatusLine(statusRoom_);
    room->addWidget(stripsStatusLine_);
    room->addStretch(1);
    column->addWidget(statusRoom_);
    changeCard_ = new StemModelChangeCard(content);
    column->addWidget(changeCard_);
    column->addStretch(1);
    scroll_->setWidget(content);
    content->setAutoFillBackground(false);  // the column's own background shows through
    // 320 wide, and wider where a larger font needs it: the column never cuts a text or a
    // control at its side, where there is no bar to scroll to it.
    const auto fitContent = [this, content] {
        const int needed = content->minimumSizeHint().width() + scroll_->verticalScrollBar()->sizeHint().width() + 1;
        const int width = std::max(columnWidth, needed);
        if (width != this->width() || minimumWidth() != width) setFixedWidth(width);
    };
    new ContentSizeWatcher(scroll_->viewport(), fitContent);
    fitContent();

    connect(folderButton_, &QAbstractButton::clicked, this, &StemMixerPanel::openStemFolder);
    connect(changeCard_, &StemModelChangeCard::splitRequested, this,
            [this](DemucsStemSeparationModel target) { actions_.splitStems(target); });
    for (StemMixerStatusLine* line : {emptyStatusLine_, stripsStatusLine_}) {
        connect(line, &StemMixerStatusLine::cancelRequested, this, [this] { actions_.cancelSplit(); });
    }

    // Every field the column shows.
    AudioEngine& engine = services_.engine;
    for (auto signal : {&AudioEngine::stemMixerChannelsChanged, &AudioEngine::lastStemSeparationResultChanged,
                        &AudioEngine::audioFileURLChanged, &AudioEngine::isSeparatingStemsChanged,
                        &AudioEngine::stemSeparationStatusChanged, &AudioEngine::stemSeparationErrorChanged,
                        &AudioEngine::stemSeparationProgressChanged, &AudioEngine::isDownloadingStemModelChanged,
                        &AudioEngine::availableStemSeparationModelsChanged,
                        &AudioEngine::stemModelDownloadStatusChanged, &AudioEngine::stemModelDownloadErrorChanged,
                        &AudioEngine::stemModelDownloadProgressChanged}) {
        connect(&engine, signal, this, &StemMixerPanel::scheduleRefresh);
    }
    connect(&actions_, &StemActions::changed, this, &StemMixerPanel::scheduleRefresh);
    connect(&services_.stemJobs, &StemJobs::modelsRechecked, this, &StemMixerPanel::scheduleRefresh);
    connect(&services_.stemJobs, &StemJobs::modelsCheckingChanged, this, &StemMixerPanel::scheduleRefresh);
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
    // A field that held the keys (the title's rename) closed: a control gone meanwhile hands
    // them on now, once the field's window is gone.
    connect(qApp, &QApplication::focusChanged, this, [this] {
        if (!focusPending_) return;
        QTimer::singleShot(0, this, [this] {
            if (focusPending_) placeLostFocus();
        });
    });

    refreshNow();
}

int StemMixerPanel::wholeHeight() const {
    QWidget* content = scroll_->widget();
    if (!content) return sizeHint().height();
    // Wrapped texts (a model's card) take more lines in the column's width than their hint says.
    // Counted in the width beside a scroll bar: once given, the height holds in either width, so
    // a bar that came before the height did is sure to go.
    const int width = contentsRect().width() - scroll_->verticalScrollBar()->sizeHint().width();
    const int forWidth = content->hasHeightForWidth() ? content->heightForWidth(width) : -1;
    return std::max(content->sizeHint().height(), forWidth);
}

void StemMixerPanel::setSongId(std::optional<QUuid> songId) {
    // A drag in progress belongs to the song shown so far: it ends before the song changes.
    if (songId != actions_.songId()) {
        for (StemChannelStrip* strip : strips_) strip->slider()->finishDrag();
        wasBusy_ = false;  // another song's split ending is not this one's
    }
    actions_.setSongId(songId);
}

void StemMixerPanel::openStemFolder() {
    refreshNow();
    actions_.openStemFolder(state_.stemFolder);
}

const StemMixerState& StemMixerPanel::state() {
    if (refreshPending_) refreshNow();
    return state_;
}

void StemMixerPanel::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        if (refreshPending_) refreshNow();
    });
}

void StemMixerPanel::refreshNow() {
    refreshPending_ = false;
    actions_.dropNoticeOfFilesBack();
    state_ = deriveStemMixerState(StemEngineSnapshot::of(services_.engine), actions_.context());
    apply(state_);
}

void StemMixerPanel::apply(const StemMixerState& state) {
    // The control with the keyboard may go (the model card as a split starts, Cancel as it
    // ends): the keyboard then stays in the column, on the nearest control, not at the window's
    // first control. Under a dialog the window's own focus is the one that counts: it is where
    // the keys come back when the dialog closes.
    QWidget* focused = windowFocus();
    const bool focusInside = focused && isAncestorOf(focused);
    const QPointer<QWidget> hadFocus = focusInside ? focused : nullptr;
    applying_ = true;
    applyContent(state);
    applying_ = false;
    if (focusInside) {
        QWidget* now = windowFocus();
        const bool kept = hadFocus && hadFocus == now && hadFocus->isVisible() && hadFocus->isEnabled();
        if (!kept) {
            // Not under a drummer's take, and not while an open field (the title's rename) has
            // the keys: the window's focus would move a reader away from where the typing goes.
            if (held_ || QApplication::activePopupWidget()) {
                focusPending_ = true;
            } else if (QWidget* next = nearestControl()) {
                next->setFocus(Qt::OtherFocusReason);
            }
        }
    }
    // The end of the shown song's split is told once; a failure is told by its message.
    if (wasBusy_ && !state.isBusy && !state.statusLine.isError && state.body == StemMixerState::Body::Strips) {
        const QString ready = QString::number(state.separatedStemCount) + QStringLiteral(" stems ready");
        if (held_) {
            heldReady_ = ready;
        } else {
            announce(this, ready);
        }
    }
    wasBusy_ = state.isBusy;
}

void StemMixerPanel::setHeld(bool held) {
    if (held == held_) return;
    held_ = held;
    emptyStatusLine_->setHeld(held);
    stripsStatusLine_->setHeld(held);
    if (held) return;
    refreshNow();
    for (StemMixerStatusLine* line : {emptyStatusLine_, stripsStatusLine_}) {
        const QString message = line->takeHeldMessage();
        if (!message.isEmpty() && line == activeStatusLine()) announce(this, message);
    }
    announce(this, std::exchange(heldReady_, QString()));
    if (focusPending_) placeLostFocus();
}

void StemMixerPanel::placeLostFocus() {
    if (held_ || QApplication::activePopupWidget()) return;
    focusPending_ = false;
    QWidget* focused = windowFocus();
    // The keys went elsewhere meanwhile (a click, Tab): they stay there.
    if (!focused || !isAncestorOf(focused) || (focused->isVisible() && focused->isEnabled())) return;
    if (QWidget* next = nearestControl()) next->setFocus(Qt::OtherFocusReason);
}

QWidget* StemMixerPanel::windowFocus() const {
    QWidget* focused = QApplication::focusWidget();
    if (focused && focused->window() == window()) return focused;
    return window()->focusWidget();
}

bool StemMixerPanel::focusNextPrevChild(bool next) {
    // A control hidden or disabled while a state is shown would hand the keyboard to the next
    // in the chain (the window's first control, a reader hearing it on the way); it waits, and
    // apply() places it once.
    if (applying_) return true;
    return QWidget::focusNextPrevChild(next);
}

QWidget* StemMixerPanel::nearestControl() const {
    const auto usable = [](QWidget* w) { return w && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus); };
    if (StemMixerStatusLine* line = activeStatusLine(); line && usable(line->cancelButton())) return line->cancelButton();
    for (StemChannelStrip* strip : strips_) {
        if (usable(strip->soloButton())) return strip->soloButton();
    }
    for (StemModelChoiceButton* button : modelButtons_) {
        if (usable(button)) return button;
    }
    if (usable(changeCard_->mainButton())) return changeCard_->mainButton();
    return usable(folderButton_) ? folderButton_ : nullptr;
}

void StemMixerPanel::applyContent(const StemMixerState& state) {
    subtitle_->setText(state.subtitle);
    folderButton_->setVisible(state.separatedStemCount >= 1);
    const QString stems = QString::number(state.separatedStemCount) +
                          (state.separatedStemCount == 1 ? QStringLiteral(" stem") : QStringLiteral(" stems"));
    if (folderButton_->text() != stems) {
        folderButton_->setText(stems);
        folderButton_->setFixedWidth(folderButton_->sizeHint().width());
    }

    const bool empty = state.body == StemMixerState::Body::Empty;
    emptyState_->setVisible(empty);
    stripsBox_->setVisible(!empty);
    if (empty) {
        emptyTitle_->setText(state.emptyTitle);
        emptyCaption_->setText(state.emptyCaption);
        emptyCaption_->setVisible(!state.emptyCaption.isEmpty());
        // While the shown song's own split or download runs, the buttons go away.
        modelButtonsBox_->setVisible(!state.isBusy);
        for (std::size_t i = 0; i < 2; ++i) modelButtons_[i]->setState(state.modelChoices[i]);
        emptyStatusLine_->setState(state.statusLine);
    } else {
        applyStrips(state);
        stripsStatusLine_->setState(state.statusLine);
    }
    emptyStatusLine_->setVisible(empty && emptyStatusLine_->hasContent());
    // Above the card the line keeps its room, so the card never moves under the pointer: a
    // second click lands where the first did, never on a re-split that slid into its place.
    const bool withCard = !empty && state.changeCard.has_value();
    stripsStatusLine_->setVisible(!empty && stripsStatusLine_->hasContent());
    statusRoom_->setMinimumHeight(withCard ? stripsStatusLine_->roomHeight() : 0);
    statusRoom_->setVisible(withCard || stripsStatusLine_->isVisibleTo(statusRoom_));
    changeCard_->setVisible(withCard);
    if (state.changeCard) changeCard_->setState(*state.changeCard);
    if (!changeCard_->isVisibleTo(this)) changeCard_->setInfoPopoverPresented(false);
}

void StemMixerPanel::applyStrips(const StemMixerState& state) {
    // Same stems in the same order: update in place (a running drag stays with its strip).
    bool sameList = static_cast<std::size_t>(strips_.size()) == state.channels.size();
    for (std::size_t i = 0; sameList && i < state.channels.size(); ++i) {
        sameList = strips_[static_cast<qsizetype>(i)]->channel().id == state.channels[i].id;
    }
    if (!sameList) {
        QHash<QString, StemChannelStrip*> kept;
        for (StemChannelStrip* strip : strips_) {
            stripsLayout_->removeWidget(strip);
            kept.insert(strip->channel().id, strip);
        }
        strips_.clear();
        for (const StemMixerChannel& channel : state.channels) {
            StemChannelStrip* strip = kept.take(channel.id);
            if (!strip) {
                strip = new StemChannelStrip(channel, stripsBox_);
                connect(strip, &StemChannelStrip::volumeGestureStarted, this,
                        [this](const QString&) { actions_.beginStemVolumeGesture(); });
                connect(strip, &StemChannelStrip::volumeEdited, this,
                        [this](const QString& name, double volume) { actions_.setStemVolume(name, static_cast<float>(volume)); });
                connect(strip, &StemChannelStrip::volumeGestureEnded, this, [this](const QString& name, double volume) {
                    actions_.storeStemVolume(name, static_cast<float>(volume));
                });
                connect(strip, &StemChannelStrip::soloToggled, this,
                        [this](const QString& name) { actions_.toggleStemSolo(name); });
                connect(strip, &StemChannelStrip::muteToggled, this,
                        [this](const QString& name) { actions_.toggleStemMute(name); });
            }
            stripsLayout_->addWidget(strip);
            strip->show();
            strips_.append(strip);
        }
        for (StemChannelStrip* gone : kept) gone->deleteLater();
        // Tab follows the column as drawn: strips are made after the card below them, and a
        // kept strip may move, so the order of creation is not the order on screen.
        QWidget* previous = folderButton_;
        const auto follow = [&previous](QWidget* next) {
            QWidget::setTabOrder(previous, next);
            previous = next;
        };
        for (StemChannelStrip* strip : strips_) {
            follow(strip->soloButton());
            follow(strip->muteButton());
            follow(strip->slider());
        }
        follow(changeCard_->mainButton());
        follow(changeCard_->infoButton());
    }
    const std::vector<StemMixerChannel>& engineChannels = services_.engine.stemMixerChannels();
    for (std::size_t i = 0; i < state.channels.size(); ++i) {
        const StemMixerChannel& channel = state.channels[i];
        // The engine's volume for the stem of that name, else the channel's own.
        double volume = channel.volume;
        for (const StemMixerChannel& current : engineChannels) {
            if (current.name == channel.name) {
                volume = current.volume;
                break;
            }
        }
        strips_[static_cast<qsizetype>(i)]->setState(channel, state.hasSoloedStem, volume);
    }
}

StemModelChoiceButton* StemMixerPanel::modelButton(DemucsStemSeparationModel model) const {
    return modelButtons_[model == DemucsStemSeparationModel::htdemucs ? 0 : 1];
}

StemChannelStrip* StemMixerPanel::strip(const QString& channelId) const {
    for (StemChannelStrip* strip : strips_) {
        if (strip->channel().id == channelId) return strip;
    }
    return nullptr;
}

QList<StemChannelStrip*> StemMixerPanel::strips() const { return strips_; }

StemMixerStatusLine* StemMixerPanel::statusLine() const { return activeStatusLine(); }

StemMixerStatusLine* StemMixerPanel::activeStatusLine() const {
    return state_.body == StemMixerState::Body::Empty ? emptyStatusLine_ : stripsStatusLine_;
}

bool StemMixerPanel::event(QEvent* event) {
    // Follow the window the column lives in: closing it during a split asks first.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) {
        quitGuard_.watch(window() != this ? window() : nullptr);
    }
    // Shown again: a model placed or removed meanwhile is found without a relaunch.
    if (event->type() == QEvent::Show) services_.stemJobs.recheckModels();
    // Shown again, or back in an active window: a saved split's files may have gone meanwhile,
    // and the card must not offer it as saved.
    if (event->type() == QEvent::Show || event->type() == QEvent::WindowActivate) scheduleRefresh();
    return QWidget::event(event);
}

void StemMixerPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::color(ThemeToken::Background));
    painter.fillRect(QRect(0, 0, 1, height()), Theme::color(ThemeToken::Accent, 0.12));
}

SymbolButton* makeStemMixerToggle(QWidget* parent) {
    auto* button = new SymbolButton(QStringLiteral("slider.horizontal.3"), parent);
    button->setObjectName(QStringLiteral("stemMixerToggleButton"));
    button->setCheckable(true);
    button->setSymbolSize(16);
    button->setTint(ThemeToken::SecondaryText);
    button->setCheckedTint(ThemeToken::Accent);
    const auto describe = [button](bool visible) {
        setReadableName(button, visible ? QStringLiteral("Hide Stem Mixer") : QStringLiteral("Show Stem Mixer"));
        button->setToolTip(visible ? QStringLiteral("Hide the stem mixer") : QStringLiteral("Show the stem mixer"));
    };
    const bool visible = QSettings().value(QStringLiteral("stemMixerVisible"), false).toBool();
    button->setChecked(visible);
    describe(visible);
    QObject::connect(button, &QAbstractButton::toggled, button, [describe](bool checked) {
        QSettings().setValue(QStringLiteral("stemMixerVisible"), checked);
        describe(checked);
    });
    return button;
}

}  // namespace ostinel::ui
