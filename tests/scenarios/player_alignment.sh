#!/usr/bin/env bash
# The beat-grid alignment panel: its wide form at full width, its narrow form at the window's
# minimum size with the stem mixer open (the window then stops wider, to hold the column beside
# the mixer; Align mode leaves that size alone and shows the waveform above the panel), nudges
# saved to the song, and Done.
# A screen wide enough for the panel's one-row form beside the library.
SCENARIO_SCREEN="${SCENARIO_SCREEN:-1920x1080x24}"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/align.wav"
sox -n -r 44100 -c 2 "$song" synth 12 sine 220 vol 0.3

# inside "x y w h" "X Y W H": the first rectangle lies within the second.
inside() {
    local a=($1) b=($2)
    [ "${a[0]}" -ge "${b[0]}" ] && [ "${a[1]}" -ge "${b[1]}" ] &&
        [ $((a[0] + a[2])) -le $((b[0] + b[2])) ] && [ $((a[1] + a[3])) -le $((b[1] + b[3])) ]
}
controls=(playPauseButton currentTimestampLabel loopToggleButton speedDial speedTextField speedResetButton
    bpmDial bpmTextField countInToggleButton countInBeatsField tapTempoButton setDownbeatButton
    alignMetronomeButton metronomeToggleButton doneAlignMetronomeButton beatsPerDownbeatPicker
    nudgeBeatOffsetButton_minus10ms nudgeBeatOffsetButton_minus1ms nudgeBeatOffsetButton_plus1ms
    nudgeBeatOffsetButton_plus10ms)
# Every control is shown whole inside the window and the player. At the minimum size the column
# is taller than the window: it scrolls (nothing is cut off), so there the check is made twice,
# at the top of the column and scrolled to its end, each for the controls in view.
in_view() {
    local rect window="$2"
    rect="$(widget_rect "$1")" || return 1
    inside "$rect" "$window"
}
check_controls() {
    local window pane
    read -r wx wy ww wh _ <<<"$(window_rect 'Ostinel$')"
    window="$wx $wy $ww $wh"
    pane="$(widget_rect playerView)" || fail "no player"
    for name in "${controls[@]}"; do
        local rect
        rect="$(widget_rect "$name")" || fail "$name is not shown ($1)"
        inside "$rect" "$window" || fail "$name ($rect) is outside the window ($window) ($1)"
        inside "$rect" "$pane" || fail "$name ($rect) is outside the player ($pane) ($1)"
    done
}

launch_app
add_first_song "$song"
wait_for "the player" widget_visible alignMetronomeButton

# --- Full width ---------------------------------------------------------------------------------
resize_window 1900 1000
if widget_checked stemMixerToggleButton; then click_widget stemMixerToggleButton; fi
click_widget alignMetronomeButton
wait_for "the alignment panel" widget_visible alignmentPanel
wait_for "the wide form" widget_text_is nudgeBeatOffsetButton_minus10ms "-10 ms"
check_controls "full width"
screenshot alignment-full-width >/dev/null

# --- Minimum size with the mixer open ------------------------------------------------------------
click_widget stemMixerToggleButton
wait_for "the mixer" widget_checked stemMixerToggleButton
resize_window 800 600
wait_for "the narrow form" widget_text_is nudgeBeatOffsetButton_minus10ms "−10 ms"
read -r _ _ ww wh _ <<<"$(window_rect 'Ostinel$')"
# The window stops at the width that holds the column beside the mixer.
[ "$ww" -ge 800 ] || fail "the window is $ww wide, below its minimum"
shot="$(screenshot alignment-minimum-with-mixer)"
read -r mx my mw mh <<<"$(widget_rect stemMixerInspector)" || fail "no mixer column"
[ "$mw" -eq 320 ] || fail "the mixer column is $mw wide"
# The column takes the width the mixer leaves: nothing of it lies under the mixer.
read -r px py pw ph <<<"$(widget_rect alignmentPanel)"
[ $((px + pw)) -le "$mx" ] || fail "the alignment panel ($px+$pw) runs under the mixer at $mx"
read -r cx cy cw ch <<<"$(widget_rect playerMainColumn)"
[ $((cx + cw)) -le "$mx" ] || fail "the main column ($cx+$cw) runs under the mixer at $mx"
# Done, then "a" again: the window keeps its size, and the waveform shows beside the panel.
click_widget doneAlignMetronomeButton
wait_for "the panel to close" widget_hidden alignmentPanel
size="$(window_rect "$MAIN_WINDOW" | cut -d' ' -f3,4)"
key a
wait_for "the alignment panel" widget_visible alignmentPanel
column="$(widget_rect playerMainColumn)"
wait_for "the waveform in the column" in_view waveformView "$column"
in_view alignmentPanel "$column" || fail "the alignment panel is outside the column ($column)"
[ "$(window_rect "$MAIN_WINDOW" | cut -d' ' -f3,4)" = "$size" ] ||
    fail "Align mode resized the window from $size to $(window_rect "$MAIN_WINDOW" | cut -d' ' -f3,4)"

# --- Mixer closed at the minimum size: everything whole, nudges save -------------------------------
click_widget stemMixerToggleButton
wait_for "the mixer to close" widget_hidden stemMixerInspector
resize_window 800 600
read -r wx wy ww wh _ <<<"$(window_rect 'Ostinel$')"
window="$wx $wy $ww $wh"
screenshot alignment-minimum >/dev/null
seen=()
for name in "${controls[@]}"; do in_view "$name" "$window" && seen+=("$name"); done
read -r cx cy cw ch <<<"$(widget_rect playerMainColumn)"
xdotool mousemove --sync $((cx + 20)) $((cy + ch / 2))
for _ in 1 2 3 4 5 6 7 8 9 10; do xdotool click 5; done
wait_for "the column scrolled to its end" in_view bpmDial "$window"
screenshot alignment-minimum-scrolled >/dev/null
for name in "${controls[@]}"; do in_view "$name" "$window" && seen+=("$name"); done
for name in "${controls[@]}"; do
    printf '%s\n' "${seen[@]}" | grep -qx "$name" || fail "$name was never shown whole at the minimum size"
done
# Back to the top for the panel's buttons.
for _ in 1 2 3 4 5 6 7 8 9 10; do xdotool click 4; done
wait_for "the panel in view" in_view doneAlignMetronomeButton "$window"
click_widget nudgeBeatOffsetButton_plus10ms
click_widget nudgeBeatOffsetButton_plus10ms
click_widget nudgeBeatOffsetButton_minus1ms
wait_for "the nudged offset saved" json_true "$(library_file)" '(.[0].beatOffset - 0.019 | fabs) < 1e-9'
click_widget doneAlignMetronomeButton
wait_for "the panel to close" widget_hidden alignmentPanel

scenario_end
