#!/usr/bin/env bash
# One program per library: a second start on the same data hands its file to the running copy
# (added there, the copy's own changes kept) and ends; a hung copy is not run beside (the second
# start says so and ends), and a copy killed with SIGKILL does not block the next start.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
folder="$SCENARIO_SCRATCH/Practice"
mkdir -p "$folder"
sox -n -r 44100 -c 2 "$folder/Alpha.wav" synth 6 sine 220 vol 0.3
sox -n -r 44100 -c 2 "$folder/Bravo.wav" synth 7 sine 330 vol 0.3
sox -n -r 44100 -c 2 "$folder/Charlie.wav" synth 8 sine 440 vol 0.3
first_song_speed() { json_true "$(library_file)" '[.[] | select(.title == "Alpha")][0].playbackSpeed == 0.6'; }

launch_app
add_first_song "$folder/Alpha.wav"
wait_for "the player" widget_visible speedTextField
click_widget speedTextField
key ctrl+a
type_text "0.6"
key Return
wait_for "the speed saved" first_song_speed

# A second start with a file, from another folder and by a relative path: handed over.
cd "$folder"
start_another -- Bravo.wav
cd - >/dev/null
await_another
[ "$ANOTHER_STATUS" -eq 0 ] || fail "the second start ended with $ANOTHER_STATUS: $(cat "$SCENARIO_SCRATCH/another.log")"
wait_for "the handed file in the library" json_true "$(library_file)" '[.[].title] == ["Bravo", "Alpha"]'
wait_for "the handed file selected" window_active '^Bravo — Ostinel$'
first_song_speed || fail "the first copy's speed was lost: $(cat "$(library_file)")"
screenshot handed-over >/dev/null

# The running copy hangs: a further start says so and ends, and writes nothing.
before="$(cat "$(library_file)")"
kill -STOP "$APP_PID"
start_another -- "$folder/Charlie.wav"
wait_for "the refusal" grep -q "does not answer" "$SCENARIO_SCRATCH/another.log"
box="$(xdotool search --sync --onlyvisible --pid "$ANOTHER_PID" 2>/dev/null | head -n 1)"
[ -n "$box" ] || fail "the refusal shows no window"
xdotool windowactivate --sync "$box" 2>/dev/null || true
screenshot refused >/dev/null
key Return
await_another
[ "$ANOTHER_STATUS" -ne 0 ] || fail "the refused start ended with 0"
kill -CONT "$APP_PID"
[ "$(cat "$(library_file)")" = "$before" ] || fail "library.json changed while the copy hung"

# Killed outright: its lock and socket are left behind, and do not block the next start.
kill -KILL "$APP_PID"
wait "$APP_PID" 2>/dev/null || true
APP_PID=""
launch_app
wait_for "two songs listed" widget_text_is songRow-1 "Alpha"
first_song_speed || fail "the speed was lost: $(cat "$(library_file)")"
start_another -- "$folder/Charlie.wav"
await_another
[ "$ANOTHER_STATUS" -eq 0 ] || fail "the start after the kill ended with $ANOTHER_STATUS: $(cat "$SCENARIO_SCRATCH/another.log")"
wait_for "the third song" json_true "$(library_file)" '[.[].title] == ["Charlie", "Bravo", "Alpha"]'
screenshot after-kill >/dev/null
scenario_end
