/*
 * A small checkable caption button whose look follows `active_` alone: setActive is the only place
 * that changes it, and it also sets the checked state, since a click never flips it. Active, it
 * paints the active colour with a soft glow beneath; inactive, a faint outline on a translucent
 * background. Each change of the name or the state sets the spoken name and the tool tip again.
 */
#include "ui/stems/StemTrackModeButton.h"

#include "ui/common/KeyboardAccess.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"
#include "ui/stems/StemParts.h"

#include <QPainter>

namespace ostinel::ui {

StemTrackModeButton::StemTrackModeButton(const QString& title, std::function<QColor()> activeColor, QWidget* parent)
    : QAbstractButton(parent), activeColor_(std::move(activeColor)) {
    setText(title);
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(24, 22);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    QFont font = Typography::system(11, QFont::Black);
    setFont(font);
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
    // Until setAccessibilityName is called, the spoken name and the tool tip are empty.
    updateTexts();
}

void StemTrackModeButton::setAccessibilityName(const QString& name) {
    if (name == accessibilityName_) return;
    accessibilityName_ = name;
    updateTexts();
}

void StemTrackModeButton::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    // With nextCheckState left empty, this call is the only thing that changes the checked state.
    setChecked(active);
    updateTexts();
    update();
}

QString StemTrackModeButton::helpText() const {
    // For example, "Solo Drums" while active gives "Turn off solo drums".
    return active_ ? QStringLiteral("Turn off ") + accessibilityName_.toLower() : accessibilityName_;
}

void StemTrackModeButton::updateTexts() {
    // The state is read once, as the check box's: no "On"/"Off" said again after it.
    setReadableName(this, accessibilityName_);
    setToolTip(helpText());
}

void StemTrackModeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Resolved at every paint, so an appearance change takes effect on the update it triggers.
    const QColor active = activeColor_ ? activeColor_() : Theme::color(ThemeToken::Accent);
    if (active_) {
        QColor shadow = active;
        // Scaled from the colour's own alpha, so a translucent active colour gives a fainter glow
        // in proportion.
        shadow.setAlphaF(0.38 * active.alphaF());
        // Inset 2 px on each side and moved 2 px down, so the glow reads as a shadow under the
        // box.
        paintStemGlow(painter, box.adjusted(2, 2, -2, -2), 7.0, shadow, 4.0, QPointF(0, 2));
        QColor fill = active;
        fill.setAlphaF(0.95 * active.alphaF());
        QColor outline = active;
        outline.setAlphaF(0.9 * active.alphaF());
        painter.setPen(QPen(outline, 1.0));
        painter.setBrush(fill);
    } else {
        painter.setPen(QPen(Theme::color(ThemeToken::SecondaryText, 0.22), 1.0));
        painter.setBrush(Theme::color(ThemeToken::Background, 0.78));
    }
    painter.drawRoundedRect(box, 7.0, 7.0);
    painter.setFont(font());
    // The secondary text in full: at 0.78 on the button's own fill it read at 3.2:1, below the 4.5
    // a small label needs.
    painter.setPen(active_ ? Theme::color(ThemeToken::OnAccent) : Theme::color(ThemeToken::SecondaryText));
    painter.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace ostinel::ui
