#!/usr/bin/env bash
# "]" and "[" held down in the real window (X repeats them 25 times a second after a delay, as a
# release and a press with one time stamp each): one step each, and nothing more after the key
# is let go. Qt marks only some of those repeats as such; the rest stepped the speed as presses.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/tone.wav"
sox -n -r 44100 -c 2 "$song" synth 20 sine 220 vol 0.3

launch_app
add_first_song "$song"
wait_for "the waveform" widget_visible waveformView
speed_is() { widget_text_is speedTextField "$1"; }

# Held for 2 s (the length of the hold is the input here, not a wait for a state), then "m": the
# window takes keys in order, so once the metronome has turned, every repeat has been taken.
hold() {
    xdotool keydown "$1"
    sleep 2
    xdotool keyup "$1"
}
hold bracketright
key m
wait_for "metronome on" widget_checked metronomeToggleButton
speed_is 1.05 || fail "a held ] stepped the speed to $(widget_text speedTextField), not 1.05"
screenshot after-held-bracketright >/dev/null

hold bracketleft
key m
metronome_off() { ! widget_checked metronomeToggleButton; }
wait_for "metronome off" metronome_off
speed_is 1.00 || fail "a held [ stepped the speed to $(widget_text speedTextField), not 1.00"

scenario_end
