#!/usr/bin/env bash
# The loop toggle clicked twice at one place, at 1100×720 and at the minimum size 800×600: the
# first click turns the loop on (Notate appears), the second, at the very same point, turns it
# off again. Nothing in the transport row moves as Notate comes and goes, and Notate is never
# pressed (the transcription tool stays closed).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
sox -n -r 44100 -c 2 "$song" synth 20 sine 330 vol 0.3

# The places of the transport row's controls and the panels beside it.
places() {
    local name
    for name in playPauseButton currentTimestampLabel loopToggleButton speedDial bpmDial; do
        printf '%s=%s;' "$name" "$(widget_rect "$name")"
    done
}
loop_off() { ! widget_checked loopToggleButton; }
loop_stored() { json_true "$(library_file)" ".[0].loopStart != null and .[0].loopEnd != null"; }
no_loop_stored() { json_true "$(library_file)" ".[0].loopStart == null and .[0].loopEnd == null"; }

start_with_song "$song"
wait_for "the waveform" widget_visible waveformView
wid="$(xdotool getactivewindow)"

for size in "1100 720" "800 600"; do
    read -r w h <<<"$size"
    xdotool windowsize --sync "$wid" "$w" "$h" || true
    wait_for "the ${w}×${h} window" size_is "$w $h"
    wait_for "the loop toggle" widget_visible loopToggleButton
    widget_checked loopToggleButton && fail "a loop is on before the first click at ${w}×${h}"
    widget_hidden notateButton || fail "Notate shows without a loop at ${w}×${h}"
    before="$(places)"
    read -r lx ly lw lh <<<"$(widget_rect loopToggleButton)"
    x=$((lx + lw / 2))
    y=$((ly + lh / 2))
    log "${w}×${h}: loop toggle at $lx $ly $lw $lh, clicked at $x,$y"
    screenshot "${w}x${h}-no-loop" >/dev/null

    click_at "$x" "$y"
    wait_for "the loop on" widget_checked loopToggleButton
    wait_for "Notate" widget_visible notateButton
    wait_for "the loop in library.json" loop_stored
    [ "$(places)" = "$before" ] || fail "the transport row moved when Notate came at ${w}×${h}: $before -> $(places)"
    screenshot "${w}x${h}-loop-on" >/dev/null

    click_at "$x" "$y"
    wait_for "the loop off" loop_off
    wait_for "Notate gone" widget_hidden notateButton
    wait_for "no loop in library.json" no_loop_stored
    widget_hidden transcriptionView || fail "the second click pressed Notate at ${w}×${h}"
    [ "$(places)" = "$before" ] || fail "the transport row moved when Notate went at ${w}×${h}: $before -> $(places)"
    screenshot "${w}x${h}-loop-off" >/dev/null
done
scenario_end
