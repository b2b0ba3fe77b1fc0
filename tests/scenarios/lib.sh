# Shared library of the scenario scripts: the real ostinel program under its own Xvfb and
# openbox, driven with real X events, checked on the geometry file, the data files and pixels.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#   scenario_begin                      # scratch folder, Xvfb, openbox, cleanup trap
#   launch_app                          # starts ostinel, waits for its main window
#   click_widget add-song-button
#   wait_for "the song row" widget_visible library-row-0
#   screenshot first-song               # $SCENARIO_SHOTS/first-song.png
#   scenario_end
#
# Environment given by CTest: OSTINEL_BIN (the program), SCENARIO_SCRATCH (a folder that is
# emptied at the start), SCENARIO_SHOTS (screenshots, kept for people to look at),
# SCENARIO_FIXTURES (tests/scenarios/fixtures). Run by hand: the same variables, or defaults
# below the build folder "build".

set -euo pipefail

SCENARIO_LIB_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SCENARIO_NAME="$(basename "${BASH_SOURCE[1]:-scenario}" .sh)"
: "${OSTINEL_BIN:=$SCENARIO_LIB_DIR/../../build/src/app/ostinel}"
: "${SCENARIO_SCRATCH:=/tmp/ostinel-scenarios/$SCENARIO_NAME}"
: "${SCENARIO_SHOTS:=$SCENARIO_SCRATCH/shots}"
: "${SCENARIO_FIXTURES:=$SCENARIO_LIB_DIR/fixtures}"
# Seconds a wait may take before the scenario fails (slow machines: raise it, never sleep).
: "${SCENARIO_TIMEOUT:=20}"
: "${SCENARIO_SCREEN:=1280x900x24}"

GEOMETRY_FILE="$SCENARIO_SCRATCH/geometry.json"
# The main window's title: "Ostinel" or "<song title> — Ostinel" (not "About Ostinel").
MAIN_WINDOW='^(.+ — )?Ostinel$'

APP_LOG="$SCENARIO_SCRATCH/app.log"
APP_PID=""
XVFB_PID=""
WM_PID=""

log() { printf '[%s %s] %s\n' "$SCENARIO_NAME" "$(date +%H:%M:%S)" "$*" >&2; }

fail() {
    log "FAIL: $*"
    if [ -n "${DISPLAY:-}" ] && [ -n "$XVFB_PID" ]; then
        screenshot "failure" || true
    fi
    if [ -f "$APP_LOG" ]; then
        log "--- last lines of the program's output ---"
        tail -n 30 "$APP_LOG" >&2 || true
    fi
    exit 1
}

# --- Waiting -----------------------------------------------------------------------------------

# wait_for DESCRIPTION COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails the scenario
# when SCENARIO_TIMEOUT seconds pass first.
wait_for() {
    local what="$1"
    shift
    local deadline=$((SECONDS + SCENARIO_TIMEOUT))
    while true; do
        if "$@" >/dev/null 2>&1; then
            return 0
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            fail "timed out waiting for $what"
        fi
        if [ -n "$APP_PID" ] && ! kill -0 "$APP_PID" 2>/dev/null; then
            fail "the program exited while waiting for $what"
        fi
        sleep 0.1
    done
}

# --- Geometry file and JSON (jq) -----------------------------------------------------------------

# The entry of a widget (or menu entry) by name; a visible one wins over a hidden one.
_widget_json() {
    jq -ec --arg n "$1" '[.widgets[] | select(.name == $n)] | sort_by(if .visible then 0 else 1 end) | .[0] // empty' \
        "$GEOMETRY_FILE" 2>/dev/null
}
# widget_field NAME FIELD -> the raw value (x, y, w, h, visible, text, enabled, checked)
widget_field() {
    local entry
    entry="$(_widget_json "$1")" || return 1
    jq -r --arg f "$2" '.[$f]' <<<"$entry"
}
# widget_rect NAME -> "x y w h" of a visible widget (exit 1 when not shown).
widget_rect() {
    local entry
    entry="$(_widget_json "$1")" || return 1
    jq -er 'select(.visible) | "\(.x) \(.y) \(.w) \(.h)"' <<<"$entry"
}
widget_visible() { widget_rect "$1" >/dev/null; }
widget_hidden() { ! widget_visible "$1"; }
widget_enabled() { [ "$(widget_field "$1" enabled)" = true ]; }
widget_checked() { [ "$(widget_field "$1" checked)" = true ]; }
widget_text() { widget_field "$1" text; }
# widget_text_is NAME TEXT
widget_text_is() { [ "$(widget_text "$1")" = "$2" ]; }
# widget_names [REGEX] -> names of the visible widgets (matching REGEX)
widget_names() {
    jq -r --arg r "${1:-.}" '.widgets[] | select(.visible and (.name | test($r))) | .name' "$GEOMETRY_FILE"
}
# window_rect TITLE_REGEX -> "x y w h active" of the first window whose title matches.
window_rect() {
    jq -er --arg r "$1" 'first(.windows[] | select(.title | test($r))) | "\(.x) \(.y) \(.w) \(.h) \(.active)"' \
        "$GEOMETRY_FILE" 2>/dev/null
}
window_shown() { window_rect "$1" >/dev/null; }
window_gone() { ! window_shown "$1"; }
window_active() {
    local line
    line="$(window_rect "$1")" || return 1
    set -- $line
    [ "$5" = true ]
}
# json_true FILE JQ_FILTER: true when the filter on the file gives true.
json_true() { jq -e "$2" "$1" >/dev/null 2>&1; }
# json_value FILE JQ_FILTER: prints the result (raw strings).
json_value() { jq -r "$2" "$1"; }

# The program's own data files in the private data folder.
library_file() { echo "$XDG_DATA_HOME/Ostinel/library.json"; }
patterns_file() { echo "$XDG_DATA_HOME/Ostinel/patterns/patterns.json"; }

# --- Input --------------------------------------------------------------------------------------

# click_at X Y [BUTTON]
# move_to X Y: moves the pointer and waits for the move; --sync would wait forever for a move to
# where the pointer already is, so that case is skipped.
move_to() {
    local here
    here="$(xdotool getmouselocation --shell | awk -F= '/^[XY]=/{printf "%s ", $2}')"
    [ "$here" = "$1 $2 " ] && return 0
    xdotool mousemove --sync "$1" "$2"
}

click_at() {
    move_to "$1" "$2"
    xdotool click "${3:-1}"
}

# click_widget NAME [BUTTON]: clicks the centre of a visible widget (or menu entry).
click_widget() {
    local rect
    rect="$(widget_rect "$1")" || fail "no visible widget '$1' to click"
    set -- $rect "${2:-1}"
    click_at $(($1 + $3 / 2)) $(($2 + $4 / 2)) "$5"
}

# drag X1 Y1 X2 Y2: presses at the first point, moves in steps, releases at the second.
drag() {
    move_to "$1" "$2"
    xdotool mousedown 1
    local i
    for i in 1 2 3 4 5 6 7 8; do
        move_to $(($1 + ($3 - $1) * i / 8)) $(($2 + ($4 - $2) * i / 8))
    done
    xdotool mouseup 1
}

# key COMBO...: e.g. key ctrl+q, key space, key Escape
key() { xdotool key --clearmodifiers "$@"; }
# type_text TEXT
type_text() { xdotool type --clearmodifiers --delay 20 -- "$1"; }

# install_model_and_song PATH SECONDS: a small htdemucs network with random weights installed
# into the private data folder (as a finished download leaves it) and a song written to PATH,
# by the stems fixture maker (build ostinel_stems_fixture).
install_model_and_song() {
    : "${STEMS_FIXTURE:=$(dirname "$OSTINEL_BIN")/../../tests/ui/stems/ostinel_stems_fixture}"
    [ -x "$STEMS_FIXTURE" ] || fail "no fixture maker at $STEMS_FIXTURE (build ostinel_stems_fixture)"
    "$STEMS_FIXTURE" install-model htdemucs 0.1 || fail "could not install the random model"
    "$STEMS_FIXTURE" write-song "$1" "$2" || fail "could not write the song"
}

# add_first_song PATH: from the empty library, "Add Song…" in the empty state, the path typed
# into the open panel, Return. The caller waits for what the song should show.
add_first_song() {
    wait_for "the empty state" widget_visible addSongEmptyButton
    click_widget addSongEmptyButton
    wait_for "the open panel" window_active '^Add Song'
    type_text "$1"
    key Return
}

# --- Screenshots and pixels --------------------------------------------------------------------

# screenshot NAME: the whole screen into $SCENARIO_SHOTS/NAME.png; prints the path.
screenshot() {
    mkdir -p "$SCENARIO_SHOTS"
    local file="$SCENARIO_SHOTS/$1.png"
    import -window root "$file"
    echo "$file"
}

# crop_widget SHOT NAME OUT: the widget's rectangle of a screenshot into OUT.
crop_widget() {
    local rect
    rect="$(widget_rect "$2")" || fail "no visible widget '$2' to crop"
    set -- "$1" $rect "$3"
    convert "$1" -crop "$4x$5+$2+$3" +repage "$6"
}

# pixel SHOT X Y -> "r g b" (0-255)
pixel() {
    convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- | tail -n 1 |
        sed -E 's/.*\(([0-9.]+),([0-9.]+),([0-9.]+).*/\1 \2 \3/' | awk '{printf "%d %d %d\n", $1, $2, $3}'
}

# colour_near "r g b" HEX [TOLERANCE]: true when the colour is within TOLERANCE (default 12) of
# HEX in every channel.
colour_near() {
    local hex="$2" tol="${3:-12}"
    set -- $1
    local r=$((16#${hex:0:2})) g=$((16#${hex:2:2})) b=$((16#${hex:4:2}))
    [ $(( ($1 - r) ** 2 <= tol ** 2 && ($2 - g) ** 2 <= tol ** 2 && ($3 - b) ** 2 <= tol ** 2 )) = 1 ]
}

# distinct_colours SHOT [X Y W H] -> the number of distinct colours (in a region): an empty or
# blank view has very few.
distinct_colours() {
    if [ $# -ge 5 ]; then
        convert "$1" -crop "$4x$5+$2+$3" +repage -format '%k' info:
    else
        convert "$1" -format '%k' info:
    fi
}

# --- Program ------------------------------------------------------------------------------------

# launch_app [VAR=VALUE...]: starts the program with the scenario environment (and extra
# variables), waits until its main window is shown and active.
launch_app() {
    rm -f "$GEOMETRY_FILE"
    env QT_QPA_PLATFORM=xcb OSTINEL_AUDIO_OUTPUT=null OSTINEL_APPEARANCE="${OSTINEL_APPEARANCE:-light}" \
        QT_SCALE_FACTOR=1 QT_AUTO_SCREEN_SCALE_FACTOR=0 QT_ENABLE_HIGHDPI_SCALING=0 LANG=C.UTF-8 LC_ALL=C.UTF-8 \
        OSTINEL_GEOMETRY_FILE="$GEOMETRY_FILE" QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1 \
        "$@" "$OSTINEL_BIN" >>"$APP_LOG" 2>&1 &
    APP_PID=$!
    wait_for "the main window" window_active "$MAIN_WINDOW"
    log "program started (pid $APP_PID)"
}

# quit_app: Ctrl+Q and wait for the program to end (killed when it does not).
quit_app() {
    [ -n "$APP_PID" ] || return 0
    if kill -0 "$APP_PID" 2>/dev/null; then
        key ctrl+q || true
        local deadline=$((SECONDS + SCENARIO_TIMEOUT))
        while kill -0 "$APP_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
        if kill -0 "$APP_PID" 2>/dev/null; then
            kill "$APP_PID" 2>/dev/null || true
            wait "$APP_PID" 2>/dev/null || true
            APP_PID=""
            fail "the program did not quit on Ctrl+Q"
        fi
    fi
    wait "$APP_PID" 2>/dev/null || true
    APP_PID=""
}

# relaunch [VAR=VALUE...]: quits and starts again on the same data folder.
relaunch() {
    quit_app
    launch_app "$@"
}

app_running() { [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; }

# --- Set-up and clean-up -------------------------------------------------------------------------

scenario_cleanup() {
    local status=$?
    if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then
        kill "$APP_PID" 2>/dev/null || true
        wait "$APP_PID" 2>/dev/null || true
    fi
    [ -n "$WM_PID" ] && kill "$WM_PID" 2>/dev/null || true
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    if [ "$status" -eq 0 ]; then
        log "passed; screenshots in $SCENARIO_SHOTS"
    fi
    exit "$status"
}

scenario_begin() {
    for tool in Xvfb openbox xdotool import convert jq xprop xdpyinfo; do
        command -v "$tool" >/dev/null || { echo "missing $tool (run scripts/bootstrap)" >&2; exit 1; }
    done
    [ -x "$OSTINEL_BIN" ] || { echo "no program at $OSTINEL_BIN" >&2; exit 1; }
    rm -rf "$SCENARIO_SCRATCH" "$SCENARIO_SHOTS"
    mkdir -p "$SCENARIO_SCRATCH" "$SCENARIO_SHOTS"
    trap scenario_cleanup EXIT
    trap 'exit 130' INT TERM

    # Private folders: the program never sees the user's data, settings, sound server or desktop.
    export HOME="$SCENARIO_SCRATCH/home"
    export XDG_DATA_HOME="$SCENARIO_SCRATCH/data"
    export XDG_CONFIG_HOME="$SCENARIO_SCRATCH/config"
    export XDG_CACHE_HOME="$SCENARIO_SCRATCH/cache"
    export XDG_RUNTIME_DIR="$SCENARIO_SCRATCH/runtime"
    mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    unset DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER WAYLAND_DISPLAY
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/no-bus"

    # Xvfb picks a free display number itself and writes it to the given descriptor.
    local displayfile="$SCENARIO_SCRATCH/display"
    : >"$displayfile"
    Xvfb -displayfd 9 -screen 0 "$SCENARIO_SCREEN" -nolisten tcp -dpi 96 +extension RANDR \
        9>"$displayfile" >"$SCENARIO_SCRATCH/xvfb.log" 2>&1 &
    XVFB_PID=$!
    wait_for "Xvfb" test -s "$displayfile"
    export DISPLAY=":$(tr -d '\n' <"$displayfile")"
    wait_for "the X server" xdpyinfo
    openbox --sm-disable >"$SCENARIO_SCRATCH/openbox.log" 2>&1 &
    WM_PID=$!
    wait_for "the window manager" bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"
    log "display $DISPLAY ready"
}

scenario_end() {
    quit_app
}
