#!/usr/bin/env bash
# A /tmp cleaner takes the running copy's socket and claim (tmpreaper, systemd-tmpfiles) while it
# runs: a later start with a file still reaches the window, which adds the file, and so does the
# start after only the socket went. Only this copy's own files are taken: the data folder's lock
# names them (the folder in /tmp is the user's, shared with other libraries' copies).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
folder="$SCENARIO_SCRATCH/Practice"
mkdir -p "$folder"
sox -n -r 44100 -c 2 "$folder/Alpha.wav" synth 6 sine 220 vol 0.3
sox -n -r 44100 -c 2 "$folder/Bravo.wav" synth 7 sine 330 vol 0.3
sox -n -r 44100 -c 2 "$folder/Charlie.wav" synth 8 sine 440 vol 0.3

launch_app
add_first_song "$folder/Alpha.wav"
wait_for "the first song" json_true "$(library_file)" '[.[].title] == ["Alpha"]'
lock_file="$XDG_DATA_HOME/Ostinel/instance.lock"
socket="$(sed -n 4p "$lock_file")"
[ -S "$socket" ] || fail "the running copy names no socket in $lock_file: $(cat "$lock_file")"
claim="${socket%.socket}.lock"
[ -f "$claim" ] || fail "no claim beside $socket"
socket_is_back() { [ -S "$socket" ] && [ "$(sed -n 4p "$lock_file")" = "$socket" ]; }

# The socket and the claim go; a start right after waits for the copy to take its place again.
rm -f "$socket" "$claim"
start_another -- "$folder/Bravo.wav"
await_another
[ "$ANOTHER_STATUS" -eq 0 ] || fail "the start after the sweep ended with $ANOTHER_STATUS: $(cat "$SCENARIO_SCRATCH/another.log")"
wait_for "the handed file in the library" json_true "$(library_file)" '[.[].title] == ["Bravo", "Alpha"]'
wait_for "the socket back" socket_is_back
[ -f "$claim" ] || fail "the claim was not taken again"

# Only the socket goes.
rm -f "$socket"
start_another -- "$folder/Charlie.wav"
await_another
[ "$ANOTHER_STATUS" -eq 0 ] || fail "the start after the socket went ended with $ANOTHER_STATUS: $(cat "$SCENARIO_SCRATCH/another.log")"
wait_for "the third song" json_true "$(library_file)" '[.[].title] == ["Charlie", "Bravo", "Alpha"]'
wait_for "the third song selected" window_active '^Charlie — Ostinel$'
screenshot handed-after-sweep >/dev/null
scenario_end
