/*
 * Offers the shown song a change of stem model: a main button that asks for a split with the
 * target model, a badge under its title, and an info button that opens a popover explaining the
 * trade-off. setState takes a StemModelChangeCardState and, unless it equals the current one,
 * refreshes the icon, badge, enabled look, readable names and tooltips; the popover's texts follow
 * the state's action. The popover is made on first opening as a child of the card's window and
 * placed beside the info button. While shown it watches the whole application's events so it can
 * close itself, and its dismissed signal keeps the card's presented_ flag in step.
 */
#include "ui/stems/StemModelChangeCard.h"

#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/Theme.h"
#include "ui/stems/StemParts.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <QVBoxLayout>

namespace ostinel::ui {

namespace {

// The card's main button: its whole label rectangle is the click target.
class CardButton : public QAbstractButton {
public:
    explicit CardButton(QWidget* parent) : QAbstractButton(parent) {
        // Tab reaches the button, but a mouse click does not move focus to it.
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    // The size comes from the label layout the card installs on it; the fixed sizes apply only
    // while no layout is set.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(160, 34); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(100, 34); }

protected:
    // Paints nothing: the card draws the rounded background, and the icon and labels inside draw
    // themselves, so the button only adds click and focus handling.
    void paintEvent(QPaintEvent*) override {}
};

}  // namespace

StemModelInfoPopover::StemModelInfoPopover(QWidget* parent) : QFrame(parent) {
    // A child of the window over its content, not a pop-up window of its own: a screen reader
    // lists pop-up windows only as menus, and so never read this one.
    setObjectName(QStringLiteral("stemModelChangeInfoPopover"));
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(false);
    setAccessibleRole(this, QAccessible::ToolTip);
    hide();
    setFixedWidth(260);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);
    question_ = new StemLabel(TextStyle::Subheadline, QFont::Bold, ThemeToken::PrimaryText, 1.0, this);
    explanation_ = new StemLabel(TextStyle::Caption, QFont::Normal, ThemeToken::SecondaryText, 1.0, this);
    question_->setWordWrap(true);
    explanation_->setWordWrap(true);
    column->addWidget(question_);
    column->addWidget(explanation_);
    // The frame takes its layout's size, so its height follows the wrapped texts while its width
    // stays 260.
    column->setSizeConstraint(QLayout::SetFixedSize);
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void StemModelInfoPopover::setOpener(QWidget* opener) { opener_ = opener; }

bool StemModelInfoPopover::eventFilter(QObject* watched, QEvent* event) {
    // Returns false for every event except Escape, so presses and deactivations still reach their
    // targets after closing the popover.
    if (!isVisible() || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        // A press anywhere else closes it, as a pop-up closes; a press on its own button is left
        // to the button, which closes it by its toggle.
        const bool inside = widget == this || isAncestorOf(widget);
        const bool onOpener = opener_ && (widget == opener_ || opener_->isAncestorOf(widget));
        if (!inside && !onOpener) hide();
        break;
    }
    case QEvent::KeyPress:
        // Escape is consumed only when pressed in this popover's own window; an Escape in another
        // window is left alone.
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && widget->window() == window()) {
            hide();
            return true;
        }
        break;
    case QEvent::WindowDeactivate:
        // Deactivating the hosting window, for example by switching to another application, closes
        // it.
        if (widget == window()) hide();
        break;
    default: break;
    }
    return false;
}

void StemModelInfoPopover::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // Raised above its sibling content widgets; the application-wide filter exists only while
    // shown and is removed again in hideEvent.
    raise();
    qApp->installEventFilter(this);
}

void StemModelInfoPopover::setTexts(const QString& question, const QString& explanation) {
    question_->setText(question);
    explanation_->setText(explanation);
    setAccessibleName(question);
    setAccessibleDescription(explanation);
    // 260 less the 14 + 14 margins gives both labels a 232-pixel wrapping width; adjustSize then
    // refits the height to the new texts.
    question_->setFixedWidth(260 - 28);
    explanation_->setFixedWidth(260 - 28);
    adjustSize();
}

void StemModelInfoPopover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(QPen(Theme::color(ThemeToken::SecondaryText, 0.18), 1.0));
    painter.setBrush(Theme::color(ThemeToken::Background));
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

void StemModelInfoPopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    qApp->removeEventFilter(this);
    // Emitted on every hide, whether from a press outside, Escape, deactivation or the card
    // itself.
    emit dismissed();
}

QString StemModelChangeCard::question(StemMixerModelAction action) {
    return action == StemMixerModelAction::splitWithSixStemModel ? QStringLiteral("Need more stems?")
                                                                 : QStringLiteral("Audio quality issues?");
}

QString StemModelChangeCard::explanation(StemMixerModelAction action) {
    return action == StemMixerModelAction::splitWithSixStemModel
               ? QStringLiteral("Splitting Piano and Guitar uses the experimental 6-stem model. Separation quality "
                                "may drop compared to the standard 4-stem split.")
               : QStringLiteral("Re-splitting with only 4 stems uses the base model, which often gives cleaner "
                                "separation. Quality may improve, but Piano and Guitar will be merged back into Other.");
}

QString StemModelChangeCard::mainButtonLabel(StemMixerModelAction action) {
    return action == StemMixerModelAction::splitWithSixStemModel
               ? QStringLiteral("Split Piano and Guitar from Other")
               : QStringLiteral("Re-split as four stems and merge Piano and Guitar back into Other");
}

StemModelChangeCard::StemModelChangeCard(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setIdentifier(this, QStringLiteral("stemModelChangeCard"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);

    main_ = new CardButton(this);
    main_->setObjectName(QStringLiteral("stemModelChangeButton"));
    auto* label = new QHBoxLayout(main_);
    label->setContentsMargins(0, 0, 0, 0);
    label->setSpacing(12);
    icon_ = new StemSymbolBadge(QStringLiteral("plus"), 30, 14, main_);
    label->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = new StemLabel(TextStyle::Subheadline, QFont::Bold, ThemeToken::PrimaryText, 1.0, main_);
    title_->setText(tr("Piano + Guitar"));
    badge_ = new StemLabel(TextStyle::Caption2, QFont::Normal, ThemeToken::SecondaryText, 1.0, main_);
    badge_->setObjectName(QStringLiteral("stemModelChangeBadge"));
    badge_->setWordWrap(true);  // a missing file's name can be long
    texts->addWidget(title_);
    texts->addWidget(badge_);
    label->addLayout(texts);
    label->addStretch(1);
    row->addWidget(main_, 1);

    info_ = new SymbolButton(QStringLiteral("info.circle.fill"), this);
    info_->setSymbolSize(16);
    info_->setTint(ThemeToken::Accent);
    info_->setContentPadding(2, 2);
    info_->setObjectName(QStringLiteral("stemModelChangeInfoButton"));
    row->addWidget(info_, 0, Qt::AlignVCenter);

    // Sends the current state's target, so the request always names the model the card presently
    // offers.
    connect(main_, &QAbstractButton::clicked, this, [this] { emit splitRequested(state_.target); });
    connect(info_, &QAbstractButton::clicked, this, [this] { setInfoPopoverPresented(!presented_); });
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));

    StemModelChangeCardState initial;
    initial.target = DemucsStemSeparationModel::htdemucs6s;
    state_.isBusy = true;  // differs from `initial`, so the first setState applies everything
    setState(initial);
}

// The popover lives in the window, not in the card: it goes with the card.
StemModelChangeCard::~StemModelChangeCard() { delete popover_; }

void StemModelChangeCard::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Without this, a popover opened from a card that is then hidden would stay floating in the
    // window.
    setInfoPopoverPresented(false);
}

std::optional<QString> StemModelChangeCard::badgeText() const {
    // The first case that holds wins: a target that is both saved and being checked shows "Saved",
    // and the missing-file text appears only when the target is not saved, not checking and not
    // unavailable.
    if (state_.hasSavedTargetModelSplit) return QStringLiteral("Saved");
    if (state_.isCheckingTarget) return QStringLiteral("Checking") + QChar(0x2026);
    if (state_.isUnavailableInBuild) return QStringLiteral("Not available in this build");
    // Offered as saved until a stem file went: the click makes the split again, and says why.
    if (!state_.savedTargetSplitMissingFile.isEmpty()) {
        return QStringLiteral("Saved split lacks %1: splits again").arg(state_.savedTargetSplitMissingFile);
    }
    if (!state_.isTargetModelAvailable) return QStringLiteral("Downloads model");
    return std::nullopt;
}

void StemModelChangeCard::setState(const StemModelChangeCardState& state) {
    // Equal states change nothing, so repeated derivations of the same state cost no relayout.
    if (state == state_) return;
    const bool actionChanged = state.action != state_.action;
    state_ = state;
    icon_->setSymbol(state.action == StemMixerModelAction::splitWithSixStemModel ? QStringLiteral("plus")
                                                                                  : QStringLiteral("minus"));
    const std::optional<QString> badge = badgeText();
    badge_->setVisible(badge.has_value());
    badge_->setText(badge.value_or(QString()));
    // The button is disabled while the card is busy, while the target is unavailable in this
    // build, or while its files are being checked; a disabled button is dimmed to 60% opacity.
    const bool enabled = !state.isBusy && !state.isUnavailableInBuild && !state.isCheckingTarget;
    main_->setEnabled(enabled);
    setStemWidgetOpacity(main_, enabled ? 1.0 : 0.6);
    setReadableName(main_, mainButtonLabel(state.action));
    // The help text replaces the button's label as its tooltip only when the target is unavailable
    // and help is given.
    main_->setToolTip(state.isUnavailableInBuild && !state.unavailableHelp.isEmpty() ? state.unavailableHelp
                                                                                    : mainButtonLabel(state.action));
    setReadableName(info_, question(state.action));
    info_->setAccessibleDescription(explanation(state.action));
    info_->setToolTip(question(state.action));
    // An open popover gets the new texts at once.
    if (popover_) popover_->setTexts(question(state.action), explanation(state.action));
    // If the action changed while the popover was open, the popover is closed after its texts were
    // replaced.
    if (actionChanged && presented_) setInfoPopoverPresented(false);
}

void StemModelChangeCard::setInfoPopoverPresented(bool presented) {
    // Asking for the state already in place does nothing; the dismissed handler clears presented_
    // so the next click on the info button opens it again.
    if (presented == presented_) return;
    presented_ = presented;
    if (!presented) {
        if (popover_) popover_->hide();
        return;
    }
    QWidget* host = window();
    // A popover from an earlier window is deleted and made again in the present one.
    if (popover_ && popover_->parentWidget() != host) delete popover_;  // the card moved to another window
    if (!popover_) {
        popover_ = new StemModelInfoPopover(host);
        popover_->setOpener(info_);
        // A press outside, Escape or deactivation hides the popover without passing through here;
        // this keeps presented_ true only while it shows.
        connect(popover_, &StemModelInfoPopover::dismissed, this, [this] { presented_ = false; });
    }
    popover_->setTexts(question(state_.action), explanation(state_.action));
    // Beside the info button's trailing edge, vertically centred on it; on its leading side when
    // the window ends first (the column sits at the window's trailing edge), and always inside
    // the window and the screen.
    const QPoint trailing = info_->mapToGlobal(QPoint(info_->width() + 6, info_->height() / 2));
    const QPoint leading = info_->mapToGlobal(QPoint(-6, info_->height() / 2));
    QPoint at(trailing.x(), trailing.y() - popover_->height() / 2);
    // The allowed area is the window clipped to the screen's available area; an empty intersection
    // is invalid, and then the position is left unadjusted.
    QRect area = info_->window()->geometry();
    if (const QScreen* screen = info_->screen()) area &= screen->availableGeometry();
    if (area.isValid()) {
        // For example, with the info button at global x 880 and 20 wide, trailing x is 906 and
        // leading x is 874; with the area's right edge at 1000, 906 + 260 passes it, so x becomes
        // 874 − 260 = 614.
        if (at.x() + popover_->width() > area.right()) at.setX(leading.x() - popover_->width());
        // std::max keeps each upper bound at or above the lower one, as std::clamp requires; when
        // the area is narrower or shorter than the popover, it is pinned to the left or top edge.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - popover_->width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - popover_->height())));
    }
    // The popover is a child of the host window, so the global point is turned into host
    // coordinates before moving it.
    popover_->move(host->mapFromGlobal(at));
    popover_->show();
}

void StemModelChangeCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::color(ThemeToken::Accent, 0.18), 1.0));
    painter.setBrush(Theme::color(ThemeToken::Surface, 0.56));
    // The half-pixel inset puts the 1-pixel border inside the widget, so its outer half is not
    // clipped at the edges.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16.0, 16.0);
}

}  // namespace ostinel::ui
