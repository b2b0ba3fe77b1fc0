#include "ui/transcription/ConfigSection.h"

#include "transcription/PatternPlayer.h"
#include "transcription/TranscriptionEngine.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/NumberInput.h"
#include "ui/common/Painters.h"
#include "ui/transcription/FlowLayout.h"
#include "ui/transcription/ToolWidgets.h"
#include "ui/transcription/TranscriptionText.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace ostinel::ui::transcription {

namespace {

constexpr int swingSteps = 1000;

const TimeSignature offeredSignatures[] = {{4, 4}, {3, 4}, {6, 8}};

/// The BPM field: Return commits and hands the keys back to the tool, Escape drops the edit.
class BpmField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    std::function<void()> revert;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            if (revert) revert();
            clearFocus();
            event->accept();
            return;
        }
        QLineEdit::keyPressEvent(event);
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) clearFocus();
    }
};

// Swing is kept in thousandths, shown as a whole percentage: a screen reader is given the
// percentage as shown ("1" beside "1%"), not the thousandths.
class SwingSlider : public QSlider, public ShownValue {
    Q_OBJECT  // a class name of its own, so this interface is made for it, not Qt's slider's
public:
    explicit SwingSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}
    double shownValue() const override { return std::trunc(value() * 100.0 / std::max(1, maximum())); }
    double shownMinimum() const override { return 0.0; }
    double shownMaximum() const override { return 100.0; }
    double shownStep() const override { return 1.0; }
    QAccessible::Role shownRole() const override { return QAccessible::Slider; }
};

QWidget* configRow(const QString& name, QWidget* control, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* label = new ThemedLabel(name, ThemeToken::PrimaryText, 1.0,
                                  Typography::monospacedDigits(TextStyle::Caption), row);
    // 44 at the design's font size; with a larger platform font, as wide as the longest label.
    label->setFixedWidth(std::max(44, label->fontMetrics().horizontalAdvance(QStringLiteral("Quant")) + 4));
    layout->addWidget(label);
    layout->addWidget(control, 1);
    return row;
}

}  // namespace

ConfigSection::ConfigSection(PatternPlayer& player, QWidget* parent) : QWidget(parent), player_(player) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(makeSectionTitle(QStringLiteral("Config"), this));

    QStringList noteValues;
    for (const NoteValue value : allNoteValues) noteValues << noteValueDisplayName(value);
    auto makeNoteMenu = [&](const QString& id, const QString& name) {
        auto* menu = new MenuPill(this);
        setIdentifier(menu, id);
        setPickerLabel(menu, name);  // the label beside it; the pill's text is its value
        menu->setItems(noteValues);
        return menu;
    };
    tap_ = makeNoteMenu(QStringLiteral("transcriptionTapMenu"), QStringLiteral("Tap"));
    quant_ = makeNoteMenu(QStringLiteral("transcriptionQuantMenu"), QStringLiteral("Quant"));
    max_ = makeNoteMenu(QStringLiteral("transcriptionMaxMenu"), QStringLiteral("Max"));
    connect(tap_, &MenuPill::itemChosen, this, [this](int i) {
        changeConfig([i](InterpretationConfig& c) { c.tapSubdivision = allNoteValues[static_cast<std::size_t>(i)]; });
    });
    connect(quant_, &MenuPill::itemChosen, this, [this](int i) {
        changeConfig([i](InterpretationConfig& c) { c.quantizeResolution = allNoteValues[static_cast<std::size_t>(i)]; });
    });
    connect(max_, &MenuPill::itemChosen, this, [this](int i) {
        changeConfig([i](InterpretationConfig& c) { c.maxGranularity = allNoteValues[static_cast<std::size_t>(i)]; });
    });

    time_ = new MenuPill(this);
    setIdentifier(time_, QStringLiteral("transcriptionTimeMenu"));
    setPickerLabel(time_, QStringLiteral("Time"));
    QStringList signatures;
    for (const TimeSignature& signature : offeredSignatures) signatures << timeSignatureText(signature);
    time_->setItems(signatures);
    connect(time_, &MenuPill::itemChosen, this, [this](int i) {
        changeConfig([i](InterpretationConfig& c) { c.timeSignature = offeredSignatures[i]; });
    });

    auto* swingRow = new QWidget(this);
    auto* swingLayout = new QHBoxLayout(swingRow);
    swingLayout->setContentsMargins(0, 0, 0, 0);
    swingLayout->setSpacing(6);
    swing_ = new SwingSlider(swingRow);
    setIdentifier(swing_, QStringLiteral("transcriptionSwingSlider"));
    swing_->setFocusPolicy(Qt::TabFocus);
    swing_->setAccessibleName(QStringLiteral("Swing"));
    swing_->setRange(0, swingSteps);
    // An arrow moves it by a percent as shown, Page Up/Down by ten.
    swing_->setSingleStep(swingSteps / 100);
    swing_->setPageStep(swingSteps / 10);
    swing_->setMinimumWidth(60);
    connect(swing_, &QSlider::valueChanged, this, [this](int value) {
        changeConfig([value](InterpretationConfig& c) { c.swing = static_cast<double>(value) / swingSteps; });
    });
    swingText_ = new ThemedLabel(QString(), ThemeToken::SecondaryText, 1.0,
                                 Typography::monospacedDigits(TextStyle::Caption2), swingRow);
    swingText_->setObjectName(QStringLiteral("transcriptionSwingText"));
    swingText_->setFixedWidth(32);
    swingText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    swingLayout->addWidget(swing_, 1);
    swingLayout->addWidget(swingText_);

    auto* bpmRow = new QWidget(this);
    auto* bpmLayout = new QHBoxLayout(bpmRow);
    bpmLayout->setContentsMargins(0, 0, 0, 0);
    bpmLayout->setSpacing(6);
    auto* field = new BpmField(bpmRow);
    field->revert = [this] { refresh(); };
    bpm_ = field;
    setIdentifier(bpm_, QStringLiteral("transcriptionBpmField"),
                  QStringLiteral("Pattern tempo (20–400); empty uses the detected tempo"));
    bpm_->setFont(Typography::monospacedDigits(TextStyle::Caption));
    bpm_->setFixedWidth(64);
    // Never focused by itself when the tool shows (the keys stay the tool's); Tab or a click.
    bpm_->setFocusPolicy(Qt::StrongFocus);
    bpm_->setPlaceholderText(QStringLiteral("Auto"));
    bpm_->setAccessibleName(QStringLiteral("Pattern BPM"));
    outlineTextField(bpm_);
    connect(bpm_, &QLineEdit::editingFinished, this, &ConfigSection::commitBpmField);
    detected_ = new SymbolButton(QStringLiteral("arrow.triangle.2.circlepath"), bpmRow);
    detected_->setSymbolSize(Typography::pixelSize(TextStyle::Caption2));
    detected_->setTint(ThemeToken::SecondaryText);
    detected_->setContentPadding(2, 2);
    setIdentifier(detected_, QStringLiteral("transcriptionUseDetectedTempoButton"));
    connect(detected_, &QAbstractButton::clicked, this, [this] {
        if (!engine_ || !engine_->derivedTempoBPM()) return;
        player_.setBpm(std::clamp(*engine_->derivedTempoBPM(), minimumPlaybackBPM, maximumPlaybackBPM));
    });
    bpmNotice_ = new FieldNotice(bpmRow);
    bpmNotice_->setObjectName(QStringLiteral("transcriptionBpmFieldNotice"));
    bpmNotice_->clearWhenEdited(bpm_);
    bpmLayout->addWidget(bpm_);
    bpmLayout->addWidget(detected_);
    bpmLayout->addStretch(1);

    // The settings, one a line in the column beside the grid; side by side where they lie above
    // or below it (each whole: a row moves to the next line rather than being cut).
    auto* rows = new QWidget(this);
    rows->setObjectName(QStringLiteral("transcriptionConfigRows"));
    rows_ = new FlowLayout(rows, 16, 12);
    rows_->setUniformWidths(true);
    rows_->addWidget(configRow(QStringLiteral("Tap"), tap_, rows));
    rows_->addWidget(configRow(QStringLiteral("Quant"), quant_, rows));
    rows_->addWidget(configRow(QStringLiteral("Max"), max_, rows));
    rows_->addWidget(configRow(QStringLiteral("Time"), time_, rows));
    rows_->addWidget(configRow(QStringLiteral("Swing"), swingRow, rows));
    rows_->addWidget(configRow(QStringLiteral("BPM"), bpmRow, rows));
    // Its own line under the field: the column has no room beside it.
    QWidget* noticeRow = configRow(QString(), bpmNotice_, rows);
    noticeRow->setVisible(false);
    connect(bpmNotice_, &FieldNotice::shownChanged, noticeRow, &QWidget::setVisible);
    rows_->addWidget(noticeRow);
    layout->addWidget(rows);

    connect(&player_, &PatternPlayer::bpmChanged, this, &ConfigSection::refresh);
    refresh();
}

void ConfigSection::setFlowing(bool flowing) { rows_->setFlowing(flowing); }

void ConfigSection::setEngine(TranscriptionEngine* engine) {
    // A refused tempo was typed for the session that goes; the next one starts without the word.
    if (engine != engine_) bpmNotice_->say({});
    engine_ = engine;
    refresh();
}

template <class Change>
void ConfigSection::changeConfig(Change change) {
    if (!engine_) return;
    InterpretationConfig config = engine_->config();
    change(config);
    if (config == engine_->config()) return;
    engine_->setConfig(config);
}

void ConfigSection::commitBpmField() {
    const auto bpm = parsePlaybackBPM(bpm_->text());
    // Text that is not a number leaves the tempo as it was, and the notice says so.
    if (bpm && *bpm != player_.bpm()) player_.setBpm(*bpm);
    bpmNotice_->say(bpm ? QString() : unreadableNumberNotice());
    refresh();
}

void ConfigSection::refresh() {
    const InterpretationConfig config = engine_ ? engine_->config() : InterpretationConfig{};
    tap_->setText(noteValueDisplayName(config.tapSubdivision));
    quant_->setText(noteValueDisplayName(config.quantizeResolution));
    // Only resolutions the grid can draw as its step are offered; the others say why.
    QStringList quantNotes;
    for (const NoteValue value : allNoteValues) quantNotes << quantizeFitText(quantizeFit(config, value), config);
    quant_->setItemNotes(quantNotes);
    quant_->setToolTip(quantizeFitText(quantizeFit(config, config.quantizeResolution), config));
    max_->setText(noteValueDisplayName(config.maxGranularity));
    time_->setText(timeSignatureText(config.timeSignature));
    for (MenuPill* pill : {tap_, quant_, max_, time_}) {
        pill->setEnabled(engine_ != nullptr);
        pill->updateGeometry();
        pill->update();
    }
    {
        const QSignalBlocker blocker(swing_);
        const double swing = std::isfinite(config.swing) ? std::clamp(config.swing, 0.0, 1.0) : 0.0;
        swing_->setValue(static_cast<int>(std::lround(swing * swingSteps)));
        swing_->setEnabled(engine_ != nullptr);
    }
    swingText_->setText(swingPercentText(config.swing));
    if (!bpm_->hasFocus()) bpm_->setText(playbackBPMText(player_.bpm()));
    const std::optional<double> derived = engine_ ? engine_->derivedTempoBPM() : std::nullopt;
    detected_->setVisible(derived.has_value());
    if (derived) {
        detected_->setToolTip(QStringLiteral("Use detected tempo (") + truncatedNumberText(*derived) +
                              QStringLiteral(" BPM)"));
    }
}

}  // namespace ostinel::ui::transcription

#include "ConfigSection.moc"
