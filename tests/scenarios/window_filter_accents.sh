#!/usr/bin/env bash
# The library filter finds titles as a music player does: "cafe" finds "Café Déjà Vu – Señor
# Blues", "strasse" finds "Über Straße". A filter that finds nothing says so and how to clear it;
# Escape clears it and every song is back.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
tone="$SCENARIO_SCRATCH/tone.wav"
sox -n -r 22050 -c 1 "$tone" synth 2 sine 330 vol 0.3
write_library "$tone" "Café Déjà Vu – Señor Blues" "Über Straße" "Practice Take"
launch_app
wait_for "three rows" widget_text_is songRow-2 "Practice Take"

key ctrl+f
type_text "cafe"
wait_for "one row left" widget_hidden songRow-1
widget_text_is songRow-0 "Café Déjà Vu – Señor Blues" || fail "the row shown is '$(widget_text songRow-0)'"
screenshot cafe >/dev/null

key ctrl+a  # the field keeps the keys: its text is typed over
type_text "strasse"
wait_for "the street" widget_text_is songRow-0 "Über Straße"
widget_hidden songRow-1 || fail "a second row for 'strasse': '$(widget_text songRow-1)'"

key ctrl+a
type_text "zzzz"
wait_for "the word for no match" widget_visible libraryNoMatch
widget_hidden songRow-0 || fail "a row for 'zzzz': '$(widget_text songRow-0)'"
widget_text libraryNoMatch | grep -q "Escape" || fail "the word does not say how to clear: '$(widget_text libraryNoMatch)'"
shot="$(screenshot no-match)"
read -r nx ny nw nh <<<"$(widget_rect libraryNoMatch)"
[ "$(distinct_colours "$shot" "$nx" "$ny" "$nw" "$nh")" -gt 4 ] || fail "the word for no match is not drawn"

key Escape
wait_for "every row back" widget_text_is songRow-2 "Practice Take"
widget_hidden libraryNoMatch || fail "the word for no match stayed"
widget_text_is libraryFilter "" || fail "the filter still holds '$(widget_text libraryFilter)'"
scenario_end
