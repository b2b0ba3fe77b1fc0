#!/usr/bin/env bash
# A tapless overdub is not kept, and the tool says so at once, whole and in view: in the
# 1100×881 window the tool opens with, and at the minimum size (800×600, or the few pixels more the tool asks). "● Rec" does not move
# under the pointer: the click that stops the take lands where the one that started it did.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
sox -n -r 44100 -c 2 "$song" synth 20 sine 220 vol 0.3
# at_minimum: 800 wide, and as low as the window goes with the tool open (600, or a few pixels
# more where the tool's own minimum asks for them).
at_minimum() {
    local w h
    read -r w h <<<"$(window_rect "$MAIN_WINDOW" | cut -d' ' -f3,4)" || return 1
    [ "$w" = 800 ] && [ "$h" -le 620 ] || { echo "now ${w}x$h"; return 1; }
}
# inside NAME CONTAINER: the widget lies whole within the container's rectangle.
inside() {
    local a b
    read -r -a a <<<"$(widget_rect "$1")" || return 1
    read -r -a b <<<"$(widget_rect "$2")" || return 1
    [ "${a[0]}" -ge "${b[0]}" ] && [ $((a[0] + a[2])) -le $((b[0] + b[2])) ] &&
        [ "${a[1]}" -ge "${b[1]}" ] && [ $((a[1] + a[3])) -le $((b[1] + b[3])) ] ||
        { echo "$1 ${a[*]} not inside $2 ${b[*]}"; return 1; }
}
# overdub_without_taps SHOT: ● Rec clicked, drum keys, the same place clicked again; the take is
# not kept, the notice shows whole in the tool, and ● Rec stayed where it was.
overdub_without_taps() {
    wait_for "● Rec in view" inside transcriptionRecordButton transcriptionLeftColumn
    local before x y bx by bw bh
    before="$(widget_rect transcriptionRecordButton)"
    read -r bx by bw bh <<<"$before"
    x=$((bx + bw / 2))
    y=$((by + bh / 2))
    click_at "$x" "$y"
    wait_for "recording" widget_text_is transcriptionRecordButton "■ Stop"
    xdotool type --clearmodifiers --delay 200 -- "zxzx"
    click_at "$x" "$y"
    wait_for "the take stopped" widget_text_is transcriptionRecordButton "● Rec"
    [ "$(widget_rect transcriptionRecordButton)" = "$before" ] ||
        fail "● Rec moved from $before to $(widget_rect transcriptionRecordButton)"
    wait_for "the notice" widget_visible transcriptionNotice
    case "$(widget_text transcriptionNotice)" in
    "That pass was not kept: it had no J taps"*) ;;
    *) fail "the notice reads: $(widget_text transcriptionNotice)" ;;
    esac
    wait_for "the notice inside the tool" inside transcriptionNotice transcriptionView
    widget_text_is transcriptionPassCount "1 pass recorded" || fail "the tapless take was kept"
    screenshot "$1" >/dev/null
}

start_with_song "$song"
open_tool_on_loop
# The size the tool opened with in the report; another issue stops the window growing.
wid="$(xdotool getactivewindow)"
xdotool windowsize --sync "$wid" 1100 881 || true
xdotool windowmove --sync "$wid" 0 0 || true
wait_for "the 1100×881 window" size_is "1100 881"
wait_for "the window in the corner" window_placed
record_pass
overdub_without_taps notice-1100x881

# --- The minimum size ------------------------------------------------------------------------------
xdotool windowsize --sync "$wid" 800 600 || true
wait_for "the window at its minimum" at_minimum
log "minimum with the tool: $(window_rect "$MAIN_WINDOW" | cut -d' ' -f3,4)"
wait_for "the notice still inside the tool" inside transcriptionNotice transcriptionView
overdub_without_taps notice-minimum
# The notice lies inside the window too.
read -r nx ny nw nh <<<"$(widget_rect transcriptionNotice)"
read -r wx wy ww wh _ <<<"$(window_rect "$MAIN_WINDOW")"
[ "$nx" -ge "$wx" ] && [ "$ny" -ge "$wy" ] && [ $((nx + nw)) -le $((wx + ww)) ] && [ $((ny + nh)) -le $((wy + wh)) ] ||
    fail "the notice $nx,$ny ${nw}x$nh lies outside the window $wx,$wy ${ww}x$wh"
# A pass with taps clears it.
record_overdub() {
    key r
    wait_for "recording" widget_text_is transcriptionRecordButton "■ Stop"
    xdotool type --clearmodifiers --delay 250 -- "jcjcj"
    key r
    wait_for "the overdub kept" widget_text_is transcriptionPassCount "2 passes recorded"
}
record_overdub
wait_for "the notice gone" widget_hidden transcriptionNotice
quit_discarding
