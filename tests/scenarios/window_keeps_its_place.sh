#!/usr/bin/env bash
# The window comes back as it was left: resized, moved and its library column widened, then quit,
# the next start opens it at that size and place with that column; maximised and quit, the next
# start opens it maximised. A program killed (kill -9) a moment after the window was moved comes
# back where it was moved to. (A size kept from a larger screen: tests/app/WindowPlacementTest.)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SCENARIO_SCREEN=1600x1000x24
scenario_begin
tone="$SCENARIO_SCRATCH/tone.wav"
sox -n -r 22050 -c 1 "$tone" synth 2 sine 330 vol 0.3
write_library "$tone" "Song A" "Song B"
settings="$XDG_CONFIG_HOME/Ostinel/Ostinel.conf"

launch_app
wait_for "the rows" widget_visible songRow-1
id="$(xdotool getactivewindow)"
xdotool windowsize --sync "$id" 1200 760 || true
xdotool windowmove --sync "$id" 140 90 || true
wait_for "the new size" size_is "1200 760"
wait_for "the new place" window_placed
# The library column, dragged 60 px wider by its divider.
read -r sx sy sw sh <<<"$(widget_rect librarySidebar)"
drag $((sx + sw + 1)) $((sy + sh / 2)) $((sx + sw + 61)) $((sy + sh / 2))
# Waited for where the divider was let go: on a loaded machine the geometry file can be written
# between two of the drag's moves, and a width read then is not the one the window keeps.
wait_for "the column where the divider was let go" bash -c "w=\$(jq -r '[.widgets[] | select(.name==\"librarySidebar\")][0].w' '$GEOMETRY_FILE'); [ \$w -ge $((sw + 58)) ] && [ \$w -le $((sw + 62)) ]"
read -r _ _ wide _ <<<"$(widget_rect librarySidebar)"
read -r x y w h _ <<<"$(window_rect "$MAIN_WINDOW")"
screenshot before-quit >/dev/null
quit_app
[ -s "$settings" ] || fail "no $settings after the quit"

launch_app
wait_for "the rows" widget_visible songRow-1
wait_for "the size it was left at" size_is "1200 760"
wait_for "the place it was left at" window_placed
read -r x2 y2 _ _ _ <<<"$(window_rect "$MAIN_WINDOW")"
[ "$x2 $y2" = "$x $y" ] || fail "the window opened at $x2,$y2, was left at $x,$y"
wait_for "the column as wide as it was left" bash -c "[ \$(jq -r '[.widgets[] | select(.name==\"librarySidebar\")][0].w' '$GEOMETRY_FILE') -eq $wide ]"
screenshot after-restart >/dev/null

# Maximised (a double click on its title bar), and quit so: maximised again.
maximised() { xprop -id "$(xdotool getactivewindow)" _NET_WM_STATE | grep -q MAXIMIZED_HORZ; }
read -r x y w _ _ <<<"$(window_rect "$MAIN_WINDOW")"
move_to $((x + w / 2)) $((y - 8))
xdotool click --repeat 2 --delay 80 1
wait_for "the window maximised" maximised
quit_app
launch_app
wait_for "the window maximised again" maximised
wait_for "the maximised window placed" window_placed
screenshot maximised-again >/dev/null

# Back to a size of its own, moved, and the program killed: the next start opens it there.
read -r x y w _ _ <<<"$(window_rect "$MAIN_WINDOW")"
move_to $((x + w / 2)) $((y - 8))
xdotool click --repeat 2 --delay 80 1
wait_for "the window at a size of its own" bash -c '! xprop -id "$(xdotool getactivewindow)" _NET_WM_STATE | grep -q MAXIMIZED_HORZ'
id="$(xdotool getactivewindow)"
xdotool windowsize --sync "$id" 1000 640 || true
xdotool windowmove --sync "$id" 220 160 || true
wait_for "the size it is killed at" size_is "1000 640"
# The size can reach the program before the place: the place is read once both have.
wait_for "the place it is killed at" window_placed
read -r x y _ _ _ <<<"$(window_rect "$MAIN_WINDOW")"
touch "$SCENARIO_SCRATCH/moved"
wait_for "the place written to $settings" test "$settings" -nt "$SCENARIO_SCRATCH/moved"
kill -KILL "$APP_PID"
wait "$APP_PID" 2>/dev/null || true
APP_PID=""
launch_app
wait_for "the size it was killed at" size_is "1000 640"
wait_for "the place it was killed at" window_placed
read -r x2 y2 _ _ _ <<<"$(window_rect "$MAIN_WINDOW")"
[ "$x2 $y2" = "$x $y" ] || fail "the window opened at $x2,$y2, was killed at $x,$y"
scenario_end
