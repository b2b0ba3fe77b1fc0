#!/usr/bin/env bash
# A pass recorded and stopped, then another song selected and the first again: the tool is
# hidden, and "n" shows the kept pass again (no question, its grid and pass line), and Save As…
# saves it with the region it was played on.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

first="$SCENARIO_SCRATCH/first take.wav"
second="$SCENARIO_SCRATCH/second song.wav"
sox -n -r 44100 -c 2 "$first" synth 20 sine 220 vol 0.3
sox -n -r 44100 -c 2 "$second" synth 12 sine 330 vol 0.3

start_with_songs "$first" "$second"
select_song songRow-1 "first take"

# --- One pass, stopped -------------------------------------------------------------------------
open_tool_on_loop
record_pass
wait_for "the grid" widget_visible sequencerGridCanvas
screenshot pass-recorded >/dev/null

# --- Another song, then the first again: the tool is hidden ------------------------------------
select_song songRow-0 "second song"
wait_for "the tool hidden" widget_hidden transcriptionView
select_song songRow-1 "first take"
wait_for "the waveform" widget_visible waveformView
widget_hidden transcriptionView || fail "the tool is shown on coming back"

# --- "n" shows the kept pass --------------------------------------------------------------------
key n
wait_for "the tool again" widget_visible transcriptionView
wait_for "the kept pass" widget_text_is transcriptionPassCount "1 pass recorded"
wait_for "its grid" widget_visible sequencerGridCanvas
wait_for "16 positions" widget_text_is transcriptionPositionCount "16 positions"
widget_hidden dialog-confirm-box || fail "\"n\" asked instead of showing the kept pass"
widget_visible transcriptionSaveAsButton || fail "Save As… is not offered for the kept pass"
screenshot kept-pass-shown >/dev/null

# --- Save As… saves it, tagged with its loop ---------------------------------------------------
click_widget transcriptionSaveAsButton
wait_for "the save dialog" widget_visible transcriptionPatternNameField
type_text "Kept"
wait_for "Save enabled" widget_enabled transcriptionSaveButton
key Return
wait_for "the saved pattern" json_true "$(patterns_file)" 'length == 1 and .[0].name == "Kept"'
json_true "$(patterns_file)" '.[0].passes | length == 1' || fail "the saved pattern does not hold the one pass"
json_true "$(patterns_file)" '.[0].passes[0].tapEvents | length == 5' || fail "the saved pass lost taps"
wait_for "the loop's tag" json_true "$(patterns_file)" \
    '.[0].tags | length == 1 and .[0].label == "Kept" and .[0].timestamp == 5 and .[0].endTimestamp == 15'
wait_for "Update" widget_visible transcriptionUpdateButton
screenshot saved >/dev/null

# Nothing unsaved is left: Ctrl+Q ends the program without a question.
scenario_end
