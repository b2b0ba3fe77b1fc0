#!/usr/bin/env bash
# A song is split, then its file is replaced by another take of exactly the same length (the
# same recording reversed with sox), once while the program runs and once while it is closed.
# Each time, selecting the song does not play the old take's stems: the mixer says why, and
# asking for the same model again splits the take that is loaded now. An earlier take given back
# plays its own split at once, found in the stems folder though the song no longer names it. The model is a small
# network with random weights (the stems fixture maker).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

command -v sox >/dev/null || fail "sox is needed to reverse the take"
song="$SCENARIO_SCRATCH/take.wav"
other="$SCENARIO_SCRATCH/other.wav"
install_model_and_song "$song" 2
"$STEMS_FIXTURE" write-song "$other" 1 330 || fail "could not write the other song"

# reverse_take: writes the take backwards over itself: as many frames, as many bytes.
reverse_take() {
    local size
    size="$(stat -c %s "$song")"
    sox "$song" "$SCENARIO_SCRATCH/reversed.wav" reverse || fail "sox could not reverse the take"
    mv -f "$SCENARIO_SCRATCH/reversed.wav" "$song"
    [ "$(stat -c %s "$song")" = "$size" ] || fail "the reversed take has another size"
}
take='.[] | select(.title == "take") | .stemReference'
note="The saved “Standard 4-stem” split was not used: the song’s file has changed since it was made."

# split_again WHAT: the song shows no stems and says why; the base model splits it anew.
split_again() {
    local before
    before="$(json_value "$(library_file)" "$take | .stems[0].relativePath")"
    wait_for "the mixer" widget_visible stemMixerEmptyState
    wait_for "the mixer's reason" widget_text_is stemStatusText "$note"
    widget_text_is stemMixerEmptyTitle "No stems yet" || fail "the mixer says '$(widget_text stemMixerEmptyTitle)'"
    widget_visible stemChannelStrip_drums && fail "the old take's stems play"
    widget_visible stemFolderButton && fail "the mixer offers the old take's $(widget_text stemFolderButton)"
    wait_for "the base model offered as ready" widget_text_is stemModelButton_htdemucs_badge "Ready"
    wait_for "the base model enabled" widget_enabled stemModelButton_htdemucs
    screenshot "$1-replaced" >/dev/null

    click_widget stemModelButton_htdemucs
    wait_for -x 3 "the new stems" widget_visible stemChannelStrip_drums
    wait_for "the new split recorded" eval \
        "[ \"\$(json_value \"\$(library_file)\" '$take | .stems[0].relativePath')\" != '$before' ]"
    json_true "$(library_file)" "$take | .frameCount == 88200" || fail "the new split is not of the 2 s take"
    wait_for "the folder button" widget_text_is stemFolderButton "4 stems"
    widget_visible stemStatusText && fail "the mixer still says '$(widget_text stemStatusText)'"
    screenshot "$1-split-again" >/dev/null
}

# --- Split the take ----------------------------------------------------------------------------
start_with_songs "$other" "$song"
select_song songRow-0 take
open_stem_mixer
wait_for "the model offered" widget_text_is stemModelButton_htdemucs_badge "Ready"
wait_for "the base model enabled" widget_enabled stemModelButton_htdemucs
click_widget stemModelButton_htdemucs
wait_for -x 3 "the stems" widget_visible stemChannelStrip_drums
wait_for "the split recorded with its take" json_true "$(library_file)" \
    "$take | .frameCount == 88200 and (.sourceAudioFingerprint | startswith(\"v1-\")) and .sourceFileSize > 0"

# --- Replaced while the program runs -----------------------------------------------------------
select_song songRow-1 other
reverse_take
select_song songRow-0 take
split_again open

# --- Replaced while the program is closed ------------------------------------------------------
# By a third take (the same one at half the volume): reversed again it would be the first take,
# whose split is still on disk and would be taken back (below).
quit_app
cp "$song" "$SCENARIO_SCRATCH/reversed-take.wav"
sox "$song" "$SCENARIO_SCRATCH/quieter.wav" vol 0.5 || fail "sox could not make the take quieter"
mv -f "$SCENARIO_SCRATCH/quieter.wav" "$song"
launch_app
select_song songRow-0 take
split_again closed

# The new take's own split plays when it is opened again.
select_song songRow-1 other
select_song songRow-0 take
wait_for "the saved stems of this take" widget_visible stemChannelStrip_drums
widget_visible stemStatusText && fail "the mixer says '$(widget_text stemStatusText)'"

# --- An earlier take given back -----------------------------------------------------------------
# The reversed take's file again: its split, which the song no longer names, plays at once.
select_song songRow-1 other
before="$(json_value "$(library_file)" "$take | .stems[0].relativePath")"
cp "$SCENARIO_SCRATCH/reversed-take.wav" "$song"
select_song songRow-0 take
wait_for "the earlier take's stems" widget_visible stemChannelStrip_drums
wait_for "its split recorded again" eval \
    "[ \"\$(json_value \"\$(library_file)\" '$take | .stems[0].relativePath')\" != '$before' ]"
widget_visible stemStatusText && fail "the mixer says '$(widget_text stemStatusText)'"
screenshot earlier-take-back >/dev/null

scenario_end
