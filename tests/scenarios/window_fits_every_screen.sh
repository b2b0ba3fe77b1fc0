#!/usr/bin/env bash
# The window fits every screen it opens on, the transport always in view: on a 1024 x 600
# netbook at twice the font size (QT_FONT_DPI=192, the desktop not scaling), with a song, the stem
# mixer and the drum tool; at 800 x 600 with everything open; and on a 2560 x 1440 screen, where
# the player over the tool has the room the tool does not need (a tall waveform). Play, the time
# and Loop lie inside the window in every state, with no scrolling by the user; Speed too while
# the tool is closed. The tool's settings, scrolled to Rec, show each setting whole or not at all.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SCENARIO_SCREEN=${FIT_SCREEN:-1024x600x24}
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
# within_sides NAME: NAME lies between the window content's left and right edges (above or below
# is a scroll away).
within_sides() {
    local x y w h ox oy ow oh
    read -r x y w h <<<"$(widget_rect "$1")" || return 1
    read -r ox oy ow oh <<<"$(widget_rect contentView)" || return 1
    [ "$x" -ge "$ox" ] && [ $((x + w)) -le $((ox + ow)) ] ||
        { echo "$1 at $x,$y ${w}x$h, the window's content at $ox,$oy ${ow}x$oh"; return 1; }
}
# whole_or_hidden NAME: the part of NAME the window shows in the tool's settings column is all of
# it or none of it (a picker half under the divider is neither read nor safely clicked).
whole_or_hidden() {
    local x y w h cx cy cw ch ox oy ow oh top bottom
    read -r x y w h <<<"$(widget_rect "$1")" || return 0
    read -r cx cy cw ch <<<"$(widget_rect transcriptionLeftColumn)" || return 1
    read -r ox oy ow oh <<<"$(widget_rect contentView)" || return 1
    top=$((cy > oy ? cy : oy))
    bottom=$((cy + ch < oy + oh ? cy + ch : oy + oh))
    [ $((y + h)) -le "$top" ] || [ "$y" -ge "$bottom" ] || { [ "$y" -ge "$top" ] && [ $((y + h)) -le "$bottom" ]; } ||
        { echo "$1 at $x,$y ${w}x$h, the settings shown from $top to $bottom"; return 1; }
}
settings_whole_or_hidden() {
    local id
    for id in transcriptionTapMenu transcriptionQuantMenu transcriptionMaxMenu transcriptionTimeMenu \
        transcriptionSwingSlider transcriptionBpmField transcriptionRecordButton; do
        whole_or_hidden "$id" || return 1
    done
}
# transport_inside [speed]: Play, the time and Loop (and Speed) inside the window.
transport_inside() {
    local id
    for id in playPauseButton currentTimestampLabel loopToggleButton ${1:+speedPanel}; do inside "$id" || return 1; done
}
# taller_than NAME H: NAME is more than H pixels tall.
taller_than() {
    local h
    h="$(widget_field "$1" h)" || return 1
    [ "$h" -gt "$2" ] || { echo "$1 is $h px tall"; return 1; }
}

# run SCREEN DPI WIDTH HEIGHT: one start on a screen of that size, the window WIDTH x HEIGHT.
run() {
    local name="$1" dpi="$2" x y w h
    launch_app QT_FONT_DPI="$dpi"
    [ -n "${3:-}" ] && resize_window "$3" "$4"
    screenshot "$name-empty" >/dev/null
    wait_for "the empty card's Add Song inside the window" inside addSongEmptyButton
    add_first_song "$SCENARIO_SCRATCH/song.wav"
    wait_for "the song in the library" json_true "$(library_file)" 'length == 1'
    wait_for "the waveform" widget_visible waveformView
    key l
    wait_for "Play, the time, Loop and Speed in view ($name)" transport_inside speed
    screenshot "$name-song" >/dev/null
    key ctrl+shift+m
    wait_for "the mixer column" widget_visible stemMixerEmptyState
    wait_for "Play, the time, Loop and Speed in view with the mixer ($name)" transport_inside speed
    wait_for "the mixer within the window's sides ($name)" within_sides stemMixerPanel
    screenshot "$name-mixer" >/dev/null
    # Scrolled down the pane, where a narrow pane has the mixer under the player.
    read -r x y w h <<<"$(widget_rect speedPanel)"
    move_to $((x + w / 2)) $((y + h / 2))
    xdotool click --repeat 12 5
    screenshot "$name-mixer-scrolled" >/dev/null
    key n
    wait_for "the transcription tool" widget_visible transcriptionView
    wait_for "Play, the time and Loop in view over the tool ($name)" transport_inside
    wait_for "each of the tool's settings whole or out of view ($name)" settings_whole_or_hidden
    screenshot "$name-mixer-and-tool" >/dev/null
    quit_app
    rm -rf "$XDG_DATA_HOME/Ostinel" "$XDG_CONFIG_HOME"/*  # each start is a first start
}

case "$SCENARIO_SCREEN" in
1024x600x24)
    run netbook-twice-the-font 192
    run netbook-half-again 144
    run smallest 96 800 600
    ;;
2560x1440x24)
    run large-screen 96 2400 1350
    # The room the tool does not need is the player's: its waveform is tall.
    launch_app
    resize_window 2400 1350
    add_first_song "$SCENARIO_SCRATCH/song.wav"
    wait_for "the waveform" widget_visible waveformView
    key l
    key n
    wait_for "the transcription tool" widget_visible transcriptionView
    wait_for "a tall waveform over the tool" taller_than waveformSlot 300
    screenshot large-screen-tool >/dev/null
    ;;
esac
scenario_end
