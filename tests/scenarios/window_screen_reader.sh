#!/usr/bin/env bash
# What a screen reader hears, on the real accessibility bus (a private session bus, at-spi2's
# registry, the program with Qt's bridge on): the song list's current row as the keys move it
# ("Bravo, 2 of 3"), its selection, no name changes of unchanged rows at a save; Loop read as on
# or off; what the letter keys toggle (loop, metronome, alignment) announced; a refused value and
# a lost take announced; the drum tool's opening and its pass line announced, its pickers read
# with their values; a split whose start keeps the keyboard on Cancel and whose end is announced
# once, the keyboard going on to the new strips; a song added announced once; in every view no
# control without a name, no two controls of one window with one name, and the focused control
# inside its view. The step grid read as a list of its notes ("Snare, bar 1, beat 3"), walked without a
# change, and each selection and edit said with its result; a take's start, Undo, the tool's
# closing, a song loaded, Tap, Downbeat and the playhead's time (Alt+T) said; the waveform and the
# overview named, the waveform with its loop and first beat; Swing moved by the
# arrows a percent at a time; the mixer's volume heard at Page Down; the rename field named; mute
# and the mixer toggle read their state once; no picker renamed at a song's load. After a hand-over
# of 16 files and after a split's Cancel, no event from an object already gone and no "Accessible
# invalid" warning; a load of a song with stems, the mixer shown, renames no picker or check box
# and sends at most 32 names. Keys faster than speech: no message overwritten before a reader
# behind by most of a second gets to it. A loop set by "i", "o" or Alt+arrows told with its ends;
# a redone deletion said with the note it took. A fast walk that edits the grid sends no event
# about a note already gone; Space, Ctrl+Shift+M and a loop end that cannot be are said. The speed
# keys say the new speed, a new loop its ends, Tap away from 1.0x both tempos; a split ending
# under the open rename field leaves the focus in it; said messages leave the tree.
if [ -z "${SCENARIO_OWN_BUS:-}" ]; then
    # The scenario's own session bus; without one there is no accessibility bus to listen on.
    if ! command -v dbus-run-session >/dev/null || ! dbus-run-session -- true 2>/dev/null; then
        echo "SKIPPED: no session bus can start here (dbus-run-session), so no accessibility bus either"
        exit 77
    fi
    exec env SCENARIO_OWN_BUS=1 dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
OWN_BUS="$DBUS_SESSION_BUS_ADDRESS"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
export DBUS_SESSION_BUS_ADDRESS="$OWN_BUS"

# Debian's own Python: pyatspi is its package, not another interpreter's.
PROBE=(/usr/bin/python3 "$SCENARIO_LIB_DIR/atspi_probe.py")
EVENTS="$SCENARIO_SCRATCH/events.jsonl"
BUS_PID=""
WATCH_PID=""
stop_listening() {
    local status=$?
    if [ -n "$WATCH_PID" ]; then kill "$WATCH_PID" 2>/dev/null; wait "$WATCH_PID" 2>/dev/null || true; fi
    if [ -n "$BUS_PID" ]; then kill "$BUS_PID" 2>/dev/null; wait "$BUS_PID" 2>/dev/null || true; fi
    # The scenario's own status goes on to the kit's cleanup; without errexit, or a failure
    # would end the shell here and leave the program and its display running.
    set +e
    (exit "$status")
    scenario_cleanup
}
trap stop_listening EXIT

launcher=""
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [ -x "$candidate" ] && launcher="$candidate" && break
done
[ -n "$launcher" ] || fail "no at-spi-bus-launcher (at-spi2-core, scripts/bootstrap)"
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || fail "no pyatspi (python3-pyatspi, scripts/bootstrap)"
"$launcher" --launch-immediately >"$SCENARIO_SCRATCH/at-spi.log" 2>&1 &
BUS_PID=$!
wait_for "the accessibility registry" "${PROBE[@]}" ready
"${PROBE[@]}" watch "$EVENTS" 2>"$SCENARIO_SCRATCH/watch.log" &
WATCH_PID=$!
wait_for "the event listener" grep -q '"watching"' "$EVENTS"

# --- Helpers over the events and the tree -------------------------------------------------------

# mark: the number of events so far; since MARK: the events after it, as one JSON array.
mark() { wc -l <"$EVENTS"; }
since() { tail -n +"$(($1 + 1))" "$EVENTS" | jq -s '[.[] | select(.error | not)]'; }
# heard MARK JQ_CONDITION: some event since MARK meets the condition.
heard() { since "$1" | jq -e "any(.[]; $2)" >/dev/null; }
focused_event() { printf '.type == "object:state-changed:focused" and .detail1 == 1 and %s' "$1"; }
announced_like() { printf '.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and (.name | test(%s))' "$(jq -Rn --arg t "$1" '$t')"; }
announced() { printf '.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and .name == %s' "$(jq -Rn --arg t "$1" '$t')"; }
TREE="$SCENARIO_SCRATCH/tree.json"
tree() { "${PROBE[@]}" tree ostinel "$TREE"; }
# node JQ_CONDITION: the first showing node of the tree meeting it (printed), else exit 1.
node() { tree && jq -ec "first(.[] | select($1))" "$TREE"; }
# tab_until NAME_JQ: Tab until a focus event meets the condition (at most 60 presses).
focus_count() { since "$1" | jq '[.[] | select(.type == "object:state-changed:focused" and .detail1 == 1)] | length'; }
more_focus_than() { [ "$(focus_count "$1")" -gt "$2" ]; }
tab_until() {
    local start before
    start="$(mark)"
    for _ in $(seq 1 60); do
        before="$(focus_count "$start")"
        key Tab
        wait_for "the focus to move on" more_focus_than "$start" "$before"
        since "$start" | jq -e "[.[] | select(.type == \"object:state-changed:focused\" and .detail1 == 1)] | last | $1" >/dev/null &&
            return 0
    done
    fail "Tab never reached a control with $1"
}
# gone_since MARK LOG_LINE: fails when an event since MARK came from an object already gone (the
# listener could not ask it, as Orca's "[DEAD]") or the program warned of an invalid accessible after LOG_LINE.
gone_since() {
    local gone invalid
    gone="$(since_all "$1" | jq '[.[] | select(.error or .gone)] | length')"
    invalid="$(tail -n +"$(($2 + 1))" "$APP_LOG" | grep -c 'Accessible invalid' || true)"
    log "$3: $gone events about gone objects, $invalid 'Accessible invalid' warnings"
    [ "$gone" = 0 ] && [ "$invalid" = 0 ] || fail "$3: $gone events about gone objects, $invalid 'Accessible invalid' warnings"
}
since_all() { tail -n +"$(($1 + 1))" "$EVENTS" | jq -s .; }
check_names() {
    tree || fail "no tree of the program on the bus"
    "${PROBE[@]}" names "$TREE" || fail "controls without a name or with one name for two ($1)"
}

# --- Fixtures: a short song under three titles, a small model -------------------------------------

find_stem_tools
"$STEMS_FIXTURE" install-model htdemucs 0.1 || fail "could not install the random model"
"$STEMS_FIXTURE" write-song "$SCENARIO_SCRATCH/groove.wav" 6 || fail "could not write the song"
write_library "$SCENARIO_SCRATCH/groove.wav" Alpha Bravo Charlie
launch_app QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
wait_for "the program on the accessibility bus" tree
check_names "the library"
# The keys start on something a reader names (where the musician is), not on an unnamed frame
# read as "Ostinel frame"; the keys themselves stay as they are (Down below starts the list).
wait_for "a first focus" heard 0 "$(focused_event 'true')"
first_focus="$(since 0 | jq -c '[.[] | select(.type == "object:state-changed:focused" and .detail1 == 1)] | first | {role, name}')"
log "the first focus: $first_focus"
jq -e '.name != "" and .name != "Ostinel" and .role != "frame" and .role != "filler"' <<<"$first_focus" >/dev/null ||
    fail "the first focus is on $first_focus"

# Before any song is open, the loop and notate keys say why they do nothing (the keys sat on the
# window, not the list, and "l" then "n" went by in silence).
m="$(mark)"
key l
wait_for "the loop key with no song said" heard "$m" "$(announced "No loop: no song is loaded")"
key n
wait_for "the notate key with no song said" heard "$m" "$(announced "No loop to notate")"

# --- The song list: each row heard as it becomes current, with its place ------------------------

m="$(mark)"
key ctrl+f
key Down
wait_for "Alpha heard as the current row, 1 of 3" heard "$m" "$(focused_event '.role == "list item" and .name == "Alpha" and .index == 0 and .count == 3')"
key Down
wait_for "Bravo heard, 2 of 3" heard "$m" "$(focused_event '.name == "Bravo" and .description == "2 of 3" and .index == 1 and .count == 3')"
key Down
wait_for "Charlie heard, 3 of 3" heard "$m" "$(focused_event '.name == "Charlie" and .index == 2 and .count == 3')"
# The row the keys stand on is loaded: Charlie's load ends before Bravo's is counted below.
wait_for "Charlie's load told" heard "$m" "$(announced_like '^Charlie loaded')"
m="$(mark)"
key Up
wait_for "Bravo heard again on Up" heard "$m" "$(focused_event '.name == "Bravo"')"
key Return
wait_for "Bravo selected" window_shown '^Bravo — Ostinel$'
wait_for "the song's load told with its length" heard "$m" \
    '.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and (.name | test("^Bravo loaded, [0-9.]+ seconds$"))'
# events_until MARK JQ_CONDITION: the events from MARK up to the first that meets the condition
# (the next thing a reader is asked to say), the listener's own lines left out.
events_until() { since "$1" | jq "[foreach .[] as \$e (false; . or (\$e | $2); if . then empty else \$e end)] | map(select(.type != \"read late\"))"; }
# A load is told as the row and "… loaded", not as every control shown, hidden or renamed on the
# way (the first load after a start sent some 130 events, and a reader spoke the row seconds late).
m_time="$(mark)"
key alt+t
wait_for "the position told after the load" heard "$m_time" "$(announced_like ' seconds? of 6 seconds$')"
events_until "$m" "$(announced_like ' seconds? of 6 seconds$')" >"$SCENARIO_SCRATCH/load-events.json"
load_events="$(jq length "$SCENARIO_SCRATCH/load-events.json")"
log "events at the first load: $load_events ($(jq -c 'group_by(.type) | map("\(.[0].type) x\(length)")' "$SCENARIO_SCRATCH/load-events.json"))"
[ "$load_events" -lt 20 ] || fail "$load_events events at a song's load"
since "$m" | jq -r '[.[] | select(.type == "object:property-change:accessible-name")] | group_by(.role) | map("\(.[0].role) x\(length)") | join(", ")' >"$SCENARIO_SCRATCH/load-names.txt"
log "name changes at the load: $(cat "$SCENARIO_SCRATCH/load-names.txt")"
# Only what changed is renamed: no picker is filled anew with what it showed.
renamed="$(since "$m" | jq '[.[] | select(.type == "object:property-change:accessible-name" and .role == "combo box")] | length')"
[ "$renamed" = 0 ] || fail "$renamed names of pickers sent again at the song's load"
wait_for "Bravo's selected state" heard "$m" '.type == "object:state-changed:selected" and .detail1 == 1 and .name == "Bravo"'
node '.role == "list item" and .name == "Bravo" and (.states | index("selected"))' >/dev/null ||
    fail "the selected row has no selected state"
jq -e '[.[] | select(.role == "list" and .name == "Songs")][0].siblings >= 0' "$TREE" >/dev/null || fail "no list named Songs"
[ "$(jq '[.[] | select(.parentRole == "list" and .role == "list item")] | length' "$TREE")" = 3 ] ||
    fail "the list does not hold exactly its three rows: $(jq -c '[.[] | select(.parentRole == "list") | .name]' "$TREE")"

# A speed step is saved to the library: no row is named again.
wait_for "the waveform" widget_visible waveformView
m="$(mark)"
key bracketright bracketright
wait_for "the speed saved" json_true "$(library_file)" '.[] | select(.title == "Bravo") | .playbackSpeed > 1.07'
key bracketleft
wait_for "the speed saved back" json_true "$(library_file)" '.[] | select(.title == "Bravo") | .playbackSpeed < 1.07'
renamed="$(since "$m" | jq '[.[] | select(.type == "object:property-change:accessible-name" and .role == "list item")] | length')"
[ "$renamed" = 0 ] || fail "$renamed name changes of list rows at three speed saves"
check_names "the player"

# --- The playhead's time, on demand and by Tab ---------------------------------------------------
m="$(mark)"
key alt+t
wait_for "the position told" heard "$m" \
    '.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and (.name | test(" seconds? of 6 seconds$"))'
# Its name says what it is and the time: Orca speaks no description on Tab ("0:32 label").
time_label="$(node '.name | test("^Playhead position, [0-9]+:[0-9]{2}$")')" || fail "no time label named with the playhead's position in the tree"
jq -e '.states | index("focusable")' <<<"$time_label" >/dev/null || fail "the time label takes no focus: $(jq -c .states <<<"$time_label")"

# --- Tap and Downbeat say what they did --------------------------------------------------------
# At 1.05x (the speed keys above) the taps' tempo is not the song's: both are said.
m="$(mark)"
xdotool key --clearmodifiers --delay 500 t t t t
wait_for "the tapped tempo told" heard "$m" \
    '.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and (.name | test("^[0-9]+ BPM in the song, [0-9]+ as played$"))'
# Every tap from the second on says the tempo it gives, also the one already set by steady taps.
tempo_count() { since "$1" | jq '[.[] | select(.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and (.name | test("^[0-9]+ BPM in the song, [0-9]+ as played$")))] | length'; }
three_tempos() { [ "$(tempo_count "$1")" -ge 3 ]; }
wait_for "a tempo told at each of the last three taps" three_tempos "$m"
heard "$m" "$(announced "Tap again in time")" && fail "a tap said 'Tap again in time'"
m="$(mark)"
key alt+d
wait_for "the downbeat told" heard "$m" \
    '.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and (.name | startswith("Downbeat at "))'

# --- The rename field has a name ----------------------------------------------------------------
m="$(mark)"
key ctrl+r
wait_for "the rename field" widget_visible rename-field
wait_for "the rename field read by its name" heard "$m" "$(focused_event '.name == "Song name"')"
key Escape
wait_for "the rename closed" widget_hidden rename-field

# --- Loop read with its state ----------------------------------------------------------------
loop="$(node '.name == "Loop"')" || fail "no Loop control"
[ "$(jq -r .role <<<"$loop")" = "check box" ] || fail "Loop reads as $(jq -r .role <<<"$loop")"
jq -e '.states | index("checked") | not' <<<"$loop" >/dev/null || fail "Loop reads as on before it is"
m="$(mark)"
key l
wait_for "Loop heard as on" heard "$m" '.type == "object:state-changed:checked" and .detail1 == 1 and .name == "Loop"'
node '.name == "Loop" and (.states | index("checked"))' >/dev/null || fail "Loop is on but not read as checked"
# The keyboard is on the list, not on the buttons: what the letter keys toggle is told, a new
# loop with where it lies.
wait_for "Loop on announced with its ends" heard "$m" "$(announced_like '^Loop on, from .+ to .+$')"
# The loop and the grid's first beat are read on the waveform, not only inside Notate's name.
wait_for "the waveform read with its loop" node '.name == "Waveform" and (.description | test("; loop [0-9:.]+ to [0-9:.]+; first beat at "))'
node '.name == "Overview"' >/dev/null || fail "the overview has no name"
m="$(mark)"
key m
wait_for "Metronome on announced" heard "$m" "$(announced "Metronome on")"
key m
wait_for "Metronome off announced" heard "$m" "$(announced "Metronome off")"
key a
wait_for "Align metronome on announced" heard "$m" "$(announced "Align metronome on")"
key a
wait_for "Align metronome off announced" heard "$m" "$(announced "Align metronome off")"
for toggle in "Toggle metronome" "Count-in" "Show Stem Mixer"; do
    role="$(node ".name == \"$toggle\"" | jq -r .role)" || fail "no control named $toggle"
    [ "$role" = "check box" ] || fail "$toggle reads as $role"
done

# --- A refused value is announced --------------------------------------------------------------
m="$(mark)"
click_widget speedTextField
key ctrl+a
type_text "fast"
key Return
wait_for "the refused speed announced" heard "$m" "$(announced "Not a number")"
key Escape Tab  # on to the next control: the letter keys are the window's again

# --- The drum tool: a lost take announced, pickers read with their values ----------------------
m="$(mark)"
key n  # the loop is on: the tool opens on it
wait_for "the transcription tool" widget_visible transcriptionView
wait_for "the tool's opening announced" heard "$m" \
    '.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and (.name | startswith("Transcription tool, "))'
m_tool="$m"
check_names "the drum tool"
# "● Rec" reads without its glyph; the mode is a named group of two radio buttons; a picker is a
# combo box.
node '.role == "push button" and .name == "Rec"' >/dev/null || fail "no Rec button read without its glyph"
jq -e '[.[] | select(.role == "radio button" and (.name == "Add" or .name == "Replace"))] | length == 2' "$TREE" >/dev/null ||
    fail "the mode is not read as two radio buttons: $(jq -c '[.[] | select(.name == "Add" or .name == "Replace") | {role, name}]' "$TREE")"
jq -e 'any(.[]; .name == "Mode" and .role != "label")' "$TREE" >/dev/null || fail "the mode's group has no name"
node '.role == "combo box" and (.name | startswith("Tap: "))' >/dev/null || fail "the Tap picker is not read as a combo box"
# A take stopped with no tap, and Ctrl+Z during a take, are said.
m="$(mark)"
key r
wait_for "recording" widget_text_is transcriptionRecordButton "■ Stop"
# The tool's opening was told as its announcement, not as every control it shows: up to the
# take's start (the next thing said), few events.
wait_for "the take's start said" heard "$m" "$(announced "Recording")"
tool_events="$(events_until "$m_tool" "$(announced "Recording")" | jq length)"
log "events at the tool's opening: $tool_events"
[ "$tool_events" -lt 20 ] || fail "$tool_events events at the tool's opening"
key ctrl+z
wait_for "Undo during a take said" heard "$m" "$(announced "Not while recording")"
key r
wait_for "the take stopped" widget_text_is transcriptionRecordButton "● Rec"
wait_for "a take with no tap said" heard "$m" "$(announced "Stopped, nothing recorded")"
m="$(mark)"
key r
wait_for "recording" widget_text_is transcriptionRecordButton "■ Stop"
wait_for "the take's start announced" heard "$m" "$(announced "Recording")"
xdotool type --clearmodifiers --delay 200 -- "zxzx"
key r
wait_for "the lost take announced" heard "$m" \
    '.type == "object:state-changed:showing" and .role == "notification" and (.name | startswith("That"))'
lost="$(since "$m" | jq '[.[] | select(.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and (.name | startswith("That")))] | length')"
[ "$lost" = 1 ] || fail "the lost take was announced $lost times"
# Short enough to be heard before the drummer's next key: what happened, not why or what to do.
long_told="$(since "$m" | jq -c '[.[] | select(.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and (.name | split(" ") | length) > 12) | .name]')"
[ "$long_told" = "[]" ] || fail "long announcements during a take: $long_told"
started="$(since "$m" | jq '[.[] | select(.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and .name == "Recording")] | length')"
[ "$started" = 1 ] || fail "the take's start was announced $started times"
shown="$(widget_text transcriptionTapMenu)"
node ".name == \"Tap: $shown\"" >/dev/null || fail "the Tap picker does not read 'Tap: $shown'"
click_widget transcriptionTapMenu
key Down Return
wait_for "another Tap value" bash -c "[ \"\$(jq -r --arg n transcriptionTapMenu '.widgets[] | select(.name == \$n) | .text' '$GEOMETRY_FILE')\" != '$shown' ]"
shown="$(widget_text transcriptionTapMenu)"
wait_for "the Tap picker read as 'Tap: $shown'" node ".name == \"Tap: $shown\""
swing="$(node '.role == "slider" and .name == "Swing"')" || fail "no Swing slider"
jq -e '.value.max == 100 and .value.current >= 0 and .value.current <= 100' <<<"$swing" >/dev/null ||
    fail "Swing is not read as its percentage: $(jq -c .value <<<"$swing")"
m="$(mark)"
record_pass
wait_for "the pass line announced" heard "$m" "$(announced "1 pass recorded")"

# Swing: a percent an arrow, read as the eye sees it.
tab_until '.name == "Swing"'
key Right Right Right Right Right
wait_for "Swing at 5 %" widget_text_is transcriptionSwingText "5%"
swing="$(node '.role == "slider" and .name == "Swing"')"
jq -e '.value.current == 5' <<<"$swing" >/dev/null || fail "Swing reads $(jq -c .value <<<"$swing") at 5 %"

# --- The step grid: its notes read, walked without a change, each edit said ---------------------
place='bar [1-9][0-9]*(, beat [1-9][0-9]*)?(, step [1-9][0-9]*)?'
note_name="^(Kick|Snare|Closed Hi-Hat|Open Hi-Hat|Ride|Crash|High Tom|Mid Tom|Floor Tom), $place\$"
tab_until '.name == "Notes"'
notes="$(node '.role == "list" and .name == "Notes"')" || fail "the grid is not a list named Notes"
jq -e '.description | test("^[0-9]+ notes")' <<<"$notes" >/dev/null || fail "the grid says nothing of its notes: $(jq -c .description <<<"$notes")"
items="$(jq --arg r "$note_name" '[.[] | select(.parentRole == "list" and .role == "list item" and (.name | test($r)))] | length' "$TREE")"
[ "$items" -ge 4 ] || fail "the grid shows $items notes to a reader"
m="$(mark)"
key Right
wait_for "the first note heard" heard "$m" "$(focused_event "(.name | test(\"$note_name\")) and .role == \"list item\" and .index == 0")"
first="$(since "$m" | jq -r "[.[] | select($(focused_event '.role == "list item"'))] | last | .name")"
key Right
wait_for "the second note heard" heard "$m" "$(focused_event "(.name | test(\"$note_name\")) and .index == 1")"
second="$(since "$m" | jq -r "[.[] | select($(focused_event '.role == "list item"'))] | last | .name")"
widget_hidden transcriptionNoteControls || fail "walking the notes selected one"
key Left
wait_for "back on the first note" heard "$m" "$(focused_event ".name == \"$first\" and .index == 0")"
m="$(mark)"
key Return
wait_for "the selection said" heard "$m" "$(announced "$first selected")"
wait_for "the note selected" widget_visible transcriptionNoteControls
voice="${first%%, bar *}"
m="$(mark)"
key Right
wait_for "the nudge said with its result" heard "$m" \
    ".type == \"object:state-changed:showing\" and .role == \"notification\" and (.name | test(\"^$voice, $place\$\")) and .name != \"$first\""
m="$(mark)"
key Left
wait_for "the nudge back said" heard "$m" "$(announced "$first")"
case "$first" in
*", bar 1, beat 1" | *", bar 1, step 1")
    key Left
    wait_for "the grid's edge said" heard "$m" "$(announced "$first, no earlier step")"
    ;;
esac
m="$(mark)"
key Up
wait_for "the voice change said" heard "$m" \
    ".type == \"object:state-changed:showing\" and .role == \"notification\" and ((.name | test(\"$note_name\")) or (.name | endswith(\", no voice above\")))"
m="$(mark)"
key Delete
wait_for "the deletion said" heard "$m" \
    '.type == "object:state-changed:showing" and .role == "notification" and (.name | endswith(" deleted"))'
# The deleted note is gone from the reader's list (it stays drawn, faintly, for the pointer).
tree
deleted_items="$(jq -c '[.[] | select(.role == "list item" and (.name | test(", deleted$"))) | .name]' "$TREE")"
[ "$deleted_items" = "[]" ] || fail "deleted notes in the grid's list: $deleted_items"
m="$(mark)"
key ctrl+z
wait_for "the undo said" heard "$m" \
    '.type == "object:state-changed:showing" and .role == "notification" and (.name | startswith("Note edit undone, "))'
m="$(mark)"
key ctrl+shift+z
wait_for "the redone deletion said with its note" heard "$m" \
    ".type == \"object:state-changed:showing\" and .role == \"notification\" and (.name | test(\"^Note edit redone, (Kick|Snare|Closed Hi-Hat|Open Hi-Hat|Ride|Crash|High Tom|Mid Tom|Floor Tom), $place, deleted\$\"))"
m="$(mark)"
key ctrl+z
wait_for "the deletion undone again" heard "$m" \
    '.type == "object:state-changed:showing" and .role == "notification" and (.name | startswith("Note edit undone, "))'
m="$(mark)"
key Escape
wait_for "the selection let go, said" heard "$m" "$(announced "No note selected")"
wait_for "the note let go" widget_hidden transcriptionNoteControls
node "$(printf '.role == "list item" and .name == "%s"' "$second")" >/dev/null || fail "the second note $second is gone"
screenshot grid-walked >/dev/null
# Bars, beats and steps count from 1; Home and End go to the first and the last note.
jq -e 'any(.[]; .role == "list item" and (.name | test(", (bar|beat|step) 0(,|$)"))) | not' "$TREE" >/dev/null || fail "a note is read at 0"
m="$(mark)"
key End
wait_for "End on the last note" heard "$m" "$(focused_event '.role == "list item" and .index == .count - 1 and .index > 0')"
m="$(mark)"
key Home
wait_for "Home on the first note" heard "$m" "$(focused_event '.role == "list item" and .index == 0')"
# "p" plays the pattern and stops it, and says so.
m="$(mark)"
key p
wait_for "the pattern's playing said" heard "$m" "$(announced "Pattern playing")"
key p
wait_for "the pattern's stop said" heard "$m" "$(announced "Pattern stopped")"

# Keys faster than speech: a reader behind by most of a second still finds each message as it
# was told, the selection first; none is overwritten by a later one before it is read.
told_count() { since "$1" | jq '[.[] | select(.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification")] | length'; }
late_count() { since "$1" | jq '[.[] | select(.type == "read late")] | length'; }
all_read_late() { [ "$(told_count "$1")" -ge "$2" ] && [ "$(late_count "$1")" -ge "$(told_count "$1")" ]; }
m="$(mark)"
xdotool key --clearmodifiers --delay 20 Return Right Right Right Left Left Left
wait_for "seven messages told and read late" all_read_late "$m" 7
since "$m" | jq -r '.[] | select(.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification") | .name' >"$SCENARIO_SCRATCH/fast-told.txt"
head -n 1 "$SCENARIO_SCRATCH/fast-told.txt" | grep -q ' selected$' || fail "the selection was not told first: $(paste -sd'|' "$SCENARIO_SCRATCH/fast-told.txt")"
overwritten="$(since "$m" | jq -c '[.[] | select(.type == "read late" and .name != .told) | "\(.told) read as \(.name)"]')"
[ "$overwritten" = "[]" ] || fail "messages overwritten before a reader got to them: $overwritten"
key Escape
wait_for "the burst's note let go" widget_hidden transcriptionNoteControls

# A fast walk that edits: notes selected, nudged and moved between voices at typing speed, then
# the focus taken elsewhere. No event names an object already gone: a reader told "focused" or
# "selected" of a note it can no longer ask about speaks nothing useful.
m="$(mark)"
l="$(wc -l <"$APP_LOG")"
xdotool key --clearmodifiers --delay 30 Return Right Right Up Down Left Left Escape Right Return Right Up Left Down Escape
wait_for "the edited walk's note let go" widget_hidden transcriptionNoteControls
key ctrl+z ctrl+z
undone_count() { since "$1" | jq '[.[] | select(.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and (.name | startswith("Note edit undone, ")))] | length'; }
two_undone() { [ "$(undone_count "$1")" -ge 2 ]; }
wait_for "the two undos said" two_undone "$m"
# An undo selects the note it moved back: let it go, so that Escape later closes the tool.
if widget_visible transcriptionNoteControls; then
    key Escape
    wait_for "the undone note let go" widget_hidden transcriptionNoteControls
fi
key shift+Tab
wait_for "the focus off the grid" heard "$m" "$(focused_event '.role != "list item"')"
gone_since "$m" "$l" "after a fast walk that edits the grid"
m="$(mark)"
key Tab
wait_for "the focus back on the grid" heard "$m" "$(focused_event '.name == "Notes" or .role == "list item"')"

# Space and the mixer's key: each said, with the focus away from the control whose own name would
# say it.
m="$(mark)"
key space
wait_for "the start of play said" heard "$m" "$(announced "Playing")"
m="$(mark)"
key space
wait_for "the pause said" heard "$m" "$(announced "Paused")"
# The speed keys say the new speed, as a stock spin box's peer says its value at each Up.
m="$(mark)"
key backslash
wait_for "the speed's reset said" heard "$m" "$(announced "Speed 1.00")"
m="$(mark)"
key bracketright
wait_for "the speed up said" heard "$m" "$(announced "Speed 1.05")"
key bracketright
wait_for "the second speed up said" heard "$m" "$(announced "Speed 1.10")"
key bracketleft
wait_for "the speed down said" heard "$m" "$(announced "Speed 1.05")"
key backslash
wait_for "the speed's second reset said" heard "$m" "$(announced "Speed 1.00")"
m="$(mark)"
key ctrl+shift+m
wait_for "the mixer's showing said" heard "$m" "$(announced "Stem Mixer shown")"
m="$(mark)"
key ctrl+shift+m
wait_for "the mixer's hiding said" heard "$m" "$(announced "Stem Mixer hidden")"

m="$(mark)"
save_pattern Groove
wait_for "the saved pattern announced" heard "$m" "$(announced "Pattern “Groove” saved")"

m="$(mark)"
key Escape
wait_for "the tool closed" widget_hidden transcriptionView
wait_for "the tool's closing announced" heard "$m" "$(announced "Transcription tool closed")"

# --- A split: the keyboard stays in the mixer, the end is heard once ---------------------------
open_stem_mixer
wait_for "the base model offered" widget_enabled stemModelButton_htdemucs
check_names "the mixer"
model_name() { node '.role == "push button" and (.name | test("stem";"i")) and (.states | index("enabled")) and (.name | test("Ready"))' | jq -r .name; }
target="$(model_name)" || fail "no ready model card in the tree"
m="$(mark)"
last=""
for _ in $(seq 1 60); do
    before="$(focus_count "$m")"
    key Tab
    wait_for "the focus to move on" more_focus_than "$m" "$before"
    last="$(since "$m" | jq -r '[.[] | select(.type == "object:state-changed:focused" and .detail1 == 1)] | last | .name // ""')"
    [ "$last" = "$target" ] && break
done
[ "$last" = "$target" ] || fail "Tab never reached the model card '$target' (last: $last)"
m="$(mark)"
key Return
wait_for "the split's Cancel focused" heard "$m" "$(focused_event '.name == "Cancel"')"
# The bar as it was shown: a fast machine can end the split before the tree is read.
bar_shown='.type == "object:state-changed:showing" and .detail1 == 1 and .role == "progress bar"'
heard "$m" "$bar_shown" || fail "no progress bar shown for the split"
bar="$(since "$m" | jq -c "first(.[] | select($bar_shown))")"
jq -e '.name == "Split progress" and .value.max == 100' <<<"$bar" >/dev/null || fail "the progress bar reads $(jq -c '{name, value}' <<<"$bar")"
"${PROBE[@]}" focus-in-view "$TREE" || fail "the focused control is out of view"
# The split ends under a dialog (the open dialog, opened while it runs): once it closes, the
# keys come back to the mixer, where the split's Cancel stood, not to the window's first control.
under_dialog="$(mark)"
key ctrl+o
wait_for "the open dialog over the split" widget_visible dialog-open-file
wait_for -x 6 "the end of the split announced" heard "$m" "$(announced "4 stems ready")"
widget_visible dialog-open-file || fail "the open dialog closed before the split ended"
key Escape
wait_for "the open dialog closed" widget_hidden dialog-open-file
wait_for "the first strip focused" heard "$m" "$(focused_event '.name == "Solo Drums" or .name == "Solo Bass" or .name == "Solo Vocals" or .name == "Solo Other"')"
since "$m" >"$SCENARIO_SCRATCH/split-events.json"
ends="$(jq '[.[] | select(.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and .name == "4 stems ready")] | length' "$SCENARIO_SCRATCH/split-events.json")"
[ "$ends" = 1 ] || fail "the end was announced $ends times"
jq -e 'any(.[]; .type == "object:state-changed:focused" and .detail1 == 1 and .name == "Add Song") | not' \
    "$SCENARIO_SCRATCH/split-events.json" >/dev/null || fail "the keyboard jumped to Add Song during the split"
# The split's own traffic, counted while the window had the keys (the open dialog sends its own).
sed -n "$((m + 1)),${under_dialog}p" "$EVENTS" | jq -s . >"$SCENARIO_SCRATCH/split-events.json"
names="$(jq '[.[] | select(.type == "object:property-change:accessible-name")] | length' "$SCENARIO_SCRATCH/split-events.json")"
values="$(jq '[.[] | select(.type == "object:property-change:accessible-value" and .role == "progress bar")] | length' "$SCENARIO_SCRATCH/split-events.json")"
log "during the split: $names name changes, $values progress values"
# At most one a percent: the bar's value, never a name sent again unchanged.
[ "$values" -le 101 ] || fail "$values progress values for one split"
repeated="$(jq -r '[.[] | select(.type == "object:property-change:accessible-name") | .name] | group_by(.) | map(select(length > 5) | "\(.[0]) x\(length)") | join(", ")' "$SCENARIO_SCRATCH/split-events.json")"
[ -z "$repeated" ] || fail "names sent again and again during the split: $repeated"
tree && "${PROBE[@]}" focus-in-view "$TREE" || fail "the focused strip is out of view"
check_names "the mixer with its strips"
# A toggle's state is read once, as its checked state; no help text repeating its name.
mute="$(node '.role == "check box" and (.name | startswith("Mute "))')" || fail "no Mute check box"
jq -e '.description == ""' <<<"$mute" >/dev/null || fail "Mute reads its state again: $(jq -c .description <<<"$mute")"
toggle="$(node '.role == "check box" and .name == "Hide Stem Mixer"')" || fail "no mixer toggle read as a check box"
jq -e '.description == ""' <<<"$toggle" >/dev/null || fail "the mixer toggle reads its name again: $(jq -c .description <<<"$toggle")"
slider="$(node '.role == "slider" and (.name | endswith(" volume"))')" || fail "no stem volume slider"
jq -e '.value.max == 100 and .value.current == 100' <<<"$slider" >/dev/null ||
    fail "a stem volume reads $(jq -c .value <<<"$slider"), not its percentage"
# Page Down, Home and End are heard as a stock slider's are.
tab_until '.role == "slider" and (.name | endswith(" volume"))'
for press in Page_Down Home End; do
    m="$(mark)"
    key "$press"
    wait_for "the volume heard at $press" heard "$m" '.type == "object:property-change:accessible-value" and .role == "slider" and (.name | endswith(" volume"))'
done
screenshot split-heard >/dev/null

# --- A song added is told as it becomes selected, once -----------------------------------------
# Longer than the others, so that its split still runs once the rename field has opened.
"$STEMS_FIXTURE" write-song "$SCENARIO_SCRATCH/Delta.wav" 20 || fail "could not write Delta"
m="$(mark)"
add_songs_by_keys "$SCENARIO_SCRATCH/Delta.wav"
wait_for "Delta selected" window_shown '^Delta — Ostinel$'
# The keys go back to the window when the open dialog closes: Alt+arrows below went nowhere
# when the window was left inactive.
wait_for "the window active again after the open dialog" window_active '^Delta — Ostinel$'
wait_for "the added song announced" heard "$m" "$(announced "Delta")"
added="$(since "$m" | jq '[.[] | select(.type == "object:state-changed:showing" and .detail1 == 1 and .role == "notification" and .name == "Delta")] | length')"
[ "$added" = 1 ] || fail "the added song was announced $added times"

# --- A split that ends under the open rename field moves no focus --------------------------------
# Orca was moved to "Solo Bass" while the typing still went into the field: the field keeps both.
wait_for "the base model offered for Delta" widget_enabled stemModelButton_htdemucs
click_widget stemModelButton_htdemucs
wait_for "Delta's split running" widget_visible stemSplitCancelButton
m="$(mark)"
key ctrl+r
wait_for "the rename field over the split" widget_visible rename-field
wait_for "the rename field focused" heard "$m" "$(focused_event '.name == "Song name"')"
heard "$m" "$(announced "4 stems ready")" && fail "Delta's split ended before the rename field opened: nothing tried"
wait_for -x 6 "the end of Delta's split announced" heard "$m" "$(announced "4 stems ready")"
widget_visible rename-field || fail "the rename field closed before the split ended"
since "$m" | jq -e '[.[] | select(.type == "object:state-changed:focused" and .detail1 == 1)] | last | .name == "Song name"' >/dev/null ||
    fail "the focus left the open rename field: $(since "$m" | jq -c '[.[] | select(.type == "object:state-changed:focused" and .detail1 == 1) | .name]')"
m="$(mark)"
key Escape
wait_for "the rename closed over the strips" widget_hidden rename-field
window_shown '^Delta — Ostinel$' || fail "the song was renamed by the Escape"

# Messages said and read leave the tree once the window has been quiet a while (eight old
# "Metronome on" stood there), and their going says nothing about objects already gone.
m="$(mark)"
l="$(wc -l <"$APP_LOG")"
no_old_messages() { tree && [ "$(jq '[.[] | select(.role == "notification")] | length' "$TREE")" = 0 ]; }
wait_for -x 2 "the said messages gone from the tree" no_old_messages
gone_since "$m" "$l" "after the said messages left the tree"

# --- Nothing is said about gone objects: a big hand-over, a split cancelled ----------------------

mkdir -p "$SCENARIO_SCRATCH/handover"
# A minute long, so that a split of one is still running when it is cancelled.
"$STEMS_FIXTURE" write-song "$SCENARIO_SCRATCH/long.wav" 60 || fail "could not write the long song"
handed=()
for i in $(seq -w 1 16); do
    cp "$SCENARIO_SCRATCH/long.wav" "$SCENARIO_SCRATCH/handover/Take $i.wav"
    handed+=("$SCENARIO_SCRATCH/handover/Take $i.wav")
done
m="$(mark)"
l="$(wc -l <"$APP_LOG")"
start_another -- "${handed[@]}"
await_another
wait_for "the 16 handed-over songs in the library" json_true "$(library_file)" 'length == 20'
wait_for "the last handed-over song shown" window_shown '^Take [0-9]+ — Ostinel$'
gone_since "$m" "$l" "after a hand-over of 16 files"

[ "$(since_all "$m" | jq length)" -gt 0 ] || fail "nothing heard during the hand-over: is the listener alive?"

# A split of the shown song started from its model card and cancelled at once.
open_stem_mixer
wait_for "the base model offered" widget_enabled stemModelButton_htdemucs
m="$(mark)"
l="$(wc -l <"$APP_LOG")"
click_widget stemModelButton_htdemucs
wait_for "the split's Cancel" widget_visible stemSplitCancelButton
click_widget stemSplitCancelButton
wait_for "the split gone" widget_hidden stemSplitCancelButton
wait_for "the model offered again after Cancel" widget_enabled stemModelButton_htdemucs
heard "$m" '.type == "object:state-changed:showing" and .detail1 == 0 and .name == "Cancel"' || fail "the Cancel's going unheard"
gone_since "$m" "$l" "after a split's Cancel"

# --- A song's load with its stems and the mixer shown: only what changed is renamed -------------
tree && cp "$TREE" "$SCENARIO_SCRATCH/before-load.json"
m="$(mark)"
key ctrl+f
type_text "Bravo"
key Down
key Return
wait_for "Bravo shown again" window_shown '^Bravo — Ostinel$'
wait_for "Bravo's load told" heard "$m" "$(announced_like '^Bravo loaded')"
since "$m" >"$SCENARIO_SCRATCH/load-with-stems.json"
log "events at a load with stems: $(jq length "$SCENARIO_SCRATCH/load-with-stems.json"); names: $(jq -c '[.[] | select(.type == "object:property-change:accessible-name") | "\(.role): \(.name)"]' "$SCENARIO_SCRATCH/load-with-stems.json")"
# What a load may rename: the song's row and the title (its text and its name), the announcement,
# the mixer's heading, status and folder, the tool's lines (tap, swing, passes, positions) and
# the player's texts (hints, times): about twenty, at most 32 where a load's timing touches a text
# twice. A picker or a check box keeps its name, as its
# value is what changed; a burst beyond that made a reader speak the next key seconds late.
names="$(jq '[.[] | select(.type == "object:property-change:accessible-name")] | length' "$SCENARIO_SCRATCH/load-with-stems.json")"
[ "$names" -le 32 ] || fail "$names names sent at a song's load"
# The strips of its saved stems come with the load, not as a burst of controls shown one by one.
shown="$(jq '[.[] | select(.type == "object:state-changed:showing" and .role != "notification")] | length' "$SCENARIO_SCRATCH/load-with-stems.json")"
[ "$shown" -lt 20 ] || fail "$shown controls told shown or hidden at a load with stems"
# A picker is renamed only where the song's own setting differs ("Tap: Whole" after "Tap:
# Quarter"): never to the name it had.
renamed="$(jq --slurpfile before "$SCENARIO_SCRATCH/before-load.json" '[.[] | select(.type == "object:property-change:accessible-name" and (.role == "combo box" or .role == "check box")) | select(.name as $n | .role as $r | any($before[0][]; .name == $n and .role == $r))] | length' "$SCENARIO_SCRATCH/load-with-stems.json")"
[ "$renamed" = 0 ] || fail "$renamed pickers or check boxes renamed at a song's load"

# Return again on the song shows its patterns below it or hides them (listed or not, as the
# saved pattern left them), saying each time what it did.
for _ in 1 2; do
    m="$(mark)"
    if widget_visible patternRow-0-0; then
        key Return
        wait_for "the song's patterns hidden" widget_hidden patternRow-0-0
        wait_for "the patterns hidden said" heard "$m" "$(announced "Patterns hidden")"
    else
        key Return
        wait_for "the song's patterns shown" widget_visible patternRow-0-0
        wait_for "the patterns shown said" heard "$m" "$(announced "1 pattern")"
    fi
done

# --- A loop set by ear is told with its ends: "i", "o" and Alt+arrows --------------------------
loop_told='^Loop from [0-9.]+ seconds? to [0-9.]+ seconds?$'
# The playhead at the start: "i" there, the loop moved a second on and back, "o" at the end.
# An "o" there makes no loop (its end would be its start): the reader is told why.
m="$(mark)"
key o
wait_for "a loop end at the start refused, said" heard "$m" "$(announced "No loop: too close to the start for its end")"
for press in i alt+Right alt+Left End o; do
    m="$(mark)"
    key "$press"
    [ "$press" = End ] && continue
    wait_for "the loop told at $press" heard "$m" "$(announced_like "$loop_told")"
done

# --- The question after a failed save is read whole --------------------------------------------
# The library cannot be written (a folder stands where its file goes, as a full disk refuses it):
# Quit asks, and the question's text and what is lost reach a reader as the alert's text, once.
lib="$(library_file)"
rm -f "$lib"
mkdir -p "$lib"
key bracketright
wait_for "the save notice" widget_visible save-notice-text
m="$(mark)"
key ctrl+q
wait_for "the quit question" widget_visible dialog-confirm-box
wait_for "the quit question on the bus" node '.role == "alert"'
# As a stock message box tells itself: its labels shown, then the alert, each once (a reader that
# never hears the labels shown holds them as hidden and speaks the title alone).
shown_once() { [ "$(since "$1" | jq --arg r "$2" --arg n "$3" '[.[] | select(.type == "object:state-changed:showing" and .detail1 == 1 and .role == $r and (.name | contains($n)))] | length')" = 1 ]; }
wait_for "the question's alert shown once, titled with what it asks about" shown_once "$m" alert Quit
shown_once "$m" label "Quit without saving your changes?" || fail "the question's text was not shown to a reader once"
shown_once "$m" label "quitting now loses them" || fail "the question's detail was not shown to a reader once"
alert="$(node '.role == "alert"')"
# What a reader speaks of an alert: its title, then the labels it holds (or, with none, its
# description, never both): the question and what is lost, each once.
question="$(jq -c --argjson p "$(jq -c .path <<<"$alert")" '[.[] | select(.path[0:($p | length)] == $p and .role == "label" and (.states | index("showing"))) | .name]' "$TREE")"
jq -e 'any(.[]; contains("Quit without saving your changes?")) and any(.[]; contains("quitting now loses them"))' <<<"$question" >/dev/null ||
    fail "the quit question's labels read $question"
jq -e '.description == ""' <<<"$alert" >/dev/null || fail "the quit question reads its text twice: $(jq -c .description <<<"$alert")"
key Escape
wait_for "the question answered" widget_hidden dialog-confirm-box
rmdir "$lib"
key bracketleft
wait_for "the library written again" json_true "$lib" 'length >= 1'

scenario_end
