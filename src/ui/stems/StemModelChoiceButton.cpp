#include "ui/stems/StemModelChoiceButton.h"

#include "ui/common/KeyboardAccess.h"
#include "ui/common/TextFit.h"
#include "ui/common/Theme.h"
#include "ui/stems/StemParts.h"

#include <QStringList>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace ostinel::ui {

namespace {
// Widest trailing badge; a badge that would need more than two lines there goes under the detail.
constexpr int badgeColumnWidth = 76;
}  // namespace

StemModelChoiceButton::StemModelChoiceButton(DemucsStemSeparationModel model, QWidget* parent)
    : QAbstractButton(parent), model_(model) {
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setObjectName(QStringLiteral("stemModelButton_") + QString::fromUtf8(rawValue(model).data()));

    auto* row = row_ = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    icon_ = new StemSymbolBadge(QString(), 32, 14, this);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* texts = texts_ = new QVBoxLayout;
    texts->setSpacing(3);
    title_ = new StemLabel(TextStyle::Subheadline, QFont::Bold, ThemeToken::PrimaryText, 1.0, this);
    detail_ = new StemLabel(TextStyle::Caption2, QFont::Normal, ThemeToken::SecondaryText, 1.0, this);
    detail_->setWordWrap(true);
    detail_->setObjectName(objectName() + QStringLiteral("_detail"));
    title_->setWordWrap(true);
    texts->addWidget(title_);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    row->addSpacing(8);
    badge_ = new StemLabel(TextStyle::Caption2, QFont::Bold, ThemeToken::SecondaryText, 1.0, this);
    badge_->setMonospacedDigits(true);
    badge_->setObjectName(objectName() + QStringLiteral("_badge"));
    badge_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    badge_->setWordWrap(true);
    badge_->setMaximumWidth(badgeColumnWidth);
    row->addWidget(badge_, 0, Qt::AlignVCenter);
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));

    StemModelChoiceState initial;
    initial.model = model;
    initial.title = stemModelTitle(model);
    setState(initial);
}

void StemModelChoiceButton::setState(const StemModelChoiceState& state) {
    state_ = state;
    icon_->setSymbol(state.symbol);
    // Wraps between words, never at the hyphen of "6-stem".
    title_->setText(QString(state.title).replace(QLatin1Char('-'), QChar(0x2011)));
    // A folder path or a loader's reason may wrap after any "/", "_" or ".": a long one must not
    // widen the column.
    detail_->setText(breakableAfter(state.detail, u"/_."));
    badge_->setText(state.badge);
    placeBadge();
    badge_->setColorToken(state.badgeAccent ? ThemeToken::Accent : ThemeToken::SecondaryText);
    setEnabled(state.isEnabled);
    setStemWidgetOpacity(this, state.isEnabled ? 1.0 : 0.48);
    // Title, detail and badge read as sentences: a part that ends its own sentence ("... quality.")
    // gets no second stop, and an empty part is left out rather than read as a pause.
    QStringList sentences;
    for (const QString& part : {state.title, state.detail, state.badge}) {
        const QString text = part.trimmed();
        if (text.isEmpty()) continue;
        const QChar last = text.back();
        sentences << (last == QLatin1Char('.') || last == QLatin1Char('!') || last == QLatin1Char('?') ? text
                                                                                                      : text + QLatin1Char('.'));
    }
    setReadableName(this, sentences.join(QLatin1Char(' ')));
    setToolTip(state.detail);
    updateGeometry();
}

void StemModelChoiceButton::placeBadge() {
    // "Ready" and a download size read well at the trailing edge. A long badge ("Not available in
    // this build") would stand there in a column of one-word lines beside a squeezed title, so it
    // goes under the detail, where it has the text column's width.
    const int twoLines = 2 * badge_->fontMetrics().lineSpacing();
    const bool under = !badge_->text().isEmpty() && badge_->heightForWidth(badgeColumnWidth) > twoLines;
    if (under == badgeUnderDetail_) return;
    badgeUnderDetail_ = under;
    row_->removeWidget(badge_);
    texts_->removeWidget(badge_);
    if (under) {
        badge_->setMaximumWidth(QWIDGETSIZE_MAX);
        badge_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        texts_->addWidget(badge_);
    } else {
        badge_->setMaximumWidth(badgeColumnWidth);
        badge_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row_->addWidget(badge_, 0, Qt::AlignVCenter);
    }
}

QString StemModelChoiceButton::badgeText() const { return badge_->text(); }

QColor StemModelChoiceButton::badgeColor() const { return badge_->textColor(); }

QSize StemModelChoiceButton::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(260, 56); }

QSize StemModelChoiceButton::minimumSizeHint() const {
    return layout() ? layout()->minimumSize() : QSize(200, 56);
}

int StemModelChoiceButton::heightForWidth(int width) const {
    return layout() && layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height();
}

void StemModelChoiceButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::color(ThemeToken::Accent, 0.16), 1.0));
    painter.setBrush(Theme::color(ThemeToken::Background, isDown() ? 0.9 : 0.72));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16.0, 16.0);
}

}  // namespace ostinel::ui
