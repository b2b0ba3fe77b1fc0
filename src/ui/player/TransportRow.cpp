#include "ui/player/TransportRow.h"

#include "ui/common/Icons.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/Painters.h"
#include "ui/player/PlayerPainting.h"
#include "ui/player/PositionLabel.h"
#include "ui/common/Theme.h"
#include "ui/common/TimeFormat.h"
#include "ui/common/Typography.h"

#include <QHBoxLayout>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

namespace {
constexpr int playDiameter = 56;
constexpr int loopDiameter = 44;
// Room for the play disc's shadow: 8 px blur, 4 px down.
constexpr int shadowSide = 8;
constexpr int shadowTop = 4;
constexpr int shadowBottom = 12;
constexpr int positionWidth = 58;
}  // namespace

// --- PlayPauseButton -------------------------------------------------------------------------

PlayPauseButton::PlayPauseButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setIdentifier(this, "playPauseButton");
    setAccessibleName(tr("Play"));
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void PlayPauseButton::setPlaying(bool playing) {
    if (playing == playing_) return;
    playing_ = playing;
    updateName();
    update();
}

void PlayPauseButton::setPending(bool pending) {
    if (pending == pending_) return;
    pending_ = pending;
    updateName();
    setToolTip(pending ? tr("Plays when the song has loaded") : QString());
    update();
}

void PlayPauseButton::updateName() {
    setReadableName(this, pending_ ? tr("Pause, waiting for the song to load") : playing_ ? tr("Pause") : tr("Play"));
}

QString PlayPauseButton::symbolName() const {
    return playing_ || pending_ ? QStringLiteral("pause.fill") : QStringLiteral("play.fill");
}

QSize PlayPauseButton::sizeHint() const {
    return QSize(playDiameter + 2 * shadowSide, playDiameter + shadowTop + shadowBottom);
}

QRectF PlayPauseButton::disc() const {
    return QRectF((width() - playDiameter) / 2.0, shadowTop + (height() - sizeHint().height()) / 2.0, playDiameter,
                  playDiameter);
}

bool PlayPauseButton::hitButton(const QPoint& position) const {
    const QPointF d = QPointF(position) - disc().center();
    return std::hypot(d.x(), d.y()) <= playDiameter / 2.0 + 2.0;
}

void PlayPauseButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = disc();
    paintTintedShadow(painter, circle, playDiameter / 2.0, 8.0, QPointF(0, 4), Theme::color(ThemeToken::Accent, 0.4));
    QColor fill = Theme::color(ThemeToken::Accent);
    if (isDown()) fill = fill.darker(115);
    if (!isEnabled()) fill.setAlphaF(0.4);
    paintRoundButton(painter, circle, fill);
    const qreal box = Typography::pixelSize(TextStyle::Title) + 2;
    QRectF symbolBox(0, 0, box, box);
    symbolBox.moveCenter(circle.center() + QPointF(playing_ || pending_ ? 0 : 1.5, 0));  // optical centre of the triangle
    Icons::paint(painter, symbolBox, symbolName(), Theme::color(ThemeToken::OnAccent));
    if (pending_) {
        // Waiting for the song: a dashed ring inside the disc's edge.
        QPen ring(Theme::color(ThemeToken::OnAccent), 2.0, Qt::DashLine, Qt::RoundCap);
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circle.adjusted(5, 5, -5, -5));
    }
}

// --- LoopToggle ------------------------------------------------------------------------------

LoopToggle::LoopToggle(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    setCheckable(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setIdentifier(this, "loopToggleButton");
    setAccessibleName(tr("Loop"));
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

QSize LoopToggle::sizeHint() const { return QSize(loopDiameter + 2, loopDiameter + 2); }

void LoopToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF circle(0, 0, loopDiameter, loopDiameter);
    circle.moveCenter(QRectF(rect()).center());
    QColor tint = Theme::color(isChecked() ? ThemeToken::Accent : ThemeToken::SecondaryText);
    if (!isEnabled()) tint.setAlphaF(0.4);
    QColor fill = Theme::color(ThemeToken::Surface);
    if (isDown()) fill = fill.darker(108);
    painter.setPen(QPen(tint, 2.0));
    painter.setBrush(fill);
    painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
    const qreal box = Typography::pixelSize(TextStyle::Headline) + 3;
    QRectF symbolBox(0, 0, box, box);
    symbolBox.moveCenter(circle.center());
    Icons::paint(painter, symbolBox, QStringLiteral("repeat"), tint);
}

// --- TransportRow ----------------------------------------------------------------------------

TransportRow::TransportRow(AudioEngine& engine, QWidget* parent)
    : QWidget(parent), engine_(engine), playPause_(new PlayPauseButton(this)), position_(new PositionLabel(this)),
      loop_(new LoopToggle(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(playPause_, 0, Qt::AlignVCenter);
    // 24 px between the three; the play button's frame already holds 8 px of its shadow.
    row->addSpacing(24 - shadowSide);
    row->addWidget(position_, 0, Qt::AlignVCenter);
    row->addSpacing(24);
    row->addWidget(loop_, 0, Qt::AlignVCenter);

    // A fixed size keeps a text change from asking the layout for room 30 times a second.
    position_->setFont(Typography::monospacedDigits(TextStyle::Caption, QFont::DemiBold));
    // The design's width, or what the longest time needs in a larger platform font.
    const QFontMetrics metrics(position_->font());
    position_->setFixedSize(std::max(positionWidth, metrics.horizontalAdvance(QStringLiteral("00:00.00")) + 4),
                            metrics.height() + 2);
    position_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setIdentifier(position_, "currentTimestampLabel");
    // A reader reaches the time with Tab as any control (Alt+T speaks it from anywhere).
    position_->setFocusPolicy(Qt::TabFocus);
    const auto colourPosition = [this] {
        QPalette palette = position_->palette();
        palette.setColor(QPalette::WindowText, Theme::color(ThemeToken::SecondaryText));
        position_->setPalette(palette);
    };
    colourPosition();
    connect(Theme::instance(), &Theme::appearanceChanged, position_, colourPosition);

    connect(playPause_, &QAbstractButton::clicked, this, &TransportRow::togglePlayPause);
    connect(loop_, &QAbstractButton::clicked, this, [this] {
        toggleLoop();
        showLoop();  // the click flipped the checked state; the engine decides it
    });

    connect(&engine_, &AudioEngine::isPlayingChanged, this, [this] { playPause_->setPlaying(engine_.isPlaying()); });
    connect(&engine_, &AudioEngine::currentPositionChanged, this, &TransportRow::showPosition);
    connect(&engine_, &AudioEngine::loopRegionChanged, this, [this] {
        loopEnabled_ = engine_.loopRegion().has_value();
        showLoop();
    });
    connect(&engine_, &AudioEngine::audioFileURLChanged, this, &TransportRow::showLoop);
    refresh();
}

void TransportRow::refresh() {
    playPause_->setPlaying(engine_.isPlaying());
    loopEnabled_ = engine_.loopRegion().has_value();
    showPosition();
    showLoop();
}

void TransportRow::showPosition() {
    QString text = formatTime(engine_.currentPosition());
    if (text == positionText_) return;
    positionText_ = std::move(text);
    // Screen readers get the position in whole seconds: with its own accessible name the label
    // no longer announces each new text, which while playing was a message on the
    // accessibility bus with every frame (30 a second) for the bus thread and every listener.
    // The name says what the time is ("Playhead position, 0:32"): a reader speaks a label's name
    // on Tab, and Orca never spoke the description it had, so the time was heard as "0:32 label".
    const QString spoken = tr("Playhead position, %1").arg(positionText_.section(QLatin1Char('.'), 0, 0));
    if (position_->accessibleName() != spoken) position_->setAccessibleName(spoken);
    position_->setText(positionText_);
}

void TransportRow::showLoop() {
    loop_->setEnabled(engine_.audioFileURL().has_value());
    loop_->setChecked(loopEnabled_);
    loop_->update();
}

void TransportRow::togglePlayPause() {
    if (playPressHandler_ && playPressHandler_()) return;
    if (engine_.isPlaying()) {
        engine_.pause();
        return;
    }
    if (engine_.currentPosition() > 0 && !engine_.isAtEnd()) {
        engine_.resume(false);
        return;
    }
    engine_.play();
}

void TransportRow::toggleLoop() {
    loopEnabled_ = !loopEnabled_;
    if (!loopEnabled_) {
        engine_.setLoopRegion(std::nullopt);
        if (engine_.isPlaying()) engine_.play();
        return;
    }
    if (engine_.loopRegion()) return;
    const double d = engine_.duration();
    engine_.setLoopRegion(LoopRegion{0.25 * d, 0.75 * d});
    if (engine_.isPlaying()) engine_.play();
}

}  // namespace ostinel::ui
