#!/usr/bin/env bash
# A library.json restored from a backup made before the split, and the song file touched since
# (its audio the same): at the next start the split's folder is taken back as the song's split,
# with the volume the musician had set, and the window says so once, as it says once that a
# split was killed before its stems were in place. Nothing in the stems root
# is removed or changed but the staging folder of a killed split: not the split, not a folder
# reduced by hand, not another recording's split of the same name. The model is a small network
# with random weights installed into the private data folder.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
install_model_and_song "$song" 20
stems_root="$XDG_DATA_HOME/Ostinel/Stems"
library="$(library_file)"

start_with_song "$song"
wait_for "the song in the library" json_true "$library" 'length == 1'
cp "$library" "$SCENARIO_SCRATCH/library.backup.json"
open_stem_mixer
wait_for "the model offered" widget_enabled stemModelButton_htdemucs
click_widget stemModelButton_htdemucs
wait_for -x 6 "the split recorded" json_true "$library" '.[0].stemReference.stems | length == 4'
folder="$(json_value "$library" '.[0].stemReference.stems[0].relativePath' | cut -d/ -f1)"

# The drums turned down in the mixer.
wait_for "the drums strip" widget_visible stemVolumeSlider_drums
set -- $(widget_rect stemVolumeSlider_drums) || fail "no drums slider"
click_at $(($1 + $3 / 4)) $(($2 + $4 / 2))
wait_for "the drums volume moved" eval '[ "$(widget_text stemVolumePercent_drums)" != "100%" ]'
drums="$(json_value "$library" '.[0].stemReference.stems[] | select(.name == "drums") | .volume')"
wait_for "the folder keeps the volume" json_true "$stems_root/$folder/split.json" \
    ".stems[] | select(.name == \"drums\") | .volume == $drums"
log "drums at $drums"
quit_app

# The backup restored; the song file re-written with the same bytes and touched.
cp "$SCENARIO_SCRATCH/library.backup.json" "$library"
cp "$song" "$song.copy" && mv "$song.copy" "$song" && touch "$song"
# A copy of the split reduced by hand to two stems; another recording's split of the same name,
# copied in from another data folder; the staging folder of a split killed while writing.
kept="$stems_root/groove-1700000000-0badf00d"
mkdir -p "$kept"
cp "$stems_root/$folder/bass.wav" "$stems_root/$folder/drums.wav" "$kept/"
other="$stems_root/groove-1700000100-0ddba11a"
cp -r "$stems_root/$folder" "$other"
jq '.sourceAudioFingerprint = "v1-'"$(printf 'b%.0s' $(seq 64))"'"' "$stems_root/$folder/split.json" >"$other/split.json"
staging="$stems_root/.groove-1700000200-0000beef.partial"
mkdir -p "$staging"
cp "$stems_root/$folder/bass.wav" "$staging/"
before="$(cd "$stems_root" && find . -path ./.groove-1700000200-0000beef.partial -prune -o -type f -print0 |
    sort -z | xargs -0 sha256sum)"

launch_app
wait_for "the split taken back" json_true "$library" \
    ".[0].stemReference.stems | length == 4 and all(.relativePath | startswith(\"$folder/\"))"
json_true "$library" ".[0].stemReference.stems[] | select(.name == \"drums\") | .volume == $drums" ||
    fail "the drums came back at $(json_value "$library" '.[0].stemReference.stems[] | select(.name == "drums") | .volume')"
wait_for "the notice" widget_visible file-notice
# The killed split is told too, once.
widget_text_is file-notice-text "Found the stems of “groove” from an earlier split and took them back
The split of “groove” was interrupted before its stems were in place; split it again to have them." ||
    fail "the notice says: $(widget_text file-notice-text)"
[ -d "$staging" ] && fail "the staging folder is still there"
after="$(cd "$stems_root" && find . -type f -print0 | sort -z | xargs -0 sha256sum)"
[ "$after" = "$before" ] || fail "the stems root changed: $(diff <(echo "$before") <(echo "$after"))"
widget_visible stemChannelStrip_bass || click_widget songRow-0
wait_for -x 2 "the taken-back stems" widget_visible stemChannelStrip_bass
wait_for "the folder button" widget_text_is stemFolderButton "4 stems"
[ "$(widget_text stemVolumePercent_drums)" != "100%" ] || fail "the drums play at 100%"
screenshot taken-back >/dev/null
grep -q "Took back the split folder: .*$folder" "$APP_LOG" || fail "no line says the split was taken back"
quit_app

# The next start says nothing and changes nothing.
launch_app
wait_for "the song row" widget_visible songRow-0
widget_hidden file-notice || fail "the notice shows again: $(widget_text file-notice-text)"
after="$(cd "$stems_root" && find . -type f -print0 | sort -z | xargs -0 sha256sum)"
[ "$after" = "$before" ] || fail "the second start changed the stems root"

scenario_end
