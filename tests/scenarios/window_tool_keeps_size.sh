#!/usr/bin/env bash
# On a 1920×1080 screen, where there is room to grow, the window keeps the size and place the
# musician gave it when the transcription tool opens and closes, at 1100×720 and at the minimum
# size 800×600: the tool makes its room inside the window. The sizes are read from the window
# manager's side (xdotool getwindowgeometry, xwininfo), before and after.
SCENARIO_SCREEN=1920x1080x24
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
sox -n -r 44100 -c 2 "$song" synth 20 sine 220 vol 0.3

# wm_geometry WID -> "x y w h" of the window as the X server and the window manager have it.
wm_geometry() {
    local pos size
    pos="$(xdotool getwindowgeometry "$1" | awk '/Position:/ {print $2}' | tr ',' ' ')"
    size="$(xdotool getwindowgeometry "$1" | awk '/Geometry:/ {print $2}' | tr 'x' ' ')"
    echo "$pos $size"
}
# xwininfo's view of the same window: "w h".
xwininfo_size() { xwininfo -id "$1" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}'; }
geometry_is() {
    local now
    now="$(wm_geometry "$1")"
    [ "$now" = "$2" ] || { echo "now $now"; return 1; }
}
# The geometry file says the window is this size too: the program has laid itself out at it.

start_with_song "$song"
wait_for "the waveform" widget_visible waveformView
wid="$(xdotool getactivewindow)"

for size in "1100 720" "800 600"; do
    read -r w h <<<"$size"
    xdotool windowsize --sync "$wid" "$w" "$h" || true
    xdotool windowmove --sync "$wid" 300 200 || true
    wait_for "the ${w}×${h} window" size_is "$w $h"
    given="$(wm_geometry "$wid")"
    read -r _ _ gw gh <<<"$given"
    [ "$gw $gh" = "$w $h" ] || fail "the window manager has $given, not ${w}×${h}"
    [ "$(xwininfo_size "$wid")" = "$w $h" ] || fail "xwininfo has $(xwininfo_size "$wid"), not ${w}×${h}"
    log "${w}×${h}: the window manager has $given before the tool"

    open_tool_on_loop
    wait_for "the record button" widget_visible transcriptionRecordButton
    geometry_is "$wid" "$given" || fail "opening the tool changed the window from $given to $(wm_geometry "$wid")"
    wait_for "the program at its size with the tool" size_is "$w $h"
    [ "$(xwininfo_size "$wid")" = "$w $h" ] || fail "xwininfo has $(xwininfo_size "$wid") with the tool open"
    screenshot "${w}x${h}-tool-open" >/dev/null

    key Escape
    wait_for "the tool closed" widget_hidden transcriptionView
    geometry_is "$wid" "$given" || fail "closing the tool changed the window from $given to $(wm_geometry "$wid")"
    wait_for "the program at its size without the tool" size_is "$w $h"
    [ "$(xwininfo_size "$wid")" = "$w $h" ] || fail "xwininfo has $(xwininfo_size "$wid") after the tool closed"
    screenshot "${w}x${h}-tool-closed" >/dev/null
    key l  # the loop off again for the next round
done
scenario_end
