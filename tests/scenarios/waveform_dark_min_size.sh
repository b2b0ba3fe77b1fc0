#!/usr/bin/env bash
# The waveform in the dark appearance at the window's minimum size (800 x 600): the whole view
# with its overview strip and both time rows fits, the played part is drawn in the dark accent
# colour over the dark background, a loop is tinted, and the detailed line shows when zoomed in.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/dark-pulse.wav"
sox -n -r 44100 -c 2 "$song" synth 12 sine 220 tremolo 2 90 vol 0.8
duration=12
dark_background=100f0f
dark_accent=d8a028

read_geometry() {
    read -r vx vy vw vh <<<"$(widget_rect waveformView)" || fail "no waveform view"
}
x_of() { awk -v t="$1" -v d="$duration" -v x="$vx" -v w="$vw" 'BEGIN { printf "%d", x + t / d * w }'; }
area_top() { echo $((vy + 18)); }
band_middle() { echo $((vy + 18 + 22 + (vh - 68 - 42) / 2)); }
position() { widget_text currentTimestampLabel | awk -F: '{ printf "%.1f", $1 * 60 + $2 }'; }
position_near() { awk -v p="$(position)" -v t="$1" 'BEGIN { exit !(p > t - 0.1 && p < t + 0.1) }'; }
window_size_is() {
    local line
    line="$(window_rect "$MAIN_WINDOW")" || return 1
    set -- $line
    [ "$3" -eq "$1" ] && [ "$4" -eq "$2" ]
}
min_size() {
    local line
    line="$(window_rect "$MAIN_WINDOW")" || return 1
    set -- $line
    [ "$3" -eq 800 ] && [ "$4" -eq 600 ]
}
# The view lies whole inside the window.
view_inside_window() {
    local wx wy ww wh
    read -r wx wy ww wh _ <<<"$(window_rect "$MAIN_WINDOW")" || return 1
    read_geometry
    [ "$vx" -ge "$wx" ] && [ "$vy" -ge "$wy" ] && [ $((vx + vw)) -le $((wx + ww)) ] && [ $((vy + vh)) -le $((wy + wh)) ]
}

OSTINEL_APPEARANCE=dark launch_app
add_first_song "$song"
wait_for "the waveform" widget_text_is waveformView "0:00 – 0:12"

# --- The minimum size ---------------------------------------------------------------------------------
wid="$(xdotool getactivewindow)"
xdotool windowsize "$wid" 400 300
wait_for "the window at 800 x 600" min_size
wait_for "the waveform whole inside the window" view_inside_window
widget_visible waveformOverview || fail "the overview strip is hidden at the minimum size"
read_geometry
[ "$vw" -ge 300 ] || fail "the waveform is only $vw px wide at the minimum size"

click_at "$(x_of 4.0)" "$(band_middle)"
wait_for "the position at 4 s" position_near 4.0
drag "$(x_of 6.2)" "$(band_middle)" "$(x_of 8.7)" "$(band_middle)"
wait_for "a loop saved" json_true "$(library_file)" '.[0].loopStart != null'
shot="$(screenshot dark-minimum-size)"

# Dark background above the band away from ticks and loop, the dark accent on the played bars
# (the bars stand every 3 px from the area's left edge), the loop tinted.
bars_x=$((vx + 3 * 20))
colour_near "$(pixel "$shot" "$bars_x" "$(band_middle)")" "$dark_accent" 24 ||
    fail "a played bar is $(pixel "$shot" "$bars_x" "$(band_middle)"), not the dark accent"
quiet_x=$(($(x_of 11.25) + 1))
colour_near "$(pixel "$shot" "$quiet_x" $(($(area_top) + 30)))" "$dark_background" 16 ||
    fail "the area's background is $(pixel "$shot" "$quiet_x" $(($(area_top) + 30))), not the dark background"
loop_colour="$(pixel "$shot" "$(x_of 7.25)" $(($(area_top) + 30)))"
colour_near "$loop_colour" "$dark_background" 16 && fail "the loop region is not tinted ($loop_colour)"
[ "$(distinct_colours "$shot" "$vx" "$vy" "$vw" 14)" -gt 4 ] || fail "the visible-range row shows no text"

# --- Zoomed in to the detailed line ------------------------------------------------------------------
xdotool mousemove --sync $((vx + vw / 2 + 7)) $(($(area_top) + 40))
xdotool keydown ctrl
xdotool click --repeat 16 --delay 40 4
xdotool keyup ctrl
wait_for "the detailed zoom" widget_text_is waveformView "0:03 – 0:04"
shot="$(screenshot dark-minimum-size-detailed)"
[ "$(distinct_colours "$shot" "$vx" $(($(area_top) + 22)) "$vw" 100)" -gt 8 ] ||
    fail "the detailed line is not drawn"

scenario_end
