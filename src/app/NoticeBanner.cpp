#include "app/NoticeBanner.h"

#include "ui/common/Announce.h"
#include "ui/common/Icons.h"
#include "ui/common/Identifiers.h"
#include "ui/common/Painters.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/TextFit.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>

#include <algorithm>

namespace ostinel::ui {

NoticeBanner::NoticeBanner(const QString& id, QWidget* parent) : QWidget(parent) {
    setObjectName(id);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(36, 6, 8, 6);  // room for the symbol painted on the left
    row->setSpacing(8);
    label_ = new QLabel(this);
    label_->setObjectName(id + QStringLiteral("-text"));
    label_->setFont(Typography::font(TextStyle::Callout));
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setForegroundRole(QPalette::WindowText);
    row->addWidget(label_, 1);
    close_ = new SymbolButton(QStringLiteral("xmark"), this);
    close_->setIdentifier(id + QStringLiteral("-close"), tr("Dismiss"));
    close_->setSymbolSize(10);
    close_->setTint(ThemeToken::SecondaryText);
    row->addWidget(close_, 0, Qt::AlignVCenter);
    connect(close_, &QAbstractButton::clicked, this, &QWidget::hide);
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void NoticeBanner::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    fitText();
    // Its close button says what it dismisses: several notices may show at once.
    close_->setAccessibleName(QStringLiteral("Dismiss: ") + text);
    if (isVisible()) announce(this, text);
}

void NoticeBanner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A notice is told to a screen reader as it appears (not when the window is shown again),
    // whole even where its line is cut.
    if (!event->spontaneous()) announce(this, text_);
}

QString NoticeBanner::text() const { return text_; }

void NoticeBanner::setInline(int height) {
    inline_ = true;
    label_->setWordWrap(false);
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label_->installEventFilter(this);
    auto* row = static_cast<QHBoxLayout*>(layout());
    row->setContentsMargins(26, 0, 4, 0);
    row->setSpacing(4);
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    fitText();
}

void NoticeBanner::fitText() {
    // Cut only once it has its width: before that (hidden, not laid out) it holds the whole text.
    QString shown = text_;
    if (inline_ && isVisible() && label_->width() > 0) {
        shown = label_->fontMetrics().elidedText(text_, Qt::ElideRight, label_->width());
    }
    // A strip wraps: a long title or path with no space in it breaks where it must, instead of
    // asking for its whole width and widening the window past its screen.
    if (!inline_) shown = breakableAfter(text_, u"/");
    if (label_->text() != shown) label_->setText(shown);
    if (inline_) label_->setToolTip(shown == text_ ? QString() : text_);
    label_->setAccessibleName(text_);
}

bool NoticeBanner::eventFilter(QObject* watched, QEvent* event) {
    if (watched == label_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) fitText();
    return QWidget::eventFilter(watched, event);
}

void NoticeBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int side = inline_ ? 14 : 16;
    if (inline_) {
        // A rounded patch in the bar, so the line reads as a notice and not as a menu.
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::color(ThemeToken::Surface));
        p.drawRoundedRect(QRectF(rect()).adjusted(0, 1, 0, -1), 6, 6);
        Icons::paint(p, QRectF(6, (height() - side) / 2.0, side, side), QStringLiteral("exclamationmark.triangle.fill"),
                     Theme::color(ThemeToken::Highlight));
        return;
    }
    p.fillRect(rect(), Theme::color(ThemeToken::Surface));
    p.fillRect(QRect(0, height() - 1, width(), 1), Theme::color(ThemeToken::SecondaryText, 0.18));
    Icons::paint(p, QRectF(12, (height() - side) / 2.0, side, side), QStringLiteral("exclamationmark.triangle.fill"),
                 Theme::color(ThemeToken::Highlight));
}

}  // namespace ostinel::ui
