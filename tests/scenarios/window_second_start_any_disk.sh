#!/usr/bin/env bash
# One program per library on any disk: with the data folder on a disk made read-only under the
# running copy, or read-only from the start (no lock file can be made), and with a start that has
# no runtime folder, a second start still hands its file to
# the running copy and ends; twenty starts at once leave one program; a kill -9 on the read-only
# disk does not block the next start; when the disk is writable again the one copy's changes are
# all kept; and a lock file naming a live program of another library does not refuse the start.
# Needs root for the tmpfs mounts; skipped (77) where mounting is not permitted.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
disk="$SCENARIO_SCRATCH/disk"
umount -l "$disk" 2>/dev/null || true  # left by a run that was killed
scenario_begin
mkdir -p "$disk"
if ! mount -t tmpfs -o size=64m tmpfs "$disk" 2>"$SCENARIO_SCRATCH/mount.log"; then
    log "skipped: a tmpfs cannot be mounted here ($(cat "$SCENARIO_SCRATCH/mount.log"))"
    exit 77
fi
trap 'status=$?; set +e; umount -l "$disk" 2>/dev/null; (exit $status); scenario_cleanup' EXIT
export XDG_DATA_HOME="$disk"
folder="$SCENARIO_SCRATCH/Practice"
mkdir -p "$folder"
sox -n -r 44100 -c 2 "$folder/Alpha.wav" synth 6 sine 220 vol 0.3
sox -n -r 44100 -c 2 "$folder/Bravo.wav" synth 7 sine 330 vol 0.3
sox -n -r 44100 -c 2 "$folder/Charlie.wav" synth 8 sine 440 vol 0.3
sox -n -r 44100 -c 2 "$folder/Delta.wav" synth 5 sine 550 vol 0.3
speed_is() { json_true "$(library_file)" "[.[] | select(.title == \"Alpha\")][0].playbackSpeed == $1"; }
set_speed() {
    click_widget speedTextField
    key ctrl+a
    type_text "$1"
    key Return
}
# another_without_runtime ARG...: a further start with no XDG_RUNTIME_DIR at all, as from some
# launchers; waits for its end and says how long the hand-over took.
another_without_runtime() {
    local saved="$XDG_RUNTIME_DIR" began
    unset XDG_RUNTIME_DIR
    began="$(date +%s%N)"
    start_another -- "$@"
    export XDG_RUNTIME_DIR="$saved"
    await_another
    log "the start without a runtime folder ended after $((($(date +%s%N) - began) / 1000000)) ms"
    [ "$ANOTHER_STATUS" -eq 0 ] || fail "the start without a runtime folder ended with $ANOTHER_STATUS: $(cat "$SCENARIO_SCRATCH/another.log")"
}

launch_app
add_first_song "$folder/Alpha.wav"
wait_for "the player" widget_visible speedTextField
set_speed 0.6
wait_for "the speed saved" speed_is 0.6

# The disk made read-only under the running copy (which holds nothing open for writing there).
mount -o remount,ro "$disk" || fail "the disk could not be made read-only under the running copy"
touch "$disk/Ostinel/probe" 2>/dev/null && fail "the disk is still writable"
another_without_runtime "$folder/Bravo.wav"
wait_for "the handed file selected" window_active '^Bravo — Ostinel$'
screenshot read-only-handed-over >/dev/null

# Twenty starts at once, half of them without a runtime folder: one program.
pids=()
for i in $(seq 1 20); do
    if [ $((i % 2)) -eq 0 ]; then
        env -u XDG_RUNTIME_DIR "${PROGRAM_ENVIRONMENT[@]}" "$OSTINEL_BIN" >"$SCENARIO_SCRATCH/start-$i.log" 2>&1 &
    else
        env "${PROGRAM_ENVIRONMENT[@]}" "$OSTINEL_BIN" >"$SCENARIO_SCRATCH/start-$i.log" 2>&1 &
    fi
    pids+=($!)
done
TWENTY=("${pids[@]}")
twenty_ended() { local pid; for pid in "${TWENTY[@]}"; do kill -0 "$pid" 2>/dev/null && return 1; done; return 0; }
wait_for -x 2 "the twenty starts to end" twenty_ended
for i in $(seq 1 20); do
    status=0
    wait "${pids[$((i - 1))]}" || status=$?
    [ "$status" -eq 0 ] || fail "start $i of twenty ended with $status: $(cat "$SCENARIO_SCRATCH/start-$i.log")"
done
kill -0 "$APP_PID" || fail "the running copy ended during the twenty starts"
wait_for "the window in front" window_active '^Bravo — Ostinel$'

# Killed outright on the read-only disk: nothing it left blocks the next start, which runs where
# no lock file can be made, and a start without a runtime folder finds it.
kill -KILL "$APP_PID"
wait "$APP_PID" 2>/dev/null || true
APP_PID=""
launch_app
wait_for "the song listed" widget_text_is songRow-0 "Alpha"
another_without_runtime "$folder/Charlie.wav"
wait_for "the handed file selected" window_active '^Charlie — Ostinel$'

# Writable again: the one copy's changes are written, and a later start's file joins them.
mount -o remount,rw "$disk" || fail "the disk could not be made writable again"
add_songs_by_keys "$folder/Bravo.wav"
wait_for "the songs saved" json_true "$(library_file)" '[.[].title] == ["Bravo", "Charlie", "Alpha"]'
select_song songRow-2 Alpha
set_speed 0.8
wait_for "the new speed saved" speed_is 0.8
another_without_runtime "$folder/Delta.wav"
wait_for "all four songs" json_true "$(library_file)" '[.[].title] == ["Delta", "Bravo", "Charlie", "Alpha"]'
speed_is 0.8 || fail "the speed was overwritten: $(cat "$(library_file)")"
quit_app

# A lock file naming a live program that serves another library (a reused process id) is stale.
other="$SCENARIO_SCRATCH/other-data"
mkdir -p "$other"
start_another XDG_DATA_HOME="$other" QT_QPA_PLATFORM=offscreen OSTINEL_GEOMETRY_FILE="$SCENARIO_SCRATCH/other.json"
other_pid="$ANOTHER_PID"
wait_for "the program of the other library" test -s "$other/Ostinel/instance.lock"
printf '%s\nostinel\n%s\n' "$other_pid" "$(hostname)" >"$disk/Ostinel/instance.lock"
launch_app
wait_for "the song listed" widget_text_is songRow-3 "Alpha"
speed_is 0.8 || fail "the speed was lost: $(cat "$(library_file)")"
kill "$other_pid"
wait "$other_pid" 2>/dev/null || true
ANOTHER_PID=""
screenshot stale-lock >/dev/null
scenario_end
