/*
 * Builds the player's speed and tempo panels from dials, value fields, notices and link buttons,
 * plus a round metronome switch and an upper-case section title. Every control writes into
 * `AudioEngine` and, where the tempo changes, calls `syncMetronomeTempo`. The panels redraw only
 * from engine signals through `refresh`, `showBPM` and `showCountIn`. A field keeps its text while
 * it has focus; otherwise it shows the engine's value. Each commit writes the engine's value back
 * into the field, so the field shows what the engine accepted. `tapTempo` and `tapAnnouncement`
 * are free functions, so other callers can tap and get the same spoken text.
 */
#include "ui/player/TempoPanels.h"

#include "ui/common/Announce.h"
#include "ui/common/Icons.h"
#include "ui/common/TimeFormat.h"
#include "ui/common/Identifiers.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"
#include "ui/player/LinkButton.h"
#include "ui/player/PlayerInput.h"
#include "ui/player/RotaryDial.h"
#include "ui/player/ValueField.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace ostinel::ui {

namespace {
// Corner radius handed to `ThemedPanel` for both panels.
constexpr qreal panelRadius = 14.0;
constexpr int panelPadding = 10;
// One diameter for both dials, so the two panels line up.
constexpr int dialSize = 48;
// The beats field holds two digits of the caption font plus its padding.
constexpr int countInFieldWidth = 28;

/// A panel's notice keeps its line while it says nothing: a word that comes and goes moves
/// none of the panel's controls.
void keepRoomFor(FieldNotice* notice) {
    QSizePolicy policy = notice->sizePolicy();
    // The notice keeps its place in the layout when hidden, so showing or hiding it moves nothing.
    policy.setRetainSizeWhenHidden(true);
    notice->setSizePolicy(policy);
    // Even an empty notice takes at least one text line of its own font.
    notice->setMinimumHeight(notice->fontMetrics().height());
}

void colourLabel(QLabel* label, ThemeToken token) {
    // Only WindowText changes; callers run this again on `appearanceChanged`, because the palette
    // holds a colour taken at call time.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::color(token));
    label->setPalette(palette);
}
}  // namespace

// --- SectionTitle ----------------------------------------------------------------------------

SectionTitle::SectionTitle(const QString& text, QWidget* parent) : QLabel(text.toUpper(), parent) {
    // The text was already upper-cased in the initialiser; here only the font is set.
    QFont font = Typography::font(TextStyle::Caption2, QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    setFont(font);
    colourLabel(this, ThemeToken::SecondaryText);
    // Re-colours on a theme change, since `colourLabel` fixed the colour of the old theme.
    connect(Theme::instance(), &Theme::appearanceChanged, this, [this] { colourLabel(this, ThemeToken::SecondaryText); });
}

// --- MetronomeToggle -------------------------------------------------------------------------

MetronomeToggle::MetronomeToggle(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    // Tab focus only: a mouse click toggles without moving keyboard focus.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setIdentifier(this, "metronomeToggleButton", tr("Toggle metronome"));
    setAccessibleName(tr("Toggle metronome"));
    // Colours are looked up in `paintEvent`, so a repaint is enough after a theme change.
    connect(Theme::instance(), &Theme::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void MetronomeToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    // Inset by half the 1.5 px pen, so the stroke is drawn inside the widget's rectangle.
    const QRectF circle = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    // Checked: accent fill at 0.18 opacity with a solid accent ring. Unchecked: surface at 0.5
    // with a faint secondary ring.
    painter.setBrush(on ? Theme::color(ThemeToken::Accent, 0.18) : Theme::color(ThemeToken::Surface, 0.5));
    painter.setPen(QPen(on ? Theme::color(ThemeToken::Accent) : Theme::color(ThemeToken::SecondaryText, 0.4), 1.5));
    painter.drawEllipse(circle);
    // A 14 px symbol box centred in the disc.
    QRectF symbol(0, 0, 14, 14);
    symbol.moveCenter(circle.center());
    Icons::paint(painter, symbol, QStringLiteral("power"),
                 on ? Theme::color(ThemeToken::Highlight) : Theme::color(ThemeToken::SecondaryText));
}

// --- SpeedPanel ------------------------------------------------------------------------------

SpeedPanel::SpeedPanel(AudioEngine& engine, QWidget* parent)
    : ThemedPanel(panelRadius, parent),
      engine_(engine),
      dial_(new RotaryDial(0.5, 2.0, dialSize, false, this)),
      field_(new ValueField(50, TextStyle::Body, this)),
      notice_(new FieldNotice(this)),
      reset_(new LinkButton(tr("Reset"), LinkButton::Mark::Underline, this)) {
    setObjectName("speedPanel");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(panelPadding, panelPadding, panelPadding, panelPadding);
    stack->setSpacing(8);
    // The field's word sits under the title, on a line of its own kept while it says nothing:
    // the tempo panel beside has that room anyway (its metronome switch is taller than its
    // title), so neither panel grows for it and nothing moves when a word comes or goes.
    auto* heading = new QVBoxLayout;
    heading->setSpacing(0);
    heading->addWidget(new SectionTitle(tr("Speed"), this), 0, Qt::AlignLeft);
    // Reserves the notice's line before it is added to the heading, so the heading's height is
    // fixed from the start.
    keepRoomFor(notice_);
    heading->addWidget(notice_);
    stack->addLayout(heading);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(dial_, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(field_, 0, Qt::AlignLeft);
    column->addWidget(reset_, 0, Qt::AlignLeft);
    row->addLayout(column);
    // The stretch keeps dial and column at the leading edge as the panel widens.
    row->addStretch(1);
    stack->addLayout(row);

    setIdentifier(dial_, "speedDial", tr("Playback speed"));
    setIdentifier(field_, "speedTextField");
    field_->setAccessibleName(tr("Speed"));
    // The dial's own text for a value uses the same formatting as the field.
    dial_->setValueText([](double v) { return formatSpeed(v); });
    field_->setPlaceholderText(tr("Speed"));
    notice_->setObjectName(QStringLiteral("speedFieldNotice"));
    setIdentifier(reset_, "speedResetButton");
    reset_->setToken(ThemeToken::PrimaryText, secondaryOnSurfaceOpacity);

    // A press, or a move that keeps the value, changes nothing heard: the output is not rewritten.
    connect(dial_, &RotaryDial::valueEdited, this, [this](double v) {
        if (v != engine_.playbackSpeed()) engine_.setPlaybackSpeed(v);
    });
    // Return takes the value and keeps the focus in the field, selected for the next one: the
    // next Tab goes on from here.
    connect(field_, &ValueField::submitted, this, [this] {
        commitField();
        field_->selectAll();
    });
    // Leaving the field without Return also commits the typed speed; the BPM field does the
    // opposite and drops its text.
    connect(field_, &ValueField::abandoned, this, &SpeedPanel::commitField);
    // Any edit clears the notice, so it never comments on text the user has since changed.
    notice_->clearWhenEdited(field_);
    connect(reset_, &QAbstractButton::clicked, this, &SpeedPanel::resetSpeed);
    connect(&engine_, &AudioEngine::playbackSpeedChanged, this, &SpeedPanel::refresh);
    // The panel starts from the engine's current speed, not from the dial's or field's defaults.
    refresh();
}

void SpeedPanel::commitField() {
    // `parseSpeedInput` alone decides what reads; anything it returns is passed on to the engine.
    const auto speed = parseSpeedInput(field_->text());
    // Exact comparison: a value equal to the engine's current one sets nothing, so no change
    // signal is sent.
    if (speed && *speed != engine_.playbackSpeed()) engine_.setPlaybackSpeed(*speed);
    // Success clears the notice. Text that does not read, such as "abc", keeps the old speed and
    // shows the unreadable-number notice.
    notice_->say(speed ? QString() : unreadableNumberNotice());
    // The field always shows the engine's speed afterwards, which may differ from what was typed.
    field_->setText(formatSpeed(engine_.playbackSpeed()));
}

// The engine's `playbackSpeedChanged` then updates the dial and the field through `refresh`.
void SpeedPanel::resetSpeed() { engine_.setPlaybackSpeed(1.0); }

void SpeedPanel::refresh() {
    // The dial follows every change; the field does not while it has focus, so it never replaces
    // text being typed.
    dial_->setValue(engine_.playbackSpeed());
    if (!field_->hasFocus()) {
        const QString text = formatSpeed(engine_.playbackSpeed());
        // Skips a `setText` that would leave the text unchanged.
        if (field_->text() != text) field_->setText(text);
    }
}

// --- TempoPanel ------------------------------------------------------------------------------

TempoPanel::TempoPanel(AudioEngine& engine, QWidget* parent)
    : ThemedPanel(panelRadius, parent),
      engine_(engine),
      dial_(new RotaryDial(40, 250, dialSize, true, this)),
      bpmField_(new ValueField(60, TextStyle::Body, this)),
      bpmNotice_(new FieldNotice(this)),
      countInToggle_(new SymbolButton(QStringLiteral("timer"), this)),
      countInBeats_(new ValueField(countInFieldWidth, TextStyle::Caption, this)),
      countInNotice_(new FieldNotice(this)),
      tap_(new LinkButton(tr("Tap"), LinkButton::Mark::Bar, this)),
      downbeat_(new LinkButton(tr("Downbeat"), LinkButton::Mark::Bar, this)),
      align_(new LinkButton(tr("Align"), LinkButton::Mark::Bar, this)),
      metronome_(new MetronomeToggle(this)) {
    setObjectName("tempoPanel");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(panelPadding, panelPadding, panelPadding, panelPadding);
    stack->setSpacing(8);
    // The metronome switch sits in the panel's top-trailing corner, beside the title.
    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(0, 0, 0, 0);
    // Under the title, beside the switch: one line for the two fields' words, one at a time
    // (the newer one speaks), kept while they say nothing.
    auto* heading = new QVBoxLayout;
    heading->setSpacing(0);
    heading->addWidget(new SectionTitle(tr("Tempo"), this), 0, Qt::AlignLeft);
    // Both notices go into the same cell, 0,0, so they overlap on a single line.
    auto* noticeLine = new QGridLayout;
    noticeLine->setContentsMargins(0, 0, 0, 0);
    keepRoomFor(bpmNotice_);
    keepRoomFor(countInNotice_);
    noticeLine->addWidget(bpmNotice_, 0, 0);
    noticeLine->addWidget(countInNotice_, 0, 0);
    heading->addLayout(noticeLine);
    titleRow->addLayout(heading);
    titleRow->addStretch(1);
    titleRow->addWidget(metronome_, 0, Qt::AlignRight | Qt::AlignVCenter);
    stack->addLayout(titleRow);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(dial_, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* fieldRow = new QHBoxLayout;
    fieldRow->addWidget(bpmField_, 0, Qt::AlignVCenter);
    auto* countIn = new QHBoxLayout;
    countIn->setSpacing(8);
    countIn->addWidget(countInToggle_, 0, Qt::AlignVCenter);
    countIn->addWidget(countInBeats_, 0, Qt::AlignVCenter);
    fieldRow->addLayout(countIn);
    fieldRow->addStretch(1);
    column->addLayout(fieldRow);
    auto* links = new QHBoxLayout;
    links->setSpacing(8);
    links->addWidget(tap_, 0, Qt::AlignVCenter);
    links->addWidget(downbeat_, 0, Qt::AlignVCenter);
    links->addWidget(align_, 0, Qt::AlignVCenter);
    links->addStretch(1);
    column->addLayout(links);
    row->addLayout(column);
    row->addStretch(1);
    stack->addLayout(row);
    // The two notices exclude each other: whichever one appears clears the other, so the newer
    // message is the one shown.
    connect(bpmNotice_, &FieldNotice::shownChanged, this, [this](bool shown) {
        if (shown) countInNotice_->say({});
    });
    connect(countInNotice_, &FieldNotice::shownChanged, this, [this](bool shown) {
        if (shown) bpmNotice_->say({});
    });

    setIdentifier(dial_, "bpmDial", tr("Tempo"));
    setIdentifier(bpmField_, "bpmTextField");
    bpmField_->setAccessibleName(tr("BPM"));
    // Appends " BPM" to the formatted tempo for the dial's text.
    dial_->setValueText([](double v) { return formatBPMInput(v) + tr(" BPM"); });
    bpmField_->setPlaceholderText(tr("BPM"));
    bpmNotice_->setObjectName(QStringLiteral("bpmFieldNotice"));
    countInNotice_->setObjectName(QStringLiteral("countInBeatsFieldNotice"));
    countInToggle_->setIdentifier("countInToggleButton", tr("Count-in"));
    countInToggle_->setCheckable(true);
    countInToggle_->setFont(Typography::font(TextStyle::Caption));
    // The symbol is two pixels larger than the caption font's pixel size.
    countInToggle_->setSymbolSize(Typography::pixelSize(TextStyle::Caption) + 2);
    countInToggle_->setContentPadding(0, 2);
    countInToggle_->setTint(ThemeToken::SecondaryText);
    countInToggle_->setCheckedTint(ThemeToken::Accent);
    setIdentifier(countInBeats_, "countInBeatsField");
    countInBeats_->setAccessibleName(tr("Count-in beats"));
    countInBeats_->setPlaceholderText(tr("Beats"));
    countInBeats_->setTextTokens(ThemeToken::Accent, ThemeToken::SecondaryText);
    setIdentifier(tap_, "tapTempoButton");
    setIdentifier(downbeat_, "setDownbeatButton");
    setIdentifier(align_, "alignMetronomeButton");
    tap_->setToken(ThemeToken::PrimaryText, secondaryOnSurfaceOpacity);
    downbeat_->setToken(ThemeToken::PrimaryText, secondaryOnSurfaceOpacity);
    align_->setToken(ThemeToken::Accent);

    connect(dial_, &RotaryDial::valueEdited, this, [this](double v) {
        // Dial edits set the tempo without an equality check, unlike the speed dial.
        engine_.tempo().setBpm(v);
        // The click follows the dial at once, also while playing.
        engine_.syncMetronomeTempo();
    });
    connect(bpmField_, &ValueField::submitted, this, &TempoPanel::commitBPM);
    // Unlike the speed field, leaving without Return drops the typed tempo and clears its notice.
    connect(bpmField_, &ValueField::abandoned, this, &TempoPanel::restoreBPMText);
    bpmNotice_->clearWhenEdited(bpmField_);
    connect(countInBeats_, &ValueField::submitted, this, [this] {
        commitCountInBeats();
        countInBeats_->selectAll();
    });
    // The beats field commits on focus loss as well as on Return.
    connect(countInBeats_, &ValueField::abandoned, this, &TempoPanel::commitCountInBeats);
    countInNotice_->clearWhenEdited(countInBeats_);
    connect(countInToggle_, &QAbstractButton::clicked, this, &TempoPanel::toggleCountIn);
    connect(metronome_, &QAbstractButton::clicked, this, &TempoPanel::toggleMetronome);
    connect(tap_, &QAbstractButton::clicked, this, &TempoPanel::tapTempo);
    connect(downbeat_, &QAbstractButton::clicked, this, &TempoPanel::setDownbeat);
    // The panel only forwards the request; the button's colour changes when its owner calls
    // `setAlignmentMode`.
    connect(align_, &QAbstractButton::clicked, this, &TempoPanel::alignmentToggleRequested);

    // Tempo changes from any source (dial, field, tap) come back here to update the dial and the
    // field.
    connect(&engine_.tempo(), &TempoDetector::bpmChanged, this, &TempoPanel::showBPM);
    connect(&engine_, &AudioEngine::isCountInEnabledChanged, this, &TempoPanel::showCountIn);
    connect(&engine_, &AudioEngine::countInBeatsChanged, this, &TempoPanel::showCountIn);
    // The switch's checked state always comes from the engine's metronome.
    connect(&engine_.metronome(), &Metronome::isEnabledChanged, this,
            [this] { metronome_->setChecked(engine_.metronome().isEnabled()); });
    // `refresh` skips a focused field, which is why the BPM text is set again below.
    refresh();
    // The pane shows the tempo's text once, whatever the focus.
    bpmField_->setText(formatBPMInput(engine_.tempo().bpm()));
}

void TempoPanel::refresh() {
    showBPM();
    showCountIn();
    // Checked state copied from the metronome, not from the button's last click.
    metronome_->setChecked(engine_.metronome().isEnabled());
}

void TempoPanel::showBPM() {
    dial_->setValue(engine_.tempo().bpm());
    if (!bpmField_->hasFocus()) {
        const QString text = formatBPMInput(engine_.tempo().bpm());
        if (bpmField_->text() != text) bpmField_->setText(text);
    }
}

void TempoPanel::showCountIn() {
    const bool on = engine_.isCountInEnabled();
    // The toggle's checked state comes from the engine, and the beats field can be edited only
    // while count-in is on.
    countInToggle_->setChecked(on);
    countInBeats_->setEnabled(on);
    if (!countInBeats_->hasFocus()) {
        // Same focus rule as the BPM field: typed beats are not overwritten mid-edit.
        const QString text = formatCountInBeats(engine_.countInBeats());
        if (countInBeats_->text() != text) countInBeats_->setText(text);
    }
}

void TempoPanel::commitBPM() {
    const QString typed = bpmField_->text();
    // A tempo that `parseBPMInput` accepts is set, the metronome follows, and the notice clears.
    if (const auto bpm = parseBPMInput(typed)) {
        engine_.tempo().setBpm(*bpm);
        engine_.syncMetronomeTempo();
        bpmNotice_->say({});
    } else {
        // Refused text is read again as a plain number. A finite number, such as "600" if it lies
        // outside the typed range, gets the range notice. Non-numbers and infinities get the
        // unreadable notice.
        const std::optional<double> read = parseNumberInput(typed);
        bpmNotice_->say(read && std::isfinite(*read) ? numberRangeNotice(minimumTypedBPM, maximumTypedBPM)
                                                     : unreadableNumberNotice());
    }
    // The field shows the engine's tempo whether or not the input was taken.
    bpmField_->setText(formatBPMInput(engine_.tempo().bpm()));
    // With focus gone, later `showBPM` calls update the field again.
    bpmField_->clearFocus();
}

void TempoPanel::restoreBPMText() {
    bpmField_->setText(formatBPMInput(engine_.tempo().bpm()));
    bpmNotice_->say({});
}

void TempoPanel::commitCountInBeats() {
    const auto beats = parseCountInBeats(countInBeats_->text());
    // A parsed count equal to the engine's current one sends nothing to the engine.
    if (beats && *beats != engine_.countInBeats()) engine_.setCountInBeats(*beats);
    countInNotice_->say(beats ? QString() : QStringLiteral("Beats: a whole number"));
    // The field shows the engine's count, which may differ from the typed text.
    countInBeats_->setText(formatCountInBeats(engine_.countInBeats()));
}

QString tapAnnouncement(const TempoDetector& tempo) {
    // From a series' second tap on, the tap gives the tempo: often the one already set, to
    // steady taps, and said all the same.
    if (tempo.tapTimes().size() < 2) return QStringLiteral("First tap");
    // Away from the song's own speed the taps' tempo is not the song's: both are said, so the
    // number heard is never taken for the one tapped.
    const double speed = tempo.playbackSpeed();
    // Only the tempo is said when the speed is not finite, is 1 within 1e-9, or the tempo is not
    // positive. The `!(bpm > 0)` form also catches a NaN tempo.
    if (!std::isfinite(speed) || std::abs(speed - 1.0) < 1e-9 || !(tempo.bpm() > 0)) return formatBPM(tempo.bpm());
    // Example: tempo 120 at speed 0.75 gives formatBPM(120) plus " in the song, 90 as played". The
    // played value is capped at 1e9 before `llround`, so it fits in a 64-bit integer.
    return formatBPM(tempo.bpm()) + QStringLiteral(" in the song, %1 as played")
                                        .arg(static_cast<std::int64_t>(std::llround(std::min(tempo.bpm() * speed, 1.0e9))));
}

QString tapTempo(AudioEngine& engine) {
    // The tap updates the detector's tempo first; the metronome is then synced to that tempo.
    engine.tempo().tap();
    engine.syncMetronomeTempo();
    // The text is built after the tap, so the tap count and tempo include this tap.
    return tapAnnouncement(engine.tempo());
}

void TempoPanel::tapTempo() {
    // The keys stay on Tap: what the tap gave is told.
    announce(this, ui::tapTempo(engine_));
}

void TempoPanel::setDownbeat() {
    // The downbeat is the engine's playhead at the moment of the press.
    const double at = engine_.currentPosition();
    engine_.tempo().setOffset(at);
    // The metronome takes up the new offset at once.
    engine_.syncMetronomeTempo();
    // The announcement gives the same time that was stored as the offset.
    announce(this, tr("Downbeat at ") + formatTime(at));
}

void TempoPanel::toggleCountIn() {
    // The button's own checked state is ignored; the new state is the inverse of the engine's.
    engine_.setIsCountInEnabled(!engine_.isCountInEnabled());
    showCountIn();  // the click flipped the checked state; the engine decides it
}

void TempoPanel::toggleMetronome() {
    engine_.metronome().setEnabled(!engine_.metronome().isEnabled());
    // Re-reads the engine rather than trusting the click's toggle of the checked state.
    metronome_->setChecked(engine_.metronome().isEnabled());
}

// Highlight while alignment mode is on, accent otherwise, matching the constructor's initial
// accent.
void TempoPanel::setAlignmentMode(bool on) { align_->setToken(on ? ThemeToken::Highlight : ThemeToken::Accent); }

}  // namespace ostinel::ui
