#!/usr/bin/env bash
# A song with saved stems, selected with the mixer open: from the click on, while the song's file
# is still being decoded and until its stems are in, the mixer says "Loading saved stems…" with
# its model buttons disabled, and never "No stems yet". Watched on the first selection after
# start-up and on a selection coming from another song. The song is four minutes long, so that
# its decoding takes a while; its saved split is four stem files of the same length, as a split
# leaves them, and the installed model is a full-size network with random weights written by
# ostinel_make_random_checkpoint.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

find_stem_tools

seconds=240
long="$SCENARIO_SCRATCH/long set.wav"
short="$SCENARIO_SCRATCH/riff.wav"
"$STEMS_FIXTURE" write-song "$long" "$seconds" || fail "could not write the long song"
"$STEMS_FIXTURE" write-song "$short" 5 330 || fail "could not write the short song"
told="$("$CHECKPOINT_TOOL" "$XDG_DATA_HOME/Ostinel/Models/veskit/v1/htdemucs" htdemucs 3)" ||
    fail "the checkpoint tool failed: $told"

# --- Two songs, the mixer left open -------------------------------------------------------------
launch_app
add_songs_by_keys "$long" "$short"
wait_for "two songs" json_true "$(library_file)" 'length == 2'
wait_for "the short song's row" widget_text_is songRow-0 "riff"
click_widget songRow-0
wait_for "the short song" window_shown '^riff — Ostinel$'
open_stem_mixer
quit_app

# --- The long song's saved split, as a split leaves it ------------------------------------------
folder="long set-1700000000-0a1b2c3d"
for stem in bass drums other vocals; do
    "$STEMS_FIXTURE" write-song "$XDG_DATA_HOME/Ostinel/Stems/$folder/$stem.wav" "$seconds" 110 ||
        fail "could not write the $stem stem"
done
frames=$((seconds * 44100))
jq --arg folder "$folder" --argjson frames "$frames" '
    map(if .title == "long set" then
            .stemReference = {modelName: "htdemucs", modelWeightsVersion: "v1", sampleRate: 44100,
                              channelCount: 2, frameCount: $frames,
                              stems: [("bass", "drums", "other", "vocals") |
                                      {name: ., relativePath: ($folder + "/" + . + ".wav"), volume: 1}]}
            | .stemReferenceHistory = [.stemReference]
        else . end)' "$(library_file)" >"$SCENARIO_SCRATCH/library.json" || fail "could not add the saved split"
mv "$SCENARIO_SCRATCH/library.json" "$(library_file)"

# watch_mixer_from_click ROW LABEL: clicks the row and records what the mixer shows in every
# geometry write from the one that shows the long song's window until its stem strips are
# there; fails when any of them says "No stems yet" or offers an enabled model button.
watch_mixer_from_click() {
    local row="$1" label="$2" seen="$SCENARIO_SCRATCH/mixer-$2.txt" line
    : >"$seen"
    click_widget "$row"
    local deadline=$((SECONDS + SCENARIO_TIMEOUT * 2))
    while [ "$SECONDS" -lt "$deadline" ]; do
        line="$(jq -r '
            def w(n): [.widgets[] | select(.name == n and .visible)] | .[0];
            if any(.windows[]; .title == "long set — Ostinel") then
                if w("stemChannelStrip_bass") then "strips"
                elif w("stemMixerEmptyState") then
                    "empty|\(w("stemMixerEmptyTitle").text // "")|\(w("stemModelButton_htdemucs").enabled // false)"
                else "nothing" end
            else "before" end' "$GEOMETRY_FILE" 2>/dev/null)" || continue
        if [ "$(tail -n 1 "$seen")" != "$line" ]; then
            echo "$line" >>"$seen"
            # The loading state, for people to look at.
            [[ "$line" == "empty|Loading"* ]] && screenshot "$label-loading" >/dev/null
        fi
        [ "$line" = strips ] && break
        app_running || fail "the program exited"
        sleep 0.02
    done
    log "$label: the mixer showed $(grep -v '^before$' "$seen" | tr '\n' ' ')"
    [ "$(tail -n 1 "$seen")" = strips ] || fail "$label: the saved stems never showed"
    grep -q '^empty|No stems yet' "$seen" && fail "$label: the mixer said \"No stems yet\" while the saved stems loaded"
    grep -q '^empty|.*|true$' "$seen" && fail "$label: a model button was enabled while the saved stems loaded"
    # Four long stem files take a while to read: the loading state is seen.
    grep -q '^empty|Loading saved stems…|false$' "$seen" || fail "$label: the mixer never said the saved stems load"
    return 0
}

# --- The first selection after start-up ---------------------------------------------------------
launch_app
wait_for "the long song's row" widget_text_is songRow-1 "long set"
watch_mixer_from_click songRow-1 first-selection
wait_for "the folder button" widget_text_is stemFolderButton "4 stems"
screenshot first-selection >/dev/null

# --- Another song, then back --------------------------------------------------------------------
click_widget songRow-0
wait_for "the short song" window_shown '^riff — Ostinel$'
wait_for "its empty mixer" widget_text_is stemMixerEmptyTitle "No stems yet"
watch_mixer_from_click songRow-1 from-another-song
wait_for "the strips" widget_visible stemChannelStrip_vocals
screenshot back-again >/dev/null
json_true "$(library_file)" '.[] | select(.title == "long set") | .stemReference.frameCount == '"$frames" ||
    fail "the saved split changed"

scenario_end
