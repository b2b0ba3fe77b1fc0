#!/usr/bin/env bash
# On a 1000 × 700 screen, the window as it opens there, a song chosen in the list and the drum
# tool opened from a loop by keys: the player above the tool still shows the waves (the middle of
# the waveform, 80 px of it), not a strip of its ticks, with Play and "● Rec" in view.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SCENARIO_SCREEN=1000x700x24
scenario_begin
sox -n -r 44100 -c 2 "$SCENARIO_SCRATCH/song.wav" synth 20 sine 440 vol 0.3
write_library "$SCENARIO_SCRATCH/song.wav" "tune"

# waveform_shown PX: the waves (the middle band of the waveform view, PX high) lie inside the
# player pane, not scrolled away above its ticks and overview.
waveform_shown() {
    local wx wy ww wh px py pw ph middle
    read -r wx wy ww wh <<<"$(widget_rect waveformView)" || return 1
    read -r px py pw ph <<<"$(widget_rect playerView)" || return 1
    middle=$((wy + wh / 2))
    [ $((middle - $1 / 2)) -ge "$py" ] && [ $((middle + $1 / 2)) -le $((py + ph)) ] ||
        { echo "the waves' band at $((middle - $1 / 2))..$((middle + $1 / 2)), the pane at $py..$((py + ph))"; return 1; }
}
# inside_pane NAME PANE: NAME's rectangle lies whole inside PANE's.
inside_pane() {
    local x y w h ox oy ow oh
    read -r x y w h <<<"$(widget_rect "$1")" || return 1
    read -r ox oy ow oh <<<"$(widget_rect "$2")" || return 1
    [ "$x" -ge "$ox" ] && [ "$y" -ge "$oy" ] && [ $((x + w)) -le $((ox + ow)) ] && [ $((y + h)) -le $((oy + oh)) ] ||
        { echo "$1 at $x,$y ${w}x$h, $2 at $ox,$oy ${ow}x$oh"; return 1; }
}

launch_app
wait_for "the rows" widget_visible songRow-0
click_widget songRow-0
open_tool_on_loop
wait_for "the record button" widget_visible transcriptionRecordButton
wait_for "the waveform above the tool" waveform_shown 80
wait_for "Play in view" inside_pane playPauseButton playerView
wait_for "● Rec in view" inside_pane transcriptionRecordButton transcriptionView
screenshot tool-open >/dev/null
scenario_end
