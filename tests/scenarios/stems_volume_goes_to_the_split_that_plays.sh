#!/usr/bin/env bash
# A song is split with the 4-stem model, then with the 6-stem model through the card, and the
# 4-stem split is made active again through the card. With the program closed, one of its files
# (vocals.wav) is deleted. At the next start the 6-stem split plays and the mixer says why the
# 4-stem one did not load; a volume set then goes to the split that plays: it is in library.json,
# it is there after a restart, and the broken 4-stem split stays the active one, for when its
# file comes back. Small random models, as the stem fixture installs them.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

find_stem_tools

song="$SCENARIO_SCRATCH/take.wav"
"$STEMS_FIXTURE" write-song "$song" 2 || fail "could not write the song"
"$STEMS_FIXTURE" install-model htdemucs || fail "could not install the 4-stem model"
"$STEMS_FIXTURE" install-model htdemucs_6s || fail "could not install the 6-stem model"

# stems_of MODEL -> the jq filter of the song's saved split of that model (active or history).
stems_of() { echo "[.[0].stemReferenceHistory[] | select(.modelName == \"$1\")][0]"; }

# --- Two splits, the 4-stem one active --------------------------------------------------------
start_with_song "$song"
open_stem_mixer
wait_for -x 3 "the 4-stem model offered" widget_enabled stemModelButton_htdemucs
click_widget stemModelButton_htdemucs
wait_for -x 6 "the 4-stem stems" widget_visible stemChannelStrip_vocals
wait_for "the card" widget_visible stemModelChangeButton
click_widget stemModelChangeButton
wait_for -x 6 "the 6-stem stems" widget_visible stemChannelStrip_guitar
wait_for "the 6-stem split recorded" json_true "$(library_file)" '.[0].stemReference.modelName == "htdemucs_6s"'
wait_for "the card offers the saved 4-stem split" widget_text_is stemModelChangeBadge "Saved"
click_widget stemModelChangeButton
wait_for "the 6-stem strips gone" widget_hidden stemChannelStrip_guitar
widget_visible stemChannelStrip_vocals || fail "the 4-stem strips are not shown"
wait_for "the 4-stem split active" json_true "$(library_file)" '.[0].stemReference.modelName == "htdemucs"'
json_true "$(library_file)" '.[0].stemReferenceHistory | length == 2' || fail "the two splits are not both kept"
quit_app

# --- One file of the active split deleted -----------------------------------------------------
vocals="$(json_value "$(library_file)" '.[0].stemReference.stems[] | select(.name == "vocals") | .relativePath')"
[ -n "$vocals" ] || fail "no vocals stem in the active split"
rm -- "$XDG_DATA_HOME/Ostinel/Stems/$vocals" || fail "could not delete $vocals"

launch_app
wait_for "the song row" widget_visible songRow-0
click_widget songRow-0
wait_for "the song" window_shown '^take — Ostinel$'
wait_for -x 3 "the 6-stem split plays" widget_visible stemChannelStrip_guitar
wait_for "the mixer's reason" widget_text_is stemStatusText \
    "The saved “Standard 4-stem” split could not be loaded: Saved stem file is missing: vocals.wav"
screenshot six-stem-plays >/dev/null

# --- A volume set on the split that plays -----------------------------------------------------
set -- $(widget_rect stemVolumeSlider_bass) || fail "no bass slider"
click_at $(($1 + $3 * 2 / 5)) $(($2 + $4 / 2))
wait_for "the bass volume moved" eval '[ "$(widget_text stemVolumePercent_bass)" != "100%" ]'
bass="$(widget_text stemVolumePercent_bass)"
log "bass set to $bass"
wanted="${bass%\%}"
stored_percent() { json_value "$(library_file)" "$(stems_of htdemucs_6s).stems[] | select(.name == \"bass\") | (.volume * 100 | round)"; }
wait_for "the bass volume stored with the 6-stem split" eval '[ "$(stored_percent)" = "$wanted" ]'
json_true "$(library_file)" '.[0].stemReference.modelName == "htdemucs"' ||
    fail "the broken 4-stem split is no longer the active one"
json_true "$(library_file)" "$(stems_of htdemucs).stems[] | select(.name == \"bass\") | .volume == 1" ||
    fail "the volume went to the 4-stem split, which does not play"
screenshot volume-set >/dev/null

# --- A restart: the volume is there -----------------------------------------------------------
relaunch
wait_for "the song row" widget_visible songRow-0
click_widget songRow-0
wait_for "the song" window_shown '^take — Ostinel$'
wait_for -x 3 "the 6-stem split plays" widget_visible stemChannelStrip_guitar
wait_for "the bass volume kept" widget_text_is stemVolumePercent_bass "$bass"
[ "$(stored_percent)" = "$wanted" ] || fail "library.json lost the bass volume"
screenshot after-restart >/dev/null

scenario_end
