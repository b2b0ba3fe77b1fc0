#!/usr/bin/env bash
# Taps that are not saved as a pattern are not lost to Ctrl+Q: the program asks "Discard unsaved
# transcription?"; Cancel (the default) keeps the program running with its pass, and a second
# Ctrl+Q answered "Discard" ends it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/overworld.wav"
sox -n -r 44100 -c 2 "$song" synth 12 sine 220 vol 0.3
# The question is the message's text; the title bar says only what it asks about, "Quit" (long titles get cut).
question="Discard unsaved transcription?"
question_shown() { widget_visible dialog-confirm-box && widget_text_is dialog-confirm-box "$question"; }
question_gone() { widget_hidden dialog-confirm-box; }

start_with_song "$song"

# --- A pass recorded and not saved ------------------------------------------------------------
open_tool_on_loop
record_pass

# --- Ctrl+Q, then Cancel: the program and its pass stay ---------------------------------------
key ctrl+q
wait_for "the question" question_shown
wait_for "the question's buttons" widget_visible dialog-cancel
screenshot quit-question >/dev/null
click_widget dialog-cancel
wait_for "the question to close" question_gone
app_running || fail "the program quit although the user kept it"
wait_for "the main window again" window_active "$MAIN_WINDOW"
widget_text_is transcriptionPassCount "1 pass recorded" || fail "the pass is gone after Cancel"
widget_visible transcriptionView || fail "the tool closed after Cancel"
screenshot after-cancel >/dev/null

# --- Ctrl+Q, then Discard: the program ends ---------------------------------------------------
quit_discarding
json_true "$(patterns_file)" 'length == 0' 2>/dev/null || [ ! -e "$(patterns_file)" ] ||
    fail "a pattern was saved although the user discarded the taps"
log "the program ended after Discard"
