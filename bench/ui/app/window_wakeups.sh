#!/usr/bin/env bash
# What the real window costs while it plays: each thread's share of a core and its wake-ups (voluntary
# and involuntary context switches) a second, paused and playing one song and six stems at 1.0x and
# 1.5x, beside mpv playing the same song (its default player, and Rubber Band's finer engine at
# 1.5x) in the same run. The program runs under its own Xvfb and openbox with a private PulseAudio
# server, driven by real keys and clicks, without the scenarios' geometry file (as a user runs
# it). The six stems come from the program's own split with a small 6-stem model of random
# weights: what they sound like does not change what they cost to play.
#
#   bench/ui/app/window_wakeups.sh [song.wav] [seconds per figure]
#
# Needs the built program and fixture tools (build/), and mpv for its rows ("apt-get install mpv";
# the control, not something the program needs). Display numbers from 670 on.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
SONG_IN="${1:-}"
SECS="${2:-8}"
WORK="${WAKEUPS_WORK:-/tmp/ostinel-window-wakeups}"
export SCENARIO_DISPLAY_BASE="${SCENARIO_DISPLAY_BASE:-670}" SCENARIO_DISPLAY_SPAN=10 SCENARIO_DISPLAY_SPREAD=0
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
if [ -n "$SONG_IN" ]; then cp "$SONG_IN" "$song"; else "$STEMS_FIXTURE" write-song "$song" 60 || fail "no song"; fi
figure() { python3 "$HERE/thread_usage.py" "$1" "$SECS" "$2"; }

# One library with the song split into six stems, one with the song alone (kept for the next
# run of the same song).
for kind in stems song; do
    export XDG_DATA_HOME="$WORK/data-$kind"
    if [ -f "$XDG_DATA_HOME/Ostinel/library.json" ] && cmp -s "$song" "$WORK/song-of-$kind.wav"; then continue; fi
    rm -rf "$XDG_DATA_HOME"
    mkdir -p "$XDG_DATA_HOME"
    [ $kind = stems ] && { "$STEMS_FIXTURE" install-model htdemucs_6s 0.1 || fail "no model"; }
    launch_app OSTINEL_AUDIO_OUTPUT=
    add_first_song "$song"
    wait_for "the song in the library" json_true "$(library_file)" 'length == 1'
    if [ $kind = stems ]; then
        open_stem_mixer
        wait_for "the 6-stem model" widget_enabled stemModelButton_htdemucs_6s
        click_widget stemModelButton_htdemucs_6s
        wait_for -x 30 "the six stems" widget_visible stemChannelStrip_piano
        wait_for "the split recorded" json_true "$(library_file)" '.[0].stemReference.stems | length == 6'
    fi
    kill "$APP_PID"; wait "$APP_PID" 2>/dev/null || true
    cp "$song" "$WORK/song-of-$kind.wav"
done

for kind in song stems; do
    export XDG_DATA_HOME="$WORK/data-$kind"
    # Every run starts alike: at 1.0x, without a loop.
    jq 'map(.playbackSpeed = 1.0 | del(.loopStart) | del(.loopEnd))' "$(library_file)" >"$WORK/library.tmp"
    cp "$WORK/library.tmp" "$(library_file)"
    _program_environment
    environment=()
    for e in "${PROGRAM_ENVIRONMENT[@]}"; do
        case $e in OSTINEL_GEOMETRY_FILE=*|OSTINEL_AUDIO_OUTPUT=*) ;; *) environment+=("$e") ;; esac
    done
    env "${environment[@]}" "$OSTINEL_BIN" >>"$APP_LOG" 2>&1 &
    APP_PID=$!
    wait_for "the window" xdotool search --name 'Ostinel$'
    title="^$(basename "$song" .wav) — Ostinel\$"
    # The window opens at the same place on the scenario's screen: the first row of the library,
    # then the mixer's button at the top right.
    for try in $(seq 20); do
        xdotool search --name "$title" >/dev/null && break
        xdotool mousemove --sync 150 225; sleep 0.3; xdotool click 1; sleep 1
    done
    xdotool search --name "$title" >/dev/null || fail "the song was not selected"
    if [ $kind = stems ]; then
        xdotool mousemove --sync 1160 150; sleep 0.3; xdotool click 1; sleep 2
    fi
    xdotool mousemove 5 5
    figure "$APP_PID" "$kind, paused, window open"
    key space; sleep 2
    figure "$APP_PID" "$kind, playing at 1.0x"
    for i in $(seq 10); do key bracketright; done
    sleep 2
    figure "$APP_PID" "$kind, playing at 1.5x"
    key space; sleep 2
    figure "$APP_PID" "$kind, paused after playing"
    kill "$APP_PID"; wait "$APP_PID" 2>/dev/null || true
done

if command -v mpv >/dev/null; then
    for run in "1.0" "1.5" "1.5 --af=rubberband=engine=finer"; do
        set -- $run
        mpv --no-config --really-quiet --no-video --ao=pulse --speed="$1" ${2:-} "$song" &
        MPV=$!
        sleep 2
        figure "$MPV" "mpv at $1x ${2:-(its default)}"
        kill "$MPV"; wait "$MPV" 2>/dev/null || true
    done
    # mpv as a desktop launcher starts it: with a window, here showing its time as ours does.
    mpv --no-config --really-quiet --force-window=yes --osd-level=3 --ao=pulse "$song" &
    MPV=$!
    sleep 2
    figure "$MPV" "mpv at 1.0x with a window showing its time"
    kill "$MPV"; wait "$MPV" 2>/dev/null || true
else
    echo "mpv not installed"
fi
