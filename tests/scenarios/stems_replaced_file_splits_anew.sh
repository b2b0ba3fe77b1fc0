#!/usr/bin/env bash
# A song is split, the program quits, and the song's file is replaced on disk by a longer
# recording of the same name. At the next start the saved stems are not used, and the mixer says
# why; asking for the same model again splits the file that is loaded now: the old recording's
# stems never come back, and the song keeps the new file's length. The model is a full-size
# network with random weights written by ostinel_make_random_checkpoint.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

find_stem_tools

song="$SCENARIO_SCRATCH/take.wav"
"$STEMS_FIXTURE" write-song "$song" 2 || fail "could not write the song"
told="$("$CHECKPOINT_TOOL" "$XDG_DATA_HOME/Ostinel/Models/veskit/v1/htdemucs" htdemucs 3)" ||
    fail "the checkpoint tool failed: $told"

# length_shown -> the song's length as the transport shows it at the song's end (End key).
length_shown() {
    key End
    widget_text currentTimestampLabel
}

# --- Split the song -----------------------------------------------------------------------------
start_with_song "$song"
open_stem_mixer
wait_for -x 3 "the model offered" widget_text_is stemModelButton_htdemucs_badge "Ready"
wait_for "the base model enabled" widget_enabled stemModelButton_htdemucs
click_widget stemModelButton_htdemucs
wait_for -x 6 "the stems" widget_visible stemChannelStrip_drums
wait_for "the split recorded" json_true "$(library_file)" '.[0].stemReference.frameCount == 88200'
quit_app

# --- The file replaced by a longer recording ----------------------------------------------------
"$STEMS_FIXTURE" write-song "$song" 7 330 || fail "could not replace the song"
launch_app
wait_for "the song row" widget_visible songRow-0
click_widget songRow-0
wait_for "the song" window_shown '^take — Ostinel$'
wait_for "the mixer" widget_visible stemMixerEmptyState
note="The saved “Standard 4-stem” split was not used: the song’s file has changed since it was made."
wait_for "the mixer's reason" widget_text_is stemStatusText "$note"
widget_text_is stemMixerEmptyTitle "No stems yet" || fail "the mixer says '$(widget_text stemMixerEmptyTitle)'"
widget_visible stemChannelStrip_drums && fail "the old recording's stems play"
# Not "Saved": that split is not one that plays. (Judging the full-size model at start takes a
# while on a slow machine.)
wait_for -x 3 "the base model offered as ready" widget_text_is stemModelButton_htdemucs_badge "Ready"
wait_for "the base model enabled" widget_enabled stemModelButton_htdemucs
wait_for "the new file's length" eval '[ "$(length_shown)" = "0:07.00" ]'
screenshot file-replaced >/dev/null

# --- The same model again: a new split of the loaded file ---------------------------------------
click_widget stemModelButton_htdemucs
split_or_strips() { widget_visible stemSplitProgressBar || widget_visible stemChannelStrip_drums; }
wait_for "a split or the stems" split_or_strips
widget_visible stemChannelStrip_drums && fail "the old recording's stems were handed back without a split"
screenshot splitting-again >/dev/null
wait_for -x 6 "the new stems" widget_visible stemChannelStrip_drums
wait_for "the new split recorded" json_true "$(library_file)" '.[0].stemReference.frameCount == 308700'
wait_for "the folder button" widget_text_is stemFolderButton "4 stems"
wait_for "the new file's length kept" eval '[ "$(length_shown)" = "0:07.00" ]'
widget_visible stemStatusText && fail "the mixer still says '$(widget_text stemStatusText)'"
screenshot split-again >/dev/null

scenario_end
