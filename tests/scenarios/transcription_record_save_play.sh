#!/usr/bin/env bash
# A drummer's pass through the transcription tool: loop a part of the song and open the tool
# with "n", record a pass by typing the pulse key and drum keys, see the notes on the grid, move
# and revoice one of them by keys, save it as "Verse" (found in the sidebar and as a flag on the
# waveform), play it, and clear it after being asked. Then the saved pattern opens again in dark
# mode.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
sox -n -r 44100 -c 2 "$song" synth 20 sine 220 vol 0.3

centre_of() {
    local x y w h
    read -r x y w h <<<"$(widget_rect "$1")" || fail "no widget $1"
    echo "$((x + w / 2)) $((y + h / 2))"
}
# colour_share SHOT NAME HEX -> the share (0..1) of the widget's pixels near HEX.
colour_share() {
    local crop="$SCENARIO_SCRATCH/crop-$2.png"
    crop_widget "$1" "$2" "$crop"
    convert "$crop" -fuzz 6% -fill black +opaque "#$3" -fill white -opaque "#$3" -format '%[fx:mean]' info:
}
pattern() { json_value "$(patterns_file)" "$1"; }

start_with_song "$song"
# The window keeps the size it is given, so the drummer gives it the room to see the transport
# row, "● Rec" and the pass line at once.
resize_window 1100 881

# --- Open the tool on a loop with "n" ---------------------------------------------------------
open_tool_on_loop
wait_for "the empty prompt" widget_visible transcriptionEmptyPrompt
widget_hidden transcriptionPlayButton || fail "Play is shown before the first pass"
widget_visible transcriptionCloseButton || fail "the close button is missing"
read -r _ _ lw _ <<<"$(widget_rect transcriptionLeftColumn)"
[ "$lw" -ge 180 ] && [ "$lw" -le 240 ] || fail "the left column is $lw wide"
read -r _ _ rw _ <<<"$(widget_rect transcriptionRightPane)"
[ "$rw" -ge 300 ] || fail "the right pane is $rw wide"
screenshot tool-open >/dev/null

# --- Record a pass by typing ------------------------------------------------------------------
key r
wait_for "recording" widget_text_is transcriptionRecordButton "■ Stop"
# Pulse taps every half second with a kick and a snare between them: j z j x j z j x j.
xdotool type --clearmodifiers --delay 250 -- "jzjxjzjxj"
shot="$(screenshot recording)"
key r
wait_for "the pass" widget_text_is transcriptionPassCount "1 pass recorded"
# At 1100x881 a drummer sees the transport row, "● Rec" and the pass line at once, with no
# scrolling.
within() {
    local a b
    read -r -a a <<<"$(widget_rect "$1")" || return 1
    read -r -a b <<<"$(widget_rect "$2")" || return 1
    [ "${a[0]}" -ge "${b[0]}" ] && [ "${a[1]}" -ge "${b[1]}" ] &&
        [ $((a[0] + a[2])) -le $((b[0] + b[2])) ] && [ $((a[1] + a[3])) -le $((b[1] + b[3])) ]
}
for name in playPauseButton loopToggleButton currentTimestampLabel; do
    within "$name" playerMainColumn || fail "$name is scrolled out of the player with the tool open"
done
for name in transcriptionRecordButton transcriptionPassCount transcriptionClearButton; do
    within "$name" transcriptionLeftColumn || fail "$name is scrolled out of the tool's column"
done
wait_for "the grid" widget_visible sequencerGridCanvas
wait_for "16 positions" widget_text_is transcriptionPositionCount "16 positions"
widget_visible transcriptionPlayButton || fail "Play is not shown after the first pass"
widget_visible transcriptionSaveAsButton || fail "Save As… is not shown after the first pass"
widget_hidden transcriptionUpdateButton || fail "Update is shown for an unsaved session"
shot="$(screenshot grid)"

# Find the kick dots on the bottom row of the grid: the accent colour at the cell centres.
read -r gx gy gw gh <<<"$(widget_rect sequencerGridCanvas)"
rows=$((gh / 24))
[ "$rows" -eq 9 ] || fail "the grid has $rows rows, not 9"
kicks=()
snares=()
for step in $(seq 0 15); do
    x=$((gx + step * 22 + 11))
    colour_near "$(pixel "$shot" "$x" $((gy + 8 * 24 + 12)))" 8a5a00 24 && kicks+=("$step")
    colour_near "$(pixel "$shot" "$x" $((gy + 6 * 24 + 12)))" 8a5a00 24 && snares+=("$step")
done
log "kicks on steps ${kicks[*]}, snares on steps ${snares[*]}"
[ "${#kicks[@]}" -eq 2 ] || fail "expected two kick dots, found ${#kicks[@]} (${kicks[*]})"
[ "${#snares[@]}" -eq 2 ] || fail "expected two snare dots, found ${#snares[@]} (${snares[*]})"
[ "${kicks[0]}" -lt "${snares[0]}" ] && [ "${snares[0]}" -lt "${kicks[1]}" ] ||
    fail "the notes are out of order: kicks ${kicks[*]}, snares ${snares[*]}"

# --- Edit a note: select the first kick, move it one step later, give it the floor tom ----------
first="${kicks[0]}"
click_at $((gx + first * 22 + 11)) $((gy + 8 * 24 + 12))
wait_for "the selected kick" widget_text_is transcriptionSelectedNote "KK@$first"
key Right
wait_for "the kick moved" widget_text_is transcriptionSelectedNote "KK@$((first + 1))"
key Up
wait_for "the kick revoiced" widget_text_is transcriptionSelectedNote "FT@$((first + 1))"
shot="$(screenshot note-edited)"
colour_near "$(pixel "$shot" $((gx + (first + 1) * 22 + 11)) $((gy + 7 * 24 + 12)))" b7791f 24 ||
    fail "the selected floor-tom note is not drawn in the highlight colour"

# --- Save as "Verse" ---------------------------------------------------------------------------
before="$(screenshot before-save)"
key ctrl+shift+s
wait_for "the save dialog" widget_visible transcriptionPatternNameField
widget_enabled transcriptionSaveButton && fail "Save is enabled with an empty name"
type_text "   "
widget_enabled transcriptionSaveButton && fail "Save is enabled for a name of spaces"
key ctrl+a
type_text "Verse"
wait_for "Save enabled" widget_enabled transcriptionSaveButton
screenshot save-dialog >/dev/null
key Return
wait_for "the saved pattern" json_true "$(patterns_file)" 'length == 1 and .[0].name == "Verse"'
json_true "$(patterns_file)" '.[0].passes[0].tapEvents | length == 5' ||
    fail "the saved pass does not hold five taps: $(pattern '.[0].passes[0].tapEvents')"
json_true "$(patterns_file)" '.[0].passes[0].instrumentEvents | length == 4' ||
    fail "the saved pass does not hold four hits"
wait_for "the region's tag" json_true "$(patterns_file)" \
    '.[0].tags | length == 1 and .[0].label == "Verse" and .[0].timestamp == 5 and .[0].endTimestamp == 15'
widget_visible patternRow-0-0 || expand_song songRow-0
wait_for "the pattern in the sidebar" widget_text_is patternRow-0-0 "Verse"
wait_for "Update" widget_visible transcriptionUpdateButton
wait_for "the tag section" widget_visible transcriptionTagSection
after="$(screenshot saved)"
flag_before="$(colour_share "$before" waveformView b7791f)"
flag_after="$(colour_share "$after" waveformView b7791f)"
log "highlight share of the waveform: $flag_before before, $flag_after after saving"
awk -v a="$flag_after" -v b="$flag_before" 'BEGIN { exit !(a > b) }' || fail "no flag appeared on the waveform"

# A tag at the song position with Ctrl+T; the left column scrolled down shows the tag list.
key ctrl+t
wait_for "the second tag" json_true "$(patterns_file)" '.[0].tags | length == 2 and .[0].tags[0].timestamp < 5'
read -r lx ly lw lh <<<"$(widget_rect transcriptionLeftColumn)"
xdotool mousemove --sync $((lx + lw / 2)) $((ly + lh / 2)) click --repeat 12 5
wait_for "the tag button" widget_visible transcriptionTagButton
screenshot tags >/dev/null

# --- Play it -------------------------------------------------------------------------------------
key p
wait_for "the pattern playing" widget_text_is transcriptionPlayButton "Stop"
widget_hidden transcriptionPlaybackError || fail "playback reported: $(widget_text transcriptionPlaybackError)"
screenshot playing >/dev/null
key p
wait_for "the pattern stopped" widget_text_is transcriptionPlayButton "Play"

# --- Clear it, after being asked ---------------------------------------------------------------------
key p
wait_for "the pattern playing again" widget_text_is transcriptionPlayButton "Stop"
key ctrl+BackSpace
wait_for "the question" widget_visible dialog-confirm
screenshot clear-question >/dev/null
click_widget dialog-confirm
wait_for "the empty prompt again" widget_visible transcriptionEmptyPrompt
widget_hidden transcriptionPlayButton || fail "Play is still shown after clearing"
json_true "$(patterns_file)" '.[0].passes | length == 1' || fail "clearing changed the saved pattern"
screenshot cleared >/dev/null
# The clear is not written into the pattern: closing asks before it is dropped, and Discard
# leaves the saved pattern as it was.
key Escape
wait_for "the discard question" widget_text_is dialog-confirm-box "Discard unsaved transcription?"
wait_for "the question's buttons" widget_visible dialog-confirm
screenshot discard-clear-question >/dev/null
click_widget dialog-confirm
wait_for "the tool closed" widget_hidden transcriptionView
json_true "$(patterns_file)" '.[0].passes | length == 1' || fail "discarding the clear changed the saved pattern"

# --- The saved pattern in dark mode ------------------------------------------------------------------
relaunch OSTINEL_APPEARANCE=dark
# Where the window manager placed it: the chevron is clicked where the geometry file has it.
wait_for "the window placed" window_placed
wait_for "the song row" widget_visible songRow-0
widget_visible patternRow-0-0 || expand_song songRow-0
wait_for "the pattern row" widget_visible patternRow-0-0
click_widget patternRow-0-0
wait_for "the tool with the pattern" widget_visible sequencerGridCanvas
wait_for "the tag section" widget_visible transcriptionTagSection
shot="$(screenshot dark-pattern)"
read -r tx ty tw th <<<"$(widget_rect transcriptionView)"
colour_near "$(pixel "$shot" $((tx + tw - 6)) $((ty + th - 6)))" 100f0f 16 ||
    fail "the tool's background is $(pixel "$shot" $((tx + tw - 6)) $((ty + th - 6))) in dark mode"
[ "$(distinct_colours "$shot" "$tx" "$ty" "$tw" "$th")" -gt 20 ] || fail "the tool looks empty in dark mode"

scenario_end
