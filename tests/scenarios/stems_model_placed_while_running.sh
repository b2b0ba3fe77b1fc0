#!/usr/bin/env bash
# A model put where the README says, while the program runs: the mixer first says where the two
# files go, then, shown again, offers the model as "Ready" without a relaunch, and splits a short
# song with it. The model is written by ostinel_make_random_checkpoint (full size, random
# weights), with no ".verified" marker, as a user following the README would do.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

find_stem_tools

song="$SCENARIO_SCRATCH/riff.wav"
"$STEMS_FIXTURE" write-song "$song" 2 || fail "could not write the song"
models="$XDG_DATA_HOME/Ostinel/Models"
folder="$models/veskit/v1/htdemucs"
[ -e "$models" ] && fail "the Models folder must start empty"

start_with_song "$song"

# --- No model yet: the mixer says where its files go ------------------------------------------
open_stem_mixer
wait_for "the base model's badge" widget_text_is stemModelButton_htdemucs_badge "Not available in this build"
widget_enabled stemModelButton_htdemucs && fail "a missing model must not be offered"
# The detail shown may break after "/", "_" and "." (zero-width spaces there).
detail_text() { widget_text "$1" | sed 's/\xe2\x80\x8b//g'; }
detail="$(detail_text stemModelButton_htdemucs_detail)"
expected="Put htdemucs_config.json and htdemucs.safetensors in ~/.local/share/Ostinel/Models/veskit/v1/htdemucs."
[ "$XDG_DATA_HOME" = "$HOME/.local/share" ] ||
    expected="Put htdemucs_config.json and htdemucs.safetensors in $folder."
[ "$detail" = "$expected" ] || fail "the base model's detail is '$detail', not '$expected'"
screenshot no-model >/dev/null

# --- The model is written while the program runs, with the mixer hidden -----------------------
click_widget stemMixerToggleButton
wait_for "the mixer hidden" widget_hidden stemMixerEmptyState
told="$("$CHECKPOINT_TOOL" "$folder" htdemucs 3)" || fail "the checkpoint tool failed: $told"
log "checkpoint tool: $(echo "$told" | tr '\n' ' ')"
grep -q "Ostinel finds the Base model there" <<<"$told" || fail "the tool does not say Ostinel finds it: $told"
[ -e "$folder/.verified" ] && fail "a model placed by hand has no marker"

# --- Shown again: offered as Ready, no relaunch -------------------------------------------------
click_widget stemMixerToggleButton
wait_for "the mixer column" widget_visible stemMixerEmptyState
SCENARIO_TIMEOUT=90 wait_for "the model offered" widget_text_is stemModelButton_htdemucs_badge "Ready"
wait_for "the model enabled" widget_enabled stemModelButton_htdemucs
detail="$(detail_text stemModelButton_htdemucs_detail)"
[ "$detail" = "Drums, bass, vocals, and other. Best default quality." ] || fail "the offered model's detail is '$detail'"
screenshot model-offered >/dev/null

# --- Split the song with it ---------------------------------------------------------------------
click_widget stemModelButton_htdemucs
SCENARIO_TIMEOUT=240 wait_for "the stems" widget_visible stemChannelStrip_drums
wait_for "the split recorded" json_true "$(library_file)" '.[0].stemReference.stems | length == 4'
json_true "$(library_file)" '.[0].stemReference.modelName == "htdemucs"' || fail "the split names another model"
for stem in bass drums other vocals; do
    widget_visible "stemChannelStrip_$stem" || fail "no strip for $stem"
done
wait_for "the folder button" widget_text_is stemFolderButton "4 stems"
screenshot split >/dev/null

scenario_end
