#!/usr/bin/env bash
# A song whose file was deleted: selecting it shows "Can't open" with the path and the choices,
# plays nothing and writes nothing; "Remove from Library" asks, then deletes it. Deleting the
# loaded song from its row's menu empties the player.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
first="$SCENARIO_SCRATCH/Lost Take.wav"
second="$SCENARIO_SCRATCH/Keeper.wav"
sox -n -r 44100 -c 2 "$first" synth 20 sine 330 vol 0.3
sox -n -r 44100 -c 2 "$second" synth 25 sine 440 vol 0.3
launch_app

add_songs_by_keys "$first" "$second"
wait_for "two songs" json_true "$(library_file)" 'length == 2'
wait_for "the newest first" widget_text_is songRow-0 "Keeper"

quit_app
rm -f "$first"
launch_app
before="$(cat "$(library_file)")"
wait_for "the lost song's row" widget_text_is songRow-1 "Lost Take"
click_widget songRow-1
wait_for "the failure" widget_visible loadFailureTitle
widget_text_is loadFailureTitle "Can't open “Lost Take”" || fail "headline is '$(widget_text loadFailureTitle)'"
widget_visible locateSongButton || fail "no Locate… button"
widget_visible removeSongButton || fail "no Remove from Library button"
widget_hidden playerView || fail "the player is shown for a song that did not load"
key space l bracketright
screenshot missing-file >/dev/null
[ "$(cat "$(library_file)")" = "$before" ] || fail "library.json changed after a failed load"

click_widget removeSongButton
wait_for "the question" widget_visible dialog-confirm
screenshot delete-question >/dev/null
click_widget dialog-confirm
wait_for "one song left" json_true "$(library_file)" 'length == 1 and .[0].title == "Keeper"'
wait_for "the empty state" widget_visible addSongEmptyButton

# Delete the loaded song with the keyboard from the list: select, then Delete.
click_widget songRow-0
wait_for "the player" widget_visible playerView
key space
key Delete
wait_for "the question" widget_visible dialog-confirm
click_widget dialog-confirm
wait_for "an empty library" json_true "$(library_file)" 'length == 0'
wait_for "the empty state" widget_visible addSongEmptyButton
wait_for "the plain title" window_shown '^Ostinel$'
screenshot empty-again >/dev/null
scenario_end
