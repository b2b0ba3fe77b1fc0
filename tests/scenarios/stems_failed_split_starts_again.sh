#!/usr/bin/env bash
# A split that failed, started again: the first split cannot make its folder (a plain file sits
# where the Stems folder goes) and the mixer says so in red, with the system's reason. With the file gone, a click on the
# model starts a new run, and from the first view after that click the old error is gone: the
# mixer says "Listening…" or shows the progress, with the model buttons hidden, until the
# strips come and the library records the stems. The model is a small network with random
# weights that the scenario installs into the private data folder.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
install_model_and_song "$song" 20
stems_root="$XDG_DATA_HOME/Ostinel/Stems"

# The status line's text without the invisible break marks after each "/".
status_text() { widget_text stemStatusText | sed 's/\xe2\x80\x8b//g'; }
# error_shown: the status line shows the failure to make the Stems folder.
error_shown() {
    widget_visible stemStatusText || return 1
    local text
    text="$(status_text)"
    [[ "$text" == *"could not be created"* && "$text" == *"$stems_root"* && "$text" == *"Not a directory"* ]] ||
        { echo "$text"; return 1; }
}

start_with_song "$song"
open_stem_mixer
wait_for "the model offered" widget_enabled stemModelButton_htdemucs

# --- The first split fails: a file where the Stems folder goes ---------------------------------
[ -e "$stems_root" ] && fail "a Stems folder exists before the first split"
printf 'not a folder\n' >"$stems_root"
click_widget stemModelButton_htdemucs
wait_for -x 3 "the split's error" error_shown
wait_for "the model offered again" widget_enabled stemModelButton_htdemucs
error="$(status_text)"
log "the first split said: $error"
shot="$(screenshot failed)"
crop_widget "$shot" stemStatusText "$SCENARIO_SCRATCH/error-text.png"
red="$(convert "$SCENARIO_SCRATCH/error-text.png" -depth 8 txt:- |
    sed -nE 's/.*\(([0-9.]+),([0-9.]+),([0-9.]+).*/\1 \2 \3/p' |
    awk '$1 > $2 + 60 && $1 > $3 + 60 { n++ } END { print n + 0 }')"
[ "$red" -gt 20 ] || fail "the error is not drawn in red ($red red pixels)"
json_true "$(library_file)" '.[0].stemReference == null' || fail "the failed split left a record"
[ -f "$stems_root" ] || fail "the file in the Stems folder's place changed"

# --- Started again: the new run from the click on ----------------------------------------------
rm -f "$stems_root"
before="$(cat "$GEOMETRY_FILE")"
# view_state: what the mixer shows in one geometry write, on one line.
view_state() {
    jq -r --arg root "$stems_root" '
        def w(n): [.widgets[] | select(.name == n and .visible)] | .[0];
        def shown(n): w(n) != null;
        (w("stemStatusText").text // "" | gsub("\u200b"; "")) as $text
        | [ (if shown("stemChannelStrip_drums") then "strips" else "no-strips" end),
            (if shown("stemStatusText") and ($text | contains("could not be created")) then "error"
             elif shown("stemStatusText") then "text=" + $text else "no-text" end),
            (if shown("stemSplitProgressBar") then "bar" else "no-bar" end),
            (if shown("stemModelButton_htdemucs") then "models" else "no-models" end) ] | join("|")' \
        "$GEOMETRY_FILE"
}
# The failed run's view, as the watcher below reads it: the error shown, the model offered.
[[ "$(view_state)" == "no-strips|error|no-bar|models" ]] || fail "the failed split's view reads as $(view_state)"
views="$SCENARIO_SCRATCH/after-click.txt"
: >"$views"
# record_view: each new state from the first write after the click on, into $views, with a
# screenshot of the first one that shows the progress; true once the strips are there.
record_view() {
    [ "$(cat "$GEOMETRY_FILE")" != "$before" ] || { echo "the view has not changed since the click"; return 1; }
    local line
    line="$(view_state)" || return 1
    if [ "$(tail -n 1 "$views")" != "$line" ]; then
        echo "$line" >>"$views"
        if [[ "$line" == no-strips*"|bar|"* ]] && [ ! -f "$SCENARIO_SHOTS/splitting.png" ]; then
            screenshot splitting >/dev/null
        fi
    fi
    [[ "$line" == strips* ]] || { echo "$line"; return 1; }
}
click_widget stemModelButton_htdemucs
wait_for -x 6 "the new split's strips" record_view
log "after the click the mixer showed: $(tr '\n' ' ' <"$views")"
first="$(head -n 1 "$views")"
[[ "$first" == *"|error|"* ]] && fail "the old error still showed in the first view after the click: $first"
[[ "$first" == *"|text=Listening…|"* || "$first" == *"|bar|"* ]] ||
    fail "the first view after the click shows neither \"Listening…\" nor the progress: $first"
grep -q '|error|' "$views" && fail "the old error showed again after the click: $(grep '|error|' "$views" | head -n 1)"
grep '^no-strips' "$views" | grep -q '|models$' && fail "a model button showed while the split ran: $(grep '^no-strips.*|models$' "$views" | head -n 1)"
[[ "$(tail -n 1 "$views")" == strips* ]] || fail "the split never finished with its strips"

wait_for "the split recorded" json_true "$(library_file)" '.[0].stemReference.stems | length == 4'
wait_for "the folder button" widget_text_is stemFolderButton "4 stems"
for stem in bass drums vocals other; do
    widget_visible "stemChannelStrip_$stem" || fail "no strip for $stem"
    file="$(json_value "$(library_file)" ".[0].stemReference.stems[] | select(.name == \"$stem\") | .relativePath")"
    [ -s "$stems_root/$file" ] || fail "no stem file for $stem at $stems_root/$file"
done
widget_visible stemStatusText && error_shown >/dev/null && fail "the old error shows beside the strips"
screenshot split-again >/dev/null

scenario_end
