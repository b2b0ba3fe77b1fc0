#!/usr/bin/env bash
# On a 1024 x 600 screen at twice the font size (QT_FONT_DPI 192, the desktop scaling the window
# with it or not) and at QT_SCALE_FACTOR 2, the drum tool is narrower than its settings column
# beside the grid: the settings go under the grid and the header's buttons onto a line of their
# own, and nothing scrolls sideways. Every setting lies whole across the tool, "● Rec" is reached
# by Tab and by the pointer, and the grid keeps its rows above the settings.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SCENARIO_SCREEN=1024x600x24
scenario_begin
sox -n -r 44100 -c 2 "$SCENARIO_SCRATCH/song.wav" synth 20 sine 440 vol 0.3

# across NAME OUTER: NAME lies whole across OUTER's width (left and right edges inside it).
across() {
    local x y w h ox oy ow oh
    read -r x y w h <<<"$(widget_rect "$1")" || return 1
    read -r ox oy ow oh <<<"$(widget_rect "$2")" || return 1
    [ "$x" -ge "$ox" ] && [ $((x + w)) -le $((ox + ow)) ] || { echo "$1 at x $x w $w, $2 at x $ox w $ow"; return 1; }
}
# below NAME ABOVE: NAME begins at or under ABOVE's lower edge.
below() {
    local x y w h ax ay aw ah
    read -r x y w h <<<"$(widget_rect "$1")" || return 1
    read -r ax ay aw ah <<<"$(widget_rect "$2")" || return 1
    [ "$y" -ge $((ay + ah)) ] || { echo "$1 at y $y, $2 ends at $((ay + ah))"; return 1; }
}

settings="transcriptionRecordButton transcriptionTapMenu transcriptionQuantMenu transcriptionMaxMenu
    transcriptionTimeMenu transcriptionSwingSlider transcriptionBpmField transcriptionPlayButton
    transcriptionSaveAsButton transcriptionCloseButton"

for look in ${NARROW_LOOKS:-dpi-192 dpi-192-unscaled scale-2}; do
    case "$look" in
        dpi-192) launch_app QT_FONT_DPI=192 QT_ENABLE_HIGHDPI_SCALING=1 QT_SCALE_FACTOR= ;;
        dpi-192-unscaled) launch_app QT_FONT_DPI=192 ;;
        scale-2) launch_app QT_ENABLE_HIGHDPI_SCALING=1 QT_SCALE_FACTOR=2 ;;
    esac
    add_first_song "$SCENARIO_SCRATCH/song.wav"
    wait_for "the song in the library" json_true "$(library_file)" 'length == 1'
    open_tool_on_loop
    record_pass
    # The tool, and the workspace it lies in, no wider than the workspace shows.
    wait_for "the tool within the workspace's width at $look" across transcriptionView workspaceScroll
    wait_for "the workspace within the window at $look" across workspaceSplit workspaceScroll
    wait_for "the settings under the grid at $look" below transcriptionLeftColumn transcriptionGridScroll
    for name in $settings; do
        wait_for "$name whole across the tool at $look" across "$name" transcriptionView
    done
    # The grid keeps its rows: at least four of its nine show above the settings.
    read -r _ _ _ gh <<<"$(widget_rect transcriptionGridScroll)"
    read -r _ _ _ rh <<<"$(widget_rect transcriptionRecordButton)"
    [ "$gh" -ge $((rh * 2)) ] || fail "at $look the grid is $gh high beside a $rh high Rec"
    tab_to transcriptionRecordButton
    wait_for "● Rec in view at $look" widget_inside transcriptionRecordButton transcriptionLeftColumn
    wait_for "● Rec inside the workspace at $look" widget_inside transcriptionRecordButton workspaceScroll
    screenshot "$look-rec" >/dev/null
    click_widget transcriptionRecordButton
    wait_for "the take started by the pointer at $look" widget_text_is transcriptionRecordButton "■ Stop"
    click_widget transcriptionRecordButton
    wait_for "the take stopped at $look" widget_text_is transcriptionRecordButton "● Rec"
    tab_to transcriptionBpmField
    wait_for "the BPM field in view at $look" widget_inside transcriptionBpmField transcriptionLeftColumn
    screenshot "$look-settings" >/dev/null
    key Escape
    quit_discarding
    rm -rf "$XDG_DATA_HOME/Ostinel" "$XDG_CONFIG_HOME"/*  # each start is a first start
done
scenario_end
