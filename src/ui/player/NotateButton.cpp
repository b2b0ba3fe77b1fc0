/*
 * Draws a fixed-size, two-line accent button and measures it with the same fonts and padding that
 * paintEvent uses. setRegion and setLongestTime store formatted strings, skip unchanged ones and
 * call updateGeometry so the layout can resize the button. sizeHint adds margins around the body
 * for the glow, and body() takes them off again, so sizing and painting agree on where the rounded
 * rectangle lies.
 */
#include "ui/player/NotateButton.h"

#include "ui/common/Icons.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/Theme.h"
#include "ui/common/TimeFormat.h"
#include "ui/common/Typography.h"
#include "ui/player/PlayerPainting.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace ostinel::ui {

namespace {
constexpr int padH = 14;
constexpr int padV = 9;
constexpr int lineSpacing = 3;
constexpr qreal radius = 14.0;
// Room for the glow: 8 px blur, 4 px down.
constexpr int glowSide = 8;
// glowTop is the 8 px blur less the 4 px drop; glowBottom is the blur plus the drop.
constexpr int glowTop = 4;
constexpr int glowBottom = 12;

QFont titleFont() { return Typography::font(TextStyle::Subheadline, QFont::DemiBold); }
QFont regionFont() { return Typography::monospacedDigits(TextStyle::Caption2); }
}  // namespace

NotateButton::NotateButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setIdentifier(this, "notateButton", tr("Open the transcription tool for the selected section"));
    setAccessibleName(tr("Notate"));
    setText(tr("Notate"));
    // Fills the region line and the readable name from the start, before any loop is set.
    setRegion(0, 0);
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

QString NotateButton::regionText(double start, double end) {
    return formatTime(start) + QChar(0x2013) + formatTime(end);
}

void NotateButton::setRegion(double start, double end) {
    QString text = regionText(start, end);
    if (text == regionText_) return;
    regionText_ = std::move(text);
    // Read with the region it notates, as it shows it.
    setReadableName(this, tr("Notate") + QLatin1Char(' ') + regionText_);
    updateGeometry();
    update();
}

void NotateButton::setLongestTime(double seconds) {
    // Formatting the length as both ends gives the widest text that a region of this song can
    // produce.
    QString text = regionText(seconds, seconds);
    if (text == longestText_) return;
    longestText_ = std::move(text);
    updateGeometry();
    update();
}

QSize NotateButton::sizeHint() const {
    const QFontMetrics title(titleFont());
    const QFontMetrics region(regionFont());
    const int symbol = title.height();
    // The region's width is taken for the longest times a song shows, so the button keeps its
    // size while the loop is dragged.
    const int regionWidth = std::max({region.horizontalAdvance(regionText_), region.horizontalAdvance(longestText_),
                                      region.horizontalAdvance(QStringLiteral("00:00.00") + QChar(0x2013) + "00:00.00")});
    // The symbol is a square as tall as the title line, followed by a 4 px gap.
    const int titleWidth = symbol + 4 + title.horizontalAdvance(text());
    // With a 120 px region and a 90 px title line the body is 120 + 28 = 148 px wide, and the
    // whole widget is 148 + 16 = 164 px once the glow sides are added.
    const int w = std::max(titleWidth, regionWidth) + 2 * padH;
    const int h = title.height() + lineSpacing + region.height() + 2 * padV;
    return QSize(w + 2 * glowSide, h + glowTop + glowBottom);
}

QRectF NotateButton::body() const {
    // The rectangle left once the glow margins are taken off; the fill, the icon and both lines of
    // text are placed from it.
    return QRectF(glowSide, glowTop, width() - 2 * glowSide, height() - glowTop - glowBottom);
}

void NotateButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = body();
    // The shadow is painted first so the fill covers it, with the 8 px blur and 4 px drop that the
    // glow margins leave room for.
    paintTintedShadow(painter, box, radius, 8.0, QPointF(0, 4), Theme::color(ThemeToken::Accent, 0.26));
    QColor fill = Theme::color(ThemeToken::Accent, 0.88);
    if (isDown()) fill = fill.darker(112);
    painter.setBrush(fill);
    painter.setPen(QPen(Theme::color(ThemeToken::Highlight, 0.36), 1.0));
    // Inset by half a pixel so the 1 px border falls on whole pixels inside the body.
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);

    const QFontMetrics title(titleFont());
    const QFontMetrics region(regionFont());
    const QColor onAccent = Theme::color(ThemeToken::OnAccent);
    const qreal left = box.left() + padH;
    qreal top = box.top() + padV;
    const qreal symbol = title.height();
    // The icon is 2 px smaller than the title line and moved down 1 px, which centres it on that
    // line.
    Icons::paint(painter, QRectF(left, top + 1, symbol - 2, symbol - 2), QStringLiteral("pianokeys"), onAccent);
    painter.setFont(titleFont());
    painter.setPen(onAccent);
    painter.drawText(QRectF(left + symbol + 4, top, box.width(), title.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text());
    top += title.height() + lineSpacing;
    painter.setFont(regionFont());
    // The region line uses the on-accent colour at 0.72 opacity, fainter than the title.
    painter.setPen(Theme::color(ThemeToken::OnAccent, 0.72));
    painter.drawText(QRectF(left, top, box.width(), region.height()), Qt::AlignLeft | Qt::AlignVCenter, regionText_);
}

}  // namespace ostinel::ui
