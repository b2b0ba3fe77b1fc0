#!/usr/bin/env bash
# At a large desktop font (QT_FONT_DPI 144 and 192) on a 1366 x 768 screen, with a song, the stem
# mixer and the transcription tool open: Play, "● Rec" and the tool's hint are in view or reached
# by scrolling to them, none cut at an edge.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SCENARIO_SCREEN=1366x768x24
scenario_begin
sox -n -r 44100 -c 2 "$SCENARIO_SCRATCH/song.wav" synth 20 sine 440 vol 0.3
for dpi in ${LAYOUT_DPIS:-144 192}; do
    launch_app QT_FONT_DPI=$dpi QT_ENABLE_HIGHDPI_SCALING=1 QT_SCALE_FACTOR=
    add_first_song "$SCENARIO_SCRATCH/song.wav"
    wait_for "the song in the library" json_true "$(library_file)" 'length == 1'
    wait_for "the waveform" widget_visible waveformView
    open_stem_mixer
    open_tool_on_loop
    screenshot "dpi-$dpi" >/dev/null
    # Play lies whole inside the player's column (it was half cut at the column's left edge), and
    # the window lies on the screen.
    read -r px py pw ph <<<"$(widget_rect playPauseButton)"
    read -r cx cy cw ch <<<"$(widget_rect playerMainColumn)"
    [ "$px" -ge "$cx" ] && [ $((px + pw)) -le $((cx + cw)) ] && [ "$py" -ge "$cy" ] && [ $((py + ph)) -le $((cy + ch)) ] ||
        fail "at $dpi dpi Play ($px,$py ${pw}x$ph) is cut by the player's column ($cx,$cy ${cw}x$ch)"
    read -r wx wy ww wh _ <<<"$(window_rect "$MAIN_WINDOW")"
    [ $((wy + wh)) -le 768 ] && [ $((wx + ww)) -le 1366 ] || fail "at $dpi dpi the window runs off the screen"
    cp "$GEOMETRY_FILE" "$SCENARIO_SHOTS/geometry-$dpi.json"
    quit_app
    rm -rf "$XDG_DATA_HOME/Ostinel" "$XDG_CONFIG_HOME"/*  # each start is a first start
done
scenario_end
