#!/usr/bin/env bash
# Deleting songs from the middle of a long library with the keyboard: Delete on the highlighted
# row asks, and after each delete the highlight stands on the row that took the deleted one's
# place, so Delete again takes the next song, and Down goes on from there. PageDown chooses the
# song a page down, and Down then the one after it.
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
# The arrows chose Song 08 (then Song 11): deleted, they leave no song shown.
window_shown '^Ostinel$' || fail "a deleted song is still shown"
screenshot after-deletes >/dev/null

# PageDown chooses the song a page down, in view; Down the one after it, and Delete asks about that.
key Next
shown_title() { jq -r '.windows[] | select(.title | test(" — Ostinel$")) | .title | sub(" — Ostinel$"; "")' "$GEOMETRY_FILE"; }
wait_for "a song a page down chosen" bash -c "jq -e '.windows[] | select(.title | test(\"^Song (1[3-9]|[2-5][0-9]) — Ostinel$\"))' '$GEOMETRY_FILE' >/dev/null"
chosen="$(shown_title)"
row="$(jq -r --arg t "$chosen" '.widgets[] | select(.name | test("^songRow-[0-9]+$")) | select(.text == $t) | .name' "$GEOMETRY_FILE")"
widget_visible "$row" || fail "the chosen row $row is not in view"
target="$(widget_text "songRow-$(( ${row#songRow-} + 1 ))")"
log "PageDown chose $chosen; next: $target"
key Down Delete
confirm_delete
wait_for "$target gone" bash -c "! jq -e --arg t '$target' 'any(.[]; .title == \$t)' '$(library_file)' >/dev/null"
has_song "$chosen" || fail "$chosen was deleted"
screenshot after-page-down >/dev/null
scenario_end
