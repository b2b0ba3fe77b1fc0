#!/usr/bin/env bash
# Deleting a song while it is being split: the split stops at once, as Cancel stops it (no stem
# folder of it is left, the program's CPU use drops, the mixer shows no progress any more), and
# another song's split starts right away. The model is a full-size network with random weights
# written by ostinel_make_random_checkpoint, so the split is as heavy as a real one.
#
# "At once" is 2 s on an idle machine of 8 cores or more, scaled like every other wait of the kit
# (SCENARIO_TIMEOUT / 20: 8 s on 2 cores, more when the machine is already loaded), because the
# network stops at its next check and a starved machine reaches it later. The time measured is
# logged either way.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

find_stem_tools

doomed="$SCENARIO_SCRATCH/long take.wav"
next="$SCENARIO_SCRATCH/riff.wav"
"$STEMS_FIXTURE" write-song "$doomed" 120 || fail "could not write the long song"
"$STEMS_FIXTURE" write-song "$next" 20 330 || fail "could not write the second song"
told="$("$CHECKPOINT_TOOL" "$XDG_DATA_HOME/Ostinel/Models/veskit/v1/htdemucs" htdemucs 3)" ||
    fail "the checkpoint tool failed: $told"
stems_root="$XDG_DATA_HOME/Ostinel/Stems"

# split_folders PREFIX -> the split folders (and their staging folders) of the song file PREFIX.
split_folders() {
    [ -d "$stems_root" ] || return 0
    find "$stems_root" -mindepth 1 -maxdepth 1 \( -name "$1-*" -o -name ".$1-*.partial" \) -printf '%f\n'
}
no_split_folder_of() { [ -z "$(split_folders "$1")" ]; }

# The program's CPU use over a quarter of a second, in percent of one core.
ticks_per_second="$(getconf CLK_TCK)"
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$APP_PID/stat"; }
cpu_percent() {
    local before after
    before="$(cpu_ticks)"
    sleep 0.25
    after="$(cpu_ticks)"
    echo $(((after - before) * 100 * 4 / ticks_per_second))
}
# The split's workers have stopped: the program idles (a split keeps at least one core busy).
cpu_quiet() {
    local percent
    percent="$(cpu_percent)"
    echo "CPU ${percent}%"
    [ "$percent" -lt 50 ]
}
stopped() {
    no_split_folder_of "long take" || { echo "folder left: $(split_folders "long take")"; return 1; }
    widget_hidden stemSplitProgressBar 2>/dev/null || { echo "the progress bar is still shown"; return 1; }
    cpu_quiet
}

launch_app
add_songs_by_keys "$doomed" "$next"
wait_for "two songs" json_true "$(library_file)" 'length == 2'
wait_for "the long song's row" widget_text_is songRow-1 "long take"
click_widget songRow-1
wait_for "the long song" window_shown '^long take — Ostinel$'

# --- Split the long song ------------------------------------------------------------------------
open_stem_mixer
# Judging a full-size model placed by hand takes a while on a slow machine.
wait_for -x 3 "the model offered" widget_text_is stemModelButton_htdemucs_badge "Ready"
wait_for "the base model enabled" widget_enabled stemModelButton_htdemucs
click_widget stemModelButton_htdemucs
wait_for "the split's progress" widget_visible stemSplitProgressBar
wait_for "the split's folder" split_folders "long take"
log "CPU while splitting: $(cpu_percent)%"
screenshot splitting >/dev/null

# --- Delete it while it splits --------------------------------------------------------------------
click_widget songRow-1
key Delete
wait_for "the delete question" widget_visible dialog-confirm
widget_text_is dialog-confirm-box "Delete “long take”?" || fail "the question is '$(widget_text dialog-confirm-box)'"
screenshot delete-question >/dev/null
click_widget dialog-confirm
start=$(date +%s%N)
limit_ms=$((2000 * SCENARIO_TIMEOUT / 20))
[ "$limit_ms" -ge 2000 ] || limit_ms=2000
until seen="$(stopped 2>&1)"; do
    elapsed=$((($(date +%s%N) - start) / 1000000))
    [ "$elapsed" -lt "$limit_ms" ] || fail "the split of the deleted song still ran ${elapsed} ms after the deletion: $seen"
    app_running || fail "the program exited"
done
elapsed=$((($(date +%s%N) - start) / 1000000))
log "the split stopped ${elapsed} ms after the deletion (limit ${limit_ms} ms; $seen)"
wait_for "one song left" json_true "$(library_file)" 'length == 1 and .[0].title == "riff"'
json_true "$(library_file)" '.[0].stemReference == null' || fail "a stem reference was recorded"
screenshot deleted >/dev/null

# --- The other song splits at once ----------------------------------------------------------------
wait_for "the other song's row" widget_text_is songRow-0 "riff"
click_widget songRow-0
wait_for "the other song" window_shown '^riff — Ostinel$'
wait_for "its model offered" widget_enabled stemModelButton_htdemucs
widget_text_is stemMixerEmptyTitle "No stems yet" || fail "the mixer says '$(widget_text stemMixerEmptyTitle)'"
click_widget stemModelButton_htdemucs
wait_for "its split's progress" widget_visible stemSplitProgressBar
wait_for "its split's folder" split_folders riff
status="$(widget_text stemStatusText)"
[[ "$status" == *"long take"* ]] && fail "the status still tells of the deleted song: $status"
screenshot other-song-splitting >/dev/null

# Its own Cancel stops it the same way, and nothing is left of either split.
click_widget stemSplitCancelButton
wait_for "its split stopped" widget_hidden stemSplitProgressBar
wait_for "no folder of its split" no_split_folder_of riff
wait_for "the cancel said" widget_text_is stemStatusText "Stem split cancelled."
no_split_folder_of "long take" || fail "a folder of the deleted song's split came back"
screenshot other-song-cancelled >/dev/null

scenario_end
