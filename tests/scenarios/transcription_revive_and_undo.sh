#!/usr/bin/env bash
# A deleted note can be brought back, and an edit taken back: a drummer saves a pass as "Verse",
# deletes a kick (it stays faintly in its cell), clicks the faint kick and brings it back with
# Delete, moves it and takes the move back with Ctrl+Z, deletes it again and takes that back with
# Edit > Undo, redoes it with Ctrl+Shift+Z and undoes it once more. Every step is in
# patterns.json at once, and the program ends without a question, since nothing is unsaved.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
sox -n -r 44100 -c 2 "$song" synth 12 sine 220 vol 0.3
edits() { json_value "$(patterns_file)" '.[0].editState | {deletedNotes, nudges}' | tr -d ' \n'; }
deleted_count_is() { json_true "$(patterns_file)" ".[0].editState.deletedNotes | length == $1"; }
nudge_count_is() { json_true "$(patterns_file)" ".[0].editState.nudges | length == $1"; }

start_with_song "$song"
open_tool_on_loop

# --- A pass, saved as "Verse" -------------------------------------------------------------------
key r
wait_for "recording" widget_text_is transcriptionRecordButton "■ Stop"
xdotool type --clearmodifiers --delay 250 -- "jzjxjzjxj"
key r
wait_for "the pass" widget_text_is transcriptionPassCount "1 pass recorded"
save_pattern "Verse"

# The first kick dot on the bottom row.
read -r gx gy gw gh <<<"$(widget_rect sequencerGridCanvas)"
[ $((gh / 24)) -eq 9 ] || fail "the grid has $((gh / 24)) rows, not 9"
kick_y=$((gy + 8 * 24 + 12))
shot="$(screenshot saved)"
background="$(pixel "$shot" $((gx + 3)) $((gy + 12)))"
kick="$(first_kick_step "$shot")" || fail "no kick dot on the grid"
kick_x=$((gx + kick * 22 + 11))
log "the first kick is on step $kick"

# --- Delete it: it stays, faintly, and the deletion is saved ------------------------------------
click_at "$kick_x" "$kick_y"
wait_for "the selected kick" widget_text_is transcriptionSelectedNote "KK@$kick"
key Delete
wait_for "the deletion saved" deleted_count_is 1
wait_for "the selection cleared" widget_hidden transcriptionNoteControls
shot="$(screenshot deleted)"
ghost="$(pixel "$shot" "$kick_x" "$kick_y")"
colour_near "$ghost" 8a5a00 24 && fail "the deleted kick is still drawn as a note ($ghost)"
set -- $background
colour_near "$ghost" "$(printf '%02x%02x%02x' "$1" "$2" "$3")" 6 && fail "the deleted kick is not drawn at all"
log "the deleted kick shows faintly as $ghost over $background"

# --- Select the faint kick and bring it back with Delete -------------------------------------------
click_at "$kick_x" "$kick_y"
wait_for "the deleted kick selected" widget_text_is transcriptionSelectedNote "KK@$kick deleted"
widget_visible transcriptionReviveNote || fail "no button to bring the note back"
widget_hidden transcriptionDeleteNote || fail "the trash is offered for a deleted note"
screenshot ghost-selected >/dev/null
key Delete
wait_for "the revival saved" deleted_count_is 0
wait_for "the kick back" widget_text_is transcriptionSelectedNote "KK@$kick"
shot="$(screenshot revived)"
colour_near "$(pixel "$shot" "$kick_x" "$kick_y")" b7791f 24 || fail "the revived kick is not drawn as the selected note"

# --- Move it, and take the move back with Ctrl+Z --------------------------------------------------
key Right
wait_for "the move saved" nudge_count_is 1
wait_for "the kick moved" widget_text_is transcriptionSelectedNote "KK@$((kick + 1))"
key ctrl+z
wait_for "the undone move saved" nudge_count_is 0
wait_for "the kick back in place" widget_text_is transcriptionSelectedNote "KK@$kick"

# --- Delete it again, take that back from the menu bar, redo and undo by keys ----------------------
key Delete
wait_for "the second deletion saved" deleted_count_is 1
click_widget menubar/Edit
wait_for "the Edit menu" widget_visible menu/Edit/Undo
widget_enabled menu/Edit/Undo || fail "Undo is not enabled in the Edit menu"
screenshot edit-menu >/dev/null
click_widget menu/Edit/Undo
wait_for "the deletion undone and saved" deleted_count_is 0
wait_for "the kick selected again" widget_text_is transcriptionSelectedNote "KK@$kick"
key ctrl+shift+z
wait_for "the deletion redone and saved" deleted_count_is 1
key ctrl+z
wait_for "undone once more" deleted_count_is 0
json_true "$(patterns_file)" '.[0].editState.nudges | length == 0' || fail "a nudge was left behind: $(edits)"
shot="$(screenshot final)"
colour_near "$(pixel "$shot" "$kick_x" "$kick_y")" b7791f 24 || fail "the kick is not back on step $kick"

# --- Everything is saved: Ctrl+Q asks nothing, and patterns.json holds the pattern as recorded -------
quit_asking_nothing
json_true "$(patterns_file)" 'length == 1 and (.[0].passes | length == 1) and (.[0].passes[0].instrumentEvents | length == 4)' ||
    fail "the saved pattern lost its pass"
json_true "$(patterns_file)" '(.[0].editState.deletedNotes | length == 0) and (.[0].editState.nudges | length == 0)' ||
    fail "patterns.json holds edits that were undone: $(edits)"
log "patterns.json read back: $(edits)"
