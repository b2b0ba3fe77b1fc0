#!/usr/bin/env bash
# A musician adds a song with Ctrl+O by typing its path, then drives it from the keyboard: Space
# plays and pauses, the arrows seek, "l" sets a loop (saved with the song), Ctrl+R renames it.
# Another file of the same name, from another folder, is added beside it (nothing is replaced),
# and renaming it to the first song's title is refused with the reason.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
song="$SCENARIO_SCRATCH/Morning Groove.wav"
sox -n -r 44100 -c 2 "$song" synth 40 sine 220 vol 0.3
launch_app

wait_for "the empty state" widget_visible addSongEmptyButton
key ctrl+o
wait_for "the open dialog" widget_visible dialog-open-file
type_text "$song"
key Return
wait_for "the song in library.json" json_true "$(library_file)" '.[0].title == "Morning Groove"'
wait_for "the song row" widget_text_is songRow-0 "Morning Groove"
wait_for "the player" widget_visible playerView
wait_for "the window title" window_shown '^Morning Groove — Ostinel$'
screenshot imported >/dev/null

time0="$(widget_text currentTimestampLabel)"
key space
wait_for "the position to move" bash -c "[ \"\$(jq -r '.widgets[] | select(.name==\"currentTimestampLabel\") | .text' '$GEOMETRY_FILE')\" != '$time0' ]"
screenshot playing >/dev/null
key space
playing_at="$(widget_text currentTimestampLabel)"
# Paused: the position holds still (two reads a moment apart agree).
wait_for "the position to hold" bash -c "a=\$(jq -r '.widgets[] | select(.name==\"currentTimestampLabel\") | .text' '$GEOMETRY_FILE'); sleep 0.5; b=\$(jq -r '.widgets[] | select(.name==\"currentTimestampLabel\") | .text' '$GEOMETRY_FILE'); [ \"\$a\" = \"\$b\" ]"
log "paused at $playing_at"

key Home
wait_for "the start" widget_text_is currentTimestampLabel "0:00.00"
key Right Right shift+Right
wait_for "seven seconds in" widget_text_is currentTimestampLabel "0:07.00"
key Left
wait_for "six seconds in" widget_text_is currentTimestampLabel "0:06.00"

key l
wait_for "the loop saved with the song" json_true "$(library_file)" '.[0].loopStart == 10 and .[0].loopEnd == 30'
screenshot looped >/dev/null
key l
wait_for "the loop cleared" json_true "$(library_file)" '.[0] | has("loopStart") | not'

key ctrl+r
wait_for "the rename field" widget_visible rename-field
screenshot rename >/dev/null
key ctrl+a
type_text "Evening Groove"
key Return
wait_for "the new title saved" json_true "$(library_file)" '.[0].title == "Evening Groove"'
wait_for "the new window title" window_shown '^Evening Groove — Ostinel$'
# With the popover closed, the keys work again.
key space
wait_for "playing again" bash -c "[ \"\$(jq -r '.widgets[] | select(.name==\"currentTimestampLabel\") | .text' '$GEOMETRY_FILE')\" != '0:06.00' ]"
key space
screenshot renamed >/dev/null

# --- Another file of the same name ----------------------------------------------------------------
mkdir -p "$SCENARIO_SCRATCH/take2"
sox -n -r 44100 -c 2 "$SCENARIO_SCRATCH/take2/Evening Groove.wav" synth 20 sine 330 vol 0.3
add_songs_by_keys "$SCENARIO_SCRATCH/take2/Evening Groove.wav"
wait_for "both songs in library.json" json_true "$(library_file)" \
    'length == 2 and .[0].title == "Evening Groove (take2)" and .[1].title == "Evening Groove"'
wait_for "the new song's window" window_shown '^Evening Groove \(take2\) — Ostinel$'
widget_hidden dialog-confirm-box || fail "adding the file asked '$(widget_text dialog-confirm-box)'"
wait_for "both rows" widget_text_is songRow-1 "Evening Groove"
screenshot same-name-added >/dev/null

key ctrl+r
wait_for "the rename field" widget_visible rename-field
key ctrl+a
type_text "Evening Groove"
key Return
wait_for "the refusal" widget_visible dialog-inform
widget_text_is dialog-inform "Couldn't rename “Evening Groove (take2)”" || fail "the notice says '$(widget_text dialog-inform)'"
screenshot rename-refused >/dev/null
key Return
wait_for "the notice closed" widget_hidden dialog-inform
json_true "$(library_file)" '.[0].title == "Evening Groove (take2)" and .[1].title == "Evening Groove"' ||
    fail "the refused rename changed the library"
scenario_end
