#!/usr/bin/env bash
# The same trial on a 2560 x 1440 screen, the window 2400 x 1350: the transport in view in every
# state, and over the tool a tall waveform (the room the tool does not need is the player's).
FIT_SCREEN=2560x1440x24 exec bash "$(dirname "${BASH_SOURCE[0]}")/window_fits_every_screen.sh"
