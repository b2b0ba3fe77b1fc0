#!/usr/bin/env bash
# The About window from the Help menu: one instance, at least 560 x 600, the real acknowledgement
# rows, and a licence text shown and hidden.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
launch_app

open_about() {
    click_widget "menubar/Help"
    wait_for "the Help menu" widget_visible "menu/Help/About Ostinel"
    click_widget "menu/Help/About Ostinel"
    wait_for "the About window" window_active '^About Ostinel$'
}
open_about
read -r ax ay aw ah _ <<<"$(window_rect '^About Ostinel$')"
[ "$aw" -ge 560 ] && [ "$ah" -ge 600 ] || fail "About window is ${aw}x${ah}, below 560x600"
wait_for "the version line" widget_visible about-version
widget_text about-version | grep -Eq '^Version [0-9]+\.[0-9]+\.[0-9]+ \([A-Za-z0-9._-]+\)$' ||
    fail "version line is '$(widget_text about-version)'"
for id in demucs htdemucs-weights qt ffmpeg rubberband fftw portaudio openblas onednn nlohmann-json; do
    geometry_has="$(widget_field "acknowledgement-$id" name)" || fail "no acknowledgement row $id"
done
shot="$(screenshot about)"
colour_near "$(pixel "$shot" $((ax + 10)) $((ay + ah / 2)))" fffcf0 16 || fail "About background is not fffcf0"

# The first row's licence: shown, then hidden.
click_widget acknowledgement-demucs-toggle
wait_for "the Demucs licence box" widget_visible acknowledgement-demucs-license
widget_text_is acknowledgement-demucs-toggle "Hide License" || fail "toggle does not read Hide License"
widget_text acknowledgement-demucs-license | grep -q "Permission is hereby granted" || fail "Demucs licence text missing"
screenshot about-license-shown >/dev/null
click_widget acknowledgement-demucs-toggle
wait_for "the Demucs licence box to close" widget_hidden acknowledgement-demucs-license
widget_text_is acknowledgement-demucs-toggle "Show License" || fail "toggle does not read Show License"

# Chosen again while open: the same window comes forward, no second one.
click_at 200 400   # the main window, beside the About window
wait_for "the main window to be active" window_active "$MAIN_WINDOW"
open_about
count="$(jq '[.windows[] | select(.title == "About Ostinel")] | length' "$GEOMETRY_FILE")"
[ "$count" = 1 ] || fail "$count About windows"

scenario_end
