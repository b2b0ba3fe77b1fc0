#pragma once
// The hints of the beat-grid alignment mode, shown by the alignment panel and by the waveform's
// tooltip alike.

#include <QString>

namespace ostinel::ui {

/// What a drag does in alignment mode (Alt-drag is taken by many window managers).
inline QString alignmentDragHint() {
    return QStringLiteral("Drag beat markers on the waveform. Ctrl-drag stretches BPM.");
}

/// In alignment mode where beats are too close together to grab: what to do instead.
inline QString alignmentZoomHint() {
    return QStringLiteral("Zoom in to drag beat markers (Ctrl+wheel on the waveform).");
}

}  // namespace ostinel::ui
