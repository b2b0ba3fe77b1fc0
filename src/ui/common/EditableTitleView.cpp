#include "ui/common/EditableTitleView.h"

#include "library/Song.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/TextFit.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"

#include <QAccessible>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtMath>
#include <QVBoxLayout>

namespace ostinel::ui {

EditableTitleView::EditableTitleView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    button_ = new SymbolButton(QStringLiteral("chevron.down"), this);
    button_->setIdentifier(QStringLiteral("song-title-button"), tr("Rename song"));
    button_->setFont(Typography::font(TextStyle::Headline));
    button_->setSymbolTrailing(true);
    button_->setSymbolSize(9);
    button_->setSpacing(4);
    button_->setContentPadding(8, 4);
    button_->setTint(ThemeToken::PrimaryText);
    markElidesText(button_);
    layout->addWidget(button_);
    connect(button_, &QAbstractButton::clicked, this, [this] { setPopoverPresented(true); });
}

EditableTitleView::~EditableTitleView() = default;

void EditableTitleView::setTitle(const QString& title) {
    if (title_ == title && button_->text() == title) return;
    title_ = title;
    button_->setText(title);
    // Read as what it does, apart from the song's row in the list that reads the title alone.
    setReadableName(button_, tr("Rename song: %1").arg(title));
    // A long title gives way to the toolbar's other controls and is shortened with "…"; a short
    // one always shows whole (the button asks for its full width and gets it when there is room).
    markElidesText(button_, title);
    const QSize whole = button_->sizeHint();
    const int shortest = whole.width() - qCeil(button_->textWidth()) +
                         qCeil(QFontMetricsF(button_->font()).horizontalAdvance(QStringLiteral("Mmm…")));
    button_->setMinimumWidth(qMin(whole.width(), shortest));
    updateGeometry();
}

std::optional<QString> EditableTitleView::renameFor(const QString& text, const QString& current) {
    const QString trimmed = oneLineTitle(text).trimmed();
    if (trimmed.isEmpty() || trimmed == current) return std::nullopt;
    return trimmed;
}

QLineEdit* EditableTitleView::nameField() const { return presented_ ? field_ : nullptr; }

QWidget* EditableTitleView::popover() const { return presented_ ? popover_ : nullptr; }

void EditableTitleView::setPopoverPresented(bool presented) {
    if (presented == presented_) return;
    if (presented) {
        openPopover();
    } else {
        closePopover();
    }
}

void EditableTitleView::openPopover() {
    if (!popover_) {
        popover_ = new QFrame(this, Qt::Popup);
        popover_->setObjectName(QStringLiteral("rename-popover"));
        popover_->setFrameShape(QFrame::StyledPanel);
        popover_->setAutoFillBackground(true);
        auto* column = new QVBoxLayout(popover_);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(8);
        auto* caption = new QLabel(tr("Name:"), popover_);
        caption->setObjectName(QStringLiteral("rename-caption"));
        caption->setFont(Typography::font(TextStyle::Caption));
        caption->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(caption);
        field_ = new QLineEdit(popover_);
        field_->setObjectName(QStringLiteral("rename-field"));
        field_->setPlaceholderText(tr("Name"));
        field_->setAccessibleName(tr("Song name"));
        field_->setFixedWidth(220);
        column->addWidget(field_);
        connect(field_, &QLineEdit::returnPressed, this, &EditableTitleView::submit);
        // A title is one line: a pasted line break or tab shows as the space it will be.
        connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
            const QString line = oneLineTitle(text);
            if (line == text) return;
            const int cursor = field_->cursorPosition();
            field_->setText(line);
            field_->setCursorPosition(cursor);
        });
        popover_->installEventFilter(this);
    }
    // Each opening starts again from the title shown now; unsubmitted text is dropped.
    field_->setText(title_);
    field_->selectAll();
    popover_->adjustSize();

    // Below the title, centred on it, kept on the screen.
    const QPoint anchor = button_->mapToGlobal(QPoint(button_->width() / 2, button_->height()));
    QPoint topLeft(anchor.x() - popover_->width() / 2, anchor.y() + 4);
    if (const QScreen* screen = button_->screen()) {
        const QRect area = screen->availableGeometry();
        topLeft.setX(qBound(area.left(), topLeft.x(), qMax(area.left(), area.right() - popover_->width())));
        topLeft.setY(qBound(area.top(), topLeft.y(), qMax(area.top(), area.bottom() - popover_->height())));
    }
    popover_->move(topLeft);
    presented_ = true;
    popover_->show();
    field_->setFocus(Qt::PopupFocusReason);
    // As the popup takes the keys, the window under it is told active, after the field's
    // focus: a reader then stands on the window while the typing goes to the field. The
    // field's focus is told again once that has gone out.
    QTimer::singleShot(0, this, &EditableTitleView::tellFieldFocused);
    if (!focusWindowWatch_) {
        focusWindowWatch_ = connect(qApp, &QGuiApplication::focusWindowChanged, this, [this] {
            if (presented_) QTimer::singleShot(0, this, &EditableTitleView::tellFieldFocused);
        });
    }
    emit popoverPresentedChanged(true);
}

void EditableTitleView::closePopover() {
    presented_ = false;
    if (popover_ && popover_->isVisible()) popover_->hide();
    emit popoverPresentedChanged(false);
}

void EditableTitleView::submit() {
    if (!presented_) return;
    const std::optional<QString> name = renameFor(field_->text(), title_);
    closePopover();
    if (name) emit renameRequested(*name);
}

void EditableTitleView::tellFieldFocused() {
    if (!presented_ || !field_ || !field_->hasFocus()) return;
    QAccessibleEvent focus(field_, QAccessible::Focus);
    QAccessible::updateAccessibility(&focus);
}

bool EditableTitleView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == popover_) {
        if (event->type() == QEvent::Hide && presented_) {
            // Closed by a click outside or Escape: no rename.
            presented_ = false;
            emit popoverPresentedChanged(false);
        } else if (event->type() == QEvent::KeyPress &&
                   static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            closePopover();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace ostinel::ui
