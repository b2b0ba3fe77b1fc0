#!/usr/bin/env bash
# What Orca itself says and follows, on the scenario's own accessibility bus, with a speech
# server that writes down what it is asked to say: the rename field opened by Ctrl+R keeps the
# reader on it. With Orca running, the window under the popup was told active after the field's
# focus, and Orca stood on "Bravo — Ostinel frame" while the typing went into the field (a
# letter typed was echoed as a bare key, not as an edit of the field). Skipped without Orca.
if [ -z "${SCENARIO_OWN_BUS:-}" ]; then
    if ! command -v orca >/dev/null; then
        echo "SKIPPED: no Orca here (apt-get install orca)"
        exit 77
    fi
    if ! command -v dbus-run-session >/dev/null || ! dbus-run-session -- true 2>/dev/null; then
        echo "SKIPPED: no session bus can start here (dbus-run-session), so no accessibility bus either"
        exit 77
    fi
    exec env SCENARIO_OWN_BUS=1 dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
OWN_BUS="$DBUS_SESSION_BUS_ADDRESS"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
export DBUS_SESSION_BUS_ADDRESS="$OWN_BUS"

PROBE=(/usr/bin/python3 "$SCENARIO_LIB_DIR/atspi_probe.py")
SPOKEN="$SCENARIO_SCRATCH/spoken.txt"
: >"$SPOKEN"
BUS_PID=""
SPEECH_PID=""
ORCA_PID=""
stop_pid() {
    # Orca may not end on a plain kill while the window it reads goes away: a few tenths, then for good.
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null
    for _ in $(seq 1 30); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null || true
}
stop_listening() {
    local status=$?
    set +e
    # Orca first, so the program it reads is not held up answering it as it closes.
    stop_pid "$ORCA_PID"
    stop_pid "$SPEECH_PID"
    stop_pid "$BUS_PID"
    (exit "$status")
    scenario_cleanup
}
trap stop_listening EXIT

launcher=""
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [ -x "$candidate" ] && launcher="$candidate" && break
done
[ -n "$launcher" ] || fail "no at-spi-bus-launcher (at-spi2-core, scripts/bootstrap)"
"$launcher" --launch-immediately >"$SCENARIO_SCRATCH/at-spi.log" 2>&1 &
BUS_PID=$!
wait_for "the accessibility registry" "${PROBE[@]}" ready
/usr/bin/python3 "$SCENARIO_LIB_DIR/speech_server_stand_in.py" "$SCENARIO_SCRATCH/speech.sock" "$SPOKEN" \
    >"$SCENARIO_SCRATCH/speech.log" 2>&1 &
SPEECH_PID=$!
wait_for "the speech server" test -S "$SCENARIO_SCRATCH/speech.sock"

# spoken_since LINE TEXT: Orca was asked to say TEXT (a whole line) after line LINE of the log.
spoken_since() { tail -n +"$(($1 + 1))" "$SPOKEN" | grep -qxF -- "$2"; }
spoken_mark() { wc -l <"$SPOKEN"; }

find_stem_tools
"$STEMS_FIXTURE" write-song "$SCENARIO_SCRATCH/groove.wav" 6 || fail "could not write the song"
write_library "$SCENARIO_SCRATCH/groove.wav" Alpha Bravo
launch_app QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
SPEECHD_ADDRESS="unix_socket:$SCENARIO_SCRATCH/speech.sock" GSETTINGS_BACKEND=memory \
    orca --debug-file="$SCENARIO_SCRATCH/orca.log" >"$SCENARIO_SCRATCH/orca.out" 2>&1 &
ORCA_PID=$!
wait_for "Orca on" spoken_since 0 "Screen reader on."

s="$(spoken_mark)"
key ctrl+f
key Down
wait_for "Alpha said as the current row" spoken_since "$s" "Alpha."
s="$(spoken_mark)"
key Down
key Return
wait_for "Bravo loaded" window_shown '^Bravo — Ostinel$'
wait_for "Bravo's load said" spoken_since "$s" "notification Bravo loaded, 6 seconds."

s="$(spoken_mark)"
key ctrl+r
wait_for "the rename field" widget_visible rename-field
wait_for "the rename field said" spoken_since "$s" "Song name text."
# Orca echoes a letter typed over the selected name as an edit of the field it stands on.
type_text "x"
wait_for "the letter heard as an edit of the field" spoken_since "$s" "Selection deleted."
log "said from Ctrl+R on: $(tail -n +"$((s + 1))" "$SPOKEN" | tr '\n' '|')"
s="$(spoken_mark)"
key Escape
wait_for "the rename closed" widget_hidden rename-field
wait_for "the song list said again as the field closes" spoken_since "$s" "Bravo."
scenario_end
