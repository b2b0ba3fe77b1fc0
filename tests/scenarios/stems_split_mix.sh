#!/usr/bin/env bash
# The stem mixer as a musician uses it: open the mixer, split the song with an installed model
# and watch the progress, mute one stem and solo another, turn a stem down, then relaunch and
# find the stems and the volume back. The model is a small network with random weights that
# the scenario installs into the private data folder, as a finished download leaves it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
install_model_and_song "$song" 40

stem_volume() { json_value "$(library_file)" ".[0].stemReference.stems[] | select(.name == \"$1\") | .volume"; }
centre_of() {
    local x y w h
    read -r x y w h <<<"$(widget_rect "$1")" || fail "no widget $1"
    echo "$((x + w / 2)) $((y + h / 2))"
}

start_with_song "$song"

# --- Open the mixer: the model choice of a song without stems ---------------------------------
open_stem_mixer
wait_for "the base model offered" widget_enabled stemModelButton_htdemucs
widget_text_is stemModelButton_htdemucs_badge "Ready" || fail "the installed model's badge is '$(widget_text stemModelButton_htdemucs_badge)'"
widget_enabled stemModelButton_htdemucs_6s && fail "a model this build cannot fetch must be disabled"
widget_text_is stemModelButton_htdemucs_6s_badge "Not available in this build" ||
    fail "the six-stem badge is '$(widget_text stemModelButton_htdemucs_6s_badge)'"
screenshot mixer-empty >/dev/null

# --- Split and watch the progress -------------------------------------------------------------
click_widget stemModelButton_htdemucs
wait_for "the split's progress" widget_visible stemSplitProgressBar
percent_shown() { [[ "$(widget_text stemStatusPercent)" =~ ^[0-9]+%$ ]] && widget_visible stemStatusPercent; }
wait_for "the percentage beside the status" percent_shown
widget_visible stemSplitCancelButton || fail "no Cancel beside the progress"
widget_hidden stemModelButton_htdemucs || fail "the model buttons stay while the split runs"
first="$(widget_text stemStatusPercent)"
screenshot splitting >/dev/null
wait_for -x 6 "the stems" widget_visible stemChannelStrip_drums
log "split ran from $first to the strips"
wait_for "the split recorded" json_true "$(library_file)" '.[0].stemReference.stems | length == 4'
wait_for "the folder button" widget_text_is stemFolderButton "4 stems"
for stem in bass drums vocals other; do
    widget_visible "stemChannelStrip_$stem" || fail "no strip for $stem"
    widget_text_is "stemVolumePercent_$stem" "100%" || fail "$stem starts at $(widget_text "stemVolumePercent_$stem")"
done
# "other" ends the list.
read -r _ y_vocals _ _ <<<"$(widget_rect stemChannelStrip_vocals)"
read -r _ y_other _ _ <<<"$(widget_rect stemChannelStrip_other)"
[ "$y_other" -gt "$y_vocals" ] || fail "the other stem is not last"
widget_visible stemModelChangeCard || fail "no model change card"

# The info button of the model change card opens its explanation and closes it again.
click_widget stemModelChangeInfoButton
wait_for "the info popover" widget_visible stemModelChangeInfoPopover
screenshot info-popover >/dev/null
click_widget stemModelChangeInfoButton
wait_for "the info popover to close" widget_hidden stemModelChangeInfoPopover

# --- Mute, solo and a volume ------------------------------------------------------------------
click_widget stemMuteButton_drums
wait_for "drums muted" widget_checked stemMuteButton_drums
click_widget stemSoloButton_vocals
wait_for "vocals soloed" widget_checked stemSoloButton_vocals
widget_checked stemSoloButton_bass && fail "solo went to the wrong stem"
read -r sx sy sw sh <<<"$(widget_rect stemVolumeSlider_bass)"
drag $((sx + sw - 9)) $((sy + sh / 2)) $((sx + 9 + (sw - 18) * 30 / 100)) $((sy + sh / 2))
wait_for "the bass volume stored" json_true "$(library_file)" \
    '(.[0].stemReference.stems[] | select(.name == "bass") | .volume) < 0.4'
bass="$(stem_volume bass)"
percent="$(python3 -c "import math; v=$bass; print(int(math.floor(v*100+0.5)))")%"
wait_for "the bass percentage" widget_text_is stemVolumePercent_bass "$percent"
shot="$(screenshot mixed)"
# The muted drums' M button is drawn in red.
read -r mx my mw mh <<<"$(widget_rect stemMuteButton_drums)"
read -r r g b <<<"$(pixel "$shot" $((mx + 4)) $((my + mh / 2)))"
[ "$r" -gt $((g + 60)) ] || fail "the drums' mute button is not red ($r $g $b)"

# --- Relaunch: the stems and the volume are back ----------------------------------------------
relaunch
wait_for "the song row" widget_visible songRow-0
widget_visible stemChannelStrip_drums || click_widget songRow-0
wait_for -x 2 "the saved stems" widget_visible stemChannelStrip_bass
wait_for "the stored bass volume" widget_text_is stemVolumePercent_bass "$percent"
widget_checked stemMuteButton_drums && fail "mute is not stored with the song"
wait_for "the folder button" widget_text_is stemFolderButton "4 stems"
screenshot relaunched >/dev/null

# The same column in the dark appearance.
relaunch OSTINEL_APPEARANCE=dark
wait_for "the song row" widget_visible songRow-0
widget_visible stemChannelStrip_drums || click_widget songRow-0
wait_for -x 2 "the saved stems" widget_visible stemChannelStrip_bass
read -r px py pw ph <<<"$(widget_rect stemMixerPanel)"
shot="$(screenshot relaunched-dark)"
colour_near "$(pixel "$shot" $((px + pw - 6)) $((py + ph - 6)))" 100f0f 16 ||
    fail "the dark column's background is $(pixel "$shot" $((px + pw - 6)) $((py + ph - 6)))"

scenario_end
