#!/usr/bin/env bash
# The waveform under the mouse: a click seeks (and the part already played turns the accent
# colour), a drag at 120 bpm draws a loop that snaps out to whole beats, and dragging the loop's
# end edge while playing moves the edge and restarts playback once, from the loop's start, when
# the button is released.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

# Twelve seconds pulsing twice a second (120 bpm): wide enough beats at the whole-song zoom
# (more than 20 px each) that a loop snaps to single beats.
song="$SCENARIO_SCRATCH/pulse.wav"
sox -n -r 44100 -c 2 "$song" synth 12 sine 220 tremolo 2 90 vol 0.8
duration=12

# The main area lies 18 px below the view's top (the time row and its spacing) and is the view's
# width; its middle row crosses every bar of the dense waveform.
read_view() { read -r vx vy vw vh <<<"$(widget_rect waveformView)" || fail "no waveform view"; }
# x_of SECONDS -> the screen x of a time at the whole-song zoom.
x_of() { awk -v t="$1" -v d="$duration" -v x="$vx" -v w="$vw" 'BEGIN { printf "%d", x + t / d * w }'; }
band_middle() { echo $((vy + 18 + 22 + (vh - 68 - 42) / 2)); }
# The position label "m:ss.hh" in seconds.
position() {
    widget_text currentTimestampLabel | awk -F: '{ printf "%.2f", $1 * 60 + $2 }'
}
position_between() { awk -v p="$(position)" -v a="$1" -v b="$2" 'BEGIN { exit !(p >= a && p < b) }'; }
loop_is() { json_true "$(library_file)" ".[0].loopStart == $1 and .[0].loopEnd == $2"; }
# accent_columns SHOT FROM TO: how many bar columns of the band's middle row between two
# screen x (the bars stand every 3 px from the area's left edge) are in the accent colour 8a5a00.
accent_columns() {
    local first=$((vx + (($2 - vx + 2) / 3) * 3))
    [ "$3" -gt "$first" ] || { echo 0; return; }
    convert "$1" -crop "$(($3 - first))x1+$first+$(band_middle)" +repage -depth 8 txt:- |
        sed -nE 's/^([0-9]+),0: \(([0-9]+),([0-9]+),([0-9]+).*/\1 \2 \3 \4/p' |
        awk '$1 % 3 == 0 && ($2 - 138) ^ 2 < 400 && ($3 - 90) ^ 2 < 400 && $4 < 20 { n++ } END { print n + 0 }'
}

launch_app
add_first_song "$song"
wait_for "the waveform" widget_text_is waveformView "0:00 – 0:12"
wait_for "the tempo field" widget_text_is bpmTextField "120.0"
json_true "$(library_file)" '.[0].beatOffset == 0' || fail "the song's beat grid does not start at 0"
read_view
screenshot loaded >/dev/null

# --- A click seeks; the played part turns the accent colour ----------------------------------------
click_at "$(x_of 3.0)" "$(band_middle)"
wait_for "the position at 3 s" position_between 2.95 3.05
json_true "$(library_file)" '.[0].loopStart == null' || fail "a click must not touch the loop"
shot="$(screenshot after-seek)"
cursor="$(x_of 3.0)"
played="$(accent_columns "$shot" "$vx" $((cursor - 4)))"
unplayed="$(accent_columns "$shot" $((cursor + 4)) $((vx + vw)))"
[ "$played" -ge 20 ] || fail "only $played bars left of the cursor are in the accent colour"
[ "$unplayed" -eq 0 ] || fail "$unplayed bars right of the cursor are in the accent colour"

# --- A drag draws a loop snapped out to whole beats (0.5 s at 120 bpm) ---------------------------
# 2.25 s rounds down to beat 4 (2.0 s), 5.2 s rounds up to beat 11 (5.5 s).
drag "$(x_of 2.25)" "$(band_middle)" "$(x_of 5.2)" "$(band_middle)"
wait_for "the loop 2.0...5.5 s saved" loop_is 2 5.5
position_between 2.95 3.05 || fail "drawing a loop moved the position to $(position)"
screenshot loop-drawn >/dev/null

# A movement shorter than the drag's 5 px is a click: it seeks and leaves the loop alone.
x="$(x_of 7.0)"
xdotool mousemove --sync "$x" "$(band_middle)" mousedown 1 mousemove --sync $((x + 3)) "$(band_middle)" mouseup 1
wait_for "the position at 7 s" position_between 6.9 7.1
loop_is 2 5.5 || fail "a short drag changed the loop"

# --- Dragging the loop's end edge while playing ---------------------------------------------------
click_at "$(x_of 3.0)" "$(band_middle)"
wait_for "the position back at 3 s" position_between 2.95 3.05
click_widget playPauseButton
wait_for "playback past 4.2 s" position_between 4.2 5.5
# Grab the end edge (5.5 s) and pull it to 8.2 s: it snaps up to 8.5 s. On release playback
# restarts from the loop's start; without the restart it would still be past 4 s.
# The restart is an event: the program writes each start of the whole loop from its start ("🔁
# FilePlayer scheduled loop (full)"), while the start at 3 s above played the loop's rest first.
full_loops() { grep -ac "FilePlayer scheduled loop (full)" "$APP_LOG" || true; }
loops_before="$(full_loops)"
more_full_loops() { [ "$(full_loops)" -gt "$loops_before" ]; }
drag "$(x_of 5.5)" "$(band_middle)" "$(x_of 8.2)" "$(band_middle)"
wait_for "playback restarted at the loop's start" more_full_loops
wait_for "the loop 2.0...8.5 s saved" loop_is 2 8.5
# Still playing, and looping inside the new region.
wait_for "playback past 5.6 s (beyond the old end)" position_between 5.6 8.5
shot="$(screenshot loop-edge-dragged-while-playing)"
click_widget playPauseButton
# The loop's fill covers its span: the area's top rows between the edges are tinted, outside not.
top=$((vy + 18 + 4))
inside="$(pixel "$shot" "$(x_of 7.0)" "$top")"
outside="$(pixel "$shot" "$(x_of 10.0)" "$top")"
[ "$inside" != "$outside" ] || fail "the loop region is not drawn (inside $inside, outside $outside)"

scenario_end
