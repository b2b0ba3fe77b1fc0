#include "ui/stems/StemMixerStatusLine.h"

#include "ui/common/KeyboardAccess.h"
#include "ui/common/Announce.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/TextFit.h"
#include "ui/common/Theme.h"
#include "ui/stems/StemParts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ostinel::ui {

StemProgressBar::StemProgressBar(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setObjectName(QStringLiteral("stemSplitProgressBar"));
    setAccessibleName(QStringLiteral("Split progress"));
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void StemProgressBar::setProgress(double fraction) {
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    if (clamped == progress_) return;
    const double wasShown = shownValue();
    progress_ = clamped;
    update();
    // A reader hears of a new whole percent, not of every report (several a second).
    if (shownValue() != wasShown && !quiet_ && QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, shownValue());
        QAccessible::updateAccessibility(&event);
    }
}

double StemProgressBar::shownValue() const { return stemProgressPercent(progress_); }

void StemProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(0, 1, 0, -1);
    const qreal radius = track.height() / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(ThemeToken::Accent, 0.16));
    painter.drawRoundedRect(track, radius, radius);
    if (progress_ > 0) {
        QRectF done = track;
        done.setWidth(std::max(track.height(), track.width() * progress_));
        painter.setBrush(Theme::color(ThemeToken::Accent));
        painter.drawRoundedRect(done, radius, radius);
    }
}

StemMixerStatusLine::StemMixerStatusLine(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("stemStatusLine"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);

    messageRow_ = new QWidget(this);
    auto* messageLayout = new QHBoxLayout(messageRow_);
    messageLayout->setContentsMargins(0, 0, 0, 0);
    messageLayout->setSpacing(8);
    message_ = new StemLabel(TextStyle::Caption, QFont::Normal, ThemeToken::SecondaryText, 1.0, messageRow_);
    message_->setObjectName(QStringLiteral("stemStatusText"));
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    percent_ = new StemLabel(TextStyle::Caption2, QFont::Bold, ThemeToken::Accent, 1.0, messageRow_);
    percent_->setObjectName(QStringLiteral("stemStatusPercent"));
    percent_->setMonospacedDigits(true);
    messageLayout->addWidget(message_, 0);
    messageLayout->addWidget(percent_, 0, Qt::AlignVCenter);
    messageLayout->addStretch(1);
    column->addWidget(messageRow_);

    progressRow_ = new QWidget(this);
    auto* progressLayout = new QHBoxLayout(progressRow_);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->setSpacing(10);
    bar_ = new StemProgressBar(progressRow_);
    cancel_ = new SymbolButton(progressRow_);
    cancel_->setText(QStringLiteral("Cancel"));
    cancel_->setFont(Typography::font(TextStyle::Caption, QFont::DemiBold));
    cancel_->setTint(ThemeToken::Accent);
    cancel_->setFillShape(SymbolButton::FillShape::Capsule);
    cancel_->setFillColor(ThemeToken::Accent, 0.13);
    cancel_->setContentPadding(10, 3);
    cancel_->setIdentifier(QStringLiteral("stemSplitCancelButton"), QStringLiteral("Cancel the stem split"));
    cancel_->setFixedWidth(cancel_->sizeHint().width());
    progressLayout->addWidget(bar_, 1, Qt::AlignVCenter);
    progressLayout->addStretch(0);
    progressLayout->addWidget(cancel_, 0, Qt::AlignVCenter | Qt::AlignRight);
    column->addWidget(progressRow_);
    connect(cancel_, &QAbstractButton::clicked, this, &StemMixerStatusLine::cancelRequested);

    setState({});
    // Hidden parts must not be shown again by a later setState with the same value.
    state_.showCancel = !state_.showCancel;
    setState({});
}

void StemMixerStatusLine::setState(const StemStatusLineState& state) {
    if (state == state_) return;
    const StemStatusLineState was = std::exchange(state_, state);
    // What a reader is told, once as it appears: an error or a notice when it changes, and a
    // running job's first status (its later statuses and percentages are the bar's value).
    if (state.message && (was.message != state.message || was.isError != state.isError)) {
        const bool running = state.progress.has_value() || state.showCancel;
        const bool wasRunning = was.progress.has_value() || was.showCancel;
        if (state.isError || !running || !wasRunning) {
            if (held_) {
                heldMessage_ = *state.message;
            } else {
                announce(this, *state.message);
            }
        }
    }
    message_->setVisible(state.message.has_value());
    if (state.message) {
        // A folder path may wrap after any "/": a long one must not run out of the column.
        message_->setText(breakableAfter(*state.message, u"/"));
        setReadableName(message_, *state.message);
        message_->setRed(state.isError);
    }
    percent_->setVisible(state.percent.has_value() && state.message && !state.isError);
    if (state.percent) percent_->setText(QString::number(*state.percent) + QLatin1Char('%'));
    // A message alone may use the whole row; beside a percentage it keeps its own width.
    if (auto* row = qobject_cast<QHBoxLayout*>(messageRow_->layout())) {
        const bool besidePercent = percent_->isVisibleTo(messageRow_);
        row->setStretch(0, besidePercent ? 0 : 1);  // the message
        row->setStretch(2, besidePercent ? 1 : 0);  // the space after the percentage
    }
    messageRow_->setVisible(state.message.has_value());
    bar_->setVisible(state.progress.has_value());
    if (state.progress) bar_->setProgress(*state.progress);
    cancel_->setVisible(state.showCancel);
    progressRow_->setVisible(state.progress.has_value() || state.showCancel);
}

void StemMixerStatusLine::setHeld(bool held) {
    held_ = held;
    bar_->setQuiet(held);
}

QString StemMixerStatusLine::takeHeldMessage() {
    // Only what the line still shows: a status long gone by is no news at the take's end.
    const QString held = std::exchange(heldMessage_, QString());
    return state_.message == held ? held : QString();
}

int StemMixerStatusLine::roomHeight() const {
    if (roomHeight_ > 0) return roomHeight_;
    // A label's line may be taller than the font's line spacing: measure one of each kind.
    const auto lineOf = [](const QLabel* label) {
        QLabel probe(QStringLiteral("0%"));
        probe.setFont(label->font());
        probe.setWordWrap(label->wordWrap());
        return probe.sizeHint().height();
    };
    const int line = std::max(lineOf(message_), lineOf(percent_));
    const int running = line + layout()->spacing() + std::max(bar_->sizeHint().height(), cancel_->sizeHint().height());
    roomHeight_ = std::max(running, 3 * message_->fontMetrics().lineSpacing());
    return roomHeight_;
}

bool StemMixerStatusLine::hasContent() const {
    return state_.message.has_value() || state_.progress.has_value() || state_.showCancel;
}

}  // namespace ostinel::ui
