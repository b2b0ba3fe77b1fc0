#!/usr/bin/env bash
# A library.json damaged by hand (one song's bpm written as a word) does not look like an empty
# library: at start-up the window's notice strip says the file was moved aside and where, the
# file there is the damaged one byte for byte, and a first change saves a new library beside it.
# Then saving fails (a folder in the file's place): a second strip names the file once, with no
# dialog, and goes when a later change saves; that change holds what was kept meanwhile.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

folder="$XDG_DATA_HOME/Ostinel"
mkdir -p "$folder"
damaged="$SCENARIO_SCRATCH/damaged.json"
printf '%s' '[{"id":"8F0C2A52-3E0B-4C8A-9B11-2B7E4C1D9A10","title":"Boss Theme","bookmarkData":"",'\
'"duration":95.5,"dateAdded":760000000,"lastPlayed":760000000,"playbackSpeed":1,"bpm":"fast",'\
'"beatOffset":0,"timeSignatureNumerator":4,"isMetronomeEnabled":false,"isCountInEnabled":false,'\
'"countInBeats":4}]' >"$damaged"
cp "$damaged" "$(library_file)"

launch_app
wait_for "the file notice" widget_visible file-notice
text="$(widget_text file-notice-text)"
log "notice: $text"
case "$text" in
"Moved the unreadable library file aside to: $folder/library.unreadable-"*.json) ;;
*) fail "the notice says: $text" ;;
esac
kept="${text#Moved the unreadable library file aside to: }"
[ -f "$kept" ] || fail "no file at $kept"
cmp -s "$kept" "$damaged" || fail "the kept file is not the damaged one byte for byte"
[ ! -e "$(library_file)" ] || fail "library.json is still in place before any save"
widget_visible addSongEmptyButton || fail "the empty state is not shown beside the notice"
shot="$(screenshot notice-at-start)"

# The strip is not clipped: it spans the window's width and shows its whole text line.
read -r _ _ nw nh <<<"$(widget_rect file-notice)"
read -r _ _ ww _ <<<"$(window_rect "$MAIN_WINDOW")"
[ "$nw" -ge $((ww - 2)) ] || fail "the notice is $nw wide in a $ww window"
[ "$nh" -ge 24 ] || fail "the notice is only $nh high"

# A first change writes a new library and leaves the kept file as it was.
song="$SCENARIO_SCRATCH/level one.wav"
sox -n -r 44100 -c 2 "$song" synth 3 sine 330 vol 0.3
add_first_song "$song"
wait_for "the new library" json_true "$(library_file)" 'length == 1 and .[0].title == "level one"'
cmp -s "$kept" "$damaged" || fail "the kept file changed after a save"
screenshot after-first-song >/dev/null

# Dismissed, it stays away.
click_widget file-notice-close
wait_for "the notice to close" widget_hidden file-notice

# --- Saving fails: told once in the strip, no dialog; kept until a save works ----------------
mv "$(library_file)" "$SCENARIO_SCRATCH/parked.json"
mkdir "$(library_file)"
click_widget waveformView
key bracketright
wait_for "the save notice" widget_visible save-notice
text="$(widget_text save-notice-text)"
log "save notice: $text"
case "$text" in
"Could not save $(library_file): "*" Changes are kept until it can be saved.") ;;
*) fail "the save notice says: $text" ;;
esac
key bracketright
widget_visible dialog-inform && fail "a failed save opened a dialog"
screenshot save-failing >/dev/null

rmdir "$(library_file)"
mv "$SCENARIO_SCRATCH/parked.json" "$(library_file)"
key bracketright
wait_for "the save notice to go" widget_hidden save-notice
wait_for "the kept speed saved" json_true "$(library_file)" '.[0].playbackSpeed > 1.14 and .[0].playbackSpeed < 1.16'

scenario_end
