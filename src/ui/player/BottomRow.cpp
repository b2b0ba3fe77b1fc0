/*
 * Lays out four pieces in one of four forms and switches form as the width changes. The
 * constructor adopts the pieces as children and builds the wide form. Resizes, a width given by
 * setFormWidth and layout requests from pieces that changed size all go through refitForm, which
 * asks formFor for the fitting form and calls rebuild only when it differs. rebuild replaces the
 * whole layout, then emits formChanged so the owner can react to the new height.
 */
#include "ui/player/BottomRow.h"

#include <QBoxLayout>
#include <QResizeEvent>

#include <algorithm>

namespace ostinel::ui {

BottomRow::BottomRow(QWidget* transport, QWidget* notate, QWidget* speedPanel, QWidget* tempoPanel, QWidget* parent)
    : QWidget(parent), transport_(transport), notate_(notate), speed_(speedPanel), tempo_(tempoPanel) {
    setObjectName("playerBottomRow");
    // The pieces become this widget's children, so they outlive each layout that rebuild deletes
    // and replaces.
    for (QWidget* piece : {transport_, notate_, speed_, tempo_}) piece->setParent(this);
    // The layouts keep a hidden Notate's room, so nothing moves when it comes or goes.
    QSizePolicy notatePolicy = notate_->sizePolicy();
    notatePolicy.setRetainSizeWhenHidden(true);
    notate_->setSizePolicy(notatePolicy);
    notate_->setVisible(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Called directly because form_ already starts as Wide, so refitForm would see no change and
    // leave the row without a layout.
    rebuild(Form::Wide);
    updateMinimumWidth();
}

BottomRow::Form BottomRow::formFor(int width) const {
    const int t = transport_->sizeHint().width();
    const int n = notate_->sizeHint().width() + spacing;
    const int s = speed_->sizeHint().width();
    const int p = tempo_->sizeHint().width();
    const int panels = s + panelSpacing + p;
    // n already counts the gap before Notate. With transport 300, Notate 120, speed 200, tempo 200
    // and spacing 8, n is 128 and panels is 432, so Wide needs 300 + 128 + 8 + 432 + 16 = 884 px.
    // At 600 px Split fits because 428 and 432 both fit. At 430 px only Narrow fits. At 420 px the
    // transport row itself does not fit, so the row goes Tall.
    if (t + n + spacing + panels + 2 * spacing <= width) return Form::Wide;
    if (t + n <= width && panels <= width) return Form::Split;
    if (t + n <= width) return Form::Narrow;
    return Form::Tall;
}

void BottomRow::updateMinimumWidth() {
    // The widest single piece is the narrowest the row can get, since in Tall each piece has a row
    // to itself.
    setMinimumWidth(std::max({transport_->sizeHint().width(), notate_->sizeHint().width(), speed_->sizeHint().width(),
                              tempo_->sizeHint().width()}));
}

void BottomRow::setNotateVisible(bool visible) {
    // Only what is drawn changes: the form and the places were chosen with Notate's room in them.
    notate_->setVisible(visible);
}

void BottomRow::setFormWidth(int width) {
    if (width == formWidth_) return;
    formWidth_ = width;
    refitForm(this->width());
}

void BottomRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    refitForm(event->size().width());
}

bool BottomRow::event(QEvent* event) {
    // A piece whose size hint changed posts a layout request here, so the minimum width and the
    // form are measured again with its new size.
    if (event->type() == QEvent::LayoutRequest) {
        updateMinimumWidth();
        refitForm(width());
    }
    return QWidget::event(event);
}

void BottomRow::refitForm(int ownWidth) {
    if (const Form form = formFor(formWidth(ownWidth)); form != form_) rebuild(form);
}

void BottomRow::rebuild(Form form) {
    // form_ is set before the new layout is activated, so a resize raised by activate() reaches
    // refitForm with the form already matching and does not rebuild again.
    form_ = form;
    delete layout();  // the pieces stay: they are this widget's children, not the layout's
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(rowSpacing);
    const auto centred = [](QWidget* piece) {
        auto* row = new QHBoxLayout;
        row->setSpacing(spacing);
        row->addStretch(1);
        row->addWidget(piece, 0, Qt::AlignVCenter);
        row->addStretch(1);
        return row;
    };
    // Row 1 of the wrapped forms: transport between two spaces, then Notate.
    const auto transportRow = [this](bool withNotate) {
        auto* row = new QHBoxLayout;
        row->setSpacing(spacing);
        row->addStretch(1);
        row->addWidget(transport_, 0, Qt::AlignVCenter);
        row->addStretch(1);
        if (withNotate) row->addWidget(notate_, 0, Qt::AlignVCenter);
        return row;
    };
    switch (form) {
    case Form::Wide: {
        QHBoxLayout* row = transportRow(true);
        auto* panels = new QHBoxLayout;
        panels->setSpacing(panelSpacing);
        panels->addWidget(speed_, 0, Qt::AlignVCenter);
        panels->addWidget(tempo_, 0, Qt::AlignVCenter);
        row->addLayout(panels);
        column->addLayout(row);
        break;
    }
    case Form::Split: {
        column->addLayout(transportRow(true));
        auto* panels = new QHBoxLayout;
        panels->setSpacing(panelSpacing);
        panels->addStretch(1);
        panels->addWidget(speed_, 0, Qt::AlignTop);
        panels->addWidget(tempo_, 0, Qt::AlignTop);
        panels->addStretch(1);
        column->addLayout(panels);
        break;
    }
    case Form::Narrow:
        column->addLayout(transportRow(true));
        column->addLayout(centred(speed_));
        column->addLayout(centred(tempo_));
        break;
    case Form::Tall:
        column->addLayout(centred(transport_));
        column->addLayout(centred(notate_));
        column->addLayout(centred(speed_));
        column->addLayout(centred(tempo_));
        break;
    }
    // activate() places the pieces now rather than on a later event, and updateGeometry tells the
    // parent that the row's size hint changed with its form.
    column->activate();
    updateGeometry();
    emit formChanged();
}

}  // namespace ostinel::ui
