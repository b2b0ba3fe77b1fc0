#!/usr/bin/env bash
# Quit during an add of 2,000 files handed over asks "Stop adding and quit?"; left open, the
# question is not left standing once the add ends behind it: nothing waits any more, so it goes
# and the quit asked for goes ahead, with every song in library.json.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
tone="$SCENARIO_SCRATCH/tone.wav"
sox -n -r 44100 -c 2 "$tone" synth 0.2 sine 220 vol 0.3
takes="$SCENARIO_SCRATCH/Takes"
mkdir -p "$takes"
# Each file as the window sees a file of its own, without the disk space of a copy.
seq -f "$takes/Take %04g.wav" 0 1999 | while IFS= read -r name; do ln "$tone" "$name"; done
songs() { jq 'length' "$(library_file)" 2>/dev/null || echo 0; }
program_ended() { ! kill -0 "$APP_PID" 2>/dev/null; }
asked_or_ended() { widget_visible dialog-confirm || program_ended; }

launch_app
start_another -- "$takes"/*.wav
await_another
[ "$ANOTHER_STATUS" -eq 0 ] || fail "the start handing the files over ended with $ANOTHER_STATUS"
wait_for "the add's progress" widget_visible importProgress
key ctrl+q
wait_for_or_end "the question about the songs not added yet" asked_or_ended
if program_ended; then
    log "the add ended before the key: nothing to ask about"
else
    widget_text_is dialog-confirm-box "Stop adding and quit?" || fail "asked: $(widget_text dialog-confirm-box)"
    screenshot quit-question >/dev/null
fi
# Not answered: the add ends behind it, and the program with it.
wait_for_or_end "the program to end once the add ended" program_ended
wait "$APP_PID" 2>/dev/null || true
APP_PID=""
[ "$(songs)" -eq 2000 ] || fail "library.json holds $(songs) songs"
scenario_end
