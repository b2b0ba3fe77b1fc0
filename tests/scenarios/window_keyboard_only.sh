#!/usr/bin/env bash
# The window with the keyboard alone, as a musician with both hands on the instrument: Tab moves a
# ring from control to control, the arrows turn a focused dial, Return opens the mixer and starts a
# split on the focused model, and Tab then goes down the mixer as drawn, from the stems folder to
# the first strip's Solo, Mute and volume. Single-letter keys still work beside a focused button.
# Once in the light look, once in the dark one.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
scenario_begin

song="$SCENARIO_SCRATCH/groove.wav"
install_model_and_song "$song" 20

# The ring's entry in the geometry file ("hidden" while it surrounds nothing).
ring_state() { widget_rect focusRing 2>/dev/null || echo hidden; }
# ring_on NAME: the ring is shown and surrounds NAME (holds its centre, a few pixels larger).
ring_on() {
    local rx ry rw rh x y w h
    read -r rx ry rw rh <<<"$(widget_rect focusRing)" || return 1
    read -r x y w h <<<"$(widget_rect "$1")" || return 1
    local cx=$((x + w / 2)) cy=$((y + h / 2))
    [ "$cx" -gt "$rx" ] && [ "$cx" -lt $((rx + rw)) ] && [ "$cy" -gt "$ry" ] && [ "$cy" -lt $((ry + rh)) ] &&
        [ "$rw" -ge "$w" ] && [ "$rw" -le $((w + 16)) ] && [ "$rh" -ge "$h" ] && [ "$rh" -le $((h + 16)) ] ||
        { echo "ring at $rx $ry $rw $rh, $1 at $x $y $w $h"; return 1; }
}
ring_moved_from() { [ "$(ring_state)" != "$1" ]; }
# tab_to NAME [KEY]: presses Tab (or KEY, e.g. shift+Tab) until the ring surrounds NAME, waiting
# for the ring to move after each press; fails after a round of the window.
tab_to() {
    local i before
    for i in $(seq 1 60); do
        ring_on "$1" >/dev/null 2>&1 && return 0
        before="$(ring_state)"
        key "${2:-Tab}"
        wait_for "the ring to move on from $before" ring_moved_from "$before"
    done
    fail "Tab never brought the ring to $1"
}

walk() {
    local look="$1"
    # The first presses go through the sidebar and the song's toolbar in reading order.
    tab_to addSongButton
    tab_to songList
    tab_to song-title-button
    tab_to stemMixerToggleButton
    tab_to playPauseButton
    screenshot "$look-ring-on-play" >/dev/null

    # A focused dial turns with the arrows and Page Up/Down; the field beside it follows.
    tab_to speedDial
    key Right
    wait_for "the speed a step up" widget_text_is speedTextField "1.05"
    key Page_Down
    wait_for "the speed a page down" widget_text_is speedTextField "0.55"
    screenshot "$look-ring-on-speed" >/dev/null
    tab_to speedResetButton
    key Return
    wait_for "the speed reset by Return" widget_text_is speedTextField "1.00"
    # A single-letter key still works with a button focused: "l" makes a loop, "l" clears it.
    key l
    wait_for "the loop by its letter" widget_checked loopToggleButton
    key l
    wait_for "the loop cleared" _not_checked loopToggleButton
}
_not_checked() { ! widget_checked "$1"; }
_below_full() { ! widget_text_is "stemVolumePercent_$1" "100%"; }

# --- Light: the player, then the mixer and a split, all by keys -----------------------------------
start_with_song "$song"
wait_for "the waveform" widget_visible waveformView
walk light

tab_to stemMixerToggleButton shift+Tab
if widget_checked stemMixerToggleButton; then  # the saved setting showed it: hide it first
    key Return
    wait_for "the mixer hidden" _not_checked stemMixerToggleButton
fi
key Return
wait_for "the mixer column" widget_visible stemMixerEmptyState
wait_for "the base model offered" widget_enabled stemModelButton_htdemucs
tab_to stemModelButton_htdemucs
key Return
wait_for -x 6 "the stems" widget_visible stemChannelStrip_drums

# Down the mixer as drawn: the folder in its header, then the first strip.
tab_to stemFolderButton
before="$(ring_state)"
key Tab
wait_for "the ring to leave the folder button" ring_moved_from "$before"
# The strip drawn first (highest on screen).
solo="$(jq -r '[.widgets[] | select(.visible and (.name | startswith("stemSoloButton_")))] | sort_by(.y) | .[0].name' "$GEOMETRY_FILE")"
stem="${solo#stemSoloButton_}"
ring_on "$solo" || fail "Tab from the stems folder goes to $(ring_state), not the Solo of $stem"
key Return
wait_for "$stem soloed by Return" widget_checked "$solo"
key Return
wait_for "$stem solo off again" _not_checked "$solo"
tab_to "stemMuteButton_$stem"
key Return
wait_for "$stem muted by Return" widget_checked "stemMuteButton_$stem"
tab_to "stemVolumeSlider_$stem"
key Page_Down
wait_for "$stem turned down" _below_full "$stem"
screenshot light-ring-on-stem-volume >/dev/null
wait_for "the volume stored" json_true "$(library_file)" \
    ".[0].stemReference.stems[] | select(.name == \"$stem\") | .volume < 1"

# --- Dark: the same walk through the player ---------------------------------------------------------
quit_app
launch_app OSTINEL_APPEARANCE=dark
if ! widget_visible waveformView 2>/dev/null; then  # no song chosen at the start: choose it from the list
    tab_to songList
    key Down Return
fi
wait_for "the waveform" widget_visible waveformView
walk dark
scenario_end
