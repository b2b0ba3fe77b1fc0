#!/usr/bin/env bash
# A question the program asks reaches a screen reader as a stock QMessageBox with the same texts
# does, on the real accessibility bus: the same tree under the alert (roles, names, descriptions,
# states) and the same events as it shows (its labels and buttons shown, then the alert, each once).
if [ -z "${SCENARIO_OWN_BUS:-}" ]; then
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
: "${QUESTION_FIXTURE:=$(dirname "$OSTINEL_BIN")/../../tests/ui/common/ostinel_question_fixture}"
[ -x "$QUESTION_FIXTURE" ] || fail "no question fixture at $QUESTION_FIXTURE (build ostinel_question_fixture)"
EVENTS="$SCENARIO_SCRATCH/events.jsonl"
BUS_PID=""
WATCH_PID=""
ASKER_PID=""
stop_listening() {
    local status=$?
    for pid in "$ASKER_PID" "$WATCH_PID" "$BUS_PID"; do
        if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi
    done
    set +e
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
"${PROBE[@]}" watch "$EVENTS" 2>"$SCENARIO_SCRATCH/watch.log" &
WATCH_PID=$!
wait_for "the event listener" grep -q '"watching"' "$EVENTS"

alert_heard_since() { tail -n +"$(($1 + 1))" "$EVENTS" | grep -q '"role": "alert"'; }
alert_on_bus() { "${PROBE[@]}" tree ostinel "$1" && jq -e 'any(.[]; .role == "alert")' "$1" >/dev/null; }
# ask MODE: the question shown by the fixture in MODE; its tree under the alert (sizes left out)
# and the events from its start to the alert's showing, into MODE-tree.json and MODE-events.json.
ask() {
    local start
    start="$(wc -l <"$EVENTS")"
    env QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_SCALE_FACTOR=1 LANG=C.UTF-8 \
        "$QUESTION_FIXTURE" "$1" >"$SCENARIO_SCRATCH/$1.log" 2>&1 &
    ASKER_PID=$!
    wait_for "the $1 question on the bus" alert_on_bus "$SCENARIO_SCRATCH/$1-full.json"
    jq '[(.[] | select(.role == "alert") | .path) as $p | .[] | select(.path[0:($p | length)] == $p)
         | {path, role, name, description, states}]' "$SCENARIO_SCRATCH/$1-full.json" >"$SCENARIO_SCRATCH/$1-tree.json"
    wait_for "the $1 alert's showing heard" alert_heard_since "$start"
    tail -n +"$((start + 1))" "$EVENTS" | jq -s '[.[] | select(.type == "object:state-changed:showing" and .detail1 == 1
        and .role != "frame") | {role, name}] | (map(.role == "alert") | index(true)) as $alert | .[0:($alert + 1)]' \
        >"$SCENARIO_SCRATCH/$1-events.json"
    xdotool key --clearmodifiers Escape
    wait "$ASKER_PID" || true
    ASKER_PID=""
}

ask stock
ask ours
log "the stock box: $(jq -c '[.[] | "\(.role): \(.name)"]' "$SCENARIO_SCRATCH/stock-tree.json")"
jq -e 'any(.[]; .role == "label" and (.name | contains("quitting now loses them")))' "$SCENARIO_SCRATCH/stock-tree.json" >/dev/null ||
    fail "the stock box's tree holds no detail: $(cat "$SCENARIO_SCRATCH/stock-tree.json")"
difference="$(diff <(jq -S . "$SCENARIO_SCRATCH/stock-tree.json") <(jq -S . "$SCENARIO_SCRATCH/ours-tree.json"))" ||
    fail "the question's tree is not the stock box's: $difference"
difference="$(diff <(jq -S . "$SCENARIO_SCRATCH/stock-events.json") <(jq -S . "$SCENARIO_SCRATCH/ours-events.json"))" ||
    fail "the question shows itself otherwise than the stock box: $difference"
log "the question's showing: $(jq -c '[.[] | "\(.role): \(.name[0:30])"]' "$SCENARIO_SCRATCH/ours-events.json")"

scenario_end
