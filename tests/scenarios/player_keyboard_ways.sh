#!/usr/bin/env bash
# Keys only, in the real window: Return in the alignment mode leaves the mode with the focus on
# "Reset" and does not reset the speed; Return in the speed field takes the value and keeps the
# focus there, so the next Tab goes on to "Reset"; F6 goes to the library and Shift+F6 comes back
# to the control last focused in the player; the focused control's ring is in view.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/tone.wav"
sox -n -r 44100 -c 2 "$song" synth 20 sine 220 vol 0.3

focus_in() {
    local f
    f="$(jq -r '.focus' "$GEOMETRY_FILE" 2>/dev/null)" || return 1
    for name in "$@"; do [ "$f" = "$name" ] && return 0; done
    return 1
}
speed_is() { widget_text_is speedTextField "$1"; }

launch_app
add_first_song "$song"
wait_for "the waveform" widget_visible waveformView

# Ten steps of "]" from the keyboard: 1.50.
for _ in $(seq 1 10); do key bracketright; done
wait_for "the speed at 1.50" speed_is 1.50

# The alignment mode, then Return on a focused "Reset".
key a
wait_for "the alignment panel" widget_visible alignmentPanel
tab_to speedResetButton
screenshot reset-focused-in-align-mode >/dev/null
key Return
wait_for "the alignment panel gone" widget_hidden alignmentPanel
speed_is 1.50 || fail "Return pressed Reset in the alignment mode: speed $(widget_text speedTextField)"
focus_is speedResetButton || fail "the focus left Reset: $(jq -r '.focus' "$GEOMETRY_FILE")"

# F6 to the library, Shift+F6 back to "Reset".
key F6
wait_for "the focus in the library" focus_in addSongButton libraryFilter songList
key shift+F6
wait_for "the focus back on Reset" focus_is speedResetButton

# Return in the speed field keeps the focus there; the next Tab goes on to "Reset".
key shift+Tab
wait_for "the speed field focused" focus_is speedTextField
key ctrl+a
type_text "0.75"
key Return
wait_for "the speed at 0.75" speed_is 0.75
focus_is speedTextField || fail "Return took the focus out of the speed field: $(jq -r '.focus' "$GEOMETRY_FILE")"
screenshot speed-field-after-return >/dev/null
key Tab
wait_for "the next Tab on Reset" focus_is speedResetButton

scenario_end
