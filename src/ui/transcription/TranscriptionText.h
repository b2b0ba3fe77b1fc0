#pragma once
// The texts the transcription tool shows: voice and note-value names, readouts, counts, song
// times. Every number that reaches an integer conversion is checked first, so a damaged pattern
// or a strange song position shows a harmless text instead of undefined behaviour.

#include "transcription/Interpretation.h"
#include "transcription/Pattern.h"
#include "transcription/TranscriptionTypes.h"

#include <QString>

#include <cstdint>
#include <optional>

class QKeyEvent;

namespace ostinel {
struct TakeNotice;
}

namespace ostinel::ui::transcription {

/// "Kick", "Snare", "Closed Hi-Hat", ...
QString drumVoiceDisplayName(DrumVoice voice);
/// The two-letter row code: "KK", "SN", "HH", "OH", "RD", "CR", "HT", "MT", "FT".
QString drumVoiceShortLabel(DrumVoice voice);
/// "Whole", "Half", "Quarter", ..., "Triplet Sixteenth".
QString noteValueDisplayName(NoteValue value);
/// "4/4".
QString timeSignatureText(const TimeSignature& signature);
/// Why the Quant menu does not offer a resolution with these settings ("longer than a Quarter
/// tap", "does not divide a Quarter tap", "does not divide a 3/4 bar"); empty when it fits.
QString quantizeFitText(QuantizeFit fit, const InterpretationConfig& config);
/// "Quantize → Eighth", "Time → 3/4".
QString directiveLabel(const DirectiveType& type);

/// The song time as minutes, seconds and hundredths ("1:05.43"), hundredths truncated; a time
/// that is not finite or is negative shows "0:00.00".
QString formatSongTime(double seconds);
/// A tag's time: the start, or "start–end" for a span whose end lies after its start.
QString tagTimeText(const PatternTag& tag);

/// A whole number truncated toward zero, in decimal; "--" when it cannot be one.
QString truncatedNumberText(double value);
/// The pane header's tempo readout: "♩≈ 119".
QString headerTempoText(double bpm);
/// The grid header's tempo readout: "♩= ~119".
QString gridTempoText(double bpm);
/// "1 pass recorded", "3 passes recorded".
QString passCountText(std::size_t count);
/// Why the last pass was not kept, and how to record one whose hits land on the grid.
QString unplacedPassText();
/// What happened to the take that just ended: why it stopped by itself, whether it was kept,
/// and what to do. `timeoutSeconds` is the pause, in song seconds, that ends a take.
QString takeNoticeText(const TakeNotice& notice, double timeoutSeconds);
/// What a reader is told of a notice shown in full: what happened, in a sentence or two, without
/// the why and the advice the eye reads there. The drummer's next key cuts a long message.
QString spokenNoticeText(const QString& shown);
/// The same for `count` kept passes whose hits could not be placed: "1 pass has no J taps, ...".
QString unplacedKeptPassesText(std::size_t count);
/// The grid header's count of steps: "1 position", "16 positions".
QString positionCountText(std::int64_t count);
/// The question asked before clearing: "Clear 1 pass?", "Clear 3 passes?".
QString clearQuestionText(std::size_t count);
/// "28%" for 0.29: swing × 100 truncated toward zero.
QString swingPercentText(double swing);
/// "SN@12".
QString selectedNoteText(const NoteIdentifier& note);
/// The note as a screen reader says it: "Snare, step 12", the step numbered as the readout
/// numbers it.
QString spokenNoteText(const NoteIdentifier& note);
/// The same note placed as a musician counts it, by bar and beat from 1: "Kick, bar 1, beat 1",
/// and the step within the beat when it falls between beats ("Snare, bar 2, beat 2, step 3").
/// Without a beat length the step counts within the bar; without a bar length, from the start.
QString spokenNoteText(const NoteIdentifier& note, std::int64_t positionsPerBar, std::int64_t positionsPerBeat);

/// The playback tempo range the BPM field accepts; a value outside it is brought inside.
inline constexpr double minimumPlaybackBPM = 20.0;
inline constexpr double maximumPlaybackBPM = 400.0;

/// What the BPM field's text means for the player's tempo: an empty text is 0 (the tempo derived
/// from the taps), a number is clamped into the accepted range, anything else is none (the
/// field keeps the old tempo).
std::optional<double> parsePlaybackBPM(const QString& text);
/// The field's text for a tempo: empty for 0 or less, else the tempo rounded to a whole number.
QString playbackBPMText(double bpm);

/// The key's character as if no modifier but Shift were held, lower-cased ("s" for Ctrl+Shift+S);
/// empty when the key gives none.
QString keyCharacter(const QKeyEvent& event);

}  // namespace ostinel::ui::transcription
