/*
 * A modal dialog that asks for a pattern name. Save is enabled only while the name contains a
 * character other than a space or tab, checked on every edit and again on confirm. Confirming
 * clears the field, accepts, then emits saveRequested with the name; cancelling clears and
 * rejects. keyPressEvent routes Escape and Return/Enter through the same cancel and confirm paths.
 */
#include "ui/transcription/SaveDialog.h"

#include "ui/common/Identifiers.h"
#include "ui/common/Typography.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostinel::ui::transcription {

// "" and "  \t" are not savable, while "\n" is.
bool isSavablePatternName(const QString& name) {
    // Spaces and tabs only: a name made of line breaks is still a name.
    for (const QChar c : name) {
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t')) return true;
    }
    return false;
}

SaveDialog::SaveDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("transcriptionSaveDialog"));
    setWindowTitle(QStringLiteral("Save Pattern"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    auto* title = new QLabel(QStringLiteral("Save Pattern"), this);
    title->setFont(Typography::font(TextStyle::Headline));
    title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(title);
    name_ = new QLineEdit(this);
    setIdentifier(name_, QStringLiteral("transcriptionPatternNameField"));
    name_->setPlaceholderText(QStringLiteral("Pattern name"));
    name_->setAccessibleName(QStringLiteral("Pattern name"));
    name_->setFixedWidth(250);
    layout->addWidget(name_, 0, Qt::AlignHCenter);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    setIdentifier(cancel_, QStringLiteral("transcriptionSaveCancelButton"));
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    setIdentifier(save_, QStringLiteral("transcriptionSaveButton"));
    save_->setDefault(true);
    // Starts disabled because the field starts empty and textChanged has not fired yet.
    save_->setEnabled(false);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) { save_->setEnabled(isSavablePatternName(text)); });
    connect(cancel_, &QPushButton::clicked, this, &SaveDialog::cancelSheet);
    connect(save_, &QPushButton::clicked, this, &SaveDialog::confirmSheet);
}

void SaveDialog::cancelSheet() {
    name_->clear();
    reject();
}

void SaveDialog::confirmSheet() {
    const QString name = name_->text();
    // The check is repeated, so a call while the name is blank does nothing and the dialog stays
    // open.
    if (!isSavablePatternName(name)) return;
    name_->clear();
    // The name was read before the field was cleared. The signal is emitted after accept(), so
    // listeners receive the dialog already accepted.
    accept();
    emit saveRequested(name);
}

void SaveDialog::keyPressEvent(QKeyEvent* event) {
    // Escape with a modifier is not handled here and goes to QDialog's own handling.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        cancelSheet();
        return;
    }
    // Return and Enter, with any modifiers, are consumed here whichever widget has focus.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->accept();
        // Return saves only while "Save" is enabled.
        if (save_->isEnabled()) confirmSheet();
        return;
    }
    // All other keys get the dialog's default handling.
    QDialog::keyPressEvent(event);
}

}  // namespace ostinel::ui::transcription
