#!/usr/bin/env bash
# On a small screen (1024 x 600) at every desktop font size (QT_FONT_DPI 96, 144 and 192, where
# the desktop scales the window with the font: at 192 the screen holds 512 x 300 of its pixels),
# with a song, the stem mixer and the drum tool open: the window lies whole on the screen, and
# the player and the tool scroll inside it. Play and "● Rec" are reached by Tab and scrolled into
# view.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SCENARIO_SCREEN=1024x600x24
scenario_begin
sox -n -r 44100 -c 2 "$SCENARIO_SCRATCH/song.wav" synth 20 sine 440 vol 0.3

# inside NAME: NAME's rectangle lies whole inside the window's content.
inside() {
    local x y w h ox oy ow oh
    read -r x y w h <<<"$(widget_rect "$1")" || return 1
    read -r ox oy ow oh <<<"$(widget_rect contentView)" || return 1
    [ "$x" -ge "$ox" ] && [ "$y" -ge "$oy" ] && [ $((x + w)) -le $((ox + ow)) ] && [ $((y + h)) -le $((oy + oh)) ] ||
        { echo "$1 at $x,$y ${w}x$h, the window's content at $ox,$oy ${ow}x$oh"; return 1; }
}
# on_screen: the main window lies on the screen, in the screen's own pixels.
on_screen() {
    local info x y w h
    info="$(xwininfo -id "$(xdotool getactivewindow)")" || return 1
    x="$(awk '/Absolute upper-left X/ {print $NF}' <<<"$info")"
    y="$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$info")"
    w="$(awk '/^ *Width:/ {print $NF}' <<<"$info")"
    h="$(awk '/^ *Height:/ {print $NF}' <<<"$info")"
    [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le 1024 ] && [ $((y + h)) -le 600 ] ||
        { echo "the window at $x,$y ${w}x$h"; return 1; }
}

for dpi in ${LAYOUT_DPIS:-96 144 192}; do
    launch_app QT_FONT_DPI=$dpi QT_ENABLE_HIGHDPI_SCALING=1 QT_SCALE_FACTOR=
    add_first_song "$SCENARIO_SCRATCH/song.wav"
    wait_for "the song in the library" json_true "$(library_file)" 'length == 1'
    wait_for "the waveform" widget_visible waveformView
    # By keys: at the largest size the mixer's button lies a scroll away.
    key ctrl+shift+m
    wait_for "the mixer column" widget_visible stemMixerEmptyState
    open_tool_on_loop
    wait_for "the window on the screen at $dpi dpi" on_screen
    screenshot "dpi-$dpi" >/dev/null
    tab_to playPauseButton
    wait_for "Play in view at $dpi dpi" inside playPauseButton
    tab_to transcriptionRecordButton
    wait_for "● Rec in view at $dpi dpi" inside transcriptionRecordButton
    screenshot "dpi-$dpi-rec-focused" >/dev/null
    quit_app
    rm -rf "$XDG_DATA_HOME/Ostinel" "$XDG_CONFIG_HOME"/*  # each start is a first start
done
scenario_end
