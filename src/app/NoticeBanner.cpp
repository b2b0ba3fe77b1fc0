#include "app/NoticeBanner.h"

#include "ui/common/Announce.h"
#include "ui/common/Icons.h"
#include "ui/common/Identifiers.h"
#include "ui/common/Painters.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>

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
    if (text == label_->text()) return;
    label_->setText(text);
    // Its close button says what it dismisses: several notices may show at once.
    close_->setAccessibleName(QStringLiteral("Dismiss: ") + text);
    if (isVisible()) announce(this, text);
}

void NoticeBanner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A notice is told to a screen reader as it appears (not when the window is shown again).
    if (!event->spontaneous()) announce(this, label_->text());
}

QString NoticeBanner::text() const { return label_->text(); }

void NoticeBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::color(ThemeToken::Surface));
    p.fillRect(QRect(0, height() - 1, width(), 1), Theme::color(ThemeToken::SecondaryText, 0.18));
    const int side = 16;
    Icons::paint(p, QRectF(12, (height() - side) / 2.0, side, side), QStringLiteral("exclamationmark.triangle.fill"),
                 Theme::color(ThemeToken::Highlight));
}

}  // namespace ostinel::ui
