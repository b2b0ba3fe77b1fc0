#include "ui/stems/StemChannelStrip.h"

#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/TextFit.h"
#include "ui/common/Theme.h"
#include "ui/stems/StemMixerState.h"
#include "ui/stems/StemParts.h"
#include "ui/stems/StemTrackModeButton.h"
#include "ui/stems/StemVolumeSlider.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace ostinel::ui {

namespace {

// Room below the row for its shadow; the strips' stack spacing takes it into account.
constexpr int shadowRoom = 6;

// The name: one line, shrunk down to 0.72 of its size before it is elided.
class StripName : public StemLabel {
public:
    explicit StripName(QWidget* parent)
        : StemLabel(TextStyle::Subheadline, QFont::Bold, ThemeToken::PrimaryText, 1.0, parent) {
        setFixedWidth(88);
    }
    void setName(const QString& name) {
        // Set again at every refresh (each step of a volume drag): fitting sets the font, which
        // lays the strip out anew.
        if (name == full_ && !name.isEmpty()) return;
        full_ = name;
        fit();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        StemLabel::resizeEvent(event);
        fit();
    }

private:
    void fit() {
        QFont font = Typography::font(TextStyle::Subheadline, QFont::Bold);
        const qreal base = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF();
        const int available = 88;
        for (qreal scale = 1.0; scale >= 0.72 - 1e-9; scale -= 0.04) {
            QFont trial = font;
            if (font.pixelSize() > 0) {
                trial.setPixelSize(std::max(1, static_cast<int>(base * scale)));
            } else {
                trial.setPointSizeF(base * scale);
            }
            if (QFontMetricsF(trial).horizontalAdvance(full_) <= available || scale - 0.04 < 0.72 - 1e-9) {
                setFont(trial);
                setText(QFontMetricsF(trial).elidedText(full_, Qt::ElideRight, available));
                markElidesText(this, full_);
                return;
            }
        }
    }
    QString full_;
};

}  // namespace

StemChannelStrip::StemChannelStrip(const StemMixerChannel& channel, QWidget* parent)
    : QWidget(parent), channel_(channel) {
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setIdentifier(this, QStringLiteral("stemChannelStrip_") + channel.id);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10 + shadowRoom);
    row->setSpacing(14);

    auto* left = new QVBoxLayout;
    left->setSpacing(8);
    auto* name = new StripName(this);
    name_ = name;
    left->addWidget(name_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    solo_ = new StemTrackModeButton(QStringLiteral("S"), [] { return Theme::color(ThemeToken::Accent); }, this);
    mute_ = new StemTrackModeButton(QStringLiteral("M"), [] { return Theme::red(); }, this);
    solo_->setObjectName(QStringLiteral("stemSoloButton_") + channel.id);
    mute_->setObjectName(QStringLiteral("stemMuteButton_") + channel.id);
    buttons->addWidget(solo_);
    buttons->addWidget(mute_);
    buttons->addStretch(1);
    left->addLayout(buttons);
    auto* leftBox = new QWidget(this);
    leftBox->setFixedWidth(88);
    leftBox->setLayout(left);
    left->setContentsMargins(0, 0, 0, 0);
    row->addWidget(leftBox, 0, Qt::AlignVCenter);

    slider_ = new StemVolumeSlider(this);
    slider_->setObjectName(QStringLiteral("stemVolumeSlider_") + channel.id);
    percent_ = new StemLabel(TextStyle::Caption2, QFont::Bold, ThemeToken::Accent, 1.0, this);
    percent_->setMonospacedDigits(true);
    percent_->setObjectName(QStringLiteral("stemVolumePercent_") + channel.id);
    // As wide as the widest value in this font, so "100%" shows whole at a larger font and the
    // slider keeps its place as the value changes.
    percent_->setFixedWidth(std::max(38, percent_->fontMetrics().horizontalAdvance(QStringLiteral("100%")) + 1));
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* volume = new QHBoxLayout;
    volume->setSpacing(8);
    volume->addWidget(slider_, 1);
    volume->addWidget(percent_);
    row->addLayout(volume, 1);

    connect(solo_, &QAbstractButton::clicked, this, [this] { emit soloToggled(channel_.name); });
    connect(mute_, &QAbstractButton::clicked, this, [this] { emit muteToggled(channel_.name); });
    connect(slider_, &StemVolumeSlider::valueEdited, this, [this](double value) {
        volume_ = value;
        applyState();
        emit volumeEdited(channel_.name, value);
    });
    connect(slider_, &StemVolumeSlider::dragStarted, this, [this] { emit volumeGestureStarted(channel_.name); });
    connect(slider_, &StemVolumeSlider::dragFinished, this,
            [this](double value) { emit volumeGestureEnded(channel_.name, value); });
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));

    volume_ = channel.volume;
    applyState();
}

void StemChannelStrip::setState(const StemMixerChannel& channel, bool hasSoloedStem, double volume) {
    channel_ = channel;
    hasSoloedStem_ = hasSoloedStem;
    // While the user drags, the slider shows the pointer's value; the engine's clamped copy
    // comes back on every move and is the same number.
    volume_ = volume;
    applyState();
}

bool StemChannelStrip::isDimmed() const { return channel_.isMuted || (hasSoloedStem_ && !channel_.isSoloed); }

bool StemChannelStrip::isHighlighted() const { return !isDimmed() && volume_ > 0.01; }

QString StemChannelStrip::percentText() const { return QString::number(stemVolumePercent(volume_)) + QLatin1Char('%'); }

void StemChannelStrip::applyState() {
    const QString shown = stemDisplayName(channel_.name);
    static_cast<StripName*>(name_)->setName(shown);
    solo_->setAccessibilityName(QStringLiteral("Solo ") + shown);
    mute_->setAccessibilityName(QStringLiteral("Mute ") + shown);
    solo_->setActive(channel_.isSoloed);
    mute_->setActive(channel_.isMuted);
    slider_->setValue(volume_);
    // Its value is read as the slider's (a percentage); a description saying it again read twice.
    setReadableName(slider_, shown + QStringLiteral(" volume"));
    percent_->setText(percentText());
    // The strip's own drawing changes only with its highlight; its controls repaint themselves.
    // Repainted at every step of a drag, the six strips' glows and gradients were most of what the
    // drag cost the main thread.
    const bool highlighted = isHighlighted();
    setStemWidgetOpacity(this, highlighted ? 1.0 : 0.66);
    if (shownHighlighted_ != highlighted) {
        shownHighlighted_ = highlighted;
        update();
    }
}

void StemChannelStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF row = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5 - shadowRoom);
    const bool highlighted = isHighlighted();
    if (highlighted) paintStemGlow(painter, row, 16.0, Theme::color(ThemeToken::Accent, 0.1), 5.0, QPointF(0, 3));
    QLinearGradient gradient(row.topLeft(), row.topRight());
    gradient.setColorAt(0.0, Theme::color(ThemeToken::Surface, 0.94));
    gradient.setColorAt(1.0, Theme::color(ThemeToken::Surface, 0.7));
    painter.setBrush(gradient);
    painter.setPen(QPen(Theme::color(ThemeToken::Accent, highlighted ? 0.24 : 0.08), 1.0));
    painter.drawRoundedRect(row, 16.0, 16.0);
}

}  // namespace ostinel::ui
