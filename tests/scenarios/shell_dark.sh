#!/usr/bin/env bash
# The dark appearance: the main window and the About window take the dark tokens.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
launch_app OSTINEL_APPEARANCE=dark
wait_for "the window content" widget_visible contentView
read -r wx wy ww wh _ <<<"$(window_rect "$MAIN_WINDOW")"
shot="$(screenshot dark-main)"
colour_near "$(pixel "$shot" $((wx + ww - 20)) $((wy + wh - 20)))" 100f0f 16 ||
    fail "dark window background is $(pixel "$shot" $((wx + ww - 20)) $((wy + wh - 20))), not 100f0f"
# The menu bar is dark too (no light strip across a dark window).
read -r mx my mw mh <<<"$(widget_rect "menubar/Help")"
colour_near "$(pixel "$shot" $((mx + mw + 40)) $((my + mh / 2)))" 100f0f 30 || fail "the menu bar is not dark"

click_widget "menubar/Help"
wait_for "the Help menu" widget_visible "menu/Help/About Ostinel"
screenshot dark-help-menu >/dev/null
click_widget "menu/Help/About Ostinel"
wait_for "the About window" window_active '^About Ostinel$'
wait_for "the version line" widget_visible about-version
read -r ax ay aw ah _ <<<"$(window_rect '^About Ostinel$')"
shot="$(screenshot dark-about)"
colour_near "$(pixel "$shot" $((ax + 10)) $((ay + ah / 2)))" 100f0f 16 || fail "About background is not 100f0f"
# The product name is drawn in the light primary text colour: its box holds light pixels.
crop_widget "$shot" about-name "$SCENARIO_SCRATCH/name.png"
light="$(convert "$SCENARIO_SCRATCH/name.png" -colorspace Gray -format '%[fx:maxima]' info:)"
awk -v v="$light" 'BEGIN { exit !(v > 0.8) }' || fail "the product name is not drawn light on dark ($light)"
scenario_end
