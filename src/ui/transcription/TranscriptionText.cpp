/*
 * Turns transcription values into the words the tool shows and speaks: drum voice and note value
 * names, time signatures, tempos, counts with singular or plural, and song times. It builds the
 * recording notices from a take's stop reason and result. spokenNoticeText then shortens any shown
 * notice for speech by dropping advice and detail. The file also parses the typed playback tempo
 * and reads a key press as a lowercase character.
 */
#include "ui/transcription/TranscriptionText.h"

#include "platform/CheckedConversion.h"
#include "transcription/TranscriptionEngine.h"
#include "ui/common/TimeFormat.h"

#include <QRegularExpression>
#include <QStringList>
#include <QKeyEvent>
#include "ui/common/NumberInput.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace ostinel::ui::transcription {

// Each switch ends with an empty string, which is returned for a value outside the listed
// enumerators.
QString drumVoiceDisplayName(DrumVoice voice) {
    switch (voice) {
        case DrumVoice::kick: return QStringLiteral("Kick");
        case DrumVoice::snare: return QStringLiteral("Snare");
        case DrumVoice::closedHiHat: return QStringLiteral("Closed Hi-Hat");
        case DrumVoice::openHiHat: return QStringLiteral("Open Hi-Hat");
        case DrumVoice::ride: return QStringLiteral("Ride");
        case DrumVoice::crash: return QStringLiteral("Crash");
        case DrumVoice::highTom: return QStringLiteral("High Tom");
        case DrumVoice::midTom: return QStringLiteral("Mid Tom");
        case DrumVoice::floorTom: return QStringLiteral("Floor Tom");
    }
    return {};
}

QString drumVoiceShortLabel(DrumVoice voice) {
    switch (voice) {
        case DrumVoice::kick: return QStringLiteral("KK");
        case DrumVoice::snare: return QStringLiteral("SN");
        case DrumVoice::closedHiHat: return QStringLiteral("HH");
        case DrumVoice::openHiHat: return QStringLiteral("OH");
        case DrumVoice::ride: return QStringLiteral("RD");
        case DrumVoice::crash: return QStringLiteral("CR");
        case DrumVoice::highTom: return QStringLiteral("HT");
        case DrumVoice::midTom: return QStringLiteral("MT");
        case DrumVoice::floorTom: return QStringLiteral("FT");
    }
    return {};
}

QString noteValueDisplayName(NoteValue value) {
    switch (value) {
        case NoteValue::whole: return QStringLiteral("Whole");
        case NoteValue::half: return QStringLiteral("Half");
        case NoteValue::quarter: return QStringLiteral("Quarter");
        case NoteValue::eighth: return QStringLiteral("Eighth");
        case NoteValue::sixteenth: return QStringLiteral("Sixteenth");
        case NoteValue::tripletQuarter: return QStringLiteral("Triplet Quarter");
        case NoteValue::tripletEighth: return QStringLiteral("Triplet Eighth");
        case NoteValue::tripletSixteenth: return QStringLiteral("Triplet Sixteenth");
    }
    return {};
}

QString timeSignatureText(const TimeSignature& signature) {
    return QString::number(signature.beatsPerBar) + QLatin1Char('/') + QString::number(signature.beatValue);
}

// A fitting value gives an empty string; the others name the tap subdivision or the bar's time
// signature.
QString quantizeFitText(QuantizeFit fit, const InterpretationConfig& config) {
    const QString tap = noteValueDisplayName(config.tapSubdivision);
    switch (fit) {
    case QuantizeFit::fits: return {};
    case QuantizeFit::longerThanTap: return QStringLiteral("longer than a %1 tap").arg(tap);
    case QuantizeFit::splitsTap: return QStringLiteral("does not divide a %1 tap").arg(tap);
    case QuantizeFit::splitsBar:
        return QStringLiteral("does not divide a %1 bar").arg(timeSignatureText(config.timeSignature));
    }
    return {};
}

QString directiveLabel(const DirectiveType& type) {
    if (const auto* quantize = std::get_if<QuantizeChange>(&type)) {
        return QStringLiteral("Quantize \u2192 ") + noteValueDisplayName(quantize->noteValue);
    }
    // Any directive that is not a quantize change is read as a time signature change.
    return QStringLiteral("Time \u2192 ") + timeSignatureText(std::get<TimeSignatureChange>(type).timeSignature);
}

QString formatSongTime(double seconds) {
    // One moment reads the same in the tool as on the player's Notate button.
    return formatTime(seconds);
}

QString tagTimeText(const PatternTag& tag) {
    QString text = formatSongTime(tag.timestamp);
    // The range is shown only when the end is strictly after the start, joined by an en dash. An
    // equal or earlier end shows the start time alone.
    if (tag.endTimestamp && *tag.endTimestamp > tag.timestamp) {
        text += QChar(0x2013) + formatSongTime(*tag.endTimestamp);
    }
    return text;
}

QString truncatedNumberText(double value) {
    // When checkedInteger gives no value, "--" is shown instead of a number.
    const auto whole = checkedInteger<long long>(value);
    return whole ? QString::number(*whole) : QStringLiteral("--");
}

QString headerTempoText(double bpm) { return QStringLiteral("\u2669\u2248 ") + truncatedNumberText(bpm); }

QString gridTempoText(double bpm) { return QStringLiteral("\u2669= ~") + truncatedNumberText(bpm); }

// One gives "1 pass recorded"; zero and more use the plural, as in "0 passes recorded".
QString passCountText(std::size_t count) {
    return QString::number(count) + (count == 1 ? QStringLiteral(" pass") : QStringLiteral(" passes")) +
           QStringLiteral(" recorded");
}

namespace {
const QString overdubHint = QStringLiteral("To overdub, tap J along from the pattern's first beat while you play.");
}

QString unplacedPassText() {
    return QStringLiteral("That pass was not kept: it had no J taps, so its hits could not be placed on the grid. ") +
           overdubHint;
}

QString takeNoticeText(const TakeNotice& notice, double timeoutSeconds) {
    using Stop = TakeNotice::Stop;
    using Result = TakeNotice::Result;
    // The timeout is formatted with QString::number, so 4.0 reads "4 s of the song".
    const QString pause = QString::number(timeoutSeconds) + QStringLiteral(" s of the song");
    QString text;
    // Stop reasons other than these two add no opening sentence, and the result text starts the
    // notice.
    if (notice.stop == Stop::onPause) {
        text = QStringLiteral("Recording stopped: no J tap for ") + pause + QStringLiteral(". ");
    } else if (notice.stop == Stop::atPatternEnd) {
        text = QStringLiteral("Recording stopped at the end of the pattern: this take had as many J taps as the "
                              "first pass (%1). ")
                   .arg(notice.referenceTaps);
    }
    switch (notice.result) {
        case Result::kept:
            if (notice.stop == Stop::onPause) {
                text += QStringLiteral("The take up to the pause was kept; the J after it was not recorded. Keep "
                                       "tapping J on the beat through quiet bars, or press \u25CF Rec to go on.");
            } else if (notice.stop == Stop::atPatternEnd) {
                text += QStringLiteral("The take was kept; the J after its last tap was not recorded. Press "
                                       "\u25CF Rec to record another overdub.");
            }
            break;
        case Result::tooFewTaps: {
            // Zero taps read as "none" rather than "0".
            const QString had = notice.taps == 0 ? QStringLiteral("none") : QString::number(notice.taps);
            text += QStringLiteral("That take was not kept: a first pass needs at least %1 J taps to lay down the "
                                   "grid, and it had %2")
                        .arg(minimumTapCountForPattern)
                        .arg(had);
            // The parenthesis appears only when hits were lost, singular for exactly one.
            if (notice.hits > 0) {
                text += notice.hits == 1 ? QStringLiteral(" (its drum hit went with it)")
                                         : QStringLiteral(" (its %1 drum hits went with it)").arg(notice.hits);
            }
            text += QStringLiteral(". Press \u25CF Rec and tap J on the beat");
            // The advice names the pause limit only when the take ended on a pause.
            text += notice.stop == Stop::onPause ? QStringLiteral(", with no pause over ") + pause + QStringLiteral(".")
                                                 : QStringLiteral(" while you play.");
            break;
        }
        case Result::unplaced:
            // With no taps at all this is the same text unplacedPassText gives; otherwise it
            // counts them, as in "only 1 J tap" or "only 2 J taps".
            if (notice.taps == 0) {
                text += unplacedPassText();
            } else {
                text += QStringLiteral("That pass was not kept: it had only %1 J tap%2, so its hits could not be "
                                       "placed on the grid. ")
                            .arg(notice.taps)
                            .arg(notice.taps == 1 ? QString() : QStringLiteral("s")) +
                        overdubHint;
            }
            break;
    }
    return text;
}

QString unplacedKeptPassesText(std::size_t count) {
    const QString passes = count == 1 ? QStringLiteral("1 pass has no J taps, so its hits")
                                      : QString::number(count) + QStringLiteral(" passes have no J taps, so their hits");
    return passes + QStringLiteral(" could not be placed on the grid. ") + overdubHint;
}

QString positionCountText(std::int64_t count) {
    return QString::number(count) + (count == 1 ? QStringLiteral(" position") : QStringLiteral(" positions"));
}

// Splits on ". ", drops sentences starting with "Press ", "Keep " or "To ", cuts each remaining
// one at its first colon or semicolon and keeps at most two. "Recording stopped: no J tap for 4 s
// of the song. The take up to the pause was kept; the J after it was not recorded." becomes
// "Recording stopped. The take up to the pause was kept."
QString spokenNoticeText(const QString& shown) {
    QStringList told;
    for (QString sentence : shown.split(QStringLiteral(". "), Qt::SkipEmptyParts)) {
        sentence = sentence.trimmed();
        // Advice is for the eye; what happened is said.
        if (sentence.startsWith(QLatin1String("Press ")) || sentence.startsWith(QLatin1String("Keep ")) ||
            sentence.startsWith(QLatin1String("To "))) {
            continue;
        }
        const qsizetype cut = sentence.indexOf(QRegularExpression(QStringLiteral("[:;]")));
        // Only a cut after the first character is made, so a sentence that starts with a colon is
        // kept whole.
        if (cut > 0) sentence.truncate(cut);
        // The last sentence keeps its own full stop because the split removes only ". "
        // separators; chopping it avoids a doubled period.
        if (sentence.endsWith(QLatin1Char('.'))) sentence.chop(1);
        told << sentence + QLatin1Char('.');
        if (told.size() == 2) break;
    }
    return told.join(QLatin1Char(' '));
}

QString clearQuestionText(std::size_t count) {
    return QStringLiteral("Clear ") + QString::number(count) +
           (count == 1 ? QStringLiteral(" pass?") : QStringLiteral(" passes?"));
}

// The fraction is scaled to a percentage, so 0.5 reads "50%".
QString swingPercentText(double swing) { return truncatedNumberText(swing * 100.0) + QLatin1Char('%'); }

QString selectedNoteText(const NoteIdentifier& note) {
    return drumVoiceShortLabel(note.voice) + QLatin1Char('@') + QString::number(note.gridPosition);
}

QString spokenNoteText(const NoteIdentifier& note) {
    // Counted from 1, as a musician counts.
    return drumVoiceDisplayName(note.voice) + QStringLiteral(", step ") + QString::number(note.gridPosition + 1);
}

// With 16 positions per bar and 4 per beat, position 21 lies 5 positions into bar 2, so it reads
// bar 2, beat 2, step 2. A note exactly on a beat omits the step.
QString spokenNoteText(const NoteIdentifier& note, std::int64_t positionsPerBar, std::int64_t positionsPerBeat) {
    // Bar sizes below 1 and negative positions fall back to the flat step count.
    if (positionsPerBar < 1 || note.gridPosition < 0) return spokenNoteText(note);
    const std::int64_t inBar = note.gridPosition % positionsPerBar;
    QString text = drumVoiceDisplayName(note.voice) + QStringLiteral(", bar ") +
                   QString::number(note.gridPosition / positionsPerBar + 1);
    // Without a usable beat size, the step is counted within the bar.
    if (positionsPerBeat < 1) return text + QStringLiteral(", step ") + QString::number(inBar + 1);
    text += QStringLiteral(", beat ") + QString::number(inBar / positionsPerBeat + 1);
    if (const std::int64_t inBeat = inBar % positionsPerBeat; inBeat > 0) {
        text += QStringLiteral(", step ") + QString::number(inBeat + 1);
    }
    return text;
}

// Empty or blank text gives 0.0, which is distinct from the nullopt returned for text that does
// not parse or is not finite. Any other value is clamped to the playback tempo limits.
std::optional<double> parsePlaybackBPM(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return 0.0;
    const std::optional<double> value = parseNumberInput(trimmed);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return std::clamp(*value, minimumPlaybackBPM, maximumPlaybackBPM);
}

QString playbackBPMText(double bpm) {
    // The negated comparison also catches NaN, so NaN, zero, negative and infinite tempos all show
    // an empty field.
    if (!(bpm > 0.0) || !std::isfinite(bpm)) return {};
    // The tempo is rounded to a whole number with no decimals.
    return formatNumberInput(std::round(bpm), 0);
}

// Returns a single lowercase character for a key press, or an empty string for keys with no
// printable text.
QString keyCharacter(const QKeyEvent& event) {
    const int key = event.key();
    // Letters and digits come from the key, so Ctrl (which turns the text into a control
    // character) does not hide them.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return QChar(QLatin1Char('a' + (key - Qt::Key_A)));
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return QChar(QLatin1Char('0' + (key - Qt::Key_0)));
    const QString text = event.text();
    if (text.isEmpty()) return {};
    const QChar first = text.at(0);
    // A character outside the Basic Multilingual Plane is returned as its full surrogate pair,
    // lowercased.
    if (first.isHighSurrogate() && text.size() > 1) return text.left(2).toLower();
    if (!first.isPrint()) return {};
    return QString(first).toLower();
}

}  // namespace ostinel::ui::transcription
