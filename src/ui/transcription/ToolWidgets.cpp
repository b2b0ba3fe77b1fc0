/*
 * Implements small themed widgets and helpers for the transcription tool. Each widget reads its
 * colours from the theme, either while painting or when the appearance changes, so it repaints or
 * reapplies them on Theme::appearanceChanged. The menu pill turns a list of items and optional
 * notes into a popup menu and reports the chosen index. The text-width helpers size a SymbolButton
 * by trying each text in turn.
 */
#include "ui/transcription/ToolWidgets.h"

#include "ui/common/Icons.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QtMath>
#include <algorithm>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

namespace ostinel::ui::transcription {

// The label takes no focus and no text interaction. Its colour is applied now and again on every
// appearance change.
ThemedLabel::ThemedLabel(const QString& text, ThemeToken token, qreal opacity, const QFont& font, QWidget* parent)
    : QLabel(text, parent), token_(token), opacity_(opacity) {
    setFont(font);
    setFocusPolicy(Qt::NoFocus);
    setTextInteractionFlags(Qt::NoTextInteraction);
    applyColor();
    connect(Theme::instance(), &Theme::appearanceChanged, this, [this] { applyColor(); });
}

void ThemedLabel::setColor(const QColor& color) {
    // A fixed colour takes precedence over the token until setToken clears it.
    fixed_ = color;
    applyColor();
}

void ThemedLabel::setToken(ThemeToken token, qreal opacity) {
    token_ = token;
    opacity_ = opacity;
    fixed_.reset();
    applyColor();
}

void ThemedLabel::applyColor() {
    QPalette p = palette();
    // WindowText is the palette role QLabel draws its text with.
    p.setColor(QPalette::WindowText, fixed_ ? *fixed_ : Theme::color(token_, opacity_));
    setPalette(p);
}

ThemedLabel* makeSectionTitle(const QString& title, QWidget* parent) {
    QFont font = Typography::font(TextStyle::Caption, QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    return new ThemedLabel(title.toUpper(), ThemeToken::SecondaryText, 1.0, font, parent);
}

Divider::Divider(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
    // Fixed at 1 pixel across and expanding along its length in either orientation.
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::color(ThemeToken::SecondaryText, 0.3));
}

MenuPill::MenuPill(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    setFont(Typography::font(TextStyle::Caption));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, &MenuPill::openMenu);
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void MenuPill::setItems(const QStringList& items) { items_ = items; }

void MenuPill::setItemNotes(const QStringList& notes) { notes_ = notes; }

QSize MenuPill::sizeHint() const {
    const QFontMetricsF metrics(font());
    // 8 + title + at least 6 + chevron 8 + 8, at least 106 wide; 4 above and below.
    const int width = std::max(106, 8 + qCeil(metrics.horizontalAdvance(text())) + 6 + 8 + 8);
    return {width, qCeil(metrics.height()) + 8};
}

void MenuPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 6.0, 6.0);
    painter.fillPath(shape, Theme::color(ThemeToken::Background, 0.64));
    painter.setPen(QPen(Theme::color(ThemeToken::SecondaryText, underMouse() ? 0.45 : 0.24), 1.0));
    painter.drawPath(shape);
    // An 8-by-8 chevron sits 8 pixels from the right edge, centred vertically; the title box ends
    // 6 pixels before it and elides to that width.
    const QRectF chevron(width() - 8.0 - 8.0, (height() - 8.0) / 2.0, 8.0, 8.0);
    const QRectF title(8.0, 0.0, chevron.left() - 6.0 - 8.0, height());
    painter.setFont(font());
    painter.setPen(Theme::color(ThemeToken::PrimaryText));
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(font()).elidedText(text(), Qt::ElideRight, title.width()));
    Icons::paint(painter, chevron, QStringLiteral("chevron.down"), Theme::color(ThemeToken::SecondaryText));
}

void MenuPill::openMenu() {
    // The menu pops up without blocking: its choice arrives later through the action.
    auto* menu = new QMenu(this);
    // A new menu is built on each click and freed when it closes, so item or note changes since
    // the last open always show.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (int i = 0; i < items_.size(); ++i) {
        // Items past the end of the notes list get no note and stay enabled.
        const QString note = i < notes_.size() ? notes_[i] : QString();
        QAction* action = menu->addAction(note.isEmpty() ? items_[i] : items_[i] + QStringLiteral(" — ") + note);
        action->setEnabled(note.isEmpty());
        // The index is captured by value, so each action reports its own position.
        connect(action, &QAction::triggered, this, [this, i] { emit itemChosen(i); });
    }
    // The menu opens just below the pill's bottom-left corner.
    menu->popup(mapToGlobal(QPoint(0, height())));
}

void reserveTextWidth(SymbolButton* button, const QStringList& texts) {
    // As wide as the widest of the texts it takes turns showing, so it keeps one width.
    const QString shown = button->text();
    int width = 0;
    for (const QString& text : texts) {
        button->setText(text);
        width = std::max(width, button->sizeHint().width());
    }
    button->setText(shown);
    button->setMinimumWidth(width);
}

SymbolButton* makeTextButton(const QString& text, const QString& symbol, const QFont& font, QWidget* parent) {
    auto* button = new SymbolButton(symbol, parent);
    button->setText(text);
    button->setFont(font);
    // The symbol is drawn at 85% of the font's line height.
    button->setSymbolSize(QFontMetrics(font).height() * 0.85);
    button->setContentPadding(2, 2);
    reserveTextWidth(button, {text});
    return button;
}

}  // namespace ostinel::ui::transcription
