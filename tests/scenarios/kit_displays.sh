#!/usr/bin/env bash
# The kit itself: scenario preambles started at the same moment each get a display of their own
# that works, even when a foreign X server already holds the first number they all try, and
# their teardown leaves no server, socket or lock file behind.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
: "${SCENARIO_SCRATCH:=/tmp/ostinel-scenarios/kit_displays}"
rm -rf "$SCENARIO_SCRATCH"
mkdir -p "$SCENARIO_SCRATCH"
say() { printf '[kit_displays %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# A base of our own, so that this test contends only with itself and the foreign server below.
base=$((900 + $$ % 50 * 4))
export SCENARIO_DISPLAY_BASE="$base" SCENARIO_DISPLAY_SPAN=16 SCENARIO_DISPLAY_SPREAD=0

foreign=""
cleanup() {
    [ -z "$foreign" ] || { kill "$foreign" 2>/dev/null || true; wait "$foreign" 2>/dev/null || true; }
}
trap cleanup EXIT

# A server that is not the kit's, on the number every preamble tries first.
Xvfb ":$base" -screen 0 320x240x24 -nolisten tcp >"$SCENARIO_SCRATCH/foreign.log" 2>&1 &
foreign=$!
for _ in $(seq 200); do xdpyinfo -display ":$base" >/dev/null 2>&1 && break; sleep 0.05; done
xdpyinfo -display ":$base" >/dev/null 2>&1 || { say "FAIL: the foreign server did not start"; exit 1; }

# Each preamble waits for the same start signal, then reports its display, checks that the
# server answering there is its own Xvfb, and ends.
preamble() {
    local k="$1"
    SCENARIO_SCRATCH="$SCENARIO_SCRATCH/p$k" SCENARIO_SHOTS="$SCENARIO_SCRATCH/shots" bash -c '
        source "$1/lib.sh"
        touch "$2/ready$3"
        while [ ! -e "$2/go" ]; do sleep 0.01; done
        scenario_begin
        echo "$DISPLAY_NUMBER $XVFB_PID" >"$2/p$3.display"
        [ "$(x_lock_pid "$DISPLAY_NUMBER")" = "$XVFB_PID" ] || fail "display :$DISPLAY_NUMBER is served by another server"
        xdpyinfo >/dev/null || fail "display :$DISPLAY_NUMBER does not answer"
        xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id" || fail "no window manager"
        # Held until every preamble has its server, so that they all overlap.
        touch "$2/up$3"
        all_up() { [ "$(find "$2" -maxdepth 1 -name "up*" | wc -l)" -ge "$4" ]; }
        wait_for "every preamble with its server" all_up "$@"
        scenario_end
    ' preamble "$here" "$SCENARIO_SCRATCH" "$k" "$count"
}

count=4
pids=()
for k in $(seq "$count"); do
    preamble "$k" &
    pids+=($!)
done
# Every preamble waits at the start line before the signal is given.
for _ in $(seq 600); do [ "$(find "$SCENARIO_SCRATCH" -maxdepth 1 -name "ready*" | wc -l)" -ge "$count" ] && break; sleep 0.05; done
touch "$SCENARIO_SCRATCH/go"
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
[ "$failed" = 0 ] || { say "FAIL: a preamble failed"; exit 1; }

displays="$(cut -d' ' -f1 "$SCENARIO_SCRATCH"/p*.display | sort -n)"
say "displays: $(echo $displays)"
[ "$(echo "$displays" | wc -l)" = "$count" ] || { say "FAIL: not every preamble reported a display"; exit 1; }
[ "$(echo "$displays" | sort -u | wc -l)" = "$count" ] || { say "FAIL: two preambles shared a display"; exit 1; }
echo "$displays" | grep -qx "$base" && { say "FAIL: a preamble took the foreign server's display"; exit 1; }

# Teardown waited for each server: no process, lock file or socket is left on those numbers.
while read -r n pid; do
    ! kill -0 "$pid" 2>/dev/null || { say "FAIL: Xvfb $pid on :$n outlived its scenario"; exit 1; }
    [ ! -e "/tmp/.X$n-lock" ] || { say "FAIL: /tmp/.X$n-lock outlived its scenario"; exit 1; }
    [ ! -e "/tmp/.X11-unix/X$n" ] || { say "FAIL: the socket of :$n outlived its scenario"; exit 1; }
done < <(cat "$SCENARIO_SCRATCH"/p*.display)
kill -0 "$foreign" || { say "FAIL: the foreign server was stopped by a preamble"; exit 1; }
say "passed"
