#!/usr/bin/env bash
# Zooming and scrolling the waveform: the overview strip's end handle zooms in with the start
# kept, its viewport scrolls; Ctrl+wheel zooms about the playhead (in as far as the detailed
# line, and back out to the whole song); a plain wheel while playing pans away from the
# playhead, and following the playhead comes back by itself a moment after the wheel stops.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/long-pulse.wav"
sox -n -r 44100 -c 2 "$song" synth 30 sine 220 tremolo 2 90 vol 0.8
duration=30

read_geometry() {
    read -r vx vy vw vh <<<"$(widget_rect waveformView)" || fail "no waveform view"
    read -r ox oy ow oh <<<"$(widget_rect waveformOverview)" || fail "no overview strip"
}
area_middle() { echo $((vy + 18 + (vh - 68) / 2)); }
# The visible window as the view shows it ("m:ss – m:ss"), in whole seconds: "start end".
window() {
    widget_text waveformView | awk -F' – ' '{ split($1, a, ":"); split($2, b, ":"); print a[1] * 60 + a[2], b[1] * 60 + b[2] }'
}
window_is() { [ "$(window)" = "$1 $2" ]; }
# window_within LO_START HI_START LO_END HI_END
window_within() {
    local s e
    read -r s e <<<"$(window)" || return 1
    [ -n "$e" ] && [ "$s" -ge "$1" ] && [ "$s" -le "$2" ] && [ "$e" -ge "$3" ] && [ "$e" -le "$4" ]
}
# span_at_most SECONDS: the window is no longer than that (whole-second labels: +1 slack).
span_at_most() {
    local s e
    read -r s e <<<"$(window)" || return 1
    [ -n "$e" ] && [ $((e - s)) -le "$1" ]
}
# The position label "m:ss.hh", in whole seconds (rounded).
position() { widget_text currentTimestampLabel | awk -F: '{ printf "%.0f", $1 * 60 + $2 }'; }
position_is() { [ "$(position)" = "$1" ]; }
position_past() { [ "$(position)" -gt "$1" ]; }
# The playhead lies inside / outside the visible window.
following() {
    local s e p
    read -r s e <<<"$(window)" || return 1
    p="$(position)"
    [ -n "$e" ] && [ "$p" -ge "$s" ] && [ "$p" -le "$e" ]
}
# The program writes where each wheel pan left the window ("🖐️ Waveform wheel pan ended: window
# m:ss – m:ss, playhead m:ss, at the first notch m:ss"); the state itself lasts only a moment,
# the line stays. True when a pan left the window's start more than a second past where the
# playhead was when the wheel turned: playback goes on while the notches come, and on a busy
# machine it may catch up with the panned window before the last one.
panned_away_logged() {
    grep -a "Waveform wheel pan ended" "$APP_LOG" |
        sed -n 's/.*window \([0-9]*\):\([0-9]*\) [^,]*, playhead [0-9:.]*, at the first notch \([0-9]*\):\([0-9]*\).*/\1 \2 \3 \4/p' |
        awk '{ if ($1 * 60 + $2 > $3 * 60 + $4 + 1) found = 1 } END { exit !found }'
}
# point_at X Y: the pointer to a point (xdotool's --sync waits for a movement, so a pointer
# already there is left alone).
point_at() {
    local X Y WINDOW SCREEN
    eval "$(xdotool getmouselocation --shell)"
    [ "$X" = "$1" ] && [ "$Y" = "$2" ] || xdotool mousemove --sync "$1" "$2"
}
# ctrl_wheel BUTTON COUNT: Ctrl held, COUNT notches up (4) or down (5) over the main area.
ctrl_wheel() {
    point_at $((vx + vw / 2)) "$(area_middle)"
    xdotool keydown ctrl
    xdotool click --repeat "$2" --delay 40 "$1"
    xdotool keyup ctrl
}

launch_app
add_first_song "$song"
wait_for "the whole song in view" window_is 0 30
read_geometry

# --- The overview strip: the end handle zooms in, the viewport scrolls ------------------------------
# At the whole song the viewport covers the strip; its end handle sits 4 px inside the right end.
drag $((ox + ow - 6)) $((oy + oh / 2)) $((ox + ow / 2)) $((oy + oh / 2))
wait_for "the window 0...15 s" window_within 0 0 14 15
screenshot overview-handle-zoomed >/dev/null
# Drag the viewport's middle a quarter of the strip to the right: the window follows by 7.5 s.
drag $((ox + ow / 4)) $((oy + oh / 2)) $((ox + ow / 2)) $((oy + oh / 2))
wait_for "the window 7.5...22.5 s" window_within 7 8 22 23
screenshot overview-viewport-scrolled >/dev/null

# --- Ctrl+wheel zooms about the playhead --------------------------------------------------------------
click_at $((vx + vw / 2)) "$(area_middle)"  # seek to the middle of the window: 15 s
wait_for "the position at 15 s" position_is 15
p0="$(position)"
ctrl_wheel 4 3  # 1.25^3: a window of about 7.7 s
wait_for "a window of under 8 s around the playhead" span_at_most 8
following || fail "zooming lost the playhead (window $(window), playhead $(position) s)"
ctrl_wheel 4 14  # in as far as the detailed line (each bin wider than 5 px)
wait_for "a window of under a second" span_at_most 1
following || fail "zooming in lost the playhead (window $(window), playhead $(position) s)"
screenshot detailed-zoom >/dev/null
ctrl_wheel 5 30
wait_for "the whole song again" window_is 0 30
[ "$(position)" = "$p0" ] || fail "zooming moved the playhead"

# --- The wheel while playing ---------------------------------------------------------------------------
ctrl_wheel 4 6  # a window of about 8 s around 15 s
wait_for "a window of under 9 s" span_at_most 9
click_widget playPauseButton
wait_for "playback running" position_past "$p0"
# Twenty notches down pan about 960 px later: the window leaves the playhead while the wheel
# turns, although playback keeps moving the playhead.
point_at $((vx + vw / 2)) "$(area_middle)"
xdotool click --repeat 20 --delay 40 5
screenshot wheel-while-playing >/dev/null
wait_for "the window panned away from the playhead" panned_away_logged
# A moment after the last notch, following the playhead takes over again.
wait_for "the window back on the playhead" following
click_widget playPauseButton

scenario_end
