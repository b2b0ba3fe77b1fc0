#!/usr/bin/env bash
# A take being recorded (● Rec pressed, keys typed, not stopped) is unsaved work. Ctrl+Q and the
# tool's close button ask "Discard unsaved transcription?", and Cancel leaves the take recording.
# Selecting another song keeps the take with its song: Ctrl+Q still asks, and back on the song
# "n" shows the tool still recording, to be stopped into a pass.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

first="$SCENARIO_SCRATCH/first take.wav"
second="$SCENARIO_SCRATCH/second song.wav"
sox -n -r 44100 -c 2 "$first" synth 12 sine 220 vol 0.3
sox -n -r 44100 -c 2 "$second" synth 12 sine 330 vol 0.3
question="Discard unsaved transcription?"
question_shown() { widget_visible dialog-confirm-box && widget_text_is dialog-confirm-box "$question"; }
question_gone() { widget_hidden dialog-confirm-box; }
# cancel_question WHAT: the question is shown after WHAT; Cancel closes it.
cancel_question() {
    wait_for "the question after $1" question_shown
    wait_for "the question's buttons" widget_visible dialog-cancel
    click_widget dialog-cancel
    wait_for "the question to close" question_gone
    app_running || fail "the program quit although the user kept the take ($1)"
}
still_recording() {
    widget_text_is transcriptionRecordButton "■ Stop" || fail "the take stopped recording after $1"
}

start_with_songs "$first" "$second"
select_song songRow-1 "first take"

# --- A take: ● Rec, pulse and drum keys, not stopped ------------------------------------------
open_tool_on_loop
click_widget transcriptionRecordButton
wait_for "recording" widget_text_is transcriptionRecordButton "■ Stop"
xdotool type --clearmodifiers --delay 250 -- "jzjxjzj"

# --- Ctrl+Q, Cancel ---------------------------------------------------------------------------
key ctrl+q
cancel_question "Ctrl+Q"
screenshot after-quit-cancelled >/dev/null
wait_for "the main window again" window_active "$MAIN_WINDOW"
widget_visible transcriptionView || fail "the tool closed after Cancel"
still_recording "Ctrl+Q, Cancel"

# --- The tool's close button, Cancel ----------------------------------------------------------
click_widget transcriptionCloseButton
cancel_question "the close button"
widget_visible transcriptionView || fail "the tool closed although the user kept the take"
still_recording "the close button, Cancel"
screenshot after-close-cancelled >/dev/null

# --- Another song: the take stays with its song, and quitting still asks ----------------------
select_song songRow-0 "second song"
wait_for "the tool hidden" widget_hidden transcriptionView
key ctrl+q
cancel_question "Ctrl+Q on another song"
screenshot other-song >/dev/null

# --- Back, "n": the take is shown, still recording, and stops into a pass ---------------------
select_song songRow-1 "first take"
wait_for "the waveform" widget_visible waveformView
key n
wait_for "the tool again" widget_visible transcriptionView
widget_hidden dialog-confirm-box || fail "\"n\" asked instead of showing the take"
still_recording "another song and back"
screenshot take-shown-again >/dev/null
key r
wait_for "the take kept as a pass" widget_text_is transcriptionPassCount "1 pass recorded"
wait_for "the grid" widget_visible sequencerGridCanvas
screenshot take-stopped >/dev/null

# --- Ctrl+Q asks about the pass; Discard ends the program -------------------------------------
quit_discarding
log "the program ended after Discard"
