#!/usr/bin/env bash
# The main window cannot be made smaller than 800 x 600, and at that size its content is whole;
# with a song and the stem mixer shown it still goes down to 800 x 600, nothing sticking out.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
launch_app
wait_for "the window content" widget_visible contentView
wid="$(xdotool search --onlyvisible --name '^Ostinel$' | head -n 1)"
[ -n "$wid" ] || fail "no X window for the main window"
xdotool windowsize "$wid" 400 300
min_size() {
    local line
    line="$(window_rect "$MAIN_WINDOW")" || return 1
    set -- $line
    [ "$3" -eq 800 ] && [ "$4" -eq 600 ]
}
wait_for "the window at 800 x 600" min_size
read -r wx wy ww wh _ <<<"$(window_rect "$MAIN_WINDOW")"
shot="$(screenshot minimum-size)"

# Nothing named sticks out of the window, and the menus are all there. With "sideways" only the
# sides count: at 600 high the player column scrolls, so its lower pieces run on below.
expect_whole() {
    for menu in File Playback Help; do widget_visible "menubar/$menu" || fail "menu $menu missing at minimum size ($1)"; done
    local outside
    outside="$(jq -r --argjson x "$wx" --argjson y "$wy" --argjson w "$ww" --argjson h "$wh" \
        --argjson sideways "$([ "${2:-}" = sideways ] && echo true || echo false)" '
        .widgets[] | select(.visible and (.name | startswith("menu") | not))
        | select(.x < $x - 1 or .x + .w > $x + $w + 1 or ($sideways | not) and (.y < $y - 1 or .y + .h > $y + $h + 1))
        | select(.w > 0 and .h > 0) | .name' "$GEOMETRY_FILE")"
    [ -z "$outside" ] || fail "widgets outside the window at minimum size ($1): $outside"
    [ "$(distinct_colours "$shot" "$wx" "$wy" "$ww" "$wh")" -gt 20 ] || fail "the window looks empty at minimum size ($1)"
}
expect_whole "no song"

# A song and the mixer: the player column gives up its side room, the window stays 800 wide.
song="$SCENARIO_SCRATCH/tone.wav"
sox -n -r 44100 -c 2 "$song" synth 8 sine 220 vol 0.3
add_first_song "$song"
open_stem_mixer
xdotool windowsize "$wid" 400 300
wait_for "the window at 800 x 600 with the mixer" min_size
read -r wx wy ww wh _ <<<"$(window_rect "$MAIN_WINDOW")"
shot="$(screenshot minimum-size-mixer)"
expect_whole "the mixer shown" sideways
scenario_end
