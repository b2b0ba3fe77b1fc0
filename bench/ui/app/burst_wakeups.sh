#!/usr/bin/env bash
# What a change costs the real window while six stems play: each thread's share of a core and its
# wake-ups a second during a stem's volume dragged (a move every 20 ms), its mute clicked 5 and
# 10 times a second, and the speed dial dragged, each beside steady play at the same speed in the
# same run (the ratio is the burst's cost over steady play's), at 1.0x and 1.5x, and a volume
# dragged while paused; mpv beside, steady and with its speed moved every 20 ms through its IPC
# socket (its default player at 1.0x, Rubber Band's finer engine at 1.5x). The program runs under
# its own Xvfb and openbox with a private PulseAudio server, driven by real pointer events, without
# the scenarios' geometry file while it is measured (the widgets' places are read from a first
# launch that has it: the window opens at the same place each time).
#
#   bench/ui/app/burst_wakeups.sh [seconds per figure]
#
# Run it confined to the cores it may use (taskset -c 6,7 bench/ui/app/burst_wakeups.sh): the
# sound server, the program, xdotool and mpv all inherit them. Needs the built program and the
# stems fixture tool (build/), and mpv for its rows. Display numbers from 690 on.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
SECS="${1:-8}"
WORK="${WAKEUPS_WORK:-/tmp/ostinel-burst-wakeups}"
export SCENARIO_DISPLAY_BASE="${SCENARIO_DISPLAY_BASE:-690}" SCENARIO_DISPLAY_SPAN=10 SCENARIO_DISPLAY_SPREAD=0
export SCENARIO_SCRATCH="$WORK/run" OSTINEL_BIN="${OSTINEL_BIN:-$ROOT/build/src/app/ostinel}"
source "$ROOT/tests/scenarios/lib.sh"
mkdir -p "$WORK"
scenario_begin
mkdir -p "$XDG_RUNTIME_DIR/pulse"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --log-target=stderr \
    --log-level=error -L "module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse/native auth-anonymous=1" \
    -L "module-null-sink sink_name=cap rate=48000" -L module-always-sink >"$WORK/pulse.log" 2>&1 &
PA_PID=$!
trap 'kill $PA_PID 2>/dev/null; scenario_cleanup' EXIT
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
wait_for "the sound server" pactl info
find_stem_tools
song="$WORK/song.wav"
export XDG_DATA_HOME="$WORK/data"
if [ ! -f "$XDG_DATA_HOME/Ostinel/library.json" ]; then
    "$STEMS_FIXTURE" write-song "$song" 60 || fail "no song"
    rm -rf "$XDG_DATA_HOME"
    mkdir -p "$XDG_DATA_HOME"
    "$STEMS_FIXTURE" install-model htdemucs_6s 0.1 || fail "no model"
    launch_app OSTINEL_AUDIO_OUTPUT=
    add_first_song "$song"
    wait_for "the song in the library" json_true "$(library_file)" 'length == 1'
    open_stem_mixer
    wait_for "the 6-stem model" widget_enabled stemModelButton_htdemucs_6s
    click_widget stemModelButton_htdemucs_6s
    wait_for -x 30 "the six stems" widget_visible stemChannelStrip_piano
    wait_for "the split recorded" json_true "$(library_file)" '.[0].stemReference.stems | length == 6'
    kill "$APP_PID"; wait "$APP_PID" 2>/dev/null || true
fi

# Every launch starts alike: at the speed asked for (1.0x at first), looping 1-59 s, the piano at
# full volume and not muted. Keys are not used once a control was clicked: they would go to it.
reset_library() {
    jq --argjson speed "${1:-1.0}" 'map(.playbackSpeed = $speed | .loopStart = 1.0 | .loopEnd = 59.0)
        | map(.stemReference.stems |= map(.volume = 1.0))' "$(library_file)" >"$WORK/library.tmp"
    cp "$WORK/library.tmp" "$(library_file)"
}
title="^$(basename "$song" .wav) — Ostinel\$"
# Starts the program as a user does (with or without the geometry file) and selects the song (the
# first row of the library); without the geometry file, also shows the mixer as the first launch did.
open_song() {  # open_song with|without [speed]
    reset_library "${2:-1.0}"
    _program_environment
    environment=()
    for e in "${PROGRAM_ENVIRONMENT[@]}"; do
        case $e in OSTINEL_AUDIO_OUTPUT=*) ;; OSTINEL_GEOMETRY_FILE=*) [ "$1" = with ] && environment+=("$e") ;;
            *) environment+=("$e") ;; esac
    done
    rm -f "$GEOMETRY_FILE"
    env "${environment[@]}" "$OSTINEL_BIN" >>"$APP_LOG" 2>&1 &
    APP_PID=$!
    wait_for "the window" xdotool search --name 'Ostinel$'
    for try in $(seq 20); do
        xdotool search --name "$title" >/dev/null && break
        xdotool mousemove --sync 150 225; sleep 0.3; xdotool click 1; sleep 1
    done
    xdotool search --name "$title" >/dev/null || fail "the song was not selected"
    sleep 2
    [ "$1" = with ] && return
    # Without the geometry file the mixer's column is known by its pixels: the piano's slider
    # knob where the first launch drew it (the column's state is the program's to keep).
    local want here
    want="$(pixel "$SHOT_WITH" "$knob_x" "$knob_y")"
    for try in 1 2; do
        here="$(pixel "$(screenshot without)" "$knob_x" "$knob_y")"
        [ "$here" = "$want" ] && return
        xdotool mousemove --sync "$toggle_x" "$toggle_y"; sleep 0.3; xdotool click 1; sleep 2
    done
    fail "the mixer's column is not shown as in the first launch ($here, not $want)"
}

# The places of the piano's slider and mute button and of the speed dial.
open_song with
wait_for "the Mix button" widget_visible stemMixerToggleButton
widget_checked stemMixerToggleButton || click_widget stemMixerToggleButton
wait_for "the piano's strip" widget_visible stemVolumeSlider_piano
sleep 1
read -r tx ty tw th <<<"$(widget_rect stemMixerToggleButton)"
toggle_x=$((tx + tw / 2)) toggle_y=$((ty + th / 2))
read -r sx sy sw sh <<<"$(widget_rect stemVolumeSlider_piano)"
read -r mx my mw mh <<<"$(widget_rect stemMuteButton_piano)"
read -r dx dy dw dh <<<"$(widget_rect speedDial)"
read -r px py pw ph <<<"$(widget_rect playPauseButton)"
knob_x=$((sx + sw - 10)) knob_y=$((sy + sh / 2))
SHOT_WITH="$(screenshot with)"
kill "$APP_PID"; wait "$APP_PID" 2>/dev/null || true

# figure LABEL PID: each thread of PID over SECS; the total line kept for the ratios.
declare -A cost wakes
figure() {
    local out
    out="$(python3 "$HERE/thread_usage.py" "$2" "$SECS" "$1")"
    echo "$out"
    read -r c w <<<"$(sed -nE '1s/.* ([0-9.]+) % of a core, ([0-9]+) wake-ups.*/\1 \2/p' <<<"$out")"
    cost[$1]=$c
    wakes[$1]=$w
}
ratio() {
    awk -v a="${cost[$1]}" -v b="${cost[$2]}" -v c="${wakes[$1]}" -v d="${wakes[$2]}" -v n="$1" \
        'BEGIN { printf "   -> %s: %.2f times steady play'"'"'s cost, %.2f times its wake-ups\n", n, a / b, c / d }'
}
# xdotool commands, one process for the whole burst: a move of the held pointer every 20 ms
# between two points for SECS and a little more, so the burst covers the figure.
moves() {  # moves X1 X2 Y [vertical]: back and forth between X1 and X2 in steps of 3 pixels
    local x=$1 step=3 n=$(( (SECS + 1) * 50 ))
    for _ in $(seq "$n"); do
        x=$((x + step))
        if [ $x -ge "$2" ] || [ $x -le "$1" ]; then step=$((-step)); fi
        if [ -n "${4:-}" ]; then printf '%s\n' mousemove "$3" "$x" sleep 0.02
        else printf '%s\n' mousemove "$x" "$3" sleep 0.02; fi
    done
}
drag_burst() {  # drag_burst X1 X2 Y [vertical]: pressed at X1 (Y, X1 when vertical), moved, let go
    mapfile -t steps < <(moves "$@")
    if [ -n "${4:-}" ]; then set -- "$3" "$2" "$1"; fi
    xdotool mousemove --sync "$1" "$3" mousedown 1 "${steps[@]}" mouseup 1 &
    BURST=$!
}
click_burst() {  # click_burst X Y PER-SECOND: an even number of clicks, so the stem plays again after
    local args=() n=$(( (SECS + 1) * $3 / 2 * 2 ))
    for _ in $(seq "$n"); do args+=(click 1 sleep "$(awk -v r="$3" 'BEGIN { print 1 / r }')"); done
    xdotool mousemove --sync "$1" "$2" "${args[@]}" &
    BURST=$!
}
rest() { wait "$BURST" 2>/dev/null || true; xdotool mousemove 5 5; sleep 1; }

play_pause() { xdotool mousemove --sync $((px + pw / 2)) $((py + ph / 2)) click 1; sleep 2; xdotool mousemove 5 5; }
for speed in 1.0 1.5; do
    open_song without $speed
    xdotool mousemove 5 5
    if [ $speed = 1.0 ]; then
        sleep 2
        figure "paused" "$APP_PID"
        drag_burst $((sx + 20)) $((sx + sw - 20)) $((sy + sh / 2)); sleep 0.3
        figure "a volume dragged while paused" "$APP_PID"; rest
    fi
    play_pause
    figure "steady play at ${speed}x" "$APP_PID"
    drag_burst $((sx + 20)) $((sx + sw - 20)) $((sy + sh / 2)); sleep 0.3
    figure "a volume dragged at ${speed}x" "$APP_PID"; rest
    ratio "a volume dragged at ${speed}x" "steady play at ${speed}x"
    for n in 5 10; do
        click_burst $((mx + mw / 2)) $((my + mh / 2)) $n; sleep 0.3
        figure "mute clicked ${n}/s at ${speed}x" "$APP_PID"; rest
        ratio "mute clicked ${n}/s at ${speed}x" "steady play at ${speed}x"
    done
    # The dial's value follows the pointer up and down: a drag over a small range below the
    # speed (from 1.0x it leaves 1.0x and comes back: the stretcher takes over and hands back).
    drag_burst $((dy + dh / 2)) $((dy + dh / 2 + 12)) $((dx + dw / 2)) vertical; sleep 0.3
    figure "speed dragged from ${speed}x" "$APP_PID"; rest
    ratio "speed dragged from ${speed}x" "steady play at ${speed}x"
    kill "$APP_PID"; wait "$APP_PID" 2>/dev/null || true
done

if command -v mpv >/dev/null; then
    sock="$WORK/mpv.sock"
    for run in "1.0" "1.5 --af=rubberband=engine=finer"; do
        set -- $run
        rm -f "$sock"
        mpv --no-config --really-quiet --no-video --ao=pulse --loop-file=inf --input-ipc-server="$sock" \
            --speed="$1" ${2:-} "$song" &
        MPV=$!
        sleep 2
        figure "mpv steady at $1x" "$MPV"
        python3 - "$sock" "$1" "$SECS" <<'EOF' &
import socket, sys, time
path, base, secs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_UNIX); s.connect(path)
end, v, step = time.monotonic() + secs + 1, base, 0.01
while time.monotonic() < end:
    v += step
    if abs(v - base) > 0.1: step = -step
    s.sendall(b'{"command":["set_property","speed",%.2f]}\n' % v)
    time.sleep(0.02)
EOF
        BURST=$!; sleep 0.3
        figure "mpv, speed moved every 20 ms about $1x" "$MPV"; wait "$BURST" || true
        ratio "mpv, speed moved every 20 ms about $1x" "mpv steady at $1x"
        kill "$MPV"; wait "$MPV" 2>/dev/null || true
    done
else
    echo "mpv not installed"
fi
