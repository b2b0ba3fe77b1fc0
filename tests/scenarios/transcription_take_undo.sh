#!/usr/bin/env bash
# A take is one step of the drum tool's history: a drummer saves a first pass as "Verse", nudges
# a kick, plays a hi-hat overdub, and takes it back with Ctrl+Z: the overdub goes (the nudge
# stays), from the header and from patterns.json at once. Ctrl+Shift+Z brings the very same pass
# back, and Edit > Undo then takes the nudge back. Nothing is left unsaved, so Ctrl+Q asks nothing.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
sox -n -r 44100 -c 2 "$song" synth 12 sine 220 vol 0.3
passes_are() { json_true "$(patterns_file)" ".[0].passes | length == $1"; }
nudges_are() { json_true "$(patterns_file)" ".[0].editState.nudges | length == $1"; }

start_with_song "$song"
open_tool_on_loop
record_pass
save_pattern "Verse"

# A kick nudged one step right, saved.
read -r gx gy gw gh <<<"$(widget_rect sequencerGridCanvas)"
kick_y=$((gy + 8 * 24 + 12))
kick="$(first_kick_step "$(screenshot saved)")" || fail "no kick dot on the grid"
click_at $((gx + kick * 22 + 11)) "$kick_y"
wait_for "the first kick selected" widget_text_is transcriptionSelectedNote "KK@$kick"
key Right
wait_for "the nudge saved" nudges_are 1

# --- A hi-hat overdub with its own pulse ---------------------------------------------------------
key r
wait_for "recording" widget_text_is transcriptionRecordButton "■ Stop"
xdotool type --clearmodifiers --delay 250 -- "jcjcjcj"
key r
wait_for "the overdub" widget_text_is transcriptionPassCount "2 passes recorded"
wait_for "the overdub saved" passes_are 2
overdub="$(json_value "$(patterns_file)" '.[0].passes[1] | tostring')"
screenshot overdub >/dev/null

# --- Ctrl+Z takes the overdub back, not the nudge ------------------------------------------------
key ctrl+z
wait_for "the overdub undone" widget_text_is transcriptionPassCount "1 pass recorded"
wait_for "the undone overdub saved" passes_are 1
nudges_are 1 || fail "Ctrl+Z took back the nudge as well"
screenshot overdub-undone >/dev/null

# --- Ctrl+Shift+Z brings the same pass back ------------------------------------------------------
key ctrl+shift+z
wait_for "the overdub back" widget_text_is transcriptionPassCount "2 passes recorded"
wait_for "the overdub saved again" passes_are 2
[ "$(json_value "$(patterns_file)" '.[0].passes[1] | tostring')" = "$overdub" ] ||
    fail "the pass redone is not the pass recorded"

# --- Edit > Undo twice: the overdub, then the nudge ----------------------------------------------
for what in overdub nudge; do
    click_widget menubar/Edit
    wait_for "the Edit menu" widget_visible menu/Edit/Undo
    widget_enabled menu/Edit/Undo || fail "Undo is not enabled in the Edit menu"
    click_widget menu/Edit/Undo
    wait_for "the menu closed" widget_hidden menu/Edit/Undo
done
wait_for "the nudge undone and saved" nudges_are 0
passes_are 1 || fail "the overdub came back"
screenshot both-undone >/dev/null

quit_asking_nothing
scenario_end
