#!/usr/bin/env bash
# The player's controls as a musician uses them: a drag on the speed dial reaches library.json
# within a second; bad values typed into the speed, BPM and count-in fields are refused or
# clamped and the fields show the value in force; count-in and metronome switched on stay on
# after a relaunch.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
sox -n -r 44100 -c 2 "$song" synth 20 sine 440 vol 0.3

centre_of() {
    local x y w h
    read -r x y w h <<<"$(widget_rect "$1")" || fail "no widget $1"
    echo "$((x + w / 2)) $((y + h / 2))"
}
# set_field NAME TEXT: replaces a field's text and presses Return.
set_field() {
    click_widget "$1"
    key ctrl+a
    type_text "$2"
    key Return
}
stored() { json_value "$(library_file)" ".[0].$1"; }

launch_app
add_first_song "$song"
wait_for "the player" widget_visible speedDial
wait_for "the song in the library" json_true "$(library_file)" 'length == 1'
screenshot loaded >/dev/null

# --- The speed dial: 100 px to the right is half the range, 1.00 -> 1.75 ---------------------
read -r cx cy <<<"$(centre_of speedDial)"
drag "$cx" "$cy" $((cx + 100)) "$cy"
wait_for "library.json following the dial (1.75)" json_true "$(library_file)" '(.[0].playbackSpeed - 1.75 | fabs) < 1e-6'
wait_for "the speed field" widget_text_is speedTextField "1.75"
screenshot after-speed-drag >/dev/null

# --- Bad values -------------------------------------------------------------------------------
set_field speedTextField "abc"
wait_for "the speed text restored" widget_text_is speedTextField "1.75"
set_field speedTextField "1e300"
wait_for "the speed clamped" widget_text_is speedTextField "2.00"
wait_for "the clamped speed saved" json_true "$(library_file)" '.[0].playbackSpeed == 2'

for bad in inf nan 0 1e300 "120,5,0"; do
    set_field bpmTextField "$bad"
    wait_for "the BPM text restored after '$bad'" widget_text_is bpmTextField "120.0"
    wait_for "the word beside the BPM field after '$bad'" widget_visible bpmFieldNotice
done
# Typed without Return, then a click elsewhere: nothing is applied.
click_widget bpmTextField
key ctrl+a
type_text "200"
read -r px py pw ph <<<"$(widget_rect playerView)"
click_at $((px + 12)) $((py + ph - 12))
wait_for "the BPM text restored after leaving" widget_text_is bpmTextField "120.0"
set_field bpmTextField "96.5"
wait_for "the BPM field" widget_text_is bpmTextField "96.5"
wait_for "the tempo saved" json_true "$(library_file)" '.[0].bpm == 96.5'

# --- Count-in and metronome ---------------------------------------------------------------------
widget_enabled countInBeatsField && fail "the beats field must be disabled while count-in is off"
click_widget countInToggleButton
wait_for "count-in on" widget_checked countInToggleButton
wait_for "the beats field enabled" widget_enabled countInBeatsField
set_field countInBeatsField "40"
wait_for "the beats clamped" widget_text_is countInBeatsField "32"
set_field countInBeatsField "1e300"
wait_for "the beats text restored" widget_text_is countInBeatsField "32"
wait_for "the word under the controls" widget_visible countInBeatsFieldNotice
screenshot beats-refused >/dev/null
set_field countInBeatsField "3"
wait_for "three beats" widget_text_is countInBeatsField "3"
click_widget metronomeToggleButton
wait_for "metronome on" widget_checked metronomeToggleButton
wait_for "the settings saved" json_true "$(library_file)" \
    '.[0].isCountInEnabled == true and .[0].isMetronomeEnabled == true and .[0].countInBeats == 3'
screenshot count-in-and-metronome-on >/dev/null

# --- Relaunch: still on -----------------------------------------------------------------------
relaunch
if ! widget_visible speedDial; then
    wait_for "the song row" widget_visible songRow-0
    click_widget songRow-0
fi
wait_for "the player after relaunch" widget_visible speedDial
wait_for "count-in still on" widget_checked countInToggleButton
wait_for "metronome still on" widget_checked metronomeToggleButton
widget_text_is countInBeatsField "3" || fail "beats field shows '$(widget_text countInBeatsField)'"
widget_text_is bpmTextField "96.5" || fail "BPM field shows '$(widget_text bpmTextField)'"
widget_text_is speedTextField "2.00" || fail "speed field shows '$(widget_text speedTextField)'"
screenshot after-relaunch >/dev/null

scenario_end
