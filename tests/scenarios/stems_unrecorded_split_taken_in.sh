#!/usr/bin/env bash
# A kill between a split's last stem file and the library's record of it leaves a whole stems
# folder nothing names. At the next start the program takes it in as the song's split (the strips
# show, nothing is split again), and clears a half folder of the same song that another killed
# run left. The model is a small network with random weights installed into the private data
# folder.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
install_model_and_song "$song" 20
stems_root="$XDG_DATA_HOME/Ostinel/Stems"

start_with_song "$song"
open_stem_mixer
wait_for "the model offered" widget_enabled stemModelButton_htdemucs
click_widget stemModelButton_htdemucs
wait_for -x 6 "the split recorded" json_true "$(library_file)" '.[0].stemReference.stems | length == 4'
folder="$(json_value "$(library_file)" '.[0].stemReference.stems[0].relativePath' | cut -d/ -f1)"
quit_app

# As the kill leaves it: the folder whole, the library without its record. And a half folder
# of the same song from an earlier killed run.
library="$(library_file)"
jq '.[0] |= (del(.stemReference) | del(.stemReferenceHistory))' "$library" >"$library.new"
mv "$library.new" "$library"
half="$stems_root/groove-1700000000-0badf00d"
mkdir -p "$half"
cp "$stems_root/$folder/bass.wav" "$stems_root/$folder/drums.wav" "$half/"
log "unrecorded: $folder; half: $(basename "$half")"

launch_app
wait_for "the split taken in" json_true "$library" \
    ".[0].stemReference.stems | length == 4 and all(.relativePath | startswith(\"$folder/\"))"
[ -d "$half" ] && fail "the half folder is still there"
[ "$(ls "$stems_root" | wc -l)" = 1 ] || fail "the stems root holds: $(ls "$stems_root" | tr '\n' ' ')"
widget_visible stemChannelStrip_bass || click_widget songRow-0
wait_for -x 2 "the taken-in stems" widget_visible stemChannelStrip_bass
wait_for "the folder button" widget_text_is stemFolderButton "4 stems"
screenshot taken-in >/dev/null
grep -q "Recorded the unrecorded split: .*$folder" "$APP_LOG" || fail "no line says the split was taken in"

scenario_end
