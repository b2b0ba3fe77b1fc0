#!/usr/bin/env bash
# Add Song… takes several files at once: three audio files and a text file named like one are
# chosen together in the open dialog; the three are added (the last one first and selected), and
# one message names the file that could not be read, with why.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
folder="$SCENARIO_SCRATCH/Session"
mkdir -p "$folder"
sox -n -r 44100 -c 2 "$folder/Alpha.wav" synth 6 sine 220 vol 0.3
sox -n -r 44100 -c 2 "$folder/Bravo.wav" synth 7 sine 330 vol 0.3
sox -n -r 44100 -c 2 "$folder/Charlie.wav" synth 8 sine 440 vol 0.3
echo "liner notes, not audio" >"$folder/Notes.wav"
launch_app

wait_for "the empty state" widget_visible addSongEmptyButton
key ctrl+o
wait_for "the open dialog" widget_visible dialog-open-file
type_text "$folder/"
key Return
type_text '"Alpha.wav" "Bravo.wav" "Notes.wav" "Charlie.wav"'
screenshot chosen >/dev/null
key Return
wait_for "three songs" json_true "$(library_file)" 'length == 3'
json_true "$(library_file)" '[.[].title] == ["Charlie", "Bravo", "Alpha"]' ||
    fail "library holds $(jq -c '[.[].title]' "$(library_file)")"
wait_for "the message" widget_visible dialog-inform
screenshot message >/dev/null
key Return
wait_for "the message to close" widget_hidden dialog-inform
wait_for "the last one selected" window_shown '^Charlie — Ostinel$'
wait_for "three rows" widget_text_is songRow-2 "Alpha"
wait_for "the player" widget_visible playerView
screenshot added >/dev/null
scenario_end
