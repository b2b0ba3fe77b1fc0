#!/usr/bin/env bash
# In a 1100×691 window with the tool open, ● Rec stays where it is when clicked: a second click at
# the same place hits ■ Stop and ends the take. The left column scrolls only to bring the button
# into view when it is out of view (here, with "r" after scrolling the column down in a shorter
# window).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
sox -n -r 44100 -c 2 "$song" synth 20 sine 220 vol 0.3
# inside NAME CONTAINER: the widget lies whole within the container.
inside() {
    local a b
    read -r -a a <<<"$(widget_rect "$1")" || return 1
    read -r -a b <<<"$(widget_rect "$2")" || return 1
    [ "${a[1]}" -ge "${b[1]}" ] && [ $((a[1] + a[3])) -le $((b[1] + b[3])) ]
}

start_with_song "$song"
open_tool_on_loop
# The musician gives the window a size of their own.
wid="$(xdotool getactivewindow)"
xdotool windowsize --sync "$wid" 1100 691 || true
xdotool windowmove --sync "$wid" 0 0 || true
wait_for "the 1100×691 window" size_is "1100 691"
wait_for "the window in the corner" window_placed
wait_for "the record button" widget_visible transcriptionRecordButton
inside transcriptionRecordButton transcriptionLeftColumn || fail "● Rec is not in view at 1100×691"
before="$(widget_rect transcriptionRecordButton)"
read -r bx by bw bh <<<"$before"
x=$((bx + bw / 2))
y=$((by + bh / 2))
log "● Rec at $before"
screenshot before-rec >/dev/null

# --- Two clicks at one place: recording starts, then stops ------------------------------------
click_at "$x" "$y"
wait_for "recording" widget_text_is transcriptionRecordButton "■ Stop"
xdotool type --clearmodifiers --delay 250 -- "jzjxj"
after="$(widget_rect transcriptionRecordButton)"
screenshot recording >/dev/null
[ "$after" = "$before" ] || fail "■ Stop moved from $before to $after"
click_at "$x" "$y"
wait_for "the take stopped" widget_text_is transcriptionRecordButton "● Rec"
wait_for "the pass" widget_text_is transcriptionPassCount "1 pass recorded"
[ "$(widget_rect transcriptionRecordButton)" = "$before" ] ||
    fail "● Rec moved from $before to $(widget_rect transcriptionRecordButton)"
screenshot stopped >/dev/null

# --- Scrolled out of view, "r" brings the button back -----------------------------------------
# A shorter window: the tool shows "● Rec" with its mode and pass line over the column's top, and
# the rest of the column (the voices) is long enough to scroll the button away.
xdotool windowsize --sync "$wid" 1100 600 || true
wait_for "the 1100×600 window" size_is "1100 600"
out_of_view() { ! inside transcriptionRecordButton transcriptionLeftColumn; }
read -r lx ly lw lh <<<"$(widget_rect transcriptionLeftColumn)"
xdotool mousemove --sync $((lx + lw / 2)) $((ly + lh / 2)) click --repeat 15 5
wait_for "● Rec scrolled out of view" out_of_view
screenshot scrolled >/dev/null
key r
wait_for "recording again" widget_text_is transcriptionRecordButton "■ Stop"
wait_for "● Rec brought into view" inside transcriptionRecordButton transcriptionLeftColumn
screenshot brought-into-view >/dev/null
key r
wait_for "the take stopped" widget_text_is transcriptionRecordButton "● Rec"
# The passes are not saved: Ctrl+Q asks, and Discard ends the program.
quit_discarding
