#!/usr/bin/env bash
# A take saved while patterns.json cannot be written (a folder stands where the file goes, as a
# full disk refuses it): the pattern is listed under its song as "not saved" and the window's
# notice says why. Once the file can be written, the next change (the speed, here) writes it,
# the mark goes and so does the notice.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
sox -n -r 44100 -c 2 "$song" synth 20 sine 220 vol 0.3

start_with_song "$song"
resize_window 1100 881
open_tool_on_loop
record_pass

blocked="$(patterns_file)"
mkdir -p "$blocked"
key ctrl+shift+s
wait_for "the save dialog" widget_visible transcriptionPatternNameField
type_text "FullPat"
wait_for "Save enabled" widget_enabled transcriptionSaveButton
key Return
wait_for "the save notice" widget_visible save-notice-text
notice="$(widget_text save-notice-text)"
[[ "$notice" == *"Could not save $blocked"* && "$notice" == *"Changes are kept until it can be saved."* ]] ||
    fail "the notice reads: $notice"
widget_visible patternRow-0-0 || expand_song songRow-0
wait_for "the pattern listed as not saved" widget_text_is patternRow-0-0 "FullPat, not saved"
screenshot not-saved >/dev/null

# Room again: a change to the song's settings writes the pattern as well.
rmdir "$blocked"
key Escape
key bracketright
wait_for "the speed saved" json_true "$(library_file)" '.[0].playbackSpeed > 1'
wait_for "the pattern written" json_true "$(patterns_file)" 'length == 1 and .[0].name == "FullPat"'
wait_for "the notice gone" widget_hidden save-notice-text
wait_for "the mark gone" widget_text_is patternRow-0-0 "FullPat"
screenshot saved >/dev/null

scenario_end
