#!/usr/bin/env bash
# A pattern that is saved is not asked about: a drummer saves a pass as "Verse", adds a second
# song, goes back to the first one and opens "Verse" from the sidebar, changes nothing, selects
# the second song and quits. Neither the pattern row nor Ctrl+Q asks "Discard unsaved
# transcription?", since patterns.json holds everything.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

groove="$SCENARIO_SCRATCH/groove.wav"
ballad="$SCENARIO_SCRATCH/ballad.wav"
sox -n -r 44100 -c 2 "$groove" synth 12 sine 220 vol 0.3
sox -n -r 44100 -c 2 "$ballad" synth 6 sine 330 vol 0.3
question_shown() { widget_visible dialog-confirm-box; }
# click_row NAME: a click on the text of a sidebar row (clear of its chevron).
click_row() {
    local x y w h
    read -r x y w h <<<"$(widget_rect "$1")" || fail "no row $1"
    click_at $((x + w / 2)) $((y + h / 2))
}

start_with_song "$groove"

# --- A pass saved as "Verse" -----------------------------------------------------------------
open_tool_on_loop
key r
wait_for "recording" widget_text_is transcriptionRecordButton "■ Stop"
xdotool type --clearmodifiers --delay 250 -- "jzjxjzjxj"
key r
wait_for "the pass" widget_text_is transcriptionPassCount "1 pass recorded"
key ctrl+shift+s
wait_for "the save dialog" widget_visible transcriptionPatternNameField
type_text "Verse"
wait_for "Save enabled" widget_enabled transcriptionSaveButton
key Return
wait_for "the saved pattern" json_true "$(patterns_file)" 'length == 1 and (.[0].passes | length == 1)'

# --- A second song, then back to the first and its pattern -------------------------------------
add_songs_by_keys "$ballad"
wait_for "the second song" json_true "$(library_file)" 'length == 2'
wait_for "the second song's row" widget_text_is songRow-0 "ballad"
wait_for "the second song shown" window_shown '^ballad — Ostinel$'
click_row songRow-1
wait_for "the first song shown" window_shown '^groove — Ostinel$'
widget_visible patternRow-1-0 || expand_song songRow-1
wait_for "the pattern row" widget_text_is patternRow-1-0 "Verse"
click_row patternRow-1-0
opened_or_asked() { widget_visible transcriptionUpdateButton || question_shown; }
wait_for "the tool on the pattern" opened_or_asked
question_shown && fail "opening the saved pattern asked about discarding it"
widget_text_is transcriptionPassCount "1 pass recorded" || fail "the pattern opened without its pass"
screenshot pattern-open >/dev/null

# --- Nothing changed: another song, then Ctrl+Q ends the program without a question ------------
click_row songRow-0
wait_for "the second song shown again" window_shown '^ballad — Ostinel$'
wait_for "the tool closed" widget_hidden transcriptionView
screenshot before-quit >/dev/null
key ctrl+q
deadline=$((SECONDS + SCENARIO_TIMEOUT))
while kill -0 "$APP_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
    question_shown && fail "Ctrl+Q asked about a transcription that patterns.json holds"
    sleep 0.1
done
kill -0 "$APP_PID" 2>/dev/null && fail "the program was still running after Ctrl+Q"
wait "$APP_PID" 2>/dev/null || true
APP_PID=""
json_true "$(patterns_file)" 'length == 1 and (.[0].passes | length == 1)' || fail "the saved pattern changed"
log "the program ended without a question"
