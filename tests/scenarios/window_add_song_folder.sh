#!/usr/bin/env bash
# Add Song… opens where files were last chosen in it, also after a restart: the second song is
# chosen by its bare name, in the folder the dialog opens in.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
folder="$SCENARIO_SCRATCH/Band Practice"
mkdir -p "$folder"
sox -n -r 44100 -c 2 "$folder/One.wav" synth 5 sine 220 vol 0.3
sox -n -r 44100 -c 2 "$folder/Two.wav" synth 5 sine 330 vol 0.3
launch_app
add_songs_by_keys "$folder/One.wav"
wait_for "the first song" json_true "$(library_file)" 'length == 1'
relaunch
key ctrl+o
wait_for "the open dialog" widget_visible dialog-open-file
screenshot reopened >/dev/null
type_text "Two.wav"
key Return
wait_for "the second song, chosen by name" json_true "$(library_file)" '[.[].title] == ["Two", "One"]'
scenario_end
