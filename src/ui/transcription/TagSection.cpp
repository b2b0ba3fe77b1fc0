/*
 * Builds the "Tags in song" panel: a button that reads the song position through a supplied
 * callback and asks for a tag there, and a column of tag rows. The section never edits tags
 * itself. It emits add, remove and rename requests, and the rows change only when setTags hands
 * back a new list. At most one row shows an inline label field, chosen by renamingTagID_ and
 * seeded from renamingText_, and rebuildRows reads both, so they must be set before it runs. While
 * the section is shown, a timer repaints the tag button so its time keeps up with playback.
 */
#include "ui/transcription/TagSection.h"

#include "ui/common/Icons.h"
#include "ui/common/Identifiers.h"
#include "ui/transcription/ToolWidgets.h"
#include "ui/transcription/TranscriptionText.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace ostinel::ui::transcription {

namespace {

// Row widgets get object names built from this text, so each row, label and remove button can be
// found by its tag's id.
QString tagIdText(const Uuid& id) { return QString::fromStdString(id.toString()); }

/// The inline label field: Return commits, Escape and losing the focus cancel.
class LabelField : public QLineEdit {
public:
    // Set by the owner after construction; each call below is guarded, so an unset callback simply
    // does nothing.
    std::function<void()> onCommit;
    std::function<void()> onCancel;

    explicit LabelField(QWidget* parent) : QLineEdit(parent) {}

protected:
    // The key is accepted so it does not travel on to parent widgets. The handler returns straight
    // after the callback because the callback may rebuild the rows and schedule this field for
    // deletion.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->accept();
            if (onCommit) onCommit();
            return;
        }
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            if (onCancel) onCancel();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        // The base handler runs first so the line edit finishes its own focus-out handling before
        // the owner is told.
        QLineEdit::focusOutEvent(event);
        // A popup (the field's own context menu) or another window takes the focus only for a while.
        if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason) return;
        // Any other reason, such as Tab or a click elsewhere, cancels the edit.
        if (onCancel) onCancel();
    }
};

/// A tag's time and label; a click opens the label field.
class TagTextButton : public QAbstractButton {
public:
    // The combined text is set on the button even though painting is custom, so the button's text
    // still carries both the time and the label.
    TagTextButton(const PatternTag& tag, QWidget* parent) : QAbstractButton(parent) {
        setFocusPolicy(Qt::TabFocus);
        timeText_ = tagTimeText(tag);
        // An empty label is treated like no label: only the time line is shown and no second line
        // is reserved.
        if (tag.label && !tag.label->empty()) label_ = QString::fromStdString(*tag.label);
        setText(label_.isEmpty() ? timeText_ : timeText_ + QLatin1Char(' ') + label_);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Width is the wider of the two lines and height stacks them; with no label the height is just
    // the time line's.
    QSize sizeHint() const override {
        const QFontMetrics time(Typography::monospacedDigits(TextStyle::Caption));
        const QFontMetrics label(Typography::font(TextStyle::Caption2));
        const int width = std::max(time.horizontalAdvance(timeText_), label.horizontalAdvance(label_));
        return {width, time.height() + (label_.isEmpty() ? 0 : label.height())};
    }
    // The 40-pixel minimum lets a row shrink below the label's width; paintEvent then elides the
    // label to fit.
    QSize minimumSizeHint() const override { return {40, sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QFont timeFont = Typography::monospacedDigits(TextStyle::Caption);
        const QFont labelFont = Typography::font(TextStyle::Caption2);
        const int timeHeight = QFontMetrics(timeFont).height();
        painter.setFont(timeFont);
        painter.setPen(Theme::color(ThemeToken::PrimaryText));
        // The time takes a top band exactly one time-font line tall; the label gets whatever
        // height remains below it.
        painter.drawText(QRect(0, 0, width(), timeHeight), Qt::AlignLeft | Qt::AlignVCenter, timeText_);
        if (!label_.isEmpty()) {
            painter.setFont(labelFont);
            painter.setPen(Theme::color(ThemeToken::SecondaryText));
            // Only the label is elided, ending with an ellipsis at the button's width; the time
            // text is drawn as is.
            painter.drawText(QRect(0, timeHeight, width(), height() - timeHeight), Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetrics(labelFont).elidedText(label_, Qt::ElideRight, width()));
        }
    }

private:
    QString timeText_;
    QString label_;
};

/// The flag.fill symbol as a small fixed-size widget.
class FlagMark : public QWidget {
public:
    explicit FlagMark(QWidget* parent) : QWidget(parent) {
        // The mark is a square as tall as the Caption2 text size, the same style the label line
        // uses.
        const int size = static_cast<int>(Typography::pixelSize(TextStyle::Caption2));
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        Icons::paint(painter, QRectF(rect()), QStringLiteral("flag.fill"), Theme::color(ThemeToken::Highlight));
    }
};

// Rejects NaN, both infinities and negative times; zero counts as a usable position.
bool usableSongTime(double time) { return std::isfinite(time) && time >= 0.0; }

}  // namespace

// ---- tag button ------------------------------------------------------------------------------

TagAtTimeButton::TagAtTimeButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    setFont(Typography::monospacedDigits(TextStyle::Caption));
    setIdentifier(this, QStringLiteral("transcriptionTagButton"), QStringLiteral("Tag the current song position"));
    // Colours are looked up while painting, so an appearance change only needs a repaint.
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

// Repaints at once so the label shows the new source's time without waiting for the section's
// timer.
void TagAtTimeButton::setSongTime(std::function<double()> songTime) {
    songTime_ = std::move(songTime);
    update();
}

QString TagAtTimeButton::labelText() const {
    // With no callback the label reads as time zero.
    return QStringLiteral("Tag at ") + formatSongTime(songTime_ ? songTime_() : 0.0);
}

QSize TagAtTimeButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int iconSize = metrics.height();
    // 8 pixels of left padding, an icon as wide as the line height, a 6-pixel gap, room for a
    // sample label and 8 pixels on the right. Measuring the sample rather than the live text keeps
    // the width steady while the time ticks. Height is the line height plus 4 pixels above and
    // below.
    return {8 + iconSize + 6 + metrics.horizontalAdvance(QStringLiteral("Tag at 00:00.00")) + 8, metrics.height() + 8};
}

void TagAtTimeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor accent = Theme::color(ThemeToken::Accent, isEnabled() ? 1.0 : 0.4);
    QPainterPath shape;
    // The rectangle is inset by half a pixel so the 1-pixel outline falls on pixel centres and is
    // not clipped at the edges.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4.0, 4.0);
    if (isDown()) painter.fillPath(shape, Theme::color(ThemeToken::Accent, 0.12));
    painter.setPen(QPen(Theme::color(ThemeToken::Accent, 0.4), 1.0));
    painter.drawPath(shape);
    const int iconSize = QFontMetrics(font()).ascent();
    Icons::paint(painter, QRectF(8.0, (height() - iconSize) / 2.0, iconSize, iconSize), QStringLiteral("flag"), accent);
    painter.setFont(font());
    painter.setPen(accent);
    // The text starts after padding, icon and gap; its width subtracts the icon and the 8 + 6 + 8
    // pixels of padding and gap.
    painter.drawText(QRectF(8.0 + iconSize + 6.0, 0.0, width() - iconSize - 22.0, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, labelText());
}

// ---- section -------------------------------------------------------------------------------------

TagSection::TagSection(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("transcriptionTagSection"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(makeSectionTitle(QStringLiteral("Tags in song"), this));
    tagButton_ = new TagAtTimeButton(this);
    // Clicks go through addTagAtSongTime, so an unusable song time is refused there rather than
    // requested.
    connect(tagButton_, &QAbstractButton::clicked, this, [this] { addTagAtSongTime(); });
    layout->addWidget(tagButton_, 0, Qt::AlignLeft);
    // Rows live in their own container, so rebuildRows can empty rowsLayout_ without touching the
    // title or the tag button.
    rows_ = new QWidget(this);
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(8);
    layout->addWidget(rows_);
    // The song position has no change signal of its own here; the button follows it while shown.
    clock_ = new QTimer(this);
    // The timer is created stopped; showEvent starts it and hideEvent stops it.
    clock_->setInterval(100);
    connect(clock_, &QTimer::timeout, tagButton_, qOverload<>(&QWidget::update));
    // tags_ is still empty here, so this shows the "No tags yet" placeholder.
    rebuildRows();
}

void TagSection::setSongTime(std::function<double()> songTime) {
    // The section keeps a copy for addTagAtSongTime while the button gets the moved original, so
    // the tag requested is at the same position the button displays.
    songTime_ = songTime;
    tagButton_->setSongTime(std::move(songTime));
}

void TagSection::setTags(const std::vector<PatternTag>& tags) {
    // An unchanged list is ignored, because rebuilding would replace an open label field and lose
    // what the user has typed in it.
    if (tags == tags_) return;
    tags_ = tags;
    // A field whose tag is gone closes.
    if (renamingTagID_ && std::none_of(tags_.begin(), tags_.end(), [&](const PatternTag& t) { return t.id == *renamingTagID_; })) {
        renamingTagID_.reset();
    }
    rebuildRows();
}

bool TagSection::addTagAtSongTime() {
    // Without a callback the time reads as zero, which is usable, so a tag at the song's start is
    // requested.
    const double time = songTime_ ? songTime_() : 0.0;
    if (!usableSongTime(time)) {
        emit tagRefused(QStringLiteral("Can't add a tag: the song position is unknown."));
        return false;
    }
    // tags_ is not changed here; the new tag appears only after the receiver calls setTags.
    emit addTagRequested(time);
    return true;
}

// An unknown id is ignored and leaves any open field as it is.
void TagSection::beginRename(const Uuid& tagID) {
    const auto tag = std::find_if(tags_.begin(), tags_.end(), [&](const PatternTag& t) { return t.id == tagID; });
    if (tag == tags_.end()) return;
    // Replacing the id drops any other open field without committing it; the rebuild below
    // discards its text.
    renamingTagID_ = tagID;
    renamingText_ = tag->label ? QString::fromStdString(*tag->label) : QString();
    rebuildRows();
    // rebuildRows has just created the field and stored it in field_. Selecting all lets the first
    // keystroke replace the old label.
    if (field_) {
        field_->setFocus(Qt::MouseFocusReason);
        field_->selectAll();
    }
}

void TagSection::commitRename() {
    if (!renamingTagID_ || !field_) return;
    // The tag is looked up before the id is cleared below.
    const auto tag = std::find_if(tags_.begin(), tags_.end(), [&](const PatternTag& t) { return t.id == *renamingTagID_; });
    // The text is read before rebuildRows disarms the field and schedules it for deletion.
    const QString text = field_->text();
    // The id is cleared first so the rebuild shows this tag as a text button again.
    renamingTagID_.reset();
    if (tag != tags_.end()) {
        // The signal carries a copy, so a slot that calls setTags and replaces tags_ cannot leave
        // the argument pointing into the old vector.
        const PatternTag shown = *tag;
        // The rows are rebuilt before the signal, so receivers never see the field still open.
        rebuildRows();
        // The label is stored exactly as typed; an empty text removes it.
        emit renameTagRequested(shown, text);
    } else {
        rebuildRows();
    }
}

void TagSection::cancelRename() {
    // Nothing happens when no field is open, so repeated cancels, such as Escape followed by a
    // focus-out, rebuild only once.
    if (!renamingTagID_) return;
    renamingTagID_.reset();
    rebuildRows();
}

void TagSection::resetState() { cancelRename(); }

void TagSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The clock runs only while the section is visible, so a hidden section costs no repaints.
    clock_->start();
}

void TagSection::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    clock_->stop();
}

// Tears down every row and builds one per tag from tags_, renamingTagID_ and renamingText_. It is
// the only place rows or the label field are created.
void TagSection::rebuildRows() {
    if (field_) {
        // The field may be the one whose key or focus handler got us here: disarm it, hand the
        // focus back to the window and let the event loop delete it.
        auto* old = static_cast<LabelField*>(field_);
        // Clearing the callbacks means the focus-out caused by clearFocus, or by the later
        // deletion, cannot re-enter commitRename or cancelRename.
        old->onCommit = nullptr;
        old->onCancel = nullptr;
        if (old->hasFocus()) old->clearFocus();
        field_ = nullptr;
    }
    // Items are taken one at a time until the layout is empty. Widgets are hidden at once but
    // deleted through the event loop, because one of them may be the widget whose handler is
    // running.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        // This deletes only the layout item; its widget lives until deleteLater runs.
        delete item;
    }
    // An empty list shows one placeholder label instead of rows.
    if (tags_.empty()) {
        auto* none = new ThemedLabel(QStringLiteral("No tags yet"), ThemeToken::SecondaryText, 0.6,
                                     Typography::font(TextStyle::Caption2), rows_);
        none->setObjectName(QStringLiteral("transcriptionNoTags"));
        rowsLayout_->addWidget(none);
        return;
    }
    for (const PatternTag& tag : tags_) {
        auto* row = new QWidget(rows_);
        const QString id = tagIdText(tag.id);
        row->setObjectName(QStringLiteral("transcriptionTagRow_") + id);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        layout->addWidget(new FlagMark(row), 0, Qt::AlignVCenter);
        if (renamingTagID_ == tag.id) {
            auto* field = new LabelField(row);
            setIdentifier(field, QStringLiteral("transcriptionTagLabelField"));
            field->setPlaceholderText(QStringLiteral("Label"));
            // Click-only focus keeps the field out of the Tab order.
            field->setFocusPolicy(Qt::ClickFocus);
            field->setFont(Typography::font(TextStyle::Caption));
            field->setText(renamingText_);
            // The callbacks capture this section and stay live until the next rebuild disarms
            // them.
            field->onCommit = [this] { commitRename(); };
            field->onCancel = [this] { cancelRename(); };
            field_ = field;
            layout->addWidget(field, 1);
        } else {
            auto* text = new TagTextButton(tag, row);
            setIdentifier(text, QStringLiteral("transcriptionTagText_") + id, QStringLiteral("Click to edit the label"));
            // The id is captured by value because tags_ may be replaced before the button is
            // clicked.
            const Uuid tagID = tag.id;
            connect(text, &QAbstractButton::clicked, this, [this, tagID] { beginRename(tagID); });
            layout->addWidget(text, 1);
        }
        auto* remove = new SymbolButton(QStringLiteral("xmark.circle.fill"), row);
        remove->setIdentifier(QStringLiteral("transcriptionRemoveTag_") + id, QStringLiteral("Remove tag"));
        remove->setSymbolSize(Typography::pixelSize(TextStyle::Caption));
        remove->setTint(ThemeToken::SecondaryText);
        remove->setContentPadding(2, 2);
        const Uuid tagID = tag.id;
        // Removal is only requested; the row disappears when setTags delivers the new list.
        connect(remove, &QAbstractButton::clicked, this, [this, tagID] { emit removeTagRequested(tagID); });
        layout->addWidget(remove, 0, Qt::AlignVCenter);
        rowsLayout_->addWidget(row);
    }
}

}  // namespace ostinel::ui::transcription
