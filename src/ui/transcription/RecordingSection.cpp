/*
 * Builds three widgets of the transcription tool: a legend of which key plays which drum voice,
 * the recording controls, and a painted prompt for before the first pass. RecordingControls keeps
 * a guarded pointer to the engine and reads everything from it in refresh(). refresh() compares
 * the recording state and pass count with the values it last saw, so only changes animate the
 * RecordButton or are announced to a screen reader. setEngine resets those remembered values
 * first, so switching sessions neither pulses nor announces. The record button and Clear only emit
 * signals, while the mode chips write the mode to the engine and then refresh.
 */
#include "ui/transcription/RecordingSection.h"

#include "transcription/TranscriptionEngine.h"
#include "ui/common/Announce.h"
#include "ui/common/Icons.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/transcription/FlowLayout.h"
#include "ui/transcription/ToolWidgets.h"
#include "ui/transcription/TranscriptionText.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace ostinel::ui::transcription {

namespace {

// One legend entry. The key sits in a fixed, centred 28-pixel column so the names of all rows line
// up, and the name takes the rest of the width (stretch 1).
QWidget* legendRow(const QString& key, ThemeToken keyColor, const QString& name, ThemeToken nameColor,
                   QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* keyLabel = new ThemedLabel(key, keyColor, 1.0, Typography::monospacedDigits(TextStyle::Caption, QFont::Bold), row);
    keyLabel->setFixedWidth(28);
    keyLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(keyLabel);
    layout->addWidget(new ThemedLabel(name, nameColor, 1.0, Typography::font(TextStyle::Caption), row), 1);
    return row;
}

}  // namespace

// ---- legend ---------------------------------------------------------------------------------

VoiceLegend::VoiceLegend(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(makeSectionTitle(QStringLiteral("Voices"), this));
    rows_ = new QWidget(this);
    rows_->setObjectName(QStringLiteral("transcriptionVoiceLegend"));
    rowsLayout_ = new FlowLayout(rows_, 16, 8);
    rowsLayout_->setUniformWidths(true);
    layout->addWidget(rows_);
    // Starting with the default assignments means rows exist before any caller sets its own.
    setAssignments(defaultKeyAssignments());
}

void VoiceLegend::setFlowing(bool flowing) { rowsLayout_->setFlowing(flowing); }

void VoiceLegend::setAssignments(const std::vector<KeyAssignment>& assignments) {
    // Skips the rebuild only when the list is equal and rows already exist. The count check forces
    // the first build even if the new list equals the empty shown_; because the tap row is always
    // added, the layout is never empty afterwards.
    if (assignments == shown_ && rows_->layout()->count() > 0) return;
    shown_ = assignments;
    auto* layout = rows_->layout();
    // takeAt removes an item without deleting it, so both the row widget and its layout item are
    // deleted here before the new rows go in.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const KeyAssignment& assignment : assignments) {
        // The key is upper-cased and bracketed, so "k" is shown as "[K]".
        const QString key = QStringLiteral("[") + QString::fromStdString(assignment.key).toUpper() + QStringLiteral("]");
        layout->addWidget(legendRow(key, ThemeToken::Highlight, drumVoiceDisplayName(assignment.voice),
                                    ThemeToken::PrimaryText, rows_));
    }
    // The tap row is fixed text.
    layout->addWidget(legendRow(QStringLiteral("[J]"), ThemeToken::SecondaryText, QStringLiteral("Tap (grid)"),
                                ThemeToken::SecondaryText, rows_));
}

// ---- record button ----------------------------------------------------------------------------

RecordButton::RecordButton(QWidget* parent) : QAbstractButton(parent) {
    // Tab focus only: a mouse click does not move focus onto the button.
    setFocusPolicy(Qt::TabFocus);
    setIdentifier(this, QStringLiteral("transcriptionRecordButton"));
    setFont(Typography::monospacedDigits(TextStyle::Body, QFont::Bold));
    setText(QStringLiteral("\u25CF Rec"));
    // Read without its glyph: the dot and the square are what the eye needs, not the ear.
    setAccessibleName(QStringLiteral("Rec"));
    pulse_ = new QVariantAnimation(this);
    // The animation only produces values; each one is stored in ring_ and triggers a repaint,
    // which is where the ring is actually drawn.
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        ring_ = value.toDouble();
        update();
    });
    // qOverload picks the slot with no arguments, because QWidget::update is overloaded.
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void RecordButton::setRecording(bool recording, bool animate) {
    // Read before recording_ is overwritten, so a repeated call with the same state counts as no
    // change.
    const bool changed = recording != recording_;
    recording_ = recording;
    setText(recording ? QStringLiteral("\u25A0 Stop") : QStringLiteral("\u25CF Rec"));
    setReadableName(this, recording ? QStringLiteral("Stop") : QStringLiteral("Rec"));
    // Only a real change with animate set touches the animation, and stopping first discards any
    // pulse or fade that is still running.
    if (changed && animate) {
        pulse_->stop();
        if (recording) {
            // Fades in and out, 0.8 s each way, for as long as the pass lasts.
            pulse_->setKeyValueAt(0.0, 0.0);
            pulse_->setKeyValueAt(0.5, 1.0);
            pulse_->setKeyValueAt(1.0, 0.0);
            pulse_->setDuration(1600);
            pulse_->setEasingCurve(QEasingCurve::InOutSine);
            // A loop count of -1 repeats until stop() is called.
            pulse_->setLoopCount(-1);
        } else {
            // Clearing the keyframes stops the earlier 0/0.5/1 values from overriding the start
            // and end values. The fade then runs from wherever the pulse was (for example 0.7)
            // down to 0 over 250 ms.
            pulse_->setKeyValues({});
            pulse_->setStartValue(ring_);
            pulse_->setEndValue(0.0);
            pulse_->setDuration(250);
            pulse_->setEasingCurve(QEasingCurve::InOutQuad);
            pulse_->setLoopCount(1);
        }
        pulse_->start();
    } else if (!recording) {
        pulse_->stop();
        ring_ = 0.0;
    }
    updateGeometry();
    update();
}

QSize RecordButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int textWidth = std::max(metrics.horizontalAdvance(QStringLiteral("\u25A0 Stop")),
                                   metrics.horizontalAdvance(QStringLiteral("\u25CF Rec")));
    // Width is 16 padding, a 20-pixel indicator, an 8-pixel gap, the text and 16 padding. Height
    // is at least the indicator's 20 plus 8 above and below. Measuring the wider of both labels
    // keeps the size the same in both states, so toggling moves nothing.
    return {16 + 20 + 8 + textWidth + 16, std::max(20, metrics.height()) + 16};
}

void RecordButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The half-pixel inset puts the 1-pixel outline on whole pixels, so it is not clipped at the
    // widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 8.0, 8.0);
    painter.fillPath(shape, recording_ ? Theme::red(0.15) : Theme::color(ThemeToken::Surface));
    painter.setPen(QPen(recording_ ? Theme::red(0.5) : Theme::color(ThemeToken::SecondaryText), 1.0));
    painter.drawPath(shape);

    // x = 26 is the 16-pixel padding plus the indicator's 10-pixel radius. The ring fills the
    // 20-pixel slot and the dot has a radius of 6.
    const QPointF centre(16.0 + 10.0, height() / 2.0);
    if (recording_ && ring_ > 0.0) {
        painter.setPen(Qt::NoPen);
        // The ring's alpha follows ring_, peaking at 0.3 when ring_ reaches 1.
        painter.setBrush(Theme::red(0.3 * ring_));
        painter.drawEllipse(centre, 10.0, 10.0);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(recording_ ? Theme::red() : Theme::red(0.6));
    painter.drawEllipse(centre, 6.0, 6.0);

    painter.setFont(font());
    painter.setPen(recording_ ? Theme::red() : Theme::color(ThemeToken::PrimaryText));
    // The text box starts at x = 44 (16 + 20 + 8), the same offsets sizeHint reserves.
    painter.drawText(QRectF(16.0 + 20.0 + 8.0, 0.0, width() - 16.0 - 20.0 - 8.0, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, paintedText());
}

QString RecordButton::paintedText() const {
    // The red indicator is the dot of "● Rec": drawn once, beside the word. The text keeps it,
    // so the button is named as the hints that point at it name it.
    const QString shown = text();
    // While idle "● Rec" is painted as "Rec". "■ Stop" is painted as it stands.
    if (!recording_ && shown.startsWith(QChar(0x25CF))) return shown.mid(1).trimmed();
    return shown;
}

// ---- recording controls -------------------------------------------------------------------------

RecordingControls::RecordingControls(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    record_ = new RecordButton(this);
    layout->addWidget(record_, 0, Qt::AlignLeft);
    connect(record_, &QAbstractButton::clicked, this, &RecordingControls::recordClicked);

    auto* modeRow = new QWidget(this);
    auto* modeLayout = new QHBoxLayout(modeRow);
    modeLayout->setContentsMargins(0, 0, 0, 0);
    modeLayout->setSpacing(4);
    modeLayout->addWidget(new ThemedLabel(QStringLiteral("Mode:"), ThemeToken::SecondaryText, 1.0,
                                          Typography::monospacedDigits(TextStyle::Caption), modeRow));
    auto makeChip = [&](RecordingMode mode, const QString& id) {
        auto* chip = new SymbolButton(modeRow);
        // The length is passed explicitly, so the text does not rely on the raw value being
        // terminated.
        chip->setText(QString::fromUtf8(rawValue(mode).data(), static_cast<qsizetype>(rawValue(mode).size())));
        chip->setIdentifier(id);
        chip->setFont(Typography::monospacedDigits(TextStyle::Caption, QFont::Bold));
        chip->setCheckable(true);
        chip->setTint(ThemeToken::SecondaryText);
        chip->setCheckedTint(ThemeToken::Accent);
        chip->setFillShape(SymbolButton::FillShape::RoundedRect);
        chip->setCornerRadius(4.0);
        chip->setFillColor(QColor(Qt::transparent));
        chip->setCheckedFillColor(ThemeToken::Accent, 0.15);
        chip->setContentPadding(6, 4);
        chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        reserveTextWidth(chip, {chip->text()});
        // The chips are checkable, so a click toggles them, even unchecking the chosen one.
        // refresh() then sets both from the engine's mode, which makes them act as one choice;
        // with no engine, Add is shown checked again.
        connect(chip, &QAbstractButton::clicked, this, [this, mode] {
            if (engine_) engine_->setRecordingMode(mode);
            refresh();
        });
        modeLayout->addWidget(chip);
        return chip;
    };
    add_ = makeChip(RecordingMode::add, QStringLiteral("transcriptionModeAdd"));
    replace_ = makeChip(RecordingMode::replace, QStringLiteral("transcriptionModeReplace"));
    // One of two, read as a named group of radio buttons, not as two check boxes.
    setAccessibleRole(modeRow, QAccessible::Grouping);
    modeRow->setAccessibleName(QStringLiteral("Mode"));
    setAccessibleRole(add_, QAccessible::RadioButton);
    setAccessibleRole(replace_, QAccessible::RadioButton);
    modeLayout->addStretch(1);
    layout->addWidget(modeRow);

    passLine_ = new QWidget(this);
    auto* passLayout = new QHBoxLayout(passLine_);
    passLayout->setContentsMargins(0, 0, 0, 0);
    passCount_ = new ThemedLabel(QString(), ThemeToken::SecondaryText, 1.0, Typography::font(TextStyle::Caption), passLine_);
    passCount_->setObjectName(QStringLiteral("transcriptionPassCount"));
    clear_ = makeTextButton(QStringLiteral("Clear"), QString(), Typography::font(TextStyle::Caption), passLine_);
    clear_->setIdentifier(QStringLiteral("transcriptionClearButton"));
    clear_->setTint(Theme::red(0.7));
    connect(clear_, &QAbstractButton::clicked, this, &RecordingControls::clearClicked);
    passLayout->addWidget(passCount_);
    passLayout->addStretch(1);
    passLayout->addWidget(clear_);
    // The line keeps its room before the first take: the take's end moves nothing below it, and
    // the tool, sized to show it, has it in view when it comes.
    QSizePolicy keepRoom = passLine_->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    passLine_->setSizePolicy(keepRoom);
    layout->addWidget(passLine_);
    // With no engine yet, this disables the record button, checks Add and hides the pass line.
    refresh();
}

void RecordingControls::setEngine(TranscriptionEngine* engine) {
    engine_ = engine;
    // A new session shows its state without the pulse until its recording state next changes.
    lastRecording_ = engine_ && engine_->isRecording();
    record_->setRecording(lastRecording_, false);
    // Another session's passes were not just recorded: they are read with the line, not told.
    shownPasses_ = engine_ ? engine_->passes().size() : 0;
    refresh();
}

void RecordingControls::refresh() {
    const bool recording = engine_ && engine_->isRecording();
    // Only a transition reaches the button with animation and, when recording starts, an
    // announcement.
    if (recording != lastRecording_) {
        lastRecording_ = recording;
        record_->setRecording(recording, true);
        // Its end is told by the pass line or the take's notice; its start here.
        if (recording) announce(this, QStringLiteral("Recording"));
    }
    record_->setEnabled(engine_ != nullptr);
    const RecordingMode mode = engine_ ? engine_->recordingMode() : RecordingMode::add;
    add_->setChecked(mode == RecordingMode::add);
    replace_->setChecked(mode == RecordingMode::replace);
    const std::size_t passes = engine_ ? engine_->passes().size() : 0;
    passLine_->setVisible(passes > 0);
    passCount_->setText(passCountText(passes));
    // A take kept (or undone) changes the line while the keys are busy elsewhere: it is told.
    if (passes != shownPasses_) {
        shownPasses_ = passes;
        if (passes > 0) announce(this, passCount_->text());
    }
}

// ---- empty prompt ----------------------------------------------------------------------------------

EmptyPrompt::EmptyPrompt(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("transcriptionEmptyPrompt"));
    // Expanding in both directions, it takes the pane's spare room to centre its drawing in.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void EmptyPrompt::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QString title = QStringLiteral("Tap J to define the grid, play keys to transcribe");
    const QString hint = QStringLiteral("Press \u25CF Rec to start, then tap a steady rhythm");
    const QFont titleFont = Typography::font(TextStyle::Title3);
    const QFont hintFont = Typography::font(TextStyle::Caption);
    // The text wraps inside a 16-pixel inset on each side.
    const QRectF area = QRectF(rect()).adjusted(16, 0, -16, 0);
    const QRectF titleBox = QFontMetricsF(titleFont).boundingRect(area, Qt::AlignHCenter | Qt::TextWordWrap, title);
    // The hint wraps as the title does: a larger font in a narrow pane would cut it at both sides.
    const double hintHeight =
        QFontMetricsF(hintFont).boundingRect(area, Qt::AlignHCenter | Qt::TextWordWrap, hint).height();
    // The stack is a 48-pixel icon, a 16 gap, the title, a 16 gap and the hint, centred
    // vertically. For example, height 400 with a 24-pixel title and 16-pixel hint gives a total of
    // 120 and a start at y = 140.
    const double total = 48.0 + 16.0 + titleBox.height() + 16.0 + hintHeight;
    double y = (height() - total) / 2.0;
    Icons::paint(painter, QRectF((width() - 48.0) / 2.0, y, 48.0, 48.0), QStringLiteral("pianokeys"),
                 Theme::color(ThemeToken::SecondaryText, 0.5));
    y += 48.0 + 16.0;
    painter.setFont(titleFont);
    painter.setPen(Theme::color(ThemeToken::SecondaryText));
    painter.drawText(QRectF(area.left(), y, area.width(), titleBox.height()), Qt::AlignHCenter | Qt::TextWordWrap, title);
    y += titleBox.height() + 16.0;
    painter.setFont(hintFont);
    painter.setPen(Theme::color(ThemeToken::SecondaryText, 0.6));
    painter.drawText(QRectF(area.left(), y, area.width(), hintHeight), Qt::AlignHCenter | Qt::TextWordWrap, hint);
}

}  // namespace ostinel::ui::transcription
