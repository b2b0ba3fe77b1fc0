#!/usr/bin/env bash
# Quitting while a stem split runs: Ctrl+Q asks "A stem split is running. Quit and discard it?";
# "Cancel" keeps the program and the split running, "Quit" ends the program and leaves no stem
# folder and no stem reference behind. How long the exit takes is logged, not asserted: on a
# loaded machine the network's current stage decides it, and a timing check here would be flaky.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/long take.wav"
install_model_and_song "$song" 240
stems_root="$XDG_DATA_HOME/Ostinel/Stems"
folders() { if [ -d "$stems_root" ]; then find "$stems_root" -mindepth 1 -maxdepth 1 | wc -l; else echo 0; fi; }
# The question is the message's text; the title bar says only what it asks about, "Quit" (long titles get cut).
question="A stem split is running. Quit and discard it?"
question_shown() { widget_visible dialog-confirm-box && widget_text_is dialog-confirm-box "$question"; }
question_gone() { widget_hidden dialog-confirm-box; }

launch_app
add_first_song "$song"
wait_for "the song in the library" json_true "$(library_file)" 'length == 1'
wait_for "the Mix button" widget_visible stemMixerToggleButton
widget_checked stemMixerToggleButton || click_widget stemMixerToggleButton
wait_for "the base model offered" widget_enabled stemModelButton_htdemucs
before="$(folders)"

click_widget stemModelButton_htdemucs
wait_for "the split's progress" widget_visible stemSplitProgressBar

# --- Ctrl+Q, then Cancel: nothing ends ----------------------------------------------------------
key ctrl+q
wait_for "the question" question_shown
screenshot quit-question >/dev/null
click_widget dialog-cancel
wait_for "the question to close" question_gone
app_running || fail "the program quit although the user kept it"
widget_visible stemSplitProgressBar || fail "the split stopped although the user kept it"

# --- Ctrl+Q, then Quit: the program ends (a hang fails after 20 s) ------------------------------
key ctrl+q
wait_for "the question" question_shown
click_widget dialog-confirm
start=$(date +%s%N)
while kill -0 "$APP_PID" 2>/dev/null; do
    [ $((($(date +%s%N) - start) / 1000000)) -lt 20000 ] || break
    sleep 0.05
done
elapsed=$((($(date +%s%N) - start) / 1000000))
kill -0 "$APP_PID" 2>/dev/null && fail "the program was still running ${elapsed} ms after Quit"
wait "$APP_PID" 2>/dev/null || true
APP_PID=""
log "the program ended ${elapsed} ms after Quit"

[ "$(folders)" = "$before" ] || fail "the discarded split left a folder in $stems_root"
json_true "$(library_file)" '.[0].stemReference == null' || fail "a stem reference was recorded"
