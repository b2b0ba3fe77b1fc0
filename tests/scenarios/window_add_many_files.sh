#!/usr/bin/env bash
# Many files at once, by the open dialog and by later starts: the window goes on answering while
# it adds them (a letter typed into the filter shows while the add runs), says how far it is, can
# be stopped, names the file that failed among them, and a quit during an add asks first, then leaves library.json
# whole with every song added so far. Three starts at once hand over 9,000 files, which join one
# add (so many that the add still runs when the typed letter shows).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
tone="$SCENARIO_SCRATCH/tone.wav"
sox -n -r 44100 -c 2 "$tone" synth 0.2 sine 220 vol 0.3
takes="$SCENARIO_SCRATCH/Takes"
late="$SCENARIO_SCRATCH/Late"
# copies FOLDER PREFIX COUNT: COUNT copies of the tone, "PREFIX 000.wav"... (one tee for many).
copies() {
    mkdir -p "$1"
    seq -f "$1/$2 %04g.wav" 0 $(($3 - 1)) >"$SCENARIO_SCRATCH/list"
    xargs -a "$SCENARIO_SCRATCH/list" -d '\n' sh -c 'tee "$@" <"$0" >/dev/null' "$tone"
}
copies "$takes" Take 200
echo "liner notes, not audio" >"$takes/Take 0100.wav"
# links: each file as the window sees a file of its own, without the disk space of a copy.
links() {
    mkdir -p "$1"
    seq -f "$1/$2 %04g.wav" 0 $(($3 - 1)) | while IFS= read -r name; do ln "$tone" "$name"; done
}
for part in 1 2 3; do links "$late/$part" "Late $part" 3000; done
for part in 1 2 3; do copies "$SCENARIO_SCRATCH/Stopped/$part" "Stopped $part" 1000; done
copies "$SCENARIO_SCRATCH/Later" Later 1000
songs() { jq 'length' "$(library_file)" 2>/dev/null || echo 0; }
songs_are() { [ "$(songs)" -eq "$1" ]; }
launch_app

# By the dialog: the 200 files of a folder chosen at once (one of them is not audio).
key ctrl+o
wait_for "the open dialog" widget_visible dialog-open-file
type_text "$takes/"
key Return
wait_for "the folder's files" widget_visible treeView
key Escape  # the name field's completion list
click_widget treeView
key ctrl+a
key Return
wait_for "the message naming the failed file" widget_visible dialog-inform
screenshot dialog-add-message >/dev/null
key Return
wait_for "the message to close" widget_hidden dialog-inform
wait_for "199 songs" songs_are 199
wait_for "the last one selected" window_active '^Take 0199 — Ostinel$'
wait_for "the progress gone" widget_hidden importProgress

# By later starts: 9,000 files handed over. The window answers while they come in: a letter
# typed into the filter shows while the list still fills.
key ctrl+f
_program_environment
starts=()
for part in 1 2 3; do
    env "${PROGRAM_ENVIRONMENT[@]}" "$OSTINEL_BIN" "$late/$part"/*.wav >"$SCENARIO_SCRATCH/start-$part.log" 2>&1 &
    starts+=($!)
done
wait_for "the add's progress" widget_visible importProgress
key L
wait_for "the typed letter" widget_text_is libraryFilter "L"
widget_visible importProgress || fail "the add ended before the letter showed: 9,000 files were too few to tell"
log "a letter typed during the add showed at once: $(widget_text importProgressLabel)"
screenshot handed-over-progress >/dev/null
for start in "${starts[@]}"; do
    wait "$start" || fail "a start handing files over ended with $?"
done
wait_for "the 9,000" songs_are 9199
wait_for "the add's end" widget_hidden importProgress

# Stopped halfway: the songs in the list stay, and nothing comes after.
key Escape
starts=()
for part in 1 2 3; do
    env "${PROGRAM_ENVIRONMENT[@]}" "$OSTINEL_BIN" "$SCENARIO_SCRATCH/Stopped/$part"/*.wav >/dev/null 2>&1 &
    starts+=($!)
done
# Every start has handed its files over (they end once the window took them): one add holds all.
for start in "${starts[@]}"; do wait "$start" || fail "a start handing files over ended with $?"; done
wait_for "the progress of the add to stop" widget_visible importStopButton
click_widget importStopButton
wait_for "the add to stop" widget_hidden importProgress
wait_for "the songs read saved" json_true "$(library_file)" 'length >= 9199'
stopped_at="$(songs)"
[ "$stopped_at" -lt 12199 ] || fail "Stop stopped nothing: $stopped_at songs"
screenshot stopped >/dev/null

# Quit during an add asks first ("Stop adding and quit?"); Quit then ends the program, and
# library.json is whole and holds what was added.
start_another -- "$SCENARIO_SCRATCH/Later"/*.wav
await_another
wait_for "the second add's progress" widget_visible importProgress
key ctrl+q
program_ended() { ! kill -0 "$APP_PID" 2>/dev/null; }
asked_or_ended() { widget_visible dialog-confirm || program_ended; }
# (An add that ended just before the key leaves nothing to ask about.)
wait_for_or_end "the question about the songs not added yet" asked_or_ended
if ! program_ended; then
    screenshot quit-question >/dev/null
    # The add can end behind the question (on a slow machine, while the screenshot is taken):
    # the question then goes by itself and the quit asked for goes on, so Quit is clicked only
    # while it is still there.
    if rect="$(widget_rect dialog-confirm 2>/dev/null)"; then
        read -r x y w h <<<"$rect"
        click_at $((x + w / 2)) $((y + h / 2))
    else
        log "the add ended behind the question, which went by itself"
    fi
fi
wait_for_or_end "the program to end" program_ended
wait "$APP_PID" 2>/dev/null || true
APP_PID=""
json_true "$(library_file)" 'type == "array"' || fail "library.json is not whole after a quit during an add"
kept="$(songs)"
[ "$kept" -ge "$stopped_at" ] && [ "$kept" -le $((stopped_at + 1000)) ] || fail "kept $kept songs"
launch_app
wait_for "the songs after the restart" widget_visible songRow-0
screenshot after-restart >/dev/null
[ "$(songs)" -eq "$kept" ] || fail "the restart changed the library: $kept then $(songs)"
scenario_end
