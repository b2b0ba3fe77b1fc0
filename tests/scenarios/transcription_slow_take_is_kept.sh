#!/usr/bin/env bash
# A ballad at 0.5x: ● Rec, J on every beat two seconds apart with a drum key between, then "r".
# The take is one pass with every tap and hit (nothing stopped it early, nothing is said), and
# saved it holds them all. A pause of four seconds at 0.5x (two of the song) stops the next take
# by itself, and the tool says so beside ● Rec.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/ballad.wav"
sox -n -r 44100 -c 2 "$song" synth 40 sine 220 vol 0.3

start_with_song "$song"
wait_for "the waveform" widget_visible waveformView
wait_for "the speed field" widget_text_is speedTextField "1.00"
# "[" slows the song by 0.05 a press: ten presses to 0.5x.
for _ in 1 2 3 4 5 6 7 8 9 10; do key bracketleft; done
wait_for "0.5x" widget_text_is speedTextField "0.50"
open_tool_on_loop

# --- J every 2 s, a drum key a second after each, then "r" ---------------------------------------
key r
wait_for "recording" widget_text_is transcriptionRecordButton "■ Stop"
# The delay between the keys is the musician's own pace (a user's pause, not a wait for a state).
xdotool key --clearmodifiers --delay 1000 j z j x j z j x j
widget_text_is transcriptionRecordButton "■ Stop" || fail "the take stopped before \"r\""
screenshot still-recording >/dev/null
key r
wait_for "the take stopped" widget_text_is transcriptionRecordButton "● Rec"
wait_for "the take kept" widget_text_is transcriptionPassCount "1 pass recorded"
wait_for "five taps: 16 positions" widget_text_is transcriptionPositionCount "16 positions"
widget_hidden transcriptionNotice || fail "a notice after a take the musician stopped: $(widget_text transcriptionNotice)"
screenshot take-kept >/dev/null

# --- Saved, the pattern holds every tap and hit ----------------------------------------------------
click_widget transcriptionSaveAsButton
wait_for "the save dialog" widget_visible transcriptionPatternNameField
type_text "Ballad"
wait_for "Save enabled" widget_enabled transcriptionSaveButton
key Return
wait_for "the saved pattern" json_true "$(patterns_file)" 'length == 1 and .[0].name == "Ballad"'
json_true "$(patterns_file)" '.[0].passes | length == 1' || fail "the pattern does not hold one pass"
json_true "$(patterns_file)" '.[0].passes[0].tapEvents | length == 5' || fail "taps were lost"
json_true "$(patterns_file)" '.[0].passes[0].instrumentEvents | length == 4' || fail "drum hits were lost"

# --- A real pause stops the next take, and the tool says so --------------------------------------
key r
wait_for "recording again" widget_text_is transcriptionRecordButton "■ Stop"
xdotool key --clearmodifiers --delay 1000 j z j
# Four seconds without J at 0.5x: two seconds of the song.
xdotool key --clearmodifiers --delay 4000 x j
wait_for "the take stopped by itself" widget_text_is transcriptionRecordButton "● Rec"
wait_for "the notice" widget_visible transcriptionNotice
notice="$(widget_text transcriptionNotice)"
case "$notice" in
"Recording stopped: no J tap for 1.8 s of the song."*) ;;
*) fail "the notice reads: $notice" ;;
esac
wait_for "the take up to the pause kept" widget_text_is transcriptionPassCount "2 passes recorded"
wait_for "saved with it" json_true "$(patterns_file)" '.[0].passes | length == 2'
json_true "$(patterns_file)" '.[0].passes[1].tapEvents | length == 2' || fail "the take kept other taps than its two"
screenshot stopped-on-a-pause >/dev/null
# Beside ● Rec, inside the tool and the window.
read -r nx ny nw nh <<<"$(widget_rect transcriptionNotice)"
read -r tx ty tw th <<<"$(widget_rect transcriptionView)"
[ "$ny" -ge "$ty" ] && [ $((ny + nh)) -le $((ty + th)) ] && [ "$nx" -ge "$tx" ] && [ $((nx + nw)) -le $((tx + tw)) ] ||
    fail "the notice $nx,$ny ${nw}x$nh lies outside the tool $tx,$ty ${tw}x$th"
scenario_end
