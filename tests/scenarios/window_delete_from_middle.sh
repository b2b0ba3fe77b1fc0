#!/usr/bin/env bash
# Deleting songs from the middle of a long library with the keyboard: Delete on the highlighted
# row asks, and after each delete the highlight stands on the row that took the deleted one's
# place, so Delete again takes the next song, and Down goes on from there. After PageDown moves
# the view, Down starts from the first row in view.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
tone="$SCENARIO_SCRATCH/tone.wav"
sox -n -r 22050 -c 1 "$tone" synth 2 sine 330 vol 0.3
titles=()
for i in $(seq 0 59); do titles+=("$(printf 'Song %02d' "$i")"); done
write_library "$tone" "${titles[@]}"
launch_app
wait_for "60 rows" widget_text_is songRow-59 "Song 59"

has_song() { json_true "$(library_file)" "any(.[]; .title == \"$1\")"; }
# confirm_delete: the question comes; Tab moves from Cancel (the default) to Delete, Space presses it.
confirm_delete() {
    wait_for "the question" widget_visible dialog-confirm
    key Tab space
    wait_for "the question to close" widget_hidden dialog-confirm
}

# Row 6 is in view at the start: click it, then go down to row 8 with the keys.
click_widget songRow-6
wait_for "Song 06 selected" window_shown '^Song 06 — Ostinel$'
key Down Down
key Delete
wait_for "the question" widget_visible dialog-confirm
screenshot question >/dev/null
key Tab space
wait_for "Song 08 gone" bash -c "! jq -e 'any(.[]; .title == \"Song 08\")' '$(library_file)' >/dev/null"
key Delete
confirm_delete
wait_for "Song 09 gone" bash -c "! jq -e 'any(.[]; .title == \"Song 09\")' '$(library_file)' >/dev/null"
key Down Delete
confirm_delete
wait_for "Song 11 gone" bash -c "! jq -e 'any(.[]; .title == \"Song 11\")' '$(library_file)' >/dev/null"
for kept in "Song 06" "Song 07" "Song 10" "Song 12"; do has_song "$kept" || fail "$kept was deleted"; done
json_true "$(library_file)" 'length == 57' || fail "$(jq length "$(library_file)") songs left, not 57"
window_shown '^Song 06 — Ostinel$' || fail "the selected song changed"
screenshot after-deletes >/dev/null

# PageDown moves the view; Down then highlights the first row in view, and Delete asks about it.
read -r lx ly lw lh <<<"$(widget_rect songList)"
key Next
first_in_view() {
    jq -r --argjson top "$ly" '[.widgets[] | select(.name | test("^songRow-[0-9]+$")) | select(.y >= $top)]
        | sort_by(.y) | .[0].text' "$GEOMETRY_FILE"
}
wait_for "the view to move" bash -c "[ \"\$(jq -r '.widgets[] | select(.name==\"songRow-0\") | .y' '$GEOMETRY_FILE')\" -lt $ly ]"
target="$(first_in_view)"
log "first row in view after PageDown: $target"
[ "$target" != "Song 00" ] && [ "$target" != "Song 12" ] || fail "the view did not move ($target)"
key Down Delete
confirm_delete
wait_for "$target gone" bash -c "! jq -e --arg t '$target' 'any(.[]; .title == \$t)' '$(library_file)' >/dev/null"
screenshot after-page-down >/dev/null
scenario_end
