#!/usr/bin/env bash
# Many files at once, by the open dialog and by a second start: the window goes on answering while
# it adds them (a letter typed into the filter shows while the add runs), says how far it is, can
# be stopped, names the file that failed among them, and a quit during an add leaves library.json
# whole with every song added so far.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
tone="$SCENARIO_SCRATCH/tone.wav"
sox -n -r 44100 -c 2 "$tone" synth 0.2 sine 220 vol 0.3
takes="$SCENARIO_SCRATCH/Takes"
late="$SCENARIO_SCRATCH/Late"
later="$SCENARIO_SCRATCH/Later"
mkdir -p "$takes" "$late" "$later"
for i in $(seq -w 0 199); do cp "$tone" "$takes/Take $i.wav"; done
echo "liner notes, not audio" >"$takes/Take 100.wav"
for i in $(seq -w 0 1999); do cp "$tone" "$late/Late $i.wav"; done
for i in $(seq -w 0 1999); do cp "$tone" "$later/Later $i.wav"; done
songs() { jq 'length' "$(library_file)" 2>/dev/null || echo 0; }
songs_are() { [ "$(songs)" -eq "$1" ]; }
launch_app

# By the dialog: the 200 files of a folder chosen at once (one of them is not audio).
key ctrl+o
wait_for "the open dialog" widget_visible dialog-open-file
type_text "$takes/"
key Return
wait_for "the folder's files" widget_visible listView
click_widget listView
key ctrl+a
key Return
wait_for "the message naming the failed file" widget_visible dialog-inform
screenshot dialog-add-message >/dev/null
key Return
wait_for "the message to close" widget_hidden dialog-inform
wait_for "199 songs" songs_are 199
wait_for "the last one selected" window_active '^Take 199 — Ostinel$'
wait_for "the progress gone" widget_hidden importProgress

# By a second start: 2,000 files handed over. The window answers while they come in.
start_another -- "$late"/*.wav
await_another
[ "$ANOTHER_STATUS" -eq 0 ] || fail "the second start ended with $ANOTHER_STATUS: $(cat "$SCENARIO_SCRATCH/another.log")"
wait_for "the add's progress" widget_visible importProgress
screenshot handed-over-progress >/dev/null
key ctrl+f
type_text "L"
wait_for "the typed letter" widget_text_is libraryFilter "L"
widget_visible importProgress || fail "the add ended before the letter showed: 2,000 files were too few to tell"
log "a letter typed during the add showed at once: $(widget_text importProgressLabel)"
# Stopped halfway: what was read stays, nothing comes after.
key Escape
click_widget importStopButton
wait_for "the add to stop" widget_hidden importProgress
stopped_at="$(songs)"
[ "$stopped_at" -gt 199 ] && [ "$stopped_at" -lt 2199 ] || fail "stopped with $stopped_at songs"
screenshot stopped >/dev/null

# Quit during an add: library.json is whole and holds what was added.
start_another -- "$later"/*.wav
await_another
wait_for "the second add's progress" widget_visible importProgress
quit_asking_nothing
json_true "$(library_file)" 'type == "array"' || fail "library.json is not whole after a quit during an add"
kept="$(songs)"
[ "$kept" -ge "$stopped_at" ] && [ "$kept" -le $((stopped_at + 2000)) ] || fail "kept $kept songs"
launch_app
wait_for "the songs after the restart" widget_visible songRow-0
screenshot after-restart >/dev/null
[ "$(songs)" -eq "$kept" ] || fail "the restart changed the library: $kept then $(songs)"
scenario_end
