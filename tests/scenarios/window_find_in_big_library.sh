#!/usr/bin/env bash
# A library of 120 songs, found from the keyboard: Ctrl+F puts the keys in the filter field,
# typing shows only the titles that contain the text, Return selects the song found, and Escape
# clears the filter, the song still selected and its row in view. Long titles of one suite are
# cut in the middle, so their ends tell them apart.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
tone="$SCENARIO_SCRATCH/tone.wav"
sox -n -r 22050 -c 1 "$tone" synth 2 sine 330 vol 0.3
titles=()
for i in $(seq 1 120); do
    case "$i" in
        3) titles+=("Advanced Simulacra part of the longest suite ever written, Overture") ;;
        4) titles+=("Advanced Simulacra part of the longest suite ever written, Finale") ;;
        97) titles+=("Zanzibar Nights") ;;
        *) titles+=("$(printf 'Practice Take %03d' "$i")") ;;
    esac
done
write_library "$tone" "${titles[@]}"
launch_app

wait_for "120 rows" widget_text_is songRow-119 "Practice Take 120"
widget_visible libraryFilter || fail "no filter field"
screenshot library-120 >/dev/null

key ctrl+f
type_text "zanz"
wait_for "one row left" widget_hidden songRow-1
widget_text_is songRow-0 "Zanzibar Nights" || fail "the row shown is '$(widget_text songRow-0)'"
widget_text_is libraryFilter "zanz" || fail "the filter holds '$(widget_text libraryFilter)'"
screenshot filtered >/dev/null
key Return
wait_for "the song found selected" window_shown '^Zanzibar Nights — Ostinel$'
wait_for "the player" widget_visible playerView

# The selection is kept while the filter hides it, and clearing the filter shows every song.
key ctrl+f
type_text "Advanced"
wait_for "two rows" widget_hidden songRow-2
widget_text_is songRow-1 "Advanced Simulacra part of the longest suite ever written, Finale" ||
    fail "second row reads '$(widget_text songRow-1)'"
window_shown '^Zanzibar Nights — Ostinel$' || fail "the selection changed while filtering"
screenshot long-titles >/dev/null
key Escape
wait_for "every row back" widget_text_is songRow-119 "Practice Take 120"
widget_text_is libraryFilter "" || fail "the filter still holds '$(widget_text libraryFilter)'"
window_shown '^Zanzibar Nights — Ostinel$' || fail "the selection changed when the filter was cleared"

# The selected row (the 97th) is in view after the filter is cleared.
read -r lx ly lw lh <<<"$(widget_rect songList)"
wait_for "row 97 in the list's view" bash -c "
    y=\$(jq -r '.widgets[] | select(.name==\"songRow-96\") | .y' '$GEOMETRY_FILE')
    [ -n \"\$y\" ] && [ \"\$y\" -ge $ly ] && [ \"\$y\" -lt $((ly + lh)) ]"
screenshot cleared >/dev/null
# The keys are the window's again: Space plays.
key space
wait_for "playing" bash -c "[ \"\$(jq -r '.widgets[] | select(.name==\"currentTimestampLabel\") | .text' '$GEOMETRY_FILE')\" != '0:00.00' ]"
key space
scenario_end
