#!/usr/bin/env bash
# Ostinel.conf that cannot be written (a folder in its place) is said once in the window's save
# strip, with the file and the cause, as library.json's failures are; the program works on.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin
conf="$XDG_CONFIG_HOME/Ostinel/Ostinel.conf"
mkdir -p "$conf"
folder="$SCENARIO_SCRATCH/Practice"
mkdir -p "$folder"
sox -n -r 44100 -c 2 "$folder/Alpha.wav" synth 4 sine 220 vol 0.3

launch_app
wait_for "the save strip" widget_visible save-notice-text
said="$(widget_text save-notice-text)"
case "$said" in
    "Could not save $conf: Is a directory."*) ;;
    *) fail "the strip says: $said" ;;
esac
add_first_song "$folder/Alpha.wav"
wait_for "the song" json_true "$(library_file)" '[.[].title] == ["Alpha"]'
wait_for "the player" widget_visible speedTextField
wait_for "the song in the title" window_active '^Alpha — Ostinel$'
screenshot settings-not-written >/dev/null
[ -d "$conf" ] || fail "the folder in the settings file's place was touched"
scenario_end
