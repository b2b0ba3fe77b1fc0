#!/usr/bin/env bash
# First launch on an empty data folder: the main window opens at its first size with the menus
# and the empty state, the data folders exist afterwards, and nothing says "No audio output".
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
launch_app

wait_for "the menu bar" widget_visible "menubar/File"
for menu in File Playback Help; do
    widget_visible "menubar/$menu" || fail "menu $menu is not shown"
done
wait_for "the window content" widget_visible contentView
widget_hidden audio-output-notice || fail "a requested null output must not show the silent-start notice"

read -r wx wy ww wh _ <<<"$(window_rect "$MAIN_WINDOW")"
[ "$ww" -ge 800 ] && [ "$wh" -ge 600 ] || fail "main window is ${ww}x${wh}, below 800x600"
[ "$(widget_text main-window)" = "Ostinel" ] || fail "window title is '$(widget_text main-window)'"

shot="$(screenshot first-launch)"
# The window's background is the light background token.
colour_near "$(pixel "$shot" $((wx + ww - 20)) $((wy + wh - 20)))" fffcf0 16 ||
    fail "window background is $(pixel "$shot" $((wx + ww - 20)) $((wy + wh - 20))), not fffcf0"
# The empty window still draws something: text and controls, not one flat colour.
[ "$(distinct_colours "$shot" "$wx" "$wy" "$ww" "$wh")" -gt 20 ] || fail "the window looks empty"

test -d "$XDG_DATA_HOME/Ostinel" || fail "the app folder was not created"
test -d "$XDG_DATA_HOME/Ostinel/patterns" || fail "the patterns folder was not created"

# Open the Help menu and show its items.
click_widget "menubar/Help"
wait_for "the Help menu" widget_visible "menu/Help/About Ostinel"
widget_enabled "menu/Help/About Ostinel" || fail "About Ostinel is disabled"
widget_enabled "menu/Help/Check for Updates…" && fail "Check for Updates… must be disabled in an unconfigured build"
screenshot help-menu >/dev/null
key Escape
wait_for "the Help menu to close" widget_hidden "menu/Help/About Ostinel"

scenario_end
