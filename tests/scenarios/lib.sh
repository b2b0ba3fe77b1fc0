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
# Seconds a wait may take before the scenario fails: the one knob for slow machines (raise it,
# never sleep). By default it scales with the machine as the scenario starts: 20 s on 8 cores or
# more, 40 on 4, 80 on 2, times how many runnable tasks each core already has (the load average),
# since a scenario shares the machine with the rest of the suite; at most 240 s.
if [ -z "${SCENARIO_TIMEOUT:-}" ]; then
    SCENARIO_TIMEOUT="$(awk -v c="$(nproc 2>/dev/null || echo 1)" '
        { c = (c > 0 ? c : 1); t = (c >= 8 ? 20 : 160 / c); busy = $1 / c
          if (busy > 1) t *= busy; if (t > 240) t = 240; printf "%d\n", t }' /proc/loadavg 2>/dev/null || echo 20)"
fi
# Display numbers the kit claims for its own X servers: far above those desktops use. Each
# scenario starts at a number picked from its process id within the span, so that scenarios
# started together rarely contend; SCENARIO_DISPLAY_SPREAD=0 makes them all start at the base.
: "${SCENARIO_DISPLAY_BASE:=140}"
: "${SCENARIO_DISPLAY_SPAN:=400}"
: "${SCENARIO_DISPLAY_SPREAD:=1}"
# How many display numbers a scenario tries before it gives up.
: "${SCENARIO_DISPLAY_TRIES:=12}"
# Claims of display numbers between scenarios (flock on one file per number).
: "${SCENARIO_DISPLAY_LOCKS:=${TMPDIR:-/tmp}/ostinel-scenario-displays}"
: "${SCENARIO_SCREEN:=1280x900x24}"

GEOMETRY_FILE="$SCENARIO_SCRATCH/geometry.json"
# The main window's title: "Ostinel" or "<song title> — Ostinel" (not "About Ostinel").
MAIN_WINDOW='^(.+ — )?Ostinel$'

APP_LOG="$SCENARIO_SCRATCH/app.log"
APP_PID=""
XVFB_PID=""
WM_PID=""
# The display number this scenario claimed, and the descriptor holding its claim.
DISPLAY_NUMBER=""
DISPLAY_CLAIM_FD=""

log() { printf '[%s %s] %s\n' "$SCENARIO_NAME" "$(date +%H:%M:%S)" "$*" >&2; }

fail() {
    log "FAIL: $*"
    if [ -n "${DISPLAY:-}" ] && [ -n "$XVFB_PID" ] && kill -0 "$XVFB_PID" 2>/dev/null; then
        screenshot "failure" >/dev/null || true
    fi
    if [ -f "$GEOMETRY_FILE" ]; then
        log "--- windows in the geometry file ---"
        jq -r '.windows[]? | "\(.title) \(.w)x\(.h)+\(.x)+\(.y) active=\(.active)"' "$GEOMETRY_FILE" >&2 || true
    fi
    if [ -f "$APP_LOG" ]; then
        log "--- last lines of the program's output ---"
        tail -n 30 "$APP_LOG" >&2 || true
    fi
    exit 1
}

# --- Waiting -----------------------------------------------------------------------------------

# wait_for [-x FACTOR] DESCRIPTION COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails
# the scenario when FACTOR times SCENARIO_TIMEOUT seconds pass first (FACTOR 1 by default: a
# split or another long step asks for more), saying what the command printed the last time.
wait_for() {
    local factor=1
    if [ "$1" = "-x" ]; then
        factor="$2"
        shift 2
    fi
    local what="$1"
    shift
    local limit=$((SCENARIO_TIMEOUT * factor))
    local deadline=$((SECONDS + limit))
    local seen status
    while true; do
        if seen="$("$@" 2>&1)"; then
            return 0
        else
            status=$?
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            seen="$(printf '%s' "$seen" | tail -n 5)"
            fail "timed out after ${limit} s waiting for $what; last seen: ${seen:-nothing printed} (exit $status)"
        fi
        if [ -n "$APP_PID" ] && [ -z "${_AWAITING_END:-}" ] && ! kill -0 "$APP_PID" 2>/dev/null; then
            fail "the program exited while waiting for $what"
        fi
        sleep 0.1
    done
}

# wait_for_or_end DESCRIPTION COMMAND...: wait_for, where the program may end by itself and the
# command takes that for an answer: an end between two looks is not taken for a fault.
wait_for_or_end() { _AWAITING_END=1 wait_for "$@"; }

# --- Geometry file and JSON (jq) -----------------------------------------------------------------

# The entry of a widget (or menu entry) by name; a visible one wins over a hidden one.
_widget_json() {
    [ -s "$GEOMETRY_FILE" ] || { echo "no geometry file yet" >&2; return 1; }
    jq -ec --arg n "$1" '[.widgets[] | select(.name == $n)] | sort_by(if .visible then 0 else 1 end) | .[0] // empty' \
        "$GEOMETRY_FILE" 2>/dev/null || { echo "no widget '$1' in the geometry file" >&2; return 1; }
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
    jq -er 'select(.visible) | "\(.x) \(.y) \(.w) \(.h)"' <<<"$entry" ||
        { echo "widget '$1' is hidden: $entry" >&2; return 1; }
}
widget_visible() { widget_rect "$1" >/dev/null; }
# widget_inside NAME OUTER: NAME's rectangle lies whole inside OUTER's (says where each lies when not).
widget_inside() {
    local x y w h ox oy ow oh
    read -r x y w h <<<"$(widget_rect "$1")" || return 1
    read -r ox oy ow oh <<<"$(widget_rect "$2")" || return 1
    [ "$x" -ge "$ox" ] && [ "$y" -ge "$oy" ] && [ $((x + w)) -le $((ox + ow)) ] && [ $((y + h)) -le $((oy + oh)) ] ||
        { echo "$1 at $x,$y ${w}x$h, $2 at $ox,$oy ${ow}x$oh"; return 1; }
}
widget_hidden() { ! widget_visible "$1"; }
widget_enabled() { [ "$(widget_field "$1" enabled)" = true ]; }
widget_checked() { [ "$(widget_field "$1" checked)" = true ]; }
# widget_text NAME -> the text as read: the zero-width places a long word may break at are left out.
widget_text() { widget_field "$1" text | sed 's/\xe2\x80\x8b//g'; }
# widget_text_is NAME TEXT
widget_text_is() { [ "$(widget_text "$1")" = "$2" ]; }
# widget_names [REGEX] -> names of the visible widgets (matching REGEX)
widget_names() {
    jq -r --arg r "${1:-.}" '.widgets[] | select(.visible and (.name | test($r))) | .name' "$GEOMETRY_FILE"
}
# window_rect TITLE_REGEX -> "x y w h active" of the first window whose title matches.
window_rect() {
    jq -er --arg r "$1" 'first(.windows[] | select(.title | test($r))) | "\(.x) \(.y) \(.w) \(.h) \(.active)"' \
        "$GEOMETRY_FILE" 2>/dev/null ||
        { echo "no window titled /$1/; windows: $(jq -c '[.windows[]? | {title, active}]' "$GEOMETRY_FILE" 2>/dev/null)" >&2; return 1; }
}
# window_placed: the main window's place and size in the geometry file are where the X server
# has the window: the window manager's placement (or a move) has reached the program, so what
# the file says of the window and its widgets can be clicked and compared.
# A scaled window (QT_FONT_DPI=144 or 192) has its place in whole scaled pixels, rounded each way
# between its frame and its content: one scaled pixel off is the same.
window_placed() {
    local id file server scale
    file="$(window_rect "$MAIN_WINDOW" | cut -d' ' -f1-4)" || return 1
    scale="$(jq -r --arg r "$MAIN_WINDOW" 'first(.windows[] | select(.title | test($r))) | .scale // 1' "$GEOMETRY_FILE")"
    id="$(xdotool search --onlyvisible --name "$MAIN_WINDOW" | head -n 1)"
    [ -n "$id" ] || { echo "no main window on the X server"; return 1; }
    server="$(xwininfo -id "$id" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
        /^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF } END { print x, y, w, h }')"
    awk -v a="$file" -v b="$server" -v s="$scale" 'BEGIN {
        split(a, p, " "); split(b, q, " "); off = (s > 1 ? int(s + 0.999) : 0)
        for (i = 1; i <= 4; i++) { d = p[i] - q[i]; if (q[i] == "" || d > off || -d > off) exit 1 } }' ||
        { echo "the program has it at $file, the X server at $server"; return 1; }
}
window_shown() { window_rect "$1" >/dev/null; }
window_gone() { ! window_shown "$1"; }
window_active() {
    local line
    line="$(window_rect "$1")" || return 1
    set -- $line
    [ "$5" = true ] || { echo "the window is shown but not active: $line" >&2; return 1; }
}
# focus_is NAME: the widget named NAME has the keyboard focus.
focus_is() { [ "$(jq -r '.focus' "$GEOMETRY_FILE" 2>/dev/null)" = "$1" ]; }
focus_not() { ! focus_is "$1"; }
# tab_to NAME: Tab until NAME has the focus (at most once round the window).
tab_to() {
    local was
    for _ in $(seq 1 80); do
        focus_is "$1" && return 0
        was="$(jq -r '.focus' "$GEOMETRY_FILE")"
        key Tab
        wait_for "the focus to move on from '$was'" focus_not "$was"
    done
    fail "Tab never reached $1"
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

# find_stem_tools: sets STEMS_FIXTURE (songs and small models) and CHECKPOINT_TOOL (full-size
# random checkpoints) to the built tools, and fails when either is missing.
find_stem_tools() {
    : "${STEMS_FIXTURE:=$(dirname "$OSTINEL_BIN")/../../tests/ui/stems/ostinel_stems_fixture}"
    : "${CHECKPOINT_TOOL:=$(dirname "$OSTINEL_BIN")/../../tools/ostinel_make_random_checkpoint}"
    [ -x "$STEMS_FIXTURE" ] || fail "no fixture maker at $STEMS_FIXTURE (build ostinel_stems_fixture)"
    [ -x "$CHECKPOINT_TOOL" ] || fail "no checkpoint tool at $CHECKPOINT_TOOL (build ostinel_make_random_checkpoint)"
}

# install_model_and_song PATH SECONDS: a small htdemucs network with random weights installed
# into the private data folder (as a finished download leaves it) and a song written to PATH,
# by the stems fixture maker (build ostinel_stems_fixture).
install_model_and_song() {
    find_stem_tools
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

# add_songs_by_keys PATH...: each file added with Ctrl+O, its path typed into the open panel and
# Return, waiting for the panel to close before the next. The caller waits for the library.
add_songs_by_keys() {
    local file
    for file in "$@"; do
        key ctrl+o
        wait_for "the open dialog" widget_visible dialog-open-file
        type_text "$file"
        key Return
        wait_for "the open dialog to close" widget_hidden dialog-open-file
    done
}

# start_with_song PATH: launches the program, adds PATH as the first song and waits until the
# library holds it.
# resize_window W H: the window resized and moved to the corner; returns once the geometry file
# shows its new size and place, so that nothing is clicked where a control was before the resize.
resize_window() {
    local id before
    before="$(window_rect "$MAIN_WINDOW" | cut -d' ' -f3,4)"
    id="$(xdotool getactivewindow)"
    xdotool windowsize --sync "$id" "$1" "$2" || true
    xdotool windowmove --sync "$id" 0 0 || true
    [ "$before" = "$1 $2" ] || wait_for "the window's new size (was $before)" size_changed_from "$before"
    wait_for "the window's new place" window_placed
}
# size_is "W H": the main window is W x H now (says its size when not).
size_is() {
    local now
    now="$(window_rect "$MAIN_WINDOW" | cut -d' ' -f3,4)" || return 1
    [ "$now" = "$1" ] || { echo "now $now"; return 1; }
}
size_changed_from() {
    local now
    now="$(window_rect "$MAIN_WINDOW" | cut -d' ' -f3,4)" || return 1
    [ "$now" != "$1" ] || { echo "still $now"; return 1; }
}

start_with_song() {
    launch_app
    add_first_song "$1"
    wait_for "the song in the library" json_true "$(library_file)" 'length == 1'
}

# start_with_songs PATH...: launches the program and adds the files in turn (the sidebar lists
# the last one first); waits until the library holds them all.
start_with_songs() {
    launch_app
    add_songs_by_keys "$@"
    wait_for "$# songs in the library" json_true "$(library_file)" "length == $#"
}

# write_library AUDIO TITLE...: before launch_app, a library.json with one song per TITLE (the
# first one newest, so first in the list), each a copy of AUDIO bookmarked as the program
# bookmarks a file; a long library without adding every song through the window.
write_library() {
    local audio="$1"
    shift
    mkdir -p "$(dirname "$(library_file)")" "$SCENARIO_SCRATCH/library-files"
    python3 - "$audio" "$SCENARIO_SCRATCH/library-files" "$(library_file)" "$@" <<'PY'
import base64, json, os, shutil, struct, subprocess, sys, time, uuid
audio, folder, out, titles = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
seconds = float(subprocess.run(["soxi", "-D", audio], capture_output=True, text=True, check=True).stdout)
now = time.time() - 978307200  # seconds since 1 January 2001
songs = []
for i, title in enumerate(titles):
    path = os.path.join(folder, "%03d.wav" % i)
    shutil.copyfile(audio, path)
    info = os.stat(path)
    raw = os.fsencode(path)
    bookmark = b"OSBM" + bytes([1, 0]) + struct.pack("<IQQI", 0x1800, info.st_dev, info.st_ino, len(raw)) + raw
    songs.append({"id": str(uuid.uuid4()).upper(), "title": title,
                  "bookmarkData": base64.b64encode(bookmark).decode(), "duration": seconds,
                  "dateAdded": now - i, "lastPlayed": now - i, "playbackSpeed": 1.0, "bpm": 120.0,
                  "beatOffset": 0.0, "timeSignatureNumerator": 4, "isMetronomeEnabled": False,
                  "isCountInEnabled": False, "countInBeats": 4})
with open(out, "w") as f:
    json.dump(songs, f)
PY
}

# select_song ROW TITLE: clicks the sidebar row (e.g. songRow-1) that reads TITLE and waits until
# the window shows that song.
select_song() {
    wait_for "the row of $2" widget_text_is "$1" "$2"
    click_widget "$1"
    wait_for "$2 selected" window_shown "^$2 — Ostinel\$"
}

# expand_song ROW: opens the song row's (e.g. songRow-0) pattern list with its chevron.
expand_song() {
    local x y w h
    read -r x y w h <<<"$(widget_rect "$1")" || fail "no song row $1"
    click_at $((x + 19)) $((y + h / 2))
}

# record_pass: in the open tool, "r", the pulse key and drum keys typed as a steady beat (five
# taps with a kick and a snare between them), "r" again; waits for "1 pass recorded".
record_pass() {
    key r
    wait_for "recording" widget_text_is transcriptionRecordButton "■ Stop"
    xdotool type --clearmodifiers --delay 250 -- "jzjxjzjxj"
    key r
    wait_for "the pass" widget_text_is transcriptionPassCount "1 pass recorded"
}

# save_pattern NAME: in the tool holding a pass, Ctrl+Shift+S, NAME typed and Return; waits until
# patterns.json holds that one pattern and the grid shows.
save_pattern() {
    key ctrl+shift+s
    wait_for "the save dialog" widget_visible transcriptionPatternNameField
    type_text "$1"
    wait_for "Save enabled" widget_enabled transcriptionSaveButton
    key Return
    wait_for "the saved pattern" json_true "$(patterns_file)" "length == 1 and .[0].name == \"$1\""
    wait_for "the grid" widget_visible sequencerGridCanvas
}

# first_kick_step SHOT: the step of the first kick dot on the grid's bottom row in SHOT (of the
# sixteen steps record_pass lays down); false when there is none.
first_kick_step() {
    local gx gy gw gh step
    read -r gx gy gw gh <<<"$(widget_rect sequencerGridCanvas)"
    for step in $(seq 0 15); do
        if colour_near "$(pixel "$1" $((gx + step * 22 + 11)) $((gy + 8 * 24 + 12)))" 8a5a00 24; then
            echo "$step"
            return 0
        fi
    done
    return 1
}

# open_stem_mixer: shows the mixer column of a song without stems (Mix is turned off first where
# the saved setting left it on).
open_stem_mixer() {
    wait_for "the Mix button" widget_visible stemMixerToggleButton
    widget_checked stemMixerToggleButton && click_widget stemMixerToggleButton
    click_widget stemMixerToggleButton
    wait_for "the mixer column" widget_visible stemMixerEmptyState
}

# open_tool_on_loop: "l" sets a loop over the middle of the song, "n" opens the transcription
# tool on it.
open_tool_on_loop() {
    wait_for "the waveform" widget_visible waveformView
    key l
    key n
    wait_for "the transcription tool" widget_visible transcriptionView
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
    _program_environment
    env "${PROGRAM_ENVIRONMENT[@]}" "$@" "$OSTINEL_BIN" >>"$APP_LOG" 2>&1 &
    APP_PID=$!
    wait_for "the main window" window_active "$MAIN_WINDOW"
    log "program started (pid $APP_PID)"
}

# The program's environment in every scenario, in PROGRAM_ENVIRONMENT (VAR=value words for env).
_program_environment() {
    PROGRAM_ENVIRONMENT=(QT_QPA_PLATFORM=xcb OSTINEL_AUDIO_OUTPUT=null
        OSTINEL_APPEARANCE="${OSTINEL_APPEARANCE:-light}" QT_SCALE_FACTOR=1 QT_AUTO_SCREEN_SCALE_FACTOR=0
        QT_ENABLE_HIGHDPI_SCALING=0 LANG=C.UTF-8 LC_ALL=C.UTF-8 OSTINEL_GEOMETRY_FILE="$GEOMETRY_FILE"
        QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1)
}

# start_another [VAR=value...] [-- ARG...]: starts a further copy of the program on the same data
# (with the same environment, extra variables, and the arguments after "--") in the background;
# its pid in ANOTHER_PID, its output in $SCENARIO_SCRATCH/another.log. `wait "$ANOTHER_PID"` gives
# its exit status.
start_another() {
    local vars=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do vars+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift
    _program_environment
    env "${PROGRAM_ENVIRONMENT[@]}" "${vars[@]}" "$OSTINEL_BIN" "$@" >"$SCENARIO_SCRATCH/another.log" 2>&1 &
    ANOTHER_PID=$!
}

# await_another: waits (with the scenario's deadline) for the further copy to end; its exit
# status in ANOTHER_STATUS.
await_another() {
    wait_for "the further copy to end" _another_ended
    ANOTHER_STATUS=0
    wait "$ANOTHER_PID" || ANOTHER_STATUS=$?
    ANOTHER_PID=""
}
_another_ended() { ! kill -0 "$ANOTHER_PID" 2>/dev/null; }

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

# quit_asking_nothing: Ctrl+Q with nothing unsaved; fails when a question shows, and awaits the
# program's end.
quit_asking_nothing() {
    key ctrl+q
    local deadline=$((SECONDS + SCENARIO_TIMEOUT))
    while kill -0 "$APP_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
        widget_visible dialog-confirm-box && fail "Ctrl+Q asked about work that patterns.json holds"
        sleep 0.1
    done
    kill -0 "$APP_PID" 2>/dev/null && fail "the program was still running after Ctrl+Q"
    wait "$APP_PID" 2>/dev/null || true
    APP_PID=""
}

# quit_discarding: Ctrl+Q with unsaved taps, the question answered "Discard", and the program's
# end awaited.
quit_discarding() {
    key ctrl+q
    wait_for "the discard question" widget_text_is dialog-confirm-box "Discard unsaved transcription?"
    wait_for "the question's buttons" widget_visible dialog-confirm
    click_widget dialog-confirm
    local deadline=$((SECONDS + SCENARIO_TIMEOUT))
    while kill -0 "$APP_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    kill -0 "$APP_PID" 2>/dev/null && fail "the program was still running after Discard"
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

# stop_process PID NAME: TERM, then KILL after a few seconds; returns once the process is gone
# (reaped when it is this shell's child), so nothing it holds outlives the scenario.
stop_process() {
    local pid="$1" name="$2"
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + 5))
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then
        log "$name (pid $pid) ignored TERM; killing it"
        kill -KILL "$pid" 2>/dev/null || true
        while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    fi
    wait "$pid" 2>/dev/null || true
}

# The pid in an X server's lock file for display N (empty when there is none).
x_lock_pid() { tr -dc "0-9" 2>/dev/null <"/tmp/.X$1-lock" || true; }

# Releases this scenario's claim on its display number.
release_display() {
    if [ -n "$DISPLAY_CLAIM_FD" ]; then
        eval "exec $DISPLAY_CLAIM_FD>&-"
        DISPLAY_CLAIM_FD=""
    fi
}

# start_x_server: an X server of this scenario's own. It claims a display number no other
# scenario holds (flock), starts Xvfb on it and accepts it only when that very Xvfb is alive,
# holds the display's lock file and answers on it; a number taken by any other server (one
# starting, one going away, one not ours) is given up and the next one tried.
start_x_server() {
    mkdir -p "$SCENARIO_DISPLAY_LOCKS"
    local offset=0 try n fd pid
    [ "$SCENARIO_DISPLAY_SPREAD" = 0 ] || offset=$(( ($$ * 7919) % SCENARIO_DISPLAY_SPAN ))
    for ((try = 0; try < SCENARIO_DISPLAY_TRIES; try++)); do
        n=$((SCENARIO_DISPLAY_BASE + (offset + try) % SCENARIO_DISPLAY_SPAN))
        exec {fd}>>"$SCENARIO_DISPLAY_LOCKS/$n.lock"
        if ! flock -n "$fd"; then
            eval "exec $fd>&-"
            continue
        fi
        DISPLAY_CLAIM_FD="$fd"
        # The claim's descriptor is closed for the server, so that only this shell holds it.
        # -noreset: an X server resets when its last client leaves, and a client that connects
        # during the reset (openbox right after the check below) is refused.
        Xvfb ":$n" -screen 0 "$SCENARIO_SCREEN" -nolisten tcp -noreset -dpi 96 +extension RANDR \
            >"$SCENARIO_SCRATCH/xvfb.log" 2>&1 {fd}>&- &
        pid=$!
        local deadline=$((SECONDS + SCENARIO_TIMEOUT)) ours=""
        while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$pid" 2>/dev/null; do
            if [ "$(x_lock_pid "$n")" = "$pid" ] && xdpyinfo -display ":$n" >/dev/null 2>&1 &&
                kill -0 "$pid" 2>/dev/null && [ "$(x_lock_pid "$n")" = "$pid" ]; then
                ours=1
                break
            fi
            sleep 0.05
        done
        if [ -n "$ours" ]; then
            XVFB_PID="$pid"
            DISPLAY_NUMBER="$n"
            export DISPLAY=":$n"
            return 0
        fi
        log "display :$n is not ours (another server holds it or Xvfb did not come up): $(tail -n 2 "$SCENARIO_SCRATCH/xvfb.log" | tr '\n' ' ')"
        stop_process "$pid" Xvfb
        mv -f "$SCENARIO_SCRATCH/xvfb.log" "$SCENARIO_SCRATCH/xvfb-$n.log" 2>/dev/null || true
        release_display
    done
    fail "no display of its own after $SCENARIO_DISPLAY_TRIES tries (from :$((SCENARIO_DISPLAY_BASE + offset)))"
}

# Stops the program, the window manager and the X server, in that order, and waits for each;
# the display number is released only once its server has gone.
stop_everything() {
    if [ -n "${ANOTHER_PID:-}" ]; then
        kill -CONT "$ANOTHER_PID" 2>/dev/null || true
        stop_process "$ANOTHER_PID" "the further copy"
        ANOTHER_PID=""
    fi
    if [ -n "$APP_PID" ]; then
        kill -CONT "$APP_PID" 2>/dev/null || true
        stop_process "$APP_PID" "the program"
        APP_PID=""
    fi
    if [ -n "$WM_PID" ]; then
        stop_process "$WM_PID" openbox
        WM_PID=""
    fi
    if [ -n "$XVFB_PID" ]; then
        stop_process "$XVFB_PID" Xvfb
        XVFB_PID=""
    fi
    release_display
}

scenario_cleanup() {
    local status=$?
    trap - EXIT
    stop_everything
    if [ "$status" -eq 0 ]; then
        log "passed; screenshots in $SCENARIO_SHOTS"
    fi
    exit "$status"
}

scenario_begin() {
    for tool in Xvfb openbox xdotool import convert jq xprop xdpyinfo flock; do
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

    start_x_server
    start_window_manager
    log "display $DISPLAY ready (Xvfb pid $XVFB_PID)"
}

# start_window_manager: openbox on this scenario's display; started again (twice at most) when it
# exits before it has announced itself.
start_window_manager() {
    local attempt
    for attempt in 1 2 3; do
        openbox --sm-disable >"$SCENARIO_SCRATCH/openbox.log" 2>&1 &
        WM_PID=$!
        local deadline=$((SECONDS + SCENARIO_TIMEOUT))
        while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$WM_PID" 2>/dev/null; do
            window_manager_ready >/dev/null 2>&1 && return 0
            sleep 0.1
        done
        kill -0 "$WM_PID" 2>/dev/null && break
        log "openbox exited (try $attempt): $(tail -n 2 "$SCENARIO_SCRATCH/openbox.log" | tr '\n' ' ')"
        wait "$WM_PID" 2>/dev/null || true
    done
    wait_for "the window manager on $DISPLAY" window_manager_ready
}

# True once this scenario's openbox runs and has announced itself on the root window.
window_manager_ready() {
    kill -0 "$WM_PID" 2>/dev/null || { echo "openbox exited: $(tail -n 3 "$SCENARIO_SCRATCH/openbox.log")"; return 2; }
    xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'
}

scenario_end() {
    quit_app
}
