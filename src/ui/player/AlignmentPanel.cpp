/*
 * Builds a metronome-alignment strip from two complete sets of controls, a wide single-row form
 * and a narrow stacked form, and shows only the one that fits the width. Both forms drive the same
 * actions: the nudges shift the tempo detector's offset, the pickers set its time-signature
 * numerator, and both Done buttons emit doneRequested. resizeEvent picks the form and lays the
 * narrow form's four NudgeTiles in one row of four or two rows of two. The accessors return
 * whichever widgets are shown, and refresh keeps both pickers in step with the detector's
 * numerator.
 */
#include "ui/player/AlignmentPanel.h"

#include "ui/common/AlignmentHints.h"
#include "ui/common/Icons.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ostinel::ui {

namespace {

// The corner radius is handed to ThemedPanel; padH and padV are the panel's inner margins and also
// enter every width test below.
constexpr qreal panelRadius = 14.0;
constexpr int padH = 12;
constexpr int padV = 8;

/// "Align metronome" with the metronome symbol, in the highlight colour.
class AlignTitle : public QWidget {
public:
    // Paints itself rather than using a QLabel, so the symbol and the text share the Highlight
    // token, looked up at paint time.
    explicit AlignTitle(QWidget* parent) : QWidget(parent) {
        setObjectName("alignMetronomeTitle");
        setAccessibleRole(this, QAccessible::StaticText);
        setAccessibleName(text());
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // Repaints on an appearance change so the colour follows the new token value.
        connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
    }
    static QFont titleFont() { return Typography::font(TextStyle::Caption, QFont::DemiBold); }
    static QString text() { return QObject::tr("Align metronome"); }
    QSize sizeHint() const override {
        const QFontMetrics metrics(titleFont());
        // A symbol square of the font height, a 4 px gap, the text and 2 px of slack: with a 13 px
        // line and 90 px of text, the hint is 109 by 15.
        return QSize(metrics.height() + 4 + metrics.horizontalAdvance(text()) + 2, metrics.height() + 2);
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QFontMetrics metrics(titleFont());
        const QColor colour = Theme::color(ThemeToken::Highlight);
        // The symbol is sized to the font's line height and centred vertically.
        const qreal symbol = metrics.height();
        Icons::paint(painter, QRectF(0, (height() - symbol) / 2.0, symbol, symbol), QStringLiteral("metronome.fill"),
                     colour);
        painter.setFont(titleFont());
        painter.setPen(colour);
        painter.drawText(QRectF(symbol + 4, 0, width() - symbol - 4, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         text());
    }
};

// QLabel takes its colour from its palette, so the secondary token is copied into the palette now
// and again after each appearance change. The connection's context is the label, so the connection
// ends when the label is deleted.
QLabel* secondaryLabel(const QString& text, TextStyle style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(Typography::font(style));
    const auto colour = [label] {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Theme::color(ThemeToken::SecondaryText));
        label->setPalette(palette);
    };
    colour();
    QObject::connect(Theme::instance(), &Theme::appearanceChanged, label, colour);
    return label;
}

QPushButton* plainButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    // Tab focus only, so clicking the button does not move keyboard focus to it.
    button->setFocusPolicy(Qt::TabFocus);
    // Not auto-default, so it never becomes a dialog's default button that Enter presses.
    button->setAutoDefault(false);
    return button;
}

/// The wide form's nudges and the narrow form's Done: the platform's bevelled button, only as
/// wide as its title (a push button is at least 80 px, which would keep the wide form off all
/// but the widest windows).
QToolButton* nudgeButton(const QString& title, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(title);
    button->setFocusPolicy(Qt::TabFocus);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    return button;
}

QString shortZoomHint() { return QObject::tr("Zoom in to drag beat markers."); }

// Indexed in step with both title arrays and nudgeSteps, so position i names the same nudge in
// both forms.
const char* nudgeIdentifiers[] = {"nudgeBeatOffsetButton_minus10ms", "nudgeBeatOffsetButton_minus1ms",
                                  "nudgeBeatOffsetButton_plus1ms", "nudgeBeatOffsetButton_plus10ms"};

}  // namespace

// --- NudgeTile -------------------------------------------------------------------------------

NudgeTile::NudgeTile(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setFont(Typography::monospacedDigits(TextStyle::Callout, QFont::DemiBold));
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    // Expands horizontally so the tiles fill their grid columns; the height stays at the size
    // hint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

QSize NudgeTile::sizeHint() const {
    const QFontMetrics metrics(font());
    // The width is the text plus 16 px of padding, and the height is at least 44 px: a 40 px title
    // on a 15 px line gives 56 by 44.
    return QSize(metrics.horizontalAdvance(text()) + 16, std::max(44, metrics.height() + 12));
}

QSize NudgeTile::minimumSizeHint() const { return sizeHint(); }

void NudgeTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so the 1 px outline falls on pixel centres and is not clipped at the
    // edges.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = Theme::color(ThemeToken::Surface, 0.6);
    // A pressed tile swaps the surface fill for a faint accent tint.
    if (isDown()) fill = Theme::color(ThemeToken::Accent, 0.18);
    painter.setBrush(fill);
    painter.setPen(QPen(Theme::color(ThemeToken::SecondaryText, 0.35), 1.0));
    painter.drawRoundedRect(box, 10, 10);
    painter.setPen(Theme::color(ThemeToken::Accent));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// --- AlignmentPanel --------------------------------------------------------------------------

AlignmentPanel::AlignmentPanel(AudioEngine& engine, QWidget* parent)
    : ThemedPanel(panelRadius, parent), engine_(engine) {
    setObjectName("alignmentPanel");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(padH, padV, padH, padV);
    outer->setSpacing(0);

    // Wide: title, hint, divider, picker, "beats/downbeat", space, four nudges, Done.
    wideForm_ = new QWidget(this);
    // Both forms are children of the panel; chooseForm keeps exactly one of them visible.
    auto* wide = new QHBoxLayout(wideForm_);
    wide->setContentsMargins(0, 0, 0, 0);
    wide->setSpacing(12);
    wide->addWidget(new AlignTitle(wideForm_), 0, Qt::AlignVCenter);
    wideHint_ = secondaryLabel(alignmentDragHint(), TextStyle::Caption, wideForm_);
    wideHint_->setObjectName("alignmentHint");
    {
        // As wide as the longer of its two texts, so that switching them never switches forms.
        const QFontMetrics metrics(wideHint_->font());
        wideHint_->setMinimumWidth(
            std::max(metrics.horizontalAdvance(alignmentDragHint()), metrics.horizontalAdvance(alignmentZoomHint())));
    }
    wide->addWidget(wideHint_, 0, Qt::AlignVCenter);
    auto* divider = new QFrame(wideForm_);
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedHeight(18);
    wide->addWidget(divider, 0, Qt::AlignVCenter);
    widePicker_ = new QComboBox(wideForm_);
    // Fixed picker widths keep each form's width independent of the entries.
    widePicker_->setFixedWidth(88);
    wide->addWidget(widePicker_, 0, Qt::AlignVCenter);
    wide->addWidget(secondaryLabel(tr("beats/downbeat"), TextStyle::Caption2, wideForm_), 0, Qt::AlignVCenter);
    wide->addStretch(1);
    const char* wideTitles[] = {"-10 ms", "-1 ms", "+1 ms", "+10 ms"};
    // Four nudges, in the same order as nudgeIdentifiers and nudgeSteps.
    for (int i = 0; i < 4; ++i) {
        auto* button = nudgeButton(QString::fromLatin1(wideTitles[i]), wideForm_);
        setIdentifier(button, QString::fromLatin1(nudgeIdentifiers[i]));
        wide->addWidget(button, 0, Qt::AlignVCenter);
        wideNudges_.push_back(button);
    }
    wideDone_ = plainButton(tr("Done"), wideForm_);
    wide->addWidget(wideDone_, 0, Qt::AlignVCenter);

    // Narrow: title and Done; picker and "per downbeat"; four equal tiles.
    narrowForm_ = new QWidget(this);
    auto* narrow = new QVBoxLayout(narrowForm_);
    narrow->setContentsMargins(0, 0, 0, 0);
    narrow->setSpacing(12);
    auto* first = new QHBoxLayout;
    first->addWidget(new AlignTitle(narrowForm_), 0, Qt::AlignVCenter);
    first->addStretch(1);
    // Bevelled and only as wide as its title, like the wide form's nudges: a push button's 80 px
    // would make the narrow form wider than the player column at the window's minimum size.
    narrowDone_ = nudgeButton(tr("Done"), narrowForm_);
    first->addWidget(narrowDone_, 0, Qt::AlignVCenter);
    // The hint hangs under the title line, close to it, so the line it keeps costs little room.
    auto* heading = new QVBoxLayout;
    heading->setSpacing(2);
    heading->addLayout(first);
    narrow->addLayout(heading);
    // Starts hidden; setZoomNeededToGrabBeats shows it.
    narrowHint_ = secondaryLabel(shortZoomHint(), TextStyle::Caption, narrowForm_);
    narrowHint_->setObjectName("alignmentZoomHint");
    {
        // Its line is kept while it is hidden: the hint comes and goes as the musician zooms,
        // and nothing else may move then (the waveform above all, which is being aimed at).
        QSizePolicy policy = narrowHint_->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        narrowHint_->setSizePolicy(policy);
    }
    narrowHint_->hide();
    heading->addWidget(narrowHint_);
    auto* second = new QHBoxLayout;
    second->setSpacing(8);
    narrowPicker_ = new QComboBox(narrowForm_);
    narrowPicker_->setFixedWidth(80);
    second->addWidget(narrowPicker_, 0, Qt::AlignVCenter);
    second->addWidget(secondaryLabel(tr("per downbeat"), TextStyle::Caption2, narrowForm_), 0, Qt::AlignVCenter);
    second->addStretch(1);
    narrow->addLayout(second);
    tiles_ = new QGridLayout;
    tiles_->setSpacing(8);
    // The narrow tiles use U+2212, the typographic minus sign, where the wide buttons use an ASCII
    // hyphen.
    const QString minus(QChar(0x2212));
    const QString narrowTitles[] = {minus + "10 ms", minus + "1 ms", "+1 ms", "+10 ms"};
    int tileWidth = 0;
    for (int i = 0; i < 4; ++i) {
        auto* tile = new NudgeTile(narrowTitles[i], narrowForm_);
        setIdentifier(tile, QString::fromLatin1(nudgeIdentifiers[i]));
        narrowNudges_.push_back(tile);
        // Collects the widest minimum so the loop below can give all four tiles the same minimum
        // width.
        tileWidth = std::max(tileWidth, tile->minimumSizeHint().width());
    }
    // Equal shares: every tile as wide as the widest title needs.
    for (QAbstractButton* tile : narrowNudges_) tile->setMinimumWidth(tileWidth);
    narrow->addLayout(tiles_);

    outer->addWidget(wideForm_);
    outer->addWidget(narrowForm_);
    // Starts in the wide form; the first resizeEvent settles which form stays shown.
    narrowForm_->hide();

    // Both Done buttons share one identifier and the same signal, so either one ends alignment.
    for (QAbstractButton* done : {static_cast<QAbstractButton*>(wideDone_), narrowDone_}) {
        setIdentifier(done, "doneAlignMetronomeButton");
        connect(done, &QAbstractButton::clicked, this, &AlignmentPanel::doneRequested);
    }
    for (auto* nudges : {&wideNudges_, &narrowNudges_}) {
        for (int i = 0; i < 4; ++i) {
            // i is captured by value, and each index maps to the same step in both forms.
            connect((*nudges)[i], &QAbstractButton::clicked, this, [this, i] { shiftBeatOffset(nudgeSteps[i]); });
        }
    }
    for (QComboBox* picker : {widePicker_, narrowPicker_}) {
        picker->setFocusPolicy(Qt::TabFocus);
        setIdentifier(picker, "beatsPerDownbeatPicker", tr("Beats"));
        // activated fires only on a user's choice, not on setCurrentIndex, so the updates made by
        // refresh never loop back into pick.
        connect(picker, &QComboBox::activated, this, [this, picker](int index) { pick(picker, index); });
    }
    // Any numerator change, including one made from this panel, refills both pickers.
    connect(&engine_.tempo(), &TempoDetector::timeSignatureNumeratorChanged, this, &AlignmentPanel::refresh);
    refresh();
    // Only the narrow form, with its tiles two by two, bounds how narrow the panel may be.
    arrangeTiles(0);
    // Activating now computes the size hints before the panel is ever shown, so the minimum width
    // below is computed from real hints.
    narrow->activate();
    // Measured with the tiles two by two (the arrangeTiles(0) call above) and with the zoom hint's
    // own width, so the hint fits when it appears.
    const int narrowest = std::max(narrowForm_->minimumSizeHint().width(), narrowHint_->sizeHint().width());
    setMinimumWidth(narrowest + 2 * padH);
}

// The accessors return the controls of the visible form; nudgeButtons returns a copy of the
// vector.
QComboBox* AlignmentPanel::beatsPicker() const { return wide_ ? widePicker_ : narrowPicker_; }
QAbstractButton* AlignmentPanel::doneButton() const { return wide_ ? wideDone_ : narrowDone_; }
std::vector<QAbstractButton*> AlignmentPanel::nudgeButtons() const { return wide_ ? wideNudges_ : narrowNudges_; }

std::vector<std::int64_t> AlignmentPanel::pickerEntries(std::int64_t numerator) {
    // Starts from beatChoices and appends the numerator only when it is missing, so the list never
    // holds a duplicate and beatChoices keeps its order at the front.
    std::vector<std::int64_t> entries(beatChoices.begin(), beatChoices.end());
    if (std::find(entries.begin(), entries.end(), numerator) == entries.end()) entries.push_back(numerator);
    return entries;
}

void AlignmentPanel::fillPicker(QComboBox* picker) {
    const std::int64_t numerator = engine_.tempo().timeSignatureNumerator();
    const std::vector<std::int64_t> entries = pickerEntries(numerator);
    // The numerator is always present after pickerEntries, so this index is valid.
    const auto position = std::find(entries.begin(), entries.end(), numerator) - entries.begin();
    // Filled anew only when it would show something else: every clear and refill renames the
    // picker for a listening screen reader (a song's load asked for it with nothing changed).
    bool same = picker->count() == int(entries.size()) && picker->currentIndex() == int(position);
    // Compares the item data, not the texts, entry by entry; any difference leads to a full
    // rebuild.
    for (int i = 0; same && i < picker->count(); ++i) same = picker->itemData(i).toLongLong() == entries[std::size_t(i)];
    if (same) return;
    // Signals are blocked during the rebuild, so clearing and refilling emit no index changes.
    QSignalBlocker blocker(picker);
    picker->clear();
    for (std::int64_t entry : entries) {
        picker->addItem(QString::number(entry), QVariant::fromValue<qlonglong>(entry));
    }
    // More entries than beatChoices means the numerator was appended, so it is the last item.
    if (entries.size() > beatChoices.size()) {
        // Shown so the stored value is visible, but not offered as a choice.
        if (auto* model = qobject_cast<QStandardItemModel*>(picker->model())) {
            // Disabling needs the standard item model that QComboBox uses by default; with any
            // other model the entry stays enabled.
            model->item(int(entries.size()) - 1)->setEnabled(false);
        }
    }
    picker->setCurrentIndex(int(position));
}

void AlignmentPanel::pick(QComboBox* picker, int index) {
    // An index past beatChoices is the appended, disabled entry. Choosing it changes nothing, and
    // refresh restores the current selection.
    if (index < 0 || index >= int(beatChoices.size())) {
        refresh();
        return;
    }
    const std::int64_t value = picker->itemData(index).toLongLong();
    // Writes only a value that differs, so choosing the current entry again does not call the
    // setter.
    if (value != engine_.tempo().timeSignatureNumerator()) engine_.tempo().setTimeSignatureNumerator(value);
}

// Refreshes both forms so that switching form never shows a stale picker.
void AlignmentPanel::refresh() {
    fillPicker(widePicker_);
    fillPicker(narrowPicker_);
}

void AlignmentPanel::shiftBeatOffset(double delta) {
    engine_.tempo().setOffset(engine_.tempo().offset() + delta);
    // The offset and the metronome are updated together on every nudge.
    engine_.syncMetronomeTempo();
}

QSize AlignmentPanel::minimumSizeHint() const {
    const QWidget* form = wide_ ? wideForm_ : narrowForm_;
    // The width is the fixed minimum set in the constructor; the height follows whichever form is
    // shown.
    return QSize(minimumWidth(), form->minimumSizeHint().height() + 2 * padV);
}

void AlignmentPanel::setZoomNeededToGrabBeats(bool needed) {
    // Unchanged state returns early, so repeated calls while zooming do nothing.
    if (needed == zoomNeeded_) return;
    zoomNeeded_ = needed;
    // The wide hint swaps its text in place; its minimum width already covers both texts.
    wideHint_->setText(needed ? alignmentZoomHint() : alignmentDragHint());
    // The narrow hint keeps its space while hidden, so showing it moves nothing.
    narrowHint_->setVisible(needed);
    updateGeometry();
}

QString AlignmentPanel::hintText() const {
    if (wide_) return wideHint_->text();
    // Empty in the narrow form while no zoom is needed, because its hint is hidden then.
    return zoomNeeded_ ? narrowHint_->text() : QString();
}

void AlignmentPanel::resizeEvent(QResizeEvent* event) {
    ThemedPanel::resizeEvent(event);
    // The form is chosen first and the tiles arranged second, both from the new width.
    chooseForm(event->size().width());
    arrangeTiles(event->size().width());
}

void AlignmentPanel::chooseForm(int width) {
    // Wide when the wide form's preferred width plus both side margins fits the panel; otherwise
    // narrow. A change swaps the visibility of both forms and asks the layout to recompute.
    const bool wide = wideForm_->sizeHint().width() + 2 * padH <= width;
    if (wide == wide_) return;
    wide_ = wide;
    wideForm_->setVisible(wide);
    narrowForm_->setVisible(!wide);
    updateGeometry();
}

void AlignmentPanel::arrangeTiles(int width) {
    // All tiles share one minimum width, so the first tile's width stands for all four.
    const int tile = narrowNudges_.front()->minimumWidth();
    // One row needs four tiles, three gaps and both margins: with 60 px tiles and 8 px spacing,
    // 240 + 24 + 24 = 288 px.
    const bool oneRow = 4 * tile + 3 * tiles_->horizontalSpacing() + 2 * padH <= width;
    // The count test forces the first call to place the tiles, because the grid is empty before
    // it.
    if (oneRow == tilesInOneRow_ && tiles_->count() == 4) return;
    tilesInOneRow_ = oneRow;
    const int columns = oneRow ? 4 : 2;
    for (int i = 0; i < 4; ++i) {
        // Removing and re-adding moves each tile to its new cell: tile i goes to row i / columns,
        // column i % columns, so with two columns tile 2 lands in row 1, column 0.
        tiles_->removeWidget(narrowNudges_[i]);
        tiles_->addWidget(narrowNudges_[i], i / columns, i % columns);
    }
    // Unused columns get zero stretch, so the columns in use share the width equally.
    for (int c = 0; c < 4; ++c) tiles_->setColumnStretch(c, c < columns ? 1 : 0);
    updateGeometry();
}

}  // namespace ostinel::ui
