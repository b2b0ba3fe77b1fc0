#!/usr/bin/env bash
# At a large desktop font (QT_FONT_DPI 144 and 192) on a 1366 x 768 screen, with a song, the stem
# mixer and the transcription tool open: Play, "● Rec" and the tool's hint are in view or reached
# by scrolling to them, none cut at an edge. Once where the desktop scales the window with the
# font, once where it does not (texts twice the size in the screen's own pixels): there the
# window still takes the smaller sizes (800 x 600, 1000 x 700), and "● Rec" is reached by Tab,
# which scrolls it into view, and then by the pointer.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SCENARIO_SCREEN=1366x768x24
scenario_begin
sox -n -r 44100 -c 2 "$SCENARIO_SCRATCH/song.wav" synth 20 sine 440 vol 0.3

for scaling in 1 0; do
    for dpi in ${LAYOUT_DPIS:-144 192}; do
        look="dpi-$dpi"
        [ "$scaling" = 1 ] || look="$look-unscaled"
        launch_app QT_FONT_DPI=$dpi QT_ENABLE_HIGHDPI_SCALING=$scaling QT_SCALE_FACTOR=
        add_first_song "$SCENARIO_SCRATCH/song.wav"
        wait_for "the song in the library" json_true "$(library_file)" 'length == 1'
        wait_for "the waveform" widget_visible waveformView
        open_stem_mixer
        open_tool_on_loop
        screenshot "$look" >/dev/null
        # Play lies whole inside the player's column (it was half cut at the column's left edge),
        # and the window lies on the screen.
        read -r px py pw ph <<<"$(widget_rect playPauseButton)"
        read -r cx cy cw ch <<<"$(widget_rect playerMainColumn)"
        [ "$px" -ge "$cx" ] && [ $((px + pw)) -le $((cx + cw)) ] && [ "$py" -ge "$cy" ] && [ $((py + ph)) -le $((cy + ch)) ] ||
            fail "at $look Play ($px,$py ${pw}x$ph) is cut by the player's column ($cx,$cy ${cw}x$ch)"
        read -r wx wy ww wh _ <<<"$(window_rect "$MAIN_WINDOW")"
        [ $((wy + wh)) -le 768 ] && [ $((wx + ww)) -le 1366 ] || fail "at $look the window runs off the screen"
        cp "$GEOMETRY_FILE" "$SCENARIO_SHOTS/geometry-$look.json"
        if [ "$scaling" = 0 ]; then
            # The texts grew, not the window's minimum: the musician's smaller sizes hold, down to
            # the usual smallest.
            resize_window 800 600
            wait_for "the window at 800 x 600" size_is "800 600"
            screenshot "$look-800x600" >/dev/null
            resize_window 1000 700
            wait_for "the window at 1000 x 700" size_is "1000 700"
            tab_to transcriptionRecordButton
            wait_for "● Rec scrolled into view" widget_inside transcriptionRecordButton transcriptionLeftColumn
            wait_for "● Rec inside the workspace" widget_inside transcriptionRecordButton workspaceScroll
            screenshot "$look-1000x700-rec-focused" >/dev/null
            click_widget transcriptionRecordButton
            wait_for "the take started by the pointer" widget_text_is transcriptionRecordButton "■ Stop"
            click_widget transcriptionRecordButton
            wait_for "the take stopped" widget_text_is transcriptionRecordButton "● Rec"
        fi
        quit_app
        rm -rf "$XDG_DATA_HOME/Ostinel" "$XDG_CONFIG_HOME"/*  # each start is a first start
    done
done
scenario_end
